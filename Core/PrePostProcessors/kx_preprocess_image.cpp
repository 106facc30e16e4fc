/*
 * Brings one image frame into a byte or float buffer, checks its element count against the model
 * input and turns it, then normalises, quantises, slices and reorders it as configured. configure
 * must run first, since it sets the shape and options the other steps use. decode_image records in
 * m_stagedBytes and m_normalized where the frame is and what has been done to it, and forward
 * picks the remaining steps from those flags. From the slice step on, the frame is in m_bytes for
 * quantised output and in m_floats otherwise, and the returned tensor points into that buffer.
 */
#include "Core/PrePostProcessors/kx_preprocess_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Utilities/kx_model_params.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( ImagePreprocess );

namespace KX
{

namespace
{

// Lays N images of HW pixels of C interleaved elements out as channel planes, image by image.
template< typename T >
void planarLayout( std::vector< T > &buffer, size_t N, size_t HW, size_t C )
{
	const size_t image = HW * C;
	// A separate buffer is needed because writing in place would overwrite elements not yet read.
	std::vector< T > scratch( N * image );
	for( size_t b = 0; b < N; b++ )
	{
		const T *src = buffer.data() + b * image;
		T *dst = scratch.data() + b * image;
		// With 2 pixels of 3 channels, element 4 (pixel 1, channel 1) moves to 1 * 2 + 1 = 3, so
		// RGBRGB becomes RRGGBB.
		for( size_t p = 0; p < HW; p++ )
			for( size_t c = 0; c < C; c++ )
				dst[ c * HW + p ] = src[ p * C + c ];
	}
	std::copy( scratch.begin(), scratch.end(), buffer.begin() );
}

}  // namespace

void ImagePreprocess::configure( const json &params, size_t index )
{
	const ModelParamsReadAccess access( params );
	const bool quantEn = access.InputQuantEn_get( index );
	const float scale = access.InputQuantScale_get( index );
	const float zeroPoint = access.InputQuantOffset_get( index );
	const std::string format = access.InputImgFmt_get( index );
	const std::string colorSpace = access.InputColorSpace_get( index );
	const std::string slice = access.InputImgSliceType_get( index );
	// The raw element type matters for RAW frames alone, so it is not read for the compressed
	// formats.
	const std::string rawType = format == "RAW" ? access.InputRawDataType_get( index ) : std::string();
	const std::vector< float > mean = access.InputNormMean_get( index );
	const std::vector< float > std = access.InputNormStd_get( index );
	const bool scaleEn = access.InputScaleEn_get( index );
	const double coeff = access.InputScaleCoeff_get( index );
	const std::vector< size_t > shape = inputShapeGet( access, index );
	const std::string layout = access.InputTensorLayout_get( index );
	const int degrees = access.InputImgRotation_get( index );

	m_quantEn = quantEn;
	// A scale of 0 is treated as 1, which avoids an infinite multiplier; a scale of 0.5 gives 2.
	m_scaleReciprocal = scale == 0.0f ? 1.0f : 1.0f / scale;
	m_zeroPoint = zeroPoint;

	if( format == "JPEG" )
		m_imageFormat = IMAGE_JPEG;
	else if( format == "PNG" )
		m_imageFormat = IMAGE_PNG;
	else if( format == "RAW" )
		m_imageFormat = IMAGE_RAW;
	else
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "Unknown image format " + format );

	if( colorSpace == "RGB" )
		m_pixelFormat = PIXEL_FORMAT_RGB;
	else if( colorSpace == "BGR" )
		m_pixelFormat = PIXEL_FORMAT_BGR;
	else
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Unknown image color space " + colorSpace );

	// Any value other than "SLICE2" means no slicing and raises no error.
	if( slice == "SLICE2" )
		m_sliceType = SLICE_SLICE2;
	else
		m_sliceType = SLICE_NONE;

	// Cleared first so that a second configure call with another format does not keep the earlier
	// raw type.
	m_rawType = KX_UNDEFINED;
	if( m_imageFormat == IMAGE_RAW )
	{
		m_rawType = Sting2KXType( rawType.c_str() );
		if( m_rawType != KX_FLT && m_rawType != KX_UINT8 )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
				"Not supported raw data type " + rawType );
	}

	if( mean.size() != std.size() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Image normalization mean and StDev arrays must have equal size" );
	setNormParameters( mean, std );
	InputImageNormalizeEnable( scaleEn, coeff );

	m_shape = shape;
	// The product cannot wrap, because inputShapeGet has already checked it multiplied by four.
	m_elementCount = shape[ 0 ] * shape[ 1 ] * shape[ 2 ] * shape[ 3 ];
	m_nchw = layout == "NCHW";
	// Rounds to the nearest quarter turn and drops full circles: 100 degrees give 1, 270 give 3
	// and 450 give 5 % 4 = 1. The remainder keeps its sign, so -90 gives -1.
	m_quarterTurns = static_cast< int >( std::round( degrees / 90.0 ) ) % 4;
}

void ImagePreprocess::setNormParameters( const std::vector< float > &mean, const std::vector< float > &std )
{
	m_mean = mean;
	m_std = std;
}

void ImagePreprocess::InputImageNormalizeEnable( bool enable, double coeff )
{
	m_scaleEn = enable;
	m_scaleCoeff = coeff;
}

// With no scaling, a multiplier of 1 and a zero point of 0, byte 200 would be quantised to 200
// again, so the trip through floats is skipped. Float raw frames are excluded because their bytes
// are not elements. decode_image and forward both ask this, and must get the same answer within a
// frame, as it decides which buffer is filled.
bool ImagePreprocess::isBytePassThrough() const
{
	return m_quantEn && !m_scaleEn && m_scaleReciprocal == 1.0f && m_zeroPoint == 0.0f &&
		!( m_imageFormat == IMAGE_RAW && m_rawType != KX_UINT8 );
}

void ImagePreprocess::quantize()
{
	// The byte buffer takes the size of the float buffer, so m_floats must hold the complete frame
	// before this is called.
	m_bytes.resize( m_floats.size() );
	roundToNearestSet();
	for( size_t i = 0; i < m_floats.size(); i++ )
		m_bytes[ i ] = quantizeToUint8( m_floats[ i ], m_scaleReciprocal, m_zeroPoint );
}

void ImagePreprocess::decode_image( const unsigned char *data, size_t size )
{
	// Taken here because inside the lambdas below the macro would name the lambda's call operator.
	const char *function = __PRETTY_FUNCTION__;
	const bool passThrough = isBytePassThrough();
	size_t count = 0;
	// The RAW branch does not set this flag, so a value left from an earlier JPEG frame would make
	// forward skip normalisation.
	m_normalized = false;
	switch( m_imageFormat )
	{
	case IMAGE_JPEG:
	{
		// The header's size is checked before anything is decompressed. Float frames are scaled
		// and normalised row by row while the rows are still in the cache, where the result is
		// the same as over the whole buffer: the channel pattern repeats within every row and,
		// for turned images, within every pixel.
		const uint32_t size32 = static_cast< uint32_t >( std::min< size_t >( size, std::numeric_limits< uint32_t >::max() ) );
		const Normalizer< float, float > norm( m_scaleEn, static_cast< float >( m_scaleCoeff ), m_mean, m_std );
		// A pattern of period 1 or 3 can qualify for a three-channel input. Period 2 would get out
		// of step with the pixels, so such frames are kept as bytes and normalised by forward over
		// the whole buffer.
		const bool toFloats = !passThrough && 3 % norm.period() == 0 && m_shape[ 3 ] % norm.period() == 0;
		jpeg_decode(
			data, size32, m_pixelFormat,
			[ & ]( uint64_t n ) {
				if( n != m_elementCount )
					inputSizeErrorRaise( __FILE__, KX_STRINGIFY( __LINE__ ), function, "Incorrect input frame size", m_shape, n );
				if( toFloats )
					m_floats.resize( static_cast< size_t >( n ) );
				else
					m_bytes.resize( static_cast< size_t >( n ) );
			},
			[ & ]( uint64_t index, const unsigned char *row, size_t length ) {
				// Rows are placed by index times length, which relies on equal row lengths: row 2
				// of 672 elements starts at element 1344.
				if( toFloats )
					norm( row, m_floats.data() + index * length, length );
				else
					std::memcpy( m_bytes.data() + index * length, row, length );
			} );
		m_stagedBytes = !toFloats;
		m_normalized = toFloats;
		count = toFloats ? m_floats.size() : m_bytes.size();
		break;
	}
	case IMAGE_RAW:
		if( m_rawType == KX_FLT && !passThrough )
		{
			// The division keeps whole floats, and the copy is skipped for an empty frame, because
			// memcpy must not be given a null pointer even for zero bytes.
			m_floats.resize( size / sizeof( float ) );
			if( !m_floats.empty() )
				std::memcpy( m_floats.data(), data, m_floats.size() * sizeof( float ) );
			m_stagedBytes = false;
			count = m_floats.size();
		}
		else
		{
			m_bytes.assign( data, data + size );
			m_stagedBytes = true;
			count = m_bytes.size();
		}
		break;
	default:  // PNG: no decoder; the empty working buffer fails the size check
		m_stagedBytes = passThrough;
		count = passThrough ? m_bytes.size() : m_floats.size();
		break;
	}

	// For raw frames this is the first size check. It must come before the rotation, which
	// addresses the buffer by the model's shape and not by the frame's size.
	if( count != m_elementCount )
		inputSizeErrorRaise( __FILE__, KX_STRINGIFY( __LINE__ ), function, "Incorrect input frame size", m_shape, count );

	// Square images turn by whole pixels, image by image.
	const size_t N = m_shape[ 0 ], H = m_shape[ 1 ], W = m_shape[ 2 ], C = m_shape[ 3 ];
	// A quarter turn of a non-square image would swap height and width and break the model's
	// shape, so such images are left unturned whatever the angle.
	if( m_quarterTurns != 0 && H == W )
		for( size_t b = 0; b < N; b++ )
		{
			if( m_stagedBytes )
				imageRotate( m_quarterTurns, m_bytes.data() + b * H * W * C, H, C );
			else
				imageRotate( m_quarterTurns, m_floats.data() + b * H * W * C, H, C );
		}
}

BasicTensorVector ImagePreprocess::forward( const BasicTensor &input )
{
	KX_TRACE_SCOPE( ImagePreprocess, KXTrace::LevelFull, "ImagePreprocess::forward" );
	decode_image( static_cast< const unsigned char * >( input.data() ), input.byte_size() );
	if( !isBytePassThrough() )
	{
		// Decoded bytes become floats and are normalised in one pass.
		const float coeff = static_cast< float >( m_scaleCoeff );
		// Three states are possible here: bytes still to be converted, floats still to be
		// normalised, and JPEG floats that decode_image has finished. Normalising the last again
		// would apply the scale and mean twice.
		if( m_stagedBytes )
		{
			m_floats.resize( m_bytes.size() );
			normalizeCopy( m_scaleEn, coeff, m_mean, m_std, m_bytes.data(), m_floats.data(), m_bytes.size() );
		}
		else if( !m_normalized )
			normalize( m_scaleEn, coeff, m_mean, m_std, m_floats );
		if( m_quantEn )
		{
			KX_TRACE_SCOPE( ImagePreprocess, KXTrace::LevelFull, "ImagePreprocess::forward::quantize" );
			quantize();
		}
	}

	size_t N = m_shape[ 0 ], H = m_shape[ 1 ], W = m_shape[ 2 ], C = m_shape[ 3 ];
	if( m_sliceType == SLICE_SLICE2 )
	{
		KX_TRACE_SCOPE( ImagePreprocess, KXTrace::LevelFull, "ImagePreprocess::forward::SLICE2" );
		KX_TRACE_SCOPE( ImagePreprocess, KXTrace::LevelFull, "ImagePreprocess::slice" );
		if( m_quantEn )
			imageSlice( H, W, C, m_bytes, N );
		else
			imageSlice( H, W, C, m_floats, N );
	}
	// Built after the slice step so that it uses the dimensions as they stand then; the planar
	// step below also works on those.
	std::vector< size_t > shape{ N, H, W, C };
	if( m_nchw )
	{
		KX_TRACE_SCOPE( ImagePreprocess, KXTrace::LevelFull, "ImagePreprocess::forward::roll_dimensions" );
		if( m_quantEn )
			planarLayout( m_bytes, N, H * W, C );
		else
			planarLayout( m_floats, N, H * W, C );
		shape = { N, C, H, W };
	}

	BasicTensorVector result;
	// The data pointer is taken last, after the steps that may resize the buffer. The reported
	// scale is recovered from the reciprocal, so a configured 0.5 is stored as 2 and reported as
	// 0.5, while a configured 0 is reported as 1.
	if( m_quantEn )
		result.emplace_back( input.id(), input.name(), shape, KX_UINT8,
			BasicTensor::quant_params_t(
				-1, { { static_cast< double >( 1.0f / m_scaleReciprocal ), zeroPointTruncate< int64_t >( m_zeroPoint ) } } ),
			m_bytes.data() );
	else
		result.emplace_back( input.id(), input.name(), shape, KX_FLT, BasicTensor::quant_params_t(), m_floats.data() );
	return result;
}

}  // namespace KX

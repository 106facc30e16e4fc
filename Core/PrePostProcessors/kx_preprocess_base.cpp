/*
 * Creates a pre-processor for each configured model input, hands frame tensor i to pre-processor i
 * and gathers the outputs in input order. It also implements the raw-tensor pre-processor, which
 * copies, dequantises or quantises a frame, and the shape reading and size error used by its
 * siblings. Bad settings and mismatched sizes raise BadParameter. Returned tensors point into
 * buffers owned by the pre-processors, so the Preprocess object must outlive them and another
 * forward call overwrites their data.
 */
#include "Core/PrePostProcessors/kx_preprocess_base.h"

#include <cfenv>
#include <cstring>
#include <string>

#include "Core/PrePostProcessors/kx_preprocess_audio.h"
#include "Core/PrePostProcessors/kx_preprocess_image.h"
#include "Utilities/kx_model_params_read_access.h"

namespace KX
{

void roundToNearestSet()
{
	std::fesetround( FE_TONEAREST );
}

// The caller passes its own location, so the error names the check that failed and not this
// helper. A shape of 1, 224, 224, 3 is printed as "1x224x224x3 = 150528 elements".
void inputSizeErrorRaise( const char *file, const char *line, const char *function, const char *what,
	const std::vector< size_t > &shape, uint64_t supplied )
{
	uint64_t expected = 1;
	std::string dims;
	for( size_t d : shape )
	{
		expected *= d;
		dims += ( dims.empty() ? "" : "x" ) + std::to_string( d );
	}
	ErrorHandling::errorAdd( file, line, function, ErrorType::Error, KXErrorID::BadParameter,
		std::string( what ) + ": the model configuration file defines input frame to be NxHxWxC = " + dims + " = " +
			std::to_string( expected ) + " elements, while the size of supplied frame is " + std::to_string( supplied ) +
			" elements" );
}

std::vector< size_t > PreprocessBase::inputShapeGet( const ModelParamsReadAccess &access, size_t index )
{
	const int dims[] = { access.InputN_get( index ), access.InputH_get( index ), access.InputW_get( index ),
		access.InputC_get( index ) };
	std::vector< size_t > shape;
	std::string text;
	bool positive = true;
	for( int d : dims )
	{
		positive = positive && d > 0;
		text += ( text.empty() ? "" : "x" ) + std::to_string( d );
		// A negative dimension is stored as 0, not cast to a huge size_t. The loop still runs to
		// the end, so that the error below can print all four dimensions.
		shape.push_back( d > 0 ? static_cast< size_t >( d ) : 0 );
	}
	if( !positive )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Incorrect model input dimensions: NxHxWxC = " + text + " for input " + std::to_string( index ) +
				"; every dimension must be positive" );
	// The frame's byte count, at the widest element type, must not wrap.
	size_t bytes = sizeof( float );
	// The product starts from 4 bytes: 1x224x224x3 gives 602112. Once this passes, callers can
	// multiply the four dimensions without a check of their own.
	for( size_t d : shape )
		if( __builtin_mul_overflow( bytes, d, &bytes ) )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
				"Incorrect model input dimensions: NxHxWxC = " + text + " for input " + std::to_string( index ) +
					"; the frame size overflows" );
	return shape;
}

Preprocess::Preprocess( const json &params )
{
	const size_t count = ModelParamsReadAccess( params ).sectionSizeGet( SECT_PRE_PROCESS );
	for( size_t i = 0; i < count; i++ )
	{
		// An element without "InputType" counts as an image input.
		const std::string type =
			jsonGetOptionalValue< std::string >( params, SECT_PRE_PROCESS, static_cast< int >( i ), "InputType", "Image" );
		if( type == "Image" )
			m_preprocessors.push_back( std::make_unique< ImagePreprocess >() );
		else if( type == "Tensor" )
			m_preprocessors.push_back( std::make_unique< TensorPreprocess >() );
		else if( type == "Audio" )
			m_preprocessors.push_back( std::make_unique< AudioPreprocess >() );
		else
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
				"Preprocessor: unknown input type '" + type + "'" );
		// An unknown type has raised by now, so back() is the pre-processor added in this round.
		// It is configured with the same index that forward later uses to pair it with its tensor.
		m_preprocessors.back()->configure( params, i );
	}
}

BasicTensorVector Preprocess::forward( const BasicTensorVector &inputs )
{
	// The loop below uses one index for both vectors, so their sizes must agree first.
	if( inputs.size() != m_preprocessors.size() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Preprocessor: the number of elements in the input frame data " + std::to_string( inputs.size() ) +
				" does not match the number of model inputs " + std::to_string( m_preprocessors.size() ) );
	BasicTensorVector out;
	// A pre-processor may return several tensors, so output positions need not equal input
	// positions. Moving the tensor objects leaves the elements in the pre-processor's buffer.
	for( size_t i = 0; i < inputs.size(); i++ )
		for( BasicTensor &t : m_preprocessors[ i ]->forward( inputs[ i ] ) )
			out.push_back( std::move( t ) );
	return out;
}

void TensorPreprocess::configure( const json &params, size_t index )
{
	const ModelParamsReadAccess access( params );
	const std::vector< size_t > shape = inputShapeGet( access, index );
	const std::string rawType = access.InputRawDataType_get( index );
	const bool quantEn = access.InputQuantEn_get( index );
	const float scale = access.InputQuantScale_get( index );
	const float zero = access.InputQuantOffset_get( index );

	if( rawType == "KX_FLT" )
		m_rawType = KX_FLT;
	else if( rawType == "KX_UINT8" )
		m_rawType = KX_UINT8;
	else
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Not supported raw data type " + rawType );
	m_outputType = quantEn ? KX_UINT8 : KX_FLT;
	// The parameters are stored for float output too, because forward reads the scale and zero
	// point back from m_output when it turns bytes into floats.
	const BasicTensor::quant_params_t quant( -1, { { static_cast< double >( scale ), zeroPointTruncate< int64_t >( zero ) } } );
	m_output.alloc( 0, "", shape, m_outputType, quant );
}

BasicTensorVector TensorPreprocess::forward( const BasicTensor &input )
{
	const size_t rawSize = static_cast< size_t >( SizeOf( m_rawType ) );
	const size_t count = input.byte_size() / rawSize;
	const size_t expected = m_output.linear_size();
	// The loops and the copy below run over the expected count, so a shorter frame would be read
	// past its end.
	if( count != expected )
		inputSizeErrorRaise( KX_LOCATION, "Incorrect input tensor size", m_output.shape(), count );

	const uint8_t *src = static_cast< const uint8_t * >( input.data() );
	const auto &entry = m_output.quant_params().quant_params()[ 0 ];
	// Equal types mean a plain byte copy: a quantised frame is taken as already quantised with the
	// configured parameters.
	if( m_rawType == m_outputType )
		std::memcpy( m_output.data(), src, expected * rawSize );
	else if( m_rawType == KX_UINT8 )
	{
		float *out = m_output.data< float >();
		const float zero = static_cast< float >( entry.zero );
		const float scale = static_cast< float >( entry.scale );
		// Dequantisation: with zero point 128 and scale 0.5, byte 130 becomes ( 130 - 128 ) * 0.5
		// = 1.0.
		for( size_t i = 0; i < expected; i++ )
			out[ i ] = ( static_cast< float >( src[ i ] ) - zero ) * scale;
	}
	else
	{
		// Frame bytes may lie at any alignment: each float is read by copy.
		uint8_t *out = m_output.data< uint8_t >();
		// The inverse of the byte-to-float branch: with scale 0.5 and zero point 128, 1.0 becomes
		// 1.0 * 2 + 128 = 130.
		const float reciprocal = static_cast< float >( 1.0 / entry.scale );
		const float zero = static_cast< float >( entry.zero );
		// One call covers the whole loop, since nothing inside it changes the rounding mode that
		// quantizeToUint8 depends on.
		roundToNearestSet();
		for( size_t i = 0; i < expected; i++ )
		{
			float x;
			std::memcpy( &x, src + i * sizeof( float ), sizeof( float ) );
			out[ i ] = quantizeToUint8( x, reciprocal, zero );
		}
	}

	BasicTensorVector result;
	result.emplace_back( input.id(), input.name(), m_output.shape(), m_outputType, m_output.quant_params(),
		m_output.data() );
	return result;
}

}  // namespace KX

/*
 * Turns a one-dimensional waveform into a log-mel tensor. The samples become doubles, the doubles
 * a squared-magnitude spectrogram, and each spectrogram row is reduced to mel bands, put through a
 * logarithm, normalised and stored as floats or bytes. configure has to run before forward,
 * because it sets the sizes that forward checks against, initialises the filterbank and allocates
 * the output. The working vectors and the output tensor are members that forward overwrites, so a
 * result must be used before the next call, and one object cannot serve two calls at once.
 */
#include "Core/PrePostProcessors/kx_preprocess_audio.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kx_mel_filterbank.h"
#include "Core/PrePostProcessors/kx_spectrogram.h"
#include "Utilities/kx_assert.h"
#include "Utilities/kx_image_utils.h"
#include "Utilities/kx_model_params.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_tensor_structs.h"

namespace
{

// Fills `out` with the frame's samples of type T (host byte order, any alignment) mapped to
// about -1 .. 1: signed integers scaled by 1/max, unsigned ones shifted by half their range
// plus one and scaled by 1/(max/2), floating values unchanged.
template< typename T >
void InputDataShiftScale( const KX::BasicTensor &input, int sampleSize, std::vector< double > &out )
{
	const void *first = input.data();
	KX_ASSERT( first != nullptr ) << "Input data is not of uint8 type. Type is '"
								  << ( input.type_info() ? input.type_info()->name() : "" ) << "'";

	// forward has already checked that the shape holds waveform length times sample size, so the
	// division gives back the number of samples: 200 one-byte elements of a 2-byte type give 100.
	const size_t count = input.linear_size() / static_cast< size_t >( sampleSize );
	out.resize( count );
	const auto *bytes = static_cast< const unsigned char * >( first );
	for( size_t i = 0; i < count; i++ )
	{
		T x;
		std::memcpy( &x, bytes + i * sizeof( T ), sizeof( T ) );
		const double v = static_cast< double >( x );
		if constexpr( std::is_floating_point_v< T > )
			out[ i ] = v;
		else if constexpr( std::is_signed_v< T > )
		{
			// For int16 the divisor is 32767, so 32767 maps to 1 exactly and -32768 lands slightly
			// below -1, at about -1.00003.
			constexpr double scale = 1.0 / static_cast< double >( std::numeric_limits< T >::max() );
			out[ i ] = v * scale;
		}
		else
		{
			// For uint8 half is 127.5: 0 maps to -128.5 / 127.5, about -1.008, and 255 to 126.5 /
			// 127.5, about 0.992.
			constexpr double half = static_cast< double >( std::numeric_limits< T >::max() ) / 2;
			out[ i ] = ( v - half - 1.0 ) / half;
		}
	}
}

// Converts the frame's samples by the raw element type.
void inputDataScale( KXType type, const KX::BasicTensor &input, std::vector< double > &out )
{
	// The visitor turns the runtime type into a compile-time tag, so the element type is chosen
	// once per frame and not once per sample.
	KX::KXTypeVisit( type, [ & ]( auto tag ) {
		using T = typename decltype( tag )::type;
		// The void case has to be split off at compile time, because sizeof( T ) and the sample
		// variable in InputDataShiftScale do not compile for void.
		if constexpr( std::is_void_v< T > )
		{
			KX_ASSERT( 0 ) << "InputRawDataType value is not supported: '" << KXType2String( type ) << "'";
		}
		else
			InputDataShiftScale< T >( input, static_cast< int >( sizeof( T ) ), out );
	} );
}

}  // namespace

namespace KX
{

// Holds the settings read by configure next to the buffers forward works in. The buffers are
// members so that their storage can be reused from one frame to the next.
class AudioPreprocess::AudioPreproc_impl
{
public:
	void configure( const json &params, size_t index );
	BasicTensorVector forward( const BasicTensor &input );

private:
	KXType m_InputRawDataType = KX_UNDEFINED;
	double m_SamplingRate = 0;
	int m_FrameSize = 0;
	int m_FrameHopStepSize = 0;
	int m_FramesNumber = 0;
	int m_MelBandsNumber = 0;
	int m_WaveformLength = 0;
	// Length of one spectrogram row, derived from the frame size in configure; the filterbank is
	// initialised for it and forward checks the first row against it.
	int m_SpectrogramBinsNumber = 0;
	std::vector< double > m_MelFrequencyRange;
	bool m_InputQuantEn = false;
	int m_InputQuantOffset = 0;
	float m_InputQuantScale = 1;
	bool m_InputScaleEn = true;
	double m_InputScaleCoeff = 1.0 / 255;
	std::vector< float > m_NormMean;
	std::vector< float > m_NormStd;
	MfccMelFilterbank m_mel_filterbank;
	Spectrogram m_spectrogram;
	std::vector< double > m_sp_input;
	std::vector< std::vector< double > > m_sp_out;
	std::vector< double > m_filterbank_out;
	// Allocated in configure and lent to the caller by forward, so configuring again also
	// invalidates tensors returned earlier.
	BasicTensor m_output;
};

void AudioPreprocess::AudioPreproc_impl::configure( const json &params, size_t index )
{
	const ModelParamsReadAccess mp( params );

	m_FramesNumber = mp.InputH_get( index );
	m_MelBandsNumber = mp.InputW_get( index );
	m_SamplingRate = mp.InputSamplingRate_get( index );
	m_FrameSize = mp.InputFrameSize_get( index );
	m_FrameHopStepSize = mp.InputFrameHopStepSize_get( index );
	m_WaveformLength = mp.InputWaveformSize_get( index );

	// Every later step needs at least one row, band, window sample, hop and sample.
	const std::pair< const char *, int > sizes[] = { { "InputH", m_FramesNumber }, { "InputW", m_MelBandsNumber },
		{ "InputFrameSize", m_FrameSize }, { "InputFrameHopStepSize", m_FrameHopStepSize },
		{ "InputWaveformSize", m_WaveformLength } };
	// The check stands before the sizes are used for the FFT length and cast to size_t, where a
	// negative value would turn into a huge one.
	for( const auto &s : sizes )
		if( s.second <= 0 )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
				std::string( "Audio preprocessor parameter '" ) + s.first + "' must be positive, but it is " +
					std::to_string( s.second ) );

	m_InputQuantEn = mp.InputQuantEn_get( index );
	// The fraction is dropped here, so 12.7 becomes 12, and both the stored bytes and the tensor's
	// quantisation parameters use that same integer.
	m_InputQuantOffset = zeroPointTruncate< int >( mp.InputQuantOffset_get( index ) );
	m_InputQuantScale = mp.InputQuantScale_get( index );

	const std::string rawType = mp.InputRawDataType_get( index );
	m_InputRawDataType = Sting2KXType( rawType.c_str() );
	KX_SOFT_ASSERT_NE( m_InputRawDataType, KX_UNDEFINED )
		<< std::string( "m_InputRawDataType" ) << std::string( "KXType ::KX_UNDEFINED" ) << "Input data type '"
		<< rawType.c_str() << "' is not supported";
	// forward divides by this scale to get its multiplier, so zero is refused here, even when
	// quantisation is off.
	KX_ASSERT_NE( m_InputQuantScale, 0 ) << std::string( "InputQuantScale" );

	m_InputScaleEn = mp.InputScaleEn_get( index );
	m_InputScaleCoeff = mp.InputScaleCoeff_get( index );
	m_NormMean = mp.InputNormMean_get( index );
	m_NormStd = mp.InputNormStd_get( index );
	// Normalisation pairs mean j with deviation j: lists of different lengths are refused.
	KX_ASSERT_EQ( m_NormMean.size(), m_NormStd.size() )
		<< std::string( "InputNormMean" ) << std::string( "InputNormStd" )
		<< "Input data normalization mean and StDev arrays must have equal size";

	// The default band limits apply when the configuration gives an empty list; a given list
	// replaces both values.
	m_MelFrequencyRange = { 125.0, 7500.0 };
	auto range = mp.InputMelFrequencyRange_get( index );
	if( !range.empty() )
		m_MelFrequencyRange = std::move( range );
	KX_SOFT_ASSERT_EQ( m_MelFrequencyRange.size(), 2 );
	// Elements 0 and 1 are read below, so a list with a single frequency must not get past this
	// point.
	if( m_MelFrequencyRange.size() < 2 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Audio preprocessor parameter 'InputMelFrequencyRange' must hold the lower and the upper frequency" );

	// A real-input FFT of length L has L / 2 + 1 distinct bins, for example 257 for a length of
	// 512.
	m_SpectrogramBinsNumber = Spectrogram::fftLengthFor( m_FrameSize ) / 2 + 1;
	m_mel_filterbank.Initialize( m_SpectrogramBinsNumber, m_SamplingRate, m_MelBandsNumber, m_MelFrequencyRange[ 0 ],
		m_MelFrequencyRange[ 1 ] );

	const BasicTensor::quant_params_t quant = m_InputQuantEn
		? BasicTensor::quant_params_t( -1, { { static_cast< double >( m_InputQuantScale ), m_InputQuantOffset } } )
		: BasicTensor::quant_params_t();
	// Rows are time frames and columns mel bands, so band b of frame r lies at r * InputW + b,
	// which is how forward addresses the buffer.
	m_output.alloc( 0, "",
		{ 1, static_cast< size_t >( m_FramesNumber ), static_cast< size_t >( m_MelBandsNumber ), 1 },
		m_InputQuantEn ? KX_UINT8 : KX_FLT, quant );
}

BasicTensorVector AudioPreprocess::AudioPreproc_impl::forward( const BasicTensor &input )
{
	const auto &shape = input.shape();
	KX_ASSERT_EQ( shape.size(), 1 ) << std::string( "Input tensor shape" )
									<< "Input tensor shape does not match to expected one. 1-D tensor is expected.";
	// The one dimension counts bytes: 16000 samples of a 2-byte type need a shape of 32000.
	// Widening before the multiplication keeps a long waveform from overflowing int.
	KX_ASSERT_EQ( shape[ 0 ], static_cast< long long >( m_WaveformLength ) * SizeOf( m_InputRawDataType ) )
		<< std::string( "Input data size" ) << std::string( "waveform length" )
		<< "Input tensor size does not match to expected waveform length";

	inputDataScale( m_InputRawDataType, input, m_sp_input );

	m_spectrogram.Initialize( m_FrameSize, m_FrameHopStepSize );
	KX_ASSERT( m_spectrogram.ComputeSquaredMagnitudeSpectrogram( m_sp_input, &m_sp_out ) )
		<< "Spectrogram object is not initialized";
	// The output buffer has room for exactly this many rows, and the loops below run over
	// m_sp_out, so extra rows would be written past its end. The count is positive, which also
	// makes row 0 exist for the next check.
	KX_ASSERT_EQ( m_sp_out.size(), m_FramesNumber );
	KX_ASSERT_EQ( m_sp_out[ 0 ].size(), m_SpectrogramBinsNumber );

	// Mel bands of one spectrum row, logarithm, normalisation.
	auto rowCompute = [ this ]( const std::vector< double > &spectrum, std::vector< double > &filterbank ) {
		m_mel_filterbank.Compute( spectrum, &filterbank );
		KX_ASSERT_EQ( filterbank.size(), m_MelBandsNumber );
		// The added 0.001 keeps the logarithm finite for a silent band: an energy of 0 gives about
		// -6.908, not minus infinity.
		for( double &v : filterbank )
			v = std::log( v + 0.001 );
		// Scaling and normalisation act on the log values; the waveform itself was scaled earlier
		// by its element type.
		normalize( m_InputScaleEn, static_cast< float >( m_InputScaleCoeff ), m_NormMean, m_NormStd, filterbank );
	};

	const size_t W = static_cast< size_t >( m_MelBandsNumber );
	if( m_InputQuantEn )
	{
		uint8_t *out_data_raw = m_output.data< uint8_t >();
		KX_ASSERT( out_data_raw != nullptr );
		// quantizeToUint8 multiplies by the reciprocal: with scale 0.05 and offset 128, a value of
		// -1.0 gives -20 + 128 = 108.
		const float s = static_cast< float >( 1.0 / m_InputQuantScale );
		const float o = static_cast< float >( m_InputQuantOffset );
		for( size_t r = 0; r < m_sp_out.size(); r++ )
		{
			rowCompute( m_sp_out[ r ], m_filterbank_out );
			// The quantiser rounds by the thread's current mode, so the mode is set after the
			// row's computation and right before the bytes are made.
			roundToNearestSet();
			uint8_t *dst = out_data_raw + r * W;
			for( size_t b = 0; b < W; b++ )
				dst[ b ] = quantizeToUint8( static_cast< float >( m_filterbank_out[ b ] ), s, o );
		}
	}
	else
	{
		float *out_data_raw = m_output.data< float >();
		KX_ASSERT( out_data_raw != nullptr );
		// Values stay in double through the logarithm and normalisation and are narrowed to float
		// only when stored.
		for( size_t r = 0; r < m_sp_out.size(); r++ )
		{
			rowCompute( m_sp_out[ r ], m_filterbank_out );
			float *dst = out_data_raw + r * W;
			for( size_t b = 0; b < W; b++ )
				dst[ b ] = static_cast< float >( m_filterbank_out[ b ] );
		}
	}

	BasicTensorVector result;
	// The tensor takes its identity from the input but its shape, type and data pointer from
	// m_output, so no elements are copied here.
	result.emplace_back( input.id(), input.name(), m_output.shape(), m_output.dataTypeGet(), m_output.quant_params(),
		m_output.data() );
	return result;
}

AudioPreprocess::AudioPreprocess() : m_impl( new AudioPreproc_impl() ) {}

// Defined here because unique_ptr needs the complete AudioPreproc_impl to delete it, and the
// header only declares that class.
AudioPreprocess::~AudioPreprocess() = default;

BasicTensorVector AudioPreprocess::forward( const BasicTensor &input )
{
	return m_impl->forward( input );
}

void AudioPreprocess::configure( const json &params, size_t index )
{
	m_impl->configure( params, index );
}

}  // namespace KX

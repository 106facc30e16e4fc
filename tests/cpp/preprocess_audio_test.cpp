/*
 * Checks the audio pre-processor, which turns a frame of raw sample bytes into a log-mel tensor of
 * time rows by mel bands, as floats or quantised bytes. Expected values come from running the
 * spectrogram and mel filterbank classes directly on samples converted by the test, so these tests
 * pin conversion, normalisation, settings and checks rather than the transform itself. An object
 * is configured first and then serves frames. Its results share one internal buffer, which the
 * next call overwrites.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <vector>

#include "Core/PrePostProcessors/kx_mel_filterbank.h"
#include "Core/PrePostProcessors/kx_preprocess_audio.h"
#include "Core/PrePostProcessors/kx_spectrogram.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"
#include "support/kx_test_support.h"

namespace
{

// The offset of 0.001 keeps the logarithm finite when a band has no energy; logMel below adds the
// same offset.
const double kLogFloor = std::log( 0.001 );  // a silent band after the logarithm

// A parameter document with one audio input; `pre` is merged into its PRE_PROCESS element.
KX::json audioParams( const KX::json &pre = KX::json::object() )
{
	// InputH is the number of time rows and InputW the number of mel bands. With 15600 samples, a
	// window of 400 and a hop of 160 there are (15600 - 400) / 160 + 1 = 96 rows, so a test that
	// changes one of these may have to change InputH too.
	KX::json element = { { "InputType", "Audio" }, { "InputH", 96 }, { "InputW", 64 } };
	// Keys given by the caller replace the defaults above.
	element.update( pre );
	return { { "ConfigVersion", 8 }, { "PRE_PROCESS", { element } } };
}

// A Python-style frame: one-dimensional signed-char bytes.
template< typename T >
KX::BasicTensor frameOf( const std::vector< T > &samples, int id = 0, const std::string &name = "" )
{
	// The tensor's length counts bytes, not samples: 15600 int16 samples make a shape of { 31200
	// }. The sample type travels separately, in InputRawDataType.
	const size_t bytes = samples.size() * sizeof( T );
	KX::BasicTensor t;
	t.alloc< signed char >( id, name, { bytes } );
	std::memcpy( t.data(), samples.data(), bytes );
	return t;
}

KX::BasicTensorVector run( const KX::json &params, const KX::BasicTensor &frame )
{
	KX::AudioPreprocess pp;
	// The index picks the element of PRE_PROCESS that this object serves.
	pp.configure( params, 0 );
	auto out = pp.forward( frame );
	// The result borrows the pre-processor's buffer: copy before it goes.
	KX::BasicTensorVector owned;
	for( const auto &t : out )
		owned.emplace_back( t );
	return owned;
}

// The log-mel rows of already converted samples, through the analysis classes directly.
std::vector< double > logMel( const std::vector< double > &samples, int window, int hop, double rate, int bands,
	double lo, double hi )
{
	KX::Spectrogram sp;
	// The function returns a value, so the ASSERT macros, which return without one, cannot be used
	// here.
	EXPECT_TRUE( sp.Initialize( window, hop ) );
	std::vector< std::vector< double > > rows;
	EXPECT_TRUE( sp.ComputeSquaredMagnitudeSpectrogram( samples, &rows ) );
	KX::MfccMelFilterbank fb;
	// The filterbank has to match the number of frequency bins, which is asked of the spectrogram
	// once that is initialised.
	EXPECT_TRUE( fb.Initialize( sp.output_frequency_channels(), rate, bands, lo, hi ) );
	std::vector< double > out;
	for( const auto &row : rows )
	{
		std::vector< double > mel;
		fb.Compute( row, &mel );
		// Rows are appended one after another, so in the flat result the band of element i is i
		// modulo the number of bands.
		for( double v : mel )
			out.push_back( std::log( v + 0.001 ) );
	}
	return out;
}

template< typename T >
std::vector< T > randomSamples( size_t n, unsigned seed )
{
	// A fixed seed repeats the same samples on each run of a build; both sides of a comparison use
	// the same vector, so the exact numbers do not matter.
	std::mt19937_64 gen( seed );
	std::vector< T > v( n );
	for( auto &x : v )
	{
		// Floating-point samples lie between -1 and 1. Integers keep the low bits of a 64-bit
		// random number and so cover the whole range of T, negative values included.
		if constexpr( std::is_floating_point_v< T > )
			x = static_cast< T >( std::uniform_real_distribution< double >( -1, 1 )( gen ) );
		else
			x = static_cast< T >( gen() );
	}
	return v;
}

// The three lines of a raised error: severity and identifier, message, location.
struct Raised
{
	std::string head, message, location;
};

Raised raisedBy( const std::function< void() > &fn )
{
	const std::string what = kxtest::whatOf< KXException >( fn );
	Raised r;
	// Without a first line break a + 1 wraps round to 0 and the second search starts over; the
	// test below catches that case.
	const auto a = what.find( '\n' ), b = what.find( '\n', a + 1 );
	// Text with fewer than two line breaks goes whole into head, so a failed comparison prints all
	// of it.
	if( a == std::string::npos || b == std::string::npos )
		return { what, "", "" };
	r.head = what.substr( 0, a );
	r.message = what.substr( a + 1, b - a - 1 );
	// The rest of the text, including its final line break, which atAudioSource expects.
	r.location = what.substr( b + 1 );
	return r;
}

bool atAudioSource( const std::string &location )
{
	// The whole string has to match: a file name without a directory, a line number, something in
	// brackets and a line break. The number is left open so that edits to the source do not break
	// the tests.
	return std::regex_match( location, std::regex( "kx_preprocess_audio\\.cpp: [0-9]+ \\[[^\\n]+\\]\n" ) );
}

}  // namespace

TEST( AudioPreprocess, DefaultSilenceGivesLogFloorEverywhere )
{
	const auto out = run( audioParams( { { "InputRawDataType", "KX_INT16" } } ),
		frameOf( std::vector< int16_t >( 15600, 0 ), 7, "waveform" ) );
	ASSERT_EQ( out.size(), 1u );
	const auto &t = out[ 0 ];
	EXPECT_EQ( t.id(), 7 );
	EXPECT_EQ( t.name(), "waveform" );
	// Time rows come before bands, between two dimensions of size 1.
	EXPECT_EQ( t.shape(), std::vector< size_t >( { 1, 96, 64, 1 } ) );
	EXPECT_EQ( t.dataTypeGet(), KX_FLT );
	// A float result still carries one scale and zero pair, the neutral 1 and 0.
	ASSERT_EQ( t.quant_params().m_scales.size(), 1u );
	EXPECT_EQ( t.quant_params().m_scales[ 0 ].scale, 1.0 );
	EXPECT_EQ( t.quant_params().m_scales[ 0 ].zero, 0 );
	const float *v = t.data< float >();
	for( size_t i = 0; i < t.linear_size(); i++ )
		ASSERT_EQ( v[ i ], static_cast< float >( kLogFloor ) ) << i;
	// Pins the constant to a literal, since the loop above would accept a wrong kLogFloor if the
	// pre-processor shared the error.
	EXPECT_NEAR( kLogFloor, -6.907755278982137, 1e-15 );
}

TEST( AudioPreprocess, EveryRawTypeMatchesTheAnalysisOfItsConvertedSamples )
{
	// Expected sample values follow the conversion rule of each raw type.
	struct Case
	{
		// Returns the raw frame together with the double samples that the pre-processor should
		// derive from it.
		const char *type;
		std::function< std::pair< KX::BasicTensor, std::vector< double > >( size_t, unsigned ) > make;
	};
	// The argument serves to pass a type; its value is never read.
	auto signedCase = []( auto zero ) {
		using T = decltype( zero );
		return [ = ]( size_t n, unsigned seed ) {
			const auto s = randomSamples< T >( n, seed );
			std::vector< double > x;
			for( T v : s )
				x.push_back( double( v ) * ( 1.0 / double( std::numeric_limits< T >::max() ) ) );
			return std::make_pair( frameOf( s ), x );
		};
	};
	auto unsignedCase = []( auto zero ) {
		using T = decltype( zero );
		return [ = ]( size_t n, unsigned seed ) {
			const auto s = randomSamples< T >( n, seed );
			// For uint8 half is 127.5, so 0 becomes -128.5 / 127.5 and 128 becomes -0.5 / 127.5.
			// The extra 1 in the formula means that no integer sample maps to exactly zero for
			// this type.
			const double half = double( std::numeric_limits< T >::max() ) / 2;
			std::vector< double > x;
			for( T v : s )
				x.push_back( ( double( v ) - half - 1.0 ) / half );
			return std::make_pair( frameOf( s ), x );
		};
	};
	auto floatCase = []( auto zero ) {
		using T = decltype( zero );
		return [ = ]( size_t n, unsigned seed ) {
			const auto s = randomSamples< T >( n, seed );
			return std::make_pair( frameOf( s ), std::vector< double >( s.begin(), s.end() ) );
		};
	};
	const Case cases[] = {
		{ "KX_FLT", floatCase( float() ) },
		{ "KX_DBL", floatCase( double() ) },
		{ "KX_INT8", signedCase( int8_t() ) },
		{ "KX_INT16", signedCase( int16_t() ) },
		{ "KX_INT32", signedCase( int32_t() ) },
		{ "KX_INT64", signedCase( int64_t() ) },
		{ "KX_UINT8", unsignedCase( uint8_t() ) },
		{ "KX_UINT16", unsignedCase( uint16_t() ) },
		{ "KX_UINT32", unsignedCase( uint32_t() ) },
		{ "KX_UINT64", unsignedCase( uint64_t() ) },
	};
	unsigned seed = 11;
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.type );
		const auto [ frame, samples ] = c.make( 15600, seed++ );
		const auto out = run( audioParams( { { "InputRawDataType", c.type } } ), frame );
		// These are the settings expected when the document gives none: window 400, hop 160, rate
		// 16000, 64 bands from 125 to 7500.
		const auto want = logMel( samples, 400, 160, 16000, 64, 125, 7500 );
		ASSERT_EQ( out[ 0 ].linear_size(), want.size() );
		const float *got = out[ 0 ].data< float >();
		for( size_t i = 0; i < want.size(); i++ )
			ASSERT_EQ( got[ i ], static_cast< float >( want[ i ] ) ) << i;
	}
}

TEST( AudioPreprocess, ExtremeSampleValuesConvertAsDocumented )
{
	// A frame of one repeated sample is a constant signal: its energy sits in bin 0 only, so the
	// log-mel rows reveal the converted value. Compare with the analysis of the documented value.
	struct Case
	{
		const char *type;
		KX::BasicTensor frame;
		double value;
	};
	// The values follow from the rules of the previous test: (255 - 127.5 - 1) / 127.5 = 0.99216
	// for uint8, -128 / 127 = -1.00787 for int8 and -32768 / 32767 = -1.00003 for int16. Results
	// are not clamped to -1..1.
	const Case cases[] = {
		{ "KX_UINT8", frameOf( std::vector< uint8_t >( 15600, 0 ) ), -1.007843137254902 },
		{ "KX_UINT8", frameOf( std::vector< uint8_t >( 15600, 128 ) ), -0.00392156862745098 },
		{ "KX_UINT8", frameOf( std::vector< uint8_t >( 15600, 255 ) ), 0.9921568627450981 },
		{ "KX_INT8", frameOf( std::vector< int8_t >( 15600, -128 ) ), -1.0078740157480315 },
		{ "KX_INT8", frameOf( std::vector< int8_t >( 15600, 127 ) ), 1.0 },
		{ "KX_INT16", frameOf( std::vector< int16_t >( 15600, -32768 ) ), -1.000030518509476 },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( std::string( c.type ) + " " + std::to_string( c.value ) );
		// Lower mel edge 0 lets bin 1 (next to the constant's bin 0) feed band 0.
		const auto params = audioParams( { { "InputRawDataType", c.type }, { "InputMelFrequencyRange", { 0, 7500 } } } );
		const auto out = run( params, c.frame );
		const auto want = logMel( std::vector< double >( 15600, c.value ), 400, 160, 16000, 64, 0, 7500 );
		// The value is shrunk by 0.1 percent here, not negated; a squared magnitude is the same
		// for both signs. The check proves that band 0 reacts to so small a change, without which
		// the comparison below would say little.
		const auto wrongSign = logMel( std::vector< double >( 15600, c.value * 0.999 ), 400, 160, 16000, 64, 0, 7500 );
		const float *got = out[ 0 ].data< float >();
		// The tolerance is relative, one part in 100000, unlike the exact comparisons of random
		// samples above.
		for( size_t i = 0; i < want.size(); i++ )
			ASSERT_NEAR( got[ i ], want[ i ], 1e-5 * std::fabs( want[ i ] ) ) << i;
		EXPECT_NE( static_cast< float >( wrongSign[ 0 ] ), got[ 0 ] ) << "band 0 must see the sample value";
	}
}

TEST( AudioPreprocess, NormalisationAndGeometrySettings )
{
	struct Case
	{
		const char *what;
		KX::json pre;
		// The geometry and mel edges that the settings in pre should lead to; they drive the
		// expected analysis, not the pre-processor.
		int window, hop, waveform, bands;
		double lo, hi;
		std::function< double( double, size_t ) > norm;  // (log-mel value, band) -> output
	};
	// The settings are applied in float, so the expected formulas use float constants as well;
	// 0.25 is exact in both types.
	const float coeff = 0.25f;
	// InputH follows the window: (15600 - 512) / 160 is 94.3, so a window of 512 gives 94 + 1 = 95
	// rows, and 513 gives the same. The last geometry has (8000 - 200) / 80 = 97.5, hence 98 rows.
	// Rows are counted for complete windows, and a wrong InputH makes forward fail.
	const Case cases[] = {
		{ "scaling alone", { { "InputScaleEn", true }, { "InputScaleCoeff", 0.25 } }, 400, 160, 15600, 64, 125, 7500,
			[ = ]( double v, size_t ) { return v * coeff; } },
		{ "scaling from the older key", { { "InputImgNormEn", true }, { "InputImgNormCoeff", 0.25 } }, 400, 160, 15600,
			64, 125, 7500, [ = ]( double v, size_t ) { return v * coeff; } },
		{ "scale coefficient without scaling", { { "InputScaleCoeff", 0.25 } }, 400, 160, 15600, 64, 125, 7500,
			[]( double v, size_t ) { return v; } },
		{ "mean and deviation cycle over bands",
			{ { "InputNormMean", { -3.0, 1.5 } }, { "InputNormStd", { 2.0, 0.5 } } }, 400, 160, 15600, 64, 125, 7500,
			[]( double v, size_t b ) {
				// Two entries repeat over the bands: band 0 takes -3.0, band 1 takes 1.5 and band
				// 2 takes -3.0 again. Deviations are applied as float reciprocals, which matters
				// for values such as 3.0 that have no exact inverse.
				const float mean[] = { -3.0f, 1.5f }, inv[] = { 1.0f / 2.0f, 1.0f / 0.5f };
				return ( v - mean[ b % 2 ] ) * inv[ b % 2 ];
			} },
		{ "scaled mean and deviation",
			{ { "InputScaleEn", true }, { "InputScaleCoeff", 0.25 }, { "InputNormMean", { 0.5 } }, { "InputNormStd", { 3.0 } } },
			400, 160, 15600, 64, 125, 7500,
			[ = ]( double v, size_t ) { return ( v * coeff - 0.5f ) * ( 1.0f / 3.0f ); } },
		{ "window of a power of two", { { "InputFrameSize", 512 }, { "InputH", 95 } }, 512, 160, 15600, 64, 125, 7500,
			[]( double v, size_t ) { return v; } },
		{ "window one past a power of two", { { "InputFrameSize", 513 }, { "InputH", 95 } }, 513, 160, 15600, 64, 125,
			7500, []( double v, size_t ) { return v; } },
		{ "other geometry and rate",
			{ { "InputSamplingRate", 8000.0 }, { "InputFrameSize", 200 }, { "InputFrameHopStepSize", 80 },
				{ "InputWaveformSize", 8000 }, { "InputH", 98 }, { "InputW", 40 }, { "InputMelFrequencyRange", { 60, 3800 } } },
			200, 80, 8000, 40, 60, 3800, []( double v, size_t ) { return v; } },
		{ "empty mel range keeps the default", { { "InputMelFrequencyRange", KX::json::array() } }, 400, 160, 15600, 64,
			125, 7500, []( double v, size_t ) { return v; } },
	};
	unsigned seed = 40;
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		auto pre = c.pre;
		// Float samples pass through conversion unchanged, so differences come from the settings
		// under test.
		pre[ "InputRawDataType" ] = "KX_FLT";
		if( !pre.contains( "InputW" ) )
			pre[ "InputW" ] = c.bands;
		const auto samples = randomSamples< float >( c.waveform, seed++ );
		const auto out = run( audioParams( pre ), frameOf( samples ) );
		// The sampling rate is the one setting taken from the document itself, with 16000 when the
		// case does not give it.
		const auto mel = logMel( std::vector< double >( samples.begin(), samples.end() ), c.window, c.hop, pre.value( "InputSamplingRate", 16000.0 ),
			c.bands, c.lo, c.hi );
		ASSERT_EQ( out[ 0 ].linear_size(), mel.size() );
		const float *got = out[ 0 ].data< float >();
		for( size_t i = 0; i < mel.size(); i++ )
			ASSERT_EQ( got[ i ], static_cast< float >( c.norm( mel[ i ], i % c.bands ) ) ) << i;
	}
}

TEST( AudioPreprocess, QuantisedOutput )
{
	// With a zero scale coefficient every normalised value is (0 - mean) / std: a constant that
	// the table picks exactly, ties of the rounding included.
	struct Case
	{
		double mean, std;
		float scale, zero;
		uint8_t byte;
	};
	// In the first row (0 + 1.25) / 1 is 1.25, divided by 0.5 is 2.5, which rounds to 2, plus 3 is
	// 5. Rounding has to come before the zero point: 2.5 + 3 = 5.5 would round to 6. In the third
	// row -20 + 3 = -17 is clamped to 0, and in the fourth 400 + 3 = 403 is clamped to 255.
	const Case cases[] = {
		{ -1.25, 1, 0.5f, 3, 5 },    // 2.5 rounds to even 2
		{ -1.75, 1, 0.5f, 3, 7 },    // 3.5 rounds to even 4
		{ 10, 1, 0.5f, 3, 0 },       // below 0
		{ -200, 1, 0.5f, 3, 255 },   // above 255
		{ 0, 0, 0.5f, 3, 0 },        // 0 * (1/0) is NaN
		{ -1, 1, 0.1f, 2.9f, 12 },   // zero point truncated to 2
		{ -1, 1, 0.1f, -2.9f, 8 },   // zero point truncated to -2
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.mean ) + " zero " + std::to_string( c.zero ) );
		const auto params = audioParams( { { "InputQuantEn", true }, { "InputQuantScale", c.scale },
			{ "InputQuantOffset", c.zero }, { "InputScaleEn", true }, { "InputScaleCoeff", 0 },
			{ "InputNormMean", { c.mean } }, { "InputNormStd", { c.std } } } );
		std::fesetround( FE_UPWARD );  // the pre-processor must round to nearest on its own
		const auto out = run( params, frameOf( std::vector< uint8_t >( 15600, 128 ) ) );
		// The call is expected to leave the thread rounding to nearest instead of restoring the
		// upward mode, so a caller cannot count on its own mode afterwards.
		EXPECT_EQ( std::fegetround(), FE_TONEAREST );
		// Resets the mode even if the expectation above failed, so that later cases and tests are
		// not affected.
		std::fesetround( FE_TONEAREST );
		const auto &t = out[ 0 ];
		EXPECT_EQ( t.dataTypeGet(), KX_UINT8 );
		EXPECT_EQ( t.shape(), std::vector< size_t >( { 1, 96, 64, 1 } ) );
		ASSERT_EQ( t.quant_params().m_scales.size(), 1u );
		EXPECT_EQ( t.quant_params().m_axis, -1 );
		// The reported scale is the float setting widened to double: 0.1f does not equal the
		// double 0.1. The zero point is reported after truncation, 2.9 as 2.
		EXPECT_EQ( t.quant_params().m_scales[ 0 ].scale, double( c.scale ) );
		EXPECT_EQ( t.quant_params().m_scales[ 0 ].zero, int64_t( c.zero ) );
		const uint8_t *b = t.data< uint8_t >();
		for( size_t i = 0; i < t.linear_size(); i++ )
			ASSERT_EQ( b[ i ], c.byte ) << i;
	}

	// Ordinary values: the float output divided by the scale, rounded to nearest even, plus the zero point.
	const auto samples = randomSamples< int16_t >( 15600, 5 );
	// The factor of 8 spreads the log-mel values over many byte steps, and the offset of -60
	// pushes the small ones under 0.
	const KX::json pre = { { "InputRawDataType", "KX_INT16" }, { "InputScaleEn", true }, { "InputScaleCoeff", 8.0 } };
	auto quantPre = pre;
	quantPre.update( { { "InputQuantEn", true }, { "InputQuantScale", 0.37 }, { "InputQuantOffset", -60 } } );
	const auto floats = run( audioParams( pre ), frameOf( samples ) );
	const auto bytes = run( audioParams( quantPre ), frameOf( samples ) );
	const float *f = floats[ 0 ].data< float >();
	const uint8_t *b = bytes[ 0 ].data< uint8_t >();
	// The reciprocal is taken in double and then narrowed, and the product below is a float;
	// another order could move a value across a rounding boundary.
	const float s = static_cast< float >( 1.0 / 0.37f );
	int low = 0, high = 0;
	for( size_t i = 0; i < floats[ 0 ].linear_size(); i++ )
	{
		// Relies on the rounding mode being to nearest, which the table above restored after each
		// case.
		const float t = std::nearbyint( f[ i ] * s ) - 60.0f;
		ASSERT_EQ( b[ i ], t < 0 ? 0 : t > 255 ? 255 : uint8_t( t ) ) << i;
		low += t < 0;
		high += t > 255;
	}
	EXPECT_GT( low, 0 ) << "the fixture should reach the lower clamp";
	// At least one byte must lie between the clamps, or the loop would have compared nothing but
	// limits.
	EXPECT_LT( high + low, int( floats[ 0 ].linear_size() ) );
}

TEST( AudioPreprocess, FallbackKeys )
{
	// Height and width from the model section, quantisation from the model flag, raw type from
	// the image key, and KX_UINT8 when no raw type is given.
	const KX::json base = { { "ConfigVersion", 8 }, { "MODEL_PARAMETERS", { { { "ModelInputH", 96 }, { "ModelInputW", 64 }, { "ModelQuantEn", true } } } } };
	struct Case
	{
		KX::json pre;
		// Forward refuses a frame of the wrong length, so the accepted size reveals the chosen
		// type: 15600 samples take 15600 bytes as uint8, 31200 as int16 and 62400 as float. In the
		// last case InputRawDataType wins over the image key.
		size_t frameBytes;
	};
	const Case cases[] = {
		{ { { "InputType", "Audio" } }, 15600 },
		{ { { "InputType", "Audio" }, { "InputImgRawDataType", "KX_INT16" } }, 31200 },
		{ { { "InputType", "Audio" }, { "InputImgRawDataType", "KX_INT16" }, { "InputRawDataType", "KX_FLT" } }, 62400 },
	};
	for( const auto &c : cases )
	{
		auto params = base;
		params[ "PRE_PROCESS" ] = { c.pre };
		const auto out = run( params, frameOf( std::vector< uint8_t >( c.frameBytes, 0 ) ) );
		EXPECT_EQ( out[ 0 ].shape(), std::vector< size_t >( { 1, 96, 64, 1 } ) ) << c.pre.dump();
		// No case switches quantisation on in its own section; the byte output comes from
		// ModelQuantEn.
		EXPECT_EQ( out[ 0 ].dataTypeGet(), KX_UINT8 ) << c.pre.dump();
	}
}

TEST( AudioPreprocess, ResultBorrowsTheBufferOfTheNextCall )
{
	KX::AudioPreprocess pp;
	pp.configure( audioParams( { { "InputRawDataType", "KX_FLT" } } ), 0 );
	const auto noise = frameOf( randomSamples< float >( 15600, 3 ) );
	const auto first = pp.forward( noise );
	// A real copy, since first merely points into the buffer that the next call rewrites.
	const std::vector< float > kept( first[ 0 ].data< float >(), first[ 0 ].data< float >() + first[ 0 ].linear_size() );
	EXPECT_TRUE( first[ 0 ].external() );
	const auto second = pp.forward( noise );
	// Nothing carries over from one frame to the next, so repeating the input repeats the output
	// bit for bit.
	EXPECT_EQ( 0, std::memcmp( second[ 0 ].data(), kept.data(), kept.size() * sizeof( float ) ) ) << "same frame, same bytes";
	// The temporary result is dropped, but its silence has now replaced the noise seen through
	// first.
	pp.forward( frameOf( std::vector< float >( 15600, 0.0f ) ) );
	EXPECT_EQ( first[ 0 ].data< float >()[ 0 ], static_cast< float >( kLogFloor ) ) << "the first result shows the last call";
}

TEST( AudioPreprocess, ConfigurationChecks )
{
	struct Case
	{
		const char *what;
		KX::json params;
		std::string head, message;
	};
	// Each of these settings is refused by configure, before a frame is offered.
	const std::string failed = "[ERROR]Execution failed", bad = "[ERROR]Incorrect value of parameter";
	// This document has no model section either, so the fallback fails and the message names
	// ModelInputH, not InputH.
	KX::json noHeight = audioParams();
	noHeight[ "PRE_PROCESS" ][ 0 ].erase( "InputH" );
	// The scale is checked even when quantisation is off. The length of the mel range matters: one
	// value is refused here, an empty list keeps the default, and three values are logged and cut
	// to two, as other tests show.
	const Case cases[] = {
		{ "zero quantisation scale, quantisation off", audioParams( { { "InputQuantScale", 0 } } ), failed,
			"Condition 'InputQuantScale != 0' is not met: InputQuantScale is 0" },
		{ "zero quantisation scale from the image key", audioParams( { { "InputImgQuantScale", 0.0 }, { "InputQuantEn", true } } ),
			failed, "Condition 'InputQuantScale != 0' is not met: InputQuantScale is 0" },
		{ "mean and deviation lists differ", audioParams( { { "InputNormMean", { 1, 2 } }, { "InputNormStd", { 1 } } } ),
			failed,
			"Condition 'InputNormMean == InputNormStd' is not met: InputNormMean is 2, InputNormStd is 1. Input data "
			"normalization mean and StDev arrays must have equal size" },
		{ "mel range of one value", audioParams( { { "InputMelFrequencyRange", { 4000 } } } ), bad,
			"Audio preprocessor parameter 'InputMelFrequencyRange' must hold the lower and the upper frequency" },
		{ "zero height", audioParams( { { "InputH", 0 } } ), bad,
			"Audio preprocessor parameter 'InputH' must be positive, but it is 0" },
		{ "negative width", audioParams( { { "InputW", -64 } } ), bad,
			"Audio preprocessor parameter 'InputW' must be positive, but it is -64" },
		{ "zero window", audioParams( { { "InputFrameSize", 0 } } ), bad,
			"Audio preprocessor parameter 'InputFrameSize' must be positive, but it is 0" },
		{ "negative hop", audioParams( { { "InputFrameHopStepSize", -1 } } ), bad,
			"Audio preprocessor parameter 'InputFrameHopStepSize' must be positive, but it is -1" },
		{ "zero waveform", audioParams( { { "InputWaveformSize", 0 } } ), bad,
			"Audio preprocessor parameter 'InputWaveformSize' must be positive, but it is 0" },
		{ "height in neither section", noHeight, bad,
			"Incorrect JSON configuration: parameter 'ModelInputH' in section 'MODEL_PARAMETERS[ 0 ]' is missing" },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		const auto r = raisedBy( [ & ] {
			KX::AudioPreprocess pp;
			pp.configure( c.params, 0 );
		} );
		EXPECT_EQ( r.head, c.head );
		EXPECT_EQ( r.message, c.message );
	}

	// Values of the wrong JSON type fail in the JSON library.
	for( const auto &pre : { KX::json{ { "InputFrameSize", "400" } }, KX::json{ { "InputMelFrequencyRange", 8000 } } } )
	{
		KX::AudioPreprocess pp;
		// These exceptions are not KXException, so code that guards configure has to expect both
		// kinds.
		EXPECT_THROW( pp.configure( audioParams( pre ), 0 ), KX::json::type_error ) << pre.dump();
	}
}

TEST( AudioPreprocess, LoggedConfigurationChecks )
{
	struct Case
	{
		// The settings here draw a log line from configure, which then returns normally.
		KX::json pre;
		std::string logged;
		size_t frameBytes;
		bool forwardFails;
	};
	const Case cases[] = {
		// Unknown raw type: logged, and every frame then fails the size check.
		{ { { "InputRawDataType", "kx_int16" } },
			"Condition 'm_InputRawDataType != KXType ::KX_UNDEFINED' is not met: m_InputRawDataType is 10, "
			"KXType ::KX_UNDEFINED is 10. Input data type 'kx_int16' is not supported",
			31200, true },
		// Three mel edges: logged, the first two used.
		{ { { "InputRawDataType", "KX_UINT8" }, { "InputMelFrequencyRange", { 50, 4000, 9000 } } },
			"Condition 'm_MelFrequencyRange.size() == 2' is not met: m_MelFrequencyRange.size() is 3", 15600, false },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.pre.dump() );
		KX::AudioPreprocess pp;
		// The capture surrounds configure alone, so the text holds nothing but what the
		// configuration printed.
		testing::internal::CaptureStdout();
		pp.configure( audioParams( c.pre ), 0 );
		const std::string out = testing::internal::GetCapturedStdout();
		// A prefix test again: the source line number after the file name is left open.
		EXPECT_EQ( out.rfind( "Assertion failed: '" + c.logged + "'. kx_preprocess_audio.cpp: ", 0 ), 0u ) << out;

		const auto frame = frameOf( randomSamples< uint8_t >( c.frameBytes, 9 ) );
		if( c.forwardFails )
		{
			// The expected length turns negative for an unknown type, so 31200 bytes, the right
			// amount for 16-bit samples, do not match.
			EXPECT_EQ( raisedBy( [ & ] { pp.forward( frame ); } ).message,
				"Condition 'Input data size == waveform length' is not met: Input data size is 31200, waveform length is "
				"-15600. Input tensor size does not match to expected waveform length" );
			// There is no output to compare for this case.
			continue;
		}
		const auto got = pp.forward( frame );
		std::vector< double > samples;
		// The frame stores signed bytes, so they are read back as unsigned first: 200 would
		// otherwise appear as -56. The arithmetic is the uint8 rule with half = 127.5.
		for( size_t i = 0; i < c.frameBytes; i++ )
			samples.push_back( ( double( static_cast< const uint8_t * >( frame.data() )[ i ] ) - 127.5 - 1.0 ) / 127.5 );
		// The edges are 50 and 4000; the third value, 9000, has no effect.
		const auto want = logMel( samples, 400, 160, 16000, 64, 50, 4000 );
		const float *f = got[ 0 ].data< float >();
		for( size_t i = 0; i < want.size(); i++ )
			ASSERT_EQ( f[ i ], static_cast< float >( want[ i ] ) ) << i;
	}
}

TEST( AudioPreprocess, FrameChecks )
{
	struct Case
	{
		const char *what;
		KX::json pre;
		KX::BasicTensor frame;
		std::string message;
	};
	// The byte count is right for 15600 int16 samples, so the number of dimensions is the one
	// mismatch.
	KX::BasicTensor twoDims( 0, "", { 1, 31200 }, KX_INT8 );
	// Takes a length in bytes, not samples, which allows sizes such as 31199 that end in half a
	// sample.
	const auto int16Frame = []( size_t bytes ) { return frameOf( std::vector< uint8_t >( bytes, 0 ) ); };
	const KX::json int16 = { { "InputRawDataType", "KX_INT16" } };
	auto with = [ & ]( KX::json extra ) {
		// The parameter is a copy, so adding the raw type does not touch the case's own settings.
		extra.update( int16 );
		return extra;
	};
	// Configure accepts each of these settings, and the contradiction surfaces with the first
	// frame. A window of 1 leaves the spectrogram uninitialised, 399 samples hold no complete
	// window of 400 and so give 0 rows, and a refused filterbank has 0 bands where 64 are
	// expected. The upper edge of 8031.25 is itself refused, so that limit is exclusive.
	const Case cases[] = {
		{ "two dimensions", int16, twoDims,
			"Condition 'Input tensor shape == 1' is not met: Input tensor shape is 2. Input tensor shape does not match "
			"to expected one. 1-D tensor is expected." },
		{ "one byte short", int16, int16Frame( 31199 ),
			"Condition 'Input data size == waveform length' is not met: Input data size is 31199, waveform length is "
			"31200. Input tensor size does not match to expected waveform length" },
		{ "samples counted as bytes", int16, int16Frame( 15600 ),
			"Condition 'Input data size == waveform length' is not met: Input data size is 15600, waveform length is "
			"31200. Input tensor size does not match to expected waveform length" },
		{ "window of one sample", with( { { "InputFrameSize", 1 }, { "InputH", 15600 } } ), int16Frame( 31200 ),
			"Condition 'm_spectrogram.ComputeSquaredMagnitudeSpectrogram( m_sp_input, &m_sp_out ) is true' is not met: "
			"m_spectrogram.ComputeSquaredMagnitudeSpectrogram( m_sp_input, &m_sp_out ) is false. Spectrogram object is "
			"not initialized" },
		{ "height one short", with( { { "InputH", 95 } } ), int16Frame( 31200 ),
			"Condition 'm_sp_out.size() == m_FramesNumber' is not met: m_sp_out.size() is 96, m_FramesNumber is 95" },
		{ "waveform shorter than a window", with( { { "InputWaveformSize", 399 }, { "InputH", 1 } } ), int16Frame( 798 ),
			"Condition 'm_sp_out.size() == m_FramesNumber' is not met: m_sp_out.size() is 0, m_FramesNumber is 1" },
		{ "upper mel edge past the last bin", with( { { "InputMelFrequencyRange", { 125, 8500 } } } ), int16Frame( 31200 ),
			"Condition 'filterbank.size() == m_MelBandsNumber' is not met: filterbank.size() is 0, m_MelBandsNumber is 64" },
		{ "upper mel edge on the limit", with( { { "InputMelFrequencyRange", { 125, 8031.25 } } } ), int16Frame( 31200 ),
			"Condition 'filterbank.size() == m_MelBandsNumber' is not met: filterbank.size() is 0, m_MelBandsNumber is 64" },
		{ "refused filterbank", with( { { "InputMelFrequencyRange", { 4000, 125 } } } ), int16Frame( 31200 ),
			"Condition 'filterbank.size() == m_MelBandsNumber' is not met: filterbank.size() is 0, m_MelBandsNumber is 64" },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		KX::AudioPreprocess pp;
		// Configured outside raisedBy, so an error raised here would fail the test instead of
		// passing for the expected one.
		pp.configure( audioParams( c.pre ), 0 );
		const auto r = raisedBy( [ & ] { pp.forward( c.frame ); } );
		EXPECT_EQ( r.head, "[ERROR]Execution failed" );
		EXPECT_EQ( r.message, c.message );
		EXPECT_TRUE( atAudioSource( r.location ) ) << r.location;
	}

	// After a failed frame the next good one is processed normally.
	KX::AudioPreprocess pp;
	pp.configure( audioParams( int16 ), 0 );
	// The same object is used again below: a refused frame must not leave state behind that spoils
	// the next.
	EXPECT_THROW( pp.forward( int16Frame( 31199 ) ), KXException );
	const auto out = pp.forward( int16Frame( 31200 ) );
	EXPECT_EQ( out[ 0 ].data< float >()[ 0 ], static_cast< float >( kLogFloor ) );
}

TEST( AudioPreprocess, ServesAnAudioInputOfTheFrame )
{
	KX::json params = audioParams( { { "InputRawDataType", "KX_INT16" } } );
	// The second input differs in size and output type: (7920 - 400) / 160 + 1 = 48 rows. It names
	// no raw type, so its samples are read as uint8 and 7920 bytes suffice.
	params[ "PRE_PROCESS" ].push_back( { { "InputType", "Audio" }, { "InputH", 48 }, { "InputW", 32 },
		{ "InputWaveformSize", 7920 }, { "InputQuantEn", true }, { "InputQuantScale", 0.5 } } );
	KX::Preprocess frame( params );
	KX::BasicTensorVector inputs;
	// Position and id agree for both inputs, and their different lengths would make a swapped
	// assignment fail the size check.
	inputs.push_back( frameOf( std::vector< int16_t >( 15600, 0 ), 0 ) );
	inputs.push_back( frameOf( std::vector< uint8_t >( 7920, 128 ), 1 ) );
	const auto out = frame.forward( inputs );
	ASSERT_EQ( out.size(), 2u );
	EXPECT_EQ( out[ 0 ].shape(), std::vector< size_t >( { 1, 96, 64, 1 } ) );
	EXPECT_EQ( out[ 0 ].data< float >()[ 0 ], static_cast< float >( kLogFloor ) );
	// The id of the input tensor is carried to its output, and the two results keep their own
	// shape and type.
	EXPECT_EQ( out[ 1 ].id(), 1 );
	EXPECT_EQ( out[ 1 ].shape(), std::vector< size_t >( { 1, 48, 32, 1 } ) );
	EXPECT_EQ( out[ 1 ].dataTypeGet(), KX_UINT8 );
}

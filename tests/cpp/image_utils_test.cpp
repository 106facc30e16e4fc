#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <vector>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_image_utils.h"
#include "support/kx_test_jpeg.h"
#include "support/kx_test_support.h"

using namespace KX;

namespace
{

const unsigned char *bytesOf( const std::string &s )
{
	return reinterpret_cast< const unsigned char * >( s.data() );
}

uint32_t sizeOf( const std::string &s )
{
	return static_cast< uint32_t >( s.size() );
}

// Matches a whole error text of the JPEG decoder.
void expectJpegError( const std::string &what, const std::string &head, const std::string &message,
	const std::string &function )
{
	EXPECT_TRUE( std::regex_match( what,
		std::regex( std::regex_replace( head + "\n" + message, std::regex( R"([.^$|()\[\]{}*+?\\])" ), R"(\$&)" ) +
			"\n" + kxtest::locationPattern( "kx_image_utils.cpp", function ) + "\n" ) ) )
		<< what;
}

}  // namespace

TEST( JpegDecompress, GrayscaleExpandsToThreeEqualChannels )
{
	const std::string jpeg = kxtest::jpegEncode( { 0, 80, 160, 255 }, 2, 2, 1, JCS_GRAYSCALE, 100 );
	std::vector< unsigned char > out;
	jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_RGB, out );
	ASSERT_EQ( out.size(), 12u );
	for( size_t p = 0; p < 4; p++ )
	{
		EXPECT_EQ( out[ 3 * p ], out[ 3 * p + 1 ] );
		EXPECT_EQ( out[ 3 * p ], out[ 3 * p + 2 ] );
	}
	EXPECT_LT( out[ 0 ], out[ 9 ] );
}

TEST( JpegDecompress, ColourOrderBothOverloadsAndAcceptedColourSpaces )
{
	const auto picture = kxtest::rgbPicture( 16, 8 );
	for( J_COLOR_SPACE fileSpace : { JCS_YCbCr, JCS_RGB } )
	{
		SCOPED_TRACE( int( fileSpace ) );
		const std::string jpeg = kxtest::jpegEncode( picture, 16, 8, 3, JCS_RGB, 100, fileSpace );
		std::vector< unsigned char > rgb, bgr;
		std::vector< float > rgbF;
		jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_RGB, rgb );
		jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_BGR, bgr );
		jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_RGB, rgbF );
		ASSERT_EQ( rgb.size(), 16u * 8 * 3 );
		ASSERT_EQ( bgr.size(), rgb.size() );
		ASSERT_EQ( rgbF.size(), rgb.size() );
		int worst = 0;
		for( size_t p = 0; p < rgb.size(); p += 3 )
		{
			EXPECT_EQ( rgb[ p ], bgr[ p + 2 ] );
			EXPECT_EQ( rgb[ p + 1 ], bgr[ p + 1 ] );
			EXPECT_EQ( rgb[ p + 2 ], bgr[ p ] );
			for( size_t k = 0; k < 3; k++ )
			{
				EXPECT_EQ( rgbF[ p + k ], float( rgb[ p + k ] ) );
				worst = std::max( worst, std::abs( int( rgb[ p + k ] ) - int( picture[ p + k ] ) ) );
			}
		}
		EXPECT_LE( worst, 24 );  // a faithful decode (chroma subsampling aside), not just a consistent one
	}
}

TEST( JpegDecompress, Errors )
{
	const std::string byteFn = "KX::jpeg_decode";
	std::vector< uint8_t > cmykPixels( 8 * 8 * 4, 100 );

	// CMYK and YCCK files.
	struct SpaceCase
	{
		J_COLOR_SPACE fileSpace;
		int reported;
	};
	for( const SpaceCase &c : { SpaceCase{ JCS_CMYK, 4 }, SpaceCase{ JCS_YCCK, 5 } } )
	{
		const std::string jpeg = kxtest::jpegEncode( cmykPixels, 8, 8, 4, JCS_CMYK, 95, c.fileSpace );
		std::vector< unsigned char > out{ 1, 2, 3 };
		expectJpegError( kxtest::whatOf< KXException >(
							 [ & ] { jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_RGB, out ); } ),
			"[ERROR]Functionality is not supported",
			"JPEG color space " + std::to_string( c.reported ) + " is not supported", byteFn );
		EXPECT_EQ( out, ( std::vector< unsigned char >{ 1, 2, 3 } ) );
	}

	const std::string jpeg = kxtest::jpegEncode( kxtest::rgbPicture( 8, 8 ), 8, 8, 3, JCS_RGB );
	std::vector< float > outF{ 7.f };
	expectJpegError( kxtest::whatOf< KXException >( [ & ] {
		jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), static_cast< PixelFormat >( 47 ), outF );
	} ),
		"[ERROR]Functionality is not supported", "JPEG pixel format 47 is not supported", byteFn );
	EXPECT_EQ( outF, std::vector< float >{ 7.f } );

	// Library errors come back through the error hook.
	struct LibCase
	{
		std::string data;
		std::string message;
	};
	const LibCase libCases[] = {
		{ "not a jpeg", "JPEG library error: Not a JPEG file: starts with 0x6e 0x6f" },
		{ "", "JPEG library error: Empty input file" },
		{ jpeg.substr( 0, 20 ), "JPEG library error: " },  // header cut short: any library text
	};
	for( const auto &c : libCases )
	{
		std::vector< unsigned char > out{ 9 };
		const std::string what = kxtest::whatOf< KXException >(
			[ & ] { jpeg_decompress( bytesOf( c.data ), sizeOf( c.data ), PIXEL_FORMAT_RGB, out ); } );
		if( c.message == "JPEG library error: " )
			EXPECT_EQ( what.rfind( "[ERROR]Operation failed\nJPEG library error: ", 0 ), 0u ) << what;
		else
			expectJpegError( what, "[ERROR]Operation failed", c.message, byteFn );  // raised after the jump
		EXPECT_EQ( out, std::vector< unsigned char >{ 9 } );
	}
}

TEST( JpegDecompress, SizeCheckRunsBeforeDecodingAndTruncatedDataStillDecodes )
{
	const std::string jpeg = kxtest::jpegEncode( kxtest::rgbPicture( 40, 24 ), 40, 24, 3, JCS_RGB );
	uint64_t seen = 0;
	std::vector< unsigned char > out{ 5 };
	EXPECT_THROW( jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_RGB, out,
					  [ & ]( uint64_t n ) {
						  seen = n;
						  throw std::runtime_error( "refused" );
					  } ),
		std::runtime_error );
	EXPECT_EQ( seen, 40u * 24 * 3 );
	EXPECT_EQ( out, std::vector< unsigned char >{ 5 } );

	// A header claiming a huge image is refused by the check before any allocation.
	std::string huge = jpeg;
	const size_t sof = huge.find( "\xff\xc0" );
	ASSERT_NE( sof, std::string::npos );
	huge[ sof + 5 ] = '\xff';  // height 65500, the library's limit
	huge[ sof + 6 ] = '\xdc';
	huge[ sof + 7 ] = '\xff';  // width 65500
	huge[ sof + 8 ] = '\xdc';
	EXPECT_THROW( jpeg_decompress( bytesOf( huge ), sizeOf( huge ), PIXEL_FORMAT_RGB, out,
					  [ & ]( uint64_t n ) {
						  seen = n;
						  throw std::runtime_error( "too big" );
					  } ),
		std::runtime_error );
	EXPECT_EQ( seen, 65500ull * 65500ull * 3ull );

	// Warnings (premature end of data) do not stop decoding.
	const size_t sos = jpeg.find( "\xff\xda" );
	ASSERT_NE( sos, std::string::npos );
	const std::string cut = jpeg.substr( 0, sos + ( jpeg.size() - sos ) / 2 );
	jpeg_decompress( bytesOf( cut ), sizeOf( cut ), PIXEL_FORMAT_RGB, out );
	EXPECT_EQ( out.size(), 40u * 24 * 3 );
}

TEST( JpegDecode, RowsInOrderNeverOnA16ByteBoundary )
{
	// The library writes a row that starts on a 16- or 32-byte boundary with non-temporal stores,
	// slow and past the cache; the decoder hands it none, whatever the row length.
	for( int width : { 40, 64, 7 } )
	{
		SCOPED_TRACE( width );
		const std::string jpeg = kxtest::jpegEncode( kxtest::rgbPicture( width, 24 ), width, 24, 3, JCS_RGB );
		for( PixelFormat format : { PIXEL_FORMAT_RGB, PIXEL_FORMAT_BGR } )
		{
			std::vector< unsigned char > whole;
			jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), format, whole );
			std::vector< unsigned char > rows;
			uint64_t next = 0, checked = 0;
			jpeg_decode(
				bytesOf( jpeg ), sizeOf( jpeg ), format, [ & ]( uint64_t n ) { checked = n; },
				[ & ]( uint64_t index, const unsigned char *row, size_t length ) {
					EXPECT_EQ( index, next++ );
					EXPECT_EQ( length, size_t( width ) * 3 );
					EXPECT_NE( reinterpret_cast< uintptr_t >( row ) % 16, 0u ) << "row " << index;
					rows.insert( rows.end(), row, row + length );
				} );
			EXPECT_EQ( checked, uint64_t( width ) * 24 * 3 );
			EXPECT_EQ( next, 24u );
			EXPECT_EQ( rows, whole );
		}
	}
}

TEST( JpegDecode, FailingSinkStopsTheDecode )
{
	const std::string jpeg = kxtest::jpegEncode( kxtest::rgbPicture( 16, 32 ), 16, 32, 3, JCS_RGB );
	uint64_t calls = 0;
	EXPECT_THROW( jpeg_decode( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_RGB, nullptr,
					  [ & ]( uint64_t index, const unsigned char *, size_t ) {
						  calls++;
						  if( index == 5 )
							  throw std::runtime_error( "full" );
					  } ),
		std::runtime_error );
	EXPECT_EQ( calls, 6u );
	// The decoder is left in no state: the next decode works.
	std::vector< unsigned char > out;
	jpeg_decompress( bytesOf( jpeg ), sizeOf( jpeg ), PIXEL_FORMAT_RGB, out );
	EXPECT_EQ( out.size(), 16u * 32 * 3 );
}

TEST( ImageRotate, QuarterTurnsOfGrids )
{
	struct Case
	{
		int q;
		std::vector< int > expect;
	};
	const Case cases[] = {
		{ 1, { 3, 1, 4, 2 } },
		{ 2, { 4, 3, 2, 1 } },
		{ 3, { 2, 4, 1, 3 } },
		{ 0, { 1, 2, 3, 4 } },
		{ 4, { 1, 2, 3, 4 } },
		{ -1, { 1, 2, 3, 4 } },
	};
	for( const auto &c : cases )
	{
		std::vector< int > g{ 1, 2, 3, 4 };
		imageRotate( c.q, g.data(), 2 );
		EXPECT_EQ( g, c.expect ) << "q " << c.q;
	}

	std::vector< float > one{ 5.f };
	imageRotate( 1, one.data(), 1 );
	EXPECT_EQ( one, std::vector< float >{ 5.f } );

	// Odd and even sizes against the definition out[r][c] = in[n-1-c][r].
	for( size_t n : { size_t( 3 ), size_t( 4 ), size_t( 5 ) } )
		for( int q = 1; q <= 3; q++ )
		{
			std::vector< int > in( n * n ), g;
			std::iota( in.begin(), in.end(), 0 );
			g = in;
			imageRotate( q, g.data(), n );
			std::vector< int > ref = in;
			for( int t = 0; t < q; t++ )
			{
				std::vector< int > next( n * n );
				for( size_t r = 0; r < n; r++ )
					for( size_t c = 0; c < n; c++ )
						next[ r * n + c ] = ref[ ( n - 1 - c ) * n + r ];
				ref = next;
			}
			EXPECT_EQ( g, ref ) << "n " << n << " q " << q;
		}

	// Pixels of several channels turn as wholes.
	std::vector< uint8_t > px{ 1, 10, 100, 2, 20, 200, 3, 30, 130, 4, 40, 140 };
	imageRotate( 1, px.data(), 2, 3 );
	EXPECT_EQ( px, ( std::vector< uint8_t >{ 3, 30, 130, 1, 10, 100, 4, 40, 140, 2, 20, 200 } ) );
}

TEST( ImageSlice, SpaceToDepth )
{
	size_t H = 2, W = 2, C = 1;
	std::vector< char > d{ 'a', 'b', 'c', 'd' };
	imageSlice( H, W, C, d );
	EXPECT_EQ( H, 1u );
	EXPECT_EQ( W, 1u );
	EXPECT_EQ( C, 4u );
	EXPECT_EQ( d, ( std::vector< char >{ 'a', 'c', 'b', 'd' } ) );

	H = 1, W = 5, C = 2;
	std::vector< int > flat{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
	imageSlice( H, W, C, flat );
	EXPECT_EQ( H, 0u );
	EXPECT_EQ( W, 2u );
	EXPECT_EQ( C, 8u );
	EXPECT_EQ( flat, ( std::vector< int >{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 } ) );

	// Odd height and width, several channels and two images: against the definition.
	const size_t N = 2, h = 5, w = 7, c = 3;
	std::vector< int > src( N * h * w * c );
	std::iota( src.begin(), src.end(), 0 );
	std::vector< int > got = src;
	H = h, W = w, C = c;
	imageSlice( H, W, C, got, N );
	ASSERT_EQ( H, 2u );
	ASSERT_EQ( W, 3u );
	ASSERT_EQ( C, 12u );
	EXPECT_EQ( got.size(), src.size() );
	for( size_t b = 0; b < N; b++ )
		for( size_t i = 0; i < H; i++ )
			for( size_t j = 0; j < W; j++ )
				for( size_t k = 0; k < 4; k++ )
					for( size_t ch = 0; ch < c; ch++ )
					{
						const size_t r = 2 * i + ( k & 1 ), col = 2 * j + ( k >> 1 );
						EXPECT_EQ( got[ b * H * W * C + ( i * W + j ) * C + k * c + ch ],
							src[ b * h * w * c + ( r * w + col ) * c + ch ] );
					}
	for( size_t e = N * H * W * C; e < got.size(); e++ )
		EXPECT_EQ( got[ e ], src[ e ] );  // the tail keeps its values
}

TEST( Normalize, Table )
{
	struct Case
	{
		bool scale;
		float coeff;
		std::vector< float > mean, std, expect;
	};
	const Case cases[] = {
		{ false, 0.5f, { 1, 2 }, { 1, 0.5f }, { 0, 0, 2, 4 } },
		{ true, 0.5f, {}, {}, { 0.5f, 1, 1.5f, 2 } },
		{ false, 0.5f, {}, {}, { 1, 2, 3, 4 } },
		{ true, 2.0f, { 1, 2, 3 }, { 1, 1, 2 }, { 1, 2, 1.5f, 7 } },  // channels cycle; a partial last pixel too
		{ false, 1.0f, { 1, 2, 3 }, { 1 }, { 0, 1, 2, 3 } },  // unequal lengths: never past the shorter list
	};
	for( const auto &c : cases )
	{
		std::vector< float > d{ 1, 2, 3, 4 };
		normalize( c.scale, c.coeff, c.mean, c.std, d );
		EXPECT_EQ( d, c.expect );
		std::vector< double > dd{ 1, 2, 3, 4 };
		normalize( c.scale, c.coeff, c.mean, c.std, dd );
		EXPECT_EQ( dd, std::vector< double >( c.expect.begin(), c.expect.end() ) );
	}
}

TEST( Normalize, BlocksAndTailsMatchTheElementRule )
{
	for( size_t M : { size_t( 0 ), size_t( 1 ), size_t( 3 ), size_t( 5 ) } )
		for( size_t n : { size_t( 0 ), size_t( 95 ), size_t( 96 ), size_t( 97 ), size_t( 500 ) } )
			for( bool scale : { false, true } )
			{
				std::vector< float > mean, std;
				for( size_t j = 0; j < M; j++ )
				{
					mean.push_back( 10.f * j + 0.3f );
					std.push_back( 0.7f + j );
				}
				std::vector< uint8_t > src( n );
				for( size_t e = 0; e < n; e++ )
					src[ e ] = uint8_t( e * 37 + 11 );
				std::vector< float > got( n, -1.f ), inPlace( src.begin(), src.end() ), expect( n );
				const float coeff = 0.0123f;
				for( size_t e = 0; e < n; e++ )
				{
					const float x = src[ e ];
					if( M == 0 )
						expect[ e ] = scale ? x * coeff : x;
					else
						expect[ e ] = ( x * ( scale ? coeff : 1.f ) - mean[ e % M ] ) * ( 1.f / std[ e % M ] );
				}
				normalizeCopy( scale, coeff, mean, std, src.data(), got.data(), n );
				normalize( scale, coeff, mean, std, inPlace );
				EXPECT_EQ( got, expect ) << "M " << M << " n " << n << " scale " << scale;
				EXPECT_EQ( inPlace, expect ) << "M " << M << " n " << n << " scale " << scale;
			}
}

TEST( Normalize, PiecesOfWholePeriodsMatchOneCall )
{
	// Rows of an image normalised one call each give what one call over the image gives, as long
	// as every piece holds whole periods of the channel values.
	std::vector< uint8_t > src( 7 * 672 );
	for( size_t e = 0; e < src.size(); e++ )
		src[ e ] = uint8_t( e * 53 + 7 );
	for( const std::vector< float > &mean : { std::vector< float >{}, { 0.485f, 0.456f, 0.406f }, { 100.f } } )
		for( size_t piece : { size_t( 672 ), size_t( 96 ), size_t( 3 ), size_t( 150 ) } )
		{
			const std::vector< float > std( mean.size(), 0.226f );
			const Normalizer< float, float > norm( true, float( 1.0 / 255 ), mean, std );
			if( piece % norm.period() != 0 )
				continue;
			std::vector< float > whole( src.size() ), pieces( src.size(), -1.f );
			normalizeCopy( true, float( 1.0 / 255 ), mean, std, src.data(), whole.data(), src.size() );
			for( size_t at = 0; at < src.size(); at += piece )
				norm( src.data() + at, pieces.data() + at, std::min( piece, src.size() - at ) );
			EXPECT_EQ( pieces, whole ) << "mean " << mean.size() << " piece " << piece;
		}
}

#include "Utilities/kx_image_utils.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>

#include <jpeglib.h>

#include "Utilities/kx_error_handling.h"

namespace KX
{

namespace
{

// Standard error manager plus the jump back into the decoder and the formatted message.
struct JpegErrorManager
{
	jpeg_error_mgr pub;
	std::jmp_buf jump;
	char message[ JMSG_LENGTH_MAX ];
};

// Rows go to the library at this offset from a 64-byte boundary. libjpeg-turbo's SIMD colour
// conversion writes a row that starts on a 16- or 32-byte boundary with non-temporal stores,
// which bypass the cache: the decode then runs about 1.7 times slower and whoever reads the
// pixels next fetches them from memory. Rows at this offset are written with ordinary stores.
constexpr uintptr_t kRowOffset = 8;

}  // namespace

// Every libjpeg call lives in this function, which creates no object with a destructor between
// setjmp and the library calls, so the error hook may jump back here; library errors are raised
// after the jump. C++ exceptions of the check or the sink release the decompressor first.
void jpeg_decode( const unsigned char *data, uint32_t size, PixelFormat format, const JpegSizeCheck &check,
	const JpegRowSink &sink )
{
	jpeg_decompress_struct cinfo;
	JpegErrorManager err;
	cinfo.err = jpeg_std_error( &err.pub );
	err.pub.error_exit = my_error_exit;
	err.message[ 0 ] = '\0';
	if( setjmp( err.jump ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			std::string( "JPEG library error: " ) + err.message );

	jpeg_create_decompress( &cinfo );
	jpeg_mem_src( &cinfo, data, size );
	jpeg_read_header( &cinfo, TRUE );

	const int colorSpace = cinfo.jpeg_color_space;
	if( colorSpace != JCS_GRAYSCALE && colorSpace != JCS_RGB && colorSpace != JCS_YCbCr && colorSpace != JCS_EXT_BGR )
	{
		jpeg_destroy_decompress( &cinfo );
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
			"JPEG color space " + std::to_string( colorSpace ) + " is not supported" );
	}
	if( format != PIXEL_FORMAT_RGB && format != PIXEL_FORMAT_BGR )
	{
		jpeg_destroy_decompress( &cinfo );
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
			"JPEG pixel format " + std::to_string( static_cast< int >( format ) ) + " is not supported" );
	}
	cinfo.out_color_space = format == PIXEL_FORMAT_RGB ? JCS_RGB : JCS_EXT_BGR;
	cinfo.out_color_components = 3;

	const size_t stride = static_cast< size_t >( cinfo.image_width ) * 3;
	try
	{
		if( check )
			check( static_cast< uint64_t >( stride ) * cinfo.image_height );
	}
	catch( ... )
	{
		jpeg_destroy_decompress( &cinfo );
		throw;
	}

	jpeg_start_decompress( &cinfo );
	// A few rows in the decompressor's own memory (released with it, also after a jump), each at
	// kRowOffset from a 64-byte boundary, small enough to stay in the cache for the sink.
	const JDIMENSION rows = std::max< JDIMENSION >( cinfo.rec_outbuf_height, 2 );
	const size_t pitch = ( stride + 63 ) / 64 * 64;
	j_common_ptr common = reinterpret_cast< j_common_ptr >( &cinfo );
	const auto block = static_cast< unsigned char * >( ( *cinfo.mem->alloc_large )( common, JPOOL_IMAGE, pitch * rows + 64 ) );
	const auto buffer = static_cast< JSAMPARRAY >( ( *cinfo.mem->alloc_small )( common, JPOOL_IMAGE, rows * sizeof( JSAMPROW ) ) );
	unsigned char *first = block + ( ( kRowOffset - reinterpret_cast< uintptr_t >( block ) ) & 63 );
	for( JDIMENSION k = 0; k < rows; k++ )
		buffer[ k ] = first + k * pitch;
	while( cinfo.output_scanline < cinfo.output_height )
	{
		const JDIMENSION at = cinfo.output_scanline;
		const JDIMENSION got = jpeg_read_scanlines( &cinfo, buffer, rows );
		try
		{
			for( JDIMENSION k = 0; k < got; k++ )
				sink( at + k, buffer[ k ], stride );
		}
		catch( ... )
		{
			jpeg_destroy_decompress( &cinfo );
			throw;
		}
	}
	jpeg_finish_decompress( &cinfo );
	jpeg_destroy_decompress( &cinfo );
}

namespace
{

template< typename T >
void jpegDecompressInto( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< T > &out,
	const JpegSizeCheck &check )
{
	std::vector< T > pixels;
	jpeg_decode(
		data, size, format,
		[ & ]( uint64_t count ) {
			if( check )
				check( count );
			pixels.assign( static_cast< size_t >( count ), T( 0 ) );
		},
		[ & ]( uint64_t index, const unsigned char *row, size_t length ) {
			std::copy( row, row + length, pixels.begin() + static_cast< ptrdiff_t >( index * length ) );
		} );
	out.swap( pixels );
}

}  // namespace

void jpeg_decompress( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< unsigned char > &out,
	const JpegSizeCheck &check )
{
	jpegDecompressInto( data, size, format, out, check );
}

void jpeg_decompress( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< float > &out,
	const JpegSizeCheck &check )
{
	jpegDecompressInto( data, size, format, out, check );
}

void my_error_exit( j_common_ptr cinfo )
{
	JpegErrorManager *err = reinterpret_cast< JpegErrorManager * >( cinfo->err );
	( *cinfo->err->format_message )( cinfo, err->message );
	jpeg_destroy( cinfo );
	std::longjmp( err->jump, 1 );
}

}  // namespace KX

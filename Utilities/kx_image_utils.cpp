#include "Utilities/kx_image_utils.h"

#include <csetjmp>
#include <cstdio>
#include <string>
#include <type_traits>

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

}  // namespace

// Every libjpeg call lives in this function, which creates no object with a destructor between
// setjmp and the library calls, so the error hook may jump back here; library errors are raised
// after the jump. C++ exceptions of the check or the allocation release the decompressor first.
void jpeg_decode( const unsigned char *data, uint32_t size, PixelFormat format, const JpegTarget &target )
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

	const uint64_t stride = static_cast< uint64_t >( cinfo.image_width ) * 3;
	const uint64_t count = stride * cinfo.image_height;
	unsigned char *pixels = nullptr;
	try
	{
		pixels = target( count );
	}
	catch( ... )
	{
		jpeg_destroy_decompress( &cinfo );
		throw;
	}

	jpeg_start_decompress( &cinfo );
	while( cinfo.output_scanline < cinfo.output_height )
	{
		JSAMPROW row = pixels + stride * cinfo.output_scanline;
		jpeg_read_scanlines( &cinfo, &row, 1 );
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
	std::vector< unsigned char > pixels;
	jpeg_decode( data, size, format, [ & ]( uint64_t count ) {
		if( check )
			check( count );
		pixels.assign( static_cast< size_t >( count ), 0 );
		return pixels.data();
	} );
	if constexpr( std::is_same_v< T, unsigned char > )
		out.swap( pixels );
	else
		out.assign( pixels.begin(), pixels.end() );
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

#include "Utilities/kx_image_utils.h"

#include <csetjmp>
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

// Decodes into `pixels` (width * height * 3 bytes). Every libjpeg call lives in this function,
// which holds no object with a destructor between setjmp and the library calls, so the error hook
// may jump back here. C++ exceptions raised by the check or the allocation release the
// decompressor before they leave. Library errors are raised after the jump.
void jpegDecodeBytes( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< unsigned char > &pixels,
	const JpegSizeCheck &check )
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
	try
	{
		if( check )
			check( count );
		pixels.assign( static_cast< size_t >( count ), 0 );
	}
	catch( ... )
	{
		jpeg_destroy_decompress( &cinfo );
		throw;
	}

	jpeg_start_decompress( &cinfo );
	while( cinfo.output_scanline < cinfo.output_height )
	{
		JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
		jpeg_read_scanlines( &cinfo, &row, 1 );
	}
	jpeg_finish_decompress( &cinfo );
	jpeg_destroy_decompress( &cinfo );
}

}  // namespace

void my_error_exit( j_common_ptr cinfo )
{
	JpegErrorManager *err = reinterpret_cast< JpegErrorManager * >( cinfo->err );
	( *cinfo->err->format_message )( cinfo, err->message );
	jpeg_destroy( cinfo );
	std::longjmp( err->jump, 1 );
}

void jpeg_decompress( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< unsigned char > &out,
	const JpegSizeCheck &check )
{
	std::vector< unsigned char > pixels;
	jpegDecodeBytes( data, size, format, pixels, check );
	out.swap( pixels );
}

void jpeg_decompress( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< float > &out,
	const JpegSizeCheck &check )
{
	std::vector< unsigned char > pixels;
	jpegDecodeBytes( data, size, format, pixels, check );
	out.resize( pixels.size() );
	for( size_t i = 0; i < pixels.size(); i++ )
		out[ i ] = pixels[ i ];
}

}  // namespace KX

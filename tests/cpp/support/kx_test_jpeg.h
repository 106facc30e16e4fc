// JPEG fixtures for tests and benchmarks, written with libjpeg-turbo.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace kxtest
{

// Encodes width x height pixels of `components` interleaved channels given in colour space `space`;
// the file gets the library's default colour space for it unless `fileSpace` is given.
inline std::string jpegEncode( const std::vector< uint8_t > &pixels, int width, int height, int components,
	J_COLOR_SPACE space, int quality = 95, J_COLOR_SPACE fileSpace = JCS_UNKNOWN )
{
	jpeg_compress_struct cinfo;
	jpeg_error_mgr err;
	cinfo.err = jpeg_std_error( &err );
	jpeg_create_compress( &cinfo );
	unsigned char *buffer = nullptr;
	unsigned long size = 0;
	jpeg_mem_dest( &cinfo, &buffer, &size );
	cinfo.image_width = static_cast< JDIMENSION >( width );
	cinfo.image_height = static_cast< JDIMENSION >( height );
	cinfo.input_components = components;
	cinfo.in_color_space = space;
	jpeg_set_defaults( &cinfo );
	if( fileSpace != JCS_UNKNOWN )
		jpeg_set_colorspace( &cinfo, fileSpace );
	jpeg_set_quality( &cinfo, quality, TRUE );
	jpeg_start_compress( &cinfo, TRUE );
	while( cinfo.next_scanline < cinfo.image_height )
	{
		JSAMPROW row = const_cast< uint8_t * >( pixels.data() ) +
			static_cast< size_t >( cinfo.next_scanline ) * static_cast< size_t >( width ) * components;
		jpeg_write_scanlines( &cinfo, &row, 1 );
	}
	jpeg_finish_compress( &cinfo );
	jpeg_destroy_compress( &cinfo );
	std::string out( reinterpret_cast< const char * >( buffer ), size );
	std::free( buffer );
	return out;
}

// A smooth RGB test picture (three gradients), width * height * 3 bytes.
inline std::vector< uint8_t > rgbPicture( int width, int height )
{
	std::vector< uint8_t > px( static_cast< size_t >( width ) * height * 3 );
	for( int y = 0; y < height; y++ )
		for( int x = 0; x < width; x++ )
		{
			uint8_t *p = &px[ ( static_cast< size_t >( y ) * width + x ) * 3 ];
			p[ 0 ] = static_cast< uint8_t >( x * 255 / ( width > 1 ? width - 1 : 1 ) );
			p[ 1 ] = static_cast< uint8_t >( y * 255 / ( height > 1 ? height - 1 : 1 ) );
			p[ 2 ] = static_cast< uint8_t >( ( x + 2 * y ) * 255 / ( width + 2 * height ) );
		}
	return px;
}

}  // namespace kxtest

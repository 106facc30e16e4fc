// Stateless image routines: JPEG decoding into interleaved 3-channel pixels, quarter-turn
// rotation of square images, SLICE2 (2x2 space-to-depth) and per-channel normalisation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

struct jpeg_common_struct;
typedef struct jpeg_common_struct *j_common_ptr;

namespace KX
{

// Channel order the JPEG decoder produces.
enum PixelFormat : int { PIXEL_FORMAT_RGB = 45, PIXEL_FORMAT_BGR = 46 };

// Called with width * height * 3 once the JPEG header is read, before anything is decompressed;
// it may raise to refuse the image.
using JpegSizeCheck = std::function< void( uint64_t elementCount ) >;

// Decodes the JPEG file data[0..size) into `out` (replaced; rows top to bottom, 3 values per
// pixel, 0..255). Raises NotSupported for a colour space other than grayscale, RGB, YCbCr or
// BGR and for a pixel format other than RGB or BGR, OperationFailed "JPEG library error: ..."
// for any library error. On failure `out` keeps its contents.
void jpeg_decompress( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< unsigned char > &out,
	const JpegSizeCheck &check = nullptr );
void jpeg_decompress( const unsigned char *data, uint32_t size, PixelFormat format, std::vector< float > &out,
	const JpegSizeCheck &check = nullptr );

// Error-exit hook of the JPEG library: formats the message, destroys the decompressor and jumps
// back into the decoder, which raises the library error. Never returns.
[[noreturn]] void my_error_exit( j_common_ptr cinfo );

// Turns an n x n image of pixels of `channels` elements by q quarter turns in place: 1 clockwise,
// 2 half turn, 3 counter-clockwise; any other q, and n < 2, change nothing.
template< typename T >
void imageRotate( int q, T *data, size_t n, size_t channels = 1 )
{
	if( n < 2 || q < 1 || q > 3 )
		return;
	const auto at = [ & ]( size_t r, size_t c, size_t k ) -> T & { return data[ ( r * n + c ) * channels + k ]; };
	for( size_t i = 0; i < n / 2; i++ )
		for( size_t m = 0; m < ( n + 1 ) / 2; m++ )
			for( size_t k = 0; k < channels; k++ )
			{
				T &a = at( i, m, k );
				T &b = at( m, n - 1 - i, k );
				T &c = at( n - 1 - i, n - 1 - m, k );
				T &d = at( n - 1 - m, i, k );
				if( q == 2 )
				{
					std::swap( a, c );
					std::swap( b, d );
					continue;
				}
				const T t = a;
				if( q == 1 )
				{
					a = d;
					d = c;
					c = b;
					b = t;
				}
				else
				{
					a = b;
					b = c;
					c = d;
					d = t;
				}
			}
}

// SLICE2 in place on N images of H x W pixels of C elements: H and W are halved (rounded down)
// and C quadrupled first; each output pixel (i, j) holds the source pixels (2i, 2j), (2i+1, 2j),
// (2i, 2j+1), (2i+1, 2j+1) in this order; an odd last row or column is dropped. The vector keeps
// its size; elements past the N rearranged images keep their values.
template< typename T >
void imageSlice( size_t &H, size_t &W, size_t &C, std::vector< T > &data, size_t N = 1 )
{
	const size_t srcH = H, srcW = W, srcC = C;
	H = srcH / 2;
	W = srcW / 2;
	C = 4 * srcC;
	const size_t srcImage = srcH * srcW * srcC;
	if( H == 0 || W == 0 || srcC == 0 )
		return;
	N = std::min( N, data.size() / srcImage );
	const std::vector< T > src( data.begin(), data.begin() + N * srcImage );
	T *out = data.data();
	for( size_t b = 0; b < N; b++ )
	{
		const T *img = src.data() + b * srcImage;
		for( size_t i = 0; i < H; i++ )
			for( size_t j = 0; j < W; j++ )
				for( const auto &rc : { std::pair< size_t, size_t >{ 2 * i, 2 * j }, { 2 * i + 1, 2 * j },
						 { 2 * i, 2 * j + 1 }, { 2 * i + 1, 2 * j + 1 } } )
				{
					const T *p = img + ( rc.first * srcW + rc.second ) * srcC;
					out = std::copy( p, p + srcC, out );
				}
	}
}

// Scales and normalises in place. With an empty mean or standard deviation: x * coeff when
// scaling is on, else nothing. Otherwise element e becomes (x * k - mean[c]) * (1 / std[c]),
// k = coeff when scaling is on else 1, c = e mod the mean's length. Mean and standard deviation
// must have equal lengths (callers check).
template< typename T, typename U >
void normalize( bool scaleEnable, T coeff, const std::vector< T > &mean, const std::vector< T > &std,
	std::vector< U > &data )
{
	if( mean.empty() || std.empty() )
	{
		if( scaleEnable )
		{
			const U k = static_cast< U >( coeff );
			for( U &x : data )
				x = x * k;
		}
		return;
	}
	const U k = scaleEnable ? static_cast< U >( coeff ) : U( 1 );
	const size_t M = mean.size();
	std::vector< T > inv( M );
	for( size_t j = 0; j < M; j++ )
		inv[ j ] = T( 1 ) / std[ j ];
	const size_t n = data.size();
	size_t e = 0;
	for( ; e + M <= n; e += M )
		for( size_t j = 0; j < M; j++ )
			data[ e + j ] = ( data[ e + j ] * k - static_cast< U >( mean[ j ] ) ) * static_cast< U >( inv[ j ] );
	for( size_t j = 0; e < n; e++, j++ )
		data[ e ] = ( data[ e ] * k - static_cast< U >( mean[ j ] ) ) * static_cast< U >( inv[ j ] );
}

}  // namespace KX

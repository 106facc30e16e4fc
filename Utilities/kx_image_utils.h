// Stateless image routines: JPEG decoding into interleaved 3-channel pixels, quarter-turn
// rotation of square images, SLICE2 (2x2 space-to-depth) and per-channel normalisation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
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

// Called for each decoded row, top to bottom, with its index and its `length` = width * 3 values;
// the row is borrowed for the call only.
using JpegRowSink = std::function< void( uint64_t index, const unsigned char *row, size_t length ) >;

// Decodes the JPEG file data[0..size): calls `check` (when given) once the header is read, then
// `sink` with every row, 3 values per pixel (0..255) in the pixel format's order. Raises
// NotSupported for a colour space other than grayscale, RGB, YCbCr or BGR and for a pixel format
// other than RGB or BGR, and OperationFailed "JPEG library error: ..." for any library error;
// exceptions of `check` and `sink` pass through. The decompressor is released in every case;
// after a failure the sink may have received part of the image.
void jpeg_decode( const unsigned char *data, uint32_t size, PixelFormat format, const JpegSizeCheck &check,
	const JpegRowSink &sink );

// jpeg_decode into `out` (replaced). On failure `out` keeps its contents.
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

#ifdef KX_NO_TARGET_CLONES
#define KX_VECTOR_CLONES
#else
#define KX_VECTOR_CLONES __attribute__( ( target_clones( "avx2", "default" ) ) )
#endif

// Whole blocks of Normalizer from src, which must not overlap dst; wider vectors where the
// processor has them (unless built without processor-specific clones).
template< size_t B, typename S, typename U >
KX_VECTOR_CLONES void normalizeBlocks( bool affine, U k, const U *m,
	const U *r, const S *__restrict src, U *__restrict dst, size_t blocks )
{
	for( size_t b = 0; b < blocks; b++, src += B, dst += B )
	{
		if( affine )
			for( size_t j = 0; j < B; j++ )
				dst[ j ] = ( static_cast< U >( src[ j ] ) * k - m[ j ] ) * r[ j ];
		else
			for( size_t j = 0; j < B; j++ )
				dst[ j ] = static_cast< U >( src[ j ] ) * k;
	}
}

// Scaling and normalisation with its per-channel tables prepared once, for calls over many
// pieces of one buffer. With an empty mean or standard deviation: x * coeff when scaling is on,
// else x. Otherwise element e becomes (x * k - mean[c]) * (1 / std[c]), k = coeff when scaling is
// on else 1, c = e mod the mean's length, computed in U with the reciprocals in T; e counts from
// the start of each call. Mean and standard deviation must have equal lengths (callers check;
// otherwise the shorter length is used). Keeps copies of what it needs.
template< typename T, typename U >
class Normalizer
{
public:
	Normalizer( bool scaleEnable, T coeff, const std::vector< T > &mean, const std::vector< T > &std )
		: m_scaleEnable( scaleEnable ),
		  m_affine( !mean.empty() && !std.empty() ),
		  m_period( m_affine ? std::min( mean.size(), std.size() ) : 1 ),  // lengths differ only by mistake
		  m_k( scaleEnable ? static_cast< U >( coeff ) : U( 1 ) ),
		  m_mean( mean.begin(), mean.begin() + ( m_affine ? m_period : 0 ) ),
		  m_inv( m_period, T( 1 ) )
	{
		for( size_t j = 0; m_affine && j < m_period; j++ )
			m_inv[ j ] = T( 1 ) / std[ j ];
		for( size_t j = 0; j < B; j++ )
		{
			m_m[ j ] = m_affine ? static_cast< U >( m_mean[ j % m_period ] ) : U( 0 );
			m_r[ j ] = static_cast< U >( m_inv[ j % m_period ] );
		}
	}

	// Number of elements after which the per-channel values repeat (1 without mean).
	size_t period() const { return m_period; }

	// Scales and normalises src[0..n) into dst[0..n); dst may be src.
	template< typename S >
	void operator()( const S *src, U *dst, size_t n ) const
	{
		if( B % m_period != 0 )
		{
			apply( src, dst, n, 0 );
			return;
		}
		const size_t blocks = n / B;
		const size_t e = blocks * B;
		if constexpr( std::is_same_v< S, U > )
		{
			// In place: each block is read before it is written.
			U x[ B ];
			for( size_t b = 0; b < blocks; b++ )
			{
				U *d = dst + b * B;
				for( size_t j = 0; j < B; j++ )
					x[ j ] = src[ b * B + j ];
				if( m_affine )
					for( size_t j = 0; j < B; j++ )
						d[ j ] = ( x[ j ] * m_k - m_m[ j ] ) * m_r[ j ];
				else
					for( size_t j = 0; j < B; j++ )
						d[ j ] = x[ j ] * m_k;
			}
		}
		else  // a buffer of another element type never overlaps dst
			normalizeBlocks< B >( m_affine, m_k, m_m, m_r, src, dst, blocks );
		apply( src + e, dst + e, n - e, e % m_period );
	}

private:
	// Blocks of a fixed length (a multiple of the usual channel counts) with the per-channel
	// values laid out over a block let the compiler vectorise without alias checks.
	static constexpr size_t B = 96;

	template< typename S >
	void apply( const S *s, U *d, size_t count, size_t phase ) const
	{
		for( size_t j = 0; j < count; j++ )
		{
			const U v = static_cast< U >( s[ j ] );
			if( !m_affine )
				d[ j ] = m_scaleEnable ? v * m_k : v;
			else
			{
				const size_t c = ( phase + j ) % m_period;
				d[ j ] = ( v * m_k - static_cast< U >( m_mean[ c ] ) ) * static_cast< U >( m_inv[ c ] );
			}
		}
	}

	bool m_scaleEnable;
	bool m_affine;
	size_t m_period;
	U m_k;
	std::vector< T > m_mean;
	std::vector< T > m_inv;
	U m_m[ B ];
	U m_r[ B ];
};

// Normalizer over src[0..n) into dst[0..n) (dst may be src).
template< typename T, typename S, typename U >
void normalizeCopy( bool scaleEnable, T coeff, const std::vector< T > &mean, const std::vector< T > &std,
	const S *src, U *dst, size_t n )
{
	Normalizer< T, U >( scaleEnable, coeff, mean, std )( src, dst, n );
}

// normalizeCopy in place over the whole vector.
template< typename T, typename U >
void normalize( bool scaleEnable, T coeff, const std::vector< T > &mean, const std::vector< T > &std,
	std::vector< U > &data )
{
	if( !scaleEnable && ( mean.empty() || std.empty() ) )
		return;
	normalizeCopy( scaleEnable, coeff, mean, std, data.data(), data.data(), data.size() );
}

}  // namespace KX

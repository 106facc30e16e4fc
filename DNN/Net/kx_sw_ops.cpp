/*
 * Numeric helpers over plain arrays: sorting indices by value, and softmax computed in double
 * precision.
 */
#include "DNN/Net/kx_sw_ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "Utilities/kx_error_handling.h"

namespace KX
{

template< typename T >
std::vector< size_t > argsort( const T *data, size_t n, bool ascending )
{
	std::vector< size_t > order( n );
	std::iota( order.begin(), order.end(), size_t( 0 ) );
	// The sort is stable, so equal values keep their index order in both directions; { 3, 1, 2 }
	// ascending gives 1, 2, 0.
	if( ascending )
		std::stable_sort( order.begin(), order.end(), [data]( size_t a, size_t b ) { return data[ a ] < data[ b ]; } );
	else
		std::stable_sort( order.begin(), order.end(), [data]( size_t a, size_t b ) { return data[ a ] > data[ b ]; } );
	return order;
}

template< typename TI, typename TO >
void Softmax( const TI *in, TO *out, size_t n )
{
	auto fail = [] {
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, "Softmax failed: zero-sum data" );
	};
	if( n == 0 )
		fail();
	// Subtracting the maximum keeps exp() from overflowing: for { 1000, 1000 } the sum is 2, lse
	// is 1000 + ln 2, and each output is 0.5.
	const TI m = *std::max_element( in, in + n );
	double sum = 0;
	for( size_t i = 0; i < n; i++ )
		sum += std::exp( double( in[ i ] ) - double( m ) );
	if( sum < DBL_MIN )
		fail();
	const double lse = std::log( sum ) + double( m );
	for( size_t i = 0; i < n; i++ )
		out[ i ] = TO( std::exp( double( in[ i ] ) - lse ) );
}

// The template bodies are visible only here, so other element types need their own instantiation.
template std::vector< size_t > argsort< float >( const float *, size_t, bool );
template void Softmax< float, float >( const float *, float *, size_t );

}  // namespace KX

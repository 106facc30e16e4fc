/*
 * Checks argsort and Softmax on small inputs with known answers, covering ties, large values,
 * shared and separate output buffers, and empty or infinite data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DNN/Net/kx_sw_ops.h"
#include "Utilities/kx_error_handling.h"
#include "support/kx_test_support.h"

TEST( SwOps, ArgsortIsStableInBothDirections )
{
	struct Case
	{
		std::vector< float > data;
		bool ascending;
		std::vector< size_t > order;
	};
	// Ties keep their input order in both directions: the three 0.5 values come out as 0, 1, 3
	// when descending too, where reversing the ascending order would give 3, 1, 0.
	const Case cases[] = {
		{ { 0.1f, 0.7f, 0.2f }, true, { 0, 2, 1 } },
		{ { 0.1f, 0.7f, 0.2f }, false, { 1, 2, 0 } },
		{ { 0.5f, 0.5f, 0.1f, 0.5f }, true, { 2, 0, 1, 3 } },
		{ { 0.5f, 0.5f, 0.1f, 0.5f }, false, { 0, 1, 3, 2 } },
		{ { -1.0f }, true, { 0 } },
		{ {}, true, {} },
	};
	for( const auto &c : cases )
		EXPECT_EQ( KX::argsort< float >( c.data.data(), c.data.size(), c.ascending ), c.order );
}

TEST( SwOps, SoftmaxIsNormalisedAndOverflowSafe )
{
	// exp( 1000 ) is beyond float range, so a direct quotient would be inf / inf, a NaN. The call
	// also writes over its own input.
	std::vector< float > big{ 1000.0f, 1000.0f };
	KX::Softmax< float, float >( big.data(), big.data(), big.size() );
	EXPECT_FLOAT_EQ( big[ 0 ], 0.5f );
	EXPECT_FLOAT_EQ( big[ 1 ], 0.5f );

	const std::vector< float > in{ 1.0f, 2.0f, 3.0f, -50.0f };
	std::vector< float > out( in.size() );
	KX::Softmax< float, float >( in.data(), out.data(), in.size() );
	double sum = 0;
	for( size_t i = 0; i < in.size(); i++ )
		sum += out[ i ];
	EXPECT_NEAR( sum, 1.0, 1e-6 );
	// Normalising cancels out in a ratio: exp( 3 ) / exp( 2 ) = exp( 1 ).
	EXPECT_NEAR( out[ 2 ] / out[ 1 ], std::exp( 1.0 ), 1e-4 );
	EXPECT_EQ( in[ 0 ], 1.0f );  // input left alone when out differs
}

TEST( SwOps, SoftmaxFailsOnEmptyInputOnly )
{
	std::vector< float > empty;
	const std::string what = kxtest::whatOf< KXException >( [&] { KX::Softmax< float, float >( empty.data(), empty.data(), 0 ); } );
	// rfind from position 0 matches only at the start, so the text after this prefix is free to
	// vary.
	EXPECT_EQ( what.rfind( "[ERROR]Operation failed\nSoftmax failed: zero-sum data\n", 0 ), 0u ) << what;

	// The largest value always contributes exp(0), so only NaN sums remain: no failure, NaN out.
	const float inf = std::numeric_limits< float >::infinity();
	for( float v : { inf, -inf } )
	{
		std::vector< float > data{ v, v };
		KX::Softmax< float, float >( data.data(), data.data(), data.size() );
		EXPECT_TRUE( std::isnan( data[ 0 ] ) );
	}
}

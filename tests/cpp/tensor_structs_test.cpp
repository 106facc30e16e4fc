/*
 * Checks how a tensor object allocates, borrows, moves, copies, converts and dequantizes its
 * buffer, and how it is written to JSON and its binary size is validated against a type and shape.
 * Most tests build a tensor from literal values with one helper and read it back as a vector with
 * the other, so a comparison covers element type, element count and contents together. Buffer
 * addresses are compared wherever ownership matters, because equal contents alone can't tell a
 * move from a copy. The size checks work on JSON descriptions and plain byte counts instead of
 * real tensors. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"
#include "support/kx_test_support.h"

using namespace KX;
using QP = BasicTensor::quant_params_t;

namespace
{

// Id 7 and name "t" are fixed here, and later tests compare against them. The copy length comes
// from `values`, not from `shape`, so the shape must hold at least as many elements as there are
// values or the copy runs past the buffer.
template< typename T >
BasicTensor tensorOf( const std::vector< size_t > &shape, const std::vector< T > &values, const QP &qp = QP() )
{
	BasicTensor t( 7, "t", shape, KXTypeOf< T >(), qp );
	std::memcpy( t.data(), values.data(), values.size() * sizeof( T ) );
	return t;
}

// Returns a copy, so it may be called on a temporary tensor. A null typed pointer, which is what a
// mismatched T gives, is recorded as a failure and yields an empty vector; ASSERT_NE can't be used
// because it needs a function returning void.
template< typename T >
std::vector< T > valuesOf( const BasicTensor &t )
{
	const T *p = t.data< T >();
	EXPECT_NE( p, nullptr );
	return p ? std::vector< T >( p, p + t.linear_size() ) : std::vector< T >();
}

}  // namespace

TEST( KXTypeHelpers, TableOfSizesNamesAndNativeTypes )
{
	struct Row
	{
		KXType type;
		int size;
		const char *name;
		const char *numpy;
		size_t nativeSize;
	};
	// The last two rows differ only in the type value: 11 has no enumerator, yet it must give the
	// same size, name and numpy name as KX_UNDEFINED.
	const Row rows[] = {
		{ KX_FLT, 4, "KX_FLT", "float32", sizeof( float ) },
		{ KX_UINT8, 1, "KX_UINT8", "uint8", sizeof( uint8_t ) },
		{ KX_INT8, 1, "KX_INT8", "int8", sizeof( int8_t ) },
		{ KX_UINT16, 2, "KX_UINT16", "uint16", sizeof( uint16_t ) },
		{ KX_INT16, 2, "KX_INT16", "int16", sizeof( int16_t ) },
		{ KX_INT32, 4, "KX_INT32", "int32", sizeof( int32_t ) },
		{ KX_INT64, 8, "KX_INT64", "int64", sizeof( int64_t ) },
		{ KX_DBL, 8, "KX_DBL", "float64", sizeof( double ) },
		{ KX_UINT32, 4, "KX_UINT32", "uint32", sizeof( uint32_t ) },
		{ KX_UINT64, 8, "KX_UINT64", "uint64", sizeof( uint64_t ) },
		{ KX_UNDEFINED, -1, "KX_UNDEFINED", "void", 0 },
		{ static_cast< KXType >( 11 ), -1, "KX_UNDEFINED", "void", 0 },
	};
	for( const auto &r : rows )
	{
		SCOPED_TRACE( r.name );
		EXPECT_EQ( SizeOf( r.type ), r.size );
		EXPECT_STREQ( KXType2String( r.type ), r.name );
		EXPECT_STREQ( KXType2Numpy( r.type ), r.numpy );
		// A type without a size can't back an allocated tensor, so only the lookup functions are
		// checked for those rows.
		if( r.size < 0 )
			continue;
		BasicTensor t( 0, "", { 2 }, r.type );
		EXPECT_EQ( t.dataTypeGet(), r.type );
		EXPECT_EQ( t.numpyTypeGet(), r.numpy );
		EXPECT_EQ( t.el_size(), r.nativeSize );
		EXPECT_EQ( t.byte_size(), 2 * r.nativeSize );
	}
}

TEST( BasicTensor, ConstructionCountsAndZeroFill )
{
	// An empty shape means a scalar: the product over no dimensions is 1, so one zeroed element is
	// allocated.
	BasicTensor scalar( 1, "s", {}, KX_DBL );
	EXPECT_EQ( scalar.linear_size(), 1u );
	ASSERT_NE( scalar.data< double >(), nullptr );
	EXPECT_EQ( *scalar.data< double >(), 0.0 );

	// A single zero dimension makes the whole count zero: 3 * 0 * 2 = 0.
	BasicTensor none( 1, "z", { 3, 0, 2 }, KX_FLT );
	EXPECT_EQ( none.linear_size(), 0u );
	EXPECT_NE( none.data(), nullptr );  // owns a zero-byte buffer
	EXPECT_FALSE( none.external() );

	BasicTensor t( 3, "name", { 2, 3 }, KX_INT32 );
	EXPECT_EQ( t.id(), 3 );
	EXPECT_EQ( t.name(), "name" );
	EXPECT_EQ( t.shape(), ( std::vector< size_t >{ 2, 3 } ) );
	// The constructor is given no values, so six zeros show that it clears the memory it
	// allocates.
	EXPECT_EQ( valuesOf< int32_t >( t ), std::vector< int32_t >( 6, 0 ) );
	EXPECT_EQ( t.quant_params().m_axis, -1 );
	// Fatal on purpose, since the next lines index entry 0. A tensor built without quantization
	// still carries one neutral entry, scale 1 and zero 0, with axis -1 for the whole tensor.
	ASSERT_EQ( t.quant_params().quant_params().size(), 1u );
	EXPECT_EQ( t.quant_params().quant_params()[ 0 ].scale, 1.0 );
	EXPECT_EQ( t.quant_params().quant_params()[ 0 ].zero, 0 );
}

TEST( BasicTensor, AllocWithUnknownTypeKeepsPreviousState )
{
	for( int bad : { int( KX_UNDEFINED ), 11 } )
	{
		BasicTensor t = tensorOf< float >( { 2 }, { 1.5f, 2.5f } );
		// The address is kept to show that a refused alloc leaves the old buffer in place, rather
		// than freeing it and allocating an equal one.
		const void *before = t.data();
		t.alloc( 9, "other", { 5 }, static_cast< KXType >( bad ) );
		EXPECT_EQ( t.id(), 7 );
		EXPECT_EQ( t.name(), "t" );
		EXPECT_EQ( t.data(), before );
		EXPECT_EQ( valuesOf< float >( t ), ( std::vector< float >{ 1.5f, 2.5f } ) );
	}
	// With no earlier state to keep, a refused type leaves the new tensor empty, even though an
	// id, a name and a shape were passed.
	BasicTensor empty( 1, "x", { 2 }, KX_UNDEFINED );
	EXPECT_TRUE( empty.isEmpty() );
}

TEST( BasicTensor, AllocFromOwnMembersAndRealloc )
{
	BasicTensor t( 4, "keep", { 2, 2 }, KX_UINT8 );
	// The arguments are read from the very tensor being reallocated, so alloc must not lose the
	// old id, name, shape or quantization before it has taken them over. The type changes from one
	// to four bytes per element while the count stays 2 * 2 = 4.
	t.alloc( t.id(), t.name(), t.shape(), KX_FLT, t.quant_params() );
	EXPECT_EQ( t.id(), 4 );
	EXPECT_EQ( t.name(), "keep" );
	EXPECT_EQ( t.shape(), ( std::vector< size_t >{ 2, 2 } ) );
	EXPECT_EQ( t.dataTypeGet(), KX_FLT );
	EXPECT_EQ( t.linear_size(), 4u );
}

TEST( BasicTensor, BorrowedBufferIsNeverFreedOwnedOneOnceAcrossMoves )
{
	std::vector< float > lender{ 1, 2, 3 };
	{
		// Passing a pointer as the last argument makes the tensor borrow that memory instead of
		// allocating.
		BasicTensor b( 0, "", { 3 }, KX_FLT, QP(), lender.data() );
		EXPECT_TRUE( b.external() );
		EXPECT_EQ( b.data< float >(), lender.data() );
		// The borrowed status has to travel with the pointer; if the target took itself for the
		// owner, its destructor would free the vector's storage at the end of this block.
		BasicTensor moved( std::move( b ) );
		EXPECT_TRUE( moved.external() );
	}  // no free of the lender's memory (ASan would report it)
	EXPECT_EQ( lender[ 2 ], 3.f );

	BasicTensorVector v;
	v.emplace_back( 1, "a", std::vector< size_t >{ 4 }, KX_INT16 );
	// The address identifies the buffer: it must stay the same through vector growth, move
	// construction and move assignment.
	const void *buffer = v[ 0 ].data();
	for( int i = 0; i < 40; i++ )
		v.emplace_back( i, "b", std::vector< size_t >{ 1 }, KX_UINT8 );  // regrowth moves, never copies
	EXPECT_EQ( v[ 0 ].data(), buffer );
	BasicTensor a = std::move( v[ 0 ] );
	BasicTensor c;
	c = std::move( a );
	EXPECT_EQ( c.data(), buffer );
	// Self-move must be a no-op; releasing the target's buffer before taking the source's would
	// destroy the data here.
	c = std::move( c );
	EXPECT_EQ( c.data(), buffer );
}

TEST( BasicTensor, MovedFromAndEmptyStates )
{
	// Three quantization entries are used, not the default one, so the checks can tell entries
	// that moved to `dst` from entries that were left behind or reset.
	BasicTensor src( 2, "n", { 3 }, KX_UINT16, QP( 0, { { 1.0, 1 }, { 2.0, 2 }, { 3.0, 3 } } ) );
	BasicTensor dst( std::move( src ) );
	EXPECT_EQ( src.id(), -1 );
	EXPECT_EQ( src.data(), nullptr );
	EXPECT_EQ( src.type_info(), nullptr );
	EXPECT_EQ( src.linear_size(), 0u );
	EXPECT_EQ( src.el_size(), 0u );
	EXPECT_TRUE( src.quant_params().quant_params().empty() );
	EXPECT_TRUE( src.isEmpty() );
	EXPECT_EQ( dst.quant_params().quant_params().size(), 3u );
	EXPECT_FALSE( dst.isEmpty() );

	// A default tensor already has one quantization entry, so index 0 is valid. Changing its scale
	// alone still counts as empty, while a nonzero zero point does not, even with no buffer
	// allocated.
	BasicTensor scaled;
	scaled.quant_params().quant_params()[ 0 ].scale = 0.5;
	EXPECT_TRUE( scaled.isEmpty() );
	scaled.quant_params().quant_params()[ 0 ].zero = 1;
	EXPECT_FALSE( scaled.isEmpty() );

	// Releasing must also drop the type and the three quantization entries, not just the memory,
	// for the tensor to count as empty again.
	dst.dealloc();
	EXPECT_TRUE( dst.isEmpty() );
	EXPECT_EQ( dst.dataTypeGet(), KX_UNDEFINED );
}

TEST( BasicTensor, NativeTypesOutsideTheEnumeration )
{
	// char is a distinct C++ type from both signed char and unsigned char, although all three are
	// one byte wide. Typed access goes by the exact type, so only data< char >() returns the
	// pointer here.
	std::vector< char > bytes{ 'a', 'b' };
	BasicTensor frame( 0, "", { 2 }, QP(), bytes.data() );
	EXPECT_EQ( frame.dataTypeGet(), KX_UNDEFINED );
	EXPECT_EQ( frame.numpyTypeGet(), "void" );
	EXPECT_EQ( frame.data< uint8_t >(), nullptr );
	EXPECT_EQ( frame.data< int8_t >(), nullptr );
	EXPECT_EQ( frame.data< char >(), bytes.data() );

	BasicTensor py;
	// No pointer is passed, so the tensor owns its five bytes. signed char is the type behind
	// int8_t, which is why it maps to KX_INT8 while plain char does not.
	py.alloc< signed char >( 0, "", { 5 } );
	EXPECT_EQ( py.dataTypeGet(), KX_INT8 );
	EXPECT_FALSE( py.external() );
	EXPECT_EQ( py.byte_size(), 5u );
	EXPECT_EQ( py.data< char >(), nullptr );
}

TEST( BasicTensor, CopyOfBorrowingTensorOwnsItsData )
{
	std::vector< int32_t > lender{ 5, 6 };
	BasicTensor b( 3, "b", { 2 }, KX_INT32, QP( -1, { { 0.25, 4 } } ), lender.data() );
	BasicTensor copy( b );
	// Changing the lender after the copy shows that the copy holds its own values: it must still
	// read 5, not 99.
	lender[ 0 ] = 99;
	EXPECT_FALSE( copy.external() );
	EXPECT_NE( copy.data(), b.data() );
	EXPECT_EQ( valuesOf< int32_t >( copy ), ( std::vector< int32_t >{ 5, 6 } ) );
	EXPECT_EQ( copy.id(), 3 );
	EXPECT_EQ( copy.quant_params().quant_params()[ 0 ].zero, 4 );

	// Starts with a different type and element count, so the assignment has to replace the buffer
	// and the type, not just overwrite values.
	BasicTensor assigned( 0, "", { 1 }, KX_FLT );
	assigned = copy;
	EXPECT_EQ( valuesOf< int32_t >( assigned ), ( std::vector< int32_t >{ 5, 6 } ) );
	EXPECT_NE( assigned.data(), copy.data() );
}

TEST( BasicTensor, FrameKeeperViewSurvivesMovesOfAnyLength )
{
	// The lengths cover both ways a std::string stores its text. Short strings usually live inside
	// the string object, so moving one changes the address of its characters, while long ones keep
	// their heap block; 15 and 16 sit on either side of a common limit.
	for( size_t len : { size_t( 0 ), size_t( 3 ), size_t( 15 ), size_t( 16 ), size_t( 1000 ) } )
	{
		std::string msg( len, 'x' );
		// A varying pattern, a to z repeated, lets the comparison notice shifted content, which a
		// run of one letter would hide.
		for( size_t i = 0; i < len; i++ )
			msg[ i ] = char( 'a' + i % 26 );
		const std::string expect = msg;
		BasicTensor t;
		t.frameDataAdopt( std::move( msg ) );
		EXPECT_TRUE( t.external() );
		EXPECT_EQ( t.dataTypeGet(), KX_UNDEFINED );
		EXPECT_EQ( t.shape(), std::vector< size_t >{ len } );
		BasicTensorVector v;
		v.push_back( std::move( t ) );
		BasicTensor last;
		// The tensor has now been moved into the vector and out again. Its data pointer must refer
		// to the string it holds now, not to the one inside a moved-from tensor.
		last = std::move( v[ 0 ] );
		ASSERT_NE( last.data< char >(), nullptr );
		EXPECT_EQ( std::string( last.data< char >(), last.linear_size() ), expect ) << len;
		const std::string &kept = std::get< std::string >( last.frame_data() );
		EXPECT_EQ( last.data(), static_cast< const void * >( kept.data() ) );
	}
	BasicTensor f;
	f.frameDataAdopt( std::vector< float >{ 1.f, 2.f }, 3 );
	EXPECT_EQ( f.id(), 3 );
	// The tensor is moved into a temporary, which lives until the end of the full expression, long
	// enough for the values to be copied out.
	EXPECT_EQ( valuesOf< float >( BasicTensor( std::move( f ) ) ), ( std::vector< float >{ 1.f, 2.f } ) );
}

TEST( TensorConvert, ValueRules )
{
	// Integers narrow modulo 2^n: 300 - 256 = 44, and -1 becomes 255.
	EXPECT_EQ( valuesOf< uint8_t >( tensorOf< int16_t >( { 2 }, { 300, -1 } ).convert( KX_UINT8 ) ),
		( std::vector< uint8_t >{ 44, 255 } ) );
	// Floating-point values are cut toward zero, not rounded: -1.7 gives -1 and 2.9 gives 2.
	EXPECT_EQ( valuesOf< int32_t >( tensorOf< float >( { 2 }, { -1.7f, 2.9f } ).convert( KX_INT32 ) ),
		( std::vector< int32_t >{ -1, 2 } ) );
	EXPECT_EQ( valuesOf< uint64_t >( tensorOf< int8_t >( { 1 }, { -1 } ).convert( KX_UINT64 ) ),
		( std::vector< uint64_t >{ 18446744073709551615ull } ) );
	// 2^64 - 1 has more significant bits than a double can hold, so it rounds up to 2^64.
	EXPECT_EQ( valuesOf< double >( tensorOf< uint64_t >( { 2 }, { 18446744073709551615ull, 3 } ).convert( KX_DBL ) ),
		( std::vector< double >{ 18446744073709551616.0, 3.0 } ) );
	// Truncation comes first, then wrapping: 300.9 becomes 300 and then 44; -129.2 becomes -129
	// and then -129 + 256 = 127.
	EXPECT_EQ( valuesOf< int8_t >( tensorOf< double >( { 2 }, { 300.9, -129.2 } ).convert( KX_INT8 ) ),
		( std::vector< int8_t >{ 44, 127 } ) );
	EXPECT_EQ( valuesOf< uint16_t >( tensorOf< float >( { 2 }, { -1.5f, 65537.f } ).convert( KX_UINT16 ) ),
		( std::vector< uint16_t >{ 65535, 1 } ) );
	EXPECT_EQ( valuesOf< float >( tensorOf< double >( { 1 }, { 0.1 } ).convert( KX_FLT ) ),
		( std::vector< float >{ 0.1f } ) );
	// Values without a defined integer result stay well defined.
	const auto odd = valuesOf< int32_t >(
		tensorOf< float >( { 3 }, { std::nanf( "" ), 1e30f, -1e30f } ).convert( KX_INT32 ) );
	// A plain C++ cast of NaN or of a value beyond the target's range is undefined behaviour. Only
	// the NaN result is pinned to 0; the results for the two huge values are left open.
	EXPECT_EQ( odd[ 0 ], 0 );
}

TEST( TensorConvert, KeepsMetadataAndHandlesUntypedSources )
{
	const QP qp( 0, { { 0.5, 1 }, { 2.0, 3 } } );
	BasicTensor src = tensorOf< uint64_t >( { 2, 1 }, { 4, 5 }, qp );
	// Converting to the type the tensor already has must still produce an independent tensor with
	// its own buffer, not a view of the source.
	BasicTensor same = src.convert( KX_UINT64 );
	EXPECT_EQ( same.id(), 7 );
	EXPECT_EQ( same.name(), "t" );
	EXPECT_EQ( same.shape(), src.shape() );
	EXPECT_EQ( same.quant_params().m_axis, 0 );
	EXPECT_EQ( same.quant_params().quant_params()[ 1 ].zero, 3 );
	EXPECT_NE( same.data(), src.data() );
	EXPECT_FALSE( same.external() );
	EXPECT_EQ( valuesOf< uint64_t >( same ), ( std::vector< uint64_t >{ 4, 5 } ) );

	std::vector< char > bytes{ 1, 2, 3 };
	// A char buffer has no KXType, so there is no rule for reading its elements: the result keeps
	// the element count but holds zeros, not 1, 2, 3.
	BasicTensor frame( 0, "", { 3 }, QP(), bytes.data() );
	EXPECT_EQ( valuesOf< float >( frame.convert( KX_FLT ) ), ( std::vector< float >{ 0, 0, 0 } ) );

	EXPECT_TRUE( src.convert( KX_UNDEFINED ).isEmpty() );
	EXPECT_TRUE( src.convert( static_cast< KXType >( 11 ) ).isEmpty() );
}

TEST( TensorDequantize, WholeTensorAndPerAxis )
{
	// Each value becomes (value - zero) * scale: (130 - 128) * 0.5 = 1, (0 - 128) * 0.5 = -64 and
	// (255 - 128) * 0.5 = 63.5.
	BasicTensor t = tensorOf< uint8_t >( { 1, 4 }, { 128, 130, 0, 255 }, QP( -1, { { 0.5, 128 } } ) );
	t.dequantize< unsigned char, float >();
	EXPECT_EQ( valuesOf< float >( t ), ( std::vector< float >{ 0.0f, 1.0f, -64.0f, 63.5f } ) );
	EXPECT_EQ( t.el_size(), 4u );
	EXPECT_EQ( t.quant_params().quant_params()[ 0 ].zero, 128 );  // parameters kept

	struct Case
	{
		int axis;
		std::vector< QP::scale_t > entries;
		std::vector< float > expect;
	};
	// All inputs are 1 in a 2 by 3 tensor, so the output shows which entry was applied where. Axis
	// 1 picks the entry by column, giving 1, 2, 3 in both rows; axis 0 picks it by row; axis -1
	// uses one entry throughout, (1 - 1) * 2 = 0.
	const Case cases[] = {
		{ 1, { { 1.0, 0 }, { 2.0, 0 }, { 3.0, 0 } }, { 1, 2, 3, 1, 2, 3 } },
		{ 0, { { 1.0, 0 }, { 10.0, 0 } }, { 1, 1, 1, 10, 10, 10 } },
		{ -1, { { 2.0, 1 } }, { 0, 0, 0, 0, 0, 0 } },
	};
	for( const auto &c : cases )
	{
		BasicTensor m = tensorOf< uint8_t >( { 2, 3 }, { 1, 1, 1, 1, 1, 1 }, QP( c.axis, c.entries ) );
		m.dequantize< unsigned char, float >();
		EXPECT_EQ( valuesOf< float >( m ), c.expect ) << "axis " << c.axis;
	}
}

TEST( TensorDequantize, Errors )
{
	const std::string fn = "KX::BasicTensor::dequantize";
	struct Case
	{
		BasicTensor tensor;
		std::string message;
	};
	std::vector< Case > cases;
	cases.push_back( { tensorOf< float >( { 2 }, { 1, 2 } ),
		"Dequantize: tensor data type float32 does not match requested char" } );
	{
		std::vector< char > raw{ 1 };
		// Being const, it forces the copy constructor in the next statement. The stored case must
		// own its bytes, because `raw` is gone before the cases run.
		const BasicTensor borrowing( 0, "", { 1 }, QP(), raw.data() );
		cases.push_back( { BasicTensor( borrowing ),  // an owning copy
			"Dequantize: tensor data type void does not match requested char" } );
	}
	// The shape has two dimensions, so the valid axes are 0 and 1; the upper bound in the message
	// is exclusive.
	cases.push_back( { tensorOf< uint8_t >( { 1, 2 }, { 1, 2 }, QP( 2, { { 1.0, 0 } } ) ),
		"Dequantize: tensor quantization axis 2 is out of range 0..2" } );
	cases.push_back( { tensorOf< uint8_t >( { 1, 3 }, { 1, 2, 3 }, QP( 1, { { 1.0, 0 }, { 1.0, 0 } } ) ),
		"Dequantize: tensor quantization has 2 entries while axis 1 needs 3" } );
	// Axis -1 needs exactly one entry, so an empty list is refused instead of being read as "no
	// scaling".
	cases.push_back( { tensorOf< uint8_t >( { 2 }, { 1, 2 }, QP( -1, {} ) ),
		"Dequantize: tensor quantization has 0 entries while axis -1 needs 1" } );
	for( auto &c : cases )
	{
		// Type and raw bytes are saved first because a refused call must leave the tensor
		// untouched; all checks have to happen before the buffer is replaced.
		const std::vector< uint8_t > before( static_cast< const uint8_t * >( c.tensor.data() ),
			static_cast< const uint8_t * >( c.tensor.data() ) + c.tensor.byte_size() );
		const KXType type = c.tensor.dataTypeGet();
		const std::string what =
			kxtest::whatOf< KXException >( [ & ] { c.tensor.dequantize< unsigned char, float >(); } );
		// The expected text is used as a regular expression, so its dots and parentheses are
		// escaped first; otherwise "0..2" would also match other characters between the digits.
		EXPECT_TRUE( std::regex_match( what,
			std::regex( "\\[ERROR\\]Incorrect value of parameter\n" + std::regex_replace( c.message, std::regex( R"([.()])" ), R"(\$&)" ) +
				"\n" + kxtest::locationPattern( "kx_tensor_structs.h", fn ) + "\n" ) ) )
			<< what;
		EXPECT_EQ( c.tensor.dataTypeGet(), type );
		EXPECT_EQ( 0, std::memcmp( before.data(), c.tensor.data(), before.size() ) );
	}

	// The type is float while unsigned char is requested, yet nothing is thrown: a tensor without
	// elements is accepted before the type is compared.
	BasicTensor empty( 0, "", { 0 }, KX_FLT );
	EXPECT_NO_THROW( ( empty.dequantize< unsigned char, float >() ) );
	{
		// The accepted counterpart of the failing cases: axis 1 is the last valid one, and its
		// length 2 equals the number of entries.
		BasicTensor ok = tensorOf< uint8_t >( { 1, 2 }, { 1, 2 }, QP( 1, { { 1.0, 0 }, { 1.0, 0 } } ) );
		EXPECT_NO_THROW( ( ok.dequantize< unsigned char, float >() ) );
	}
}

TEST( TensorDequantize, BorrowedBufferStaysWithLender )
{
	std::vector< uint8_t > lender{ 10, 20 };
	BasicTensor t( 0, "", { 2 }, KX_UINT8, QP( -1, { { 0.5, 0 } } ), lender.data() );
	// The float results need four bytes per element and can't go into the lender's memory, so the
	// tensor switches to a buffer of its own: 10 * 0.5 = 5 and 20 * 0.5 = 10.
	t.dequantize< unsigned char, float >();
	EXPECT_FALSE( t.external() );
	EXPECT_EQ( valuesOf< float >( t ), ( std::vector< float >{ 5.f, 10.f } ) );
	EXPECT_EQ( lender, ( std::vector< uint8_t >{ 10, 20 } ) );
	// The first call changed the element type to float, so a second one fails the type check
	// instead of scaling twice.
	EXPECT_THROW( ( t.dequantize< unsigned char, float >() ), KXException );
}

TEST( TensorSerialize, JsonForm )
{
	BasicTensor f = tensorOf< float >( { 1, 2 }, { 1.0f, 2.0f } );
	const json j = JsonHelper::tensorSerialize( f );
	EXPECT_EQ( j.size(), 7u );
	EXPECT_EQ( j[ "id" ], 7 );
	EXPECT_EQ( j[ "name" ], "t" );
	EXPECT_EQ( j[ "type" ], "KX_FLT" );
	EXPECT_EQ( j[ "size" ], 2u );
	EXPECT_EQ( j[ "shape" ], json::array( { 1, 2 } ) );
	EXPECT_EQ( j[ "quantization" ], json( { { "axis", -1 }, { "scale", { 1.0 } }, { "zero", { 0 } } } ) );
	ASSERT_TRUE( j[ "data" ].is_binary() );
	// A binary with a subtype would be written to MessagePack as an extension type instead of
	// plain bytes.
	EXPECT_FALSE( j[ "data" ].get_binary().has_subtype() );
	// The elements' memory as it lies on a little-endian machine: 1.0f is 0x3f800000 and 2.0f is
	// 0x40000000, lowest byte first.
	const std::vector< uint8_t > expect{ 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40 };
	EXPECT_EQ( static_cast< const std::vector< uint8_t > & >( j[ "data" ].get_binary() ), expect );
	// The JSON library treats an integer and a float of equal value as equal, so the comparisons
	// above can't tell the number kinds apart; they are checked separately.
	EXPECT_TRUE( j[ "id" ].is_number_integer() );
	EXPECT_TRUE( j[ "size" ].is_number_unsigned() );
	EXPECT_TRUE( j[ "quantization" ][ "scale" ][ 0 ].is_number_float() );

	BasicTensor q( 1, "q", { 3 }, KX_INT8, QP( 0, { { 0.5, -1 }, { 1.5, 2 }, { 2.5, 3 } } ) );
	const json jq = JsonHelper::tensorSerialize( q );
	EXPECT_EQ( jq[ "quantization" ],
		json( { { "axis", 0 }, { "scale", { 0.5, 1.5, 2.5 } }, { "zero", { -1, 2, 3 } } } ) );

	BasicTensor scalar( 2, "", {}, KX_INT16 );
	const json js = JsonHelper::tensorSerialize( scalar );
	EXPECT_EQ( js[ "shape" ], json::array() );
	EXPECT_EQ( js[ "size" ], 1u );
	EXPECT_EQ( js[ "data" ].get_binary().size(), 2u );

	const json jz = JsonHelper::tensorSerialize( BasicTensor( 0, "", { 0, 4 }, KX_DBL ) );
	EXPECT_EQ( jz[ "size" ], 0u );
	EXPECT_TRUE( jz[ "data" ].get_binary().empty() );

	// Even a default tensor gives a full object, with placeholder id and type, so readers need no
	// special case for these keys.
	const json je = JsonHelper::tensorSerialize( BasicTensor() );
	EXPECT_EQ( je[ "id" ], -1 );
	EXPECT_EQ( je[ "type" ], "KX_UNDEFINED" );
	EXPECT_EQ( je[ "size" ], 0u );
	EXPECT_TRUE( je[ "data" ].get_binary().empty() );

	std::vector< char > raw{ 'x', 'y' };
	const json jr = JsonHelper::tensorSerialize( BasicTensor( 0, "", { 2 }, QP(), raw.data() ) );
	EXPECT_EQ( jr[ "type" ], "KX_UNDEFINED" );
	raw[ 0 ] = 'z';  // the value owns its copy
	EXPECT_EQ( jr[ "data" ].get_binary()[ 0 ], uint8_t( 'x' ) );

	// Survives MessagePack as raw bytes.
	const json back = json::from_msgpack( JsonHelper::jsonSerializeStr( j ) );
	EXPECT_EQ( back, j );
}

// The size check of a binary of `bytes` bytes under "type" and "shape": the refusal's text, or ""
// with `layout` set when it passes.
std::string bytesCheck( const json &type, const json &shape, size_t bytes, TensorDataLayout &layout )
{
	// The binary in the object stays empty and the size is passed separately, so sizes up to the
	// address-space limit can be tested without allocating them.
	const json tensor = { { "data", json::binary( {} ) }, { "shape", shape }, { "type", type } };
	try
	{
		// `layout` is assigned only if the call returns; after a refusal it keeps what the caller
		// put there.
		layout = JsonHelper::tensorDataBytesCheck( tensor, bytes );
	}
	catch( const std::exception &e )
	{
		return e.what();
	}
	return "";
}

TEST( TensorDataBytesCheck, PassesExactSizesOnly )
{
	const uint64_t signedMax = uint64_t( PTRDIFF_MAX );
	// Chosen to defeat a wrapping product: 2^62 * 4 is 2^64, which wraps to 0 in 64 bits and would
	// pass for a tiny tensor.
	const uint64_t huge = uint64_t( 1 ) << 62;
	struct Case
	{
		json type;
		json shape;
		size_t bytes;
		std::string error;  // a fragment of the refusal; "" when the binary passes
	};
	// A zero dimension doesn't excuse the others: {0, signedMax} passes, but {0, huge, huge} is
	// refused because the remaining product overflows. The element size counts too, so signedMax
	// elements fit for one-byte types but not for two-byte ones. An integer -1 turns into 2^64 - 1
	// and overflows, while -1.0 is refused as out of range. The name with an embedded null must be
	// compared at its full length of 10, or it would pass as KX_UINT8.
	const Case cases[] = {
		// Sizes that match.
		{ "KX_FLT", { 2, 3 }, 24, "" },
		{ "KX_UINT8", { 24 }, 24, "" },
		{ "KX_INT64", json::array(), 8, "" },  // a scalar
		{ "KX_INT32", { 0, 5 }, 0, "" },
		{ "KX_UINT8", { 0, signedMax }, 0, "" },
		{ "KX_UINT8", { signedMax }, size_t( signedMax ), "" },
		{ "KX_UINT16", { 2.0, 3.9 }, 12, "" },  // numbers are truncated
		{ "KX_UINT8", json( std::vector< int >( TENSOR_DIMS_MAX, 1 ) ), 1, "" },
		// Mismatched sizes.
		{ "KX_FLT", { 2, 3 }, 20, "tensor data of 20 bytes does not match shape [2, 3] of KX_FLT (24 bytes)" },
		{ "KX_FLT", { 2, 3 }, 28, "tensor data of 28 bytes does not match shape [2, 3] of KX_FLT (24 bytes)" },
		{ "KX_DBL", json::array(), 4, "does not match shape [] of KX_DBL (8 bytes)" },
		{ "KX_INT32", { 0, 5 }, 4, "(0 bytes)" },
		// Sizes that do not fit a signed size, an empty tensor's too.
		{ "KX_UINT8", { huge, huge, 4 }, 8, "(size overflows)" },
		{ "KX_UINT8", { signedMax + 1 }, 0, "(size overflows)" },
		{ "KX_UINT16", { signedMax }, 0, "(size overflows)" },
		{ "KX_UINT8", { 0, std::numeric_limits< uint64_t >::max() }, 0, "(size overflows)" },
		{ "KX_UINT8", { 0, huge, huge }, 0, "of KX_UINT8 (size overflows)" },
		{ "KX_UINT8", { -1 }, 0, "shape [18446744073709551615] of KX_UINT8 (size overflows)" },
		{ "KX_UINT8", json( std::vector< int >( TENSOR_DIMS_MAX + 1, 1 ) ), 1, "tensor shape has 33 dimensions, more than 32" },
		// Unknown types.
		{ "KX_UNDEFINED ", { 8 }, 8, "unknown tensor element type 'KX_UNDEFINED '" },
		{ "float32", { 8 }, 8, "unknown tensor element type 'float32'" },
		{ std::string( "KX_UINT8\0x", 10 ), { 1 }, 1, "unknown tensor element type 'KX_UINT8" },
		// Values of the wrong kind: the library's type error.
		{ 5, { 8 }, 8, "type must be string" },
		{ "KX_UINT8", "8", 8, "type must be array" },
		{ "KX_UINT8", { "8" }, 8, "type must be number" },
		{ "KX_UINT8", { 1e300 }, 8, "value 1e+300 of 'shape' does not fit the range of" },
		{ "KX_UINT8", { -1.0 }, 8, "value -1.0 of 'shape' does not fit the range of" },
	};
	for( const Case &c : cases )
	{
		const std::string label = c.type.dump() + " " + c.shape.dump() + " " + std::to_string( c.bytes );
		TensorDataLayout layout{};
		const std::string what = bytesCheck( c.type, c.shape, c.bytes, layout );
		if( c.error.empty() )
		{
			EXPECT_EQ( what, "" ) << label;
			EXPECT_EQ( KXType2String( layout.type ), c.type.get< std::string >() ) << label;
			// The expected shape goes through the same number conversion, so {2.0, 3.9} is
			// compared as {2, 3}. Wrapping both sides in json allows comparing vectors of
			// different integer types.
			EXPECT_EQ( json( layout.shape ), json( jsonValueGet< std::vector< uint64_t > >( c.shape, "shape" ) ) ) << label;
			EXPECT_EQ( layout.itemSize, size_t( SizeOf( layout.type ) ) ) << label;
			continue;
		}
		EXPECT_NE( what.find( c.error ), std::string::npos ) << label << ": " << what;
	}
}

TEST( TensorDataBytesCheck, UndefinedElementsShareTheBinaryEvenly )
{
	// The largest element size accepted for undefined types: 2 * INT32_MAX bytes over two elements
	// passes, and two bytes more is refused as an overflow.
	const uint64_t int32Max = uint64_t( INT32_MAX );
	struct Case
	{
		json shape;
		size_t bytes;
		size_t itemSize;
		std::string error;  // a fragment of the refusal; "" when the binary passes
	};
	// With no type to give an element size, it is derived as bytes divided by elements: 24 / (2 *
	// 3) = 4. A remainder is refused, as with 8 bytes over 3 elements. With zero elements only
	// zero bytes pass, and a scalar counts as one element that takes the whole binary.
	const Case cases[] = {
		{ json::array(), 0, 0, "" },  // the pass-through's stand-in for an undefined output
		{ json::array(), 5, 5, "" },
		{ { 2 }, 2, 1, "" },  // raw char bytes
		{ { 2, 3 }, 24, 4, "" },
		{ { 4 }, 0, 0, "" },
		{ { 0, 5 }, 0, 0, "" },
		{ { 2 }, size_t( 2 * int32Max ), size_t( int32Max ), "" },
		{ { 3 }, 8, 0, "tensor data of 8 bytes does not match shape [3] of KX_UNDEFINED (3 elements)" },
		{ { 0, 5 }, 4, 0, "does not match shape [0, 5] of KX_UNDEFINED (0 elements)" },
		{ { 2 }, size_t( 2 * ( int32Max + 1 ) ), 0, "of KX_UNDEFINED (size overflows)" },
		{ { uint64_t( PTRDIFF_MAX ) + 1 }, 0, 0, "(size overflows)" },
		{ json( std::vector< int >( TENSOR_DIMS_MAX + 1, 1 ) ), 1, 0, "more than 32" },
	};
	for( const Case &c : cases )
	{
		const std::string label = c.shape.dump() + " " + std::to_string( c.bytes );
		TensorDataLayout layout{};
		const std::string what = bytesCheck( "KX_UNDEFINED", c.shape, c.bytes, layout );
		if( c.error.empty() )
		{
			EXPECT_EQ( what, "" ) << label;
			EXPECT_EQ( layout.type, KX_UNDEFINED ) << label;
			// The passing shapes here hold whole numbers only, so the layout can be compared with
			// the input directly, without converting it first.
			EXPECT_EQ( json( layout.shape ), c.shape ) << label;
			EXPECT_EQ( layout.itemSize, c.itemSize ) << label;
		}
		else
			EXPECT_NE( what.find( c.error ), std::string::npos ) << label << ": " << what;
	}
}

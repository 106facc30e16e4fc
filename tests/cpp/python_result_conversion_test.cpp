// Result conversion to Python objects, in a program that starts its own interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "Utilities/Python/kx_python_helpers.h"
#include "support/kx_embedded_python.h"
#include "support/kx_test_support.h"

namespace py = pybind11;
using KX::json;

namespace
{

// googletest runs SetUp() once before the first test, so the tests can take the interpreter lock
// without starting Python themselves.
class EmbeddedPython : public ::testing::Environment
{
public:
	void SetUp() override
	{
		kxtest::embeddedPythonPrepare();
		KXPython::Runtime::instance.initCheck();
	}
};

::testing::Environment *const s_embeddedPython = ::testing::AddGlobalTestEnvironment( new EmbeddedPython );

// Each byte holds its own index, modulo 256, so a test can tell from a value whether it came from
// the right place: byte 23 is 23.
json binaryOf( size_t bytes )
{
	std::vector< uint8_t > data( bytes );
	for( size_t i = 0; i < bytes; i++ )
		data[ i ] = static_cast< uint8_t >( i );
	return json::binary( data );
}

// A serialised-tensor-like object: {"data": binary, "shape": shape, "type": type}.
json tensorOf( const json &data, const json &shape, const json &type )
{
	return { { "data", data }, { "shape", shape }, { "type", type } };
}

// Comparing the repr checks the Python type as well as the value, since 3 and 3.0 are equal in
// Python but print differently. The caller must hold the interpreter lock.
std::string reprOf( const py::object &o )
{
	return py::repr( o ).cast< std::string >();
}

}  // namespace

TEST( Json2PyObject, NumbersFollowTheIntegralRule )
{
	// Taken before the Python objects below are made, and so released after they are gone:
	// dropping a reference needs the lock too.
	py::gil_scoped_acquire gil;
	struct Case
	{
		json value;
		std::string repr;
	};
	const double nan = std::numeric_limits< double >::quiet_NaN();
	const double inf = std::numeric_limits< double >::infinity();
	// A double with no fraction becomes a Python int if it fits a signed 64-bit integer: 3.0
	// prints as 3, but 2^63 stays a float, as do NaN and the infinities. At 2^52 neighbouring
	// doubles are 1 apart, so the literal ending in .5 is already rounded to a whole number. JSON
	// integers keep their exact value up to the unsigned 64-bit maximum.
	for( const Case &c : std::vector< Case >{
			 { 3, "3" },
			 { 3.0, "3" },
			 { -7.0, "-7" },
			 { 2.5, "2.5" },
			 { -0.5, "-0.5" },
			 { nan, "nan" },
			 { inf, "inf" },
			 { -inf, "-inf" },
			 { 9223372036854775808.0, "9.223372036854776e+18" },  // 2^63: no signed 64-bit value
			 { 4503599627370496.5, "4503599627370496" },          // 2^52 and above: integral
			 { int64_t( 1 ) << 60, "1152921504606846976" },
			 { std::numeric_limits< int64_t >::min(), "-9223372036854775808" },
			 { std::numeric_limits< uint64_t >::max(), "18446744073709551615" },
			 { true, "True" },
			 { nullptr, "None" },
		 } )
		EXPECT_EQ( reprOf( KXPython::json2pyobject( c.value, json() ) ), c.repr ) << c.value.dump();
}

TEST( Json2PyObject, ObjectsAndArraysKeepTheirOrder )
{
	py::gil_scoped_acquire gil;
	// The JSON object sorts its keys when it is parsed, so the dict follows a, m, z and not the
	// order in the text.
	const json value = json::parse( R"({"z": [true, null, "s"], "a": 1.0, "m": 1.5})" );
	EXPECT_EQ( reprOf( KXPython::json2pyobject( value, json() ) ), "{'a': 1, 'm': 1.5, 'z': [True, None, 's']}" );
}

TEST( Json2PyObject, TensorBinariesBecomeArraysOfTheirTypeAndShape )
{
	py::gil_scoped_acquire gil;
	// 2 x 3 elements of 4 bytes each make up the 24 bytes; the byte count has to match exactly.
	json value = tensorOf( binaryOf( 24 ), { 2, 3 }, "KX_FLT" );
	py::array a = KXPython::json2pyobject( value, json() )[ "data" ];
	EXPECT_EQ( reprOf( a.dtype() ), "dtype('float32')" );
	EXPECT_EQ( reprOf( a.attr( "shape" ) ), "(2, 3)" );

	value = tensorOf( binaryOf( 24 ), { 24 }, "KX_UINT8" );
	a = KXPython::json2pyobject( value, json() )[ "data" ];
	EXPECT_EQ( reprOf( a.attr( "shape" ) ), "(24,)" );
	EXPECT_EQ( static_cast< const uint8_t * >( a.data() )[ 23 ], 23 );

	// The array is a copy: the JSON changes, the array does not.
	value[ "data" ].get_binary()[ 23 ] = 99;
	EXPECT_EQ( static_cast< const uint8_t * >( a.data() )[ 23 ], 23 );

	// Empty shapes and zero-size tensors.
	a = KXPython::json2pyobject( tensorOf( binaryOf( 0 ), { 0, 5 }, "KX_INT32" ), json() )[ "data" ];
	EXPECT_EQ( reprOf( a.attr( "shape" ) ), "(0, 5)" );
	// An empty shape means one element, not none, so a single 8-byte double fills it.
	a = KXPython::json2pyobject( tensorOf( binaryOf( 8 ), json::array(), "KX_DBL" ), json() )[ "data" ];
	EXPECT_EQ( reprOf( a.attr( "shape" ) ), "()" );
}

TEST( Json2PyObject, UndefinedTypeTensorsBecomeVoidArraysOfTheirBytes )
{
	py::gil_scoped_acquire gil;
	std::vector< char > chars{ 'x', 'y' };
	struct Case
	{
		json tensor;
		std::string dtype, shape, bytes;
	};
	// The element size of an undefined type is worked out from the data: 6 bytes over 2 x 1
	// elements give 3 bytes each, hence V3. With no bytes the size is 0 and the dtype prints as
	// plain V.
	for( const Case &c : std::vector< Case >{
			 // What the pass-through post-processor makes of an output of undefined type.
			 { KX::JsonHelper::tensorSerialize( KX::BasicTensor() ), "dtype('V')", "()", "b''" },
			 { KX::JsonHelper::tensorSerialize( KX::BasicTensor( 0, "", { 2 }, KX::BasicTensor::quant_params_t(), chars.data() ) ), "dtype('V1')",
				 "(2,)", "b'xy'" },
			 { tensorOf( binaryOf( 6 ), { 2, 1 }, "KX_UNDEFINED" ), "dtype('V3')", "(2, 1)",
				 "b'\\x00\\x01\\x02\\x03\\x04\\x05'" },
			 { tensorOf( binaryOf( 0 ), { 0, 5 }, "KX_UNDEFINED" ), "dtype('V')", "(0, 5)", "b''" },
		 } )
	{
		const py::array a = KXPython::json2pyobject( c.tensor, json() )[ "data" ];
		EXPECT_EQ( reprOf( a.dtype() ), c.dtype ) << c.tensor.dump();
		EXPECT_EQ( reprOf( a.attr( "shape" ) ), c.shape ) << c.tensor.dump();
		EXPECT_EQ( reprOf( a.attr( "tobytes" )() ), c.bytes ) << c.tensor.dump();
	}
}

TEST( Json2PyObject, BinariesWithoutBothSiblingsAreBytes )
{
	py::gil_scoped_acquire gil;
	for( const json &value : { json( { { "data", binaryOf( 6 ) }, { "shape", { 2, 3 } } } ),
			 json( { { "data", binaryOf( 6 ) }, { "type", "KX_FLT" } } ), json::array( { binaryOf( 6 ) } ),
			 binaryOf( 6 ) } )
	{
		py::object o = KXPython::json2pyobject( value, json() );
		// The index is wrapped in py::int_ because a literal 0 would also convert to a null const
		// char pointer and be taken as a string key.
		py::array a = value.is_object() ? o[ "data" ] : value.is_array() ? o[ py::int_( 0 ) ] : o;
		EXPECT_EQ( reprOf( a ), "array([0, 1, 2, 3, 4, 5], dtype=uint8)" ) << value.dump();
	}
}

TEST( Json2PyObject, MismatchedTensorsRaiseWithoutReadingBeyondTheData )
{
	py::gil_scoped_acquire gil;
	struct Case
	{
		json value;
		std::string fragment;
	};
	// 2^62 is chosen so that the products wrap to 0 in 64 bits; an unchecked multiplication would
	// see an empty tensor. A zero dimension does not excuse a huge one next to it either.
	const uint64_t huge = uint64_t( 1 ) << 62;
	for( const Case &c : std::vector< Case >{
			 { tensorOf( binaryOf( 20 ), { 2, 3 }, "KX_FLT" ), "20 bytes does not match shape [2, 3] of KX_FLT (24 bytes)" },
			 { tensorOf( binaryOf( 28 ), { 2, 3 }, "KX_FLT" ), "28 bytes does not match shape [2, 3] of KX_FLT (24 bytes)" },
			 { tensorOf( binaryOf( 8 ), { huge, huge, 4 }, "KX_UINT8" ), "(size overflows)" },
			 { tensorOf( binaryOf( 0 ), { 0, std::numeric_limits< uint64_t >::max() }, "KX_UINT8" ), "(size overflows)" },
			 { tensorOf( binaryOf( 8 ), { 8 }, "KX_UNDEFINED\n" ), "unknown tensor element type 'KX_UNDEFINED\n'" },
			 { tensorOf( binaryOf( 8 ), { 3 }, "KX_UNDEFINED" ), "8 bytes does not match shape [3] of KX_UNDEFINED (3 elements)" },
			 { tensorOf( binaryOf( 8 ), { 8 }, "float32" ), "unknown tensor element type 'float32'" },
			 { tensorOf( binaryOf( 8 ), { 8 }, 5 ), "type must be string" },
			 { tensorOf( binaryOf( 8 ), "8", "KX_UINT8" ), "type must be array" },
			 { tensorOf( binaryOf( 8 ), { "8" }, "KX_UINT8" ), "type must be number" },
		 } )
	{
		// Caught as std::exception because some of the messages come from the JSON library's own
		// type checks and others from the conversion.
		const std::string what =
			kxtest::whatOf< std::exception >( [ & ] { KXPython::json2pyobject( c.value, json() ); } );
		EXPECT_NE( what.find( c.fragment ), std::string::npos ) << what;
	}
}

TEST( Json2PyObject, TextThatIsNotUtf8HasItsBadBytesReplacedAndKeysStayDistinct )
{
	py::gil_scoped_acquire gil;
	struct Case
	{
		json value;
		std::string repr;
	};
	for( const Case &c : std::vector< Case >{
			 { json( "caf\xc3\xa9" ), "'caf\xc3\xa9'" },
			 { json( "\xff\xfe" ), "'\xef\xbf\xbd\xef\xbf\xbd'" },
			 { json( "ab\xe2\x82" ), "'ab\xef\xbf\xbd'" },
			 { json( { { "\xff", 1 } } ), "{'\xef\xbf\xbd': 1}" },
			 { json( { { "k", json::array( { "x\xc0y" } ) } } ), "{'k': ['x\xef\xbf\xbdy']}" },
			 { json( { { "a\xff", 1 }, { "b\xff", 2 } } ), "{'a\xef\xbf\xbd': 1, 'b\xef\xbf\xbd': 2}" },
			 // A key whose repair repeats another key keeps its bad bytes as escapes.
			 { json( { { "a\xff", 1 }, { "a\xfe", 2 } } ), "{'a\xef\xbf\xbd': 2, 'a\\udcff': 1}" },
			 { json( { { "a\xc0", 1 }, { "a\xe2\x82", 2 }, { "a\xff", 3 } } ),
				 "{'a\xef\xbf\xbd': 1, 'a\\udce2\\udc82': 2, 'a\\udcff': 3}" },
			 { json( { { "k", { { "a\xff", 1 }, { "a\xfe", 2 } } } } ), "{'k': {'a\xef\xbf\xbd': 2, 'a\\udcff': 1}}" },
			 // A valid key keeps its text, before the repaired one or after it.
			 { json( { { "a\xef\xbf\xbd", 1 }, { "a\xff", 2 } } ), "{'a\xef\xbf\xbd': 1, 'a\\udcff': 2}" },
			 { json( { { "a\xc0", 1 }, { "a\xef\xbf\xbd", 2 }, { "b", 3 } } ),
				 "{'a\\udcc0': 1, 'a\xef\xbf\xbd': 2, 'b': 3}" },
		 } )
	{
		const std::string repr = reprOf( KXPython::json2pyobject( c.value, json() ) );
		// The replace handler is needed for the failure text, since a plain dump() throws on bytes
		// that are not UTF-8.
		EXPECT_EQ( repr, c.repr ) << c.value.dump( -1, ' ', false, json::error_handler_t::replace );
	}
}

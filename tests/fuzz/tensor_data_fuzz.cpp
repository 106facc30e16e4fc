// The size check of a result's tensor binaries, before they become arrays: the input is a
// MessagePack result, and every binary in an object that has both "type" and "shape" is checked as
// the result conversion checks it. Each verdict is compared with a reference worked out here in
// 128-bit arithmetic: a passed binary holds exactly its elements, fits a signed size and has a known
// type ("KX_UNDEFINED": raw elements, a whole number of bytes each, at most INT32_MAX); a refused one
// is refused for a reason the reference sees too. A passed binary is then copied into a buffer of its
// checked size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_json_helper.h"
#include "support/kx_fuzz_support.h"

namespace
{

using KX::json;

[[noreturn]] void fail( const char *what, const json &tensor )
{
	std::fprintf( stderr, "%s: type %s, shape %s\n", what, tensor[ "type" ].dump().c_str(), tensor[ "shape" ].dump().c_str() );
	std::abort();
}

// What the check must make of a tensor object.
enum class Verdict
{
	Pass,
	TypeError,  // "type" not text, "shape" not an array of numbers that fit 64 unsigned bits
	Refused  // unknown type, too many dimensions, size overflow or mismatch
};

struct Reference
{
	Verdict verdict = Verdict::Refused;
	uint64_t elementSize = 0;
	std::vector< uint64_t > dims;
};

// Element sizes by exact type name; -1 for raw elements, 0 for an unknown name.
int elementSizeOf( const std::string &name )
{
	static const std::pair< const char *, int > table[] = { { "KX_FLT", 4 }, { "KX_UINT8", 1 }, { "KX_INT8", 1 },
		{ "KX_UINT16", 2 }, { "KX_INT16", 2 }, { "KX_INT32", 4 }, { "KX_INT64", 8 }, { "KX_DBL", 8 },
		{ "KX_UINT32", 4 }, { "KX_UINT64", 8 }, { "KX_UNDEFINED", -1 } };
	for( const auto &e : table )
		if( name == e.first )
			return e.second;
	return 0;
}

Reference referenceOf( const json &tensor, size_t bytes )
{
	Reference r;
	const json &type = tensor[ "type" ];
	const json &shape = tensor[ "shape" ];
	if( !type.is_string() || !shape.is_array() )
		return r.verdict = Verdict::TypeError, r;
	for( const json &d : shape )
	{
		if( d.is_number_unsigned() )
			r.dims.push_back( d.get< uint64_t >() );
		else if( d.is_number_integer() )
			r.dims.push_back( static_cast< uint64_t >( d.get< int64_t >() ) );  // the library's wrap
		else if( d.is_number_float() )
		{
			const double t = std::trunc( d.get< double >() );
			if( !( t >= 0.0 && t < 18446744073709551616.0 ) )
				return r.verdict = Verdict::TypeError, r;
			r.dims.push_back( static_cast< uint64_t >( t ) );
		}
		else
			return r.verdict = Verdict::TypeError, r;
	}
	const int size = elementSizeOf( type.get< std::string >() );
	if( size == 0 || r.dims.size() > KX::TENSOR_DIMS_MAX )
		return r;
	// The array's byte count over its non-zero dimensions must fit a signed size, as must each
	// dimension; a zero dimension makes the tensor empty. Raw elements: their count.
	const unsigned __int128 limit = static_cast< uint64_t >( PTRDIFF_MAX );
	unsigned __int128 product = size < 0 ? 1u : static_cast< unsigned >( size );
	bool empty = false;
	for( uint64_t d : r.dims )
	{
		if( d > limit )
			return r;
		if( d == 0 )
			empty = true;
		else if( ( product *= d ) > limit )
			return r;
	}
	const unsigned __int128 expected = empty ? 0 : product;
	if( size > 0 )
	{
		r.elementSize = static_cast< uint64_t >( size );
		if( expected == bytes )
			r.verdict = Verdict::Pass;
		return r;
	}
	if( expected == 0 ? bytes != 0 : bytes % expected != 0 )
		return r;
	r.elementSize = expected == 0 ? 0 : static_cast< uint64_t >( bytes / expected );
	if( r.elementSize <= static_cast< uint64_t >( INT32_MAX ) )
		r.verdict = Verdict::Pass;
	return r;
}

void tensorCheck( const json &tensor, const json::binary_t &bytes )
{
	const Reference ref = referenceOf( tensor, bytes.size() );
	KX::TensorDataLayout layout;
	try
	{
		layout = KX::JsonHelper::tensorDataBytesCheck( tensor, bytes.size() );
	}
	catch( const json::type_error & )
	{
		if( ref.verdict != Verdict::TypeError )
			fail( "the check raised a type error the reference does not see", tensor );
		return;
	}
	catch( const KXException & )
	{
		if( ref.verdict != Verdict::Refused )
			fail( "the check refused a tensor the reference passes", tensor );
		return;
	}
	if( ref.verdict != Verdict::Pass )
		fail( "the check passed a tensor the reference refuses", tensor );
	if( layout.itemSize != ref.elementSize ||
		std::vector< uint64_t >( layout.shape.begin(), layout.shape.end() ) != ref.dims )
		fail( "the checked layout differs from the tensor's", tensor );
	size_t size = layout.itemSize;
	for( size_t d : layout.shape )
		size *= d;
	std::vector< uint8_t > copy( size );
	if( !bytes.empty() )
		std::memcpy( copy.data(), bytes.data(), bytes.size() );
}

// Every binary whose parent object has both "shape" and "type", as the result conversion finds them.
void walk( const json &value )
{
	if( value.is_array() )
		for( const json &element : value )
			walk( element );
	if( !value.is_object() )
		return;
	const bool tensor = value.contains( "shape" ) && value.contains( "type" );
	for( const json &member : value )
		if( member.is_binary() && tensor )
			tensorCheck( value, member.get_binary() );
		else
			walk( member );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
	json result;
	try
	{
		result = KX::JsonHelper::msgpackParse( data, size );
	}
	catch( const std::exception & )
	{
		return 0;
	}
	walk( result );
	return 0;
}

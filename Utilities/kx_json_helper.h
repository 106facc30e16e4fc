// Typed reads of JSON configuration values, parsing with error reporting, MessagePack.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_type.h"

namespace KX
{

// JSON value with object keys in sorted order.
using json = nlohmann::json;

class BasicTensor;

// Dimensions an array of a serialised tensor may have (what every numpy version accepts).
inline constexpr size_t TENSOR_DIMS_MAX = 32;

// What a serialised tensor's binary holds, once checked: element type, shape (row-major) and
// bytes per element (the type's size; for KX_UNDEFINED, raw elements, the binary's size divided
// by the element count, 0 when there are no elements or no bytes).
struct TensorDataLayout
{
	KXType type;
	std::vector< size_t > shape;
	size_t itemSize;
};

// Whether root[section][index][key] (root[key] for an empty section) is present.
bool jsonKeyExist( const json &root, const std::string &section, int index, const std::string &key );

// The addressed value or null when absent; never throws.
const json *jsonValueFind( const json &root, const std::string &section, int index, const std::string &key );

// Raises BadParameter "Incorrect JSON configuration: parameter '...' ... is missing" at the given location.
[[noreturn]] void jsonMissingValueReport( const char *file, const char *line, const char *function,
	const std::string &section, int index, const std::string &key );

// Deepest nesting of arrays and objects that parsing accepts (the root counts as level 1).
inline constexpr int JSON_DEPTH_LIMIT = 256;

// Strict parse (no comments, nothing but white space after the document) that refuses nesting
// deeper than JSON_DEPTH_LIMIT while parsing. Throws the library's errors or std::runtime_error.
json jsonParseStrict( const std::string &text );

// Raises the library's type error 302 for a number that does not fit `typeName`, naming the key.
[[noreturn]] void jsonRangeErrorReport( const json &value, const std::string &key, const char *typeName );

// Whether the JSON number v converts to the integer type I without leaving its range; a float
// truncates toward zero and NaN never fits. A signed integer converts to an unsigned type modulo
// its range, as the library does (-1 reads as all bits set). Values other than numbers fit.
template< typename I >
bool jsonNumberFits( const json &v )
{
	using L = std::numeric_limits< I >;
	if( v.is_number_unsigned() )
		return v.get_ref< const json::number_unsigned_t & >() <= static_cast< std::uint64_t >( L::max() );
	if( v.is_number_integer() )
	{
		const std::int64_t x = v.get_ref< const json::number_integer_t & >();
		if constexpr( L::is_signed )
			return x >= static_cast< std::int64_t >( L::min() ) && x <= static_cast< std::int64_t >( L::max() );
		else
			return x < 0 || static_cast< std::uint64_t >( x ) <= static_cast< std::uint64_t >( L::max() );
	}
	if( v.is_number_float() )
	{
		const double t = std::trunc( v.get_ref< const json::number_float_t & >() );
		const double end = std::ldexp( 1.0, L::digits );  // first value past the top
		return t >= ( L::is_signed ? -end : 0.0 ) && t < end;
	}
	return true;
}

// The name of an integer type in range errors.
template< typename I >
constexpr const char *jsonIntegerTypeName()
{
	if constexpr( std::is_same_v< I, int > )
		return "int";
	else if constexpr( std::is_same_v< I, unsigned long > )
		return "unsigned long";
	else if constexpr( std::is_same_v< I, long > )
		return "int64_t";
	else
		return std::is_signed_v< I > ? "a signed integer" : "an unsigned integer";
}

// The library's conversion of a JSON value to T, except that a number out of the range of an
// integer T (or of the items of a vector of integers) raises the type error naming the key.
template< typename T, typename = void >
struct JsonValueConvert
{
	static T get( const json &v, const std::string & ) { return v.get< T >(); }
};

template< typename T >
struct JsonValueConvert< T, std::enable_if_t< std::is_integral_v< T > && !std::is_same_v< T, bool > > >
{
	static T get( const json &v, const std::string &key )
	{
		if( !jsonNumberFits< T >( v ) )
			jsonRangeErrorReport( v, key, jsonIntegerTypeName< T >() );
		return v.get< T >();
	}
};

template< typename T >
struct JsonValueConvert< std::vector< T >, std::enable_if_t< std::is_integral_v< T > && !std::is_same_v< T, bool > > >
{
	static std::vector< T > get( const json &v, const std::string &key )
	{
		if( !v.is_array() )
			return v.get< std::vector< T > >();  // the library's type error
		std::vector< T > out;
		out.reserve( v.size() );
		for( const json &item : v )
			out.push_back( JsonValueConvert< T >::get( item, key ) );
		return out;
	}
};

// The value converted to T; see JsonValueConvert.
template< typename T >
T jsonValueGet( const json &v, const std::string &key )
{
	return JsonValueConvert< T >::get( v, key );
}

// The present value converted to T, else the default. A wrong JSON type, or a number out of
// the range of an integer T, raises the library's type error.
template< typename T >
T jsonGetOptionalValue( const json &root, const std::string &section, int index, const std::string &key, const T &def )
{
	if( const json *v = jsonValueFind( root, section, index, key ) )
		return jsonValueGet< T >( *v, key );
	return def;
}

// The present value converted to T (as the optional read), else the missing-parameter error.
template< typename T >
T jsonGetMandatoryValue( const json &root, const std::string &section, int index, const std::string &key )
{
	if( const json *v = jsonValueFind( root, section, index, key ) )
		return jsonValueGet< T >( *v, key );
	jsonMissingValueReport( KX_LOCATION, section, index, key );
}

class JsonHelper
{
public:
	// Strict parse refusing nesting deeper than JSON_DEPTH_LIMIT; a failure raises ParseError at
	// the caller's location.
	static json parse( const std::string &text, const char *file, const char *line, const char *function );

	// MessagePack encoding, one byte per character.
	static std::string jsonSerializeStr( const json &value );

	// Strict MessagePack decoding of `size` bytes (borrowed) that refuses nesting deeper than
	// JSON_DEPTH_LIMIT before the reader recurses into it: ParseError "MessagePack nesting depth
	// exceeds the limit of 256". Malformed bytes raise the library's parse error.
	static json msgpackParse( const std::uint8_t *data, size_t size );
	static json msgpackParse( const std::vector< std::uint8_t > &bytes ) { return msgpackParse( bytes.data(), bytes.size() ); }

	// The error text of an error reply ({"success": false, "msg": ...}; "success" counts only as the
	// boolean false), "" otherwise. The text is "msg" with invalid UTF-8 replaced, the JSON text of
	// a "msg" that is not text, or "unspecified error" for none or an empty one. Raises
	// OperationFailed with "<context>: <text>" instead when `raise` is set.
	static std::string errorCheck( const json &value, const std::string &context, bool raise );

	// The tensor as {"id", "name", "shape", "quantization": {"axis", "scale", "zero"}, "type",
	// "size" (elements), "data" (binary copy of the buffer)}. Defined with the tensor.
	static json tensorSerialize( const BasicTensor &tensor );

	// The element type and shape of a serialised tensor's binary of `bytes` bytes, read from the
	// "type" and "shape" of `tensor` (the object holding the binary). Raises BadParameter on an
	// unknown type name, on more than TENSOR_DIMS_MAX dimensions, and on a binary whose size is not
	// the element count times the element size (for "KX_UNDEFINED": not a whole number of bytes per
	// element, at most INT32_MAX of them) or whose array would not fit a signed size; the library's
	// type error on a "type" that is not text or a "shape" that is not an array of numbers that fit
	// 64 unsigned bits. Defined with the tensor.
	static TensorDataLayout tensorDataBytesCheck( const json &tensor, size_t bytes );
};

}  // namespace KX

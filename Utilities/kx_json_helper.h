// Typed reads of JSON configuration values, parsing with error reporting, MessagePack.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/kx_error_handling.h"

namespace KX
{

// JSON value with object keys in sorted order.
using json = nlohmann::json;

class BasicTensor;

// Whether root[section][index][key] (root[key] for an empty section) is present.
bool jsonKeyExist( const json &root, const std::string &section, int index, const std::string &key );

// The addressed value or null when absent; never throws.
const json *jsonValueFind( const json &root, const std::string &section, int index, const std::string &key );

// Raises BadParameter "Incorrect JSON configuration: parameter '...' ... is missing" at the given location.
[[noreturn]] void jsonMissingValueReport( const char *file, const char *line, const char *function,
	const std::string &section, int index, const std::string &key );

// The present value converted to T, else the default. A wrong JSON type raises the library's error.
template< typename T >
T jsonGetOptionalValue( const json &root, const std::string &section, int index, const std::string &key, const T &def )
{
	if( const json *v = jsonValueFind( root, section, index, key ) )
		return v->get< T >();
	return def;
}

// The present value converted to T, else the missing-parameter error.
template< typename T >
T jsonGetMandatoryValue( const json &root, const std::string &section, int index, const std::string &key )
{
	if( const json *v = jsonValueFind( root, section, index, key ) )
		return v->get< T >();
	jsonMissingValueReport( KX_LOCATION, section, index, key );
}

class JsonHelper
{
public:
	// Strict parse; a failure raises ParseError at the caller's location.
	static json parse( const std::string &text, const char *file, const char *line, const char *function );

	// MessagePack encoding, one byte per character.
	static std::string jsonSerializeStr( const json &value );

	// The error text of an error reply ({"success": false, "msg": ...}), "" otherwise;
	// raises OperationFailed with "<context>: <text>" instead when `raise` is set.
	static std::string errorCheck( const json &value, const std::string &context, bool raise );

	// The tensor as {"id", "name", "shape", "quantization": {"axis", "scale", "zero"}, "type",
	// "size" (elements), "data" (binary copy of the buffer)}. Defined with the tensor.
	static json tensorSerialize( const BasicTensor &tensor );
};

}  // namespace KX

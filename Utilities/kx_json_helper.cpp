#include "Utilities/kx_json_helper.h"

#include <stdexcept>

namespace KX
{

json jsonParseStrict( const std::string &text )
{
	// The parser reports the depth of each container as it opens, before building it.
	const json::parser_callback_t depthCheck = []( int depth, json::parse_event_t event, json & ) {
		if( depth >= JSON_DEPTH_LIMIT &&
			( event == json::parse_event_t::object_start || event == json::parse_event_t::array_start ) )
			throw std::runtime_error( "JSON nesting depth exceeds the limit of " + std::to_string( JSON_DEPTH_LIMIT ) );
		return true;
	};
	return json::parse( text, depthCheck, true, false );
}

void jsonRangeErrorReport( const json &value, const std::string &key, const char *typeName )
{
	throw json::type_error::create( 302,
		"value " + value.dump() + " of '" + key + "' does not fit the range of " + typeName, nullptr );
}

const json *jsonValueFind( const json &root, const std::string &section, int index, const std::string &key )
{
	if( !root.is_object() )
		return nullptr;
	const json *obj = &root;
	if( !section.empty() )
	{
		const auto s = root.find( section );
		if( s == root.end() || !s->is_array() )
			return nullptr;
		if( static_cast< std::uint64_t >( static_cast< std::int64_t >( index ) ) >= s->size() )
			return nullptr;
		obj = &( *s )[ static_cast< size_t >( index ) ];
		if( !obj->is_object() )
			return nullptr;
	}
	const auto k = obj->find( key );
	if( k == obj->end() )
		return nullptr;
	return &*k;
}

bool jsonKeyExist( const json &root, const std::string &section, int index, const std::string &key )
{
	return jsonValueFind( root, section, index, key ) != nullptr;
}

void jsonMissingValueReport( const char *file, const char *line, const char *function, const std::string &section,
	int index, const std::string &key )
{
	std::string msg = "Incorrect JSON configuration: parameter '" + key + "'";
	if( !section.empty() )
		msg += " in section '" + section + "[ " + std::to_string( index ) + " ]'";
	msg += " is missing";
	ErrorHandling::errorAdd( file, line, function, ErrorType::Error, KXErrorID::BadParameter, msg );
}

json JsonHelper::parse( const std::string &text, const char *file, const char *line, const char *function )
{
	try
	{
		return jsonParseStrict( text );
	}
	catch( const std::exception &e )
	{
		ErrorHandling::errorAdd( file, line, function, ErrorType::Error, KXErrorID::ParseError, e.what() );
	}
}

std::string JsonHelper::jsonSerializeStr( const json &value )
{
	std::string out;
	json::to_msgpack( value, nlohmann::detail::output_adapter< char >( out ) );
	return out;
}

std::string JsonHelper::errorCheck( const json &value, const std::string &context, bool raise )
{
	if( !value.is_object() )
		return "";
	const auto s = value.find( "success" );
	if( s == value.end() || s->get< bool >() )
		return "";
	std::string text = "unspecified error";
	const auto m = value.find( "msg" );
	if( m != value.end() )
		text = m->get< std::string >();
	if( !raise )
		return text;
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
		context.empty() ? text : context + ": " + text );
}

}  // namespace KX

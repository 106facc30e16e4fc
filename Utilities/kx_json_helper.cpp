/*
 * Parses JSON text and MessagePack under one nesting limit, looks values up by section, index and
 * key, and turns failures into reported errors. Lookups go through jsonValueFind, which answers
 * null rather than throwing, so each caller can choose between a default, a presence test and the
 * missing-parameter error. Both parsers refuse a container as it opens, the text one by throwing
 * from a callback and the binary one by returning false from an event handler. No state is kept
 * between calls.
 */
#include "Utilities/kx_json_helper.h"

#include <stdexcept>

namespace KX
{

json jsonParseStrict( const std::string &text )
{
	// The parser reports the depth of each container as it opens, before building it.
	const json::parser_callback_t depthCheck = []( int depth, json::parse_event_t event, json & ) {
		// The root opens at depth 0, so 256 nested containers open at depths 0 to 255 and pass,
		// and one more inside them opens at depth 256 and raises.
		if( depth >= JSON_DEPTH_LIMIT &&
			( event == json::parse_event_t::object_start || event == json::parse_event_t::array_start ) )
			throw std::runtime_error( "JSON nesting depth exceeds the limit of " + std::to_string( JSON_DEPTH_LIMIT ) );
		// True keeps the element; false would silently drop it from the result.
		return true;
	};
	return json::parse( text, depthCheck, true, false );
}

void jsonRangeErrorReport( const json &value, const std::string &key, const char *typeName )
{
	// For a vector the value is the single item that failed, not the array. Reading 3000000000 as
	// int under key 'k' gives "value 3000000000 of 'k' does not fit the range of int".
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
		// Widening to 64 bits with the sign kept turns -1 into the largest unsigned value, so this
		// one comparison refuses both negative and too large indices.
		if( static_cast< std::uint64_t >( static_cast< std::int64_t >( index ) ) >= s->size() )
			return nullptr;
		obj = &( *s )[ static_cast< size_t >( index ) ];
		if( !obj->is_object() )
			return nullptr;
	}
	const auto k = obj->find( key );
	if( k == obj->end() )
		return nullptr;
	// The pointer refers into root, so it holds only while root lives and that value is not
	// removed or moved.
	return &*k;
}

bool jsonKeyExist( const json &root, const std::string &section, int index, const std::string &key )
{
	// A key stored with null counts as present, because the pointer is tested and not the value.
	return jsonValueFind( root, section, index, key ) != nullptr;
}

void jsonMissingValueReport( const char *file, const char *line, const char *function, const std::string &section,
	int index, const std::string &key )
{
	std::string msg = "Incorrect JSON configuration: parameter '" + key + "'";
	// The index is named only for a section, as in "parameter 'k' in section 'PRE_PROCESS[ 0 ]' is
	// missing"; root keys have no index.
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
		// The function has no value to return after this, so it relies on errorAdd leaving by an
		// exception for ErrorType::Error.
		ErrorHandling::errorAdd( file, line, function, ErrorType::Error, KXErrorID::ParseError, e.what() );
	}
}

std::string JsonHelper::jsonSerializeStr( const json &value )
{
	std::string out;
	json::to_msgpack( value, nlohmann::detail::output_adapter< char >( out ) );
	return out;
}

namespace
{

// The library's document builder behind a nesting count: the reader recurses once per level
// only after a container's start was accepted, so refusing the start bounds the recursion.
class MsgpackDepthSax
{
public:
	explicit MsgpackDepthSax( json &result ) : m_builder( result, true ) {}

	bool null() { return m_builder.null(); }
	bool boolean( bool v ) { return m_builder.boolean( v ); }
	bool number_integer( json::number_integer_t v ) { return m_builder.number_integer( v ); }
	bool number_unsigned( json::number_unsigned_t v ) { return m_builder.number_unsigned( v ); }
	bool number_float( json::number_float_t v, const json::string_t &s ) { return m_builder.number_float( v, s ); }
	bool string( json::string_t &v ) { return m_builder.string( v ); }
	bool binary( json::binary_t &v ) { return m_builder.binary( v ); }
	bool key( json::string_t &v ) { return m_builder.key( v ); }
	bool start_object( std::size_t n ) { return enter() && m_builder.start_object( n ); }
	bool start_array( std::size_t n ) { return enter() && m_builder.start_array( n ); }
	bool end_object()
	{
		// Closing gives the level back, so only nesting counts: 300 empty arrays side by side in
		// one array never take the count above 2.
		--m_depth;
		return m_builder.end_object();
	}
	bool end_array()
	{
		--m_depth;
		return m_builder.end_array();
	}
	// Raises the library's parse error.
	template< typename Exception >
	bool parse_error( std::size_t position, const std::string &token, const Exception &e )
	{
		return m_builder.parse_error( position, token, e );
	}

private:
	// The count includes the container being opened: the 256th level passes and the 257th gives
	// false. The && in the callers then keeps the builder from seeing the refused container, and
	// the reader stops.
	bool enter() { return ++m_depth <= JSON_DEPTH_LIMIT; }

	nlohmann::detail::json_sax_dom_parser< json > m_builder;
	int m_depth = 0;
};

}  // namespace

json JsonHelper::msgpackParse( const std::uint8_t *data, size_t size )
{
	// The builder fills this through a reference, so it must outlive sax.
	json result;
	MsgpackDepthSax sax( result );
	// Every other refusal raises, so false means too deep.
	if( !json::sax_parse( data, data + size, &sax, json::input_format_t::msgpack, true ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ParseError,
			"MessagePack nesting depth exceeds the limit of " + std::to_string( JSON_DEPTH_LIMIT ) );
	return result;
}

std::string JsonHelper::errorCheck( const json &value, const std::string &context, bool raise )
{
	if( !value.is_object() )
		return "";
	// Only the boolean false marks an error: any other "success" is the result's own data.
	const auto s = value.find( "success" );
	if( s == value.end() || !s->is_boolean() || s->get< bool >() )
		return "";
	// The text comes from a peer: it may hold any JSON, and bytes that are not UTF-8.
	std::string text;
	// A "msg" of 5 gives the text "5" and a null one gives "null"; only an absent or empty one
	// reaches the substitute below.
	const auto m = value.find( "msg" );
	if( m != value.end() )
		text = m->is_string() ? ErrorHandling::utf8Repair( m->get_ref< const std::string & >() )
							  : m->dump( -1, ' ', false, json::error_handler_t::replace );
	if( text.empty() )
		text = "unspecified error";
	if( !raise )
		return text;
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
		context.empty() ? text : context + ": " + text );
}

}  // namespace KX

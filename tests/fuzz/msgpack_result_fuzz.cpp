// The clients' decoding of a stream result (TCP and HTTP alike): a MessagePack message decoded
// strictly into JSON, nesting deeper than the limit refused before it is read, then the error check that turns {"success": false, "msg": ...} into the
// client's error text, in both its forms (text returned, error raised). Any "success" and "msg"
// are checked without raising: only the boolean false is an error, and its text is valid UTF-8
// whatever bytes or JSON the "msg" holds. A decoded value must survive encoding again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_json_helper.h"
#include "support/kx_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
	KX::json result;
	try
	{
		result = KX::JsonHelper::msgpackParse( data, size );
	}
	catch( const std::exception & )
	{
		return 0;  // not a MessagePack message, or too deep: the client reports the error
	}
	const std::string text = KX::JsonHelper::errorCheck( result, "", false );
	if( text != KX::ErrorHandling::utf8Repair( text ) )
	{
		std::fprintf( stderr, "an error text is not valid UTF-8\n" );
		std::abort();
	}
	try
	{
		KX::JsonHelper::errorCheck( result, "stream", true );
		if( !text.empty() )
		{
			std::fprintf( stderr, "the raising error check passed an error reply: %s\n", text.c_str() );
			std::abort();
		}
	}
	catch( const KXException & )
	{
		if( text.empty() )
		{
			std::fprintf( stderr, "the raising error check refused a reply the other form passed\n" );
			std::abort();
		}
	}
	// Compared as encodings: NaN equals nothing.
	const std::vector< uint8_t > encoded = KX::json::to_msgpack( result );
	if( KX::json::to_msgpack( KX::json::from_msgpack( encoded ) ) != encoded )
	{
		std::fprintf( stderr, "a decoded result does not survive encoding again\n" );
		std::abort();
	}
	return 0;
}

/*
 * Takes the frame cap from the JSON configuration file and falls back to the default when the file
 * cannot be read or holds no usable value. The result is kept for the life of the process.
 */
#include "server/kx_frame_limits.h"

#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/kx_base_path.h"
#include "Utilities/kx_file_helper.h"

namespace KX
{
namespace main_protocol
{

namespace
{

size_t largeFrameLimitRead()
{
	std::string path;
	if( !BasePath::configFileGet( &path ) )
		return LARGE_FRAME_LIMIT_DEFAULT;
	std::string text;
	try
	{
		text = FileHelper::file2string( path );
	}
	catch( const std::exception & )
	{
		return LARGE_FRAME_LIMIT_DEFAULT;
	}
	// With exceptions switched off, malformed text gives a discarded value, which the object test
	// below turns into the default.
	const nlohmann::json doc = nlohmann::json::parse( text, nullptr, false );
	if( !doc.is_object() )
		return LARGE_FRAME_LIMIT_DEFAULT;
	const auto it = doc.find( "max_frame_bytes" );
	// The length field cannot announce more than 2^32 - 1 bytes.
	if( it == doc.end() || !it->is_number_integer() || it->get< int64_t >() <= 0 )
		return LARGE_FRAME_LIMIT_DEFAULT;
	// Larger values are cut to what the length field can hold: 5000000000 becomes 4294967295.
	const uint64_t v = it->get< uint64_t >();
	return v > UINT32_MAX ? size_t( UINT32_MAX ) : size_t( v );
}

}  // namespace

size_t largeFrameLimit()
{
	static const size_t limit = largeFrameLimitRead();
	return limit;
}

}  // namespace main_protocol
}  // namespace KX

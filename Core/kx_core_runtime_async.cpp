#include "Core/kx_core_runtime_async.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "Utilities/kx_trace.h"

namespace KX
{

namespace
{

// The requested part of the facility's own trace file; "" when it writes elsewhere or the file
// cannot be read.
std::string traceFileRead( KXTrace::TracingFacility &facility, uint64_t offset, bool sized, uint64_t size )
{
	if( !facility.traceFileIsOwn() || !facility.traceFileIsOpen() )
		return {};
	std::ifstream file( facility.traceFilePathGet(), std::ios::binary );
	if( !file )
		return {};
	file.seekg( 0, std::ios::end );
	const std::streamoff end = file.tellg();
	if( end < 0 || offset >= static_cast< uint64_t >( end ) )
		return {};
	// Never more than the file holds, whatever size was asked for.
	uint64_t count = static_cast< uint64_t >( end ) - offset;
	if( sized )
		count = std::min( count, size );
	file.seekg( static_cast< std::streamoff >( offset ) );
	std::string text( static_cast< size_t >( count ), '\0' );
	file.read( &text[ 0 ], static_cast< std::streamsize >( count ) );
	text.resize( static_cast< size_t >( std::max< std::streamsize >( file.gcount(), 0 ) ) );
	return text;
}

}  // namespace

json CoreRuntimeAsync::traceManage( const json &request )
{
	if( !request.is_object() )
		return nullptr;
	KXTrace::TracingFacility &facility = *manageTracingFacility( nullptr );
	json reply;

	if( request.contains( "config_get" ) )
	{
		json levels = json::object();
		for( const auto &group : facility.traceGroupsGet() )
			levels[ group.first ] = KXTrace::traceLevelName( group.second );
		reply[ "config_get" ] = levels;
	}

	const auto set = request.find( "config_set" );
	if( set != request.end() )
	{
		KXTrace::TraceGroupLevels levels;
		// Iterators, not items(): key() of an array or a single value raises, as it should.
		for( auto it = set->begin(); it != set->end(); ++it )
		{
			std::string name = it.key();  // first: a non-object raises here, whatever its value
			levels.emplace_back( std::move( name ), it.value().get< uint32_t >() );
		}
		{
			std::lock_guard< std::mutex > lock( facility.m_mutex );
			facility.traceGroupsApply( levels );
		}
		if( !levels.empty() )
			facility.reopenAndWait();  // the new file's header shows the new levels
	}

	const auto read = request.find( "trace_read" );
	if( read != request.end() )
	{
		uint64_t offset = 0, size = 0;
		bool sized = false;
		if( read->is_object() )
		{
			if( read->contains( "offset" ) )
				offset = read->at( "offset" ).get< uint64_t >();
			if( read->contains( "size" ) )
			{
				size = read->at( "size" ).get< uint64_t >();
				sized = true;
			}
		}
		facility.flushAndWait();
		reply[ "trace_read" ] = traceFileRead( facility, offset, sized, size );
	}
	return reply;
}

}  // namespace KX

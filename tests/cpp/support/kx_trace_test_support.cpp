/*
 * Lets the tracing tests write and remove the configuration file at the path the trace registry
 * itself reports, make a facility of their own, poll with a time limit and pick the record lines
 * out of trace text.
 */
#include "support/kx_trace_test_support.h"

#include <cstdio>
#include <sstream>
#include <thread>

#include "support/kx_test_support.h"

namespace kxtest
{

void traceConfigWrite( const std::string &content )
{
	fileWrite( KXTrace::TraceGroupsRegistry::configPathGet(), content );
}

void traceConfigRemove()
{
	std::remove( KXTrace::TraceGroupsRegistry::configPathGet().c_str() );
}

std::unique_ptr< KXTrace::TracingFacility > facilityMake()
{
	return std::make_unique< KXTrace::TracingFacility >();
}

bool waitUntil( const std::function< bool() > &done, std::chrono::seconds limit )
{
	const auto end = std::chrono::steady_clock::now() + limit;
	while( !done() )
	{
		// The clock is read only after `done` has failed, so `done` is asked at least once even
		// with a limit of zero.
		if( std::chrono::steady_clock::now() > end )
			return false;
		std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
	}
	return true;
}

std::vector< std::string > linesSplit( const std::string &text )
{
	std::vector< std::string > lines;
	std::istringstream in( text );
	std::string line;
	while( std::getline( in, line ) )
		lines.push_back( line );
	return lines;
}

std::vector< std::string > traceRecordLines( const std::string &fileText )
{
	std::vector< std::string > records;
	for( const auto &line : linesSplit( fileText ) )
	{
		// Keeps "[12] a" and "*a" but drops "[<a" and "* a"; the empty test comes first because
		// line[ 0 ] needs a character.
		if( !line.empty() && ( line[ 0 ] == '[' || line[ 0 ] == '*' ) && line.compare( 0, 2, "[<" ) != 0 &&
			line.compare( 0, 2, "* " ) != 0 )
			records.push_back( line );
	}
	return records;
}

}  // namespace kxtest

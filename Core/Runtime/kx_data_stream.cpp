/*
 * Gives the stream interface its defaults: errorReport and cycleFailureReport both end in
 * resultWrite with frame -1, so overriding errorReport redirects both, while failureReport drops
 * its argument.
 */
#include "Core/Runtime/kx_data_stream.h"

#include <thread>
#include <utility>

namespace KX
{

CoreDataStreamIf::~CoreDataStreamIf() = default;

void CoreDataStreamIf::errorReport( json &&error )
{
	resultWrite( std::move( error ), -1 );
}

void CoreDataStreamIf::failureReport( json && )
{
}

void CoreDataStreamIf::cycleFailureReport( json &&error )
{
	errorReport( std::move( error ) );
}

bool CoreDataStreamIf::abortableWait( std::chrono::milliseconds duration )
{
	std::this_thread::sleep_for( duration );
	return true;
}

}  // namespace KX

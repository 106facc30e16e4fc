/*
 * Hands out one shared reporter per process, whose report is an empty object and whose host list
 * is empty.
 */
#include "Core/kx_server_status_reporter.h"

namespace KX
{

std::shared_ptr< CoreServerStatusReporter > CoreServerStatusReporter::acquire( const std::string & )
{
	static std::mutex mx;
	static std::weak_ptr< CoreServerStatusReporter > instance;
	// Held across the check and the creation, so that simultaneous callers get the same instance.
	// The static reference is weak: the reporter goes with its last holder.
	std::lock_guard< std::mutex > lock( mx );
	auto reporter = instance.lock();
	if( !reporter )
	{
		reporter.reset( new CoreServerStatusReporter() );
		instance = reporter;
	}
	return reporter;
}

CoreServerStatusReporter::CoreServerStatusReporter() = default;
CoreServerStatusReporter::~CoreServerStatusReporter() = default;
json CoreServerStatusReporter::reportGet() const { return json::object(); }
std::vector< std::string > CoreServerStatusReporter::hostUrlsGet() const { return {}; }
bool CoreServerStatusReporter::workerRuns() const { return false; }
void CoreServerStatusReporter::start() {}
void CoreServerStatusReporter::workerThread() {}

}  // namespace KX

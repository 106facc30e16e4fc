// The process-wide server status reporter: POSTs a JSON report naming the registered server URLs,
// the start time and the host's system information to "KX_SERVER_PING_URL" every
// "KX_SERVER_PING_INTERVAL" seconds (default 30).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/kx_host_thread.h"
#include "Utilities/kx_http_client.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class CoreServerStatusReporter
{
public:
	// The process's reporter, created on first use (reading the environment then) and living while
	// a caller holds it; appends a non-empty `host_url` to its list and starts its worker when the
	// ping URL is set and the interval positive.
	static std::shared_ptr< CoreServerStatusReporter > acquire( const std::string &host_url );

	// For a server bound to `port`: acquire( "<scheme>://<KX_SERVER_HOSTNAME>:<port>" ), or null
	// when that variable is not set.
	static std::shared_ptr< CoreServerStatusReporter > acquireForServer( const std::string &scheme, int port );

	// Stops the worker; a report in flight is cancelled, not waited for.
	~CoreServerStatusReporter();

	CoreServerStatusReporter( const CoreServerStatusReporter & ) = delete;
	CoreServerStatusReporter &operator=( const CoreServerStatusReporter & ) = delete;

	// The report as it would be sent now.
	json reportGet() const;

	// Registered host URLs, in registration order.
	std::vector< std::string > hostUrlsGet() const;

	// Whether a worker runs.
	bool workerRuns() const;

	// `url` as it may be traced: without user information, query and fragment.
	static std::string urlForTrace( const std::string &url );

	// Longest wait between reports, in seconds: larger intervals are clamped to it.
	static constexpr double kMaxIntervalSec = 1.0e6;

	// Connection time-out of a report, and the cap of its total time-out, in milliseconds.
	static constexpr long kConnectTimeoutMs = 5000;
	static constexpr long kMaxTotalTimeoutMs = 30000;

private:
	CoreServerStatusReporter();

	// Launches the worker when none runs and the configuration allows it; waits for its start.
	// Raises what signalFreeThread raises.
	void start();

	// Body of the worker thread.
	void workerThread();

	std::vector< std::string > m_hostUrls;
	std::string m_pingUrl;
	double m_pingInterval = 30.0;
	std::string m_startTime;
	mutable std::mutex m_mutex;  // host URLs, start hand-shake, stop
	HostThread m_worker;  // under m_mutex
	std::atomic< bool > m_stop{ false };
	std::condition_variable m_cv;
	bool m_started = false;  // the worker recorded the start time; under m_mutex
	HttpClient *m_client = nullptr;  // the worker's client while it exists; under m_mutex
};

}  // namespace KX

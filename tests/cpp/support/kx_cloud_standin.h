// The stand-in cloud model-zoo service (tests/python/cloud_standin.py) run as a child process,
// driven over its control routes.
#pragma once

#include <sys/types.h>

#include <string>

#include "Utilities/kx_json_helper.h"

namespace kxtest
{

class CloudStandin
{
public:
	// Starts the service on a free port of 127.0.0.1, over TLS with a fresh self-signed
	// certificate when `tls` is set; throws std::runtime_error when it does not come up.
	explicit CloudStandin( bool tls = false );
	~CloudStandin();  // closes its input, then waits for its end (killed after 10 s)
	CloudStandin( const CloudStandin & ) = delete;
	CloudStandin &operator=( const CloudStandin & ) = delete;

	int port() const { return m_port; }
	// "http://127.0.0.1:<port>" ("https" with TLS).
	std::string url() const;

	// Serves model `name` as an archive of `files` (see cloud_standin.py for their form).
	void modelSet( const std::string &name, const KX::json &files );
	// Queues scripted replies for requests of `kind` ("check", "download" or "other").
	void script( const std::string &kind, const KX::json &replies );
	// The recorded service requests, oldest first.
	KX::json requests();
	// Forgets models, scripts and records.
	void reset();

private:
	void stop();
	KX::json control( const std::string &route, const KX::json &body, bool post );

	pid_t m_pid = -1;
	int m_in = -1;
	int m_port = 0;
	bool m_tls = false;
};

}  // namespace kxtest

// Runtime-agent test plug-in: device types from the environment and an echo agent.
//
// Device types: KX_TEST_PLUGIN_TYPES="AGENT/TYPE/COUNT[/nolock],...", e.g.
// "T4Z/CPU/2,T4Z/GPU/1,T4Z/FREE/2/nolock"; read once, on the first call of a plug-in function.
// Malformed entries are skipped. Unset or empty: no types.
//
// Echo agent: Forward returns copies of its inputs. Configure reads DEVICE "DeviceType" (default
// "CPU") and "DeviceMask" (default all devices) of the model parameters: each Forward counts as
// running on every device of that type named by the mask.
//
// Triggers: the last component of the model path starts with
//   "create_throw"    createRuntimeAgent throws std::runtime_error "test plug-in: agent creation failed"
//   "create_null"     createRuntimeAgent returns null
//   "configure_throw" Configure throws std::runtime_error "test plug-in: Configure failed"
//   "forward_throw"   Forward throws std::runtime_error "test plug-in: Forward failed"
//   "delay_<N>"       Forward waits N milliseconds before it returns
//
// Device status (getDeviceStatus of a type), JSON:
//   {"agents_created": n, "agents_live": n, "configure_calls": n,   (whole plug-in)
//    "devices": [{"@Index": i, "forward_active": n, "forward_peak": n}, ...]}
//   forward_active: Forward calls running now on device i; forward_peak: the most at one time.
//   A type whose name starts with "BADSTATUS" returns a text that is not JSON.
//
// Variants (exports limited by a linker version script each): kx_runtime_test_plugin (all),
// _noagent (no createRuntimeAgent, freeRuntimeAgent), _notrace (no manageTracingFacility),
// _zero (getNumberOfSupportedDeviceTypes returns 0; the records are still there), _nullrecords
// (getSupportedDeviceTypes returns null; the count is still that of the entries).
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_runtime_agent_if.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( TestPluginAgent );

namespace
{

struct DeviceCounters
{
	std::atomic< int > active{ 0 };
	std::atomic< int > peak{ 0 };
};

struct PluginState
{
	std::vector< KX::RuntimeDeviceType > types;
	std::map< std::string, std::vector< DeviceCounters > > devices;  // by device type name
	std::atomic< long > agentsCreated{ 0 };
	std::atomic< long > agentsLive{ 0 };
	std::atomic< long > configureCalls{ 0 };
};

std::vector< std::string > split( const std::string &text, char separator )
{
	std::vector< std::string > parts;
	std::string part;
	std::istringstream in( text );
	while( std::getline( in, part, separator ) )
		parts.push_back( part );
	return parts;
}

PluginState &state()
{
	static PluginState s;
	static std::once_flag once;
	std::call_once( once, [] {
		const char *spec = std::getenv( "KX_TEST_PLUGIN_TYPES" );
		for( const auto &entry : split( spec ? spec : "", ',' ) )
		{
			const auto fields = split( entry, '/' );
			if( fields.size() < 3 || fields.size() > 4 || fields[ 0 ].empty() || fields[ 1 ].empty() ||
				( fields.size() == 4 && fields[ 3 ] != "nolock" ) )
				continue;
			int count = 0;
			try
			{
				count = std::stoi( fields[ 2 ] );
			}
			catch( ... )
			{
				continue;
			}
			s.types.push_back(
				KX::RuntimeDeviceType{ fields[ 0 ], fields[ 1 ], count, fields.size() == 4, nullptr, nullptr, nullptr, nullptr } );
			auto &counters = s.devices[ fields[ 1 ] ];
			if( count > 0 && counters.size() < static_cast< size_t >( count ) )
				counters = std::vector< DeviceCounters >( static_cast< size_t >( count ) );
		}
	} );
	return s;
}

bool startsWith( const std::string &text, const char *head )
{
	return text.compare( 0, strlen( head ), head ) == 0;
}

class EchoAgent : public KX::RuntimeAgentIf
{
public:
	explicit EchoAgent( const std::string &modelPath ) : m_modelPath( modelPath )
	{
		const std::string name = modelPath.substr( modelPath.find_last_of( '/' ) + 1 );
		m_configureThrow = startsWith( name, "configure_throw" );
		m_forwardThrow = startsWith( name, "forward_throw" );
		if( startsWith( name, "delay_" ) )
			m_delayMs = std::strtol( name.c_str() + 6, nullptr, 10 );
		state().agentsCreated++;
		state().agentsLive++;
	}

	~EchoAgent() override { state().agentsLive--; }

	void Configure( const KX::json &modelParams ) override
	{
		state().configureCalls++;
		if( m_configureThrow )
			throw std::runtime_error( "test plug-in: Configure failed" );
		m_deviceType = KX::jsonGetOptionalValue< std::string >( modelParams, "DEVICE", 0, "DeviceType", "CPU" );
		m_deviceMask = KX::jsonGetOptionalValue< uint64_t >( modelParams, "DEVICE", 0, "DeviceMask", ~uint64_t( 0 ) );
	}

	KX::BasicTensorVector Forward( const KX::BasicTensorVector &inputs ) override
	{
		KX_TRACE_SCOPE( TestPluginAgent, 2, "TestPlugin::Forward" );
		if( m_forwardThrow )
			throw std::runtime_error( "test plug-in: Forward failed" );

		std::vector< DeviceCounters > *counters = nullptr;
		auto found = state().devices.find( m_deviceType );
		if( found != state().devices.end() )
			counters = &found->second;
		auto each = [ & ]( auto fn ) {
			if( counters )
				for( size_t d = 0; d < counters->size() && d < 64; d++ )
					if( m_deviceMask & ( uint64_t( 1 ) << d ) )
						fn( ( *counters )[ d ] );
		};
		each( []( DeviceCounters &c ) {
			const int now = ++c.active;
			int peak = c.peak.load();
			while( now > peak && !c.peak.compare_exchange_weak( peak, now ) )
			{
			}
		} );
		if( m_delayMs > 0 )
			std::this_thread::sleep_for( std::chrono::milliseconds( m_delayMs ) );
		KX::BasicTensorVector outputs( inputs );
		each( []( DeviceCounters &c ) { --c.active; } );

		std::lock_guard< std::mutex > lock( m_outputsMutex );
		m_outputs = outputs;
		return outputs;
	}

	size_t GetOutputTensorCount() override
	{
		std::lock_guard< std::mutex > lock( m_outputsMutex );
		return m_outputs.size();
	}

	KX::BasicTensor GetOutputTensor( size_t index ) override
	{
		std::lock_guard< std::mutex > lock( m_outputsMutex );
		return index < m_outputs.size() ? m_outputs[ index ] : KX::BasicTensor();
	}

	std::string getModelName() const override { return m_modelPath; }

private:
	std::string m_modelPath;
	bool m_configureThrow = false;
	bool m_forwardThrow = false;
	long m_delayMs = 0;
	std::string m_deviceType = "CPU";
	uint64_t m_deviceMask = ~uint64_t( 0 );
	std::mutex m_outputsMutex;
	KX::BasicTensorVector m_outputs;  // of the last Forward
};

std::string statusText( const std::string &deviceTypeName )
{
	if( startsWith( deviceTypeName, "BADSTATUS" ) )
		return "this is not JSON";
	PluginState &s = state();
	KX::json devices = KX::json::array();
	auto found = s.devices.find( deviceTypeName );
	if( found != s.devices.end() )
		for( size_t d = 0; d < found->second.size(); d++ )
			devices.push_back( KX::json{ { "@Index", d }, { "forward_active", found->second[ d ].active.load() },
				{ "forward_peak", found->second[ d ].peak.load() } } );
	return KX::json{ { "agents_created", s.agentsCreated.load() }, { "agents_live", s.agentsLive.load() },
		{ "configure_calls", s.configureCalls.load() }, { "devices", devices } }
		.dump();
}

}  // namespace

#define KX_PLUGIN_EXPORT extern "C" __attribute__( ( visibility( "default" ) ) )

KX_PLUGIN_EXPORT KX::RuntimeAgentIf *createRuntimeAgent( const char *modelPath )
{
	const std::string path( modelPath );
	const std::string name = path.substr( path.find_last_of( '/' ) + 1 );
	if( startsWith( name, "create_throw" ) )
		throw std::runtime_error( "test plug-in: agent creation failed" );
	if( startsWith( name, "create_null" ) )
		return nullptr;
	return std::make_unique< EchoAgent >( path ).release();
}

KX_PLUGIN_EXPORT void freeRuntimeAgent( KX::RuntimeAgentIf *agent )
{
	// The system never hands back what it did not get.
	if( !agent )
		std::abort();
	std::unique_ptr< KX::RuntimeAgentIf > owned( agent );
}

KX_PLUGIN_EXPORT KX::RuntimeDeviceType *getSupportedDeviceTypes()
{
#ifdef KX_TEST_PLUGIN_NULL_RECORDS
	return nullptr;
#endif
	auto &types = state().types;
	return types.empty() ? nullptr : types.data();
}

KX_PLUGIN_EXPORT int32_t getNumberOfSupportedDeviceTypes()
{
#ifdef KX_TEST_PLUGIN_COUNT_ZERO
	state();
	return 0;
#else
	return static_cast< int32_t >( state().types.size() );
#endif
}

KX_PLUGIN_EXPORT char *getDeviceStatus( const char *deviceTypeName )
{
	return strdup( statusText( deviceTypeName ).c_str() );
}

KX_PLUGIN_EXPORT void freeDeviceStatus( char *status )
{
	free( status );
}

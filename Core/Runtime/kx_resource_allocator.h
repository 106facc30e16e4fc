// The process-wide resource allocator: loaded runtime-agent plug-ins, the table of device types
// they offer (with the built-in simulated type "DUMMY" last), one inter-process mutex per device,
// runtime-agent creation and the system information document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Runtime/kx_runtime_agent_if.h"
#include "Utilities/kx_interprocess_mutex.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

// Position of a device type in the allocator's table; the table size means "not found".
struct DeviceTypeIndex
{
	size_t index = 0;
};

inline bool operator==( DeviceTypeIndex a, DeviceTypeIndex b )
{
	return a.index == b.index;
}
inline bool operator!=( DeviceTypeIndex a, DeviceTypeIndex b )
{
	return a.index != b.index;
}
inline bool operator<( DeviceTypeIndex a, DeviceTypeIndex b )
{
	return a.index < b.index;
}

// The mask of devices 0 .. count - 1; all 64 bits from 64 devices on (devices 64 and above are
// never addressable).
constexpr uint64_t deviceMaskAll( size_t count )
{
	return count >= 64 ? ~uint64_t( 0 ) : ( uint64_t( 1 ) << count ) - 1;
}

// Loads every plug-in (a file whose extension is exactly ".kxp") of the folder of the module that
// holds this code, in listing order, and returns the device types they offer. Unloads the
// libraries in `handles` first; appends the handle of every library that opened. Failures to open
// a library or find a function go to the error log. A folder that cannot be listed raises
// std::filesystem::filesystem_error before any library is opened.
std::vector< RuntimeDeviceType > loadPlugins( std::vector< void * > &handles );

// The same for the plug-ins of `folder`.
std::vector< RuntimeDeviceType > loadPlugins( std::vector< void * > &handles, const std::string &folder );

// Takes the tracing facility back from each library and closes it, in list order; empties the list.
void unloadPlugins( std::vector< void * > &handles );

class CoreResourceAllocator
{
public:
	// The singleton, created on first call (plug-ins loaded once then); a failed creation raises
	// and the next call tries again. Destroyed at exit after every singleton created later.
	static CoreResourceAllocator &instance();

	~CoreResourceAllocator();
	CoreResourceAllocator( const CoreResourceAllocator & ) = delete;
	CoreResourceAllocator &operator=( const CoreResourceAllocator & ) = delete;

	// Loads the plug-ins and builds the table and device mutexes; does nothing while a plug-in
	// library is held.
	void rescan();

	// The first entry matching (agent, type), agent "Default" read as "T4Z", or any entry of type
	// "DUMMY" when "DUMMY" is asked for; the table size when none matches.
	DeviceTypeIndex deviceTypeFromName( const std::string &agentName, const std::string &deviceTypeName ) const;

	// Whether the index lies inside the table.
	bool deviceTypeValid( DeviceTypeIndex type ) const;

	// The entry's device type name; "" for an invalid index.
	std::string deviceNameFromType( DeviceTypeIndex type ) const;

	// The type's device mutexes (owned by the allocator); null for an invalid index.
	std::vector< InterprocessMutex > *deviceVectorGet( DeviceTypeIndex type );

	// Number of devices of the type; 0 for an invalid index.
	size_t deviceCount( DeviceTypeIndex type ) const;

	// A new agent for the model, owned by the caller: the plug-in's when the type has agent
	// functions, else a RuntimeAgentDummy. Raises BadParameter for an invalid index, OperationFailed
	// when the plug-in returns no agent; the plug-in's own exceptions pass unchanged.
	RuntimeAgentIf *createRuntimeAgent( DeviceTypeIndex type, const std::string &modelPath );

	// Opens one inter-process mutex per device of every table entry.
	void deviceEnumerate();

	// Takes every device of the mask for the calling thread, in ascending order, waiting up to
	// `timeoutMs` per device (0: one try; negative, or a deadline too far to represent: no limit).
	// True when all are held; false when one was busy or timed out, with nothing of the mask held.
	// Raises BadParameter for a type without devices or a mask naming devices that do not exist,
	// std::runtime_error "Fail to acquire mutex '<name>': ..." for other lock failures. A type
	// without device locking gives true at once.
	bool deviceLock( DeviceTypeIndex type, uint64_t mask, double timeoutMs );

	// Releases the devices of the mask held by the calling thread, in descending order; bits beyond
	// the device count are ignored. Raises BadParameter for a type without devices.
	void deviceUnlock( DeviceTypeIndex type, uint64_t mask );

	// {"Devices": {"<agent>/<type>": status, ...}, "Software Version": "0.10.0"}: the plug-ins'
	// status JSON (each read with the whole type locked) and the simulated devices' indices.
	json systemInfo();

private:
	CoreResourceAllocator();

	std::vector< void * > m_pluginHandles;
	std::vector< RuntimeDeviceType > m_deviceTypes;
	std::vector< std::vector< InterprocessMutex > > m_devices;
};

}  // namespace KX

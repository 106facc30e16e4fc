/*
 * Loads runtime plug-ins from the folder of its own module, builds a table of device types from
 * them and guards the devices with named mutexes. `rescan` fills the type table and the mutex
 * table in step, so one DeviceTypeIndex serves both. Callers turn names into an index, lock a
 * group by bit mask, use the devices and unlock from the same thread. The function pointers in the
 * type table lead into the plug-in libraries, which therefore stay open until the destructor. The
 * system report takes the same locks while it queries a plug-in.
 */
#include "Core/Runtime/kx_resource_allocator.h"

#include <dlfcn.h>
#include <errno.h>
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "Core/Runtime/kx_runtime_agent.h"
#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_file_logger.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_shared_library_handler.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreResourceAllocator );

namespace fs = std::filesystem;

namespace KX
{

namespace
{

// The folder of the file that holds this code, absolute. Taken when the module loads: the dynamic
// loader keeps the name the module was opened by, which may be relative to the folder current then.
std::string moduleFolderFind()
{
	try
	{
		std::string folder;
		FileHelper::module_path( &folder, nullptr, false );
		// A program started through PATH is named without a folder.
		if( folder.empty() )
			FileHelper::module_path( &folder, nullptr, true );
		fs::path path = fs::absolute( folder ).lexically_normal();
		// A trailing slash leaves the path without a file name, so "/opt/kx/" becomes "/opt/kx";
		// the root "/" has no relative part and is kept.
		if( !path.has_filename() && path.has_relative_path() )
			path = path.parent_path();
		return path.string();
	}
	catch( ... )
	{
		// Called from a static initializer, where an escaping exception would end the program
		// while the module loads.
		return "";
	}
}

const std::string s_moduleFolder = moduleFolderFind();

constexpr const char *kSoftwareVersion[] = { "0", "10", "0" };
constexpr const char *kPluginExtension = ".kxp";
constexpr const char *kDummyName = "DUMMY";
constexpr int32_t kDummyDevices = 3;

// Writes a line to the module's error log; the text is data, never a format.
void errorLogWrite( const std::string &line ) noexcept
{
	try
	{
		FileLogger::get_FileLogger()._log( "%s", line.c_str() );
	}
	catch( ... )
	{
		// A log that cannot be written changes nothing here.
	}
}

// Looks up an exported function; a missing one is logged and gives null.
template< typename Fn >
Fn pluginFunctionFind( void *handle, const char *name, const std::string &path )
{
	// A null result is not fatal here: the caller decides which functions it can do without.
	void *symbol = dlsym( handle, name );
	if( !symbol )
		errorLogWrite( fmt::format( "Failed to load function '{}' from plugin '{}'\n", name, path ) );
	return reinterpret_cast< Fn >( symbol );
}

std::string deviceMutexName( const std::string &deviceTypeName, size_t device )
{
	// Type "X1" and device 2 give "kx_mutex_X1_2". The agent's name is not part of it, so two
	// agents that offer the same device type lock the same devices.
	return "kx_mutex_" + deviceTypeName + "_" + std::to_string( device );
}

// Whether the calling thread holds the mutex (glibc keeps the holder's thread id in it).
bool heldByCaller( pthread_mutex_t *mutex )
{
	// A relaxed load is enough, because only the calling thread can make the owner equal to its
	// own id; any other value means "not mine", however stale.
	return mutex && __atomic_load_n( &mutex->__data.__owner, __ATOMIC_RELAXED ) == gettid();
}

// Unlocks a mutex the calling thread holds; others are left alone (unlocking them would fail).
void unlockIfHeld( pthread_mutex_t *mutex )
{
	if( heldByCaller( mutex ) )
		pthread_mutex_unlock( mutex );
}

// One attempt to take a device: 0 tries once, a negative time-out waits without limit, a positive
// one until a real-time deadline; a deadline that cannot be represented waits without limit.
int deviceMutexTake( pthread_mutex_t *mutex, double timeoutMs )
{
	if( timeoutMs == 0 )
		return pthread_mutex_trylock( mutex );
	// Written as a negation so that NaN, which fails each comparison, also lands in the unlimited
	// wait.
	if( !( timeoutMs > 0 ) )
		return pthread_mutex_lock( mutex );

	timespec deadline{};
	// `pthread_mutex_timedlock` expects an absolute time on the real-time clock, so the deadline
	// has to start from that clock and not from a steady one.
	clock_gettime( CLOCK_REALTIME, &deadline );
	const double seconds = std::floor( timeoutMs * 0.001 );
	// The two spare seconds leave room for the carry below and for rounding in the conversion to
	// double.
	const double secondsLeft =
		static_cast< double >( std::numeric_limits< time_t >::max() - deadline.tv_sec ) - 2.0;
	if( !( seconds < secondsLeft ) )
		return pthread_mutex_lock( mutex );
	// Whole seconds and the rest are added apart: 2500.5 ms gives 2 s and 500500000 ns.
	deadline.tv_sec += static_cast< time_t >( seconds );
	deadline.tv_nsec += static_cast< long >( ( timeoutMs - seconds * 1000.0 ) * 1000000.0 );
	// The call rejects a nanosecond part of a full second or more. With 700000000 ns on the clock,
	// the example above reaches 1200500000, which becomes one more second and 200500000 ns.
	if( deadline.tv_nsec > 999999999 )
	{
		deadline.tv_sec += 1;
		deadline.tv_nsec -= 1000000000;
	}
	return pthread_mutex_timedlock( mutex, &deadline );
}

}  // namespace

std::vector< RuntimeDeviceType > loadPlugins( std::vector< void * > &handles )
{
	return loadPlugins( handles, s_moduleFolder );
}

std::vector< RuntimeDeviceType > loadPlugins( std::vector< void * > &handles, const std::string &folder )
{
	// Device types from an earlier load hold pointers into these libraries and must not be used
	// after this.
	if( !handles.empty() )
		unloadPlugins( handles );
	std::vector< RuntimeDeviceType > types;

	// The whole listing first: a listing failure leaves no library open.
	std::vector< std::string > candidates;
	// Throws when the folder cannot be read. The order of entries is unspecified, so a type's
	// index may differ between runs and is no lasting identifier.
	for( const auto &entry : fs::directory_iterator( folder ) )
		if( entry.path().extension() == kPluginExtension )
			candidates.push_back( entry.path().string() );

	for( const auto &path : candidates )
	{
		// RTLD_NOW resolves all symbols at once, so a plug-in with an unmet dependency fails here
		// and is skipped, not at its first call.
		void *handle = dlopen( path.c_str(), RTLD_NOW );
		if( !handle )
		{
			errorLogWrite( fmt::format( "Failed to load plugin library '{}'\n", path ) );
			continue;
		}
		// Recorded before the plug-in is called, so the caller can still unload the library if a
		// later step throws.
		handles.push_back( handle );

		const auto createAgent = pluginFunctionFind< CreateRuntimeAgentFn >( handle, "createRuntimeAgent", path );
		const auto freeAgent = pluginFunctionFind< FreeRuntimeAgentFn >( handle, "freeRuntimeAgent", path );
		const auto typesGet =
			pluginFunctionFind< GetSupportedDeviceTypesFn >( handle, "getSupportedDeviceTypes", path );
		const auto countGet =
			pluginFunctionFind< GetNumberOfSupportedDeviceTypesFn >( handle, "getNumberOfSupportedDeviceTypes", path );
		const auto statusGet = pluginFunctionFind< GetDeviceStatusFn >( handle, "getDeviceStatus", path );
		const auto statusFree = pluginFunctionFind< FreeDeviceStatusFn >( handle, "freeDeviceStatus", path );
		// Without both functions there are no types to list; the library stays open and is closed
		// with the others.
		if( !typesGet || !countGet )
			continue;

		const int32_t count = countGet();
		const RuntimeDeviceType *records = typesGet();
		// A positive count without records offers nothing.
		if( count > 0 && records )
			for( int32_t i = 0; i < count; i++ )
			{
				// The record is copied and its function pointers are then set from the lookups
				// above, so a function that was not found is null in the table.
				RuntimeDeviceType type = records[ i ];
				type.createRuntimeAgent = createAgent;
				type.freeRuntimeAgent = freeAgent;
				type.getDeviceStatus = statusGet;
				type.freeDeviceStatus = statusFree;
				types.push_back( std::move( type ) );
			}

		SharedLibraryHandler library{ handle, path.c_str() };
		// The counterpart is the call with false in `unloadPlugins`, which has to succeed before
		// the library may be closed.
		tracingConfigure( library, true );
	}
	return types;
}

void unloadPlugins( std::vector< void * > &handles )
{
	for( void *handle : handles )
	{
		SharedLibraryHandler library{ handle, "" };
		try
		{
			tracingConfigure( library, false );
		}
		catch( ... )
		{
			// The facility may still point into the library: it stays loaded.
			continue;
		}
		dlclose( handle );
	}
	// Also forgets a library that was left loaded, so no later call tries to close it again.
	handles.clear();
}

CoreResourceAllocator &CoreResourceAllocator::instance()
{
	static CoreResourceAllocator allocator;
	return allocator;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] static const bool s_allocatorMadeAtImport = ForkGuard::objectMaker( [] { CoreResourceAllocator::instance(); } );

CoreResourceAllocator::CoreResourceAllocator()
{
	KX_TRACE_SCOPE( CoreResourceAllocator, 2, "CoreResourceAllocator::constructor" );
	// Created before the allocator, the error log outlives it: unloading may still write to it.
	FileLogger::get_FileLogger();
	try
	{
		rescan();
	}
	catch( ... )
	{
		// The destructor does not run for an object whose constructor threw, so the mutexes and
		// libraries are released here before the error goes on.
		m_devices.clear();
		unloadPlugins( m_pluginHandles );
		throw;
	}
}

// Locks of this thread are released first, then mappings still held elsewhere are marked to be
// kept; both must happen before `m_devices.clear()` destroys the mutex objects.
CoreResourceAllocator::~CoreResourceAllocator()
{
	for( auto &devices : m_devices )
		for( auto &device : devices )
		{
			unlockIfHeld( device.mutexGet() );
			// Threads of runtimes still alive at the process's end may hold devices.
			device.mappingKeepIfHeld();
		}
	unloadPlugins( m_pluginHandles );
	m_devices.clear();
	m_deviceTypes.clear();
}

void CoreResourceAllocator::rescan()
{
	// Once plug-ins are loaded a further call changes nothing, which keeps the indexes and mutexes
	// already handed out valid.
	if( !m_pluginHandles.empty() )
		return;
	m_deviceTypes = loadPlugins( m_pluginHandles );
	// Added last, so it exists even without plug-ins. Its null functions lead `createRuntimeAgent`
	// to the dummy agent and `systemInfo` to the plain index list.
	m_deviceTypes.push_back(
		RuntimeDeviceType{ kDummyName, kDummyName, kDummyDevices, false, nullptr, nullptr, nullptr, nullptr } );
	deviceEnumerate();
}

DeviceTypeIndex CoreResourceAllocator::deviceTypeFromName(
	const std::string &agentName, const std::string &deviceTypeName ) const
{
	const std::string agent = agentName == "Default" ? "T4Z" : agentName;
	for( size_t i = 0; i < m_deviceTypes.size(); i++ )
	{
		const auto &type = m_deviceTypes[ i ];
		// The first match wins when two plug-ins offer the same pair. The second condition ignores
		// the agent's name, so "DUMMY" is found under any agent.
		if( ( type.runtimeAgentName == agent && type.deviceTypeName == deviceTypeName ) ||
			( type.deviceTypeName == kDummyName && deviceTypeName == kDummyName ) )
			return DeviceTypeIndex{ i };
	}
	// One past the last entry serves as "unknown": with three types it is 3, which
	// `deviceTypeValid` rejects.
	return DeviceTypeIndex{ m_deviceTypes.size() };
}

bool CoreResourceAllocator::deviceTypeValid( DeviceTypeIndex type ) const
{
	return type.index < m_deviceTypes.size();
}

std::string CoreResourceAllocator::deviceNameFromType( DeviceTypeIndex type ) const
{
	return deviceTypeValid( type ) ? m_deviceTypes[ type.index ].deviceTypeName : std::string();
}

std::vector< InterprocessMutex > *CoreResourceAllocator::deviceVectorGet( DeviceTypeIndex type )
{
	// The pointer leads into the allocator's own table; the caller must not delete it or keep it
	// past the allocator's life.
	return type.index < m_devices.size() ? &m_devices[ type.index ] : nullptr;
}

size_t CoreResourceAllocator::deviceCount( DeviceTypeIndex type ) const
{
	return type.index < m_devices.size() ? m_devices[ type.index ].size() : 0;
}

RuntimeAgentIf *CoreResourceAllocator::createRuntimeAgent( DeviceTypeIndex type, const std::string &modelPath )
{
	KX_TRACE_SCOPE( CoreResourceAllocator, 2, "CoreResourceAllocator::createRuntimeAgent" );
	if( !deviceTypeValid( type ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"CoreResourceAllocator: not supported device type " + std::to_string( type.index ) );

	const RuntimeDeviceType &entry = m_deviceTypes[ type.index ];
	// Both functions are required, since an agent that could not be freed must not be created; if
	// either is missing, the dummy agent is used.
	if( entry.createRuntimeAgent && entry.freeRuntimeAgent )
	{
		RuntimeAgentIf *agent = entry.createRuntimeAgent( modelPath.c_str() );
		if( !agent )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
				"CoreResourceAllocator: runtime agent plug-in returned no agent for model '" + modelPath + "'" );
		// Until the wrapper exists nothing else would free the plug-in's agent. After that the
		// wrapper carries the free function, and the caller owns the wrapper through the raw
		// pointer returned.
		try
		{
			return std::make_unique< RuntimeAgentExternal >( entry.freeRuntimeAgent, agent ).release();
		}
		catch( ... )
		{
			entry.freeRuntimeAgent( agent );
			throw;
		}
	}
	return std::make_unique< RuntimeAgentDummy >( modelPath ).release();
}

void CoreResourceAllocator::deviceEnumerate()
{
	// Kept the same length as the type table, because both are read with one index.
	m_devices.resize( m_deviceTypes.size() );
	for( size_t t = 0; t < m_deviceTypes.size(); t++ )
	{
		const RuntimeDeviceType &type = m_deviceTypes[ t ];
		std::vector< InterprocessMutex > devices;
		// A negative count becomes zero; the cast alone would turn it into a huge size. Such a
		// type keeps its index but cannot be locked.
		const size_t count = type.numDevices > 0 ? static_cast< size_t >( type.numDevices ) : 0;
		devices.reserve( count );
		for( size_t d = 0; d < count; d++ )
			devices.emplace_back( deviceMutexName( type.deviceTypeName, d ) );
		m_devices[ t ] = std::move( devices );
	}
}

// The devices of a type that has some; raises the unsupported-type error otherwise.
static std::vector< InterprocessMutex > &lockableDevices(
	std::vector< std::vector< InterprocessMutex > > &devices, DeviceTypeIndex type, const char *file,
	const char *line, const char *function )
{
	// A type without devices is refused here although `deviceTypeValid` accepts it.
	if( type.index >= devices.size() || devices[ type.index ].empty() )
		ErrorHandling::errorAdd( file, line, function, ErrorType::Error, KXErrorID::BadParameter,
			"CoreResourceAllocator: not supported device type " + std::to_string( type.index ) );
	return devices[ type.index ];
}

// Takes the whole group or nothing. The time-out applies to each device in turn, so three devices
// at 1000 ms each can wait almost 3 s in total.
bool CoreResourceAllocator::deviceLock( DeviceTypeIndex type, uint64_t mask, double timeoutMs )
{
	KX_TRACE_SCOPE( CoreResourceAllocator, 2, "CoreResourceAllocator::deviceLock", "type = %d, mask = %llu",
		static_cast< int >( type.index ), static_cast< unsigned long long >( mask ) );
	auto &devices = lockableDevices( m_devices, type, KX_LOCATION );
	const RuntimeDeviceType &entry = m_deviceTypes[ type.index ];
	if( entry.noDeviceLocking )
		return true;
	// Checked before the first lock, so a bad mask has nothing to undo: with three devices, mask 9
	// is refused because bit 3 names no device.
	if( ( mask & ~deviceMaskAll( devices.size() ) ) != 0 )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"CoreResourceAllocator: device mask " + std::to_string( mask ) + " specifies non existent devices" );

	uint64_t taken = 0;
	// Devices are taken in ascending order by each caller, so two overlapping groups cannot block
	// each other by holding what the other waits for. The bound of 64 is the width of the mask.
	for( size_t d = 0; d < devices.size() && d < 64; d++ )
	{
		const uint64_t bit = uint64_t( 1 ) << d;
		if( ( mask & bit ) == 0 )
			continue;
		pthread_mutex_t *mutex = devices[ d ].mutexGet();
		const int rc = deviceMutexTake( mutex, timeoutMs );
		if( rc == 0 )
			taken |= bit;
		else if( rc == EOWNERDEAD )
		{
			// The former holder died with the lock, and this thread now owns it. Unless it is
			// marked consistent, the mutex becomes permanently unusable at the next unlock.
			pthread_mutex_consistent( mutex );
			taken |= bit;
		}
		else if( rc == EBUSY || rc == ETIMEDOUT )
		{
			// Gives back only what this call took; the device that was busy is not in `taken`.
			deviceUnlock( type, taken );
			return false;
		}
		else
		{
			deviceUnlock( type, taken );
			// pthread returns its error instead of setting errno.
			errno = rc;
			InterprocessMutex::systemErrorThrow( "Fail to acquire mutex", deviceMutexName( entry.deviceTypeName, d ) );
		}
	}
	return true;
}

void CoreResourceAllocator::deviceUnlock( DeviceTypeIndex type, uint64_t mask )
{
	KX_TRACE_SCOPE( CoreResourceAllocator, 2, "CoreResourceAllocator::deviceUnlock", "type = %d, mask = %llu",
		static_cast< int >( type.index ), static_cast< unsigned long long >( mask ) );
	auto &devices = lockableDevices( m_devices, type, KX_LOCATION );
	if( m_deviceTypes[ type.index ].noDeviceLocking )
		return;
	// Goes down from the last device, the reverse of locking; testing before the decrement lets
	// the unsigned index end at 0 without wrapping. Bits beyond the devices are ignored, and a
	// call from a thread that does not hold the locks releases nothing.
	for( size_t d = std::min< size_t >( devices.size(), 64 ); d-- > 0; )
		if( mask & ( uint64_t( 1 ) << d ) )
			unlockIfHeld( devices[ d ].mutexGet() );
}

json CoreResourceAllocator::systemInfo()
{
	KX_TRACE_SCOPE( CoreResourceAllocator, 2, "CoreResourceAllocator::systemInfo" );
	json info = json::object();
	info[ "Software Version" ] =
		fmt::format( "{}.{}.{}", kSoftwareVersion[ 0 ], kSoftwareVersion[ 1 ], kSoftwareVersion[ 2 ] );
	// Stays null when no type has devices; the first key written below turns it into an object.
	info[ "Devices" ] = nullptr;

	for( size_t t = 0; t < m_deviceTypes.size(); t++ )
	{
		const size_t count = deviceCount( DeviceTypeIndex{ t } );
		if( count < 1 )
			continue;
		const RuntimeDeviceType &entry = m_deviceTypes[ t ];
		const std::string key = entry.runtimeAgentName + "/" + entry.deviceTypeName;
		if( entry.getDeviceStatus && entry.freeDeviceStatus )
		{
			const DeviceTypeIndex type{ t };
			const uint64_t all = deviceMaskAll( count );
			// A negative time-out waits without limit, so for a type with locking the report
			// blocks until all its devices are free.
			deviceLock( type, all, -1 );
			// Starts as null so that the handler can tell whether the plug-in had returned a text
			// before the failure.
			char *text = nullptr;
			try
			{
				text = entry.getDeviceStatus( entry.deviceTypeName.c_str() );
				info[ "Devices" ][ key ] = JsonHelper::parse( text ? text : "", KX_LOCATION );
			}
			catch( ... )
			{
				// A failed query or parse must still return the text to the plug-in that allocated
				// it and release the devices, or later callers would wait for them.
				if( text )
					entry.freeDeviceStatus( text );
				deviceUnlock( type, all );
				throw;
			}
			if( text )
				entry.freeDeviceStatus( text );
			deviceUnlock( type, all );
		}
		else if( entry.deviceTypeName == kDummyName )
		{
			// Three simulated devices give entries with "@Index" 0, 1 and 2. A plug-in type that
			// lacks the status functions gets no entry at all.
			json devices = json::array();
			for( size_t d = 0; d < count; d++ )
				devices.push_back( json{ { "@Index", d } } );
			info[ "Devices" ][ key ] = std::move( devices );
		}
	}
	return info;
}

}  // namespace KX

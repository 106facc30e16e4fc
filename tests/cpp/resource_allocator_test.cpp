// The plug-in loader, the resource allocator, device locks and system information.
//
// The allocator loads the plug-ins beside its program once per process: tests that need plug-ins
// copy this program into a folder of their own with the plug-ins and run the "allocatorProbe"
// scenario there, which answers a list of commands. Tests on the simulated "DUMMY" devices share
// them with every process of the host (CTest resource lock kx_dummy_devices); tests with device
// types of their own name them after this process and remove their shared-memory objects.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_resource_allocator.h"
#include "Utilities/kx_file_logger.h"
#include "Utilities/kx_trace.h"
#include "support/kx_test_support.h"

using namespace KX;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

const std::string kPluginDir = KX_TEST_PLUGIN_DIR;
const std::string kPluginGroup = "TestPluginAgent";  // the test plug-in's trace group
// The variable holds a comma-separated list of AGENT/TYPE/COUNT entries, with an optional
// "/nolock" at the end. For example "ACME/FREE/4/nolock" offers four devices of type FREE that are
// not locked.
const char *const kTypesVariable = "KX_TEST_PLUGIN_TYPES";

std::string pluginFile( const std::string &variant )
{
	return kPluginDir + "/" + variant + ".kxp";
}

void pluginCopy( const std::string &variant, const std::string &folder, const std::string &name )
{
	// copy_file without options raises when the target exists, so a name can be used once per
	// folder.
	fs::copy_file( pluginFile( variant ), folder + "/" + name );
}

// A device-type name of this process, made unique by a tag.
std::string ownTypeName( const std::string &tag )
{
	// Process 1234 with tag "A" gives "KXT1234A". Shared-memory objects are visible to the whole
	// host, so test processes running side by side need different type names.
	return "KXT" + std::to_string( getpid() ) + tag;
}

// Removes the device mutexes of a type when the test ends.
class DeviceObjects
{
public:
	// The count must match the device count given to the plug-in for this type; a smaller one
	// would leave objects behind after the test.
	DeviceObjects( const std::string &typeName, size_t count ) : m_typeName( typeName ), m_count( count ) {}
	~DeviceObjects()
	{
		// Shared-memory objects outlive the processes that used them. An object that was never
		// created makes shm_unlink fail, and that result is ignored, so a test may end before the
		// probe made them.
		for( size_t i = 0; i < m_count; i++ )
			::shm_unlink( name( i ).c_str() );
	}
	// A copy would remove the objects when it is destroyed, possibly while the test still uses
	// them.
	DeviceObjects( const DeviceObjects & ) = delete;
	// This must spell the name the allocator gives its device mutexes: type "KXT1234A" and device
	// 1 give "kx_mutex_KXT1234A_1". The heldElsewhere and breakMutex commands depend on it too.
	std::string name( size_t i ) const { return "kx_mutex_" + m_typeName + "_" + std::to_string( i ); }

private:
	std::string m_typeName;
	size_t m_count;
};

// Kills a child that is still running when the limit is reached, so no test waits for ever.
class ChildTimeLimit
{
public:
	// The pid is copied into the thread, which therefore does not touch the Child object. Declare
	// the limit after its child, so that it is destroyed first.
	ChildTimeLimit( const kxtest::Child &child, std::chrono::seconds limit = std::chrono::seconds( 60 ) )
		: m_thread( [ this, pid = child.pid(), limit ] {
			  std::unique_lock< std::mutex > lock( m_mutex );
			  // wait_for returns the value of the predicate, so false means the limit passed with
			  // the test still busy. The predicate also covers spurious wake-ups and a flag set
			  // before the wait began.
			  if( !m_condition.wait_for( lock, limit, [ this ] { return m_done; } ) )
				  ::kill( pid, SIGKILL );
		  } )
	{
	}
	~ChildTimeLimit()
	{
		{
			// The flag changes under the mutex, so the change cannot fall between the thread's
			// test of the flag and its going to sleep, where the notification would be lost.
			std::lock_guard< std::mutex > lock( m_mutex );
			m_done = true;
		}
		m_condition.notify_all();
		// The notification ends the wait early, so the join does not last until the limit. Without
		// the join, destroying the running std::thread would end the program.
		m_thread.join();
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_condition;
	bool m_done = false;
	// Members are initialised in declaration order. The thread uses the mutex, the condition and
	// the flag at once, so it has to stay last.
	std::thread m_thread;
};

// Matches may overlap, because the search goes on one character after the last hit: "aa" is found
// twice in "aaa".
size_t occurrences( const std::string &text, const std::string &part )
{
	size_t count = 0;
	for( size_t at = text.find( part ); at != std::string::npos; at = text.find( part, at + 1 ) )
		count++;
	return count;
}

// The whole log is returned, so the loader tests, which share it within a process, count lines
// that name their own temporary folder.
std::string errorLogText()
{
	return kxtest::fileRead( FileLogger::get_FileLogger().pathGet() );
}

bool groupRegistered( const std::string &name )
{
	for( const auto &group : manageTracingFacility( nullptr )->traceGroupsGet() )
		if( group.first == name )
			return true;
	return false;
}

bool libraryLoaded( const std::string &path )
{
	// RTLD_NOLOAD gives a handle only when the library is already in the process, so asking does
	// not load it.
	void *handle = dlopen( path.c_str(), RTLD_NOW | RTLD_NOLOAD );
	if( !handle )
		return false;
	// A successful dlopen adds a reference even with RTLD_NOLOAD. Were it kept, a later unload
	// would leave the library in memory.
	dlclose( handle );
	return true;
}

// Whether another thread finds the named device mutex taken.
bool heldElsewhere( const std::string &mutexName )
{
	// The attempt is made on a new thread because the mutex belongs to the thread that locked it.
	// The join makes reading the result afterwards safe from a data race.
	bool busy = false;
	std::thread( [ & ] {
		InterprocessMutex mutex( mutexName );
		const int rc = pthread_mutex_trylock( mutex.mutexGet() );
		busy = rc == EBUSY;
		if( rc == 0 || rc == EOWNERDEAD )
			pthread_mutex_unlock( mutex.mutexGet() );
	} ).join();
	return busy;
}

// Splits at each bar and keeps empty fields: "|DUMMY" gives "" and "DUMMY", and an empty text
// gives one empty field. There is no escape for a bar, so arguments such as the JSON parameters
// must not contain one.
std::vector< std::string > fields( const std::string &text )
{
	std::vector< std::string > parts;
	size_t start = 0;
	for( size_t bar; ( bar = text.find( '|', start ) ) != std::string::npos; start = bar + 1 )
		parts.push_back( text.substr( start, bar - start ) );
	// The rest after the last bar is added even when empty, so the result has one field more than
	// there are bars.
	parts.push_back( text.substr( start ) );
	return parts;
}

// Leaves the named device mutex not recoverable: a holder ends without releasing it, and the next
// owner releases it without marking it consistent.
void mutexBreak( const std::string &mutexName )
{
	// Opened before the fork, so parent and child work on the same shared mutex.
	InterprocessMutex mutex( mutexName );
	const pid_t pid = fork();
	if( pid == 0 )
	{
		pthread_mutex_lock( mutex.mutexGet() );
		// _exit ends the child with the mutex still held, and skips the exit handlers and static
		// destructors it inherited from the parent.
		_exit( 0 );
	}
	// Once the child is gone the lock below reports EOWNERDEAD; without this wait the parent could
	// lock first and find nothing wrong.
	waitpid( pid, nullptr, 0 );
	// POSIX makes a robust mutex unusable when it is unlocked in this state without
	// pthread_mutex_consistent. Later lock attempts return ENOTRECOVERABLE, which
	// LockingOfPluginTypes expects to see.
	if( pthread_mutex_lock( mutex.mutexGet() ) == EOWNERDEAD )
		pthread_mutex_unlock( mutex.mutexGet() );
}

// Runs one "echo" command: an agent of type `index` for `model`, configured with `params`,
// forwarding a frame on `threads` threads at once; the type's status before the agent is freed.
json echoRun( CoreResourceAllocator &allocator, size_t index, const std::string &model, const std::string &params,
	int threads )
{
	// The unique_ptr frees the agent also when Configure or the parsing raises. The exception then
	// passes to the scenario, which turns it into an error answer.
	std::unique_ptr< RuntimeAgentIf > agent( allocator.createRuntimeAgent( DeviceTypeIndex{ index }, model ) );
	agent->Configure( json::parse( params ) );
	BasicTensorVector inputs;
	// Three elements of one byte each, the exact size of the "abc" copied in below.
	inputs.emplace_back( 0, "frame", std::vector< size_t >{ 3 }, KX_UINT8 );
	std::memcpy( inputs[ 0 ].data(), "abc", 3 );
	std::vector< std::thread > workers;
	// Sized before the threads start, so the vector does not move while they run. Each thread
	// writes its own element, which needs no lock.
	std::vector< std::string > results( static_cast< size_t >( threads ) );
	for( int t = 0; t < threads; t++ )
		workers.emplace_back( [ &, t ] {
			// An exception leaving a thread function would end the program, so its text becomes
			// the thread's result.
			try
			{
				const auto outputs = agent->Forward( inputs, nullptr );
				// Counts as an echo only with a single output that has the name and the three
				// bytes of the input.
				results[ t ] = outputs.size() == 1 && outputs[ 0 ].byte_size() == 3 &&
						std::memcmp( outputs[ 0 ].data(), "abc", 3 ) == 0 && outputs[ 0 ].name() == "frame"
					? "echo"
					: "other";
			}
			catch( const std::exception &e )
			{
				results[ t ] = e.what();
			}
		} );
	// The results are complete only after all threads have ended.
	for( auto &w : workers )
		w.join();
	// The agent part of the key is fixed, so this works for types that the plug-in offers under
	// the agent name "T4Z".
	const std::string key = "T4Z/" + allocator.deviceNameFromType( DeviceTypeIndex{ index } );
	// The status is read while the agent still exists, which is why the caller sees agents_live as
	// 1.
	return json{ { "results", results }, { "status", allocator.systemInfo()[ "Devices" ][ key ] },
		{ "outputs", agent->GetOutputTensorCount() } };
}

// Keeps an agent until process exit in a singleton created after the allocator, as the agent
// cache does: the allocator, and with it the plug-in, must outlive it.
void agentKeepToExit( std::unique_ptr< RuntimeAgentIf > agent )
{
	// The argument was made through the allocator, so this static is constructed after it. Statics
	// are destroyed in reverse order, hence the kept agents go first, while the plug-in code they
	// need is still loaded.
	static std::vector< std::unique_ptr< RuntimeAgentIf > > kept;
	kept.push_back( std::move( agent ) );
}

}  // namespace

// Answers its commands in order with a JSON array printed at the end, one element per command;
// a command that raises gives {"error": text}. Commands:
//   chdir=DIR  index=AGENT|TYPE  name=I  info  lock=I|MASK|TIMEOUT  unlock=I|MASK  agent=I|MODEL
//   echo=I|MODEL|PARAMS|THREADS  keep=I|MODEL  heldElsewhere=MUTEX  breakMutex=MUTEX  loaded=PATH
//   group=NAME  log
KX_CHILD_SCENARIO( allocatorProbe )
{
	json answers = json::array();
	for( const auto &command : args )
	{
		// Only the first '=' separates, so an argument may contain more of them. Without one, the
		// whole command is the verb.
		const auto eq = command.find( '=' );
		const std::string verb = command.substr( 0, eq );
		// A command without an argument gets one empty field, so arg.at( 0 ) works for it too.
		const auto arg = fields( eq == std::string::npos ? "" : command.substr( eq + 1 ) );
		try
		{
			// A missing field makes at() raise and a field that is no number makes stoul raise.
			// Both are caught below and become the error answer of this command alone.
			auto index = [ & ]( size_t i ) { return DeviceTypeIndex{ std::stoul( arg.at( i ) ) }; };
			if( verb == "chdir" )
				answers.push_back( ::chdir( arg.at( 0 ).c_str() ) == 0 );
			else if( verb == "index" )
				answers.push_back( CoreResourceAllocator::instance().deviceTypeFromName( arg.at( 0 ), arg.at( 1 ) ).index );
			else if( verb == "name" )
				answers.push_back( CoreResourceAllocator::instance().deviceNameFromType( index( 0 ) ) );
			else if( verb == "info" )
				answers.push_back( CoreResourceAllocator::instance().systemInfo() );
			else if( verb == "lock" )
				answers.push_back( CoreResourceAllocator::instance().deviceLock(
					index( 0 ), std::stoull( arg.at( 1 ) ), std::stod( arg.at( 2 ) ) ) );
			else if( verb == "unlock" )
			{
				// Commands run one after another on the same thread, so a lock taken by an earlier
				// command is still owned here and can be released.
				CoreResourceAllocator::instance().deviceUnlock( index( 0 ), std::stoull( arg.at( 1 ) ) );
				// A null is added so that answers keep the positions of their commands; the tests
				// pick them by index.
				answers.push_back( nullptr );
			}
			else if( verb == "agent" )
			{
				// The agent is freed at the end of this branch, unlike the one of "keep".
				std::unique_ptr< RuntimeAgentIf > agent(
					CoreResourceAllocator::instance().createRuntimeAgent( index( 0 ), arg.at( 1 ) ) );
				answers.push_back( agent->getModelName() );
			}
			else if( verb == "echo" )
				answers.push_back( echoRun( CoreResourceAllocator::instance(), index( 0 ).index, arg.at( 1 ), arg.at( 2 ),
					std::stoi( arg.at( 3 ) ) ) );
			else if( verb == "keep" )
			{
				agentKeepToExit( std::unique_ptr< RuntimeAgentIf >(
					CoreResourceAllocator::instance().createRuntimeAgent( index( 0 ), arg.at( 1 ) ) ) );
				answers.push_back( nullptr );
			}
			else if( verb == "heldElsewhere" )
				answers.push_back( heldElsewhere( arg.at( 0 ) ) );
			else if( verb == "breakMutex" )
			{
				mutexBreak( arg.at( 0 ) );
				answers.push_back( nullptr );
			}
			else if( verb == "loaded" )
				answers.push_back( libraryLoaded( arg.at( 0 ) ) );
			else if( verb == "group" )
				answers.push_back( groupRegistered( arg.at( 0 ) ) );
			else if( verb == "log" )
				answers.push_back( errorLogText() );
			else
				answers.push_back( json{ { "error", "unknown command " + command } } );
		}
		catch( const std::exception &e )
		{
			// The loop goes on after an error, so later commands can examine the state that a
			// failed one left behind.
			answers.push_back( json{ { "error", e.what() } } );
		}
	}
	// The parent parses the whole output as one JSON text, so nothing else may be written to
	// standard output in this scenario.
	std::cout << answers.dump() << std::endl;
	return 0;
}

// Locks the simulated devices of the mask (first argument), says "locked", then waits for a line:
// "release-after N" releases them N ms later; anything else (or the end of input) at once.
KX_CHILD_SCENARIO( dummyHold )
{
	auto &allocator = CoreResourceAllocator::instance();
	const DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );
	// The mask is a decimal number with one bit per device: "2" is device 1 alone, "3" is devices
	// 0 and 1.
	const uint64_t mask = std::stoull( args.at( 0 ) );
	// The line is flushed by endl at once. The parent waits for it before it tests the locks, so
	// it knows that the devices are taken.
	std::cout << ( allocator.deviceLock( dummy, mask, -1 ) ? "locked" : "failed" ) << std::endl;
	std::string line;
	// At the end of input the line stays empty, so the devices are also released when the parent
	// goes away without writing.
	std::getline( std::cin, line );
	// rfind from position 0 tests for a prefix, here one of 14 characters: "release-after 100"
	// leaves "100" for the wait.
	if( line.rfind( "release-after ", 0 ) == 0 )
		std::this_thread::sleep_for( std::chrono::milliseconds( std::stoi( line.substr( 14 ) ) ) );
	// Runs on the thread that took the locks, as it must: an unlock from another thread releases
	// nothing.
	allocator.deviceUnlock( dummy, mask );
	return 0;
}

namespace
{

// A folder of its own holding a copy of this program and, when a variant is named, that test
// plug-in as "t4z.kxp".
class ProgramFolder
{
public:
	explicit ProgramFolder( const std::string &tag, const std::string &variant = "kx_runtime_test_plugin" )
		: m_folder( kxtest::tempDir( tag ) )
	{
		// The link leads to the file of the running program, wherever it was started from. The
		// copy looks for plug-ins in its new folder.
		fs::copy_file( fs::read_symlink( "/proc/self/exe" ), program() );
		if( !variant.empty() )
			pluginCopy( variant, m_folder, "t4z.kxp" );
	}
	const std::string &folder() const { return m_folder; }
	// The relative start in probe() uses this file name as well; both have to change together.
	std::string program() const { return m_folder + "/resource_allocator_test"; }

	// Runs the probe with the plug-in types and commands; its answers. `relative` starts the program
	// by a relative path from its folder.
	json probe( const std::string &types, const std::vector< std::string > &commands, bool relative = false ) const
	{
		// A new home for each run, so files that one run writes below it do not show up in the
		// next.
		const std::string home = kxtest::tempDir( "probe-home" );
		kxtest::ChildOptions options;
		options.program = relative ? "./resource_allocator_test" : program();
		options.cwd = relative ? m_folder : "";
		// The types travel in the environment of the child, so this process is not affected and
		// needs no TypesVariable.
		options.env = { { kTypesVariable, types }, { "HOME", home } };
		kxtest::Child child( "allocatorProbe", commands, options );
		ChildTimeLimit limit( child );
		// The output is read to its end before waiting for the exit, because a child blocked on a
		// full pipe would not end. If it hangs, the time limit kills it, which ends the output
		// too.
		const std::string output = child.outputRest();
		const int rc = child.wait();
		EXPECT_EQ( rc, 0 ) << output;
		// With exceptions turned off, text that is not JSON gives a discarded value. That is no
		// array, so the test fails below with the output shown.
		const auto answers = json::parse( output, nullptr, false );
		EXPECT_TRUE( answers.is_array() && answers.size() == commands.size() ) << output;
		// On failure an empty array is returned, because a function with a result cannot use
		// ASSERT. Callers therefore have to assert the number of answers before they index them.
		return answers.is_array() ? answers : json::array();
	}

private:
	std::string m_folder;
};

std::string errorOf( const json &answer )
{
	// The placeholder makes a comparison with an expected error text fail readably when the
	// command in fact succeeded.
	return answer.is_object() && answer.contains( "error" ) ? answer[ "error" ].get< std::string >() : "<no error>";
}

// Sets the test plug-in's device types for libraries loaded in this process.
class TypesVariable
{
public:
	// Has to exist before the plug-in is loaded. The destructor removes the variable and does not
	// restore an earlier value.
	explicit TypesVariable( const std::string &types ) { setenv( kTypesVariable, types.c_str(), 1 ); }
	~TypesVariable() { unsetenv( kTypesVariable ); }
};

}  // namespace

TEST( PluginLoader, CandidatesInAFolder )
{
	TypesVariable types( "T4Z/CPU/2,T4Z/GPU/1,ACME/FREE/4/nolock" );
	const std::string folder = kxtest::tempDir( "loader" );
	pluginCopy( "kx_runtime_test_plugin", folder, "t4z.kxp" );
	// Not candidates: the extension in other letter case, a name that is only ".kxp", other extensions.
	for( const char *name : { "x.KXP", ".kxp", "t4z.kxp.off", "t4z.kxp2" } )
		pluginCopy( "kx_runtime_test_plugin", folder, name );
	// It has the right extension, so it is tried, fails to load and is logged, without stopping
	// the search.
	kxtest::fileWrite( folder + "/bad.kxp", "not a library" );
	fs::create_directory( folder + "/dir.kxp" );  // nothing else about an entry is tested

	// Receives one handle per loaded library, while the result has one entry per device type: one
	// plug-in with three types gives 1 and 3.
	std::vector< void * > handles;
	auto loaded = loadPlugins( handles, folder );
	ASSERT_EQ( loaded.size(), 3u );
	ASSERT_EQ( handles.size(), 1u );
	// The entries are expected in the order of the variable, since that order decides the type
	// indices.
	const struct
	{
		const char *agent, *type;
		int32_t devices;
		bool noLocking;
	} expected[] = { { "T4Z", "CPU", 2, false }, { "T4Z", "GPU", 1, false }, { "ACME", "FREE", 4, true } };
	for( size_t i = 0; i < loaded.size(); i++ )
	{
		SCOPED_TRACE( i );
		EXPECT_EQ( loaded[ i ].runtimeAgentName, expected[ i ].agent );
		EXPECT_EQ( loaded[ i ].deviceTypeName, expected[ i ].type );
		EXPECT_EQ( loaded[ i ].numDevices, expected[ i ].devices );
		EXPECT_EQ( loaded[ i ].noDeviceLocking, expected[ i ].noLocking );
		// All three types come from one library, so each entry must carry the same exported
		// functions.
		EXPECT_EQ( reinterpret_cast< void * >( loaded[ i ].createRuntimeAgent ), dlsym( handles[ 0 ], "createRuntimeAgent" ) );
		EXPECT_EQ( reinterpret_cast< void * >( loaded[ i ].freeRuntimeAgent ), dlsym( handles[ 0 ], "freeRuntimeAgent" ) );
		EXPECT_EQ( reinterpret_cast< void * >( loaded[ i ].getDeviceStatus ), dlsym( handles[ 0 ], "getDeviceStatus" ) );
		EXPECT_EQ( reinterpret_cast< void * >( loaded[ i ].freeDeviceStatus ), dlsym( handles[ 0 ], "freeDeviceStatus" ) );
	}
	EXPECT_TRUE( groupRegistered( kPluginGroup ) ) << "tracing handed over";

	const std::string log = errorLogText();
	EXPECT_EQ( occurrences( log, "Failed to load plugin library '" + folder + "/bad.kxp'\n" ), 1u ) << log;
	EXPECT_EQ( occurrences( log, "Failed to load plugin library '" + folder + "/dir.kxp'\n" ), 1u ) << log;
	// One line for each of the two failures and no other mention of the folder, which shows that
	// the four other names were not even tried.
	EXPECT_EQ( occurrences( log, folder + "/" ), 2u ) << log;

	// Loading again unloads first.
	loaded = loadPlugins( handles, folder );
	// Still three types and one handle. Had the second call only added to the vector, there would
	// be two handles.
	EXPECT_EQ( loaded.size(), 3u );
	EXPECT_EQ( handles.size(), 1u );

	unloadPlugins( handles );
	EXPECT_TRUE( handles.empty() );
	EXPECT_FALSE( groupRegistered( kPluginGroup ) ) << "tracing taken back";
	// The library is really gone from the process, so no other reference to it was left open.
	EXPECT_FALSE( libraryLoaded( folder + "/t4z.kxp" ) );
}

TEST( PluginLoader, Variants )
{
	TypesVariable types( "T4Z/CPU/2,T4Z/GPU/1" );
	// Each case names a plug-in variant, the number of types it yields, whether the agent
	// functions are found, the functions reported missing and whether its trace group appears.
	const struct
	{
		const char *variant;
		size_t types;
		bool agentFunctions;
		std::vector< std::string > missing;
		bool traced;
	} cases[] = {
		{ "kx_runtime_test_plugin_noagent", 2, false, { "createRuntimeAgent", "freeRuntimeAgent" }, true },
		{ "kx_runtime_test_plugin_notrace", 2, true, { "manageTracingFacility" }, false },
		// Loaded without types, and still traced.
		{ "kx_runtime_test_plugin_zero", 0, true, {}, true },
		{ "kx_runtime_test_plugin_nullrecords", 0, true, {}, true },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.variant );
		const std::string folder = kxtest::tempDir( "variant" );
		const std::string path = folder + "/p.kxp";
		pluginCopy( c.variant, folder, "p.kxp" );
		std::vector< void * > handles;
		const auto loaded = loadPlugins( handles, folder );
		ASSERT_EQ( loaded.size(), c.types );
		EXPECT_EQ( handles.size(), 1u ) << "kept also when functions are missing or no types offered";
		EXPECT_TRUE( libraryLoaded( path ) );
		for( const auto &type : loaded )
		{
			// A missing function leaves a null pointer in the type's entry and does not reject the
			// type.
			EXPECT_EQ( type.createRuntimeAgent != nullptr, c.agentFunctions );
			EXPECT_EQ( type.freeRuntimeAgent != nullptr, c.agentFunctions );
			EXPECT_NE( type.getDeviceStatus, nullptr );
		}
		EXPECT_EQ( groupRegistered( kPluginGroup ), c.traced );
		const std::string log = errorLogText();
		for( const auto &function : c.missing )
			EXPECT_EQ( occurrences( log, "Failed to load function '" + function + "' from plugin '" + path + "'\n" ), 1u )
				<< log;
		// The path appears once for each missing function and nowhere else, so an optional part
		// that is absent causes no further messages.
		EXPECT_EQ( occurrences( log, path ), c.missing.size() ) << log;

		// Unloading must also cope with a plug-in that has no manageTracingFacility, one of the
		// cases above.
		unloadPlugins( handles );
		EXPECT_FALSE( libraryLoaded( path ) );
		EXPECT_FALSE( groupRegistered( kPluginGroup ) );
	}
}

TEST( PluginLoader, EmptyAndMissingFolders )
{
	std::vector< void * > handles;
	// A folder without plug-ins is an ordinary case with an empty result, while a folder that does
	// not exist, below, is an error.
	EXPECT_TRUE( loadPlugins( handles, kxtest::tempDir( "empty" ) ).empty() );
	EXPECT_TRUE( handles.empty() );
	EXPECT_THROW( loadPlugins( handles, kxtest::tempDir( "gone" ) + "/missing" ), fs::filesystem_error );
	EXPECT_TRUE( handles.empty() );
}

TEST( ResourceAllocator, BuiltInTypeOnlyWithoutPlugins )
{
	// This program's folder holds no plug-in.
	auto &allocator = CoreResourceAllocator::instance();
	for( const char *agent : { "Default", "", "T4Z", "anything" } )
		EXPECT_EQ( allocator.deviceTypeFromName( agent, "DUMMY" ).index, 0u ) << agent;
	// An unknown type gives the index after the last one. With only the built-in type at 0 that is
	// 1, so the result must be checked with deviceTypeValid.
	const DeviceTypeIndex missing = allocator.deviceTypeFromName( "Default", "CPU" );
	EXPECT_EQ( missing.index, 1u );
	EXPECT_FALSE( allocator.deviceTypeValid( missing ) );
	EXPECT_TRUE( allocator.deviceTypeValid( DeviceTypeIndex{ 0 } ) );
	// These queries answer an invalid index with an empty name, 0 or null, whereas creating an
	// agent or locking raises for it.
	EXPECT_EQ( allocator.deviceNameFromType( missing ), "" );
	EXPECT_EQ( allocator.deviceNameFromType( DeviceTypeIndex{ 0 } ), "DUMMY" );
	EXPECT_EQ( allocator.deviceCount( DeviceTypeIndex{ 0 } ), 3u );
	EXPECT_EQ( allocator.deviceCount( missing ), 0u );
	EXPECT_EQ( allocator.deviceVectorGet( missing ), nullptr );
	ASSERT_NE( allocator.deviceVectorGet( DeviceTypeIndex{ 0 } ), nullptr );
	EXPECT_EQ( allocator.deviceVectorGet( DeviceTypeIndex{ 0 } )->size(), 3u );
	// The exact text is compared, so a change of the software version or of the layout has to be
	// made here as well.
	EXPECT_EQ( allocator.systemInfo().dump(),
		R"({"Devices":{"DUMMY/DUMMY":[{"@Index":0},{"@Index":1},{"@Index":2}]},"Software Version":"0.10.0"})" );
}

TEST( ResourceAllocator, BuiltInAgents )
{
	auto &allocator = CoreResourceAllocator::instance();
	const DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );
	// The letter case counts: "fail" is an ordinary model name, and only "FAIL" sets off the
	// simulated error.
	std::unique_ptr< RuntimeAgentIf > agent( allocator.createRuntimeAgent( dummy, "fail" ) );
	EXPECT_EQ( agent->getModelName(), "fail" );
	EXPECT_EQ( kxtest::lineAfter( kxtest::whatOf< KXException >( [ & ] { allocator.createRuntimeAgent( dummy, "FAIL" ); } ),
				   "[ERROR]Operation failed\n" ),
		"Simulated error" );

	// Index 1 is the first invalid one here, as the table holds just the built-in type.
	const std::string what =
		kxtest::whatOf< KXException >( [ & ] { allocator.createRuntimeAgent( DeviceTypeIndex{ 1 }, "m" ); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Incorrect value of parameter\n" ),
		"CoreResourceAllocator: not supported device type 1" );
	EXPECT_TRUE( std::regex_search( what,
		std::regex( kxtest::locationPattern( "kx_resource_allocator.cpp", "KX::CoreResourceAllocator::createRuntimeAgent" ) ) ) )
		<< what;
}

TEST( ResourceAllocator, PluginTable )
{
	// A plug-in beside the program, a text file and an upper-case copy; found also when the
	// program was started by a relative name and the current folder changed before the first use.
	ProgramFolder dir( "table" );
	pluginCopy( "kx_runtime_test_plugin", dir.folder(), "x.KXP" );
	kxtest::fileWrite( dir.folder() + "/bad.kxp", "not a library" );
	const std::string elsewhere = kxtest::tempDir( "elsewhere" );
	// Both rounds use the same folder, and each starts a new process, because the allocator reads
	// its plug-ins once per process.
	for( const bool relative : { false, true } )
	{
		SCOPED_TRACE( relative ? "relative" : "absolute" );
		// The folder changes before the first command that creates the allocator. A program path
		// resolved only then, against the current folder, would lead to the wrong place in the
		// relative round.
		const auto answers = dir.probe( "T4Z/CPU/2,T4Z/GPU/1",
			{ "chdir=" + elsewhere, "index=Default|GPU", "index=DUMMY|CPU", "index=|DUMMY", "name=3", "info", "log" },
			relative );
		ASSERT_EQ( answers.size(), 7u );
		// The plug-in types come first, CPU at 0 and GPU at 1, and DUMMY follows at 2. "Default"
		// accepts a type of any agent.
		EXPECT_EQ( answers[ 1 ], 1 );
		// The agent "DUMMY" offers no CPU type, so the answer is the number of types, 3, meaning
		// not found.
		EXPECT_EQ( answers[ 2 ], 3 );
		EXPECT_EQ( answers[ 3 ], 2 );
		EXPECT_EQ( answers[ 4 ], "" );
		const json &devices = answers[ 5 ][ "Devices" ];
		EXPECT_EQ( devices.size(), 3u ) << devices;
		EXPECT_TRUE( devices.contains( "T4Z/CPU" ) && devices.contains( "T4Z/GPU" ) ) << devices;
		EXPECT_EQ( devices[ "DUMMY/DUMMY" ].size(), 3u );
		EXPECT_EQ( devices[ "T4Z/CPU" ][ "devices" ].size(), 2u ) << "the plug-in's own status";
		const std::string log = answers[ 6 ];
		EXPECT_EQ( occurrences( log, "Failed to load plugin library '" + dir.folder() + "/bad.kxp'\n" ), 1u ) << log;
		// Together with the line before, this shows that bad.kxp was the only file to fail.
		EXPECT_EQ( occurrences( log, "Failed to load" ), 1u ) << log;
		EXPECT_EQ( occurrences( log, "x.KXP" ), 0u ) << log;
	}
}

TEST( ResourceAllocator, PluginAgents )
{
	ProgramFolder dir( "agents" );
	const std::string type = ownTypeName( "A" );
	DeviceObjects objects( type, 2 );
	// Index 0 is the plug-in's type, 1 the built-in DUMMY and 2 is out of range. The words
	// create_throw and create_null in a model name make the test plug-in fail in that way.
	const auto answers = dir.probe( "T4Z/" + type + "/2",
		{ "agent=0|/models/net.kxm", "agent=0|/models/create_throw.kxm", "agent=0|/models/create_null.kxm",
			"agent=1|FAIL", "agent=1|fail", "agent=2|net", "keep=0|/models/kept.kxm" } );
	// The probe ended normally: the agent kept to the end was freed before the plug-in was unloaded.
	ASSERT_EQ( answers.size(), 7u );
	EXPECT_EQ( answers[ 0 ], "/models/net.kxm" );
	EXPECT_EQ( errorOf( answers[ 1 ] ), "test plug-in: agent creation failed" ) << "the plug-in's text, unchanged";
	EXPECT_EQ( kxtest::lineAfter( errorOf( answers[ 2 ] ), "[ERROR]Operation failed\n" ),
		"CoreResourceAllocator: runtime agent plug-in returned no agent for model '/models/create_null.kxm'" );
	EXPECT_EQ( kxtest::lineAfter( errorOf( answers[ 3 ] ), "[ERROR]Operation failed\n" ), "Simulated error" );
	EXPECT_EQ( answers[ 4 ], "fail" );
	EXPECT_EQ( kxtest::lineAfter( errorOf( answers[ 5 ] ), "[ERROR]Incorrect value of parameter\n" ),
		"CoreResourceAllocator: not supported device type 2" );
}

TEST( ResourceAllocator, TypesWithoutAgentFunctionsMakeDummyAgents )
{
	ProgramFolder dir( "noagent", "kx_runtime_test_plugin_noagent" );
	const std::string type = ownTypeName( "N" );
	DeviceObjects objects( type, 1 );
	const auto answers = dir.probe( "T4Z/" + type + "/1", { "agent=0|/models/create_throw.kxm", "agent=0|FAIL" } );
	ASSERT_EQ( answers.size(), 2u );
	// The model name that makes the plug-in raise has no effect here, and "FAIL" does, so the
	// agent is the built-in one.
	EXPECT_EQ( answers[ 0 ], "/models/create_throw.kxm" );
	EXPECT_EQ( kxtest::lineAfter( errorOf( answers[ 1 ] ), "[ERROR]Operation failed\n" ), "Simulated error" );
}

TEST( ResourceAllocator, EchoAgentOfTheTestPlugin )
{
	// The test plug-in's agent as later tests use it: echo, triggers and the status counters.
	ProgramFolder dir( "echo" );
	const std::string type = ownTypeName( "E" );
	DeviceObjects objects( type, 2 );
	// Mask 2 is binary 10, so the agent runs on device 1 only. The text contains no bar and can be
	// passed as one field of the command.
	const std::string params = R"({"DEVICE":[{"DeviceType":")" + type + R"(","DeviceMask":2}]})";
	// The delay in the first model name keeps one call busy until the second has begun, so the
	// peak of 2 is reached reliably. The other runs use a single thread.
	const auto answers = dir.probe( "T4Z/" + type + "/2",
		{ "echo=0|/m/delay_300.kxm|" + params + "|2", "echo=0|/m/forward_throw.kxm|" + params + "|1",
			"echo=0|/m/configure_throw.kxm|" + params + "|1", "info" } );
	ASSERT_EQ( answers.size(), 4u );
	const json &delayed = answers[ 0 ];
	EXPECT_EQ( delayed[ "results" ], json( { "echo", "echo" } ) );
	EXPECT_EQ( delayed[ "outputs" ], 1 );
	const json &status = delayed[ "status" ];
	EXPECT_EQ( status[ "agents_created" ], 1 );
	EXPECT_EQ( status[ "agents_live" ], 1 );
	EXPECT_EQ( status[ "configure_calls" ], 1 );
	ASSERT_EQ( status[ "devices" ].size(), 2u );
	// Device 0 is not in the mask and its peak stays 0, which shows that the mask was followed.
	EXPECT_EQ( status[ "devices" ][ 0 ], json( { { "@Index", 0 }, { "forward_active", 0 }, { "forward_peak", 0 } } ) );
	EXPECT_EQ( status[ "devices" ][ 1 ], json( { { "@Index", 1 }, { "forward_active", 0 }, { "forward_peak", 2 } } ) )
		<< "both calls ran on device 1 at once";

	EXPECT_EQ( answers[ 1 ][ "results" ], json( { "test plug-in: Forward failed" } ) );
	EXPECT_EQ( errorOf( answers[ 2 ] ), "test plug-in: Configure failed" );
	const json &after = answers[ 3 ][ "Devices" ][ "T4Z/" + type ];
	// The counters cover the whole run of the probe. The agent whose Configure raised counts as
	// created and as configured, giving 3 in both places.
	EXPECT_EQ( after[ "agents_created" ], 3 );
	EXPECT_EQ( after[ "agents_live" ], 0 ) << "every agent freed";
	EXPECT_EQ( after[ "configure_calls" ], 3 );
}

TEST( ResourceAllocator, SeventyDevices )
{
	// Devices 64 and above exist but are never addressed.
	ProgramFolder dir( "seventy" );
	const std::string type = ownTypeName( "S" );
	DeviceObjects objects( type, 70 );
	// 18446744073709551615 has all 64 bits set and 9223372036854775808 only the highest, so the
	// masks stand for devices 0 to 63 and for device 63 alone.
	const auto answers = dir.probe( "T4Z/" + type + "/70",
		{ "info", "lock=0|18446744073709551615|0", "heldElsewhere=" + objects.name( 63 ),
			"heldElsewhere=" + objects.name( 64 ), "unlock=0|18446744073709551615", "heldElsewhere=" + objects.name( 0 ),
			"lock=0|9223372036854775808|0", "unlock=0|9223372036854775808" } );
	ASSERT_EQ( answers.size(), 8u );
	EXPECT_EQ( answers[ 0 ][ "Devices" ][ "T4Z/" + type ][ "devices" ].size(), 70u ) << answers[ 0 ];
	EXPECT_EQ( answers[ 1 ], true );
	EXPECT_EQ( answers[ 2 ], true );
	// Device 64 has a mutex too, but no bit of a 64-bit mask can reach it, so it stays free.
	EXPECT_EQ( answers[ 3 ], false );
	EXPECT_EQ( answers[ 5 ], false );
	EXPECT_EQ( answers[ 6 ], true );
}

TEST( ResourceAllocator, LockingOfPluginTypes )
{
	ProgramFolder dir( "locking" );
	const std::string free = ownTypeName( "F" ), none = ownTypeName( "Z" ), broken = ownTypeName( "B" );
	DeviceObjects freeObjects( free, 2 ), brokenObjects( broken, 1 );
	// The types get the indices 0, 1 and 2 in this order. The mutex is broken after "info" was
	// answered, since it stays unusable for the rest of the run.
	const auto answers = dir.probe( "T4Z/" + free + "/2/nolock,T4Z/" + none + "/0,T4Z/" + broken + "/1",
		{ "lock=0|18446744073709551615|0", "lock=0|3|0", "heldElsewhere=" + freeObjects.name( 0 ), "unlock=0|8",
			"lock=1|1|0", "unlock=1|1", "info", "breakMutex=" + brokenObjects.name( 0 ), "lock=2|1|0" } );
	ASSERT_EQ( answers.size(), 9u );
	// Without device locking: any mask at once, nothing taken.
	EXPECT_EQ( answers[ 0 ], true );
	EXPECT_EQ( answers[ 1 ], true );
	EXPECT_EQ( answers[ 2 ], false );
	EXPECT_EQ( answers[ 3 ], nullptr );
	// No devices: not a lockable type, and absent from the system information.
	EXPECT_EQ( kxtest::lineAfter( errorOf( answers[ 4 ] ), "[ERROR]Incorrect value of parameter\n" ),
		"CoreResourceAllocator: not supported device type 1" );
	EXPECT_EQ( kxtest::lineAfter( errorOf( answers[ 5 ] ), "[ERROR]Incorrect value of parameter\n" ),
		"CoreResourceAllocator: not supported device type 1" );
	const json &devices = answers[ 6 ][ "Devices" ];
	EXPECT_TRUE( devices.contains( "T4Z/" + free ) );
	EXPECT_FALSE( devices.contains( "T4Z/" + none ) );
	// Another lock failure: the system's text for the code pthread returned.
	EXPECT_EQ( errorOf( answers[ 8 ] ),
		"Fail to acquire mutex '" + brokenObjects.name( 0 ) + "': " + std::strerror( ENOTRECOVERABLE ) );
}

TEST( ResourceAllocator, StatusThatIsNotJson )
{
	ProgramFolder dir( "badstatus" );
	// The test plug-in returns a status that is not JSON for type names beginning with
	// "BADSTATUS"; the process number after it keeps the name unique.
	const std::string type = "BADSTATUS" + ownTypeName( "" );
	DeviceObjects objects( type, 2 );
	const auto answers = dir.probe( "T4Z/" + type + "/2", { "info", "heldElsewhere=" + objects.name( 1 ), "lock=0|3|0" } );
	ASSERT_EQ( answers.size(), 3u );
	EXPECT_EQ( errorOf( answers[ 0 ] ).rfind( "[ERROR]Parsing error\n", 0 ), 0u ) << answers[ 0 ];
	EXPECT_EQ( answers[ 1 ], false ) << "unlocked before the error left";
	// Both devices can be taken without waiting, so the failed query left none of them locked.
	EXPECT_EQ( answers[ 2 ], true );
}

TEST( ResourceAllocator, FailedConstructionUnloadsThePlugins )
{
	// A device name the system refuses fails the device mutexes after the plug-in was loaded.
	ProgramFolder dir( "failing" );
	// The object name becomes 9 + 300 + 2 = 311 characters long, more than the 255 that Linux
	// allows for a file name.
	const std::string type( 300, 'L' );
	const auto answers = dir.probe( "T4Z/" + type + "/1",
		{ "index=T4Z|" + type, "loaded=" + dir.folder() + "/t4z.kxp", "group=" + kPluginGroup, "index=T4Z|" + type } );
	ASSERT_EQ( answers.size(), 4u );
	EXPECT_EQ( errorOf( answers[ 0 ] ).rfind( "Fail to open shared memory object 'kx_mutex_" + type + "_0': ", 0 ), 0u )
		<< answers[ 0 ];
	EXPECT_EQ( answers[ 1 ], false );
	EXPECT_EQ( answers[ 2 ], false );
	// The same error again shows that the failed construction left no half-made allocator for
	// later calls.
	EXPECT_EQ( errorOf( answers[ 3 ] ), errorOf( answers[ 0 ] ) ) << "the next use tries again";
}

class DummyLocks : public ::testing::Test
{
protected:
	CoreResourceAllocator &allocator = CoreResourceAllocator::instance();
	// Initialised from the member above, so the two must keep their order.
	const DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );

	// Locks on a thread of its own, which releases what it got before it ends.
	bool lockElsewhere( uint64_t mask )
	{
		// A separate thread is needed because locks belong to threads: the answer shows what
		// others see while the test thread holds devices.
		bool got = false;
		std::thread( [ & ] {
			// Timeout 0 tries once without waiting, so a busy device gives false at once.
			got = allocator.deviceLock( dummy, mask, 0 );
			if( got )
				allocator.deviceUnlock( dummy, mask );
		} ).join();
		return got;
	}
};

TEST_F( DummyLocks, MasksAndTypes )
{
	// There are three devices, so masks 0 to 7 are valid and 8, the bit of device 3, is the first
	// to be refused.
	const std::string mask8 = kxtest::whatOf< KXException >( [ & ] { allocator.deviceLock( dummy, 8, 0 ); } );
	EXPECT_EQ( kxtest::lineAfter( mask8, "[ERROR]Incorrect value of parameter\n" ),
		"CoreResourceAllocator: device mask 8 specifies non existent devices" );
	EXPECT_TRUE( std::regex_search(
		mask8, std::regex( kxtest::locationPattern( "kx_resource_allocator.cpp", "KX::CoreResourceAllocator::deviceLock" ) ) ) )
		<< mask8;
	// The built-in type is the last in the table, so the next index is invalid with or without
	// plug-ins.
	const DeviceTypeIndex beyond{ dummy.index + 1 };
	for( const auto &what : { kxtest::whatOf< KXException >( [ & ] { allocator.deviceLock( beyond, 1, 0 ); } ),
			 kxtest::whatOf< KXException >( [ & ] { allocator.deviceUnlock( beyond, 1 ); } ) } )
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Incorrect value of parameter\n" ),
			"CoreResourceAllocator: not supported device type " + std::to_string( beyond.index ) );

	// An empty mask succeeds at once and needs no unlock.
	EXPECT_TRUE( allocator.deviceLock( dummy, 0, 0 ) );
	EXPECT_TRUE( lockElsewhere( 7 ) ) << "mask 0 took nothing";

	ASSERT_TRUE( allocator.deviceLock( dummy, 7, 0 ) );
	// A second lock by the owner fails like anyone else's. Locks do not nest, so one unlock is
	// enough to free the devices.
	EXPECT_FALSE( allocator.deviceLock( dummy, 1, 0 ) ) << "held already";
	// Each device is tried alone, because a try with mask 7 would already fail with a single one
	// taken.
	for( const uint64_t mask : { 1, 2, 4 } )
		EXPECT_FALSE( lockElsewhere( mask ) ) << mask;
	allocator.deviceUnlock( dummy, ~uint64_t( 0 ) );  // bits beyond the devices are ignored
	EXPECT_TRUE( lockElsewhere( 7 ) );
}

TEST_F( DummyLocks, AnotherThreadsUnlockReleasesNothing )
{
	ASSERT_TRUE( allocator.deviceLock( dummy, 1, 0 ) );
	std::thread( [ & ] { allocator.deviceUnlock( dummy, 1 ); } ).join();
	EXPECT_FALSE( lockElsewhere( 1 ) );
	// The failed unlock did not disturb the ownership, so the thread that locked can still release
	// the device.
	allocator.deviceUnlock( dummy, 1 );
	EXPECT_TRUE( lockElsewhere( 1 ) );
}

TEST_F( DummyLocks, BusyInAnotherProcess )
{
	kxtest::Child holder( "dummyHold", { "2" } );
	ChildTimeLimit limit( holder );
	ASSERT_EQ( holder.lineRead(), "locked" );
	// Mask 3 needs devices 0 and 1, and the holder has device 1. The lock gives all or nothing, so
	// device 0 must be free again afterwards.
	EXPECT_FALSE( allocator.deviceLock( dummy, 3, 0 ) );
	EXPECT_TRUE( allocator.deviceLock( dummy, 1, 0 ) ) << "device 0 was given back";
	allocator.deviceUnlock( dummy, 1 );
	EXPECT_FALSE( allocator.deviceLock( dummy, 2, 0 ) ) << "the holder's lock stays";
	// Without the "release-after " prefix the holder unlocks at once and ends.
	holder.inputWrite( "release\n" );
	EXPECT_EQ( holder.wait(), 0 );
}

TEST_F( DummyLocks, WaitingForAnotherProcess )
{
	// The holder has device 1 and the test asks for devices 0 and 1. With 250 ms to wait, a
	// release after 100 ms comes in time and one after 400 ms does not.
	const struct
	{
		double timeoutMs;
		int releaseAfterMs;
		bool got;
	} cases[] = {
		{ 250, 100, true },
		{ 250, 400, false },
		// Deadlines that cannot be represented wait without limit.
		{ 1e300, 100, true },
		{ INFINITY, 100, true },
		{ NAN, 100, true },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.timeoutMs );
		kxtest::Child holder( "dummyHold", { "2" } );
		ChildTimeLimit limit( holder );
		ASSERT_EQ( holder.lineRead(), "locked" );
		// The clock starts before the holder is told to release, so the measured time includes its
		// whole sleep and cannot fall below releaseAfterMs.
		const auto start = Clock::now();
		holder.inputWrite( "release-after " + std::to_string( c.releaseAfterMs ) + "\n" );
		const bool got = allocator.deviceLock( dummy, 3, c.timeoutMs );
		const auto elapsedMs = std::chrono::duration_cast< std::chrono::milliseconds >( Clock::now() - start ).count();
		EXPECT_EQ( got, c.got );
		if( got )
		{
			EXPECT_GE( elapsedMs, c.releaseAfterMs );
			allocator.deviceUnlock( dummy, 3 );
		}
		else
		{
			// Five milliseconds are allowed for rounding and clock differences: a 250 ms timeout
			// must have lasted at least 245 ms.
			EXPECT_GE( elapsedMs, c.timeoutMs - 5 );
			EXPECT_TRUE( lockElsewhere( 1 ) ) << "device 0 given back";
		}
		// The next round starts only when this holder has ended. After the failed case it still
		// sleeps for about 150 ms with device 1 locked.
		EXPECT_EQ( holder.wait(), 0 );
	}
}

TEST_F( DummyLocks, HolderKilled )
{
	kxtest::Child holder( "dummyHold", { "2" } );
	ChildTimeLimit limit( holder );
	ASSERT_EQ( holder.lineRead(), "locked" );
	::kill( holder.pid(), SIGKILL );
	// A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
	// Waiting first makes sure the holder is gone before the lock is tried.
	EXPECT_EQ( holder.wait(), 128 + SIGKILL );
	// Timeout 0 is enough: the lock of a dead process is taken over at once and is not reported as
	// busy.
	EXPECT_TRUE( allocator.deviceLock( dummy, 2, 0 ) );
	allocator.deviceUnlock( dummy, 2 );
	// The device stays usable after the takeover, unlike a mutex treated by mutexBreak, which
	// nobody can lock again.
	EXPECT_TRUE( lockElsewhere( 2 ) );
}

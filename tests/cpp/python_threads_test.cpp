// The threads that enter Python, in a program that starts its own interpreter: the library's
// threads that may enter Python are started through CPython, whatever the worker is doing, the
// others are plain; the worker takes the Python work of threads without a state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <pybind11/eval.h>

#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_threads.h"
#include "Utilities/kx_host_thread.h"
#include "Utilities/kx_wait_poll.h"
#include "support/kx_embedded_python.h"

namespace py = pybind11;

namespace
{

class EmbeddedPython : public ::testing::Environment
{
public:
	void SetUp() override
	{
		kxtest::embeddedPythonPrepare();
		KXPython::Runtime::instance.initCheck();
	}
};

::testing::Environment *const s_embeddedPython = ::testing::AddGlobalTestEnvironment( new EmbeddedPython );

// The interpreter's thread states (interpreter lock held).
int threadStatesCount()
{
	int count = 0;
	for( PyThreadState *state = PyInterpreterState_ThreadHead( PyInterpreterState_Main() ); state != nullptr;
		 state = PyThreadState_Next( state ) )
		count++;
	return count;
}

// Waits with the interpreter lock given up until `done` holds or 10 s passed.
template< typename Done >
bool releasedWait( Done done )
{
	return KXPython::releasedRun( [ &done ] {
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		while( !done() && std::chrono::steady_clock::now() < end )
			std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
		return done();
	} );
}

TEST( PythonThreads, WorkOfThreadsWithoutAStateRunsOnTheWorkerAndMakesNoState )
{
	const py::gil_scoped_acquire gil;
	const int before = threadStatesCount();
	std::atomic< int > ran{ 0 }, withState{ 0 };
	KXPython::releasedRun( [ & ] {
		std::vector< std::thread > threads;
		for( int i = 0; i < 20; i++ )
			threads.emplace_back( [ & ] {
				EXPECT_TRUE( KXPython::pythonCall( [ & ] {
					ran++;
					if( PyGILState_Check() && PyGILState_GetThisThreadState() != nullptr )
						withState++;
				} ) );
			} );
		for( std::thread &t : threads )
			t.join();
	} );
	EXPECT_EQ( ran.load(), 20 );
	EXPECT_EQ( withState.load(), 20 );
	EXPECT_EQ( threadStatesCount(), before );
}

TEST( PythonThreads, WorkOnTheWorkerRaisesBackToItsCaller )
{
	const py::gil_scoped_acquire gil;
	std::string caught;
	KXPython::releasedRun( [ & ] {
		std::thread( [ & ] {
			try
			{
				KXPython::pythonCall( [] { py::exec( "raise ValueError('from the worker')" ); } );
			}
			catch( const std::runtime_error &e )
			{
				caught = e.what();
			}
		} ).join();
	} );
	EXPECT_NE( caught.find( "from the worker" ), std::string::npos ) << caught;
}

TEST( PythonThreads, AReferenceLetGoOnAThreadWithoutAStateIsFreed )
{
	const py::gil_scoped_acquire gil;
	py::dict scope;
	py::exec( "import weakref\nclass Held: pass\nheld = Held()\nwatch = weakref.ref(held)\n", scope );
	auto *reference = new KXPython::PyHeld( scope[ "held" ] );
	scope[ "held" ] = py::none();
	const py::object watch = scope[ "watch" ];
	EXPECT_FALSE( watch().is_none() );
	KXPython::releasedRun( [ reference ] { std::thread( [ reference ] { delete reference; } ).join(); } );
	EXPECT_TRUE( releasedWait( [ &watch ] {
		const py::gil_scoped_acquire again;
		return watch().is_none();
	} ) );
}

// Started from a thread holding the interpreter lock, a thread with no state, and a thread CPython
// made that gave the lock up; a thread that never enters Python has no state.
TEST( PythonThreads, OnlyThreadsThatMayEnterPythonHaveAStateCPythonMade )
{
	const py::gil_scoped_acquire gil;
	const int before = threadStatesCount();
	// Joined with the lock given up where held: the thread takes it to begin.
	const auto seen = []( KX::HostThread::Host host ) {
		std::atomic< bool > withState{ false };
		KX::HostThread thread( [ &withState ] { withState = PyGILState_GetThisThreadState() != nullptr; }, host );
		KXPython::releasedRun( [ &thread ] { thread.join(); } );
		return withState.load();
	};
	EXPECT_TRUE( seen( KX::HostThread::Host::May ) );
	KXPython::releasedRun( [ & ] {
		EXPECT_TRUE( seen( KX::HostThread::Host::May ) );
		EXPECT_FALSE( seen( KX::HostThread::Host::Never ) );
		std::thread( [ & ] {
			EXPECT_TRUE( seen( KX::HostThread::Host::May ) );
			EXPECT_FALSE( seen( KX::HostThread::Host::Never ) );
		} ).join();
	} );
	// CPython frees the states as the threads leave.
	EXPECT_TRUE( releasedWait( [ before ] {
		const py::gil_scoped_acquire again;
		return threadStatesCount() == before;
	} ) );
}

// The worker blocked in users' code (a finaliser that waits) holds up no start of a thread that
// may enter Python, from any thread, nor that thread's own Python work.
TEST( PythonThreads, AWorkerBlockedInUsersCodeHoldsUpNoStart )
{
	const py::gil_scoped_acquire gil;
	py::dict scope;
	py::exec( "import threading\nrelease = threading.Event()\n", scope );
	const py::object release = scope[ "release" ];
	std::atomic< bool > blocked{ false };
	std::thread stuck;
	KXPython::releasedRun( [ & ] {
		stuck = std::thread( [ & ] {
			KXPython::pythonCall( [ & ] {
				blocked = true;
				release.attr( "wait" )();
			} );
		} );
	} );
	EXPECT_TRUE( releasedWait( [ &blocked ] { return blocked.load(); } ) );
	std::atomic< int > ran{ 0 };
	KXPython::releasedRun( [ & ] {
		std::thread( [ & ] {
			for( int i = 0; i < 5; i++ )
			{
				KX::HostThread thread( [ & ] { KXPython::pythonCall( [ & ] { ran++; } ); }, KX::HostThread::Host::May );
				thread.join();
			}
		} ).join();
	} );
	EXPECT_EQ( ran.load(), 5 );
	release.attr( "set" )();
	KXPython::releasedRun( [ & ] { stuck.join(); } );
}

TEST( PythonThreads, AWaitThatHoldsTheSignalsRunsNoPollOfAnOuterCall )
{
	const py::gil_scoped_acquire gil;
	static std::atomic< int > polls{ 0 };
	const KX::WaitPoll outer( [] {
		polls++;
		return false;
	} );
	const auto end = std::chrono::steady_clock::now() + 2 * KX::WaitPoll::kSlice;
	EXPECT_NO_THROW( KXPython::releasedWaitUntil( [ end ] { return std::chrono::steady_clock::now() >= end; } ) );
	EXPECT_EQ( polls.load(), 0 );
}

}  // namespace

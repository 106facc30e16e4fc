// The threads that enter Python, in a program that starts its own interpreter: the keeper starts
// the library's threads through CPython and takes the Python work of threads without a state.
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

TEST( PythonThreads, WorkOfThreadsWithoutAStateRunsOnTheKeeperAndMakesNoState )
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

TEST( PythonThreads, WorkOnTheKeeperRaisesBackToItsCaller )
{
	const py::gil_scoped_acquire gil;
	std::string caught;
	KXPython::releasedRun( [ & ] {
		std::thread( [ & ] {
			try
			{
				KXPython::pythonCall( [] { py::exec( "raise ValueError('from the keeper')" ); } );
			}
			catch( const std::runtime_error &e )
			{
				caught = e.what();
			}
		} ).join();
	} );
	EXPECT_NE( caught.find( "from the keeper" ), std::string::npos ) << caught;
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

TEST( PythonThreads, HostThreadsHaveAStateCPythonMade )
{
	const py::gil_scoped_acquire gil;
	const int before = threadStatesCount();
	std::atomic< bool > withState{ false };
	KXPython::releasedRun( [ & ] {
		KX::HostThread thread( [ & ] { withState = PyGILState_GetThisThreadState() != nullptr; } );
		thread.join();
	} );
	EXPECT_TRUE( withState.load() );
	// CPython frees the state as the thread leaves.
	EXPECT_TRUE( releasedWait( [ before ] {
		const py::gil_scoped_acquire again;
		return threadStatesCount() == before;
	} ) );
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

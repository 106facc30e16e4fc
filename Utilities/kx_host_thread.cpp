#include "Utilities/kx_host_thread.h"

#include <atomic>
#include <string>
#include <system_error>
#include <utility>

#include "Utilities/kx_forced_unwind.h"

namespace KX
{

namespace
{

std::atomic< HostThread::Starter > s_starter{ nullptr };
std::atomic< HostThread::StartCheck > s_startCheck{ nullptr };

// The host's own reason for the start its starter refuses on this thread; empty: the errno's text.
thread_local std::string t_refusalReason;

// A failed start whose text is the host's reason instead of the errno's.
class StartRefused : public std::system_error
{
public:
	StartRefused( int error, const std::string &reason ) :
		std::system_error( error, std::generic_category() ),
		m_text( "cannot start a thread: " + reason )
	{
	}
	const char *what() const noexcept override { return m_text.c_str(); }

private:
	std::string m_text;
};

[[noreturn]] void startFail( int error )
{
	std::string reason = HostThread::refusalReasonTake();
	if( !reason.empty() )
		throw StartRefused( error, reason );
	throw std::system_error( error, std::generic_category(), "cannot start a thread" );
}

}  // namespace

void HostThread::starterSet( Starter starter )
{
	s_starter.store( starter );
}

void HostThread::startCheckSet( StartCheck check )
{
	s_startCheck.store( check );
}

void HostThread::refusalReasonSet( std::string reason )
{
	t_refusalReason = std::move( reason );
}

std::string HostThread::refusalReasonTake()
{
	return std::exchange( t_refusalReason, std::string() );
}

HostThread::HostThread( std::function< void() > body, Host host ) : m_state( std::make_shared< State >() )
{
	t_refusalReason.clear();  // only the starter of this start gives one
	if( const StartCheck check = s_startCheck.load() )
		if( const int refused = check( host ) )
			startFail( refused );
	std::function< void() > run = [ state = m_state, body = std::move( body ) ]() mutable {
		try
		{
			body();
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
			state->failure = std::current_exception();
		}
		body = nullptr;  // its captures go before a joiner returns
		{
			const std::lock_guard< std::mutex > lock( state->mutex );
			state->done = true;
		}
		state->over.notify_all();
	};
	const Starter starter = host == Host::May ? s_starter.load() : nullptr;
	const int started = starter != nullptr ? starter( run ) : kDeclined;
	if( started == kStarted )
		return;
	if( started != kDeclined )
		startFail( started );
	try
	{
		m_thread = std::thread( std::move( run ) );
	}
	catch( const std::system_error &e )
	{
		throw std::system_error( e.code(), "cannot start a thread" );
	}
}

HostThread::~HostThread()
{
	detach();
}

HostThread &HostThread::operator=( HostThread &&other )
{
	if( this != &other )
	{
		detach();
		m_state = std::move( other.m_state );
		m_thread = std::move( other.m_thread );
	}
	return *this;
}

void HostThread::join()
{
	if( !m_state )
		return;
	{
		std::unique_lock< std::mutex > lock( m_state->mutex );
		m_state->over.wait( lock, [ this ] { return m_state->done; } );
	}
	if( m_thread.joinable() )
		m_thread.join();
	m_state.reset();
}

void HostThread::get()
{
	const std::shared_ptr< State > state = m_state;
	join();
	if( !state )
		return;
	// Taken out: the thread's own reference to the state may go last, and the exception, whose
	// count the sanitizer cannot see, then goes with the caller's last copy.
	std::exception_ptr failure;
	{
		const std::lock_guard< std::mutex > lock( state->mutex );
		failure = std::move( state->failure );
	}
	if( failure )
		std::rethrow_exception( failure );
}

bool HostThread::waitFor( std::chrono::milliseconds wait ) const
{
	if( !m_state )
		return true;
	std::unique_lock< std::mutex > lock( m_state->mutex );
	// A look without a wait takes no trip through the condition (callers poll with 0).
	if( m_state->done || wait.count() <= 0 )
		return m_state->done;
	return m_state->over.wait_for( lock, wait, [ this ] { return m_state->done; } );
}

void HostThread::detach()
{
	if( m_thread.joinable() )
		m_thread.detach();
	m_state.reset();
}

}  // namespace KX

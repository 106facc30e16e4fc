#include "Utilities/kx_host_thread.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "Utilities/kx_forced_unwind.h"

namespace KX
{

namespace
{

std::atomic< HostThread::Starter > s_starter{ nullptr };
std::atomic< HostThread::StartCheck > s_startCheck{ nullptr };

[[noreturn]] void startFail( int error )
{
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

HostThread::HostThread( std::function< void() > body, Host host ) : m_state( std::make_shared< State >() )
{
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
	if( state && state->failure )
		std::rethrow_exception( state->failure );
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

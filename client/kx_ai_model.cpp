#include "client/kx_ai_model.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pthread.h>

#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_host_thread.h"
#include "Utilities/kx_wait_poll.h"
#include "client/kx_client_frames.h"

namespace KX
{

namespace
{

// Tells a client that learnt no input count from its stream (TCP) the model's count from the
// server's zoo list; a model the list does not hold stays unchecked.
void modelInputsLearn( Client &client, const std::string &model_name, const ModelParamsReadAccess &params )
{
	if( client.modelInputsGet() != 0 )
		return;
	std::vector< ModelInfo > models;
	try
	{
		client.modelzooListGet( models );
	}
	catch( const std::exception & )
	{
		return;  // the stream reports what is wrong with the server
	}
	for( const ModelInfo &m : models )
		if( m.name == model_name )
		{
			client.modelInputsSet( modelInputCountGet( m.extended_params.jsonGet(), params.jsonGet() ) );
			return;
		}
}

// The ends of sessions let go on their own result threads: each waits in `parked` for a thread
// of its own, which ends every session parked by then. Never destroyed: a thread still ending at
// process exit may touch it.
struct HandedEnds
{
	std::mutex mutex;  // guards parked and running
	std::condition_variable over;
	std::deque< std::shared_ptr< Client > > parked;  // sessions no thread has taken yet
	int running = 0;  // threads ending sessions
};

HandedEnds *s_handedEnds = nullptr;

// A forked child has none of its parent's ending threads, one of which may have held the mutex:
// it starts with ends of its own.
void handedEndsForkedChild()
{
	s_handedEnds = new HandedEnds();
}

HandedEnds &handedEnds()
{
	static const bool made = [] {
		s_handedEnds = new HandedEnds();
		return pthread_atfork( nullptr, nullptr, &handedEndsForkedChild ) == 0;
	}();
	static_cast< void >( made );
	return *s_handedEnds;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] const bool s_handedEndsMadeAtImport = ForkGuard::objectMaker( [] { handedEnds(); } );

// Ends the session: waits for its outstanding results, then lets it go (which joins its result
// thread). Not on that thread.
void sessionEnd( std::shared_ptr< Client > &client )
{
	try
	{
		client->dataEnd();
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
	}
	client.reset();
}

// Body of a thread that ends sessions: takes the parked ones until none is left, counted in
// `running` until then.
void parkedEnd( HandedEnds &ends )
{
	for( ;; )
	{
		std::shared_ptr< Client > client;
		{
			std::lock_guard< std::mutex > lock( ends.mutex );
			if( ends.parked.empty() )
			{
				ends.running--;
				break;
			}
			client = std::move( ends.parked.front() );
			ends.parked.pop_front();
		}
		sessionEnd( client );
	}
	ends.over.notify_all();
}

// Makes a thread that ends the parked sessions: always when `always`, else only when some are
// parked and no thread ends sessions now. One that cannot be made leaves them parked. The thread
// may enter the host: letting a session go lets its observer's references go.
void parkedHand( HandedEnds &ends, bool always )
{
	{
		std::lock_guard< std::mutex > lock( ends.mutex );
		if( !always && ( ends.parked.empty() || ends.running > 0 ) )
			return;
		ends.running++;
	}
	try
	{
		HostThread( [ &ends ] { parkedEnd( ends ); }, HostThread::Host::May ).detach();
	}
	catch( const std::exception & )
	{
		{
			std::lock_guard< std::mutex > lock( ends.mutex );
			ends.running--;
		}
		ends.over.notify_all();
	}
}

}  // namespace

AIModel::AIModel( const std::string &server_url, const std::string &model_name, const ModelParamsReadAccess &params,
	size_t connection_timeout_ms, size_t inference_timeout_ms ) :
	m_client( Client::create( server_url, connection_timeout_ms, inference_timeout_ms ) )
{
	m_client->openStream( model_name, 0, params.jsonGet() );
	modelInputsLearn( *m_client, model_name, params );
}

void AIModel::predict( std::vector< std::vector< char > > &frames, json &result )
{
	m_client->predict( frames, result );
}

AIModelAsync::AIModelAsync( const std::string &server_url, const std::string &model_name,
	Client::callback_t callback, const ModelParamsReadAccess &params, size_t frame_queue_depth,
	size_t connection_timeout_ms, size_t inference_timeout_ms ) :
	m_client( Client::create( server_url, connection_timeout_ms, inference_timeout_ms ) )
{
	m_client->openStream( model_name, frame_queue_depth, params.jsonGet() );
	modelInputsLearn( *m_client, model_name, params );
	m_client->resultObserve( std::move( callback ) );
}

AIModelAsync::~AIModelAsync()
{
	HandedEnds &ends = handedEnds();
	if( m_client->onResultThread() )
	{
		// Let go from its own observer: the client's end joins this very thread, so a thread of
		// its own ends it once the observer has returned; handedEndsWait waits for it. The session
		// is parked before that thread is made: when none can be made, nothing is let go here, and
		// the session waits for the next thread that ends sessions (or for handedEndsWait).
		{
			std::lock_guard< std::mutex > lock( ends.mutex );
			ends.parked.push_back( std::move( m_client ) );
		}
		parkedHand( ends, true );
		return;
	}
	try
	{
		m_client->dataEnd();
	}
	catch( ... )
	{
	}
	// Sessions parked when no thread could be made get another try.
	parkedHand( ends, false );
}

void AIModelAsync::handedEndsWait()
{
	HandedEnds &ends = handedEnds();
	std::unique_lock< std::mutex > lock( ends.mutex );
	for( ;; )
	{
		KX::WaitPoll::wait( ends.over, lock, [ &ends ] { return ends.running == 0 || !ends.parked.empty(); } );
		// Sessions that found no thread of their own end here; those of this very thread's
		// observers (never the case at the module's exit) stay.
		auto mine = std::find_if( ends.parked.begin(), ends.parked.end(),
			[]( const std::shared_ptr< Client > &client ) { return !client->onResultThread(); } );
		if( mine == ends.parked.end() )
		{
			if( ends.running == 0 )
				return;
			KX::WaitPoll::wait( ends.over, lock, [ &ends ] { return ends.running == 0; } );
			continue;
		}
		std::shared_ptr< Client > client = std::move( *mine );
		ends.parked.erase( mine );
		ends.running++;
		lock.unlock();
		try
		{
			client->dataEnd();
		}
		catch( const WaitInterrupted & )
		{
			// Left at the poll's request: the session goes back for a later wait.
			lock.lock();
			ends.parked.push_front( std::move( client ) );
			ends.running--;
			ends.over.notify_all();
			throw;
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
		}
		client.reset();
		lock.lock();
		ends.running--;
		ends.over.notify_all();
	}
}

void AIModelAsync::setCallback( Client::callback_t callback )
{
	m_client->resultObserve( std::move( callback ) );
}

void AIModelAsync::predict( std::vector< std::vector< char > > &frames, const std::string &frame_info )
{
	m_client->dataSend( frames, frame_info );
}

bool AIModelAsync::onResultThread() const
{
	return m_client->onResultThread();
}

int AIModelAsync::outstandingResultsCountGet() const
{
	return m_client->outstandingResultsCountGet();
}

std::string AIModelAsync::lastError() const
{
	return m_client->lastError();
}

void AIModelAsync::waitCompletion()
{
	m_client->dataEnd();
	const std::string error = m_client->lastError();
	if( !error.empty() )
		throw std::runtime_error( error );
}

}  // namespace KX

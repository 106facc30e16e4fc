#include "client/kx_ai_model.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_fork_guard.h"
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

// The ends of runs handed to threads of their own and not over yet. Never destroyed: a thread
// still ending at process exit may touch it.
struct HandedEnds
{
	std::mutex mutex;  // guards running
	std::condition_variable over;
	int running = 0;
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
	if( m_client->onResultThread() )
	{
		// Let go from its own observer: the client's end joins this very thread, so a thread of
		// its own ends it once the observer has returned; handedEndsWait waits for it.
		HandedEnds &ends = handedEnds();
		{
			std::lock_guard< std::mutex > lock( ends.mutex );
			ends.running++;
		}
		std::thread( [ client = std::move( m_client ), &ends ]() mutable {
			struct Over
			{
				HandedEnds &ends;
				~Over()
				{
					{
						std::lock_guard< std::mutex > lock( ends.mutex );
						ends.running--;
					}
					ends.over.notify_all();
				}
			} over{ ends };
			try
			{
				client->dataEnd();
			}
			KX_FORCED_UNWIND_PASS
			catch( ... )
			{
			}
			client.reset();
		} ).detach();
		return;
	}
	try
	{
		m_client->dataEnd();
	}
	catch( ... )
	{
	}
}

void AIModelAsync::handedEndsWait()
{
	HandedEnds &ends = handedEnds();
	std::unique_lock< std::mutex > lock( ends.mutex );
	KX::WaitPoll::wait( ends.over, lock, [ &ends ] { return ends.running == 0; } );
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

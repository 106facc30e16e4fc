#include "client/kx_ai_model.h"

#include <stdexcept>
#include <utility>

namespace KX
{

AIModel::AIModel( const std::string &server_url, const std::string &model_name, const ModelParamsReadAccess &params,
	size_t connection_timeout_ms, size_t inference_timeout_ms ) :
	m_client( Client::create( server_url, connection_timeout_ms, inference_timeout_ms ) )
{
	m_client->openStream( model_name, 0, params.jsonGet() );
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
	m_client->resultObserve( std::move( callback ) );
}

AIModelAsync::~AIModelAsync()
{
	try
	{
		m_client->dataEnd();
	}
	catch( ... )
	{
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

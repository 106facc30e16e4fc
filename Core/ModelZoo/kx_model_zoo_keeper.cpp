#include "Core/ModelZoo/kx_model_zoo_keeper.h"

#include <vector>

#include "Core/Runtime/kx_agent_cache.h"
#include "Core/ModelZoo/kx_model_zoo_cloud.h"
#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_http_client.h"

namespace KX
{

namespace
{

// The overrides of a request without any; made at load, as no thread can fork around that.
const json s_noConfig = json::object();

// null, {} and [] carry no overrides; any other value does.
bool configEmpty( const json &config )
{
	return config.is_null() || ( ( config.is_object() || config.is_array() ) && config.empty() );
}

}  // namespace

ModelZooKeeper &ModelZooKeeper::instance()
{
	static ModelZooKeeper keeper;
	[[maybe_unused]] static const bool guarded = ForkGuard::childAction( &ModelZooKeeper::forkChildRenew, &keeper );
	return keeper;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] static const bool s_zooKeeperMadeAtImport = ForkGuard::objectMaker( [] { ModelZooKeeper::instance(); } );

void ModelZooKeeper::forkChildRenew( void *object )
{
	// The zoos belong to the parent's servers, whose threads may have held their locks or waited
	// for their downloads: the child opens zoos of its own. The old ones are never freed.
	auto &keeper = *static_cast< ModelZooKeeper * >( object );
	ForkGuard::renew( keeper.m_mutex );
	ForkGuard::renew( keeper.m_localZoos );
	ForkGuard::renew( keeper.m_cloudZoos );
}

ModelZooKeeper::ModelZooLocalPtr ModelZooKeeper::localZooGet( const std::string &folder )
{
	std::lock_guard< std::mutex > lock( m_mutex );
	ModelZooLocalPtr &zoo = m_localZoos[ folder ];
	if( !zoo )
		zoo = std::make_shared< ModelZooLocal >( folder, false );
	return zoo;
}

ModelZooKeeper::ModelZooCloudPtr ModelZooKeeper::cloudZooGet( int port )
{
	std::lock_guard< std::mutex > lock( m_mutex );
	if( !m_cloudZoos.empty() )
		return m_cloudZoos.begin()->second;
	ModelZooCloudPtr zoo = std::make_shared< ModelZooCloud >( false, std::to_string( port ) );
	m_cloudZoos.emplace( port, zoo );
	return zoo;
}

std::pair< ModelZooKeeper::ModelZooLocalPtr, ModelZooKeeper::ModelZooCloudPtr > ModelZooKeeper::serverZoosOpen(
	const std::string &folder, int port )
{
	ModelZooLocalPtr localZoo = localZooGet( folder );
	ModelZooCloudPtr cloudZoo = cloudZooGet( port );
	try
	{
		localZoo->rescanModelZooDir();
		cloudZoo->rescanModelZooDir();
	}
	catch( ... )
	{
		// Held by the keeper and here only, no server serves it: kept, it would fail every later rescan.
		std::lock_guard< std::mutex > lock( m_mutex );
		const auto entry = m_localZoos.find( folder );
		if( entry != m_localZoos.end() && entry->second == localZoo && localZoo.use_count() == 2 )
			m_localZoos.erase( entry );
		throw;
	}
	return { std::move( localZoo ), std::move( cloudZoo ) };
}

json ModelZooKeeper::zooManage( json args )
{
	const json reply;
	if( !args.is_object() || !args.contains( "rescan" ) )
		return reply;

	// Rescans run without the keeper's lock: each takes only its own zoo's lock.
	std::vector< ModelZooLocalPtr > zoos;
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		for( const auto &entry : m_localZoos )
			zoos.push_back( entry.second );
	}
	for( const auto &zoo : zoos )
		zoo->rescanModelZooDir();
	CoreAgentCache::instance().clear( "" );
	return reply;
}

ModelParamsWriter ModelZooKeeper::modelInfoGet(
	const json &request, ModelZooLocalPtr &localZoo, ModelZooCloudPtr &cloudZoo, bool isLocal )
{
	if( !request.is_object() || !request.contains( "name" ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "Model name in not specified" );
	const std::string name = request.at( "name" ).get< std::string >();
	const auto config = request.find( "config" );

	switch( ModelZooCloud::modelTypeDeduce( name ) )
	{
	case ModelZooCloud::kNameLocal:
	{
		if( config == request.end() || configEmpty( *config ) )
			return localZoo->modelInfoGet( name );
		ModelParamsWriter params = localZoo->modelInfoGet( name );
		params.merge( *config );
		return params;
	}
	case ModelZooCloud::kNameCloud:
	{
		const ModelParamsReadAccess cloudParams( config != request.end() ? *config : s_noConfig );
		if( !isLocal && cloudParams.CloudURL_exist( 0 ) )
		{
			const std::string url = cloudParams.CloudURL_get( 0 );
			if( !ModelZooCloud::cloudUrlRemoteAllowed( url ) )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
					"AI server model zoo: Cloud zoo address '" + HttpClient::credentialsStrip( url ) +
						"' is not allowed for remote clients" );
		}
		return cloudZoo->modelInfoGet( name, cloudParams );
	}
	default:
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"Ill-formed model name (neither local, nor cloud): " + name );
	}
}

}  // namespace KX

// The process-wide registry of model zoos and the resolution of a client's model request into a
// model parameter collection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_model_params.h"

namespace KX
{

class ModelZooLocal;
class ModelZooCloud;

class ModelZooKeeper
{
public:
	using ModelZooLocalPtr = std::shared_ptr< ModelZooLocal >;
	using ModelZooCloudPtr = std::shared_ptr< ModelZooCloud >;

	// The process keeper, created on first use; a forked child's holds no zoo of its parent.
	static ModelZooKeeper &instance();

	// The local zoo of `folder` (the text as given, not normalised), created unscanned on first use.
	ModelZooLocalPtr localZooGet( const std::string &folder );

	// The cloud zoo registered under the lowest port; the first call creates it for `port`
	// (a shared, not process-private cache folder), unscanned.
	ModelZooCloudPtr cloudZooGet( int port );

	// The zoos of a server on `port` over `folder`: the local zoo (as localZooGet) and the cloud
	// zoo (as cloudZooGet), both rescanned. When a rescan raises, the local zoo leaves the keeper
	// again unless another holder still has it, and the failure propagates.
	std::pair< ModelZooLocalPtr, ModelZooCloudPtr > serverZoosOpen( const std::string &folder, int port );

	// Zoo management: an object holding "rescan" (any value) rescans every local zoo in folder
	// order, then drops every cached runtime agent. Anything else is ignored. Returns null.
	json zooManage( json args );

	// The collection for request {"name", "config"?}: a local name from localZoo (a merged copy
	// when "config" is not empty), a cloud name from cloudZoo. A peer that is not local may name
	// only the configured cloud zoo addresses as "CloudURL". Raises BadParameter for a missing or
	// ill-formed name and passes the zoos' errors on.
	static ModelParamsWriter modelInfoGet( const json &request, ModelZooLocalPtr &localZoo, ModelZooCloudPtr &cloudZoo,
		bool isLocal = false );

	ModelZooKeeper( const ModelZooKeeper & ) = delete;
	ModelZooKeeper &operator=( const ModelZooKeeper & ) = delete;

private:
	ModelZooKeeper() = default;
	~ModelZooKeeper() = default;

	// In a forked child: the keeper at `object` made afresh, the parent's zoos left unfreed.
	static void forkChildRenew( void *object );

	std::map< std::string, ModelZooLocalPtr > m_localZoos;  // by folder text
	std::map< int, ModelZooCloudPtr > m_cloudZoos;           // by port of the server that created it
	std::mutex m_mutex;                                      // guards both maps
};

}  // namespace KX

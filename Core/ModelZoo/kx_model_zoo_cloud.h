// The cloud model zoo: cloud models (organisation/zoo/model) downloaded from the cloud model-zoo
// service as zip archives into an on-disk cache with one folder per model, checked for freshness
// by checksum on every request, evicted least recently used first above a size limit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "Core/ModelZoo/kx_model_zoo_local.h"
#include "Utilities/kx_model_params.h"

namespace KX
{

class ModelZooCloud : public ModelZooLocal
{
public:
	// Kinds of model names returned by modelTypeDeduce.
	static constexpr int kNameIllFormed = -1;
	static constexpr int kNameLocal = 0;
	static constexpr int kNameCloud = 1;

	// The cloud settings of "kx.json": "cloud_zoo_url" (the default address, "" when unset) and
	// "cloud_zoo_allowed_urls" (further addresses remote clients may name).
	struct CloudSettings
	{
		std::string defaultUrl;
		std::vector< std::string > allowedUrls;
	};

	// Cache folder: application data folder + "cloud_zoo_cache" + ("." unless present) suffix,
	// + ".local.<pid>" when process-private. Neither scans nor creates the folder.
	ModelZooCloud( bool processPrivate, const std::string &suffix );

	// A process-private cache folder is removed with its content, by the creating process only.
	~ModelZooCloud() override;

	// The collection of cloud model `name` from the cache, checked for freshness with the
	// service and downloaded when needed, with the overrides of `cloudParams` merged and
	// "CloudModelName" set. "CloudURL" and "CloudToken" of cloudParams address the service.
	ModelParamsWriter modelInfoGet( const std::string &name, const ModelParamsReadAccess &cloudParams );
	using ModelZooLocal::modelInfoGet;

	// Checks and, when stale, downloads and installs the package into modelDir; the new entry
	// and true when a package was installed, a bare Ready entry and false when the cache is current.
	std::tuple< ZooModelInfo, bool > modelDownload( const std::string &url, const std::string &token,
		const std::string &name, const std::string &checksum, const std::filesystem::path &modelDir );

	// Freshness query (when checksum is not empty) and archive download into archivePath; false
	// when the cached copy is current. Tests override it to serve archives without a service.
	virtual bool modelArchiveDownload( const std::string &url, const std::string &token, const std::string &name,
		const std::string &checksum, const std::filesystem::path &archivePath );

	// Table key and cache sub-folder: host/organisation/zoo/model, each part percent-encoded.
	static std::string modelNameEncode( const std::string &name, const std::string &url );

	// Evicts least recently used entries not in Downloading while over the limit; caller holds m_mutex.
	void zooCleanup();

	// 0 local (non-empty, no '/'), 1 cloud (exactly two '/'), -1 ill-formed.
	static int modelTypeDeduce( const std::string &name );

	// Organisation, zoo and model parts of a cloud name.
	static std::tuple< std::string, std::string, std::string > modelNameSplit( const std::string &name );

	// The cloud settings of "kx.json" (found through BasePath::configFileGet), read afresh; empty
	// when there is no file, it does not parse, or a setting is not of the expected type.
	static CloudSettings cloudSettingsGet();

	// Whether a remote client may name `url`: it equals "cloud_zoo_url" or an entry of
	// "cloud_zoo_allowed_urls".
	static bool cloudUrlRemoteAllowed( const std::string &url );

	// The cache folder.
	const std::filesystem::path &cacheDirGet() const { return m_zooDir; }

protected:
	bool m_processPrivate;
	size_t m_sizeLimit = 1073741824;  // bytes of package files kept
	pid_t m_ownerPid;                 // the process that created the private folder
};

}  // namespace KX

/*
 * Serves cloud models from a disk cache that is checked against the service on each request. A
 * request's name and address become a key that is both the table key and the model's sub-folder.
 * The request claims the key by marking its entry Downloading, then does its network and disk work
 * without holding m_mutex. Afterwards it takes the lock again to store the entry, evict old ones
 * and wake waiting requests. The Downloading mark keeps a second request, eviction and rescans
 * from disturbing an entry in use, so code that sets it must later set another status and notify.
 */
#include "Core/ModelZoo/kx_model_zoo_cloud.h"

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <system_error>

#include "Core/PrePostProcessors/kx_label_dict.h"
#include "Core/Runtime/kx_agent_cache.h"
#include "Utilities/kx_base_path.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_http_client.h"
#include "Utilities/kx_trace.h"
#include "Utilities/kx_zip_read_helper.h"

KX_TRACE_GROUP( CoreModelZoo );

namespace fs = std::filesystem;

namespace KX
{

namespace
{

constexpr char kErrorPrefix[] = "AI server model zoo: ";
constexpr long kRequestTimeoutMs = 10000;
constexpr int kAttempts = 3;

// Callers rely on this never returning: attemptsRun ends with it and has no return value after it.
[[noreturn]] void zooError( const char *file, const char *line, const char *function, KXErrorID id,
	const std::string &message )
{
	ErrorHandling::errorAdd( file, line, function, ErrorType::Error, id, kErrorPrefix + message );
}

// A part of a cloud name or address that must not serve as a folder name.
bool folderPartBad( const std::string &part )
{
	// Percent-encoding leaves dots as they are, so ".." would survive into the key and climb out
	// of the model's folder, and an empty part would drop one folder level.
	return part.empty() || part == "." || part == "..";
}

// The address after its first "://" (all of it without one), user information removed.
std::string urlHost( const std::string &url )
{
	const std::string plain = HttpClient::credentialsStrip( url );
	const size_t scheme = plain.find( "://" );
	return scheme == std::string::npos ? plain : plain.substr( scheme + 3 );
}

// Whether `inner`, taken lexically, lies strictly below `outer`.
bool pathBelow( const fs::path &inner, const fs::path &outer )
{
	// Both paths are normalised first, so "/cache/a/../../x" against "/cache" becomes "/x", then
	// "../x", and is refused. An empty result means the two cannot be related, and "." that they
	// are the same folder. Symbolic links are not followed.
	const fs::path rel = inner.lexically_normal().lexically_relative( outer.lexically_normal() );
	return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Sends a request up to kAttempts times until one answers 2xx; raises with the last reply's
// error in one of three forms after the last failure.
HttpClient::Reply attemptsRun( const std::function< HttpClient::Reply() > &request, const std::string &context,
	const char *file, const char *line, const char *function )
{
	HttpClient::Reply reply;
	// Any reply that is not ok is retried at once, a 404 as much as a dropped connection. Only the
	// last reply is kept for the error text.
	for( int attempt = 0; attempt < kAttempts; attempt++ )
	{
		reply = request();
		if( reply.ok() )
			return reply;
	}
	std::string reason;
	if( reply.status == 0 || !reply.error.empty() )
		reason = reply.error;  // no reply, or a transfer cut short after its status line
	else
	{
		// Parsing without exceptions yields a discarded value for a body that is not JSON, which
		// falls through to the status line. A 404 with {"detail": "No model"} is reported as "No
		// model (status 404)".
		const json body = json::parse( reply.body, nullptr, false );
		if( body.is_object() && body.contains( "detail" ) && body[ "detail" ].is_string() )
			reason = body[ "detail" ].get< std::string >();
		else
			reason = reply.statusLine;
		reason += " (status " + std::to_string( reply.status ) + ")";
	}
	zooError( file, line, function, KXErrorID::OperationFailed, context + ": " + reason );
}

// Files of the staging folder moved one by one into `dir`: a reader of a replaced file keeps it.
void stagedFilesMove( const fs::path &staging, const fs::path &dir )
{
	// The staging folder lies inside `dir`, so each rename stays on one file system and replaces a
	// file in a single step. The loop as a whole is not atomic: a failure midway leaves old and
	// new files mixed.
	for( const auto &entry : fs::directory_iterator( staging ) )
		fs::rename( entry.path(), dir / entry.path().filename() );
}

}  // namespace

ModelZooCloud::ModelZooCloud( bool processPrivate, const std::string &suffix ) :
	ModelZooLocal( [ & ] {
		// The base class needs the folder before any member of this class exists, so the name is
		// built from the arguments alone. Suffix "8778" gives "cloud_zoo_cache.8778", and a
		// private zoo of process 4242 gives "cloud_zoo_cache.8778.local.4242".
		std::string dir = FileHelper::appdata_kx_dir() + "cloud_zoo_cache";
		if( !suffix.empty() )
			dir += ( suffix[ 0 ] == '.' ? "" : "." ) + suffix;
		if( processPrivate )
			dir += ".local." + std::to_string( ::getpid() );
		return dir;
	}(),
		true ),
	m_processPrivate( processPrivate ), m_ownerPid( ::getpid() )
{
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelDetailed, "CoreModelZoo::ModelZooCloud::constructor" );
}

ModelZooCloud::~ModelZooCloud()
{
	// A forked child inherits the object but not the folder.
	if( m_processPrivate && ::getpid() == m_ownerPid )
	{
		// The error_code form keeps a failed removal from throwing out of the destructor.
		std::error_code ec;
		fs::remove_all( m_zooDir, ec );
	}
}

int ModelZooCloud::modelTypeDeduce( const std::string &name )
{
	if( name.empty() )
		return kNameIllFormed;
	size_t slashes = 0;
	for( const char c : name )
		slashes += c == '/' ? 1 : 0;
	if( slashes == 0 )
		return kNameLocal;
	// "acme/vision/yolo" is a cloud name, while "acme/yolo" is ill-formed. Only slashes are
	// counted, so "//" passes too; modelInfoGet refuses its empty parts.
	return slashes == 2 ? kNameCloud : kNameIllFormed;
}

std::tuple< std::string, std::string, std::string > ModelZooCloud::modelNameSplit( const std::string &name )
{
	const size_t first = name.find( '/' );
	if( first == std::string::npos )
		return { name, "", "" };
	const size_t second = name.find( '/', first + 1 );
	if( second == std::string::npos )
		return { name.substr( 0, first ), name.substr( first + 1 ), "" };
	const size_t third = name.find( '/', second + 1 );
	// For "acme/vision/yolo" the slashes are at 4 and 11, so the parts are 4, 6 and the remaining
	// 4 characters long. Text after a third slash is dropped.
	return { name.substr( 0, first ), name.substr( first + 1, second - first - 1 ),
		name.substr( second + 1, third == std::string::npos ? std::string::npos : third - second - 1 ) };
}

std::string ModelZooCloud::modelNameEncode( const std::string &name, const std::string &url )
{
	// The layout must match what a rescan derives from the folders, or packages found on disk
	// would be stored under keys that no request looks up.
	const auto parts = modelNameSplit( name );
	return HttpClient::escape( urlHost( url ) ) + "/" + HttpClient::escape( std::get< 0 >( parts ) ) + "/" +
		HttpClient::escape( std::get< 1 >( parts ) ) + "/" + HttpClient::escape( std::get< 2 >( parts ) );
}

ModelZooCloud::CloudSettings ModelZooCloud::cloudSettingsGet()
{
	CloudSettings settings;
	std::string path;
	if( !BasePath::configFileGet( &path ) )
		return settings;
	std::string text;
	try
	{
		text = FileHelper::file2string( path, false );
	}
	catch( const std::exception & )
	{
		return settings;
	}
	// Exceptions are off, so malformed text gives a value that is no object and the settings stay
	// empty. The two settings are then read independently: one of the wrong type does not discard
	// the other.
	const json config = json::parse( text, nullptr, false, false );
	if( !config.is_object() )
		return settings;
	const auto url = config.find( "cloud_zoo_url" );
	if( url != config.end() && url->is_string() )
		settings.defaultUrl = url->get< std::string >();
	const auto allowed = config.find( "cloud_zoo_allowed_urls" );
	if( allowed != config.end() && allowed->is_array() )
		for( const auto &entry : *allowed )
			if( entry.is_string() )
				settings.allowedUrls.push_back( entry.get< std::string >() );
	return settings;
}

bool ModelZooCloud::cloudUrlRemoteAllowed( const std::string &url )
{
	const CloudSettings settings = cloudSettingsGet();
	// The text is compared exactly, so an address with an added trailing "/" does not match.
	if( url == settings.defaultUrl )
		return true;
	for( const auto &allowed : settings.allowedUrls )
		if( url == allowed )
			return true;
	return false;
}

ModelParamsWriter ModelZooCloud::modelInfoGet( const std::string &name, const ModelParamsReadAccess &cloudParams )
{
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelDetailed, "CoreModelZoo::ModelZooCloud::modelInfoGet", "%s", name.c_str() );

	// Refused names and addresses never reach the service or the disk.
	const auto parts = modelNameSplit( name );
	if( modelTypeDeduce( name ) != kNameCloud || folderPartBad( std::get< 0 >( parts ) ) ||
		folderPartBad( std::get< 1 >( parts ) ) || folderPartBad( std::get< 2 >( parts ) ) )
		zooError( KX_LOCATION, KXErrorID::BadParameter, "Invalid cloud model name: " + name );

	const std::string url =
		cloudParams.CloudURL_exist( 0 ) ? cloudParams.CloudURL_get( 0 ) : cloudSettingsGet().defaultUrl;
	if( url.empty() )
		zooError( KX_LOCATION, KXErrorID::BadParameter, "No cloud zoo address is configured for model " + name );
	if( folderPartBad( urlHost( url ) ) )
		zooError( KX_LOCATION, KXErrorID::BadParameter, "Invalid cloud zoo address: " + HttpClient::credentialsStrip( url ) );

	// The checks around this line run before the key is claimed, so a refused request leaves no
	// entry behind and has no waiters to wake.
	const std::string key = modelNameEncode( name, url );
	const fs::path modelDir = m_zooDir / key;
	if( !pathBelow( modelDir, m_zooDir ) )
		zooError( KX_LOCATION, KXErrorID::BadParameter, "Invalid cloud model name: " + name );

	std::string checksum;
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		for( ;; )
		{
			auto it = m_models.find( key );
			if( it == m_models.end() )
			{
				m_models.emplace( key, ZooModelInfo( Downloading ) );
				break;
			}
			if( it->second.status != Downloading )
			{
				// The entry's status may be Ready or Invalid here. An entry without stored
				// parameters has no checksum, which makes modelDownload fetch the package without
				// asking about freshness.
				const json &stored = it->second.params.jsonGet();
				const auto sum = stored.find( "Checksum" );
				if( sum != stored.end() && sum->is_string() )
					checksum = sum->get< std::string >();
				it->second.status = Downloading;
				break;
			}
			// Another request works on the model; the table may be rebuilt meanwhile.
			m_statusChanged.wait( lock );
		}
	}

	// Left unlocked during the download, so requests for other models can proceed. It is declared
	// outside the try block so that the handler can tell whether it is held.
	std::unique_lock< std::mutex > lock( m_mutex, std::defer_lock );
	try
	{
		const std::string token = cloudParams.CloudToken_get( 0 );
		auto [ info, installed ] = modelDownload( url, token, name, checksum, modelDir );

		lock.lock();
		auto it = m_models.find( key );
		if( it == m_models.end() )
			it = m_models.emplace( key, ZooModelInfo( Downloading ) ).first;
		// When the cache was current, `info` carries no parameters, so the stored entry has to
		// stay.
		if( installed )
			it->second = std::move( info );
		// An installed entry arrives as Ready. It is marked Downloading again so that zooCleanup
		// cannot evict it and leave `it` dangling.
		it->second.status = Downloading;
		it->second.lastUsed = std::chrono::steady_clock::now();
		// Summed afresh because an installed package may have replaced one of another size.
		m_totalSize = 0;
		for( const auto &entry : m_models )
			m_totalSize += entry.second.size;

		zooCleanup();
		it->second.status = Ready;

		ModelParamsWriter result = it->second.params;
		const json &overrides = cloudParams.jsonGet();
		if( overrides.is_object() )
			result.merge( overrides );
		// Set after the merge, so that an override cannot change the reported name.
		result.CloudModelName_set( name, 0 );
		lock.unlock();
		// Waiters for all models share this condition variable; waking just one could pick a
		// request for another model and leave the right one asleep.
		m_statusChanged.notify_all();
		return result;
	}
	catch( const std::exception &e )
	{
		// The failure may come from the download, with the lock free, or from the steps after it,
		// with the lock held. Locking twice would itself raise.
		if( !lock.owns_lock() )
			lock.lock();
		auto it = m_models.find( key );
		if( it == m_models.end() )
			it = m_models.emplace( key, ZooModelInfo( Invalid ) ).first;
		it->second.message = e.what();
		it->second.lastUsed = std::chrono::steady_clock::now();
		// Ends the claim, so that the next waiter can try for itself. Parameters stored earlier
		// stay in the entry, and their checksum serves the next request.
		it->second.status = Invalid;
		lock.unlock();
		m_statusChanged.notify_all();
		throw;
	}
}

std::tuple< ModelZooLocal::ZooModelInfo, bool > ModelZooCloud::modelDownload( const std::string &url,
	const std::string &token, const std::string &name, const std::string &checksum, const fs::path &modelDir )
{
	const std::string plainUrl = HttpClient::credentialsStrip( url );
	const std::string detail = plainUrl + "/" + name + " [" + checksum + "] -> " + modelDir.string();
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelDetailed, "CoreModelZoo::ModelZooCloud::modelDownload", "%s", detail.c_str() );

	const std::string model = std::get< 2 >( modelNameSplit( name ) );
	const fs::path archivePath = modelDir / ( model + ".zip" );
	const fs::path jsonPath = modelDir / ( model + ".json" );
	if( !pathBelow( modelDir, m_zooDir ) )
		zooError( KX_LOCATION, KXErrorID::BadParameter, "Invalid cloud model name: " + name );

	// A package whose parameter file is gone counts as not cached, whatever the service says of it.
	std::error_code missing;
	const std::string cachedChecksum = fs::exists( jsonPath, missing ) ? checksum : std::string();

	// Remembered so that a failure removes just a folder made by this call; an older package
	// folder is left in place.
	const bool created = FileHelper::dir_create_if_not_exist( modelDir.string() );
	try
	{
		if( !modelArchiveDownload( url, token, name, cachedChecksum, archivePath ) )
			return { ZooModelInfo( Ready ), false };
		if( !fs::exists( archivePath ) )
			zooError( KX_LOCATION, KXErrorID::ResourceAccessError, "Failed to download model " + name + " from " + plainUrl );

		CoreAgentCache &agents = CoreAgentCache::instance();
		// Held from before the files change until the agents and labels read from the old ones are
		// dropped.
		auto agentsLock = agents.lockAcquire();
		try
		{
			// The package is unpacked beside the old files, then moved over them file by file.
			std::string stagingTemplate = ( modelDir / ".extract.XXXXXX" ).string();
			// mkdtemp writes the unique name into the buffer itself, so the string must be
			// modifiable.
			if( ::mkdtemp( stagingTemplate.data() ) == nullptr )
				zooError( KX_LOCATION, KXErrorID::FileWriteFailed, "Error writing file " + stagingTemplate );
			const fs::path staging = stagingTemplate;
			try
			{
				{
					// The inner block ends the reader's life before the archive is deleted.
					ZipReadHelper zip( archivePath.string() );
					zip.extractFilesTo( staging.string() );
				}
				// Checked before the move, so an archive without its parameter file leaves the old
				// package untouched.
				if( !fs::exists( staging / jsonPath.filename() ) )
					zooError( KX_LOCATION, KXErrorID::ResourceAccessError,
						"Cannot find model parameters file " + jsonPath.filename().string() +
							" in the downloaded model archive for model " + name + " downloaded from " + plainUrl );
				stagedFilesMove( staging, modelDir );
			}
			catch( ... )
			{
				std::error_code ec;
				fs::remove_all( staging, ec );
				fs::remove( archivePath, ec );
				throw;
			}
			std::error_code ec;
			// Removed before modelFileLoad measures the folder, or the archive would count towards
			// the model's size.
			fs::remove_all( staging, ec );
			fs::remove( archivePath, ec );

			ZooModelInfo info = modelFileLoad( jsonPath, name );
			// modelFileLoad reports trouble through the status instead of raising; raising here
			// runs the cleanup below.
			if( info.status != Ready )
				zooError( KX_LOCATION, KXErrorID::OperationFailed, info.message );

			// A new package can reuse the path of the old one, so agents cached for that path must
			// go. The same holds for the label dictionary below.
			if( info.params.paramExist( SECT_MODEL_PARAMETERS, "ModelPath", 0, &ModelParamsReadAccess::None_exist ) )
				agents.clear( info.params.ModelPath_get( 0 ) );
			if( info.params.paramExist( SECT_POST_PROCESS, "LabelsPath", 0, &ModelParamsReadAccess::None_exist ) )
				ClassLabelsRegistry::instance().dictionaryErase( info.params.LabelsPath_get( 0 ) );
			return { std::move( info ), true };
		}
		catch( ... )
		{
			// No agent may outlive files that were half replaced.
			agents.clear( "" );
			throw;
		}
	}
	catch( ... )
	{
		if( created )
		{
			std::error_code ec;
			fs::remove_all( modelDir, ec );
		}
		throw;
	}
}

bool ModelZooCloud::modelArchiveDownload( const std::string &url, const std::string &token, const std::string &name,
	const std::string &checksum, const fs::path &archivePath )
{
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelFull, "CoreModelZoo::ModelZooCloud::modelArchiveDownload" );

	const std::string plainUrl = HttpClient::credentialsStrip( url );
	// Requests use the address as given, while messages use the form without credentials.
	const std::string modelUrl = url + "/zoo/v1/public/models/" + name;
	HttpClient client;
	client.headerAdd( "token", token );
	client.timeoutsSet( kRequestTimeoutMs, kRequestTimeoutMs );
	client.memoryLimitSet( HttpClient::kErrorBodyLimit );
	client.errorPrefixSet( kErrorPrefix );

	if( !checksum.empty() )
	{
		const std::string checkUrl = modelUrl + "/check?checksum=" + HttpClient::escape( checksum );
		const HttpClient::Reply reply = attemptsRun( [ & ] { return client.get( checkUrl ); },
			"Error querying checksum of cloud model " + name + " from " + plainUrl, KX_LOCATION );
		const json answer = JsonHelper::parse( reply.body, KX_LOCATION );
		if( !answer.is_object() || !answer.contains( "status" ) )
			zooError( KX_LOCATION, KXErrorID::OperationFailed,
				"Ill-formed response when querying checksum of cloud model " + name + " from " + plainUrl );
		// A true status means the checksum still matches, and archivePath is not touched. A value
		// that is not a boolean raises.
		if( answer[ "status" ].get< bool >() )
		{
			KX_TRACE_MESSAGE( CoreModelZoo, KXTrace::LevelFull, "Already exist", "%s", "" );
			return false;
		}
	}

	attemptsRun( [ & ] { return client.getToFile( modelUrl, archivePath.string(), { { "accept", "application/octet-stream" } } ); },
		"Error downloading cloud model " + name + " from " + plainUrl, KX_LOCATION );
	return true;
}

void ModelZooCloud::zooCleanup()
{
	if( m_totalSize < m_sizeLimit )
		return;
	// Keys are copied in order of last use, so entries can be erased from m_models during the
	// loop. A multimap keeps entries with equal times.
	std::multimap< std::chrono::steady_clock::time_point, std::string > byAge;
	for( const auto &entry : m_models )
		byAge.emplace( entry.second.lastUsed, entry.first );
	for( const auto &candidate : byAge )
	{
		if( m_totalSize < m_sizeLimit )
			break;
		auto it = m_models.find( candidate.second );
		// Entries in use are passed over, so the total may stay above the limit. With a limit of
		// 100 and idle entries of 50 (oldest), 40 and 30, evicting the first leaves 70 and the
		// loop stops.
		if( it == m_models.end() || it->second.status == Downloading )
			continue;
		// An entry that never loaded has no folder, and just its record is dropped. The path check
		// keeps the recursive removal inside the cache.
		if( !it->second.folder.empty() && pathBelow( it->second.folder, m_zooDir ) )
		{
			std::error_code ec;
			fs::remove_all( it->second.folder, ec );
		}
		// The size is unsigned; the minimum keeps the subtraction from wrapping below zero.
		m_totalSize -= std::min( m_totalSize, it->second.size );
		m_models.erase( it );
	}
}

}  // namespace KX

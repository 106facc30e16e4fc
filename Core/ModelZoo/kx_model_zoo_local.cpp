/*
 * Keeps a table of the model packages found under a folder and answers lookups and listings from
 * it. A rescan walks the folder, derives a name for each parameter file, loads it and swaps the
 * finished table in under m_mutex, so the slow disk work happens without the lock. Loading reports
 * a bad package through a status and message instead of raising; a scan drops such packages, while
 * the cloud zoo turns them into errors. The cloud layout differs in how names are derived and in
 * creating its folder.
 */
#include "Core/ModelZoo/kx_model_zoo_local.h"

#include <system_error>
#include <utility>

#include "Core/Runtime/kx_resource_allocator.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreModelZoo );

namespace fs = std::filesystem;

namespace KX
{

namespace
{

// A message record inside the modelFileLoad scope.
void loadMessageTrace( const char *what )
{
	if( __kx_trace_CoreModelZoo >= KXTrace::LevelFull )
		manageTracingFacility( nullptr )->traceDo( KXTrace::TracingFacility::TypeMessage, what, KXTrace::LevelFull );
}

// A file reference of element 0 of `section`, when present, pointed at the file of the same name
// in `folder`. A value naming no file ("dir/", ".", "..") is refused; an empty value stays empty.
void fileReferenceResolve( ModelParamsWriter &params, const char *section, const char *key, const fs::path &folder )
{
	if( !params.paramExist( section, key, 0, &ModelParamsReadAccess::None_exist ) )
		return;
	const std::string value = params.paramGet< std::string >( section, key, true, std::string(), 0,
		&ModelParamsReadAccess::None_get< std::string > );
	if( value.empty() )
		return;
	// Whatever directory the value names is dropped: "weights/yolo.bin" in a package at
	// "/zoo/yolo" becomes "/zoo/yolo/yolo.bin". Whether that file exists is not checked here.
	const fs::path file = fs::path( value ).filename();
	if( file.empty() || file == "." || file == ".." )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			std::string( "Parameter '" ) + key + "' does not name a file: '" + value + "'" );
	params.paramSet< std::string >( section, key, ( folder / file ).string(), 0 );
}

// The loader behind modelFileLoad; `folderSizes` (may be null) keeps the size of each folder
// measured during one scan, so packages sharing a folder measure it once.
ModelZooLocal::ZooModelInfo modelFileLoadImpl(
	const fs::path &jsonPath, const std::string &name, std::map< std::string, size_t > *folderSizes )
{
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelFull, "CoreModelZoo::ModelZooLocal::modelFileLoad", "%s",
		jsonPath.c_str() );
	using Info = ModelZooLocal::ZooModelInfo;
	// Unreadable files, malformed JSON and refused file references all end in the handler below as
	// Invalid, so one bad package cannot stop a scan.
	try
	{
		ModelParamsWriter params( FileHelper::file2string( jsonPath.string() ) );
		if( !params.paramExist( SECT_TOP, "ConfigVersion", 0, &ModelParamsReadAccess::None_exist ) )
			return Info( ModelZooLocal::Invalid, "'ConfigVersion' parameter is not specified for model '" + name + "'" );
		// Required because the cloud zoo sends this value to the service to learn whether its
		// cached copy is current.
		if( !params.paramExist( SECT_TOP, "Checksum", 0, &ModelParamsReadAccess::None_exist ) )
			return Info( ModelZooLocal::Invalid, "'Checksum' parameter is not specified for model '" + name + "'" );

		const std::string deviceType = params.DeviceType_get( 0 );
		const std::string runtimeAgent = params.RuntimeAgent_get( 0 );
		auto &allocator = CoreResourceAllocator::instance();
		// Checked before the file references are resolved, so a package for absent hardware ends
		// as NoDevice even if its references are bad too.
		if( allocator.deviceCount( allocator.deviceTypeFromName( runtimeAgent, deviceType ) ) == 0 )
		{
			loadMessageTrace( "Model not supported" );
			return Info( ModelZooLocal::NoDevice, "Model '" + name + "' requires '" + runtimeAgent + "/" + deviceType +
				"' device, but no such device is found in the system" );
		}

		const fs::path folder = jsonPath.parent_path();
		fileReferenceResolve( params, SECT_MODEL_PARAMETERS, "ModelPath", folder );
		fileReferenceResolve( params, SECT_POST_PROCESS, "LabelsPath", folder );
		fileReferenceResolve( params, SECT_POST_PROCESS, "PythonFile", folder );
		loadMessageTrace( "Model loaded" );

		Info info( ModelZooLocal::Ready );
		info.params = std::move( params );
		// The cloud zoo deletes this folder when it evicts the model.
		info.folder = folder.string();
		if( folderSizes )
		{
			// The size covers the whole folder, so three packages in one folder each get the same
			// figure from a single measurement. An empty folder text stands for the current
			// directory and is measured as ".".
			const auto known = folderSizes->find( info.folder );
			if( known != folderSizes->end() )
				info.size = known->second;
			else
				info.size = ( *folderSizes )[ info.folder ] = FileHelper::dir_size( info.folder.empty() ? "." : info.folder );
		}
		else
			info.size = FileHelper::dir_size( info.folder.empty() ? "." : info.folder );
		return info;
	}
	catch( const std::exception &e )
	{
		return Info( ModelZooLocal::Invalid, "Error loading model '" + name + "': " + e.what() );
	}
}

// The model name of a parameter file met in the walk; "" when the file is no package.
std::string modelNameOf( const fs::path &file, const fs::path &root, bool cloudLayout )
{
	if( file.extension() != ".json" )
		return "";
	if( !cloudLayout )
		return file.stem().string();
	// In the cloud layout the name is the folder's path below the root.
	// "hub/acme/vision/yolo/yolo.json" gives "hub/acme/vision/yolo", the form that
	// ModelZooCloud::modelNameEncode builds.
	const fs::path rel = file.parent_path().lexically_relative( root );
	// The file must be named after its folder, so another JSON file in the package, such as
	// "labels.json" beside "yolo.json", is not taken for a model.
	if( rel.empty() || rel.stem() != file.stem() )
		return "";
	std::string name = rel.generic_string();
	for( char &c : name )
		if( c == '\\' )
			c = '/';
	return name;
}

}  // namespace

// Parameters start as an empty object, so a search for a key finds nothing instead of failing. The
// current time makes a new entry the last candidate for eviction.
ModelZooLocal::ZooModelInfo::ZooModelInfo( ModelStatus st, const std::string &msg ) :
	params( "{}" ), status( st ), lastUsed( std::chrono::steady_clock::now() ), message( msg ), size( 0 )
{}

// Nothing is read here: the table stays empty until rescanModelZooDir runs.
ModelZooLocal::ModelZooLocal( const std::string &folder, bool cloudLayout ) :
	m_zooDir( folder.empty() ? fs::path( "." ) : fs::path( folder ) ), m_cloudLayout( cloudLayout )
{}

ModelZooLocal::~ModelZooLocal() = default;

ModelZooLocal::ModelMap ModelZooLocal::scanDirForModels( const fs::path &folder, bool cloudLayout )
{
	// A missing cache folder is normal before the first download and is created. A missing local
	// folder raises below.
	if( cloudLayout )
		FileHelper::dir_create_if_not_exist( folder.string() );

	// Relative names are taken against the folder as the walk spells it, without a trailing "/".
	fs::path root = folder;
	// "/zoo/" has no last component, so its parent, "/zoo", is used.
	if( !root.empty() && !root.has_filename() )
		root = root.parent_path();

	// The zoo folder itself must be readable: the walk below skips only unreadable subfolders.
	fs::directory_iterator{ folder };

	ModelMap models;
	std::map< std::string, size_t > folderSizes;
	for( fs::recursive_directory_iterator it( folder, fs::directory_options::skip_permission_denied ), end; it != end;
		 ++it )
	{
		std::error_code ec;
		if( !it->is_regular_file( ec ) )  // follows a link to its target
			continue;
		const std::string name = modelNameOf( it->path(), root, cloudLayout );
		if( name.empty() || models.count( name ) )  // the first package met keeps the name
			continue;
		ZooModelInfo info = modelFileLoadImpl( it->path(), name, &folderSizes );
		// A package that fails to load does not reserve its name, so a later one with the same
		// name can still take it.
		if( info.status == Ready )
			models.emplace( name, std::move( info ) );
	}
	return models;
}

ModelZooLocal::ZooModelInfo ModelZooLocal::modelFileLoad( const fs::path &jsonPath, const std::string &name )
{
	return modelFileLoadImpl( jsonPath, name, nullptr );
}

void ModelZooLocal::rescanModelZooDir()
{
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelDetailed, "CoreModelZoo::ModelZooLocal::rescanModelZooDir" );
	// Requests are served from the old table meanwhile, and if the scan raises, that table stays
	// as it was.
	ModelMap scanned = scanDirForModels( m_zooDir, m_cloudLayout );
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		// A request working on a Downloading entry holds on to its node: move the node itself over.
		for( auto it = m_models.begin(); it != m_models.end(); )
		{
			// Taken first, because extracting a node leaves `it` unusable for stepping on.
			auto next = std::next( it );
			if( it->second.status == Downloading )
			{
				// Inserting a node does not replace an existing key, so the scanned entry has to
				// go first or the one in use would be lost.
				scanned.erase( it->first );
				scanned.insert( m_models.extract( it ) );
			}
			it = next;
		}
		size_t total = 0;
		for( const auto &entry : scanned )
			total += entry.second.size;
		m_models.swap( scanned );
		m_totalSize = total;
	}
	// The old table (now in `scanned`) is freed here, outside the lock.
}

ModelParamsWriter ModelZooLocal::modelInfoGet( const std::string &name )
{
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelDetailed, "CoreModelZoo::ModelZooLocal::modelInfoGet", "%s",
		name.c_str() );
	{
		// The caller's object is built before the lock is released, so a rescan cannot free the
		// entry during that step.
		std::lock_guard< std::mutex > lock( m_mutex );
		const auto it = m_models.find( name );
		if( it != m_models.end() )
			return it->second.params;
	}
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
		"AI server model zoo: Cannot find the model in the model zoo with name = " + name );
}

std::vector< json > ModelZooLocal::modelListGet()
{
	KX_TRACE_SCOPE( CoreModelZoo, KXTrace::LevelDetailed, "CoreModelZoo::ModelZooLocal::modelListGet" );
	std::vector< json > list;
	// Held for the whole loop, since `name` and `info` refer straight into the table.
	std::lock_guard< std::mutex > lock( m_mutex );
	for( const auto &[ name, info ] : m_models )
	{
		// A cloud model is thus missing from the list while a request is checking or downloading
		// it.
		if( info.status != Ready )
			continue;
		const ModelParamsWriter &p = info.params;
		json entry = json::object();
		entry[ "name" ] = name;
		entry[ "id" ] = modelNameHash( name );
		entry[ "W" ] = p.InputW_get( 0 );
		entry[ "H" ] = p.InputH_get( 0 );
		entry[ "C" ] = p.InputC_get( 0 );
		entry[ "N" ] = p.InputN_get( 0 );
		entry[ "Postprocess" ] = p.OutputPostprocessType_get( 0 );
		entry[ "DeviceType" ] = p.DeviceType_get( 0 );
		entry[ "RuntimeAgent" ] = p.RuntimeAgent_get( 0 );
		entry[ "Quantized" ] = p.ModelQuantEn_get( 0 );
		// Judged by the name alone and case-sensitive: "yolo_pruned" counts, "yolo_Pruned" does
		// not.
		entry[ "Pruned" ] = name.find( "pruned" ) != std::string::npos;
		entry[ "InputType" ] = p.InputType_get( 0 );
		entry[ "InputTensorLayout" ] = p.InputTensorLayout_get( 0 );
		entry[ "InputColorSpace" ] = p.InputColorSpace_get( 0 );
		entry[ "InputImageFormat" ] = p.InputImgFmt_get( 0 );
		entry[ "InputRawDataType" ] = p.InputRawDataType_get( 0 );
		// Stored as text inside the entry, so a reader has to parse it a second time.
		entry[ "ModelParams" ] = p.fullJsonGet().dump();
		list.push_back( std::move( entry ) );
	}
	return list;
}

// Depends on nothing but the bytes of the name, so a model keeps its id across rescans and
// restarts. Changing a constant or step changes the ids that clients see.
std::uint64_t ModelZooLocal::modelNameHash( const std::string &name )
{
	constexpr std::uint64_t seed = 0xc70f6907ULL;
	constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ULL;
	const auto mix = []( std::uint64_t x ) { return x ^ ( x >> 47 ); };
	const auto load = []( const unsigned char *p, size_t n ) {
		std::uint64_t v = 0;
		// The first byte ends up lowest whatever the machine's byte order: bytes 01 02 give
		// 0x0201. Counting down this way also ends properly for an unsigned index.
		for( size_t i = n; i-- > 0; )
			v = ( v << 8 ) | p[ i ];
		return v;
	};

	const auto *bytes = reinterpret_cast< const unsigned char * >( name.data() );
	const size_t len = name.size();
	std::uint64_t h = seed ^ ( len * mul );
	size_t i = 0;
	// Whole blocks of 8 bytes come first; a 12-byte name takes one block here and leaves 4 bytes
	// for the step below. Products wrap modulo 2^64, which is well defined for unsigned values.
	for( ; i + 8 <= len; i += 8 )
		h = ( h ^ ( mix( load( bytes + i, 8 ) * mul ) * mul ) ) * mul;
	if( i < len )
		h = ( h ^ load( bytes + i, len - i ) ) * mul;
	return mix( mix( h ) * mul );
}

}  // namespace KX

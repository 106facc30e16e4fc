/*
 * Turns a model's JSON parameters into what a frame loop needs: a device type index, an agent
 * cache key, a runtime agent, and the pre- and post-processor. The functions keep no state of
 * their own; the shared state sits in the allocator and agent cache singletons they call. A
 * processor deduces the key once and then passes it to each agent acquisition. The remaining
 * functions shape the result JSON, either with timings or as an error that names the model.
 */
#include "Core/Runtime/kx_pipeline_processor_helpers.h"

#include <filesystem>
#include <functional>
#include <iomanip>
#include <sstream>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "Utilities/kx_base_path.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( CoreProcessorHelper );

namespace KX
{

const std::string CoreProcessorHelper::TAG_TIMING = "Timing";
const std::string CoreProcessorHelper::TAG_INPUT_FRAME_SIZE = "CoreInputFrameSize_bytes";
const std::string CoreProcessorHelper::TAG_PREPROCESS_DURATION = "CorePreprocessDuration_ms";
const std::string CoreProcessorHelper::TAG_INFERENCE_DURATION = "CoreInferenceDuration_ms";
const std::string CoreProcessorHelper::TAG_LOAD_RESULT_DURATION = "CoreLoadResultDuration_ms";
const std::string CoreProcessorHelper::TAG_POSTPROCESS_DURATION = "CorePostprocessDuration_ms";

DeviceTypeIndex CoreProcessorHelper::deviceTypeGet( const json &params, std::string *device_type )
{
	const ModelParamsReadAccess access( params );
	const std::string type = access.DeviceType_get( 0 );
	if( device_type != nullptr )
		*device_type = type;
	// The name has already been handed out here, so a caller gets it even when the pair is unknown
	// and the index is invalid.
	return CoreResourceAllocator::instance().deviceTypeFromName( access.RuntimeAgent_get( 0 ), type );
}

CoreAgentCache::CacheKey CoreProcessorHelper::keyParamsDeduce( const json &params, uint64_t device_mask )
{
	KX_TRACE_SCOPE( CoreProcessorHelper, KXTrace::LevelDetailed, "CoreProcessorHelper::keyParamsDeduce" );
	const ModelParamsReadAccess access( params );
	CoreAgentCache::CacheKey key;
	key.runtimeAgent = access.RuntimeAgent_get( 0 );
	// The allocator makes the same substitution in `deviceTypeFromName`; without it here,
	// "Default" and "T4Z" would give two cache keys for the same agent type.
	if( key.runtimeAgent == "Default" )
		key.runtimeAgent = "T4Z";
	key.deviceType = access.DeviceType_get( 0 );
	key.deviceMask = device_mask;
	// Hashes the serialized text, so a change to any value in this element gives a different key,
	// while edits to other sections leave it as it was.
	key.modelHash = std::hash< std::string >{}( params.at( SECT_MODEL_PARAMETERS ).at( 0 ).dump() );
	return key;
}

std::shared_ptr< RuntimeAgentIf > CoreProcessorHelper::runtimeAgentAcquire(
	CoreAgentCache::proc_id_t requester, const CoreAgentCache::CacheKey &key, const json &params )
{
	KX_TRACE_SCOPE( CoreProcessorHelper, KXTrace::LevelBasic, "CoreProcessorHelper::runtimeAgentAcquire" );
	const ModelParamsReadAccess access( params );
	const double timeout = access.DeviceTimeout_ms_get( 0 );
	// A path such as "zoo/m.json" has no root directory and is put below the base folder;
	// "/zoo/m.json" is used as it stands.
	std::filesystem::path modelPath = access.ModelPath_get( 0 );
	if( !modelPath.has_root_directory() )
		modelPath = std::filesystem::path( BasePath::basePathGet() ) / modelPath;

	auto agent = CoreAgentCache::instance().agentAcquire( requester, key, params, modelPath.string(), timeout );
	if( !agent )
	{
		std::ostringstream text;
		text << "Fail to acquire runtime agent for model '" << std::quoted( modelPath.string() )
			 << "' (agent type = " << key.runtimeAgent << ", device type = " << key.deviceType
			 << ", device mask = " << key.deviceMask << ", timeout, ms = " << numberText( timeout ) << ")";
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout, text.str() );
	}
	return agent;
}

std::shared_ptr< Preprocess > CoreProcessorHelper::preprocessorCreateAndConfigure( const json &params )
{
	KX_TRACE_SCOPE( CoreProcessorHelper, KXTrace::LevelBasic, "CoreProcessorHelper::preprocessorCreateAndConfigure" );
	return std::make_shared< Preprocess >( params );
}

std::shared_ptr< Postprocess > CoreProcessorHelper::postprocessorCreateAndConfigure( const json &params )
{
	KX_TRACE_SCOPE( CoreProcessorHelper, KXTrace::LevelBasic, "CoreProcessorHelper::postprocessorCreateAndConfigure" );
	return std::shared_ptr< Postprocess >( Postprocess::createPostprocess( params ) );
}

void CoreProcessorHelper::timingDataEmbed( const json &timing, json &result )
{
	// The empty array has to be tested before `front()`, which is undefined on an empty array. A
	// result such as [3, 4] or null matches no branch and stays without timing.
	if( result.is_object() )
		result[ TAG_TIMING ] = timing;
	else if( result.is_array() && result.empty() )
		result.push_back( json{ { TAG_TIMING, timing } } );
	else if( result.is_array() && result.front().is_object() )
		result.front()[ TAG_TIMING ] = timing;
}

json CoreProcessorHelper::errorCreate( const std::string &msg, const json *params )
{
	// Repaired before it enters the JSON, because the library raises an error when it serializes a
	// string with invalid UTF-8.
	std::string text = ErrorHandling::utf8Repair( msg );  // any exception's text, as it came
	if( params != nullptr )
	{
		// Avoids a blank line when the message already ends in one: "Timeout" for model "yolo"
		// becomes "Timeout", a line break, then "When running model 'yolo'".
		if( text.empty() || text.back() != '\n' )
			text += "\n";
		text += "When running model '" + modelNameDeduce( *params ) + "'";
	}
	return json{ { "success", false }, { "msg", text } };
}

std::string CoreProcessorHelper::modelNameDeduce( const json &params ) noexcept
{
	// Runs while an error result is being built, so a malformed parameter must not raise a second
	// error; in a noexcept function it would end the program.
	try
	{
		const json *cloudName = jsonValueFind( params, SECT_TOP, 0, "CloudModelName" );
		// An empty or non-string name falls through to the path, where "zoo/yolo.v5.json" gives
		// "yolo.v5", since `stem` drops just the last extension.
		if( cloudName != nullptr && cloudName->is_string() && !cloudName->get_ref< const std::string & >().empty() )
			return cloudName->get< std::string >();
		const json *modelPath = jsonValueFind( params, SECT_MODEL_PARAMETERS, 0, "ModelPath" );
		if( modelPath != nullptr && modelPath->is_string() )
			return std::filesystem::path( modelPath->get< std::string >() ).stem().string();
	}
	catch( ... )
	{
	}
	return "";
}

std::string CoreProcessorHelper::numberText( double value )
{
	// The stream's default precision keeps six significant digits, so 1234567 reads "1.23457e+06";
	// meant for messages, not for reading the value back.
	std::ostringstream text;
	text << value;
	return text.str();
}

std::string CoreProcessorHelper::hexText( uint64_t value )
{
	std::ostringstream text;
	text << std::hex << value;
	return text.str();
}

}  // namespace KX

// Static helpers shared by the pipeline processors and the task runner: device type and agent
// cache key of a model, agent acquisition, pre- and post-processor creation, timing keys and
// the error result of a failed frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Core/Runtime/kx_agent_cache.h"
#include "Core/Runtime/kx_resource_allocator.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class Preprocess;
class Postprocess;
class RuntimeAgentIf;

class CoreProcessorHelper
{
public:
	// Keys of the timing object a result carries when "MeasureTime" is set.
	static const std::string TAG_TIMING;                // "Timing"
	static const std::string TAG_INPUT_FRAME_SIZE;      // total input bytes of the frame
	static const std::string TAG_PREPROCESS_DURATION;   // milliseconds
	static const std::string TAG_INFERENCE_DURATION;    // milliseconds
	static const std::string TAG_LOAD_RESULT_DURATION;  // milliseconds
	static const std::string TAG_POSTPROCESS_DURATION;  // milliseconds

	// The allocator's index of the model's ("RuntimeAgent", "DeviceType") pair (invalid when
	// unknown); the device type name read goes to `device_type` when not null.
	static DeviceTypeIndex deviceTypeGet( const json &params, std::string *device_type = nullptr );

	// The agent cache key of the model on device group `device_mask`; the model hash covers
	// "MODEL_PARAMETERS" element 0 only, whose absence raises the JSON library's error.
	static CoreAgentCache::CacheKey keyParamsDeduce( const json &params, uint64_t device_mask );

	// An agent for `key`, in use by the caller with its device group locked, waiting up to
	// "DeviceTimeout_ms"; a relative "ModelPath" is taken below the base folder. Not granted in
	// time: raises Timeout "Fail to acquire runtime agent for model ...".
	static std::shared_ptr< RuntimeAgentIf > runtimeAgentAcquire(
		CoreAgentCache::proc_id_t requester, const CoreAgentCache::CacheKey &key, const json &params );

	// A new pre-processor frame / post-processor for the model (a model without a post-processor
	// type gets the pass-through one).
	static std::shared_ptr< Preprocess > preprocessorCreateAndConfigure( const json &params );
	static std::shared_ptr< Postprocess > postprocessorCreateAndConfigure( const json &params );

	// Puts `timing` under "Timing" of an object result, of the first element of an array result
	// when that is an object, or as the one element of an empty array; leaves anything else.
	static void timingDataEmbed( const json &timing, json &result );

	// {"success": false, "msg": msg with invalid UTF-8 replaced}; with params the text ends in a line
	// naming the model.
	static json errorCreate( const std::string &msg, const json *params );

	// "CloudModelName" when set, else the stem of "ModelPath", else ""; never throws.
	static std::string modelNameDeduce( const json &params ) noexcept;

	// A double as the default stream writes it ("-1", "1500", "1e+06").
	static std::string numberText( double value );

	// A mask in lower-case hexadecimal without prefix.
	static std::string hexText( uint64_t value );
};

}  // namespace KX

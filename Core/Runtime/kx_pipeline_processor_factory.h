// Makes the pipeline processor for a model's device type.
#pragma once

#include <cstddef>
#include <memory>

#include "Core/Runtime/kx_pipeline_processor_if.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class CorePipelineProcessorFactory
{
public:
	// The simulated-device processor for device type "DUMMY" (whatever the runtime agent), the
	// frame processor for any other known type, empty for an unknown pair. The processor copies
	// `params`; `id` is its requester identity towards the agent cache.
	static std::shared_ptr< CorePipelineProcessorIf > createProcessor( const json &params, size_t id );
};

}  // namespace KX

/*
 * Picks the processor class from one lookup that yields both the device type's name and its index
 * in the allocator's table.
 */
#include "Core/Runtime/kx_pipeline_processor_factory.h"

#include <string>

#include "Core/Runtime/kx_pipeline_processor_dummy.h"
#include "Core/Runtime/kx_pipeline_processor_helpers.h"
#include "Core/Runtime/kx_pipeline_processor_kxframe.h"

namespace KX
{

std::shared_ptr< CorePipelineProcessorIf > CorePipelineProcessorFactory::createProcessor( const json &params, size_t id )
{
	std::string deviceType;
	const DeviceTypeIndex type = CoreProcessorHelper::deviceTypeGet( params, &deviceType );
	// Tested before the index, because "DUMMY" has a valid index too and would otherwise get the
	// frame processor.
	if( deviceType == "DUMMY" )
		return std::make_shared< CorePipelineProcessorDummy >( params, id );
	if( CoreResourceAllocator::instance().deviceTypeValid( type ) )
		return std::make_shared< CorePipelineProcessorKXFrame >( params, id );
	return nullptr;
}

}  // namespace KX

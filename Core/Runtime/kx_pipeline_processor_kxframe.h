// The pipeline processor of real device types: pre-processing, a runtime agent from the agent
// cache on its locked device group, post-processing, one result per frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Core/Runtime/kx_pipeline_processor_if.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class CorePipelineProcessorKXFrame final : public CorePipelineProcessorIf
{
public:
	// Copies the parameters; `id` is the requester identity towards the agent cache, shared by
	// every processor of a cycle.
	CorePipelineProcessorKXFrame( const json &params, size_t id );

	void setup( std::shared_ptr< CoreDataStreamIf > stream, uint64_t device_mask ) override;

	// The frame loop. A failed frame gets its error as result and the loop goes on (Failed); an
	// abort ends it at the next frame read, which gets no result (Aborted). Exceptions of
	// frameRead or of the preparation leave run().
	EXEC_STATUS run() override;

	void abort() override;

	// The model's device type, one device per group, no limit on devices.
	void deviceNeeded( DeviceTypeIndex *device_type, size_t *group_size, size_t *max_devices ) override;

private:
	// Writes the group into the parameter copy as "DEVICE"[0] "DeviceMask".
	void deviceMaskWrite();

	size_t m_id;
	std::shared_ptr< CoreDataStreamIf > m_stream;
	uint64_t m_deviceMask = 0;
	json m_params;
	std::atomic< bool > m_abort{ false };
};

}  // namespace KX

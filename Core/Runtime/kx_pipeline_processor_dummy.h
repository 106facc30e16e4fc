// The pipeline processor of the simulated "DUMMY" devices: per frame it locks its device group,
// waits the simulated time, unlocks, and echoes the frame's inputs read as JSON (or the model
// parameters). Model parameters make it simulate failures and aborts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "Core/Runtime/kx_pipeline_processor_if.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class CorePipelineProcessorDummy final : public CorePipelineProcessorIf
{
public:
	// Copies the parameters; `id` is kept for symmetry with the frame processor.
	CorePipelineProcessorDummy( const json &params, uint64_t id );

	void setup( std::shared_ptr< CoreDataStreamIf > stream, uint64_t device_mask ) override;

	// InputEnded, Aborted (an abort, "SimulateAbort" or an abort of the stream during the
	// simulated time; wins over failures) or Failed (a frame failed: its result is the error).
	// An exception of frameRead leaves run().
	EXEC_STATUS run() override;

	void abort() override;

	// The built-in "DUMMY" type, "MinDeviceCount" devices per group, no limit on devices.
	void deviceNeeded( DeviceTypeIndex *device_type, size_t *group_size, size_t *max_devices ) override;

private:
	// The result of one frame read into `inputs`; locks the group around the simulated time.
	// None when the stream was aborted during the simulated time.
	std::optional< json > frameProcess( const BasicTensorVector &inputs, DeviceTypeIndex type );

	[[maybe_unused]] uint64_t m_id;
	std::shared_ptr< CoreDataStreamIf > m_stream;
	json m_params;
	uint64_t m_deviceMask = 0;
	std::atomic< bool > m_abort{ false };
};

}  // namespace KX

// One worker of a processing cycle: reads frames from the cycle's shared stream, runs them
// through pre-processing, a runtime agent and post-processing, and writes one result per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Core/Runtime/kx_data_stream.h"
#include "Core/Runtime/kx_resource_allocator.h"

namespace KX
{

// Processors are created by make_shared and destroyed through their shared pointer only.
class CorePipelineProcessorIf
{
public:
	// Result of run(), ordered by severity: a cycle keeps the highest of its processors.
	enum EXEC_STATUS : int {
		NotRun = 0,       // no cycle completed yet
		InputEnded = 1,   // the stream ended and every frame succeeded
		Aborted = 2,      // the processor was aborted
		Failed = 3        // a frame or the processor failed
	};

	// Shares the cycle's stream; the processor serves device group `device_mask`.
	virtual void setup( std::shared_ptr< CoreDataStreamIf > stream, uint64_t device_mask ) = 0;

	// The frame loop on the calling thread, until the end of input or an abort.
	virtual EXEC_STATUS run() = 0;

	// Makes run() stop at the next frame read (the frame read gets no result); any thread.
	virtual void abort() = 0;

	// The device type, devices per group and most devices this processor needs; each output is
	// written only when its pointer is not null.
	virtual void deviceNeeded( DeviceTypeIndex *device_type, size_t *group_size, size_t *max_devices ) = 0;

protected:
	~CorePipelineProcessorIf() = default;
};

}  // namespace KX

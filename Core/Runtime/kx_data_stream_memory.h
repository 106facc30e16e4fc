// A data stream over two queues: a producer posts input tensors, a consumer takes the results.
#pragma once

#include "Core/Runtime/kx_data_stream.h"
#include "Core/Runtime/kx_limited_queue.h"

namespace KX
{

class CoreDataStreamMemory : public CoreDataStreamIf
{
public:
	CoreDataStreamMemory() = default;

	// Every call uses up a frame number, also one that returns false. Pops one tensor per
	// element, waiting without limit; false when the input queue is aborted or a popped tensor is
	// the end-of-input marker (a default-constructed tensor). An empty `inputs` takes nothing.
	bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override;

	// Appends the result to the output queue; the frame number is not kept.
	void resultWrite( json &&result, int frame_number ) override;

	// The producer posts one tensor per model input here, frames one after the other, and one
	// default-constructed tensor to end the input.
	LimitedQueue< BasicTensor > &inputQueue() { return m_inputQueue; }

	// Results (and errors) in the order they were written, for the consumer.
	LimitedQueue< json > &outputQueue() { return m_outputQueue; }

private:
	LimitedQueue< BasicTensor > m_inputQueue{ "", 0, false };
	LimitedQueue< json > m_outputQueue{ "", 0, true };
	int m_frameCounter = 0;  // not locked: readers are serialised by the ordered stream
};

}  // namespace KX

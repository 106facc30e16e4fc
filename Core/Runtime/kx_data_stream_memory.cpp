/*
 * Pops each frame's tensors from one blocking queue and pushes the results, unnumbered, to
 * another.
 */
#include "Core/Runtime/kx_data_stream_memory.h"

#include <utility>

namespace KX
{

bool CoreDataStreamMemory::frameRead( std::vector< BasicTensor > &inputs, int *frame_number )
{
	if( frame_number != nullptr )
		*frame_number = m_frameCounter;
	m_frameCounter++;
	// With two inputs, a marker popped second returns false with inputs[0] already replaced.
	for( BasicTensor &input : inputs )
		if( !m_inputQueue.pop_front( input ) || input.isEmpty() )
			return false;
	return true;
}

void CoreDataStreamMemory::resultWrite( json &&result, int )
{
	m_outputQueue.emplace_back( -1, std::move( result ) );
}

}  // namespace KX

// The frame-in, result-out stream interface every frame source of a processing cycle implements.
#pragma once

#include <chrono>
#include <vector>

#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace KX
{

class CoreDataStreamIf
{
public:
	virtual ~CoreDataStreamIf();

	// Fills each element of `inputs` (sized by the caller to the model's input count) with the
	// next input tensor of the frame and stores the frame's number through `frame_number` when
	// not null. False at the end of input, or when the stream was aborted or closed; `inputs` is
	// then unspecified. May block until a frame is available.
	virtual bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) = 0;

	// Delivers the result of frame `frame_number` (-1: an error of the stream or the cycle as a
	// whole); takes the JSON.
	virtual void resultWrite( json &&result, int frame_number ) = 0;

	// Delivers an error that belongs to no frame: resultWrite( error, -1 ) unless overridden.
	virtual void errorReport( json &&error );

	// Tells, when it happens, that a processor of the cycle failed as a whole with `error` (an
	// error result) and answered no frame with it; once per cycle at most, apart from the frames'
	// results, which go on. Nothing unless overridden: cycleFailureReport still gets the failure
	// at the cycle's end.
	virtual void failureReport( json &&error );

	// Delivers the first failure of a processor as a whole, `error`, once every processor of the
	// cycle ended (by the end of input, or every one by a failure): errorReport( error ) unless
	// overridden (a connection sends it and closes).
	virtual void cycleFailureReport( json &&error );

	// Spends `duration` on behalf of the stream's frames (a simulated inference); false, sooner,
	// once the stream is aborted, so that no stop waits for it. Without an abort of its own a
	// stream waits the whole time.
	virtual bool abortableWait( std::chrono::milliseconds duration );
};

}  // namespace KX

// Checks of the frame sets a client posts: non-empty buffers, one per model input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Utilities/kx_json_helper.h"

namespace KX
{

// Raises ApiMisuse `what` + ": empty input frame" for a frame set without data.
void framesCheck( const std::vector< std::vector< char > > &frames, const char *what );

// Raises BadParameter "predict: frame holds N tensors, model '<name>' takes M inputs" when
// `inputs` is known (above 0) and differs from the frame set's size; nothing is sent then.
void frameCountCheck( const std::vector< std::vector< char > > &frames, size_t inputs, const std::string &model_name );

// The input count of a model's parameter document with the stream's overrides merged in (one
// PRE_PROCESS element per input); 0 when it cannot be told (no such section).
size_t modelInputCountGet( const json &params, const json &overrides );

// Raises ApiMisuse `what` + ": called from the result callback, whose thread it would wait for":
// for a call on the result thread that would wait for that thread.
[[noreturn]] void resultThreadWaitRefuse( const char *what );

}  // namespace KX

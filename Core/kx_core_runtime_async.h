// The asynchronous runtime of the core module; for now its trace management command.
#pragma once

#include "Utilities/kx_json_helper.h"

namespace KX
{

class CoreRuntimeAsync
{
public:
	// Reads and sets the trace group levels of this module and reads its trace file.
	// Request: an object with any of "config_get" (any value), "config_set" (object: group name ->
	// level number), "trace_read" (object with optional "offset" and "size"); handled in that order.
	// Reply: an object with "config_get" (group name -> level name) and "trace_read" (text) as
	// requested; null when the request is not an object or asks for neither. Conversion errors of
	// the JSON library propagate; levels already applied stay applied.
	static json traceManage( const json &request );
};

}  // namespace KX

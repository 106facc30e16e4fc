#include "Core/kx_core_runtime_async.h"

namespace KX
{

json CoreRuntimeAsync::traceManage( const json & )
{
	return nullptr;
}

}  // namespace KX

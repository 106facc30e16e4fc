#include "Core/Runtime/kx_data_stream.h"

#include <utility>

namespace KX
{

CoreDataStreamIf::~CoreDataStreamIf() = default;

void CoreDataStreamIf::errorReport( json &&error )
{
	resultWrite( std::move( error ), -1 );
}

}  // namespace KX

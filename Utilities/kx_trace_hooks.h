// Where the error handler hands its level-0 records to the tracing facility.
#pragma once

#include <string>

namespace KX
{
namespace ErrorHandling
{

// Adds a level-0 message record named `name` (static storage) with `text` to the facility in use;
// as a level-0 record it starts the writer and makes it flush the trace file.
// Never throws.
void traceErrorRecord( const char *name, const std::string &text ) noexcept;

}  // namespace ErrorHandling
}  // namespace KX

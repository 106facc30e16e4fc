// Helpers of the tracing tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/kx_trace_facility.h"

namespace kxtest
{

// Writes the trace configuration file "kx_trace.ini" below the test HOME.
void traceConfigWrite( const std::string &content );

// Removes the trace configuration file.
void traceConfigRemove();

// A facility of the test's own, apart from the module's.
std::unique_ptr< KXTrace::TracingFacility > facilityMake();

// Calls `done` until it holds or the time is up; whether it held.
bool waitUntil( const std::function< bool() > &done, std::chrono::seconds limit = std::chrono::seconds( 30 ) );

// The record lines of a trace file's text (lines that start with "[" or "*").
std::vector< std::string > traceRecordLines( const std::string &fileText );

// The lines of a text, without their line feeds.
std::vector< std::string > linesSplit( const std::string &text );

}  // namespace kxtest

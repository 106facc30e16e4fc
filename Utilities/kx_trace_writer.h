// The texts of the trace file: header, record lines, statistics block and closing text.
// The writer thread itself is part of KXTrace::TracingFacility (kx_trace_writer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Utilities/kx_trace_facility.h"

namespace KXTrace
{

// Size of the buffer a trace line is formatted into; a line is at most kTraceLineMax - 1 bytes.
constexpr size_t kTraceLineMax = 2048;

// What one trace line shows.
struct TraceLine
{
	bool m_waited = false;  // "*" instead of "[" in first position
	int64_t m_time = 0;     // nanoseconds since the Unix epoch
	double m_deltaUs = 0;   // since the same thread's previous record
	const char *m_tag = "";
	unsigned m_level = 0;
	int m_type = TracingFacility::TypeMessage;
	bool m_unmatchedExit = false;  // an exit without its entry: "?" and no indentation
	size_t m_depth = 0;            // open scopes of the thread
	const char *m_name = "";
	const char *m_text = nullptr;  // null: no text
	bool m_hasDuration = false;    // a matched exit
	double m_durationUs = 0;
};

// Formats the line into `buf`; returns the number of bytes to write. A line longer than
// kTraceLineMax - 1 bytes is cut to that length and still ends with a line feed.
size_t traceLineFormat( const TraceLine &line, char ( &buf )[ kTraceLineMax ] );

// Tag of the k-th thread seen (from 0): AA, AB, ..., AZ, BA, ..., ZZ, then again AA.
std::string threadTagMake( size_t k );

// Header of a trace file, listing the enabled groups and the two switches of the registry.
std::string traceHeaderMake( const TraceGroupsRegistry &registry, const std::string &timeText );

// Statistics block: one line per trace point, in key order.
std::string traceStatisticsMake( const std::map< const char *, TracingFacility::TraceStats > &stats );

// Closing text of a trace file.
std::string traceClosingMake( const std::string &timeText );

}  // namespace KXTrace

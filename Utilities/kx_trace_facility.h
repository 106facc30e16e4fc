// The tracing facility: lock-free record and text rings filled by any thread, a writer thread
// that turns them into lines of the module's trace file, and the scope tracer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kx_trace_clock.h"
#include "Utilities/kx_trace_groups.h"

namespace KXTrace
{

class TracingFacility : public TraceGroupsRegistry
{
public:
	enum TraceType : int { TypeFree = 0, TypeEnter = 1, TypeExit = 2, TypeMessage = 3 };

	enum TraceFlags : unsigned {
		FlagWaited = 1u,      // the producer waited for room: timing around it is distorted
		FlagTextInRing = 2u,  // the text lies in the text ring
	};

	static constexpr size_t kRecordCapacity = 10000;
	static constexpr size_t kTextCapacity = 100000;
	static constexpr size_t kTextMax = 2048;  // formatted text with its NUL

	// How long a producer waits for a ring that the writer does not drain before it drops its record.
	static constexpr int kStallLimitMs = 2000;

	struct alignas( 64 ) TraceRec  // one cache line: producers of neighbouring slots do not share lines
	{
		TraceType m_type;    // stored last, with release ordering; 0 marks a free slot
		const char *m_name;  // static storage
		unsigned m_level;
		int64_t m_time;  // TraceClock stamp; the writer turns it into nanoseconds since the Unix epoch
		std::thread::id m_thread;
		const char *m_text;  // into the text ring (FlagTextInRing), the caller's string, or null
		unsigned m_flags;
		size_t m_textSize;  // bytes reserved in the text ring, NUL included
	};

	struct TraceStats
	{
		int64_t m_total;
		int64_t m_min;
		int64_t m_max;
		size_t m_count;
		std::string m_name;  // copy: the name's library may be gone when the block is written
	};

	// An open scope entry of one producing thread.
	struct OpenScope
	{
		TraceRec m_entry;
		std::string m_name;  // copy of the entry's name text
	};

	// The writer's view of one producing thread.
	struct ThreadState
	{
		char m_tag[ 3 ];
		int64_t m_previousTime;  // -1: no record yet
		std::vector< OpenScope > m_scopes;  // innermost last
	};

	TracingFacility();
	virtual ~TracingFacility();
	TracingFacility( const TracingFacility & ) = delete;
	TracingFacility &operator=( const TracingFacility & ) = delete;

	// Producers, callable from any thread. The name (and a text passed to traceDo) must stay valid
	// until the record is written: callers pass literals.
	void traceDo( TraceType type, const char *name, unsigned level, const char *text = nullptr, unsigned flags = 0 );
	void traceVPrintfDo( TraceType type, const char *name, unsigned level, const char *format, va_list args );
	void tracePrintfDo( TraceType type, const char *name, unsigned level, const char *format, ... )
		__attribute__( ( format( printf, 5, 6 ) ) );

	// Starts the writer when it does not run, opening the trace file first. Virtual so that the
	// owner's code starts the thread even when a plug-in's trace point asks: the writer must never
	// run code of a library that may be unloaded.
	virtual void ensureThreadRuns();

	// Body of the writer thread.
	static void workerThreadFunc( TracingFacility *facility );

	// For the process's own facility: in a forked child, forgets the parent's writer (which may
	// have held the mutex for a whole pass) and trace file; the child's writer starts on demand
	// with a file of its own. The parent's state is left unfreed.
	void forkChildRenew();

	// Opens a new trace file when none is open or a reopen is requested; called under the mutex.
	void ownStreamCheckOpen();

	// Writes the statistics block and the closing text and closes the file; called under the mutex.
	void ownStreamClose();

	// Asks the running writer to write out and flush (starting it first); does not wait.
	void flushRequest();

	// Everything published so far is written and flushed when this returns.
	void flushAndWait();

	// Closes the trace file and starts a new one, whose header shows the current levels.
	void reopenAndWait();

	// Path of the current (or last) trace file; "" before the first.
	std::string traceFilePathGet();

	// Whether a trace file is open.
	bool traceFileIsOpen();

	// Whether this facility writes a trace file of its own (always, for a module's facility).
	bool traceFileIsOwn() const { return m_ownTraceFile; }

	// The registered groups with their current levels, in registration order.
	TraceGroupLevels traceGroupsGet();

	// Records dropped because the writer did not drain a full ring in time.
	size_t droppedCountGet() const { return m_droppedCount.load(); }

	// Whether records were reserved that the writer has not yet written.
	bool recordsPending() const { return m_recordReadIdx.load() < m_writeIdx.m_record.load(); }

	// Whether the writer thread was started.
	bool writerRuns() const { return m_writerStarted.load( std::memory_order_acquire ); }

	// Both write indices: a producer reserves its record and its text bytes together, with one
	// 16-byte compare-and-swap, so that texts lie in the text ring in the order of their records.
	struct alignas( 16 ) WriteIndices
	{
		std::atomic< size_t > m_record{ 0 };
		std::atomic< size_t > m_text{ 0 };
	};

	// Record ring and text ring. Indices that producers and the writer change lie on cache lines of
	// their own.
	TraceRec *m_records;
	const size_t m_recordCapacity = kRecordCapacity;  // producers compute with the constants
	char *m_text;
	const size_t m_textCapacity = kTextCapacity;
	alignas( 64 ) WriteIndices m_writeIdx;
	alignas( 64 ) std::atomic< size_t > m_recordReadIdx{ 0 };
	std::atomic< size_t > m_textReadIdx{ 0 };

	// Writer.
	alignas( 64 ) std::thread m_thread;
	std::condition_variable m_cv;
	std::mutex m_mutex;
	std::atomic< bool > m_stopRequest{ false };
	std::atomic< bool > m_flushRequest{ false };
	std::atomic< bool > m_reopenRequest{ false };
	std::unique_ptr< std::filebuf > m_fileBuf;  // the open trace file, opened without following links
	std::ostream m_stream{ nullptr };           // writes to m_fileBuf; failed while none is open
	std::string m_path;
	std::map< const char *, TraceStats > m_stats;  // keyed by the name's address

	bool m_ownTraceFile = true;
	std::atomic< bool > m_writerStarted{ false };
	std::atomic< size_t > m_droppedCount{ 0 };
	std::atomic< size_t > m_stallMark{ 0 };  // record read index + 1 at the last drop; 0: none
	std::map< std::thread::id, ThreadState > m_threadStates;  // the writer's, under the mutex
	TraceClock m_clock;                                       // the writer's, under the mutex
	size_t m_threadsSeen = 0;

private:
	// Waits, waking the writer, until `roomFor()` holds; false when the writer made no progress
	// within the stall limit (the record is then dropped and counted).
	template< typename RoomFn >
	bool roomWait( RoomFn roomFor, bool &waited );

	// Reserves a record index and `textSize` text bytes; false when the record must be dropped.
	bool recordReserve( size_t textSize, size_t &index, size_t &textAt, bool &waited );

	// Fills and publishes slot `index`.
	void recordPublish( size_t index, TraceType type, const char *name, unsigned level, const char *text,
		unsigned flags, size_t textSize );

	// Level 0 records and immediate flush make the writer run and flush.
	void flushIfAsked( unsigned level );

	// One writer pass: writes out the published records; under the mutex.
	void recordsWriteOut();

	// Writes one record out (statistics, scope pairing, line); under the mutex.
	void recordWrite( const TraceRec &rec, const char *text );

	// Opens the trace file at a newly chosen path; under the mutex.
	void streamOpen();

	// Writes text to the trace file when it is in a good state.
	void streamWrite( const char *data, size_t size );

	// Waits until `flag` is cleared by the writer, testing every 10 milliseconds while it runs.
	void requestWait( const std::atomic< bool > &flag );
};

// Records the entry of a scope at construction and its exit at destruction.
class Tracer
{
public:
	Tracer( TracingFacility *facility, unsigned *groupLevel, const char *name, unsigned level,
		const char *format = nullptr, ... );
	~Tracer();
	Tracer( const Tracer & ) = delete;
	Tracer &operator=( const Tracer & ) = delete;

private:
	unsigned *m_groupLevel;
	const char *m_name;
	unsigned m_level;
	TracingFacility *m_facility;
};

}  // namespace KXTrace

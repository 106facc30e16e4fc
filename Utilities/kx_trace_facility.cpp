/*
 * Lets many threads put trace records into two shared rings, one of fixed-size records and one of
 * formatted text, which a writer drains. A producer reserves a record slot and its text bytes in
 * one atomic step, fills them, and publishes the record by storing its type last. When a ring is
 * full it waits for the writer for a limited time, then drops the record and counts it. Tracer
 * builds on this to record the entry and exit of a scope.
 */
#include "Utilities/kx_trace_facility.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace KXTrace
{

namespace
{

// Copies n bytes with a few fixed-size moves that may overlap: the compiler expands a memcpy of a
// variable size into a string instruction that costs more than formatting a short text.
inline void textCopy( char *dst, const char *src, size_t n )
{
	if( n >= 32 )
	{
		// The loop stops short of the last block, which is copied from the end backwards. For 40
		// bytes it copies 0 to 31, then the last move covers 8 to 39; for exactly 32 it does not
		// run.
		for( size_t i = 0; i + 32 < n; i += 32 )
			__builtin_memcpy( dst + i, src + i, 32 );
		__builtin_memcpy( dst + n - 32, src + n - 32, 32 );
	}
	else if( n >= 16 )
	{
		__builtin_memcpy( dst, src, 16 );
		__builtin_memcpy( dst + n - 16, src + n - 16, 16 );
	}
	else if( n >= 8 )
	{
		__builtin_memcpy( dst, src, 8 );
		__builtin_memcpy( dst + n - 8, src + n - 8, 8 );
	}
	else
		for( size_t i = 0; i < n; i++ )
			dst[ i ] = src[ i ];
}

}  // namespace

TracingFacility::TracingFacility() : m_records( new TraceRec[ kRecordCapacity ]() ), m_text( new char[ kTextCapacity ]() )
{
}

template< typename RoomFn >
bool TracingFacility::roomWait( RoomFn roomFor, bool &waited )
{
	if( roomFor() )
		return true;

	// The writer is known stuck since the last drop: do not wait again.
	size_t read = m_recordReadIdx.load();
	// The mark is the read index plus one, so a stall at index 0 is stored as 1. Once the writer
	// advances, the mark no longer matches and producers wait again.
	if( m_stallMark.load() == read + 1 )
		return false;

	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( kStallLimitMs );
	while( !roomFor() )
	{
		waited = true;
		ensureThreadRuns();
		m_cv.notify_one();
		sched_yield();

		const size_t readNow = m_recordReadIdx.load();
		if( readNow != read )
		{
			// Progress renews the deadline: the limit bounds the time without a record being read,
			// not the whole wait.
			read = readNow;
			deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( kStallLimitMs );
		}
		else if( std::chrono::steady_clock::now() > deadline )
		{
			m_stallMark.store( read + 1 );
			return false;
		}
	}
	return true;
}

// Compare-and-swap of both write indices at once; on failure `record` and `text` receive the
// current values.
__attribute__( ( target( "cx16" ) ) ) static bool writeIndicesSwap(
	TracingFacility::WriteIndices &indices, size_t &record, size_t &text, size_t newRecord, size_t newText )
{
	using Pair = unsigned __int128;
	// The text index forms the high half, so WriteIndices must hold m_record in its first eight
	// bytes and m_text in the next, aligned to 16 bytes as the instruction demands.
	const Pair expected = ( static_cast< Pair >( text ) << 64 ) | record;
	const Pair desired = ( static_cast< Pair >( newText ) << 64 ) | newRecord;
	const Pair found = __sync_val_compare_and_swap( reinterpret_cast< Pair * >( &indices ), expected, desired );
	if( found == expected )
		return true;
	record = static_cast< size_t >( found );
	text = static_cast< size_t >( found >> 64 );
	return false;
}

bool TracingFacility::recordReserve( size_t textSize, size_t &index, size_t &textAt, bool &waited )
{
	// The two loads may belong to different moments. That does no harm, because the swap compares
	// both and on failure supplies a matching pair.
	size_t record = m_writeIdx.m_record.load( std::memory_order_relaxed );
	size_t text = m_writeIdx.m_text.load( std::memory_order_relaxed );
	// Reserve only where there is room, so that a dropped record leaves no hole in either ring.
	const auto room = [ & ] {
		// The indices grow without wrapping at the ring size, so the difference is the amount in
		// use. A stale index behind the reader's gives a huge unsigned difference, counts as no
		// room, and is reloaded by roomWait.
		return record - m_recordReadIdx.load( std::memory_order_acquire ) < kRecordCapacity - 1 &&
			text - m_textReadIdx.load( std::memory_order_acquire ) < kTextCapacity - textSize;
	};
	for( ;; )
	{
		if( !room() )
		{
			const bool roomNow = roomWait(
				[ & ] {
					record = m_writeIdx.m_record.load( std::memory_order_relaxed );
					text = m_writeIdx.m_text.load( std::memory_order_relaxed );
					return room();
				},
				waited );
			if( !roomNow )
				return false;
		}
		if( writeIndicesSwap( m_writeIdx, record, text, record + 1, text + textSize ) )
		{
			index = record;
			textAt = text;
			return true;
		}
	}
}

void TracingFacility::recordPublish( size_t index, TraceType type, const char *name, unsigned level, const char *text,
	unsigned flags, size_t textSize )
{
	TraceRec &slot = m_records[ index % kRecordCapacity ];
	slot.m_name = name;
	slot.m_level = level;
	// Stamped after the slot was reserved, so records from different threads may carry times out
	// of index order.
	slot.m_time = TraceClock::stamp();
	slot.m_thread = std::this_thread::get_id();
	slot.m_text = text;
	slot.m_flags = flags;
	slot.m_textSize = textSize;
	// Must stay last: the release store makes the fields above visible to a reader that loads the
	// type with acquire.
	__atomic_store_n( &slot.m_type, type, __ATOMIC_RELEASE );
}

void TracingFacility::flushIfAsked( unsigned level )
{
	if( level == 0 || m_immediateFlushEnabled )
		flushRequest();
}

// Stores the name and text pointers without copying, so both strings must stay valid until the
// record has been written out.
void TracingFacility::traceDo( TraceType type, const char *name, unsigned level, const char *text, unsigned flags )
{
	bool waited = false;
	size_t index, textAt;
	if( !recordReserve( 0, index, textAt, waited ) )
	{
		m_droppedCount.fetch_add( 1 );
		return;
	}
	// A caller's text is never taken for ring text.
	recordPublish( index, type, name, level, text, ( flags & ~FlagTextInRing ) | ( waited ? FlagWaited : 0u ), 0 );
	flushIfAsked( level );
}

void TracingFacility::traceVPrintfDo( TraceType type, const char *name, unsigned level, const char *format, va_list args )
{
	// Formatted before reserving, since the reservation needs the length and a reserved slot holds
	// up the records behind it until it is published.
	char buf[ kTextMax ];
	const int len = std::vsnprintf( buf, sizeof( buf ), format, args );
	if( len < 0 )
	{
		traceDo( type, name, level, nullptr, 0 );
		return;
	}
	// Counts the closing NUL: "abc" has length 3 and takes 4 bytes. A longer text was cut by
	// vsnprintf to the buffer, NUL included.
	const size_t n = static_cast< size_t >( len ) + 1 < kTextMax ? static_cast< size_t >( len ) + 1 : kTextMax;

	bool waited = false;
	size_t index, t;
	if( !recordReserve( n, index, t, waited ) )
	{
		m_droppedCount.fetch_add( 1 );
		return;
	}

	// The bytes are reserved: the writer reads them only once the record is published.
	const size_t at = t % kTextCapacity;
	// Text may run past the ring's end: with 10 bytes left and 25 to store, 10 go there and 15 to
	// the start. A reader has to wrap the same way, using the stored size.
	const size_t first = n < kTextCapacity - at ? n : kTextCapacity - at;
	textCopy( m_text + at, buf, first );
	if( first < n )
		textCopy( m_text, buf + first, n - first );

	recordPublish( index, type, name, level, m_text + at, FlagTextInRing | ( waited ? FlagWaited : 0u ), n );
	flushIfAsked( level );
}

void TracingFacility::tracePrintfDo( TraceType type, const char *name, unsigned level, const char *format, ... )
{
	va_list args;
	va_start( args, format );
	traceVPrintfDo( type, name, level, format, args );
	va_end( args );
}

Tracer::Tracer( TracingFacility *facility, unsigned *groupLevel, const char *name, unsigned level, const char *format, ... )
	: m_groupLevel( groupLevel ), m_name( name ), m_level( level ), m_facility( facility )
{
	// A scope of level 0 passes whatever the group's level, as an unsigned value cannot be below
	// 0.
	if( *m_groupLevel < m_level )
		return;
	if( format )
	{
		va_list args;
		va_start( args, format );
		m_facility->traceVPrintfDo( TracingFacility::TypeEnter, m_name, m_level, format, args );
		va_end( args );
	}
	else
		m_facility->traceDo( TracingFacility::TypeEnter, m_name, m_level );
}

Tracer::~Tracer()
{
	// Reads the group's level afresh, so a change made inside the scope already applies to its
	// exit record.
	if( *m_groupLevel < m_level )
		return;
	try
	{
		m_facility->traceDo( TracingFacility::TypeExit, m_name, m_level );
	}
	catch( ... )
	{
		// A scope's exit must never end the process.
	}
}

}  // namespace KXTrace

#include "Utilities/kx_trace_facility.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace KXTrace
{

namespace
{

int64_t nowNs()
{
	return std::chrono::duration_cast< std::chrono::nanoseconds >( std::chrono::system_clock::now().time_since_epoch() )
		.count();
}

inline void cpuRelax()
{
	__builtin_ia32_pause();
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

bool TracingFacility::recordReserve( size_t &index, bool &waited )
{
	size_t w = m_recordWriteIdx.load( std::memory_order_relaxed );
	for( ;; )
	{
		// Reserve only where there is room, so that a dropped record leaves no hole in the ring.
		if( w - m_recordReadIdx.load( std::memory_order_acquire ) < m_recordCapacity - 1 )
		{
			if( m_recordWriteIdx.compare_exchange_weak( w, w + 1, std::memory_order_relaxed ) )
			{
				index = w;
				return true;
			}
			continue;
		}
		const bool room = roomWait(
			[ this ] {
				return m_recordWriteIdx.load( std::memory_order_relaxed ) - m_recordReadIdx.load( std::memory_order_acquire ) <
					m_recordCapacity - 1;
			},
			waited );
		if( !room )
			return false;
		w = m_recordWriteIdx.load( std::memory_order_relaxed );
	}
}

void TracingFacility::recordPublish( size_t index, TraceType type, const char *name, unsigned level, const char *text,
	unsigned flags, size_t textSize )
{
	TraceRec &slot = m_records[ index % m_recordCapacity ];
	slot.m_name = name;
	slot.m_level = level;
	slot.m_time = nowNs();
	slot.m_thread = std::this_thread::get_id();
	slot.m_text = text;
	slot.m_flags = flags;
	slot.m_textSize = textSize;
	__atomic_store_n( &slot.m_type, type, __ATOMIC_RELEASE );
}

void TracingFacility::flushIfAsked( unsigned level )
{
	if( level == 0 || m_immediateFlushEnabled )
		flushRequest();
}

void TracingFacility::traceDo( TraceType type, const char *name, unsigned level, const char *text, unsigned flags )
{
	bool waited = false;
	size_t index;
	if( !recordReserve( index, waited ) )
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
	char buf[ kTextMax ];
	const int len = std::vsnprintf( buf, sizeof( buf ), format, args );
	if( len < 0 )
	{
		traceDo( type, name, level, nullptr, 0 );
		return;
	}
	const size_t n = static_cast< size_t >( len ) + 1 < kTextMax ? static_cast< size_t >( len ) + 1 : kTextMax;

	// One text producer at a time reserves, so that texts lie in the ring in the order of their records.
	for( unsigned spins = 0;; spins++ )
	{
		unsigned char expected = 0;
		if( m_textCopyFlag.load( std::memory_order_relaxed ) == 0 &&
			m_textCopyFlag.compare_exchange_weak( expected, 1, std::memory_order_acquire ) )
			break;
		if( spins < 64 )
			cpuRelax();
		else
			sched_yield();
	}

	bool waited = false;
	size_t index = 0;
	const size_t t = m_textWriteIdx.load( std::memory_order_relaxed );
	const bool room =
		roomWait( [ this, t, n ] { return t - m_textReadIdx.load( std::memory_order_acquire ) < m_textCapacity - n; }, waited ) &&
		recordReserve( index, waited );
	if( !room )
	{
		m_textCopyFlag.store( 0, std::memory_order_release );
		m_droppedCount.fetch_add( 1 );
		return;
	}

	m_textWriteIdx.store( t + n, std::memory_order_relaxed );
	m_textCopyFlag.store( 0, std::memory_order_release );

	// The bytes are reserved: the copy needs no flag, and the writer reads them only once the
	// record is published.
	const size_t at = t % m_textCapacity;
	const size_t first = n < m_textCapacity - at ? n : m_textCapacity - at;
	std::memcpy( m_text + at, buf, first );
	if( first < n )
		std::memcpy( m_text, buf + first, n - first );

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

/*
 * Turns published trace records into lines of the trace file. The writer thread holds the mutex
 * except while it waits; each pass of recordsWriteOut takes records in index order, copies them
 * out of the ring, has recordWrite pair entries with exits per thread, and then gives the room
 * back by storing the read indices. Other threads steer the writer through the stop, flush and
 * reopen flags, which the waiting methods poll until a pass clears them. When no writer could be
 * started, the destructor, flushAndWait and reopenAndWait do the pass on the calling thread.
 */
#include "Utilities/kx_trace_writer.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_fork_guard.h"

namespace KXTrace
{

namespace
{

const char *typeMark( int type )
{
	switch( type )
	{
	case TracingFacility::TypeEnter:
		return "/";
	case TracingFacility::TypeExit:
		return "\\";
	default:
		return "-";
	}
}

std::string usecText( double usec )
{
	char buf[ 64 ];
	std::snprintf( buf, sizeof( buf ), "%.1f", usec );
	return buf;
}

}  // namespace

size_t traceLineFormat( const TraceLine &line, char ( &buf )[ kTraceLineMax ] )
{
	// Splits nanoseconds into whole seconds and microseconds: 1234567890 gives 1 and 234567.89,
	// printed as "1.234567.9". The field is zero-padded to 8 characters, so 5 microseconds show as
	// "000005.0".
	const long long seconds = line.m_time / 1000000000;
	const double usecInSecond = static_cast< double >( line.m_time - seconds * 1000000000 ) / 1000.0;
	// The one-character type mark is right-aligned in this width, which makes the indent: depth 2
	// gives width 3, two blanks and the mark.
	const int width = line.m_unmatchedExit ? 1 : static_cast< int >( line.m_depth ) + 1;

	const int n = std::snprintf( buf, kTraceLineMax, "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n",
		line.m_waited ? '*' : '[', seconds, usecInSecond, line.m_deltaUs, line.m_tag, line.m_level,
		line.m_unmatchedExit ? "?" : "", width, typeMark( line.m_type ), line.m_name ? line.m_name : "",
		line.m_text ? ": " : "", line.m_text ? line.m_text : "" );
	if( n <= 0 )
		return 0;

	// snprintf returns the length the whole line would have had, so this may exceed the buffer
	// until it is clamped below.
	size_t len = static_cast< size_t >( n );
	if( len < kTraceLineMax - 1 && line.m_hasDuration )
	{
		// The duration replaces the line end.
		const int more =
			std::snprintf( buf + len - 1, kTraceLineMax - ( len - 1 ), "  <-- %.1f usec\n", line.m_durationUs );
		// One less, because the first character written took the place of the old line end: a
		// length of 50 and 20 more give 69.
		if( more > 0 )
			len += static_cast< size_t >( more ) - 1;
	}
	if( len >= kTraceLineMax - 1 )
	{
		// Cut lines keep their line end, so that the next record starts a line of its own.
		len = kTraceLineMax - 1;
		buf[ len - 1 ] = '\n';
	}
	return len;
}

std::string threadTagMake( size_t k )
{
	// Index 27 gives "BB"; after 676 threads the tags start again at "AA".
	std::string tag( 2, 'A' );
	tag[ 0 ] = static_cast< char >( 'A' + ( k / 26 ) % 26 );
	tag[ 1 ] = static_cast< char >( 'A' + k % 26 );
	return tag;
}

std::string traceHeaderMake( const TraceGroupsRegistry &registry, const std::string &timeText )
{
	std::string text = "----------------------------------------\n";
	text += "Started: " + timeText + "\n";
	text += "Enabled trace groups:\n";
	bool listed = false;
	for( size_t g = 0; g < registry.m_groupCount; g++ )
	{
		const auto &group = registry.m_groups[ g ];
		if( *group.m_level != 0 )
		{
			text += traceGroupLine( group.m_name, *group.m_level );
			listed = true;
		}
	}
	text += listed ? "\n" : "  <none>\n\n";
	if( registry.m_statisticsEnabled )
		text += "Trace statistics enabled\n";
	if( registry.m_immediateFlushEnabled )
		text += "Immediate flush enabled (NOTE: this option degrades performance)\n";
	text += "\n\nLine format:\n";
	text += "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- <duration, usec>\n";
	text += "* in first position means timing of this trace point is distorted by forced file flush\n\n";
	return text;
}

std::string traceStatisticsMake( const std::map< const char *, TracingFacility::TraceStats > &stats )
{
	std::string text = "\n--------------Statistics--------------\n\n";
	// The map is ordered by name address, so lines are not sorted by text, and equal names at two
	// addresses get a line each.
	for( const auto &entry : stats )
	{
		const auto &s = entry.second;
		const int64_t average = s.m_count ? s.m_total / static_cast< int64_t >( s.m_count ) : 0;
		text += s.m_name + " = [" + usecText( s.m_min / 1000.0 ) + " < " + usecText( average / 1000.0 ) + "/" +
			std::to_string( s.m_count ) + " < " + usecText( s.m_max / 1000.0 ) + "] usec\n";
	}
	return text;
}

std::string traceClosingMake( const std::string &timeText )
{
	return "\nFinished: " + timeText + "\n" + "\n--------------end of trace--------------\n";
}

TracingFacility::~TracingFacility()
{
	try
	{
		const bool pending = recordsPending();
		if( m_thread.joinable() )
		{
			{
				// Set under the mutex, so the writer cannot test the flags, miss the notification
				// and then wait.
				std::lock_guard< std::mutex > lock( m_mutex );
				if( pending )
					m_flushRequest.store( true );
				m_stopRequest.store( true );
				m_cv.notify_one();
			}
			m_thread.join();
		}
		else if( pending )
		{
			// With the stop flag already set, the worker body makes exactly one pass on this
			// thread and closes the file.
			m_stopRequest.store( true );
			workerThreadFunc( this );
		}
	}
	catch( ... )
	{
		// Destroying a joinable std::thread would end the process.
		if( m_thread.joinable() )
			m_thread.detach();
	}
	delete[] m_records;
	delete[] m_text;
}

void TracingFacility::forkChildRenew()
{
	KX::ForkGuard::renew( m_mutex );
	KX::ForkGuard::renew( m_cv );
	KX::ForkGuard::renew( m_thread );
	KX::ForkGuard::renew( m_fileBuf );
	KX::ForkGuard::renew( m_path );
	KX::ForkGuard::renew( m_stats );
	KX::ForkGuard::renew( m_threadStates );
	// The stream still pointed at the parent's file buffer, which m_fileBuf no longer holds.
	m_stream.rdbuf( nullptr );
	m_stopRequest.store( false );
	m_flushRequest.store( false );
	m_reopenRequest.store( false );
	m_writerStarted.store( false, std::memory_order_release );
}

void TracingFacility::ensureThreadRuns()
{
	if( m_writerStarted.load( std::memory_order_acquire ) )
		return;
	try
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		ownStreamCheckOpen();
		if( !m_writerStarted.load() )
		{
			m_thread = std::thread( workerThreadFunc, this );
			m_writerStarted.store( true, std::memory_order_release );
			// The wait releases the mutex, which the new thread needs before it can start its
			// first pass. The thread's notification normally ends the wait early; the second is
			// only an upper limit.
			m_cv.wait_for( lock, std::chrono::seconds( 1 ) );
		}
	}
	catch( ... )
	{
		// No writer for now; a later call tries again.
	}
}

void TracingFacility::workerThreadFunc( TracingFacility *facility )
{
	try
	{
		std::unique_lock< std::mutex > lock( facility->m_mutex );
		facility->m_cv.notify_one();
		// The test comes last, so one pass runs even when stop was requested before the start.
		do
		{
			// A request made before this point is seen here instead of being slept through.
			// Without one, the timeout still brings a pass about every second.
			if( !facility->m_stopRequest.load() && !facility->m_flushRequest.load() && !facility->m_reopenRequest.load() )
				facility->m_cv.wait_for( lock, std::chrono::seconds( 1 ) );
			facility->recordsWriteOut();
		} while( !facility->m_stopRequest.load() );
		facility->ownStreamClose();
		facility->m_threadStates.clear();
	}
	catch( ... )
	{
		// The writer never ends the process.
	}
}

void TracingFacility::ownStreamCheckOpen()
{
	if( m_fileBuf && !m_reopenRequest.load() )
		return;
	streamOpen();
}

void TracingFacility::streamOpen()
{
	std::string path;
	try
	{
		// Chosen while the current file is still open and locked, so a reopen moves to a new name.
		path = KX::FileHelper::notUsedFileInDirBackupAndGet( KX::FileHelper::appdata_kx_dir() + "traces/", "kx_trace.txt" );
	}
	catch( ... )
	{
		path.clear();
	}
	// The old file is closed even when no new path was found; m_path then keeps the last name.
	if( m_fileBuf )
		ownStreamClose();
	if( !path.empty() )
		m_path = path;

	// The file is created or truncated without following a symbolic link planted at its name.
	const int fd = path.empty() ? -1 : ::open( path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666 );
	if( fd >= 0 )
	{
		::flock( fd, LOCK_EX | LOCK_NB );
		try
		{
			// The buffer takes over the descriptor and closes it later; only a failed construction
			// leaves that to the handler.
			m_fileBuf.reset( new __gnu_cxx::stdio_filebuf< char >( fd, std::ios::out, 1 << 16 ) );
		}
		catch( ... )
		{
			::close( fd );
		}
	}
	if( m_fileBuf && m_fileBuf->is_open() )
	{
		m_stream.rdbuf( m_fileBuf.get() );
		const std::string header = traceHeaderMake( *this, KX::FileHelper::timeLineGet() );
		streamWrite( header.data(), header.size() );
	}
	else
	{
		m_fileBuf.reset();
		// A stream without a buffer is in a failed state, so streamWrite drops everything until a
		// later open sets a buffer, which also clears the state.
		m_stream.rdbuf( nullptr );
	}
	// Cleared after a failed open too, or reopenAndWait would go on waiting.
	m_reopenRequest.store( false );
}

void TracingFacility::ownStreamClose()
{
	if( m_stream.good() && m_statisticsEnabled )
	{
		const std::string block = traceStatisticsMake( m_stats );
		streamWrite( block.data(), block.size() );
		// The next file's statistics start from nothing.
		m_stats.clear();
	}
	if( m_fileBuf )
	{
		if( m_stream.good() )
		{
			const std::string closing = traceClosingMake( KX::FileHelper::timeLineGet() );
			streamWrite( closing.data(), closing.size() );
		}
		m_stream.flush();
		m_fileBuf->close();
		m_fileBuf.reset();
	}
	m_stream.rdbuf( nullptr );
}

void TracingFacility::streamWrite( const char *data, size_t size )
{
	if( m_stream.good() && size > 0 )
		m_stream.write( data, static_cast< std::streamsize >( size ) );
}

void TracingFacility::recordsWriteOut()
{
	const size_t recordEnd = m_writeIdx.m_record.load();
	size_t textRead = m_textReadIdx.load();
	size_t i = m_recordReadIdx.load();
	if( i == recordEnd && !m_reopenRequest.load() && !m_flushRequest.load() )
		return;
	if( !m_fileBuf || m_reopenRequest.load() )
		streamOpen();

	m_clock.calibrate();
	for( ; i < recordEnd; i++ )
	{
		// Indices only grow and the slot is the remainder: index 10003 uses slot 3.
		TraceRec &slot = m_records[ i % m_recordCapacity ];
		// The acquire load pairs with the release store of the type, so the other fields are
		// complete once it is not free. Stopping at the first unfinished slot keeps the records in
		// order, even if later ones are ready.
		if( __atomic_load_n( &slot.m_type, __ATOMIC_ACQUIRE ) == TypeFree )
			break;  // still being filled: taken up on a later pass
		TraceRec rec = slot;
		rec.m_time = m_clock.toNs( rec.m_time );

		const char *text = rec.m_text;
		char joined[ kTextMax ];
		if( rec.m_flags & FlagTextInRing )
		{
			const size_t at = static_cast< size_t >( rec.m_text - m_text );
			if( rec.m_text < m_text || at >= m_textCapacity || rec.m_textSize == 0 || rec.m_textSize > kTextMax )
				text = "";
			else if( at + rec.m_textSize > m_textCapacity )
			{
				// The text wraps around the end of the ring.
				const size_t first = m_textCapacity - at;
				// With 100000 bytes of ring, a text of 30 bytes at 99990 is joined from the last
				// 10 bytes and the first 20.
				std::memcpy( joined, m_text + at, first );
				std::memcpy( joined + first, m_text, rec.m_textSize - first );
				joined[ rec.m_textSize - 1 ] = '\0';
				text = joined;
			}
			// The reserved size, not the text's length, so a NUL inside the text loses no room.
			textRead += rec.m_textSize;
		}

		try
		{
			recordWrite( rec, text );
		}
		catch( ... )
		{
			// The record is consumed without output.
		}
		// Relaxed is enough, because the read index stored after the loop makes the free mark
		// visible to whoever loads it.
		__atomic_store_n( &slot.m_type, TypeFree, __ATOMIC_RELAXED );
	}

	// Stored only after the loop: until then recordWrite may still read texts directly from the
	// ring, so their bytes must not be given out again.
	m_textReadIdx.store( textRead );
	m_recordReadIdx.store( i );

	if( m_flushRequest.load() )
	{
		if( m_stream.good() )
			m_stream.flush();
		// Cleared after the flush, since flushAndWait returns on it, and also when no file is
		// open, so that the wait ends.
		m_flushRequest.store( false );
	}
}

void TracingFacility::recordWrite( const TraceRec &rec, const char *text )
{
	auto found = m_threadStates.find( rec.m_thread );
	if( found == m_threadStates.end() )
	{
		ThreadState state{};
		const std::string tag = threadTagMake( m_threadsSeen++ );
		std::memcpy( state.m_tag, tag.c_str(), 3 );
		state.m_previousTime = -1;
		found = m_threadStates.emplace( rec.m_thread, std::move( state ) ).first;
	}
	ThreadState &state = found->second;
	const char *name = rec.m_name ? rec.m_name : "";

	TraceLine line;
	line.m_waited = ( rec.m_flags & FlagWaited ) != 0;
	line.m_time = rec.m_time;
	// A thread's first record has no predecessor and shows 0.0; stamps 5000 ns apart give 5.0.
	line.m_deltaUs = state.m_previousTime < 0 ? 0.0 : ( rec.m_time - state.m_previousTime ) / 1000.0;
	line.m_tag = state.m_tag;
	line.m_level = rec.m_level;
	line.m_type = rec.m_type;
	line.m_name = name;
	line.m_text = text;
	state.m_previousTime = rec.m_time;

	auto &scopes = state.m_scopes;
	if( rec.m_type == TypeEnter )
	{
		// Taken before the push, while an exit takes it after the pop, so both lines of a scope
		// get the same indent.
		line.m_depth = scopes.size();
		scopes.push_back( OpenScope{ rec, name } );
	}
	else if( rec.m_type == TypeExit && !scopes.empty() && scopes.back().m_name == name )
	{
		// Only the innermost open scope can match, by name text and not by address. Any other exit
		// is marked "?" and leaves the open scopes as they are.
		const int64_t duration = rec.m_time - scopes.back().m_entry.m_time;
		scopes.pop_back();
		line.m_depth = scopes.size();
		line.m_hasDuration = true;
		line.m_durationUs = duration / 1000.0;
		if( m_statisticsEnabled )
		{
			auto stat = m_stats.find( rec.m_name );
			if( stat == m_stats.end() )
				m_stats.emplace( rec.m_name, TraceStats{ duration, duration, duration, 1, name } );
			else
			{
				TraceStats &s = stat->second;
				s.m_total += duration;
				if( duration < s.m_min )
					s.m_min = duration;
				if( duration > s.m_max )
					s.m_max = duration;
				s.m_count++;
			}
		}
	}
	else if( rec.m_type == TypeExit )
		line.m_unmatchedExit = true;
	else
		line.m_depth = scopes.size();

	// Scopes and statistics above are kept up even without an open file; only the line is lost.
	if( m_stream.good() )
	{
		char buf[ kTraceLineMax ];
		const size_t len = traceLineFormat( line, buf );
		streamWrite( buf, len );
	}
}

void TracingFacility::flushRequest()
{
	ensureThreadRuns();
	if( !writerRuns() )
		return;
	// Set under the mutex: the writer, which holds it for a whole pass, then sees the request only
	// on a pass that starts after it, so records published before the request are written.
	std::lock_guard< std::mutex > lock( m_mutex );
	m_flushRequest.store( true );
	m_cv.notify_one();
}

void TracingFacility::requestWait( const std::atomic< bool > &flag )
{
	while( flag.load() && writerRuns() )
		std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
}

void TracingFacility::flushAndWait()
{
	flushRequest();
	if( writerRuns() )
	{
		requestWait( m_flushRequest );
		return;
	}
	// No writer could be started: write out on this thread.
	std::lock_guard< std::mutex > lock( m_mutex );
	// Without the flag the pass would return at once when no record is left, and would not flush.
	m_flushRequest.store( true );
	recordsWriteOut();
}

void TracingFacility::reopenAndWait()
{
	ensureThreadRuns();
	std::unique_lock< std::mutex > lock( m_mutex );
	m_reopenRequest.store( true );
	if( !writerRuns() )
	{
		// The pending request makes this pass open the new file even with no records to write.
		recordsWriteOut();
		return;
	}
	m_cv.notify_one();
	// The writer needs the mutex to serve and clear the request, so waiting with it held would
	// never end.
	lock.unlock();
	requestWait( m_reopenRequest );
}

std::string TracingFacility::traceFilePathGet()
{
	std::lock_guard< std::mutex > lock( m_mutex );
	return m_path;
}

bool TracingFacility::traceFileIsOpen()
{
	std::lock_guard< std::mutex > lock( m_mutex );
	return m_fileBuf && m_fileBuf->is_open();
}

TraceGroupLevels TracingFacility::traceGroupsGet()
{
	// The names are copied, so the result stays usable after a group has left the registry.
	std::lock_guard< std::mutex > lock( m_mutex );
	TraceGroupLevels groups;
	groups.reserve( m_groupCount );
	for( size_t g = 0; g < m_groupCount; g++ )
		groups.emplace_back( m_groups[ g ].m_name, *m_groups[ g ].m_level );
	return groups;
}

}  // namespace KXTrace

/*
 * Measures how fast a server answers identical frames and how long each reply takes. A plan
 * becomes open connections, each pumped on its own thread against one shared schedule and into its
 * own tally; the tallies are then summed into figures, from which the rate and percentiles are
 * computed. The TCP connection uses a sending and a receiving thread that meet under a mutex,
 * while the WebSocket one runs chained completion handlers on a single thread. Both match replies
 * to frames purely by order, and a connection object is pumped once.
 */
#include "bench/support/kx_load_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Utilities/kx_json_helper.h"

namespace kxbench
{

namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// When a connection starts sending, which replies it counts and when it stops sending.
struct Schedule
{
	Clock::time_point go;
	Clock::time_point from;  // time-bound: the counting window
	Clock::time_point until;
	bool timed = false;
	long frames = 0;  // count-bound: frames to send
	int depth = 1;

	// The count is checked before a send: with frames = 3, frames 0, 1 and 2 go out and issued = 3
	// stops.
	bool sendingOver( Clock::time_point now, long issued ) const { return timed ? now >= until : issued >= frames; }
	// The window is half open. With 1 s of warm-up and 2 s of counting, a reply at exactly 1 s
	// after the start counts and one at exactly 3 s does not.
	bool counts( Clock::time_point now ) const { return !timed || ( now >= from && now < until ); }
};

// What one connection measured.
struct Tally
{
	long counted = 0;
	std::vector< float > latenciesUs;
	// Stays at the clock's epoch when nothing was counted, so it loses to the start time when the
	// latest reply is sought.
	Clock::time_point lastReply;
	std::string firstReply;
	std::string error;

	void replyRecord( const Schedule &schedule, Clock::time_point sent, Clock::time_point now )
	{
		if( !schedule.counts( now ) )
			return;
		counted++;
		latenciesUs.push_back( std::chrono::duration< float, std::micro >( now - sent ).count() );
		lastReply = now;
	}
};

// Makes blocking sends and receives on `fd` fail (EAGAIN) after `seconds`.
void timeLimitsSet( int fd, double seconds )
{
	timeval limit{};
	// Splits the fraction off: 1.5 becomes 1 s and 500000 us. Zero in both fields would mean no
	// limit at all.
	limit.tv_sec = time_t( seconds );
	limit.tv_usec = suseconds_t( ( seconds - double( limit.tv_sec ) ) * 1e6 );
	::setsockopt( fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof( limit ) );
	::setsockopt( fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof( limit ) );
}

// A blocking TCP connection speaking the length framing; one thread sends, another receives.
class TcpConnection
{
public:
	TcpConnection( int port, const std::string &opening, double timeoutSeconds )
	{
		m_fd = ::socket( AF_INET, SOCK_STREAM, 0 );
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons( uint16_t( port ) );
		to.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		if( m_fd < 0 || ::connect( m_fd, reinterpret_cast< sockaddr * >( &to ), sizeof( to ) ) != 0 )
			throw std::runtime_error( "connect to 127.0.0.1:" + std::to_string( port ) + ": " + std::strerror( errno ) );
		// Without this, a small frame could be held back until earlier data is acknowledged, which
		// would distort the latencies.
		int one = 1;
		::setsockopt( m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof( one ) );
		timeLimitsSet( m_fd, timeoutSeconds );
		frameSend( opening.data(), opening.size() );
	}
	~TcpConnection() { ::close( m_fd ); }
	TcpConnection( const TcpConnection & ) = delete;
	TcpConnection &operator=( const TcpConnection & ) = delete;

	void pump( const Schedule &schedule, const std::string &payload, Tally &tally )
	{
		const size_t depth = size_t( schedule.depth );
		// A slot is reused only after its reply came. With depth 4, frame 5 takes slot 1, and the
		// wait below admits it only once 2 replies are in, so frame 1 is done with the slot.
		std::vector< Clock::time_point > sentAt( depth );  // by frame number modulo depth; under m_mutex
		long received = 0;                                  // under m_mutex
		bool receiverEnded = false;                         // under m_mutex
		bool senderWaiting = false;                         // under m_mutex
		// Tells the expected close after the empty frame from a peer that leaves early.
		bool endSent = false;                               // under m_mutex

		std::thread receiver( [ & ] {
			std::string reply;
			try
			{
				while( frameRead( reply ) )
				{
					// Taken before the lock, so that waiting for the mutex does not count as
					// latency.
					const auto now = Clock::now();
					std::lock_guard< std::mutex > lock( m_mutex );
					tally.replyRecord( schedule, sentAt[ size_t( received ) % depth ], now );
					if( received == 0 )
						tally.firstReply = reply;
					received++;
					// The flag spares a wake-up per reply while the sender is busy sending; it is
					// read and set under the mutex, so no wake-up is lost.
					if( senderWaiting )
						m_cv.notify_one();
				}
				std::lock_guard< std::mutex > lock( m_mutex );
				if( !endSent && tally.error.empty() )
					tally.error = "connection closed by the peer after " + std::to_string( received ) + " replies";
			}
			catch( const std::exception &e )
			{
				std::lock_guard< std::mutex > lock( m_mutex );
				if( tally.error.empty() )
					tally.error = e.what();
			}
			// The guards above have already left their scopes, so locking again here cannot
			// deadlock. Each way out of the loop passes this point and releases a waiting sender.
			std::lock_guard< std::mutex > lock( m_mutex );
			receiverEnded = true;
			m_cv.notify_one();
		} );

		std::this_thread::sleep_until( schedule.go );
		try
		{
			long issued = 0;
			for( ;; issued++ )
			{
				{
					std::unique_lock< std::mutex > lock( m_mutex );
					senderWaiting = true;
					// Waits for room in the window. A receiver that has ended must also wake the
					// sender, since no further reply would ever make room.
					m_cv.wait( lock, [ & ] { return issued - received < long( depth ) || receiverEnded; } );
					senderWaiting = false;
					// Read after the wait, so latency covers the send and the reply but not the
					// time spent waiting for a slot.
					const auto now = Clock::now();
					if( receiverEnded || schedule.sendingOver( now, issued ) )
						break;
					sentAt[ size_t( issued ) % depth ] = now;
				}
				frameSend( payload.data(), payload.size() );
			}
			{
				std::unique_lock< std::mutex > lock( m_mutex );
				senderWaiting = true;
				// Outstanding replies are drained before the stream is ended. In a timed run, late
				// ones are still read here but not counted.
				m_cv.wait( lock, [ & ] { return received == issued || receiverEnded; } );
				senderWaiting = false;
				// Set before the empty frame goes out; set later, the peer's close could reach the
				// receiver first and be recorded as an error.
				endSent = true;
			}
			// The empty frame ends the stream; the peer then closes, which ends the receiver.
			frameSend( nullptr, 0 );
		}
		catch( const std::exception &e )
		{
			{
				// An error the receiver recorded first is kept. The shutdown below then unblocks a
				// receiver still waiting in recv.
				std::lock_guard< std::mutex > lock( m_mutex );
				if( tally.error.empty() )
					tally.error = e.what();
			}
			::shutdown( m_fd, SHUT_RDWR );
		}
		// The receiver leaves on the peer's close, on that shutdown or on a read error. A peer
		// that never closes after the empty frame runs into the receive time-out, which is
		// recorded as an error.
		receiver.join();
	}

private:
	void frameSend( const char *data, size_t size )
	{
		// The length counts the payload alone: 5 bytes travel as 00 00 00 05 and then the 5 bytes.
		// Header and payload go in one call, without copying them together.
		const uint32_t length = htonl( uint32_t( size ) );
		iovec parts[ 2 ] = { { const_cast< uint32_t * >( &length ), 4 }, { const_cast< char * >( data ), size } };
		int count = size > 0 ? 2 : 1;
		iovec *next = parts;
		while( count > 0 )
		{
			msghdr message{};
			message.msg_iov = next;
			message.msg_iovlen = size_t( count );
			// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
			// SIGPIPE could end the whole process.
			ssize_t n = ::sendmsg( m_fd, &message, MSG_NOSIGNAL );
			if( n < 0 )
			{
				if( errno == EINTR )
					continue;
				throw std::runtime_error( errno == EAGAIN ? "send timed out" : std::string( "send: " ) + std::strerror( errno ) );
			}
			// The kernel may take only part. With a 10-byte payload and n = 6, the 4-byte header
			// is dropped, n becomes 2, and the payload part moves on by 2 with 8 bytes left.
			while( count > 0 && size_t( n ) >= next->iov_len )
			{
				n -= ssize_t( next->iov_len );
				next++;
				count--;
			}
			if( count > 0 )
			{
				next->iov_base = static_cast< char * >( next->iov_base ) + n;
				next->iov_len -= size_t( n );
			}
		}
	}

	// The next frame's payload into `reply`; false when the peer closed between frames.
	bool frameRead( std::string &reply )
	{
		uint32_t length = 0;
		if( !exactly( reinterpret_cast< char * >( &length ), 4, true ) )
			return false;
		reply.resize( ntohl( length ) );
		// For an empty frame the size is 0, so this returns at once without calling recv.
		exactly( &reply[ 0 ], reply.size(), false );
		return true;
	}

	bool exactly( char *data, size_t size, bool endAllowed )
	{
		size_t got = 0;
		while( got < size )
		{
			const ssize_t n = ::recv( m_fd, data + got, size - got, 0 );
			if( n > 0 )
			{
				got += size_t( n );
				continue;
			}
			if( n < 0 && errno == EINTR )
				continue;
			// An end of stream is normal only before the first header byte; after that it means a
			// truncated frame and throws.
			if( n == 0 && got == 0 && endAllowed )
				return false;
			if( n == 0 )
				throw std::runtime_error( "connection closed inside a frame" );
			throw std::runtime_error( errno == EAGAIN ? "no reply in time" : std::string( "recv: " ) + std::strerror( errno ) );
		}
		return true;
	}

	int m_fd = -1;
	std::mutex m_mutex;
	std::condition_variable m_cv;
};

// A Beast WebSocket client connection, driven by asynchronous reads and writes on a context of its
// own (one read and one write outstanding at most).
class WsConnection
{
public:
	WsConnection( int port, const std::string &configuration, double timeoutSeconds ) :
		m_ws( m_io ),
		m_watchdog( m_io ),
		m_timeout( std::chrono::duration_cast< Clock::duration >( std::chrono::duration< double >( timeoutSeconds ) ) )
	{
		auto &socket = m_ws.next_layer();
		socket.connect( tcp::endpoint( net::ip::address_v4::loopback(), uint16_t( port ) ) );
		socket.set_option( tcp::no_delay( true ) );
		m_ws.read_message_max( 0 );  // no limit
		m_ws.auto_fragment( false );
		// Set before the handshake, together with the other stream options, so they hold for the
		// configuration exchange too.
		m_ws.write_buffer_bytes( 1 << 16 );
		// A WebSocket client must mask its frames; this takes the masking keys from a faster
		// generator that is not cryptographic.
		m_ws.secure_prng( false );
		open( "127.0.0.1:" + std::to_string( port ), configuration );
		m_ws.binary( true );
	}

	// Runs the whole exchange on the calling thread. The three arguments are kept as pointers and
	// must outlive the call. It returns when no handler is pending, which takes both a finished
	// close (or failure) and a cancelled watchdog.
	void pump( const Schedule &schedule, const std::string &payload, Tally &tally )
	{
		m_schedule = &schedule;
		m_payload = &payload;
		m_tally = &tally;
		m_sentAt.assign( size_t( schedule.depth ), Clock::time_point() );
		std::this_thread::sleep_until( schedule.go );
		writeNext();
		watchdogArm();
		m_io.run();
	}

private:
	// The handshake, the configuration and its answer, within the reply time-out: a binary
	// MessagePack object whose "success" is true, else a refusal (a text message, or a binary
	// error object when the server cannot start the model).
	void open( const std::string &host, const std::string &configuration )
	{
		beast::error_code failure;
		bool answered = false;
		m_ws.async_handshake( host, "/v1/stream", [ & ]( beast::error_code ec ) {
			if( ec )
				return void( failure = ec );
			m_ws.text( true );
			m_ws.async_write( net::buffer( configuration ), [ & ]( beast::error_code ec2, size_t ) {
				if( ec2 )
					return void( failure = ec2 );
				m_ws.async_read( m_buffer, [ & ]( beast::error_code ec3, size_t ) {
					failure = ec3;
					answered = !ec3;
				} );
			} );
		} );
		m_io.run_for( m_timeout );
		if( !answered && !failure )
		{
			// The handlers still pending refer to this function's locals. Closing the socket
			// aborts them, and running the context again lets them finish before the throw unwinds
			// those locals.
			beast::error_code ignored;
			m_ws.next_layer().close( ignored );
			m_io.restart();
			m_io.run();
			throw std::runtime_error( "no answer to the configuration in time" );
		}
		// The context has stopped, and without a restart the run in pump would return at once.
		m_io.restart();
		if( failure )
			throw beast::system_error( failure );
		const std::string answer = beast::buffers_to_string( m_buffer.data() );
		// Bytes left here would appear in front of the first reply.
		m_buffer.consume( m_buffer.size() );
		if( !m_ws.got_binary() || !accepted( answer ) )
			throw std::runtime_error( "configuration refused: " + refusalText( answer ) );
	}

	static bool accepted( const std::string &answer )
	{
		try
		{
			const KX::json reply = KX::json::from_msgpack( answer );
			return reply.is_object() && reply.value( "success", false ) == true;
		}
		catch( const std::exception & )
		{
			// An answer that does not parse is a refusal, not an error of its own.
			return false;
		}
	}

	static std::string refusalText( const std::string &bytes )
	{
		try
		{
			const KX::json error = KX::json::from_msgpack( bytes );
			return error.value( "msg", error.dump() );
		}
		catch( const std::exception & )
		{
			// A plain text refusal is not MessagePack, so its bytes are shown as they came.
			return bytes;
		}
	}

	void writeNext()
	{
		// Called after each finished write and each reply; whichever comes last finds the way
		// clear and starts the next frame. The stream allows one write at a time, hence m_writing.
		if( m_writing || m_stopSending || m_failed )
			return;
		// With depth 2, two frames issued and none answered leaves no room; the first reply brings
		// the difference to 1 and lets the next frame out.
		if( m_issued - m_received >= m_schedule->depth )
			return;
		const auto now = Clock::now();
		if( m_schedule->sendingOver( now, m_issued ) )
		{
			m_stopSending = true;
			// The final reply may already be in, and then no later handler would start the close.
			closeIfDone();
			return;
		}
		m_sentAt[ size_t( m_issued ) % m_sentAt.size() ] = now;
		m_issued++;
		m_writing = true;
		m_ws.async_write( net::buffer( *m_payload ), [ this ]( beast::error_code ec, size_t ) {
			m_writing = false;
			m_progress++;
			if( ec )
				return fail( ec, "write" );
			writeNext();
			closeIfDone();
		} );
		// The read starts while the write is still under way, because a reply may arrive before
		// the write's completion is handled.
		readEnsure();
	}

	// Keeps one read outstanding while replies are due.
	void readEnsure()
	{
		// With no reply due there is no read, so none is outstanding when the close handshake
		// begins.
		if( m_reading || m_failed || m_received >= m_issued )
			return;
		m_reading = true;
		m_ws.async_read( m_buffer, [ this ]( beast::error_code ec, size_t ) {
			m_reading = false;
			m_progress++;
			if( ec )
				return fail( ec, "read" );
			const auto now = Clock::now();
			m_tally->replyRecord( *m_schedule, m_sentAt[ size_t( m_received ) % m_sentAt.size() ], now );
			if( m_received == 0 )
				m_tally->firstReply = beast::buffers_to_string( m_buffer.data() );
			m_buffer.consume( m_buffer.size() );
			m_received++;
			readEnsure();
			writeNext();
			closeIfDone();
		} );
	}

	void closeIfDone()
	{
		// Several handlers end here, and the close starts only when sending is over, nothing is in
		// flight and every issued frame is answered. m_closing keeps it from starting twice.
		if( !m_stopSending || m_writing || m_reading || m_closing || m_failed || m_received < m_issued )
			return;
		m_closing = true;
		m_ws.async_close( websocket::close_code::normal, [ this ]( beast::error_code ec ) {
			m_progress++;
			if( ec )
				return fail( ec, "close" );
			// A timer left armed would keep the context running until it expired.
			m_watchdog.cancel();
		} );
	}

	// Fails the run when nothing completes for the reply time-out while something is pending.
	void watchdogArm()
	{
		m_watchdog.expires_after( m_timeout );
		// The counter's value at arming is compared at expiry. With a 30 s limit, 5 at both
		// moments and a read pending is a failure, while 5 then 9 arms it again. A stall is
		// therefore noticed between one and two limits after the last completion.
		m_watchdog.async_wait( [ this, seen = m_progress ]( beast::error_code ec ) {
			if( ec || m_failed )
				return;
			if( !m_writing && !m_reading && !m_closing )
				return watchdogArm();
			if( m_progress == seen )
				return fail( beast::error_code(), "no reply in time" );
			watchdogArm();
		} );
	}

	void fail( beast::error_code ec, const char *what )
	{
		if( m_failed )
			return;
		// Set before the socket is closed: the close makes pending operations finish with errors,
		// and their handlers come back here and must not replace the first message.
		m_failed = true;
		if( m_tally->error.empty() )
			m_tally->error = std::string( "websocket " ) + what + ( ec ? ": " + ec.message() : std::string() );
		beast::error_code ignored;
		m_ws.next_layer().close( ignored );
		m_watchdog.cancel();
	}

	// Declared first, so that it is built before the stream and timer that use it and destroyed
	// after them.
	net::io_context m_io;
	websocket::stream< tcp::socket > m_ws;
	net::steady_timer m_watchdog;
	const Clock::duration m_timeout;
	beast::flat_buffer m_buffer;

	// Used on the context's thread only.
	const Schedule *m_schedule = nullptr;
	const std::string *m_payload = nullptr;
	Tally *m_tally = nullptr;
	std::vector< Clock::time_point > m_sentAt;  // by frame number modulo depth
	long m_issued = 0;
	long m_received = 0;
	// Counts completed writes, reads and closes, for the watchdog alone.
	long m_progress = 0;
	bool m_writing = false;
	bool m_reading = false;
	bool m_stopSending = false;
	bool m_closing = false;
	bool m_failed = false;
};

// Opens `clients` connections of type C and pumps them together.
template< typename C >
LoadFigures connectionsRun( const LoadPlan &plan )
{
	LoadFigures figures;
	std::vector< std::unique_ptr< C > > connections;
	try
	{
		// All connections are open before any starts sending, so setup time stays out of the
		// figures. One failure ends the run with an error and no counts.
		for( int c = 0; c < plan.clients; c++ )
			connections.push_back( std::make_unique< C >( plan.port, plan.opening, plan.replyTimeoutSeconds ) );
	}
	catch( const std::exception &e )
	{
		figures.error = std::string( "opening: " ) + e.what();
		return figures;
	}

	Schedule schedule;
	schedule.depth = std::max( 1, plan.depth );
	schedule.timed = plan.seconds > 0;
	schedule.frames = plan.frames;
	// The 20 ms give the threads time to start, so the clients begin together.
	schedule.go = Clock::now() + std::chrono::milliseconds( 20 );
	schedule.from = schedule.go + std::chrono::duration_cast< Clock::duration >( std::chrono::duration< double >( plan.warmupSeconds ) );
	schedule.until = schedule.from + std::chrono::duration_cast< Clock::duration >( std::chrono::duration< double >( plan.seconds ) );

	// Sized once and not resized, so each thread keeps a valid reference to its own element and
	// needs no lock.
	std::vector< Tally > tallies( connections.size() );
	std::vector< std::thread > threads;
	for( size_t c = 0; c < connections.size(); c++ )
		threads.emplace_back( [ &, c ] { connections[ c ]->pump( schedule, plan.payload, tallies[ c ] ); } );
	for( auto &t : threads )
		t.join();

	Clock::time_point last = schedule.go;
	for( auto &tally : tallies )
	{
		if( figures.error.empty() && !tally.error.empty() )
			figures.error = tally.error;
		figures.frames += tally.counted;
		figures.latenciesUs.insert( figures.latenciesUs.end(), tally.latenciesUs.begin(), tally.latenciesUs.end() );
		last = std::max( last, tally.lastReply );
	}
	figures.firstReply = tallies.empty() ? std::string() : tallies[ 0 ].firstReply;
	// A timed run divides by the nominal window, wherever the last reply fell. A count-bound run
	// spans from the start to the latest reply of any client, or 0 when none came.
	figures.seconds = std::chrono::duration< double >( schedule.timed ? schedule.until - schedule.from : last - schedule.go ).count();
	rateAndPercentiles( figures );
	return figures;
}

// Requests one after the other, each on a connection of type C of its own.
template< typename C >
LoadFigures requestsRun( const LoadPlan &plan, long requests )
{
	LoadFigures figures;
	const Clock::time_point begin = Clock::now();
	for( long r = 0; r < requests && figures.error.empty(); r++ )
	{
		Schedule schedule;
		schedule.frames = 1;
		schedule.depth = 1;
		Tally tally;
		const Clock::time_point start = Clock::now();
		try
		{
			// This moment has passed by the time pump waits for it, so sending begins at once.
			schedule.go = start;
			C connection( plan.port, plan.opening, plan.replyTimeoutSeconds );
			connection.pump( schedule, plan.payload, tally );
		}
		catch( const std::exception &e )
		{
			tally.error = std::string( "opening: " ) + e.what();
		}
		if( tally.error.empty() && tally.counted != 1 )
			tally.error = "no reply";
		figures.error = tally.error;
		if( figures.firstReply.empty() )
			figures.firstReply = tally.firstReply;
		figures.frames += tally.counted;
		// The connection has been destroyed by now, so this covers connect, opening, reply and
		// close. The shorter latency in the tally is not used.
		figures.latenciesUs.push_back( std::chrono::duration< float, std::micro >( Clock::now() - start ).count() );
	}
	figures.seconds = std::chrono::duration< double >( Clock::now() - begin ).count();
	rateAndPercentiles( figures );
	return figures;
}

}  // namespace

void rateAndPercentiles( LoadFigures &figures )
{
	figures.framesPerSecond = figures.seconds > 0 ? double( figures.frames ) / figures.seconds : 0;
	// Sorts a copy, so the caller's latencies keep their order.
	std::vector< float > sorted = figures.latenciesUs;
	std::sort( sorted.begin(), sorted.end() );
	auto percentile = [ &sorted ]( double p ) {
		// The index is cut down to a whole number: for 4 values, 0.50 gives index 2 and 0.99 gives
		// 3.96, so index 3. The min keeps a p of 1 within range.
		return sorted.empty() ? 0.0 : double( sorted[ std::min( sorted.size() - 1, size_t( p * double( sorted.size() ) ) ) ] );
	};
	figures.p50Us = percentile( 0.50 );
	figures.p99Us = percentile( 0.99 );
}

const char *transportName( Transport transport )
{
	return transport == Transport::Tcp ? "tcp" : "ws";
}

LoadPlan tcpFramesPlan( int port, const std::string &opening, const std::string &payload, int depth, long frames )
{
	// Transport, clients and seconds keep their defaults, which make the plan TCP, single-client
	// and count-bound.
	LoadPlan plan;
	plan.port = port;
	plan.opening = opening;
	plan.payload = payload;
	plan.depth = depth;
	plan.frames = frames;
	return plan;
}

LoadFigures loadRun( const LoadPlan &plan )
{
	return plan.transport == Transport::Tcp ? connectionsRun< TcpConnection >( plan ) : connectionsRun< WsConnection >( plan );
}

LoadFigures perRequestRun( const LoadPlan &plan, long requests )
{
	return plan.transport == Transport::Tcp ? requestsRun< TcpConnection >( plan, requests )
											: requestsRun< WsConnection >( plan, requests );
}

LoadFigures figuresMerge( const std::vector< LoadFigures > &runs )
{
	LoadFigures all;
	for( const auto &run : runs )
	{
		all.frames += run.frames;
		// Adding spans weights the rate by time: 100 frames in 1 s and 100 in 3 s give 200 / 4 =
		// 50 per second, not the mean of the two rates.
		all.seconds += run.seconds;
		all.latenciesUs.insert( all.latenciesUs.end(), run.latenciesUs.begin(), run.latenciesUs.end() );
		if( all.firstReply.empty() )
			all.firstReply = run.firstReply;
		if( all.error.empty() )
			all.error = run.error;
	}
	// Percentiles of separate runs cannot be combined, so they are computed again from the pooled
	// latencies.
	rateAndPercentiles( all );
	return all;
}

}  // namespace kxbench

#include "Utilities/easywsclient.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_trace.h"
#include "Utilities/kx_wait_poll.h"

KX_TRACE_GROUP( easywsclient );

namespace easywsclient
{

namespace
{

using KX::ErrorHandling::errorAdd;
using KX::ErrorType;
using KX::KXErrorID;

constexpr size_t kUrlLimit = 512;
constexpr size_t kOriginLimit = 200;
constexpr size_t kLineLimit = 1024;
constexpr size_t kReceiveStep = 64 * 1024;
constexpr size_t kReceiveKeep = 1024 * 1024;  // receive buffer kept between messages
constexpr size_t kCloseReasonLimit = 123;     // a control frame's payload, less the code
constexpr size_t kPeekSize = 4096;            // bytes of the socket peerEnded looks at
constexpr const char *kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : int { Continuation = 0x0, Text = 0x1, Binary = 0x2, CloseFrame = 0x8, Ping = 0x9, Pong = 0xA };

// Fills `data` from the system's random source.
void randomFill( uint8_t *data, size_t size )
{
	while( size > 0 )
	{
		const ssize_t n = getrandom( data, size, 0 );
		if( n < 0 )
		{
			if( errno == EINTR )
				continue;
			errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OsError,
				"WebSocket: no random bytes from the system: " + std::to_string( errno ) );
		}
		data += n;
		size -= static_cast< size_t >( n );
	}
}

std::string base64( const uint8_t *data, size_t size )
{
	std::string out( 4 * ( ( size + 2 ) / 3 ), '\0' );
	const int n = EVP_EncodeBlock( reinterpret_cast< unsigned char * >( &out[ 0 ] ), data, static_cast< int >( size ) );
	out.resize( static_cast< size_t >( n ) );
	return out;
}

// A TCP connection that the handshake owns until it hands the descriptor on.
struct SocketGuard
{
	int fd = -1;
	~SocketGuard()
	{
		if( fd >= 0 )
			::close( fd );
	}
	int release()
	{
		const int out = fd;
		fd = -1;
		return out;
	}
};

using Clock = std::chrono::steady_clock;

// Milliseconds of one poll(2) of a wait until `deadline`: -1 without a deadline nor a wait poll
// (KX::WaitPoll), at least 0; at most the time until the wait poll's next turn.
int sliceMs( bool limited, Clock::time_point deadline )
{
	const Clock::time_point end = KX::WaitPoll::sliceEnd( limited ? deadline : Clock::time_point::max() );
	if( end == Clock::time_point::max() )
		return -1;
	const auto left = std::chrono::ceil< std::chrono::milliseconds >( end - Clock::now() ).count();
	return left > 0 ? static_cast< int >( std::min< long long >( left, 1 << 30 ) ) : 0;
}

// A poll(2) of `pfd` until `deadline` (unlimited: none), the wait poll run between slices (which
// may raise WaitInterrupted): poll's last result, 0 once the deadline passed.
int pollUntil( pollfd &pfd, bool limited, Clock::time_point deadline )
{
	for( ;; )
	{
		const int rc = ::poll( &pfd, 1, sliceMs( limited, deadline ) );
		if( rc < 0 && errno == EINTR )
			continue;
		if( rc != 0 || ( limited && Clock::now() >= deadline ) )
			return rc;
		KX::WaitPoll::check();
	}
}

// Connects a socket to host:port (IPv4), each attempt bounded by `timeout_ms` (0: the system's).
int hostnameConnect( const std::string &host, int port, int timeout_ms )
{
	KX_TRACE_SCOPE( easywsclient, KXTrace::LevelDetailed, "easywsclient::hostname_connect", "hostname %s:%d",
		host.c_str(), port );
	addrinfo hints{};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *found = nullptr;
	const std::string portText = std::to_string( port );
	int fd = -1;
	if( getaddrinfo( host.c_str(), portText.c_str(), &hints, &found ) == 0 )
	{
		// Freed on every way out: a wait poll may leave the connect.
		const std::unique_ptr< addrinfo, void ( * )( addrinfo * ) > result( found, &freeaddrinfo );
		KX_TRACE_MESSAGE( easywsclient, KXTrace::LevelFull, "easywsclient::hostname_connect : getaddrinfo", "%s",
			host.c_str() );
		for( addrinfo *p = result.get(); p != nullptr && fd < 0; p = p->ai_next )
		{
			KX_TRACE_SCOPE( easywsclient, KXTrace::LevelFull, "easywsclient::hostname_connect : connect_loop" );
			SocketGuard s;
			s.fd = ::socket( p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol );
			if( s.fd < 0 )
				continue;
			if( timeout_ms <= 0 )
			{
				if( ::connect( s.fd, p->ai_addr, p->ai_addrlen ) == 0 )
					fd = s.release();
				continue;
			}
			// Bounded connect: non-blocking, wait for writability, then read the outcome.
			const int flags = fcntl( s.fd, F_GETFL, 0 );
			fcntl( s.fd, F_SETFL, flags | O_NONBLOCK );
			int rc = ::connect( s.fd, p->ai_addr, p->ai_addrlen );
			if( rc != 0 && errno == EINPROGRESS )
			{
				pollfd pfd{ s.fd, POLLOUT, 0 };
				rc = pollUntil( pfd, true, Clock::now() + std::chrono::milliseconds( timeout_ms ) );
				int error = 0;
				socklen_t len = sizeof( error );
				rc = ( rc == 1 && getsockopt( s.fd, SOL_SOCKET, SO_ERROR, &error, &len ) == 0 && error == 0 ) ? 0 : -1;
			}
			if( rc == 0 )
			{
				fcntl( s.fd, F_SETFL, flags );
				fd = s.release();
			}
		}
	}
	if( fd < 0 )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"WebSocket: unable to connect to " + host + ":" + std::to_string( port ) );
	return fd;
}

// Reads the handshake reply byte by byte, so that no frame byte is taken with it.
class HandshakeReader
{
public:
	HandshakeReader( int fd, const std::string &url, int timeout_ms ) :
		m_fd( fd ), m_url( url ), m_timeoutMs( timeout_ms ), m_limited( timeout_ms > 0 ),
		m_deadline( Clock::now() + std::chrono::milliseconds( timeout_ms > 0 ? timeout_ms : 0 ) )
	{
	}

	// One byte; false when the server closed the connection. Raises at the deadline.
	bool byteRead( char &c )
	{
		for( ;; )
		{
			pollfd pfd{ m_fd, POLLIN, 0 };
			const int rc = pollUntil( pfd, m_limited, m_deadline );
			if( rc == 0 )
				errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout,
					"Timeout " + std::to_string( m_timeoutMs ) + " ms communicating with WebSocket server at " + m_url );
			const ssize_t n = ::recv( m_fd, &c, 1, 0 );
			if( n < 0 && errno == EINTR )
				continue;
			return n == 1;
		}
	}

	// One line into `line`, ended as the status line rule says, at most kLineLimit - 1 bytes;
	// false when the server closed. `overlong` tells that the limit cut the line.
	bool lineRead( std::string &line, bool &overlong )
	{
		line.clear();
		overlong = false;
		char c;
		while( !( line.size() >= 2 && ( line[ line.size() - 2 ] == '\r' || line.back() == '\n' ) ) )
		{
			if( line.size() == kLineLimit - 1 )
			{
				overlong = true;
				break;
			}
			if( !byteRead( c ) )
				return false;
			line.push_back( c );
		}
		return true;
	}

private:
	int m_fd;
	const std::string &m_url;
	int m_timeoutMs;
	bool m_limited;
	Clock::time_point m_deadline;
};

std::string trimmed( const std::string &text )
{
	const size_t begin = text.find_first_not_of( " \t\r\n" );
	if( begin == std::string::npos )
		return "";
	const size_t end = text.find_last_not_of( " \t\r\n" );
	return text.substr( begin, end - begin + 1 );
}

class _DummyWebSocket : public WebSocket
{
public:
	bool poll( int ) override { return true; }
	void send( const std::string & ) override {}
	void sendBinary( const std::string & ) override {}
	void sendBinary( const std::vector< uint8_t > & ) override {}
	void sendBinary( const std::vector< char > & ) override {}
	void sendPing() override {}
	void close() override {}
	ReadyState getReadyState() const override { return Closed; }
	bool flush() override { return true; }
	void abort() override {}
	bool wait( bool, int ) override { return true; }
	void wake() override {}
	std::string receiveError() const override { return ""; }
	int closeCode() const override { return 0; }
	std::string closeReason() const override { return ""; }
	bool peerEnded( bool ) override { return true; }

protected:
	void _dispatch( Callback_Imp & ) override {}
	void _dispatchBinary( BytesCallback_Imp & ) override {}
};

class _RealWebSocket : public WebSocket
{
public:
	// Takes over the connected socket (closed here also when the wake-up descriptor fails).
	_RealWebSocket( int fd, bool useMask, size_t maxMessage ) :
		m_fd( fd ), m_wakeFd( ::eventfd( 0, EFD_CLOEXEC | EFD_NONBLOCK ) ), m_useMask( useMask ), m_maxMessage( maxMessage )
	{
		if( m_wakeFd < 0 )
		{
			const int error = errno;
			::close( m_fd );
			errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OsError,
				"WebSocket: no wake-up descriptor: " + std::to_string( error ) );
		}
	}

	// Closes the descriptors, which stay open until now so that their numbers are never reused
	// while the object may still poll them.
	~_RealWebSocket() override
	{
		::close( m_fd );
		::close( m_wakeFd );
	}

	bool poll( int timeout ) override
	{
		KX_TRACE_SCOPE( easywsclient, KXTrace::LevelDetailed, "easywsclient::poll", "timeout %d", timeout );
		if( m_state.load() == Closed )
			return false;
		if( !m_heldError.empty() )
			return heldErrorEnd();
		bool ready = false;
		if( timeout != 0 )
		{
			pollfd pfd{ m_fd, static_cast< short >( POLLIN | ( m_txPending.load() ? POLLOUT : 0 ) ), 0 };
			const int rc = ::poll( &pfd, 1, timeout < 0 ? -timeout : timeout );
			ready = rc > 0;
			KX_TRACE_MESSAGE( easywsclient, KXTrace::LevelFull, "easywsclient::poll : select", "socket_ready %d", rc );
			if( timeout < 0 )
				return ready;
		}
		std::string error = receiveAll();
		if( m_state.load() != Closed && m_heldError.empty() )
			error = sendAll();
		if( m_txOffset == m_tx.size() && m_state.load() == Closing )
			shut();
		if( !error.empty() )
			errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, error );
		return ready;
	}

	bool flush() override
	{
		if( m_state.load() == Closed )
			return true;
		if( !m_heldError.empty() )
		{
			// The next poll ends the connection; while Closing nothing is left to wait for.
			if( m_state.load() == Closing )
				heldErrorEnd();
			return false;
		}
		const std::string error = sendAll();
		if( m_txOffset == m_tx.size() && m_state.load() == Closing )
			shut();
		if( !error.empty() )
			errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, error );
		return !m_txPending.load();
	}

	void abort() override
	{
		if( m_state.load() != Closed )
			shut();
	}

	std::string receiveError() const override { return m_receiveError; }
	int closeCode() const override { return m_closeCode; }
	std::string closeReason() const override { return m_closeReason; }

	bool peerEnded( bool messagesFirst ) override
	{
		if( m_state.load() == Closed || m_closeReceived )
			return true;
		// A message the peer sent before its end (a failure it told) is read first: the end counts
		// only once nothing but it is left.
		size_t skip = 0;
		if( m_rxEnd > m_rxOffset )
		{
			const FrameScan scan = frameScan( m_rx.data() + m_rxOffset, m_rxEnd - m_rxOffset, 0 );
			if( scan.data && messagesFirst )
				return false;
			if( scan.close )
				return true;
			if( !scan.whole )
				return false;  // a header cut short: what follows cannot be told apart
			skip = scan.skip;
		}
		if( !m_heldError.empty() )
			return true;
		uint8_t bytes[ kPeekSize ];
		ssize_t n;
		do
			n = ::recv( m_fd, bytes, sizeof( bytes ), MSG_PEEK | MSG_DONTWAIT );
		while( n < 0 && errno == EINTR );
		if( n > 0 )
		{
			const FrameScan scan = frameScan( bytes, static_cast< size_t >( n ), skip );
			if( scan.data && messagesFirst )
				return false;
			if( scan.close )
				return true;
		}
		if( n == 0 || ( n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ) )
			return true;
		// The end or a reset shows also behind bytes not yet read.
		pollfd pfd{ m_fd, POLLRDHUP, 0 };
		return ::poll( &pfd, 1, 0 ) > 0 && ( pfd.revents & ( POLLRDHUP | POLLHUP | POLLERR ) ) != 0;
	}

	bool wait( bool readable, int timeout_ms ) override
	{
		KX_TRACE_SCOPE( easywsclient, KXTrace::LevelDetailed, "easywsclient::wait", "timeout %d", timeout_ms );
		if( m_state.load() == Closed )
			return true;
		// The socket is watched only for what the caller would act on: a socket left out cannot
		// report a hang-up over and over to a caller that reads nothing.
		const short events = static_cast< short >( ( readable ? POLLIN : 0 ) | ( m_txPending.load() ? POLLOUT : 0 ) );
		pollfd fds[ 2 ] = { { m_wakeFd, POLLIN, 0 }, { events != 0 ? m_fd : -1, events, 0 } };
		const int rc = ::poll( fds, 2, timeout_ms < 0 ? -1 : timeout_ms );
		if( rc > 0 && ( fds[ 0 ].revents & POLLIN ) != 0 )
		{
			uint64_t count;
			while( ::read( m_wakeFd, &count, sizeof( count ) ) < 0 && errno == EINTR )
				;
		}
		return rc != 0;
	}

	void wake() override
	{
		const uint64_t one = 1;
		while( ::write( m_wakeFd, &one, sizeof( one ) ) < 0 && errno == EINTR )
			;
	}

	void send( const std::string &message ) override
	{
		sendData( Text, reinterpret_cast< const uint8_t * >( message.data() ), message.size() );
	}
	void sendBinary( const std::string &message ) override
	{
		sendData( Binary, reinterpret_cast< const uint8_t * >( message.data() ), message.size() );
	}
	void sendBinary( const std::vector< uint8_t > &message ) override
	{
		sendData( Binary, message.data(), message.size() );
	}
	void sendBinary( const std::vector< char > &message ) override
	{
		sendData( Binary, reinterpret_cast< const uint8_t * >( message.data() ), message.size() );
	}
	void sendPing() override { sendData( Ping, nullptr, 0 ); }

	void close() override
	{
		KX_TRACE_SCOPE( easywsclient, KXTrace::LevelDetailed, "easywsclient::close" );
		const ReadyState state = m_state.load();
		if( state == Closing || state == Closed )
			return;
		m_state = Closing;
		static const uint8_t closeFrame[] = { 0x88, 0x80, 0x00, 0x00, 0x00, 0x00 };
		txCompact();
		m_tx.insert( m_tx.end(), closeFrame, closeFrame + sizeof( closeFrame ) );
		m_txPending = true;
	}

	ReadyState getReadyState() const override { return m_state.load(); }

protected:
	void _dispatch( Callback_Imp &callable ) override
	{
		struct CallbackAdapter : public BytesCallback_Imp
		{
			Callback_Imp &callable;
			explicit CallbackAdapter( Callback_Imp &c ) : callable( c ) {}
			void operator()( const std::vector< uint8_t > &message, bool ) override
			{
				callable( std::string( message.begin(), message.end() ) );
			}
		};
		CallbackAdapter adapter( callable );
		_dispatchBinary( adapter );
	}

	void _dispatchBinary( BytesCallback_Imp &callable ) override
	{
		KX_TRACE_SCOPE( easywsclient, KXTrace::LevelDetailed, "easywsclient::_dispatchBinary" );
		struct Compactor
		{
			_RealWebSocket &ws;
			~Compactor() { ws.rxCompact(); }
		} compactor{ *this };

		while( !m_receiveFailed && m_rxEnd - m_rxOffset >= 2 )
		{
			const uint8_t *frame = m_rx.data() + m_rxOffset;
			const size_t available = m_rxEnd - m_rxOffset;
			const bool fin = ( frame[ 0 ] & 0x80 ) != 0;
			const int opcode = frame[ 0 ] & 0x0f;
			const bool masked = ( frame[ 1 ] & 0x80 ) != 0;
			const unsigned code = frame[ 1 ] & 0x7f;
			const size_t header = 2 + ( code == 126 ? 2 : code == 127 ? 8 : 0 ) + ( masked ? 4 : 0 );
			if( available < header )
				break;
			uint64_t length = code;
			if( code == 126 )
				length = ( uint64_t( frame[ 2 ] ) << 8 ) | frame[ 3 ];
			else if( code == 127 )
			{
				length = 0;
				for( int i = 0; i < 8; i++ )
					length = ( length << 8 ) | frame[ 2 + i ];
			}
			const bool dataFrame = opcode == Continuation || opcode == Text || opcode == Binary;
			const uint64_t total = dataFrame ? length + m_message.size() : length;
			if( ( code == 127 && ( length >> 63 ) != 0 ) || length > m_maxMessage || total > m_maxMessage )
			{
				receiveFail( total );
				break;
			}
			if( available - header < length )
				break;
			uint8_t *payload = m_rx.data() + m_rxOffset + header;
			if( masked )
				maskApply( payload, static_cast< size_t >( length ), frame + header - 4 );
			m_rxOffset += header + static_cast< size_t >( length );
			switch( opcode )
			{
			case Continuation:
			case Text:
			case Binary:
				if( opcode != Continuation )
					m_messageText = opcode == Text;
				m_message.insert( m_message.end(), payload, payload + length );
				if( fin )
				{
					// Cleared also when the callable raises.
					struct Clear
					{
						std::vector< uint8_t > &message;
						~Clear() { message.clear(); }
					} clear{ m_message };
					callable( m_message, m_messageText );
				}
				break;
			case Ping:
				sendData( Pong, payload, static_cast< size_t >( length ) );
				break;
			case Pong:
				break;
			case CloseFrame:
				m_closeReceived = true;
				if( length >= 2 )
				{
					m_closeCode = ( payload[ 0 ] << 8 ) | payload[ 1 ];
					m_closeReason.assign( payload + 2, payload + 2 + std::min< size_t >( length - 2, kCloseReasonLimit ) );
				}
				close();
				break;
			default:  // an opcode this client does not know
				close();
				break;
			}
		}
	}

private:
	// What frameScan found: a data frame or a close frame among the frames, whether the bytes end on a whole header
	// (else nothing after them can be scanned), and how far the last frame runs past them.
	struct FrameScan
	{
		bool data = false;  // a data frame (text, binary, continuation) before any close frame
		bool close = false;
		bool whole = true;
		size_t skip = 0;
	};

	// Walks the frame headers of `size` bytes whose first `skip` bytes end an earlier frame.
	static FrameScan frameScan( const uint8_t *bytes, size_t size, size_t skip )
	{
		FrameScan scan;
		size_t at = skip;
		while( at < size )
		{
			if( size - at < 2 )
			{
				scan.whole = false;
				return scan;
			}
			const unsigned code = bytes[ at + 1 ] & 0x7f;
			const size_t header = 2 + ( code == 126 ? 2 : code == 127 ? 8 : 0 ) + ( ( bytes[ at + 1 ] & 0x80 ) ? 4 : 0 );
			if( size - at < header )
			{
				scan.whole = false;
				return scan;
			}
			const int opcode = bytes[ at ] & 0x0f;
			if( opcode == CloseFrame )
			{
				scan.close = true;
				return scan;
			}
			if( opcode == Continuation || opcode == Text || opcode == Binary )
				scan.data = true;
			uint64_t length = code;
			if( code == 126 )
				length = ( uint64_t( bytes[ at + 2 ] ) << 8 ) | bytes[ at + 3 ];
			else if( code == 127 )
			{
				length = 0;
				for( int i = 0; i < 8; i++ )
					length = ( length << 8 ) | bytes[ at + 2 + i ];
			}
			const size_t left = size - at - header;
			if( length >= left )
			{
				scan.skip = static_cast< size_t >( length - left );
				return scan;
			}
			at += header + static_cast< size_t >( length );
		}
		scan.skip = at - size;
		return scan;
	}

	// Holds back the failure of a connection that is Open: the messages received before it are
	// dispatched first (one may be the peer's close frame, which tells why). False otherwise.
	bool failureHold( const std::string &error )
	{
		if( m_state.load() != Open )
			return false;
		if( m_heldError.empty() )
			m_heldError = error;
		m_tx.clear();
		m_txOffset = 0;
		m_txPending = false;
		return true;
	}

	// A poll after a held failure: reads what the socket still holds; once nothing new comes the
	// connection ends, raising the failure unless the peer's close frame was dispatched. False.
	bool heldErrorEnd()
	{
		const size_t before = m_rxEnd;
		receiveAll();
		if( m_rxEnd != before && m_state.load() != Closed )
			return false;
		shut();
		if( !m_closeReceived )
			errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, m_heldError );
		return false;
	}

	void sendData( int opcode, const uint8_t *data, size_t size )
	{
		KX_TRACE_SCOPE( easywsclient, KXTrace::LevelDetailed, "easywsclient::sendData", "type %d, size %zu", opcode, size );
		const ReadyState state = m_state.load();
		if( state == Closing || state == Closed )
			return;
		uint8_t key[ 4 ];
		if( m_useMask )
			maskKeyNext( key );
		txCompact();
		frameEncode( m_tx, opcode, data, size, m_useMask ? key : nullptr );
		m_txPending = true;
	}

	// Drops the bytes already sent from the front of the send buffer once they are the larger part.
	void txCompact()
	{
		if( m_txOffset > 0 && m_txOffset * 2 >= m_tx.size() )
		{
			m_tx.erase( m_tx.begin(), m_tx.begin() + static_cast< std::ptrdiff_t >( m_txOffset ) );
			m_txOffset = 0;
		}
	}

	void rxCompact()
	{
		if( m_rxOffset > 0 )
		{
			std::memmove( m_rx.data(), m_rx.data() + m_rxOffset, m_rxEnd - m_rxOffset );
			m_rxEnd -= m_rxOffset;
			m_rxOffset = 0;
		}
		// The room a large message needed goes back once it is consumed.
		if( m_rxEnd == 0 && m_rx.size() > kReceiveKeep )
		{
			m_rx.clear();
			m_rx.shrink_to_fit();
		}
	}

	// The next masking key, from a pool refilled from the system's random source.
	void maskKeyNext( uint8_t *key )
	{
		if( m_keyPos + 4 > sizeof( m_keyPool ) )
		{
			randomFill( m_keyPool, sizeof( m_keyPool ) );
			m_keyPos = 0;
		}
		std::memcpy( key, m_keyPool + m_keyPos, 4 );
		m_keyPos += 4;
	}

	static void maskApply( uint8_t *data, size_t size, const uint8_t *key )
	{
		uint8_t k[ 4 ];
		std::memcpy( k, key, 4 );
		for( size_t i = 0; i < size; i++ )
			data[ i ] ^= k[ i & 3 ];
	}

	// Stops all further parsing and starts the closing handshake; nothing is raised here.
	void receiveFail( uint64_t length )
	{
		m_receiveFailed = true;
		m_receiveError = "Incoming packet length " + std::to_string( length ) + " exceeds the limit of " +
						 std::to_string( m_maxMessage ) + " bytes";
		m_rx.clear();
		m_rx.shrink_to_fit();
		m_rxOffset = 0;
		m_rxEnd = 0;
		m_message.clear();
		m_message.shrink_to_fit();
		close();
	}

	// Reads what the socket holds; an error text when the connection failed (the object is then
	// Closed). After a parse failure incoming bytes are dropped.
	std::string receiveAll()
	{
		for( ;; )
		{
			// Room for one step; the buffer only grows, so bytes are zeroed once, not per read.
			if( m_rx.size() - m_rxEnd < kReceiveStep )
				m_rx.resize( std::max( m_rx.size() * 2, m_rxEnd + kReceiveStep ) );
			errno = 0;
			const ssize_t n = ::recv( m_fd, m_rx.data() + m_rxEnd, kReceiveStep, 0 );
			const int error = errno;
			KX_TRACE_MESSAGE( easywsclient, KXTrace::LevelFull, "easywsclient::poll : recv", "size %d", static_cast< int >( n ) );
			if( n < 0 && error == EINTR )
				continue;
			if( n < 0 && ( error == EAGAIN || error == EWOULDBLOCK ) )
				return "";
			if( n <= 0 )
			{
				const std::string text =
					n == 0 ? kClosedByServer : "WebSocket: connection error on receive: " + std::to_string( error );
				if( !m_heldError.empty() || failureHold( text ) )
					return "";
				shut();
				return m_closeReceived ? "" : text;
			}
			if( !m_receiveFailed )
				m_rxEnd += static_cast< size_t >( n );
			if( static_cast< size_t >( n ) < kReceiveStep )
				return "";  // drained for now; the next poll sees what arrives later
		}
	}

	// Writes the send buffer until it is empty or the socket takes no more; an error text when
	// the connection failed (the object is then Closed).
	std::string sendAll()
	{
		std::string error;
		while( m_txOffset < m_tx.size() )
		{
			const ssize_t n = ::send( m_fd, m_tx.data() + m_txOffset, m_tx.size() - m_txOffset, MSG_NOSIGNAL );
			const int e = errno;
			KX_TRACE_MESSAGE( easywsclient, KXTrace::LevelFull, "easywsclient::poll : send", "size %d", static_cast< int >( n ) );
			if( n < 0 && e == EINTR )
				continue;
			if( n < 0 && ( e == EAGAIN || e == EWOULDBLOCK ) )
				break;
			if( n <= 0 )
			{
				const std::string text = "WebSocket: connection error on send: " + std::to_string( e );
				if( failureHold( text ) )
					return "";
				shut();
				if( !m_closeReceived )
					error = text;
				break;
			}
			m_txOffset += static_cast< size_t >( n );
		}
		if( m_txOffset == m_tx.size() )
		{
			m_tx.clear();
			m_txOffset = 0;
		}
		m_txPending = m_txOffset < m_tx.size();
		return error;
	}

	// Ends the connection; the descriptor itself is closed by the destructor.
	void shut()
	{
		::shutdown( m_fd, SHUT_RDWR );
		m_tx.clear();
		m_txOffset = 0;
		m_txPending = false;
		m_state = Closed;
	}

	std::vector< uint8_t > m_rx;       // received, not yet parsed: from m_rxOffset to m_rxEnd
	size_t m_rxOffset = 0;
	size_t m_rxEnd = 0;
	std::vector< uint8_t > m_tx;       // encoded frames, not yet sent from m_txOffset on
	size_t m_txOffset = 0;
	std::vector< uint8_t > m_message;  // fragments of the message being assembled
	bool m_messageText = false;        // the message being assembled came as text
	const int m_fd;
	const int m_wakeFd;  // an eventfd: wake() ends a wait
	std::atomic< ReadyState > m_state{ Open };
	std::atomic< bool > m_txPending{ false };  // the send buffer holds bytes
	const bool m_useMask;
	bool m_receiveFailed = false;
	std::string m_receiveError;
	std::string m_heldError;  // a failure held back until what came before it is dispatched
	bool m_closeReceived = false;  // the peer's close frame was dispatched
	int m_closeCode = 0;
	std::string m_closeReason;
	const size_t m_maxMessage;
	uint8_t m_keyPool[ 256 ];
	size_t m_keyPos = sizeof( m_keyPool );
};

WebSocket *fromUrl( const std::string &url, const std::string &origin, bool useMask, int timeout_ms, size_t maxMessage )
{
	KX_TRACE_SCOPE( easywsclient, KXTrace::LevelDetailed, "easywsclient::from_url", "url %s", url.c_str() );
	if( url.size() < kUrlLimit && origin.size() >= kOriginLimit )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "WebSocket: origin size limit exceeded" );
	const WebSocket::UrlParts parts = WebSocket::urlParse( url );

	SocketGuard socket;
	socket.fd = hostnameConnect( parts.host, parts.port, timeout_ms );

	uint8_t nonce[ 16 ];
	randomFill( nonce, sizeof( nonce ) );
	const std::string key = base64( nonce, sizeof( nonce ) );
	std::string request = "GET /" + parts.path + " HTTP/1.1\r\n";
	request += parts.port == 80 ? "Host: " + parts.host + "\r\n" : "Host: " + parts.host + ":" + std::to_string( parts.port ) + "\r\n";
	request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
	if( !origin.empty() )
		request += "Origin: " + origin + "\r\n";
	request += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
	for( size_t sent = 0; sent < request.size(); )
	{
		const ssize_t n = ::send( socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL );
		if( n < 0 && errno == EINTR )
			continue;
		if( n <= 0 )
			return nullptr;  // the server closed the connection
		sent += static_cast< size_t >( n );
	}
	KX_TRACE_MESSAGE( easywsclient, KXTrace::LevelFull, "easywsclient::from_url : send_done", "%s", url.c_str() );

	// The reply has the whole time-out again, counted from the request.
	HandshakeReader reader( socket.fd, url, timeout_ms );
	std::string line;
	bool overlong = false;
	if( !reader.lineRead( line, overlong ) )
		return nullptr;
	if( overlong )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"WebSocket: got invalid status line connecting to " + url );
	int status = 0;
	if( std::sscanf( line.c_str(), "HTTP/1.1 %d", &status ) != 1 || status != 101 )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"WebSocket: got bad status connecting to " + url );
	KX_TRACE_MESSAGE( easywsclient, KXTrace::LevelFull, "easywsclient::from_url : recv_done", "%s", url.c_str() );

	std::string accept;
	bool acceptSeen = false;
	bool continued = false;  // the previous line was cut at the limit
	for( ;; )
	{
		if( !reader.lineRead( line, overlong ) )
			return nullptr;
		if( !continued && line.compare( 0, 2, "\r\n" ) == 0 )
			break;
		const size_t colon = line.find( ':' );
		if( !continued && colon != std::string::npos &&
			strcasecmp( trimmed( line.substr( 0, colon ) ).c_str(), "Sec-WebSocket-Accept" ) == 0 )
		{
			accept = trimmed( line.substr( colon + 1 ) );
			acceptSeen = !acceptSeen;  // a repeated header is as bad as a wrong one
		}
		continued = overlong;
	}
	if( !acceptSeen || accept != acceptKey( key ) )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"WebSocket: invalid Sec-WebSocket-Accept from " + url );
	KX_TRACE_MESSAGE( easywsclient, KXTrace::LevelFull, "easywsclient::from_url : verify_done", "%s", url.c_str() );

	const int one = 1;
	setsockopt( socket.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof( one ) );
	fcntl( socket.fd, F_SETFL, fcntl( socket.fd, F_GETFL, 0 ) | O_NONBLOCK );
	return new _RealWebSocket( socket.release(), useMask, maxMessage );
}

}  // namespace

std::string acceptKey( const std::string &key )
{
	const std::string text = key + kAcceptGuid;
	unsigned char digest[ EVP_MAX_MD_SIZE ];
	unsigned int size = 0;
	if( EVP_Digest( text.data(), text.size(), digest, &size, EVP_sha1(), nullptr ) != 1 )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, "WebSocket: SHA-1 digest failed" );
	return base64( digest, size );
}

WebSocket::UrlParts WebSocket::urlParse( const std::string &url )
{
	if( url.size() >= kUrlLimit )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "WebSocket: URL size limit exceeded" );
	char host[ kUrlLimit ] = {};
	char path[ kUrlLimit ] = {};
	int port = 0;
	UrlParts parts;
	if( std::sscanf( url.c_str(), "ws://%511[^:/]:%d/%511s", host, &port, path ) == 3 )
	{
		parts.port = port;
		parts.path = path;
	}
	else if( std::sscanf( url.c_str(), "ws://%511[^:/]/%511s", host, path ) == 2 )
		parts.path = path;
	else if( std::sscanf( url.c_str(), "ws://%511[^:/]:%d", host, &port ) == 2 )
		parts.port = port;
	else if( std::sscanf( url.c_str(), "ws://%511[^:/]", host ) != 1 )
		errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"WebSocket: could not parse WebSocket url: " + url );
	parts.host = host;
	return parts;
}

void WebSocket::frameEncode( std::vector< uint8_t > &out, int opcode, const uint8_t *payload, size_t size,
	const uint8_t *mask )
{
	const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
	out.push_back( static_cast< uint8_t >( 0x80 | opcode ) );
	if( size <= 125 )
		out.push_back( static_cast< uint8_t >( maskBit | size ) );
	else if( size < 65536 )
	{
		out.push_back( maskBit | 126 );
		out.push_back( static_cast< uint8_t >( size >> 8 ) );
		out.push_back( static_cast< uint8_t >( size ) );
	}
	else
	{
		out.push_back( maskBit | 127 );
		for( int shift = 56; shift >= 0; shift -= 8 )
			out.push_back( static_cast< uint8_t >( uint64_t( size ) >> shift ) );
	}
	if( mask == nullptr )
	{
		if( size > 0 )
			out.insert( out.end(), payload, payload + size );
		return;
	}
	out.insert( out.end(), mask, mask + 4 );
	const size_t at = out.size();
	out.resize( at + size );
	uint8_t *dst = out.data() + at;
	// Eight bytes at a time with the key repeated, then the rest.
	uint64_t key8;
	uint8_t pattern[ 8 ] = { mask[ 0 ], mask[ 1 ], mask[ 2 ], mask[ 3 ], mask[ 0 ], mask[ 1 ], mask[ 2 ], mask[ 3 ] };
	std::memcpy( &key8, pattern, 8 );
	size_t i = 0;
	for( ; i + 8 <= size; i += 8 )
	{
		uint64_t word;
		std::memcpy( &word, payload + i, 8 );
		word ^= key8;
		std::memcpy( dst + i, &word, 8 );
	}
	for( ; i < size; i++ )
		dst[ i ] = payload[ i ] ^ mask[ i & 3 ];
}

WebSocket *WebSocket::create_dummy()
{
	static _DummyWebSocket dummy;
	return &dummy;
}

WebSocket *WebSocket::from_url( const std::string &url, const std::string &origin, int timeout_ms, size_t max_message_bytes )
{
	return fromUrl( url, origin, true, timeout_ms, max_message_bytes );
}

WebSocket *WebSocket::from_url_no_mask( const std::string &url, const std::string &origin, int timeout_ms,
	size_t max_message_bytes )
{
	return fromUrl( url, origin, false, timeout_ms, max_message_bytes );
}

}  // namespace easywsclient

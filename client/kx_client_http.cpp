#include "client/kx_client_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <utility>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/kx_trace.h"
#include "Utilities/kx_wait_poll.h"
#include "client/kx_client_frames.h"
#include "server/kx_frame_limits.h"
#include "server/kx_stream_errors.h"

KX_TRACE_GROUP( BrellinHttp );

namespace KX
{

namespace
{

using easywsclient::kClosedByServer;
constexpr const char *kClosedByClient = "WebSocket: stream closed by the client before its result arrived";
// The frame information of a predict's frame set, which its result comes with.
constexpr const char *kPredictInfo = "predict";

// The clients whose dataEnd this thread waits in, the latest last.
thread_local std::vector< const ClientHttp * > t_ending;

// What the HTTP library's transport errors mean, for error texts.
const char *transportText( httplib::Error error )
{
	switch( error )
	{
	case httplib::Error::Success:
		return "Success";
	case httplib::Error::Connection:
		return "Could not establish connection";
	case httplib::Error::BindIPAddress:
		return "Could not bind the local IP address";
	case httplib::Error::Read:
		return "Could not read from the connection";
	case httplib::Error::Write:
		return "Could not write to the connection";
	case httplib::Error::ExceedRedirectCount:
		return "Too many redirects";
	case httplib::Error::Canceled:
		return "Request canceled";
	case httplib::Error::SSLConnection:
		return "SSL connection failed";
	case httplib::Error::SSLLoadingCerts:
		return "Could not load SSL certificates";
	case httplib::Error::SSLServerVerification:
		return "SSL server verification failed";
	case httplib::Error::UnsupportedMultipartBoundaryChars:
		return "Unsupported characters in a multipart boundary";
	case httplib::Error::Compression:
		return "Compression failed";
	case httplib::Error::ConnectionTimeout:
		return "Connection timed out";
	case httplib::Error::Unknown:
		break;
	}
	return "Unknown error";
}

// The library's time-outs: "none" is a time-out far beyond any use that its millisecond
// arithmetic still holds in an int.
void timeoutSplit( size_t ms, time_t &sec, time_t &usec )
{
	constexpr size_t kNone = size_t( 2000000 ) * 1000;
	const size_t t = ( ms == 0 || ms > kNone ) ? kNone : ms;
	sec = static_cast< time_t >( t / 1000 );
	usec = static_cast< time_t >( ( t % 1000 ) * 1000 );
}

}  // namespace

//
// WebSocketClient
//

WebSocketClient::WebSocketClient( const std::string &url, std::shared_ptr< easywsclient::WebSocket > socket,
	EndCallback onEnd, WatchCallback watch ) :
	m_url( url ), m_socket( std::move( socket ) ), m_onEnd( std::move( onEnd ) ), m_watch( std::move( watch ) )
{
}

WebSocketClient::~WebSocketClient()
{
	close( DEFAULT_CONNECTION_TIMEOUT_MS );
}

std::string WebSocketClient::textSendReceive( const std::string &text, int timeout_ms, std::vector< std::string > &texts )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelDetailed, "BrellinHttp::textSendReceive" );
	std::unique_lock< std::mutex > lock( m_mutex );
	// Slices no longer than the wait poll's, which runs between them without the mutex
	// (KX::WaitPoll): it may take the interpreter lock.
	const int slice = static_cast< int >( WaitPoll::kSlice.count() );
	const int period = std::min( timeout_ms <= 0 ? slice : timeout_ms >= 20 ? timeout_ms / 10 : 1, slice );
	std::string reply;
	bool replied = false;
	// A connection that ended without the reply fails the exchange, with the close's reason when
	// the peer gave one; the end may also come as the failure of a send or a receive.
	const auto endedBeforeReply = [ this ] {
		const std::string closing = closingText( *m_socket );
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			( closing.empty() ? std::string( kClosedByServer ) : closing ) + " before its reply, at " + m_url );
	};
	m_socket->send( text );
	// A poll may read the reply together with the messages around it: none is dropped. Before the
	// reply, a stream tells at most one failure: only the first text is kept. That first text is
	// the caller's wherever it lies: a connection the peer closed right behind it may never let the
	// worker read what is held.
	const auto take = [ & ]( const std::vector< uint8_t > &message, bool isText ) {
		if( isText && texts.empty() )
			texts.emplace_back( message.begin(), message.end() );
		else if( replied )
			m_held.emplace_back( message, isText );
		else if( !isText )
		{
			reply.assign( message.begin(), message.end() );
			replied = true;
		}
	};
	const bool answered = pollingWaitFor(
		[ & ] {
			try
			{
				m_socket->poll( period );
			}
			catch( const std::exception & )
			{
				if( replied || m_socket->getReadyState() != easywsclient::WebSocket::Closed )
					throw;
				endedBeforeReply();
			}
			m_socket->dispatchBinary( take );
			if( !replied && m_socket->getReadyState() == easywsclient::WebSocket::Closed )
				endedBeforeReply();
			if( !replied )
			{
				lock.unlock();
				WaitPoll::check();
				lock.lock();
			}
			return replied;
		},
		timeout_ms <= 0 ? -1.0 : double( timeout_ms ) );
	if( !answered )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout,
			"Timeout " + std::to_string( timeout_ms ) + " ms communicating with WebSocket server at " + m_url );
	return reply;
}

std::vector< std::vector< uint8_t > > WebSocketClient::heldBinaries()
{
	std::lock_guard< std::mutex > lock( m_mutex );
	std::vector< std::vector< uint8_t > > binaries;
	for( const auto &message : m_held )
		if( !message.second )
			binaries.push_back( message.first );
	return binaries;
}

std::shared_ptr< const WebSocketClient::BinaryCallback > WebSocketClient::callbackSet( BinaryCallback callback )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelFull, "BrellinHttp::callbackSet" );
	// The callback replaced is returned, to end outside the mutexes: it may hold a Python callable.
	std::shared_ptr< const BinaryCallback > next =
		callback ? std::make_shared< const BinaryCallback >( std::move( callback ) ) : nullptr;
	{
		// The worker starts before the swap: a start that fails raises with the callback unchanged
		// (the new one ends outside the mutexes), and no message waits for a worker that is not.
		const std::lock_guard< std::mutex > lock( m_workerMutex );
		if( !m_workerStarted )
		{
			KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelFull, "BrellinHttp::callbackSet : start_worker" );
			m_worker = HostThread( [ this ] { workerThread( this ); }, HostThread::Host::May );
			m_workerStarted = true;
		}
	}
	std::lock_guard< std::mutex > lock( m_mutex );
	std::swap( m_binaryCallback, next );
	m_socket->wake();
	return next;
}

void WebSocketClient::workerThread( WebSocketClient *client )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelFull, "BrellinHttp::workerThread" );
	easywsclient::WebSocket &socket = *client->m_socket;
	// Until the body has returned, the end's observer calls included.
	const ResultThreadMark mark( client->m_workerId );
	try
	{
		while( socket.getReadyState() != easywsclient::WebSocket::Closed )
		{
			KX_TRACE_MESSAGE( BrellinHttp, KXTrace::LevelFull, "BrellinHttp::workerThread : loop", "%s", "" );
			bool reading;
			bool held;
			{
				std::lock_guard< std::mutex > lock( client->m_mutex );
				reading = client->m_binaryCallback != nullptr;
				held = !client->m_held.empty();
			}
			// Waits without the mutex, so senders are held up only by actual I/O, until there is
			// something to do: bytes to read, room for queued bytes, or a wake-up (a callback
			// swapped, a frame left queued, a close). Without a callback nothing is read: what the
			// peer sends waits in the connection, where the length cap applies once a callback takes
			// it, and memory stays bounded.
			int wait_ms = -1;
			if( client->m_watch )
			{
				const std::string failure = client->m_watch( wait_ms );
				if( !failure.empty() )
				{
					client->fail( failure );
					continue;
				}
			}
			if( !( reading && held ) )
				socket.wait( reading, wait_ms );
			KX_TRACE_MESSAGE( BrellinHttp, KXTrace::LevelFull, "BrellinHttp::workerThread : poll1", "%s", "" );
			std::unique_lock< std::mutex > lock( client->m_mutex );
			if( !client->m_binaryCallback )
			{
				socket.flush();  // queued frames (a close) still go out
				continue;
			}
			// What the configuration's exchange read after its reply goes first.
			while( !client->m_held.empty() && client->m_binaryCallback )
			{
				const std::pair< std::vector< uint8_t >, bool > message = std::move( client->m_held.front() );
				client->m_held.pop_front();
				client->deliver( message.first, message.second, 0, lock );
			}
			if( !client->m_held.empty() )
				continue;
			socket.poll( 0 );
			KX_TRACE_MESSAGE( BrellinHttp, KXTrace::LevelFull, "BrellinHttp::workerThread : poll2", "%s", "" );
			// What this poll received came before any message queued after it: sends take the mutex.
			const uint64_t sent = client->m_sent.load( std::memory_order_relaxed );
			socket.dispatchBinary( [ client, sent, &lock ]( const std::vector< uint8_t > &message, bool text ) {
				client->deliver( message, text, sent, lock );
			} );
		}
	}
	catch( const std::exception &e )
	{
		client->workerEnd( e.what(), false );
		throw;
	}
	const std::string refusal = socket.receiveError();
	client->workerEnd( refusal.empty() ? closingText( socket ) : refusal, !refusal.empty() );
}

std::string WebSocketClient::closingText( const easywsclient::WebSocket &socket )
{
	// The peer's close frame tells why, unless it is a normal close.
	const int code = socket.closeCode();
	if( code == 0 || code == 1000 )
		return "";
	const std::string reason = socket.closeReason();
	return std::string( kClosedByServer ) + " (" + std::to_string( code ) + ")" + ( reason.empty() ? "" : ": " + reason );
}

void WebSocketClient::deliver(
	const std::vector< uint8_t > &message, bool text, uint64_t sent, std::unique_lock< std::mutex > &lock )
{
	// The callback current for this message; it runs, and is let go, without the mutex.
	std::shared_ptr< const BinaryCallback > callback = m_binaryCallback;
	if( !callback )
		return;
	lock.unlock();
	( *callback )( message, text, sent );
	callback.reset();
	lock.lock();
}

bool WebSocketClient::peerEnded( bool messagesFirst )
{
	if( m_ended.load() )
		return true;
	std::lock_guard< std::mutex > lock( m_mutex );
	return m_socket->peerEnded( messagesFirst );
}

void WebSocketClient::workerEnd( const std::string &error, bool refused )
{
	{
		// A connection failed on purpose ends with the reason given, whatever the cut made of it.
		std::lock_guard< std::mutex > lock( m_endMutex );
		m_endText = m_failText.empty() ? error : m_failText;
		refused = refused && m_failText.empty();
	}
	m_ended = true;
	if( m_onEnd )
		m_onEnd( End{ endText(), m_closingByUs.load(), refused } );
}

std::string WebSocketClient::endText() const
{
	std::lock_guard< std::mutex > lock( m_endMutex );
	return m_endText;
}

void WebSocketClient::errorCheck()
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelFull, "BrellinHttp::errorCheck" );
	if( onWorker() )
		return;
	// Only a worker whose body has returned is taken: its join waits for no mutex of the caller's.
	HostThread ended;
	{
		const std::lock_guard< std::mutex > lock( m_workerMutex );
		if( m_worker.joinable() && m_worker.waitFor( std::chrono::milliseconds( 0 ) ) )
			ended = std::move( m_worker );
	}
	ended.get();
}

void WebSocketClient::binarySend( const std::vector< char > &frame )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelDetailed, "BrellinHttp::binarySend" );
	std::lock_guard< std::mutex > lock( m_mutex );
	m_socket->sendBinary( frame );
	m_sent.fetch_add( 1, std::memory_order_relaxed );
	// What the socket did not take now goes out as the worker sees room.
	if( !m_socket->flush() && m_workerStarted.load() )
		m_socket->wake();
}

void WebSocketClient::fail( const std::string &reason ) noexcept
{
	try
	{
		{
			std::lock_guard< std::mutex > lock( m_endMutex );
			if( m_failText.empty() )
				m_failText = reason;
		}
		std::lock_guard< std::mutex > lock( m_mutex );
		m_socket->abort();
		m_socket->wake();
	}
	catch( ... )
	{
		// A text that cannot be stored: the connection is cut all the same by the next look.
	}
}

void WebSocketClient::close( size_t wait_ms ) noexcept
{
	m_closingByUs = true;
	try
	{
		{
			// The close frame goes out now; the worker, woken, sees the end or sends the rest.
			std::lock_guard< std::mutex > lock( m_mutex );
			m_socket->close();
			m_socket->wake();
			try
			{
				m_socket->flush();
			}
			catch( const std::exception & )
			{
				// A failed send leaves the connection Closed, which ends the worker too.
			}
		}
		// The worker ends on the closed connection by itself; it never waits for its own end.
		HostThread worker;
		if( !onWorker() )
		{
			const std::lock_guard< std::mutex > lock( m_workerMutex );
			worker = std::move( m_worker );
		}
		if( worker.joinable() )
		{
			if( !worker.waitFor( std::chrono::milliseconds( wait_ms ) ) )
			{
				// The peer takes nothing more: end the connection without the handshake.
				std::lock_guard< std::mutex > lock( m_mutex );
				m_socket->abort();
				m_socket->wake();
			}
			worker.get();
		}
	}
	catch( ... )
	{
	}
	// The connection itself ends when the last holder of the socket lets go.
}

//
// ClientHttp: commands
//

ClientHttp::ClientHttp( const ServerAddress &address, size_t connection_timeout_ms, size_t inference_timeout_ms ) :
	m_address( address ), m_connectionTimeoutMs( connection_timeout_ms ), m_inferenceTimeoutMs( inference_timeout_ms ),
	m_http( "http://" + address.host + ":" + std::to_string( address.port ) )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::constructor" );
	time_t sec, usec;
	timeoutSplit( connection_timeout_ms, sec, usec );
	m_http.set_keep_alive( true );
	m_http.set_address_family( AF_INET );
	m_http.set_connection_timeout( sec, usec );
	m_http.set_read_timeout( sec, usec );
	m_http.set_write_timeout( sec, usec );
}

ClientHttp::~ClientHttp()
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::destructor" );
	try
	{
		dataEnd();
	}
	catch( ... )
	{
	}
	closeStream();
}

void ClientHttp::checkHttpResult( const httplib::Result &result, const std::string &path )
{
	const std::string prefix = "Error sending HTTP request '" + path + "' to " + std::string( m_address ) + ": ";
	if( !result )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			prefix + transportText( result.error() ) );
	if( result->status >= 200 && result->status <= 299 )
		return;
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
		prefix + result->reason + "(" + std::to_string( result->status ) + ") " + result->body );
}

std::string ClientHttp::requestRun( bool post, const std::string &path, const json *body )
{
	httplib::Result result = !post ? m_http.Get( path ) :
							 body != nullptr ? m_http.Post( path, body->dump(), "application/json" ) :
											   m_http.Post( path );
	checkHttpResult( result, path );
	return std::move( result->body );
}

void ClientHttp::modelListFill( const json &reply, std::vector< ModelInfo > &models )
{
	models.clear();
	if( reply.is_null() )
		return;
	if( !reply.is_object() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ParseError,
			"Model zoo reply is not an object of model names: " + reply.dump() );
	models.reserve( reply.size() );
	for( const auto &item : reply.items() )
	{
		const std::string &name = item.key();
		const json &params = item.value();
		const ModelParamsReadAccess access( params );
		ModelInfo m;
		m.id = std::hash< std::string >{}( name );
		m.name = name;
		m.W = access.InputW_get( 0 );
		m.H = access.InputH_get( 0 );
		m.C = access.InputC_get( 0 );
		m.N = access.InputN_get( 0 );
		m.device_type = access.DeviceType_get( 0 );
		m.runtime_agent = access.RuntimeAgent_get( 0 );
		m.model_quantized = access.ModelQuantEn_get( 0 );
		m.model_pruned = name.find( "pruned" ) != std::string::npos;
		m.input_type = access.InputType_get( 0 );
		m.input_tensor_layout = access.InputTensorLayout_get( 0 );
		m.input_color_space = access.InputColorSpace_get( 0 );
		m.input_image_format = access.InputImgFmt_get( 0 );
		m.input_raw_data_type = access.InputRawDataType_get( 0 );
		m.extended_params = ModelParamsWriter( params.dump() );
		models.push_back( std::move( m ) );
	}
}

void ClientHttp::modelzooListGet( std::vector< ModelInfo > &models )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::modelzooListGet" );
	const json reply = JsonHelper::parse( requestRun( false, "/v1/modelzoo", nullptr ), KX_LOCATION );
	modelListFill( reply, models );
}

json ClientHttp::systemInfo()
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::systemInfo" );
	return JsonHelper::parse( requestRun( false, "/v1/system_info", nullptr ), KX_LOCATION );
}

json ClientHttp::traceManage( const json &request )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::traceManage" );
	return JsonHelper::parse( requestRun( true, "/v1/trace_manage", &request ), KX_LOCATION );
}

json ClientHttp::modelZooManage( const json &request )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::modelZooManage" );
	return JsonHelper::parse( requestRun( true, "/v1/zoo_manage", &request ), KX_LOCATION );
}

json ClientHttp::labelDictionary( const std::string &model_name )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::labelDictionary" );
	return JsonHelper::parse( requestRun( false, "/v1/label_dictionary/" + model_name, nullptr ), KX_LOCATION );
}

bool ClientHttp::ping( double sleep_ms, bool noThrow )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::ping" );
	char path[ 400 ];
	std::snprintf( path, sizeof( path ), "/v1/sleep/%f", sleep_ms );
	try
	{
		requestRun( true, path, nullptr );
	}
	catch( ... )
	{
		if( noThrow )
			return false;
		throw;
	}
	return true;
}

void ClientHttp::shutdown()
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::shutdown" );
	requestRun( true, "/v1/sleep/0", nullptr );
	// A refusal is reported; a stopping server may drop the connection before it answers.
	const std::string path = "/v1/shutdown";
	const httplib::Result result = m_http.Post( path );
	if( result )
		checkHttpResult( result, path );
}

//
// ClientHttp: streaming
//

int ClientHttp::connectionTimeoutInt() const
{
	return static_cast< int >( std::min< size_t >( m_connectionTimeoutMs, INT_MAX ) );
}

void ClientHttp::openStream( const std::string &model_name, size_t frame_queue_depth, const json &params )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::openStream" );
	// Closing the stream joins its worker.
	if( onResultThread() )
		resultThreadWaitRefuse( "openStream" );
	m_frameQueueDepth = frame_queue_depth;
	try
	{
		streamReplace( model_name, params, 0, [ this ] { closeStream(); } );
	}
	catch( ... )
	{
		// Nothing is left open that frame sets could go to.
		closeStream();
		throw;
	}
}

void ClientHttp::streamReplace(
	const std::string &model_name, const json &params, size_t known_inputs, const std::function< void() > &replaced )
{
	const std::string url = "ws://" + m_address.host + ":" + std::to_string( m_address.port ) + "/v1/stream";
	uint64_t stream;
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		stream = ++m_state.made;
	}
	// Until it is the current one, its watch and end touch nothing of the stream's state; its worker
	// starts without a callback, so reads nothing meanwhile.
	const auto next = std::make_shared< WebSocketClient >(
		url, streamConnect( url ), [ this, stream ]( const WebSocketClient::End &end ) { streamEnded( stream, end ); },
		[ this, stream ]( int &wait_ms ) { return streamWatch( stream, wait_ms ); } );
	// A failure of the stream as a whole comes marked, when it happens (a server that does not know
	// the key ignores it).
	const json config = { { "config", params }, { "name", model_name }, { main_protocol::STREAM_FAILURE_MARKS_KEY, true } };
	std::vector< std::string > told;
	const auto toldFirst = [ & ] {
		return told.empty() ? std::string() : toldText( std::vector< uint8_t >( told.front().begin(), told.front().end() ) );
	};
	std::string reply;
	try
	{
		reply = next->textSendReceive( config.dump(), connectionTimeoutInt(), told );
	}
	catch( const std::exception & )
	{
		// A failure the server told before the exchange failed (it closed, or never replied) is why.
		if( told.empty() )
			throw;
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, toldFirst() );
	}
	const json decoded = JsonHelper::msgpackParse( reinterpret_cast< const uint8_t * >( reply.data() ), reply.size() );
	JsonHelper::errorCheck( decoded, "Error configuring model " + model_name + " on AI server " + std::string( m_address ), true );
	// The reply's parameters have the overrides merged in: one PRE_PROCESS element per input.
	const size_t told_inputs =
		decoded.is_object() && decoded.contains( "model_params" ) ? modelInputCountGet( decoded[ "model_params" ], json() ) : 0;
	const size_t inputs = told_inputs > 0 ? told_inputs : known_inputs;
	next->modelSet( WebSocketClient::Model{ model_name, params, inputs } );
	// The stream's failure told while the reply was awaited or read with it: a text, else an error
	// result that came behind the reply (a server whose processor cannot be made), which answers no
	// frame set; the connection may have ended behind them, before the worker reads what is held.
	std::string failure = toldFirst();
	for( const std::vector< uint8_t > &held : next->heldBinaries() )
	{
		if( !failure.empty() )
			break;
		try
		{
			failure = JsonHelper::errorCheck( JsonHelper::msgpackParse( held ), "", false );
		}
		catch( const std::exception & )
		{
			// The worker's delivery reports a result that cannot be read.
		}
	}
	next->callbackSet( nullptr );

	replaced();
	// Made current together with the observer's callback, one change at a time with resultObserve,
	// so that an observer stored meanwhile is not undone by a copy of the one before. What is
	// replaced ends after every mutex is given up (it may hold a Python callable).
	callback_t observer;
	std::shared_ptr< const WebSocketClient::BinaryCallback > replacedCallback;
	const std::lock_guard< std::mutex > observing( m_observeMutex );
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		m_state.current = stream;
		m_state.last_error.clear();
		m_state.told.clear();
		m_state.broken = false;
		m_state.marked = !told.empty();
		// A failure told with the reply is the stream's, not the configuration's.
		m_state.last_error = m_state.told = failure;
		observer = m_observer;
		std::lock_guard< std::mutex > ws( m_wsMutex );
		m_ws = next;
	}
	// Frame sets are checked against the count of the connection they go to (frameCountCheckOn);
	// this one is for modelInputsGet.
	m_modelInputs = inputs;
	// The worker runs already: the callback cannot fail to start it.
	replacedCallback = next->callbackSet( observerAdapter( observer ) );
}

std::shared_ptr< easywsclient::WebSocket > ClientHttp::streamConnect( const std::string &url )
{
	std::shared_ptr< easywsclient::WebSocket > socket( easywsclient::WebSocket::from_url(
		url, "", connectionTimeoutInt(), main_protocol::largeFrameLimit() ) );
	if( !socket )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"WebSocket: connection closed by the server during the handshake with " + url );
	return socket;
}

void ClientHttp::resultObserve( callback_t callback )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::resultObserve" );
	// What is replaced may hold a Python callable: it ends after every mutex is given up.
	callback_t stored = callback;
	std::shared_ptr< const WebSocketClient::BinaryCallback > replaced;
	// One change at a time, so the worker's callback matches the last observer stored.
	const std::lock_guard< std::mutex > observing( m_observeMutex );
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		std::swap( m_observer, stored );
	}
	const std::shared_ptr< WebSocketClient > ws = wsGet();
	if( !ws )
		return;
	try
	{
		replaced = ws->callbackSet( observerAdapter( callback ) );
	}
	catch( ... )
	{
		// The worker could not start: the observer it would have served is not kept either.
		{
			std::lock_guard< std::mutex > lock( m_state.mutex );
			std::swap( m_observer, stored );
		}
		throw;
	}
}

WebSocketClient::BinaryCallback ClientHttp::observerAdapter( const callback_t &callback )
{
	// Without an observer results are still read and dropped: those of frame sets already sent, so
	// that a later dataEnd sees them answered, and those that answer none (between predicts).
	return [ this, callback ]( const std::vector< uint8_t > &message, bool text, uint64_t sent ) {
		resultArrived( message, text, sent, callback );
	};
}

bool ClientHttp::onResultThread() const
{
	const std::shared_ptr< WebSocketClient > ws = wsGet();
	return ws && ws->onWorker();
}

std::shared_ptr< WebSocketClient > ClientHttp::wsGet() const
{
	std::lock_guard< std::mutex > lock( m_wsMutex );
	return m_ws;
}

std::string ClientHttp::toldText( const std::vector< uint8_t > &message ) const
{
	// A broken server's text may hold bytes that are not UTF-8, which JSON text cannot.
	const std::string text = ErrorHandling::utf8Repair( std::string( message.begin(), message.end() ) );
	try
	{
		const std::string error = JsonHelper::errorCheck( jsonParseStrict( text ), "", false );
		if( !error.empty() )
			return error;
	}
	catch( const std::exception & )
	{
		// Told in the text below.
	}
	constexpr size_t kShown = 200;
	return "WebSocket: AI server " + std::string( m_address ) + " told a failure of the stream that is no error result: " +
		   text.substr( 0, kShown ) + ( text.size() > kShown ? "..." : "" );
}

void ClientHttp::resultArrived( const std::vector< uint8_t > &message, bool text, uint64_t sent, const callback_t &observer )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelDetailed, "BrellinHttp::callback_adapter" );
	if( text )
	{
		// A failure of the stream as a whole: it answers no frame set, is no progress of theirs, and
		// is told once: a stream tells one, so a second one fails it (marks without end would hold
		// every wait for results).
		const std::string failure = toldText( message );
		bool second = false;
		{
			std::lock_guard< std::mutex > lock( m_state.mutex );
			second = std::exchange( m_state.marked, true );
			if( m_state.last_error.empty() )
				m_state.last_error = m_state.told = failure;
		}
		m_cv.notify_all();
		if( second )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
				"WebSocket: AI server " + std::string( m_address ) + " told more than one failure of the stream" );
		return;
	}
	const json result = JsonHelper::msgpackParse( message );
	const std::string error = JsonHelper::errorCheck( result, "", false );
	std::unique_lock< std::mutex > lock( m_state.mutex );
	m_state.progress.count++;
	// Only a frame set whose first message was queued before this result was read can be the one
	// it answers; one read earlier (between runs, or with the configuration's reply) answers none.
	const bool matched = !m_state.outstanding.empty() && m_state.outstanding.front().sent < sent;
	// The first failure is kept: it refuses later frame sets, while those already sent are still
	// delivered. An error result that answers no frame set is the stream's failure alone, as a
	// text one is, and reaches no observer.
	if( !error.empty() && m_state.last_error.empty() )
	{
		m_state.last_error = error;
		if( !matched )
			m_state.told = error;
	}
	if( !error.empty() && !matched )
	{
		lock.unlock();
		m_cv.notify_all();
		return;
	}
	std::string frame_info;
	if( matched )
	{
		// The answered frame set leaves the queue before its observer runs, so that the observer
		// may post the next one into a full queue; a dataEnd still waits for the delivery.
		frame_info = std::move( m_state.outstanding.front().info );
		m_state.outstanding.pop_front();
	}
	if( observer )
	{
		const ProgressDelivery delivery( m_state.mutex, m_state.progress, m_cv );
		// Waiters learn of the room and the progress before the observer runs.
		m_cv.notify_all();
		lock.unlock();
		try
		{
			observer( result, frame_info );
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
		}
	}
	m_cv.notify_all();
}

void ClientHttp::streamEnded( uint64_t stream, const WebSocketClient::End &end )
{
	// A close by this side is no failure of the connection, yet the frame sets it leaves
	// unanswered get their error results all the same.
	const bool failed = end.refused || !end.closedByUs;
	std::string reason = !failed ? kClosedByClient : end.error.empty() ? kClosedByServer : end.error;
	callback_t observer;
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		if( stream != m_state.current )
			return;
		// A failure the server told before the connection failed is why the frame sets go unanswered.
		if( failed && !end.refused && !m_state.told.empty() && m_state.last_error == m_state.told )
			reason = m_state.told;
		// A refused message fails the stream in any case; any other end only when results are missing.
		if( end.refused || ( !m_state.outstanding.empty() && m_state.last_error.empty() ) )
			m_state.last_error = reason;
		observer = m_observer;
	}
	m_cv.notify_all();
	// The frame sets left unanswered get an error result each, oldest first, through the observer
	// as results do; the end counts as broken once they are delivered, so a dataEnd returns after
	// them. No frame set is queued once the worker has ended (dataSend).
	for( ;; )
	{
		std::unique_lock< std::mutex > lock( m_state.mutex );
		if( m_state.outstanding.empty() )
		{
			m_state.broken = true;
			break;
		}
		std::string frame_info = std::move( m_state.outstanding.front().info );
		m_state.outstanding.pop_front();
		m_state.progress.count++;
		if( !observer )
			continue;
		const ProgressDelivery delivery( m_state.mutex, m_state.progress, m_cv );
		m_cv.notify_all();
		lock.unlock();
		try
		{
			observer( json{ { "success", false }, { "msg", reason } }, frame_info );
		}
		KX_FORCED_UNWIND_PASS
		catch( ... )
		{
		}
	}
	m_cv.notify_all();
	// The observer's copy goes with no mutex held.
}

void ClientHttp::dataSend( const std::vector< std::vector< char > > &frames, const std::string &frame_info )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelDetailed, "BrellinHttp::dataSend" );
	framesPost( frames, frame_info, true );
}

void ClientHttp::idleStreamRenew( bool told_refuses, std::shared_ptr< WebSocketClient > &ws )
{
	const auto idle = [ this, told_refuses ] {
		return m_state.outstanding.empty() && m_state.progress.delivering == 0 && m_state.ending == 0 &&
			   !refusing( told_refuses );
	};
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		// Code run inside this thread's own renewal (a signal handler in its wait) would wait for
		// the sending turn that renewal holds.
		if( m_state.renewer == std::this_thread::get_id() )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse,
				"dataSend: called while this very thread opens the stream anew, which it would wait for" );
		if( !idle() )
			return;
	}
	// A frame set that a told failure refuses waits for what the peer sent before its end (the
	// worker reads it); a one-frame predict, which no told failure refuses, does not.
	if( !ws->peerEnded( told_refuses ) )
		return;
	// With the sending turn held: no frame set goes to the connection being replaced, and other
	// threads' calls keep the one they hold alive (wsGet).
	const std::lock_guard< std::mutex > send( m_sendMutex );
	const std::shared_ptr< WebSocketClient > current = wsGet();
	if( !current )
		return;
	ws = current;
	if( current->closingByUs() || !current->peerEnded( told_refuses ) )
		return;
	{
		// Claimed with the look: a dataEnd from now on waits for the renewal's outcome.
		std::lock_guard< std::mutex > lock( m_state.mutex );
		if( !idle() )
			return;
		m_state.renewer = std::this_thread::get_id();
		m_state.renewed = current.get();
	}
	struct Renewed
	{
		ClientHttp &client;
		~Renewed()
		{
			{
				std::lock_guard< std::mutex > lock( client.m_state.mutex );
				client.m_state.renewer = std::thread::id();
				client.m_state.renewed = nullptr;
			}
			client.m_cv.notify_all();
		}
	} renewed{ *this };
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::idleStreamRenew" );
	try
	{
		// The peer is gone: its connection is cut at once rather than closed with a handshake.
		const WebSocketClient::Model &model = current->model();
		// A reply that tells no input count (an older server) leaves the one known.
		streamReplace( model.name, model.params, modelInputsOf( *current ), [ &current ] { current->close( 0 ); } );
	}
	catch( const std::exception &e )
	{
		// This run's failure, as a connection's that fails: it refuses the run's frame sets (those
		// of other threads waiting for the sending turn too) until a predict or openStream tries
		// again.
		std::lock_guard< std::mutex > lock( m_state.mutex );
		m_state.last_error = *e.what() != '\0' ? e.what() : "WebSocket: the stream could not be opened anew";
		m_state.told.clear();
		throw;
	}
	ws = wsGet();
}

size_t ClientHttp::modelInputsOf( const WebSocketClient &ws ) const
{
	return ws.model().inputs > 0 ? ws.model().inputs : m_modelInputs.load();
}

void ClientHttp::frameCountCheckOn( const std::vector< std::vector< char > > &frames, const WebSocketClient &ws ) const
{
	frameCountCheck( frames, modelInputsOf( ws ), ws.model().name );
}

void ClientHttp::framesPost( const std::vector< std::vector< char > > &frames, const std::string &frame_info, bool told_refuses )
{
	// A stream closed from the observer is kept for its worker, closed to frame sets; one that a
	// renewal is replacing is not: that is known with the sending turn, below.
	std::shared_ptr< WebSocketClient > ws = wsGet();
	if( !ws )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse, "dataSend: socket was not opened" );
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		if( !m_observer )
			ErrorHandling::errorAdd(
				KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse, "dataSend: observation callback is not installed" );
	}
	framesCheck( frames, "dataSend" );
	const bool own = ws->onWorker();
	// A run's start finds a connection that the server ended while the session was idle (it
	// restarted): the frame set goes to a stream opened anew. Closing the old one joins its worker.
	// The frame set fits the model of the connection it goes to, as its configuration told.
	if( !own )
		idleStreamRenew( told_refuses, ws );
	frameCountCheckOn( frames, *ws );
	const auto full = [ this ] { return m_frameQueueDepth > 0 && m_state.outstanding.size() >= m_frameQueueDepth; };
	std::unique_lock< std::mutex > send;
	for( ;; )
	{
		{
			std::unique_lock< std::mutex > lock( m_state.mutex );
			failureRaise( told_refuses );
			// This worker's connection is being replaced: the renewal, which found the stream idle
			// before this delivery began, waits for this worker's end with the sending turn held.
			if( own && m_state.renewed == ws.get() )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
					"dataSend: the stream is being opened anew; the result callback of the connection it replaces "
					"posts no frame set" );
			// Only the worker makes room: from its observer the wait would never end.
			if( own && full() )
				resultThreadWaitRefuse( "dataSend: frame queue full" );
			// A dataEnd in progress takes frame sets from the observer only, so that other threads'
			// frames do not keep it waiting; and from code run inside its own wait (a signal
			// handler), which would wait for that wait.
			const int mine = static_cast< int >( std::count( t_ending.begin(), t_ending.end(), this ) );
			if( !own && m_state.ending > mine )
			{
				const auto ended = [ this, mine, told_refuses ] { return m_state.ending <= mine || refusing( told_refuses ); };
				WaitPoll::waitUntil( m_cv, lock,
					m_inferenceTimeoutMs == 0
						? WaitPoll::time_point::max()
						: std::chrono::steady_clock::now() + std::chrono::milliseconds( m_inferenceTimeoutMs ),
					ended );
			}
			waitFor( m_frameQueueDepth - 1, lock, false, told_refuses );
			failureRaise( told_refuses );
		}
		// The room is taken with the sending turn held; another sender may have taken it first, and
		// a renewal may have replaced the connection.
		send = std::unique_lock< std::mutex >( m_sendMutex );
		ws = wsGet();
		if( !ws || ws->closingByUs() )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse, "dataSend: socket was not opened" );
		frameCountCheckOn( frames, *ws );  // another thread's renewal may have replaced it
		std::lock_guard< std::mutex > lock( m_state.mutex );
		failureRaise( told_refuses );
		if( full() )
		{
			send.unlock();
			continue;
		}
		// Checked again with the push: an observer removed meanwhile would leave it unread.
		if( !m_observer )
			ErrorHandling::errorAdd(
				KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse, "dataSend: observation callback is not installed" );
		if( ws->ended() && !ws->closingByUs() )
		{
			// Nobody will answer these frames: the stream fails as its worker's end says, unless a
			// failure it told before its end (the only one that refuses no frame here) says why.
			if( m_state.last_error.empty() )
			{
				const std::string text = ws->endText();
				m_state.last_error = text.empty() ? kClosedByServer : text;
			}
			throw KXException( m_state.last_error );
		}
		if( m_state.outstanding.empty() )
			m_state.watchFrom = std::chrono::steady_clock::now();
		m_state.outstanding.push_back( State::Posted{ frame_info, ws->sentCount() } );
		break;
	}
	try
	{
		for( const std::vector< char > &frame : frames )
			ws->binarySend( frame );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		// No frame set was queued after it, and those before it are answered first: unanswered, it
		// is the last one queued. Answered meanwhile (an error result of the ended connection), it
		// counts as posted.
		if( m_state.outstanding.empty() )
			return;
		m_state.outstanding.pop_back();
		throw;
	}
}

bool ClientHttp::waitFor( size_t n, std::unique_lock< std::mutex > &lock, bool delivered, bool told_refuses )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelDetailed, "BrellinHttp::waitFor" );
	const auto pending = [ this, delivered ] {
		return m_state.outstanding.size() + ( delivered ? static_cast< size_t >( m_state.progress.delivering ) : 0 );
	};
	// A failure ends a wait for room at once. A wait for the last delivery goes on for the frame
	// sets already sent, unless nothing can arrive any more; the delivery in progress (the failed
	// result's own) returns first. It waits for another thread's renewal of the stream too, whose
	// failure is the run's.
	const auto renewing = [ this ] {
		return m_state.renewer != std::thread::id() && m_state.renewer != std::this_thread::get_id();
	};
	const auto done = [ & ] {
		if( !delivered )
			return pending() <= n || refusing( told_refuses );
		return !renewing() && ( pending() <= n || ( m_state.broken && m_state.progress.delivering == 0 ) );
	};
	// A failed worker: its text becomes the stream's error, its exception goes to the caller. Once
	// what is waited for is in, a failure after it (the server closed after the last result) is
	// left to the next call, which opens the stream anew.
	const auto workerCheck = [ this, &done, &renewing ] {
		// The worker of a connection being replaced has no frame set of the run's.
		if( done() || renewing() )
			return;
		try
		{
			if( const std::shared_ptr< WebSocketClient > ws = wsGet() )
				ws->errorCheck();
		}
		catch( const std::exception &e )
		{
			m_state.last_error = e.what();
			m_state.broken = true;
			throw;
		}
	};
	// The stream's time-out is the worker's watch (streamWatch), which fails the stream; the wait
	// itself has no limit.
	progressWait( m_cv, lock, m_state.progress, 0, done, workerCheck );
	return m_state.last_error.empty();
}

std::string ClientHttp::timeoutText( size_t pending ) const
{
	return "Timeout " + std::to_string( m_inferenceTimeoutMs ) + " ms waiting for inference completion on AI server '" +
		std::string( m_address ) + "' (current queue size is " + std::to_string( pending ) + ")";
}

std::string ClientHttp::streamWatch( uint64_t stream, int &wait_ms )
{
	if( m_inferenceTimeoutMs == 0 )
		return "";
	const auto limit = std::chrono::milliseconds( std::min< size_t >( m_inferenceTimeoutMs, INT_MAX ) );
	const auto now = std::chrono::steady_clock::now();
	std::lock_guard< std::mutex > lock( m_state.mutex );
	// Its installation wakes it (the callback's swap).
	if( stream != m_state.current )
		return "";
	// The worker delivers the results itself: no delivery is in progress while it looks.
	if( m_state.progress.count != m_state.watchSeen || m_state.outstanding.empty() )
	{
		m_state.watchSeen = m_state.progress.count;
		m_state.watchFrom = now;
	}
	const auto left = m_state.watchFrom + limit - now;
	if( m_state.outstanding.empty() || left > std::chrono::steady_clock::duration::zero() )
	{
		wait_ms = static_cast< int >( std::chrono::ceil< std::chrono::milliseconds >( left ).count() );
		return "";
	}
	const std::string text = timeoutText( m_state.outstanding.size() );
	if( m_state.last_error.empty() )
		m_state.last_error = text;
	return text;
}

bool ClientHttp::refusing( bool told_refuses ) const
{
	return !m_state.last_error.empty() && ( told_refuses || m_state.last_error != m_state.told );
}

void ClientHttp::failureRaise( bool told_refuses ) const
{
	if( refusing( told_refuses ) )
		throw KXException( m_state.last_error );
}

void ClientHttp::predict( std::vector< std::vector< char > > &frames, json &result )
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::predict::vector" );
	{
		std::lock_guard< std::mutex > lock( m_state.mutex );
		if( m_observer )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse,
				"cannot perform single-frame inference: client was configured for streaming inference" );
		// Each call is a run of its own: an earlier frame's failure does not refuse this one. A
		// failure told of the stream refuses no predict either, and stays: it is why the frame goes
		// unanswered should the server then close.
		if( m_state.last_error != m_state.told )
			m_state.last_error.clear();
	}
	framesCheck( frames, "predict" );

	// The result lands in an object that outlives this call, should the worker still hold the
	// temporary observer when a stray message arrives.
	struct Slot
	{
		std::mutex mutex;
		json value;
		bool answered = false;
	};
	const auto slot = std::make_shared< Slot >();
	// Only the frame's own result fills it: one that answers no frame set comes with "".
	resultObserve( [ slot ]( const json &r, const std::string &info ) {
		if( info != kPredictInfo )
			return;
		std::lock_guard< std::mutex > lock( slot->mutex );
		slot->value = r;
		slot->answered = true;
	} );
	struct ObserverRemove
	{
		ClientHttp &client;
		~ObserverRemove()
		{
			try
			{
				client.resultObserve( nullptr );
			}
			catch( ... )
			{
			}
		}
	} remove{ *this };

	try
	{
		// A failure told of the stream as a whole (a processor that failed, which may have been
		// told between two calls) neither refuses the frame nor answers it.
		framesPost( frames, kPredictInfo, false );
		dataEnd();
	}
	catch( const WaitInterrupted & )
	{
		// The frame set's result would answer a later call's: the stream goes with it.
		closeStream();
		throw;
	}
	bool answered;
	{
		std::lock_guard< std::mutex > lock( slot->mutex );
		result = std::move( slot->value );
		answered = slot->answered;
	}
	// The frame's own result tells; without one, the stream's failure does.
	const std::string error = answered ? JsonHelper::errorCheck( result, "", false ) : lastError();
	if( !error.empty() )
		throw KXException( error, false );
}

void ClientHttp::dataEnd()
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::dataEnd" );
	const std::shared_ptr< WebSocketClient > ws = wsGet();
	if( !ws )
		return;  // no connection: no result can arrive any more
	if( ws->onWorker() )
		resultThreadWaitRefuse( "dataEnd" );
	std::unique_lock< std::mutex > lock( m_state.mutex );
	t_ending.push_back( this );
	++m_state.ending;
	struct Ended
	{
		ClientHttp &client;
		~Ended()
		{
			t_ending.pop_back();
			--client.m_state.ending;
			client.m_cv.notify_all();
		}
	} ended{ *this };
	// Returns once the last result was delivered too.
	waitFor( 0, lock, true );
}

void ClientHttp::closeStream() noexcept
{
	KX_TRACE_SCOPE( BrellinHttp, KXTrace::LevelBasic, "BrellinHttp::closeStream" );
	std::shared_ptr< WebSocketClient > ws = wsGet();
	if( !ws )
		return;
	// Without a connection time-out the wait still ends: a peer that takes nothing more is cut off.
	ws->close( m_connectionTimeoutMs > 0 ? m_connectionTimeoutMs : size_t( DEFAULT_CONNECTION_TIMEOUT_MS ) );
	if( ws->onWorker() )
		return;
	std::lock_guard< std::mutex > lock( m_wsMutex );
	if( m_ws == ws )
		m_ws.reset();
}

int ClientHttp::outstandingResultsCountGet()
{
	std::lock_guard< std::mutex > lock( m_state.mutex );
	return static_cast< int >( m_state.outstanding.size() );
}

std::string ClientHttp::lastError()
{
	std::lock_guard< std::mutex > lock( m_state.mutex );
	return m_state.last_error;
}

}  // namespace KX

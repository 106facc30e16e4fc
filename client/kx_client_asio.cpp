#include "client/kx_client_asio.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <boost/asio/post.hpp>

#include "Utilities/kx_deadline.h"
#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_forced_unwind.h"
#include "Utilities/kx_trace.h"
#include "Utilities/kx_wait_poll.h"
#include "client/kx_client_frames.h"
#include "server/kx_stream_errors.h"

KX_TRACE_GROUP( BrellinAsio );

namespace KX
{

namespace
{

// Keys of a "modelzoo" entry, all required.
constexpr const char *MODEL_KEYS[] = { "id", "name", "W", "H", "C", "N", "DeviceType", "RuntimeAgent", "Quantized",
	"Pruned", "InputType", "InputTensorLayout", "InputColorSpace", "InputImageFormat", "InputRawDataType",
	"ModelParams" };

ModelInfo modelInfoFromEntry( const json &e, size_t index, const std::string &peer )
{
	for( const char *key : MODEL_KEYS )
		if( !e.is_object() || !e.contains( key ) )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::InconsistentData,
				"Model zoo entry " + std::to_string( index ) + " in response from server '" + peer +
					"' lacks the key '" + key + "'" );
	ModelInfo m;
	m.id = e.at( "id" ).get< uint64_t >();
	m.name = e.at( "name" ).get< std::string >();
	m.W = e.at( "W" ).get< int >();
	m.H = e.at( "H" ).get< int >();
	m.C = e.at( "C" ).get< int >();
	m.N = e.at( "N" ).get< int >();
	m.device_type = e.at( "DeviceType" ).get< std::string >();
	m.runtime_agent = e.at( "RuntimeAgent" ).get< std::string >();
	m.model_quantized = e.at( "Quantized" ).get< bool >();
	m.model_pruned = e.at( "Pruned" ).get< bool >();
	m.input_type = e.at( "InputType" ).get< std::string >();
	m.input_tensor_layout = e.at( "InputTensorLayout" ).get< std::string >();
	m.input_color_space = e.at( "InputColorSpace" ).get< std::string >();
	m.input_image_format = e.at( "InputImageFormat" ).get< std::string >();
	m.input_raw_data_type = e.at( "InputRawDataType" ).get< std::string >();
	m.extended_params = ModelParamsWriter( e.at( "ModelParams" ).get< std::string >() );
	return m;
}

// Reads the next frame of the stream connection into `payload` by `deadline`, empty for the empty
// frame (the mark of a failure of the stream as a whole); the end of the connection raises.
void streamFrameRead( main_protocol::socket_t &socket, std::vector< unsigned char > &payload, size_t timeout_ms,
	main_protocol::Deadline deadline )
{
	if( !main_protocol::frameReadTimed( socket, payload, timeout_ms, deadline ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, "connection closed by server" );
}

// The failure a mark tells: the text of the error result that follows it.
std::string toldFailureText( const json &told )
{
	const std::string text = JsonHelper::errorCheck( told, "", false );
	return text.empty() ? "unspecified error" : text;
}

// Whether a response time-out of `ms` is a limit: one the clock cannot hold is none.
bool responseLimits( size_t ms )
{
	std::chrono::steady_clock::time_point unused;
	return ms > 0 && steadyDeadlineGet( double( ms ), unused );
}

}  // namespace

ClientAsio::ClientAsio( const ServerAddress &address, size_t connection_timeout_ms, size_t inference_timeout_ms ) :
	m_stream_socket( m_io_context ),
	m_command_socket( m_command_io ),
	m_server_address( address ),
	m_connection_timeout_ms( connection_timeout_ms ),
	m_inference_timeout_ms( inference_timeout_ms ),
	m_responseLimited( responseLimits( inference_timeout_ms ) )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::constructor" );
	commandConnect();
}

ClientAsio::~ClientAsio()
{
	try
	{
		KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::destructor" );
		dataEnd();
		closeStream();
		m_command_socket.close();
	}
	catch( ... )
	{
	}
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_stop = true;
	}
	m_cv.notify_all();
	HostThread left;
	{
		std::lock_guard< std::mutex > guard( m_threadMutex );
		left = std::move( m_result_thread );
	}
	if( left.joinable() )
		left.join();
}

void ClientAsio::commandConnect()
{
	if( !m_command_socket.is_open() )
		m_command_socket =
			main_protocol::socket_connect( m_command_io, m_server_address.host, m_server_address.port, m_connection_timeout_ms );
}

std::string ClientAsio::commandPeer() const
{
	return main_protocol::peerEndpoint( m_command_socket );
}

bool ClientAsio::transmitCommand( const std::string &method, const json &request, json &response, double extra_ms )
{
	KX_TRACE_SCOPE( BrellinAsio, 2, "BrellinAsio::transmitCommand", "%s", method.c_str() );
	commandConnect();
	const std::string text = messagePrepareJson( request ).dump();

	size_t timeout_ms = 0;
	if( m_connection_timeout_ms > 0 )
		timeout_ms = m_connection_timeout_ms + size_t( std::ceil( std::max( extra_ms, 0.0 ) ) );
	std::vector< char > reply;
	size_t n = 0;
	try
	{
		main_protocol::write( m_command_socket, text.data(), text.size() );
		n = main_protocol::readTimed( m_command_socket, reply, timeout_ms );
	}
	catch( ... )
	{
		// No late or partly read reply may answer a later command, and a broken connection is not
		// reused: the next command reconnects.
		m_command_socket.close();
		throw;
	}
	const std::string peer = commandPeer();
	if( n == 0 )
		m_command_socket.close();
	response = JsonHelper::parse( std::string( reply.begin(), reply.end() ), KX_LOCATION );

	if( !response.is_object() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::VersionNotSupported,
			"Response from server '" + peer + "' is incorrect." );
	if( !response.contains( PROTOCOL_VERSION_TAG ) )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::VersionNotSupported,
			"AI server protocol version data is missing in response from server '" + peer +
				"'. Please upgrade AI server instance to newer one." );
	JsonHelper::errorCheck( response, method, true );
	return true;
}

json ClientAsio::commandValueGet( const std::string &method, const json &request, const std::string &key )
{
	json response;
	transmitCommand( method, request, response );
	const auto it = response.find( key );
	return it == response.end() ? json() : *it;
}

void ClientAsio::modelzooListGet( std::vector< ModelInfo > &list )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::modelzooListGet" );
	const json zoo = commandValueGet( "modelzooListGet", { { "op", "modelzoo" } }, "modelzoo" );
	const size_t count = zoo.is_null() ? 0 : ( zoo.is_array() || zoo.is_object() ) ? zoo.size() : 1;
	const std::string peer = commandPeer();
	for( size_t i = 0; i < count; ++i )
		list.push_back( modelInfoFromEntry( zoo.at( i ), i, peer ) );
}

json ClientAsio::systemInfo()
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::systemInfo" );
	return commandValueGet( "systemInfo", { { "op", "system_info" } }, "system_info" );
}

json ClientAsio::traceManage( const json &request )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::traceManage" );
	return commandValueGet( "traceManage", { { "op", "trace_manage" }, { "args", request } }, "trace_manage" );
}

json ClientAsio::modelZooManage( const json &request )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::modelZooManage" );
	return commandValueGet( "modelZooManage", { { "op", "zoo_manage" }, { "args", request } }, "zoo_manage" );
}

json ClientAsio::labelDictionary( const std::string &model_name )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::labelDictionary" );
	return commandValueGet(
		"labelDictionary", { { "op", "label_dictionary" }, { "name", model_name } }, "label_dictionary" );
}

bool ClientAsio::ping( double sleep_ms, bool noThrow )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::ping" );
	try
	{
		// The time the server will sleep, which a JSON number can carry.
		const double ms = sleepMicrosecondsGet( sleep_ms ) / 1000.0;
		json response;
		return transmitCommand( "ping", { { "op", "sleep" }, { "sleep_time_ms", ms } }, response, ms );
	}
	catch( ... )
	{
		if( noThrow )
			return false;
		throw;
	}
}

void ClientAsio::shutdown()
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::shutdown" );
	json response;
	transmitCommand( "shutdown", { { "op", "shutdown" } }, response );

	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::shutdown::socket_connect" );
	// The wake-up connection lets the server's accept loop see the request; one attempt.
	main_protocol::io_context_t io;
	main_protocol::socket_t wake =
		main_protocol::socket_connect( io, m_server_address.host, m_server_address.port, m_connection_timeout_ms, 1 );
	main_protocol::write( wake, nullptr, 0 );
	wake.shutdown( main_protocol::socket_t::shutdown_both );
	wake.close();
}

void ClientAsio::openStream( const std::string &model_name, size_t frame_queue_depth, const json &params )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::openStream" );
	dataEnd();
	closeStream();
	const std::lock_guard< std::mutex > send( m_sendMutex );
	m_modelName = model_name;
	m_streamParams = params;
	m_modelInputs = 0;
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_frame_queue_depth = frame_queue_depth;
	}
	streamConnect();
}

void ClientAsio::streamRenew()
{
	// The command connection idled as long: a server that closed the stream closed it too.
	if( main_protocol::peerGone( m_command_socket ) )
	{
		boost::system::error_code ignored;
		m_command_socket.close( ignored );
	}
	// The server back may serve the model with other inputs: the count is learnt before the new
	// stream takes over. A model the list does not hold goes unchecked, and so does one whose list
	// cannot be had, as at the session's start: the server checks the frame sets itself. A server
	// that takes no connection cannot take the stream either: that raises.
	commandConnect();
	std::vector< ModelInfo > models;
	try
	{
		modelzooListGet( models );
	}
	catch( const std::exception & )
	{
		models.clear();
	}
	const auto model = std::find_if(
		models.begin(), models.end(), [ this ]( const ModelInfo &m ) { return m.name == m_modelName; } );
	const size_t inputs =
		model == models.end() ? 0 : modelInputCountGet( model->extended_params.jsonGet(), m_streamParams );
	streamConnect();
	m_modelInputs = inputs;
}

void ClientAsio::streamConnect()
{
	// A failure of the stream as a whole comes marked, when it happens (a server that does not know
	// the key ignores it).
	json header = { { "op", "stream" }, { "name", m_modelName }, { main_protocol::STREAM_FAILURE_MARKS_KEY, true } };
	if( !m_streamParams.empty() )
		header[ "config" ] = m_streamParams;
	const std::string text = messagePrepareJson( header ).dump();
	{
		KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::openStream::socket_connect" );
		m_stream_socket = main_protocol::socket_connect(
			m_io_context, m_server_address.host, m_server_address.port, m_connection_timeout_ms );
	}
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_stop = false;
		m_outstanding = 0;
		m_last_error.clear();
		m_told.clear();
		m_markSeen = false;
		m_broken.clear();
		m_frame_info_queue.clear();
	}
	main_protocol::write( m_stream_socket, text.data(), text.size() );
}

void ClientAsio::predict( std::vector< std::vector< char > > &frames, json &result )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::predict::vector" );
	if( !m_stream_socket.is_open() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse, "predict: socket was not opened" );
	framesCheck( frames, "predict" );
	frameCountCheck( frames, m_modelInputs, m_modelName );
	for( const auto &f : frames )
		main_protocol::write( m_stream_socket, f.data(), f.size() );

	std::vector< unsigned char > reply;
	std::string told;  // a failure of the stream as a whole told meanwhile
	// A mark is no progress: the frame's result comes within the time-out of the write.
	const main_protocol::Deadline deadline = responseDeadline( false );
	try
	{
		// A failure of the stream as a whole answers no frame: past its mark and error result, the
		// frame's own result follows.
		for( ;; )
		{
			streamFrameRead( m_stream_socket, reply, m_inference_timeout_ms, deadline );
			if( !reply.empty() )
				break;
			markTake();
			streamFrameRead( m_stream_socket, reply, m_inference_timeout_ms, deadline );
			told = toldFailureText( JsonHelper::msgpackParse( reply ) );
		}
	}
	catch( ... )
	{
		// The stream is out of step with its frames: no late result may answer a later predict.
		boost::system::error_code ignored;
		m_stream_socket.close( ignored );
		// The server told why no result comes (it closes a stream whose processors all failed).
		if( !told.empty() )
			throw KXException( told );
		throw;
	}
	result = JsonHelper::msgpackParse( reply );
	const std::string err = JsonHelper::errorCheck( result, "", false );
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_last_error = err;
	}
	if( !err.empty() )
		throw KXException( err );
}

void ClientAsio::resultObserve( callback_t callback )
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::resultObserve" );
	// A run still going (one a frame set posted while the last run ended started or kept going) is
	// ended first, its results delivered to the observer it started with.
	for( ;; )
	{
		threadReap();
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			if( m_run == Run::Idle )
			{
				std::swap( m_observer, callback );
				break;
			}
			if( onResultThread() )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse,
					"resultObserve: cannot install observation callback while result receiving thread is running" );
		}
		dataEnd();
	}
	// The observer replaced ends here, outside the mutex: it may hold a Python callable.
}

void ClientAsio::threadReap()
{
	const std::lock_guard< std::mutex > guard( m_threadMutex );
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_run != Run::Done )
			return;
	}
	// The thread has left its loop and only returns now.
	if( m_result_thread.joinable() )
		m_result_thread.join();
	std::lock_guard< std::mutex > lock( m_mutex );
	m_run = Run::Idle;
}

bool ClientAsio::onResultThread() const
{
	return m_resultThreadId.load() == std::this_thread::get_id();
}

void ClientAsio::readInitiate()
{
	main_protocol::initiate_read( m_stream_socket, &m_length, [ this ] { dataReceive(); } );
}

void ClientAsio::streamFail( const std::string &text )
{
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_last_error.empty() )
			m_last_error = text;
		if( m_broken.empty() )
			m_broken = text;
		m_stop = true;
	}
	m_cv.notify_all();
	// A length read still pending ends, so the result thread is not held until its time-out.
	boost::asio::post( m_io_context, [ this ] {
		boost::system::error_code ignored;
		m_stream_socket.cancel( ignored );
	} );
}

bool ClientAsio::frameWithdraw()
{
	std::lock_guard< std::mutex > lock( m_mutex );
	// No frame set was queued after it, and those before it are answered first: unanswered, it is
	// the last one queued.
	if( m_frame_info_queue.empty() )
		return false;
	m_frame_info_queue.pop_back();
	--m_outstanding;
	return true;
}

void ClientAsio::framesWrite( const std::vector< std::vector< char > > &frames )
{
	const main_protocol::Deadline deadline = main_protocol::deadlineIn( m_inference_timeout_ms );
	// A frame set goes out whole or fails the stream: a wait poll does not leave it half written.
	const WaitPoll whole( nullptr );
	try
	{
		for( const auto &f : frames )
			if( !main_protocol::writeTimed( m_stream_socket, f.data(), f.size(), deadline ) )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout,
					"Timeout " + std::to_string( m_inference_timeout_ms ) + " ms waiting for space in queue on AI server '" +
						commandPeer() + " (queue depth is " + std::to_string( m_frame_queue_depth ) + ")" );
	}
	catch( const std::exception &e )
	{
		const bool withdrawn = frameWithdraw();
		streamFail( e.what() );
		if( withdrawn )
			throw;
	}
}

void ClientAsio::dataSend( const std::vector< std::vector< char > > &frames, const std::string &frame_info )
{
	KX_TRACE_SCOPE( BrellinAsio, 2, "BrellinAsio::dataSend" );
	if( !m_stream_socket.is_open() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse, "dataSend: socket was not opened" );
	framesCheck( frames, "dataSend" );
	// A count that refuses the frame set may be that of a server gone since the last run: an idle
	// stream the server closed is opened anew first, with the count it learns. A run that ended
	// while nobody waited for it is let go first: its stream is idle.
	const size_t inputs = m_modelInputs;
	if( inputs > 0 && frames.size() != inputs )
	{
		threadReap();
		const std::lock_guard< std::mutex > send( m_sendMutex );
		idleStreamTake();
		frameCountCheck( frames, m_modelInputs, m_modelName );
	}
	// A recorded failure refuses every later frame set until the next stream opens.
	const auto failed = [ this ] { return !m_last_error.empty(); };
	const auto failureRaise = [ & ] {
		if( failed() )
			throw KXException( m_last_error );
	};
	// Depth 0 bounds nothing.
	const auto full = [ this ] { return m_frame_queue_depth > 0 && size_t( m_outstanding ) >= m_frame_queue_depth; };
	const bool own = onResultThread();
	// A run being ended takes frame sets from its own observer only; others wait for its end and
	// start the next run, so that a stop is not kept going by other threads' frames.
	const auto ready = [ & ] {
		return failed() || m_run == Run::Done || ( !full() && !( !own && m_stop && m_run == Run::Running ) );
	};
	bool start = false;
	bool first = false;  // posted into an empty queue
	std::unique_lock< std::mutex > send;
	for( ;; )
	{
		threadReap();
		{
			std::unique_lock< std::mutex > lock( m_mutex );
			if( !m_observer )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::ApiMisuse,
					"dataSend: observation callback is not installed" );
			failureRaise();
			// Only the result thread makes room: from its observer the wait would never end.
			if( own && full() )
				resultThreadWaitRefuse( "dataSend: frame queue full" );
			if( !progressWait( m_cv, lock, m_progress, m_inference_timeout_ms, ready, [] {} ) )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout,
					"Timeout " + std::to_string( m_inference_timeout_ms ) + " ms waiting for space in queue on AI server '" +
						commandPeer() + " (queue depth is " + std::to_string( m_frame_queue_depth ) + ")" );
			failureRaise();
		}
		// The room is taken with the sending turn held; another sender may have taken it first.
		send = std::unique_lock< std::mutex >( m_sendMutex );
		idleStreamTake();
		// Checked again against the stream the frame set goes out on.
		frameCountCheck( frames, m_modelInputs, m_modelName );
		std::lock_guard< std::mutex > lock( m_mutex );
		failureRaise();
		if( m_run == Run::Done || !ready() )
		{
			send.unlock();
			continue;
		}
		if( m_run == Run::Idle )
		{
			m_run = Run::Running;
			++m_runsStarted;
			m_stop = false;
			m_last_error.clear();
			m_told.clear();
			m_runWriting = true;
			start = true;
		}
		m_frame_info_queue.push_back( frame_info );
		first = ++m_outstanding == 1;
		if( first )
		{
			m_lastProgress = std::chrono::steady_clock::now();
			// A run's thread initiates its first read itself once it has started.
			if( !start )
				boost::asio::post( m_io_context, [ this ] { readInitiate(); } );
		}
		break;
	}
	// The server answers a frame set once it has it: the response time-out of one posted into an
	// empty queue runs from the end of its write.
	const auto written = [ & ] {
		if( !first )
			return;
		std::lock_guard< std::mutex > lock( m_mutex );
		m_lastProgress = std::chrono::steady_clock::now();
		m_runWriting = false;
	};
	if( !start )
	{
		m_cv.notify_all();
		framesWrite( frames );
		written();
		return;
	}
	// A run starts with its thread, before its first frame set goes out: a start that fails sends
	// nothing and leaves the stream as it was, the frame set refused with the reason, and the next
	// frame set tries again. The sending turn is held: nobody queued anything meanwhile.
	try
	{
		const std::lock_guard< std::mutex > guard( m_threadMutex );
		m_result_thread = HostThread( [ this ] { resultLoop(); }, HostThread::Host::May );
	}
	catch( ... )
	{
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			m_frame_info_queue.pop_back();
			--m_outstanding;
			m_runWriting = false;
			m_run = Run::Idle;
		}
		m_cv.notify_all();
		m_runEnd.notify_all();
		throw;
	}
	// A write that fails fails the stream, whose thread then ends the run.
	try
	{
		framesWrite( frames );
	}
	catch( ... )
	{
		written();
		throw;
	}
	written();
}

void ClientAsio::idleStreamTake()
{
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_run != Run::Idle )
			return;
	}
	// Between runs nothing reads the stream: what the server sent meanwhile is taken as a run
	// starts (no result thread runs, and the sending turn keeps others from starting one).
	unaskedRead();
	// A server restarted since the last run closed the stream, on which nothing waits: the run goes
	// out on a new one. The sending turn is held: no wait poll runs meanwhile.
	if( lastError().empty() && main_protocol::peerGone( m_stream_socket ) )
	{
		const WaitPoll quiet( nullptr );
		streamRenew();
	}
}

void ClientAsio::resultLoop()
{
	const ResultThreadMark mark( m_resultThreadId );
	const auto ending = [ this ] {
		// Decided under the mutex with the state change, so no frame set is posted to a run
		// whose thread has left.
		std::lock_guard< std::mutex > lock( m_mutex );
		if( !m_broken.empty() )
			return true;
		if( !m_stop || m_outstanding > 0 )
			return false;
		m_run = Run::Done;
		return true;
	};
	// The response time-out runs from the stream's last progress, which moves while the I/O runs;
	// while the run's first frame set is being written, from now: it starts once the write ends.
	const auto deadline = [ this ] {
		std::lock_guard< std::mutex > lock( m_mutex );
		return responseDeadline( !m_runWriting );
	};
	try
	{
		// The thread waits for the first result itself, not for the write to end: the read starts
		// once the result is there, so as not to wait for the socket the write holds meanwhile.
		m_stream_socket.async_wait( main_protocol::socket_t::wait_read, [ this ]( const boost::system::error_code &ec ) {
			if( ec != boost::asio::error::operation_aborted )
				readInitiate();
		} );
		while( !ending() )
		{
			if( m_io_context.stopped() )
				m_io_context.restart();
			if( !m_responseLimited )
				m_io_context.run();
			else
				m_io_context.run_until( deadline() );
			if( m_responseLimited && m_outstanding > 0 && std::chrono::steady_clock::now() >= deadline() )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Timeout,
					"Timeout " + std::to_string( m_inference_timeout_ms ) + " ms waiting for response from AI server '" +
						main_protocol::peerEndpoint( m_stream_socket ) );
			std::unique_lock< std::mutex > lock( m_mutex );
			m_cv.wait( lock, [ this ] { return m_outstanding >= 1 || m_stop; } );
		}
	}
	catch( const std::exception &e )
	{
		streamFail( e.what() );
	}
	unansweredFail();
	m_cv.notify_all();
	m_runEnd.notify_all();
}

void ClientAsio::unansweredFail()
{
	for( ;; )
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		if( m_broken.empty() )
			return;  // the run ended as asked, m_run set by the loop
		// A broken stream takes no frame sets: the queue only shrinks.
		if( m_frame_info_queue.empty() )
		{
			m_run = Run::Done;
			return;
		}
		const std::string frame_info = std::move( m_frame_info_queue.front() );
		m_frame_info_queue.pop_front();
		// A failure the server told before the connection broke is why the frame sets go unanswered.
		const std::string &reason = !m_told.empty() && m_last_error == m_told ? m_told : m_broken;
		answerDeliver( json{ { "success", false }, { "msg", reason } }, frame_info, lock );
	}
}

void ClientAsio::answerDeliver( const json &result, const std::string &frame_info, std::unique_lock< std::mutex > &lock )
{
	--m_outstanding;
	m_progress.count++;
	std::optional< ProgressDelivery > delivery;
	if( m_observer )
		delivery.emplace( m_mutex, m_progress, m_cv );
	lock.unlock();
	// Waiters learn of the room and the progress before the observer runs.
	m_cv.notify_all();
	if( !delivery )
		return;
	try
	{
		m_observer( result, frame_info );
	}
	KX_FORCED_UNWIND_PASS
	catch( ... )
	{
	}
	// The observer's time is not the server's.
	std::lock_guard< std::mutex > relock( m_mutex );
	m_lastProgress = std::chrono::steady_clock::now();
}

main_protocol::Deadline ClientAsio::responseDeadline( bool fromProgress ) const
{
	if( !m_responseLimited )
		return main_protocol::Deadline::max();
	return ( fromProgress ? m_lastProgress : std::chrono::steady_clock::now() ) +
		std::chrono::milliseconds( m_inference_timeout_ms );
}

void ClientAsio::dataReceive()
{
	KX_TRACE_SCOPE( BrellinAsio, 2, "BrellinAsio::dataReceive" );
	std::vector< unsigned char > payload;
	// A message begun is no progress: with results awaited, its rest comes by the stream's
	// deadline; a mark that comes while none is awaited has a time-out of its own.
	main_protocol::Deadline deadline;
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		deadline = responseDeadline( m_outstanding > 0 );
	}
	// The empty frame marks a failure of the stream as a whole; its error result follows. Any other
	// frame is a result, whatever it holds.
	const bool marked = m_length == 0;
	if( marked )
	{
		markTake();
		streamFrameRead( m_stream_socket, payload, m_inference_timeout_ms, deadline );
	}
	else
		main_protocol::handle_read( m_stream_socket, payload, m_length, m_inference_timeout_ms, deadline );
	const json result = JsonHelper::msgpackParse( payload );
	const std::string err = JsonHelper::errorCheck( result, "", false );
	std::unique_lock< std::mutex > lock( m_mutex );
	// It answers no frame set, nor is it progress of theirs: the read goes on for them.
	if( marked )
	{
		toldTake( toldFailureText( result ) );
		readInitiate();
		lock.unlock();
		m_cv.notify_all();
		return;
	}
	m_lastProgress = std::chrono::steady_clock::now();
	if( m_frame_info_queue.empty() )
	{
		strayTake( err );
		return;
	}
	const std::string frame_info = std::move( m_frame_info_queue.front() );
	m_frame_info_queue.pop_front();
	// The first failure is kept: it refuses later frame sets, while those already sent are still
	// read and delivered.
	if( !err.empty() && m_last_error.empty() )
		m_last_error = err;
	// The next result's read, when one more is awaited.
	if( m_outstanding > 1 )
		readInitiate();
	answerDeliver( result, frame_info, lock );
}

void ClientAsio::dataEnd()
{
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::dataEnd" );
	if( onResultThread() )
		resultThreadWaitRefuse( "dataEnd" );
	unsigned long run = 0;
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_stop = true;
		run = m_runsStarted;
	}
	m_cv.notify_all();
	{
		// Frame sets other threads post meanwhile keep the run going; a run started after this
		// one ended is not waited for.
		std::unique_lock< std::mutex > lock( m_mutex );
		WaitPoll::wait( m_runEnd, lock, [ & ] { return m_run != Run::Running || m_runsStarted != run; } );
	}
	threadReap();
	// Nothing reads an idle stream: what the server sent after the last run's results is taken
	// here, with the sending turn held, as a run's start does.
	const std::lock_guard< std::mutex > send( m_sendMutex );
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_run != Run::Idle )
			return;
	}
	unaskedRead();
}

void ClientAsio::unaskedRead()
{
	boost::system::error_code ec;
	const size_t begun = m_stream_socket.available( ec );
	if( ec || begun == 0 )
		return;
	{
		// A broken stream is out of step: its bytes do not frame, and it takes no frame set anyway.
		std::lock_guard< std::mutex > lock( m_mutex );
		if( !m_broken.empty() )
			return;
	}
	// Only what began by now: a server that keeps sending does not hold the run's start.
	const main_protocol::Deadline deadline = responseDeadline( false );
	// A message is taken whole or fails the stream, and the sending turn is held: a wait poll (which
	// may leave, or post a frame set) does not run inside.
	const WaitPoll whole( nullptr );
	std::vector< unsigned char > payload;
	try
	{
		for( size_t taken = 0; taken < begun; )
		{
			streamFrameRead( m_stream_socket, payload, m_inference_timeout_ms, deadline );
			taken += sizeof( uint32_t ) + payload.size();
			// The empty frame marks a failure of the stream as a whole; its error result follows.
			const bool marked = payload.empty();
			if( marked )
			{
				markTake();
				streamFrameRead( m_stream_socket, payload, m_inference_timeout_ms, deadline );
				taken += sizeof( uint32_t ) + payload.size();
			}
			const json message = JsonHelper::msgpackParse( payload );
			const std::string error = JsonHelper::errorCheck( message, "", false );
			std::lock_guard< std::mutex > lock( m_mutex );
			if( marked )
				toldTake( toldFailureText( message ) );
			else
				strayTake( error );
		}
	}
	catch( const std::exception &e )
	{
		// Out of step with its frame sets, the stream is broken: it takes none until it opens anew.
		std::lock_guard< std::mutex > lock( m_mutex );
		if( m_last_error.empty() )
			m_last_error = e.what();
		if( m_broken.empty() )
			m_broken = e.what();
	}
}

void ClientAsio::strayTake( const std::string &error )
{
	if( error.empty() )
		KX_TRACE_MESSAGE( BrellinAsio, KXTrace::LevelBasic, "BrellinAsio::strayTake", "%s",
			"a result that answers no frame set is dropped" );
	else
		toldTake( error );
}

void ClientAsio::toldTake( const std::string &text )
{
	if( m_last_error.empty() )
		m_last_error = m_told = text;
}

void ClientAsio::markTake()
{
	std::lock_guard< std::mutex > lock( m_mutex );
	// A stream's cycle tells one failure: marks without end would hold every wait for results.
	if( m_markSeen )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed,
			"AI server '" + main_protocol::peerEndpoint( m_stream_socket ) + "' told more than one failure of the stream" );
	m_markSeen = true;
}

int ClientAsio::outstandingResultsCountGet()
{
	return m_outstanding;
}

std::string ClientAsio::lastError()
{
	std::lock_guard< std::mutex > lock( m_mutex );
	return m_last_error;
}

void ClientAsio::closeStream()
{
	if( !m_stream_socket.is_open() )
		return;
	KX_TRACE_SCOPE( BrellinAsio, 1, "BrellinAsio::closeStream" );
	boost::system::error_code ec;
	m_stream_socket.cancel( ec );
	main_protocol::write_async( m_stream_socket, nullptr, 0 );
	try
	{
		if( m_io_context.stopped() )
			m_io_context.restart();
		if( m_connection_timeout_ms == 0 )
			m_io_context.run();
		else
			m_io_context.run_for( std::chrono::milliseconds( std::min< size_t >( m_connection_timeout_ms, 500 ) ) );
	}
	catch( const std::exception & )
	{
		// The end-of-input frame cannot reach a peer that is gone; the connection closes anyway.
	}
	m_stream_socket.shutdown( main_protocol::socket_t::shutdown_both, ec );
	m_stream_socket.close( ec );
	if( ec )
		throw boost::system::system_error( ec, "close" );
}

}  // namespace KX

// The AI-server client over HTTP: commands as single requests to the server's JSON routes,
// streams over one WebSocket connection to "/v1/stream" read by a worker thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/easywsclient.h"
#include "Utilities/kx_host_thread.h"
#include "client/kx_client.h"
#include "client/kx_progress_wait.h"

namespace KX
{

// Calls `pred` until it returns true (true) or more than `timeout_ms` have passed (false); a
// negative time-out means no limit. `pred` runs at least once.
template< typename Pred >
bool pollingWaitFor( Pred pred, double timeout_ms )
{
	const double limit = timeout_ms < 0 ? std::numeric_limits< double >::max() : timeout_ms;
	const auto start = std::chrono::steady_clock::now();
	for( ;; )
	{
		const double elapsed = std::chrono::duration< double, std::milli >( std::chrono::steady_clock::now() - start ).count();
		if( pred() )
			return true;
		if( elapsed > limit )
			return false;
	}
}

// One WebSocket stream connection and the worker thread that reads its results.
class WebSocketClient
{
public:
	// Receives one message, whether it came as text, and the number of binary messages this side
	// had queued (binarySend) when it was read: a message cannot answer any queued later.
	using BinaryCallback = std::function< void( const std::vector< uint8_t > &message, bool text, uint64_t sent ) >;
	// What the stream's configuration told of its model; set once before the connection is handed
	// to other threads, read-only after.
	struct Model
	{
		std::string name;
		json params;  // the overrides the stream was configured with
		size_t inputs = 0;  // the model's input count, as told or known before (0: unknown)
	};
	// How the worker ended.
	struct End
	{
		std::string error;        // "" after a normal close, else the failure's text (a close's code and reason)
		bool closedByUs = false;  // this side started the close
		bool refused = false;     // an incoming message exceeded the length cap
	};
	// Called once when the worker ends.
	using EndCallback = std::function< void( const End &end ) >;
	// Called by the worker before each wait, no mutex of this object held: a failure text, which
	// fails the connection (fail), or "" with `wait_ms` set to the longest wait before the next
	// call (-1: no limit).
	using WatchCallback = std::function< std::string( int &wait_ms ) >;

	// Takes the connection; `onEnd` and `watch` (may be empty) must stay callable while the worker
	// runs.
	WebSocketClient( const std::string &url, std::shared_ptr< easywsclient::WebSocket > socket, EndCallback onEnd,
		WatchCallback watch = nullptr );
	// Ends the connection and the worker (see close).
	~WebSocketClient();
	WebSocketClient( const WebSocketClient & ) = delete;
	WebSocketClient &operator=( const WebSocketClient & ) = delete;

	// Sends `text` and returns the first binary message received within `timeout_ms` (0: no
	// limit); the first text message received before it or read with it is appended to `texts`,
	// and the other messages read with it after it are kept for the worker's callback, which gets
	// them, in order, before any other, as read before any binary message was queued. Raises the
	// time-out text, or the connection's end or failure before the reply, naming the exchange.
	// Only before the worker runs.
	std::string textSendReceive( const std::string &text, int timeout_ms, std::vector< std::string > &texts );
	// The binary messages textSendReceive read after its reply that the callback has not had yet.
	std::vector< std::vector< uint8_t > > heldBinaries();
	// Swaps in the callback of received messages (empty: nothing is read meanwhile) and starts the
	// worker once; returns the callback replaced, for the caller to let go outside its mutexes.
	// When the worker cannot start, raises std::system_error and keeps the callback it had.
	std::shared_ptr< const BinaryCallback > callbackSet( BinaryCallback callback );
	// Queues one binary message and pushes it out at once; raises the connection's send error.
	void binarySend( const std::vector< char > &frame );
	// The binary messages queued so far (binarySend); exact for a caller that serialises its sends.
	uint64_t sentCount() const { return m_sent.load( std::memory_order_relaxed ); }
	// The stream's model, as modelSet left it.
	const Model &model() const { return m_model; }
	// Stores the model's record; only before the connection is shared with other threads.
	void modelSet( Model model ) { m_model = std::move( model ); }
	// When the worker has ended by a failure: records nothing itself, takes its exception and
	// rethrows it. Joins only a worker whose body has returned; on the worker, does nothing.
	void errorCheck();
	// Sends the close frame at once and wakes the worker, which ends as soon as the frame is out;
	// waits for it at most `wait_ms` (a peer that takes nothing more), then shuts the connection
	// down and joins the worker; never raises. On the worker, it ends the connection without the
	// wait: the worker is left to a later close from another thread.
	void close( size_t wait_ms ) noexcept;

	// Whether the peer has ended the connection: the worker ended, or the socket, looked at without
	// reading, is at its end, reset, or holds the peer's close frame, with nothing sent before that
	// end left to read when `messagesFirst` (easywsclient::WebSocket::peerEnded). Not on the worker.
	bool peerEnded( bool messagesFirst );
	// Whether the worker has ended, and its end text then ("" after a clean close).
	bool ended() const { return m_ended.load(); }
	std::string endText() const;
	// Whether this side started the close (the end is then no failure of the stream).
	bool closingByUs() const { return m_closingByUs.load(); }
	// Whether the calling thread is the worker.
	bool onWorker() const { return m_workerId.load() == std::this_thread::get_id(); }
	const std::string &url() const { return m_url; }

private:
	static void workerThread( WebSocketClient *client );
	// The text of the peer's close when it gave a code other than a normal close's, else "".
	static std::string closingText( const easywsclient::WebSocket &socket );
	// Hands `message` to the callback current for it, run and let go without the mutex, which
	// `lock` holds on entry and on return.
	void deliver( const std::vector< uint8_t > &message, bool text, uint64_t sent, std::unique_lock< std::mutex > &lock );
	void workerEnd( const std::string &error, bool refused );
	// Fails the connection with `reason` (the watch's): cuts it without the closing handshake, and
	// the worker ends with that reason as its error (a failure, not a close by this side); the
	// first reason is kept; never raises.
	void fail( const std::string &reason ) noexcept;

	const std::string m_url;
	std::shared_ptr< easywsclient::WebSocket > m_socket;
	// The worker's handle is taken out under its mutex and joined outside it, and never by the
	// worker itself: no thread waits for the worker holding a mutex the worker may need.
	std::mutex m_workerMutex;  // guards m_worker and the change of m_workerStarted
	HostThread m_worker;  // may call into a host interpreter
	std::atomic< bool > m_workerStarted{ false };  // once set, stays set: the worker starts once
	std::mutex m_mutex;  // serialises the use of m_socket (but its wait and wake), the swap of m_binaryCallback, m_held, the count of m_sent
	std::shared_ptr< const BinaryCallback > m_binaryCallback;
	// Messages textSendReceive read after the reply, with their text flags, for the callback first.
	std::deque< std::pair< std::vector< uint8_t >, bool > > m_held;
	// Binary messages queued; the worker reads it with what each poll received, under m_mutex.
	std::atomic< uint64_t > m_sent{ 0 };
	Model m_model;
	EndCallback m_onEnd;
	WatchCallback m_watch;
	std::atomic< bool > m_ended{ false };
	std::atomic< bool > m_closingByUs{ false };
	std::atomic< std::thread::id > m_workerId{};
	mutable std::mutex m_endMutex;  // guards m_endText and m_failText
	std::string m_endText;
	std::string m_failText;  // the reason of fail(), which the worker's end reports
};

class ClientHttp : public Client
{
public:
	// The stream session's bookkeeping; m_cv of the client is used with its mutex.
	struct State
	{
		std::mutex mutex;  // guards the fields below
		// A frame set awaiting its result: its frame information, and the connection's count of
		// binary messages queued before its first (WebSocketClient::sentCount).
		struct Posted
		{
			std::string info;
			uint64_t sent = 0;
		};
		std::deque< Posted > outstanding;  // oldest first
		ResultProgress progress;  // results received, and taken off `outstanding` and being delivered
		std::string last_error;  // the session's first failure; refuses later frame sets; empty when none
		// The failure the server told of the stream as a whole (a text message, or an error result
		// that answers no frame set), while it is last_error: it refuses no one-frame predict.
		// Empty when none.
		std::string told;
		bool marked = false;  // the stream told its failure (a text message): it tells one
		bool broken = false;  // the connection's worker ended and its unanswered frame sets were failed
		// The number of the stream's connection (counted as they are made) whose worker's watch and
		// end count: one made beside it counts only once it replaced it.
		uint64_t current = 0;
		uint64_t made = 0;
		int ending = 0;  // dataEnd calls waiting; other threads' frame sets wait for them
		// The thread that renews the idle stream (idleStreamRenew), none when no renewal is under
		// way: a dataEnd of another thread waits for it, whose failure is the run's.
		std::thread::id renewer;
		const WebSocketClient *renewed = nullptr;  // the connection that renewal replaces
		// The worker's watch of the time-out: the progress it last saw, and since when nothing
		// changed with frame sets outstanding (a frame set posted into an empty queue starts it).
		uint64_t watchSeen = 0;
		std::chrono::steady_clock::time_point watchFrom;
	};

	// Sets up the HTTP client (keep-alive, IPv4, all time-outs the connection time-out, 0 meaning
	// none); connects nothing.
	ClientHttp( const ServerAddress &address, size_t connection_timeout_ms, size_t inference_timeout_ms );
	// Ends a stream session (dataEnd, then closeStream); never raises. Without a stream, dataEnd
	// returns at once: nothing can arrive. Not on the stream's worker (from the observer).
	~ClientHttp() override;

	ClientHttp( const ClientHttp & ) = delete;
	ClientHttp &operator=( const ClientHttp & ) = delete;

	void modelzooListGet( std::vector< ModelInfo > &models ) override;
	json systemInfo() override;
	json traceManage( const json &request ) override;
	json modelZooManage( const json &request ) override;
	bool ping( double sleep_ms, bool noThrow ) override;
	void openStream( const std::string &model_name, size_t frame_queue_depth, const json &params ) override;
	void shutdown() override;
	json labelDictionary( const std::string &model_name ) override;
	void predict( std::vector< std::vector< char > > &frames, json &result ) override;
	void resultObserve( callback_t callback ) override;
	void dataSend( const std::vector< std::vector< char > > &frames, const std::string &frame_info ) override;
	void dataEnd() override;
	int outstandingResultsCountGet() override;
	std::string lastError() override;
	bool onResultThread() const override;

	// Ends the stream session's connection and worker; keeps the outstanding list and the error.
	// From the observer, it closes the connection only: the worker, which runs that very call, is
	// joined by the next openStream or closeStream from another thread, or the destructor.
	void closeStream() noexcept;

	// The model records of a "/v1/modelzoo" reply (an object of name to parameters; null: none),
	// stored into `models` after emptying it; raises the typed reads' errors.
	static void modelListFill( const json &reply, std::vector< ModelInfo > &models );

private:
	// Raises unless the request was answered with a status from 200 to 299.
	void checkHttpResult( const httplib::Result &result, const std::string &path );
	// The body of a GET or POST of `path` after checkHttpResult.
	std::string requestRun( bool post, const std::string &path, const json *body );
	// Waits, with the state's mutex held by `lock`, until at most n frame sets are outstanding;
	// without `delivered`, a failure recorded ends the wait too, with `delivered` only a connection
	// that ended does, and the results being delivered count as outstanding. False when an error
	// is recorded (a told one ends the wait only when `told_refuses`). No limit of its own: the
	// worker's watch fails a stream whose time-out passed. Raises the worker's exception.
	bool waitFor( size_t n, std::unique_lock< std::mutex > &lock, bool delivered = false, bool told_refuses = true );
	// The worker's watch (WebSocketClient::WatchCallback) of connection `stream`: nothing but its
	// own wake-ups while it is not the current one; else the time-out text once the inference
	// time-out passed since the last progress with frame sets outstanding, which then becomes the
	// stream's failure; the worker fails the connection with it, so that each frame set left
	// unanswered gets it as an error result, whether or not a caller waits.
	std::string streamWatch( uint64_t stream, int &wait_ms );
	// The time-out's text, with `pending` frame sets outstanding.
	std::string timeoutText( size_t pending ) const;
	// Whether a recorded failure refuses frame sets (m_state.mutex held); a told one only when
	// `told_refuses`.
	bool refusing( bool told_refuses ) const;
	// Raises the recorded failure (m_state.mutex held) when it refuses frame sets.
	void failureRaise( bool told_refuses = true ) const;
	// Posts one frame set as dataSend says; a failure told of the stream as a whole refuses it only
	// when `told_refuses` (a one-frame predict answers with its own frame's result). Refuses one from
	// the observer of a connection that a renewal replaces, or from code run inside this thread's
	// own renewal: either would wait for the renewal, which waits for it.
	void framesPost( const std::vector< std::vector< char > > &frames, const std::string &frame_info, bool told_refuses );
	// The input count of the model of connection `ws`: its own, else the one modelInputsSet gave
	// (0: unchecked).
	size_t modelInputsOf( const WebSocketClient &ws ) const;
	// Raises the input-count error when `frames` does not fit the model of connection `ws`
	// (modelInputsOf).
	void frameCountCheckOn( const std::vector< std::vector< char > > &frames, const WebSocketClient &ws ) const;
	// Opens the stream anew (the model and overrides of connection `ws`, the current one on entry)
	// when the peer ended it while the session was idle: nothing outstanding nor being delivered, no
	// dataEnd waiting, and no failure recorded that refuses frame sets (refusing). With the sending
	// turn held, so that other threads' frame sets wait for it and go to the new connection, which
	// `ws` then holds; a dataEnd that comes meanwhile waits for it. A renewal that fails raises its
	// reason, which becomes the stream's failure; the connection it would replace stays, so that
	// the next call (a predict) or openStream starts again from it. Never on the worker.
	void idleStreamRenew( bool told_refuses, std::shared_ptr< WebSocketClient > &ws );
	// Connects a new stream connection for `model_name` with `params`, configures it and starts its
	// worker, beside the current one (m_ws), which it then replaces: `replaced` (the current one)
	// ends first, its worker joined, and the stream's state starts afresh for the new one. Its
	// model's input count is the one the reply tells, else `known_inputs`. Raises the reason of a
	// connection, configuration or worker start that fails, the current connection untouched; one
	// whose reply comes after the time-out is dropped whole, reply and all.
	void streamReplace(
		const std::string &model_name, const json &params, size_t known_inputs, const std::function< void() > &replaced );
	// The worker's callback that hands messages to resultArrived with `callback` (may be empty: the
	// stream is read all the same, so that a result no frame set awaits is taken as such when it
	// comes, not by a later frame set).
	WebSocketClient::BinaryCallback observerAdapter( const callback_t &callback );
	// The stream's connection as it is now (null when none); the copy keeps it alive.
	std::shared_ptr< WebSocketClient > wsGet() const;
	// The failure that a text message tells: its error result's text, or a text naming the server.
	std::string toldText( const std::vector< uint8_t > &message ) const;
	// One received message, read when `sent` binary messages were queued: a text one is the
	// stream's failure, recorded when it is the first, and reaches no observer; a binary one is a
	// result: the observer, the outstanding list, the waiters. A result read before the oldest
	// outstanding frame set was queued answers none: an error one is then the stream's failure as a
	// text one is, any other reaches the observer with frame information "".
	void resultArrived( const std::vector< uint8_t > &message, bool text, uint64_t sent, const callback_t &observer );
	// The worker of connection `stream` ended (on the worker): when it is the current one, each
	// frame set left unanswered gets an error result of the end's reason (a failure's, or the close
	// by this side); one that never became current answered none.
	void streamEnded( uint64_t stream, const WebSocketClient::End &end );
	// A new connection to `url` (the stream's WebSocket), raising when the server closes it during
	// the handshake.
	std::shared_ptr< easywsclient::WebSocket > streamConnect( const std::string &url );
	// The connection time-out for poll-style waits: at most INT_MAX, 0 meaning none.
	int connectionTimeoutInt() const;

	ServerAddress m_address;
	size_t m_frameQueueDepth = 0;
	size_t m_connectionTimeoutMs;
	size_t m_inferenceTimeoutMs;
	callback_t m_observer;  // guarded by m_state.mutex; copied and destroyed outside it
	std::mutex m_sendMutex;  // keeps each frame set's messages together and in frame information order
	std::mutex m_observeMutex;  // serialises resultObserve; taken before m_state.mutex
	httplib::Client m_http;
	// The stream's connection; replaced (openStream, an idle stream's renewal, which holds the sending
	// turn) and read under m_wsMutex, a leaf: a caller keeps the one it got alive (wsGet).
	mutable std::mutex m_wsMutex;
	std::shared_ptr< WebSocketClient > m_ws;
	State m_state;
	std::condition_variable m_cv;  // signalled once per received result and at the worker's end
};

}  // namespace KX

// The AI-server client over the TCP protocol: a command connection and a stream connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Utilities/kx_host_thread.h"
#include "client/kx_client.h"
#include "client/kx_progress_wait.h"
#include "server/kx_socket.h"

namespace KX
{

class ClientAsio : public Client
{
public:
	// Connects the command connection at once; raises the connection error when that fails.
	ClientAsio( const ServerAddress &address, size_t connection_timeout_ms, size_t inference_timeout_ms );
	// Ends a running stream, closes both connections; never raises.
	~ClientAsio() override;

	ClientAsio( const ClientAsio & ) = delete;
	ClientAsio &operator=( const ClientAsio & ) = delete;

	void modelzooListGet( std::vector< ModelInfo > &list ) override;
	json systemInfo() override;
	json traceManage( const json &request ) override;
	json modelZooManage( const json &request ) override;
	bool ping( double sleep_ms, bool noThrow ) override;
	void openStream( const std::string &model_name, size_t frame_queue_depth, const json &params ) override;
	void shutdown() override;
	json labelDictionary( const std::string &model_name ) override;
	void predict( std::vector< std::vector< char > > &frames, json &result ) override;
	// Off the result thread, a run still going is ended first (as dataEnd); on it, raises.
	void resultObserve( callback_t callback ) override;
	// A run's first frame set goes out on a new stream connection when the server closed the idle
	// one, checked against the model's input count learnt anew; what the server sent while no frame
	// set was outstanding answers none.
	void dataSend( const std::vector< std::vector< char > > &frames, const std::string &frame_info ) override;
	// With no run left going, keeps a failure told on the idle stream as the stream's failure.
	void dataEnd() override;
	int outstandingResultsCountGet() override;
	std::string lastError() override;
	bool onResultThread() const override;

	// One command exchange on the command connection with a reply deadline of the connection
	// time-out plus `extra_ms`; true, or raises (a failed reply as method + ": " + its text).
	bool transmitCommand( const std::string &method, const json &request, json &response, double extra_ms = 0 );

	// Sends the end of input and closes the stream connection, if open.
	void closeStream();

private:
	// With the sending turn held and no result thread: reads every message begun while no frame set
	// was outstanding (the rest of one begun by the response time-out from now). None answers a
	// frame set: a mark's failure, or a failed result's, becomes the stream's failure; any other
	// result is dropped. A read that fails, or a second mark, is the stream's failure and breaks it
	// (out of step). Reads nothing of a broken stream.
	void unaskedRead();
	// Takes a result that answers no frame set, by its error text (m_mutex held): a failed one is
	// the stream's failure, as a mark's is; any other is dropped.
	void strayTake( const std::string &error );
	// Records `text`, a failure of the stream as a whole, as the stream's failure unless one is
	// recorded already (m_mutex held).
	void toldTake( const std::string &text );
	// With the sending turn held: when no run is going, takes what the server sent since the last
	// one, and opens the stream anew when the server closed it (streamRenew).
	void idleStreamTake();
	// With the sending turn held: learns the model's input count from the server's zoo list (with
	// the stream's overrides; none when the list cannot be had), then connects the stream anew and
	// takes that count. Raises what fails of the connection, the stream and its count left as they
	// were for the next try.
	void streamRenew();
	// Connects the stream connection anew for m_modelName with m_streamParams and sends the stream
	// request, the stream's state reset (m_modelInputs kept). Raises the connection's errors.
	void streamConnect();
	// Counts a mark (a told failure) of the stream; a second one raises: a stream tells one.
	void markTake();
	// Opens the command connection when it is not open (first use, or after a deadline).
	void commandConnect();
	// "IP:port" of the command connection's peer.
	std::string commandPeer() const;
	// Sends a command and returns its reply's value under `key` (null when absent).
	json commandValueGet( const std::string &method, const json &request, const std::string &key );
	// The deadline of a response: the response time-out from the stream's last progress (m_mutex
	// held) or from now; none when the time-out sets no limit.
	main_protocol::Deadline responseDeadline( bool fromProgress ) const;
	// Completion of the stream's length read: reads and delivers one result.
	void dataReceive();
	// Body of the result receiving thread: initiates the first length read, then runs the reads.
	void resultLoop();
	// Marks the stream failed with `text` (the first error is kept) and broken, so that the result
	// thread answers what is left with error results, and wakes waiters.
	void streamFail( const std::string &text );
	// On the result thread once its loop ended: when the stream broke, delivers to each frame set
	// still unanswered, oldest first, an error result with the failure's text; then ends the run.
	void unansweredFail();
	// Counts the answer of the frame set whose information was just taken off the queue (m_mutex
	// held by `lock`, given up here) and hands `result` to the observer, when one is installed.
	void answerDeliver( const json &result, const std::string &frame_info, std::unique_lock< std::mutex > &lock );
	// Takes back the frame set queued last (m_sendMutex held since it was queued) when it is still
	// unanswered; false when it was answered meanwhile.
	bool frameWithdraw();
	// Starts the asynchronous length read of the next result.
	void readInitiate();
	// Writes the frame set queued last on the stream connection within the inference time-out
	// (m_sendMutex held). A failure fails the stream and raises, the frame set withdrawn; when it
	// was answered meanwhile (an error result of the broken stream), returns instead.
	void framesWrite( const std::vector< std::vector< char > > &frames );
	// Joins a result thread that has left its loop; m_threadMutex must not be held.
	void threadReap();

	// Where the result thread stands; changed under m_mutex.
	enum class Run { Idle, Running, Done };

	main_protocol::io_context_t m_io_context;  // runs the stream connection's asynchronous reads
	main_protocol::socket_t m_stream_socket;
	main_protocol::io_context_t m_command_io;  // the command connection's own, for reconnects
	main_protocol::socket_t m_command_socket;
	ServerAddress m_server_address;
	HostThread m_result_thread;  // guarded by m_threadMutex; may call into a host interpreter
	std::mutex m_threadMutex;  // taken before m_mutex, never across a wait
	std::mutex m_sendMutex;  // keeps each frame set's buffers together and in frame information order
	std::atomic< std::thread::id > m_resultThreadId{};
	Run m_run = Run::Idle;
	unsigned long m_runsStarted = 0;  // under m_mutex
	callback_t m_observer;  // swapped under m_mutex while no result thread exists
	std::atomic< int > m_outstanding{ 0 };
	std::condition_variable m_cv;
	// A run's end (m_run leaving Running), for dataEnd's wait, which the deliveries do not wake.
	std::condition_variable m_runEnd;
	std::atomic< bool > m_stop{ false };
	std::mutex m_mutex;  // guards m_frame_info_queue, m_last_error, m_progress and changes of m_outstanding, m_stop
	ResultProgress m_progress;  // results received and delivered, for the time-out of dataSend's wait
	uint32_t m_length = 0;
	size_t m_frame_queue_depth = 0;
	// The stream's model and overrides, and m_modelInputs, change only with the sending turn held
	// (openStream, streamRenew): frame sets are checked against them there.
	std::string m_modelName;
	json m_streamParams;  // the parameter overrides of the stream, for its reconnection
	std::deque< std::string > m_frame_info_queue;
	std::string m_last_error;  // the stream's first failure; refuses later frame sets until openStream
	bool m_markSeen = false;  // the stream told its failure (a mark): under m_mutex, cleared as it opens
	std::string m_told;  // the failure a mark told, when it was the first; cleared with m_last_error
	std::string m_broken;  // the connection's failure, empty while it works; no result arrives after it
	// The stream's last progress (a message received, a delivery ended, a frame set posted into an
	// empty queue), under m_mutex: the response time-out runs from it.
	std::chrono::steady_clock::time_point m_lastProgress;
	// A run's first frame set is being written, under m_mutex: its response time-out starts after.
	bool m_runWriting = false;
	size_t m_connection_timeout_ms;
	size_t m_inference_timeout_ms;
	bool m_responseLimited;  // the response time-out is a limit the clock can hold
};

}  // namespace KX

// The asynchronous runtime: one model in-process, frames posted by the caller, every result handed
// with its frame information to a callback on a thread of the runtime; and the trace management
// command of this module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Core/Runtime/kx_data_stream_memory.h"
#include "Core/Runtime/kx_limited_queue.h"
#include "Core/Runtime/kx_task_runner.h"
#include "Utilities/kx_host_thread.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace KX
{

class ModelZooCloud;

class CoreRuntimeAsync
{
public:
	// Called on the result thread, one result at a time, with no lock of the runtime held.
	using callback_t = std::function< void( json &&result, const std::string &frame_info ) >;

	// Parses params_json (raises on bad JSON or an unsupported version) and starts the processing
	// cycle on the runner's own thread; a cloud "CloudModelName" (organisation/zoo/model) is
	// fetched first through the process-private cloud zoo. frame_queue_depth bounds the frames in
	// flight (0: no bound); when they are that many, predict waits for room, or with drop_oldest
	// refuses the new frame whole and leaves the frames in flight as they are. timeout_ms bounds
	// predict's wait for room and wait(). A non-empty callback starts the result thread; a thread
	// that cannot start raises std::system_error, the cycle ended.
	CoreRuntimeAsync( const std::string &params_json, callback_t callback, size_t frame_queue_depth, bool drop_oldest,
		size_t timeout_ms );

	// Ends the input, waits for the cycle and, when it ended normally, for the delivery of every
	// outstanding result. Run on the result thread itself (the callback dropped the last
	// reference), it drops the results not yet delivered and lets that thread end by itself once
	// the callback returns, instead of joining it.
	~CoreRuntimeAsync();

	CoreRuntimeAsync( const CoreRuntimeAsync & ) = delete;
	CoreRuntimeAsync &operator=( const CoreRuntimeAsync & ) = delete;

	// Replaces the callback (copied under a lock, so a result being delivered finishes with the old
	// one); a non-empty callback starts the result thread when none runs yet (std::system_error
	// when it cannot, the callback set all the same).
	void setCallback( callback_t callback );

	// Posts one frame (one tensor per model input, moved out of `frame`) with its frame
	// information; the frame information and the tensors of one call are queued together, so
	// calls of several threads stay paired. False while the runtime is being destroyed, or with
	// drop-oldest when the frame queue was full: the frame is refused whole, nothing of it is
	// queued, and the frames in flight keep their own frame information. Once a delivered result
	// failed, raises std::runtime_error with that failure's text and queues nothing; the frames
	// in flight are still delivered. Raises without a callback, for a tensor count other than the
	// model's input count (nothing is queued then), and without drop-oldest after timeout_ms
	// without room in the queue, and at once for a full queue when called from the callback
	// (only the result thread could make room).
	bool predict( BasicTensorVector &frame, const std::string &frame_info );

	// Waits until every posted frame was delivered, then throws std::runtime_error with the first
	// delivered error, if any, or else with the error of a processor that failed as a whole (once
	// every processor has begun reading frames or failed; kept as the first error). Frames a cycle
	// that ended will never answer are delivered error results. Raises on a time-out, and at once
	// when called from the callback with results pending (it would wait for itself).
	void wait();

	// Whether the calling thread is the result thread, i.e. the call comes from the callback.
	bool onResultThread() const { return m_resultThreadId.load() == std::this_thread::get_id(); }

	// Drops the frames the cycle has not taken yet, for an end that must not wait for them: the
	// cycle ends after the frame in progress, and each frame dropped gets an error result.
	void framesDrop();
	// The text of the first delivered result's failure (or of the failure wait() found); empty
	// while none failed.
	std::string lastError();

	// Frames posted whose results were not yet delivered.
	int outstandingResultsCountGet() const { return m_outstanding; }

	// Reads and sets the trace group levels of this module and reads its trace file.
	// Request: an object with any of "config_get" (any value), "config_set" (object: group name ->
	// level number), "trace_read" (object with optional "offset" and "size"); handled in that order.
	// Reply: an object with "config_get" (group name -> level name) and "trace_read" (text) as
	// requested; null when the request is not an object or asks for neither. Conversion errors of
	// the JSON library propagate; levels already applied stay applied.
	static json traceManage( const json &request );

private:
	// `ended` is set by a destructor run on this thread: the thread then touches `self` no more.
	static void workerThread( CoreRuntimeAsync *self, std::shared_ptr< std::atomic< bool > > ended );

	// Starts the result thread, which may call into a host interpreter; raises when it cannot.
	void resultThreadStart();

	// Once the cycle has ended, queues the mark after its last result (m_mutex held): the result
	// thread then gives each frame still queued an error result. Nothing without frames pending.
	void cycleEndMark();

	// Raises "<what>: called from the result callback ..." (OperationFailed).
	[[noreturn]] static void calledFromCallbackFail( const std::string &what );

	// The cloud zoo every runtime of the process fetches cloud models through.
	static ModelZooCloud &cloud_model_cache();

	callback_t m_callback;
	std::mutex m_callbackMutex;  // guards m_callback and the start of m_resultThread
	std::shared_ptr< CoreDataStreamMemory > m_stream;
	std::unique_ptr< CoreTaskRunner > m_runner;
	HostThread m_resultThread;
	std::atomic< std::thread::id > m_resultThreadId{};  // set by the result thread as it starts
	std::shared_ptr< std::atomic< bool > > m_ended = std::make_shared< std::atomic< bool > >( false );
	std::atomic< bool > m_stop{ false };
	std::atomic< int > m_outstanding{ 0 };
	std::mutex m_mutex;  // guards the m_outstanding/m_stop transitions, m_lastError, m_queued, m_endMarked and waits
	std::condition_variable m_allDelivered;
	std::condition_variable m_room;  // signalled when the result thread takes a frame information
	size_t m_queued = 0;  // frame informations queued and not yet taken by the result thread
	size_t m_depth;  // the most frames queued at once; 0: no bound
	std::string m_lastError;  // the first failure delivered
	bool m_endMarked = false;  // the cycle's end mark is queued and not yet taken
	bool m_framesDropped = false;  // framesDrop ended the cycle
	size_t m_timeout_ms;
	bool m_dropOldest;
	size_t m_inputCount = 1;  // tensors per frame: the elements of "PRE_PROCESS"
	std::string m_modelName;  // for the texts of refused frames
	LimitedQueue< std::string > m_frameInfo;
};

}  // namespace KX

// One processing cycle of one model over one data stream: device groups, one pipeline processor
// per group and thread-pack slot, each on a thread of its own, and their final status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Runtime/kx_data_stream.h"
#include "Utilities/kx_host_thread.h"
#include "Core/Runtime/kx_pipeline_processor_if.h"
#include "Utilities/kx_json_helper.h"

namespace KX
{

class CoreTaskRunner
{
public:
	enum RunMode : int {
		OwnThread = 0,  // the constructor starts a thread running one cycle
		NoThread = 1    // the owner calls Run(); the destructor waits for the cycle
	};

	// Most processors per device group: "ThreadPackSize" can come from a remote client.
	static constexpr size_t THREAD_PACK_LIMIT = 64;

	// Shares `stream` (wrapped in an ordered stream unless it is one) and copies `params`, whose
	// version is checked here (raises). DEVICE "ThreadPackSize" overrides `thread_pack_size`.
	CoreTaskRunner( std::shared_ptr< CoreDataStreamIf > stream, const json &params, RunMode mode, size_t thread_pack_size );

	// NoThread: waits for the cycle; joins the own thread.
	virtual ~CoreTaskRunner();

	CoreTaskRunner( const CoreTaskRunner & ) = delete;
	CoreTaskRunner &operator=( const CoreTaskRunner & ) = delete;

	// NoThread mode only (else raises NotSupported): starts the cycle and returns at once; the
	// result of start().
	bool Run();

	// Starts a cycle: true when every processor thread started; false when it could not be set
	// up (among others, a model whose "PRE_PROCESS" holds no input, or a processor thread that
	// could not start: those started were stopped and joined, no processor ran), the reason
	// having gone to the stream as one error result. Raises when a cycle is still pending
	// (started and not completed). A processor that fails as a whole leaves the frames to the
	// others; the frame it had taken gets its error as result, and the error reaches the stream
	// once per cycle through cycleFailureReport from the last processor to end (see
	// processorFailureWait), and, when it answered no frame, through failureReport as it happens.
	bool start();

	// Waits for the cycle's processor threads and keeps their highest status.
	void complete();

	// Sends errorCreate( msg, params ) to the stream's errorReport; never throws.
	void errorReport( const std::string &msg );

	// Whether a cycle runs (from start() until complete() ends); any thread.
	bool isRunning() const { return m_running; }

	// The error text of the first processor of the current or last cycle that failed as a whole
	// ("" when none did), once every processor of the cycle has begun reading frames or ended; at
	// `deadline`, what is known then. The calling thread's wait poll runs meanwhile. The stream
	// gets that error once, from the last processor of the cycle to end.
	std::string processorFailureWait( std::chrono::steady_clock::time_point deadline );

	// Highest processor status of the last completed cycle; NotRun before.
	CorePipelineProcessorIf::EXEC_STATUS statusGet() const
	{
		return static_cast< CorePipelineProcessorIf::EXEC_STATUS >( m_status.load() );
	}

	// Raises OperationFailed "KX Core: error detected during inference. Error text:\n: <msg>"
	// for an error result {"success": false, ...}; nothing otherwise.
	static void errorHandle( const json &result );

	// Runs the model over the files (one file per model input, in order) with min(threads, file
	// count) processors per group; the results in frame order. The first failed frame raises
	// through errorHandle, so do the error of a processor that failed as a whole (an unreadable
	// file) and a cycle aborted before every frame had its result.
	static std::vector< json > runInference(
		const std::string &params_json, const std::vector< std::string > &files, size_t threads );

	// The device groups of `group_size` devices among the low `devices` bits of `requested`,
	// lowest first, not overlapping; none for a group size of 0 or above `devices`.
	static std::vector< uint64_t > deviceGroupsGet( size_t devices, size_t group_size, uint64_t requested );

private:
	// What the processors of a cycle share: how many run, how many have not begun reading frames,
	// and the first failure of a processor as a whole.
	class Cycle;
	// One processor's view of the cycle's stream, which keeps the frame it took until answered.
	class ProcessorStream;

	static void workerThread( CoreTaskRunner *runner );

	// Set-up and thread start of a cycle with requester identity `id`; raises on failure.
	void cycleStart( uint64_t id );

	// Sends errorCreate( msg, params ) to the stream through `tell` (errorReport, failureReport,
	// cycleFailureReport); never throws.
	void streamTell( void ( CoreDataStreamIf::*tell )( json && ), const std::string &msg ) noexcept;

	HostThread m_worker;
	const RunMode m_mode;
	// The cycle's threads call into a host interpreter only for a Python post-processor.
	HostThread::Host m_host = HostThread::Host::Never;
	size_t m_threadPackSize;
	std::atomic< bool > m_running{ false };
	std::atomic< int > m_status{ CorePipelineProcessorIf::NotRun };
	// A pipeline thread of the cycle and the status it ends with (set before its end).
	struct Pipeline
	{
		HostThread thread;
		std::shared_ptr< CorePipelineProcessorIf::EXEC_STATUS > status;
	};
	std::mutex m_cycleMutex;  // guards m_pipelines, m_cycle and m_cyclePending
	std::vector< Pipeline > m_pipelines;
	std::shared_ptr< Cycle > m_cycle;  // of the current or last cycle that started its processors
	bool m_cyclePending = false;
	std::shared_ptr< CoreDataStreamIf > m_stream;
	json m_params;

	static std::atomic< uint64_t > m_id;  // last cycle's requester identity
};

}  // namespace KX

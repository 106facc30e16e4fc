// Model sessions: one client bound to one model stream on one server, either transport.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/kx_model_params_read_access.h"
#include "client/kx_client.h"

namespace KX
{

// Runs one frame set at a time.
class AIModel
{
public:
	// Connects to `server_url` and opens the stream of `model_name` with the document of
	// `params` as overrides (depth 0); raises the client's connection and stream errors.
	AIModel( const std::string &server_url, const std::string &model_name, const ModelParamsReadAccess &params,
		size_t connection_timeout_ms, size_t inference_timeout_ms );

	// Runs one frame set (one buffer per model input) and stores its result; raises the text of
	// an error result.
	void predict( std::vector< std::vector< char > > &frames, json &result );

private:
	std::shared_ptr< Client > m_client;
};

// Posts frame sets; results reach the callback, on the client's result thread, with the frame
// information given to predict.
class AIModelAsync
{
public:
	// Connects, opens the stream of `model_name` with the document of `params` as overrides and
	// `frame_queue_depth` frame sets in flight, and installs `callback`.
	AIModelAsync( const std::string &server_url, const std::string &model_name, Client::callback_t callback,
		const ModelParamsReadAccess &params, size_t frame_queue_depth, size_t connection_timeout_ms,
		size_t inference_timeout_ms );
	// Waits for the outstanding results (bounded by the inference time-out); never raises. Let go
	// on the result thread (from the callback), it hands that wait and the client's end to a
	// detached thread instead, since the end joins the result thread; when no thread can be made,
	// the client is kept until a later end makes one (or handedEndsWait ends it).
	~AIModelAsync();

	AIModelAsync( const AIModelAsync & ) = delete;
	AIModelAsync &operator=( const AIModelAsync & ) = delete;

	// Replaces the callback; raises while results are being received.
	void setCallback( Client::callback_t callback );
	// Posts one frame set, waiting while the frame queue is full (from the callback a full queue
	// raises); a frame set whose size is not the model's input count raises, and so does any frame
	// set once a result failed, with that failure's text.
	void predict( std::vector< std::vector< char > > &frames, const std::string &frame_info );
	// Frame sets posted and not yet answered.
	int outstandingResultsCountGet() const;
	// Whether the calling thread runs the callback.
	bool onResultThread() const;
	// The stream's stored error, empty when none.
	std::string lastError() const;
	// Waits until every posted frame set has its result; raises std::runtime_error with the
	// stream's error when there is one (a failure of the stream as a whole the server told
	// meanwhile included), and from the callback. The stream stays open for the next run.
	void waitCompletion();

	// Waits until the ends handed to threads of their own (sessions let go on their result
	// threads) are over, and ends here those that found no thread; for the module's exit, with
	// the interpreter lock released. Raises WaitInterrupted when the thread's wait poll asks to
	// leave (KX::WaitPoll).
	static void handedEndsWait();

private:
	std::shared_ptr< Client > m_client;
};

}  // namespace KX

// The AI-server client: interface, factory, model records and one-shot service functions.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/kx_client_structs.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_model_params.h"

namespace KX
{

constexpr int DEFAULT_CONNECTION_TIMEOUT_MS = 10000;
constexpr int DEFAULT_INFERENCE_TIMEOUT_MS = 180000;
constexpr int DEFAULT_FRAME_QUEUE_DEPTH = 8;

// One model of a server's model zoo; copies are deep.
struct ModelInfo
{
	uint64_t id = 0;
	std::string name;
	int W = 0;
	int H = 0;
	int C = 0;
	int N = 0;
	std::string device_type;
	std::string runtime_agent;
	bool model_quantized = false;
	bool model_pruned = false;
	std::string input_type;
	std::string input_tensor_layout;
	std::string input_color_space;
	std::string input_image_format;
	std::string input_raw_data_type;
	ModelParamsWriter extended_params{ "{}" };
};

// A search pattern over ModelInfo records; empty texts and Dont_care match anything.
struct ModelQuery
{
	enum TriState : unsigned int { Yes = 0, No = 1, Dont_care = 2 };

	std::string model_name;
	std::string device_type;
	std::string runtime_agent;
	TriState model_quantized = Dont_care;
	TriState model_pruned = Dont_care;
};

// "ModelInfo: {'id': 7, 'name': 'm', 'N': 1, 'H': 224, ...}" (N before H, W and C; no parameters).
std::string modelInfoRepr( const ModelInfo &m );

// "ModelQuery: {'model_name': '', ...}"; a TriState other than Yes and No prints "Don`t Care".
std::string modelQueryRepr( const ModelQuery &q );

// Abstract client of one AI server; implementations own their connections.
class Client
{
public:
	using json = KX::json;
	using callback_t = std::function< void( const json &result, const std::string &frame_info ) >;

	virtual ~Client() = default;

	// Appends (TCP) or stores (HTTP) one record per model of the server's zoo, in server order.
	virtual void modelzooListGet( std::vector< ModelInfo > &list ) = 0;
	// The server's system information.
	virtual json systemInfo() = 0;
	// The server's reply to a trace management request.
	virtual json traceManage( const json &request ) = 0;
	// The server's reply to a zoo management request.
	virtual json modelZooManage( const json &request ) = 0;
	// True when the server answered a sleep of `sleep_ms`; with noThrow, false instead of raising.
	virtual bool ping( double sleep_ms, bool noThrow ) = 0;
	// Opens the data stream for `model_name` with parameter overrides `params` (none when empty),
	// asking the server to tell a failure of the stream as a whole when it happens: that failure
	// answers no frame set and becomes the stream's failure (lastError; dataSend raises it).
	// Where the stream starts a worker of its own (HTTP), one that cannot start raises
	// std::system_error "cannot start a thread: <reason>" and leaves the stream closed.
	virtual void openStream( const std::string &model_name, size_t frame_queue_depth, const json &params ) = 0;
	// Asks the server to stop.
	virtual void shutdown() = 0;
	// The label dictionary of `model_name`.
	virtual json labelDictionary( const std::string &model_name ) = 0;
	// Runs one frame set (one buffer per model input) and stores its result; raises an error result's text.
	// Left by WaitInterrupted (KX::WaitPoll), it closes the stream, whose late result could answer
	// a later frame set: the stream must be opened again.
	virtual void predict( std::vector< std::vector< char > > &frames, json &result ) = 0;
	// Installs the observer of streamed results (empty removes it).
	virtual void resultObserve( callback_t callback ) = 0;
	// Posts one frame set, waiting while the queue depth is reached; its result reaches the
	// observer with `frame_info`. Threads may post and end a run at the same time. From the
	// observer, a full queue raises instead of waiting. A frame set of another size than the
	// model's input count raises before anything is sent; once the stream recorded a failure,
	// every frame set raises its text until openStream, and those sent before are still answered.
	// A result thread that cannot start raises std::system_error "cannot start a thread: <reason>"
	// and fails the stream with that text.
	virtual void dataSend( const std::vector< std::vector< char > > &frames, const std::string &frame_info ) = 0;
	// Waits until every posted frame set has its result, or the stream failed; raises when called
	// from the observer.
	virtual void dataEnd() = 0;
	// Frame sets posted and not yet answered.
	virtual int outstandingResultsCountGet() = 0;
	// The stored error of the stream session, empty when none.
	virtual std::string lastError() = 0;
	// Whether the calling thread is the one that runs the observer: calls that wait for that
	// thread (dataEnd, a dataSend into a full queue, destruction) refuse or must not run there.
	virtual bool onResultThread() const = 0;

	// The model input count that frame sets are checked against (0: unchecked); the HTTP stream
	// tells it when it opens, the TCP session sets it from the zoo list.
	void modelInputsSet( size_t inputs ) { m_modelInputs = inputs; }
	size_t modelInputsGet() const { return m_modelInputs; }

	// A new client for `address` (address rule in kx_client.cpp); the chosen constructor's
	// failures propagate.
	static std::shared_ptr< Client > create(
		const std::string &address, size_t connection_timeout_ms, size_t inference_timeout_ms );

protected:
	std::atomic< size_t > m_modelInputs{ 0 };
};

// The address record of an address text: the first "http://" and all before it select HTTP; the
// last ":" splits host and port, which must be a whole number from 0 to 65535 (decimal digits
// only, else raises InvalidAddress naming the port text and the address); no ":" gives port 8778.
ServerAddress serverAddressParse( const std::string &address );

// One-shot commands: each creates a client with the default time-outs, runs one operation and
// drops it; failures propagate.
void modelzooListGet( const std::string &server, std::vector< ModelInfo > &list );
json systemInfo( const std::string &server );
json traceManage( const std::string &server, const json &request );
json modelZooManage( const std::string &server, const json &request );
void shutdown( const std::string &server );
json labelDictionary( const std::string &server, const std::string &model_name );

// True when the server answers a ping; every failure, creation included, gives false.
bool serverPing( const std::string &server );

// The first listed model with a name that matches `query`; the default record when none
// matches or the list cannot be fetched.
ModelInfo modelFind( const std::string &server, const ModelQuery &query );

// The client library version text.
std::string versionGet();

// The server error text of a reply or result, "" when none; never raises for a server error.
std::string errorCheck( const json &reply );

}  // namespace KX

// Checks of the frame sets a client posts: non-empty buffers, one per model input.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kx_json_helper.h"

namespace KX
{

// Raises ApiMisuse `what` + ": empty input frame" for a frame set without data.
void framesCheck( const std::vector< std::vector< char > > &frames, const char *what );

// Raises BadParameter "predict: frame holds N tensors, model '<name>' takes M inputs" when
// `inputs` is known (above 0) and differs from the frame set's size; nothing is sent then.
void frameCountCheck( const std::vector< std::vector< char > > &frames, size_t inputs, const std::string &model_name );

// The input count of a model's parameter document with the stream's overrides merged in (one
// PRE_PROCESS element per input); 0 when it cannot be told (no such section).
size_t modelInputCountGet( const json &params, const json &overrides );

// Raises ApiMisuse `what` + ": called from the result callback, whose thread it would wait for":
// for a call on the result thread that would wait for that thread.
[[noreturn]] void resultThreadWaitRefuse( const char *what );

// Marks the calling thread in `id` as a stream's result thread for its own life: the thread that
// runs a result thread's body may run other bodies afterwards, so the mark goes on every way out.
class ResultThreadMark
{
public:
	explicit ResultThreadMark( std::atomic< std::thread::id > &id ) : m_id( id ) { m_id = std::this_thread::get_id(); }
	~ResultThreadMark() { m_id = std::thread::id(); }
	ResultThreadMark( const ResultThreadMark & ) = delete;
	ResultThreadMark &operator=( const ResultThreadMark & ) = delete;

private:
	std::atomic< std::thread::id > &m_id;
};

}  // namespace KX

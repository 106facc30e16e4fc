// What a stream's frame whose read failed (a frame over the cap) was answered with: the cycle's
// end repeats a processor's failure to peers that did not ask for marks, but not this one, which
// its frame already carried.
#pragma once

#include <atomic>

#include "Utilities/kx_json_helper.h"

namespace KX
{

class ReadFailureAnswer
{
public:
	// The frame whose read raised; by the stream's reader.
	void frameFailed( int frame ) { m_frame.store( frame ); }

	// A result of the stream; keeps that frame's. Writers are serialised.
	void resultSeen( const json &result, int frame )
	{
		if( frame >= 0 && frame == m_frame.load( std::memory_order_relaxed ) )
			m_answer = result;
	}

	// Whether that frame was answered with `error`; by a writer.
	bool answered( const json &error ) const;

private:
	std::atomic< int > m_frame{ -1 };
	json m_answer;  // null until that frame's result is seen
};

}  // namespace KX

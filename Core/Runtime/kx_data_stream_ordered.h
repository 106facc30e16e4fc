// Wraps a data stream for several processor threads: reads are serialised, results reach the
// wrapped stream one at a time and in frame order.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Core/Runtime/kx_data_stream.h"

namespace KX
{

class CoreDataStreamOrdered : public CoreDataStreamIf
{
public:
	// Shares the wrapped stream.
	explicit CoreDataStreamOrdered( std::shared_ptr< CoreDataStreamIf > inner );

	// Results still held are dropped, not delivered.
	~CoreDataStreamOrdered() override;

	// The wrapped stream's frameRead, one caller at a time; once that returned false, false
	// without asking it again.
	bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override;

	// Frame -1 goes to the wrapped stream's errorReport at once. The next frame in order goes to
	// its resultWrite, followed by the held results that are then in order; any other number is
	// held (replacing a result held under it). A result below the next frame is held for good.
	void resultWrite( json &&result, int frame_number ) override;

	// The wrapped stream's errorReport, failureReport and cycleFailureReport, serialised with the
	// writes.
	void errorReport( json &&error ) override;
	void failureReport( json &&error ) override;
	void cycleFailureReport( json &&error ) override;

	// The wrapped stream's, not serialised: its abort wakes every waiter.
	bool abortableWait( std::chrono::milliseconds duration ) override;

private:
	// Results up to this far ahead of the next frame wait in the window, later ones in m_far.
	static constexpr int kWindowLimit = 1 << 16;

	// Holds a result that is not below the next frame, replacing one held under its number.
	void hold( json &&result, int frame_number );

	// Passes on the results that are next in order.
	void deliverReady();

	// The wrapped stream's `tell` (an error of no frame), serialised with the writes.
	void innerTell( void ( CoreDataStreamIf::*tell )( json && ), json &&error );

	std::shared_ptr< CoreDataStreamIf > m_inner;
	int m_nextFrame = 0;
	std::mutex m_readMutex;   // serialises frameRead; guards m_ended
	std::mutex m_writeMutex;  // serialises resultWrite and errorReport; guards the held results
	// Results that came before their turn: slot i for frame m_nextFrame + i (contiguous, so that
	// holding and passing on cost no search while the other writers wait on the mutex) ...
	std::deque< std::optional< json > > m_window;
	std::map< int, json > m_far;    // ... frames kWindowLimit or more ahead when they came ...
	std::map< int, json > m_stale;  // ... and frames below the next one, never passed on
	bool m_ended = false;
};

}  // namespace KX

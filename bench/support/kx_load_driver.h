// The load driver of the serving benchmarks: streams frames to a server (or a bare echo) over TCP
// (blocking sockets, 4-byte big-endian length framing) or WebSocket (a Beast client), keeping
// `depth` frames outstanding per connection and reading each reply whole without decoding it.
#pragma once

#include <string>
#include <vector>

namespace kxbench
{

enum class Transport
{
	Tcp,
	WebSocket
};

// "tcp" or "ws".
const char *transportName( Transport transport );

// One run: `clients` connections to 127.0.0.1:`port`, each opened with `opening` (TCP: the stream
// command's JSON text, sent as one frame with no reply expected; WebSocket: the configuration text,
// answered by one binary message, while a text answer is a refusal), then sending `payload`.
struct LoadPlan
{
	Transport transport = Transport::Tcp;
	int port = 0;
	std::string opening;
	std::string payload;
	int depth = 8;
	int clients = 1;
	// Time-bound when `seconds` > 0: replies arriving `warmupSeconds` .. `warmupSeconds` + `seconds`
	// after all clients started are counted; sending stops at the end of that window.
	double warmupSeconds = 0;
	double seconds = 0;
	// Count-bound otherwise: each client sends `frames` frames, all counted, timed from the start.
	long frames = 0;
	// A connection whose reply takes longer than this fails the run.
	double replyTimeoutSeconds = 30;
};

struct LoadFigures
{
	long frames = 0;        // replies counted, over all clients
	double seconds = 0;     // the span they were counted in
	double framesPerSecond = 0;
	double p50Us = 0;       // latency from the start of a frame's send to its whole reply
	double p99Us = 0;
	std::vector< float > latenciesUs;  // of every counted reply
	std::string firstReply; // the first reply of the first client, undecoded
	std::string error;      // empty when every connection completed
};

// Sets the rate and the latency percentiles from the frames, span and latencies.
void rateAndPercentiles( LoadFigures &figures );

// Runs of one plan taken together: frames and spans added, percentiles over all latencies, the
// first error and first reply kept.
LoadFigures figuresMerge( const std::vector< LoadFigures > &runs );

// A count-bound plan of one TCP connection: `frames` frames of `payload`, `depth` outstanding.
LoadPlan tcpFramesPlan( int port, const std::string &opening, const std::string &payload, int depth, long frames );

// Runs the plan on threads of its own and returns when every connection has ended: after the
// last reply the driver ends each stream (TCP: the empty frame, then it waits for the peer to
// close; WebSocket: a close handshake).
LoadFigures loadRun( const LoadPlan &plan );

// `requests` requests one after the other, each on a connection of its own to 127.0.0.1:`port`:
// opened with `opening`, one frame of `payload` answered, then the stream ended as loadRun ends
// it; a request's latency is from its connect to its end. `clients`, `depth` and the time bounds
// of the plan are not used.
LoadFigures perRequestRun( const LoadPlan &plan, long requests );

}  // namespace kxbench

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_model_params.h"
#include "client/kx_ai_model.h"
#include "support/kx_start_refusal.h"
#include "support/kx_test_server.h"
#include "support/kx_test_support.h"

using namespace KX;
using Clock = std::chrono::steady_clock;

namespace
{

// The zoo of simulated-device models: frames come back as their JSON.
std::string zooDir()
{
	static const std::string dir = [] {
		const std::string d = kxtest::tempDir( "ai-model-zoo" );
		const std::vector< std::pair< std::string, json > > models = {
			{ "echo", json::object() },
			{ "fail", { { "SimulateFail", 1 } } },
			{ "slow", { { "SimulateTime_ms", 20 } } },
		};
		for( const auto &m : models )
		{
			json device = { { "DeviceType", "DUMMY" }, { "ThreadPackSize", 1 } };
			device.update( m.second );
			const json p = { { "ConfigVersion", 8 }, { "Checksum", "c" }, { "DEVICE", json::array( { device } ) },
				{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "m.bin" }, { "ModelInputW", 1 },
										  { "ModelInputH", 1 }, { "ModelInputC", 1 }, { "ModelInputN", 1 } } } ) } };
			kxtest::fileWrite( d + "/" + m.first + "/" + m.first + ".json", p.dump() );
		}
		// Models that list their inputs, one PRE_PROCESS element each.
		for( size_t inputs : { 1, 2 } )
		{
			const std::string name = "inputs" + std::to_string( inputs );
			const json p = { { "ConfigVersion", 8 }, { "Checksum", "c" },
				{ "DEVICE", json::array( { { { "DeviceType", "DUMMY" }, { "ThreadPackSize", 1 } } } ) },
				{ "MODEL_PARAMETERS", json::array( { { { "ModelPath", "m.bin" }, { "ModelInputW", 1 },
										  { "ModelInputH", 1 }, { "ModelInputC", 1 }, { "ModelInputN", 1 } } } ) },
				{ "PRE_PROCESS", json( std::vector< json >( inputs, json::object() ) ) } };
			kxtest::fileWrite( d + "/" + name + "/" + name + ".json", p.dump() );
		}
		return d;
	}();
	return dir;
}

// A server of either transport over the zoo above, and the URL the sessions connect to.
class Server
{
public:
	explicit Server( ServerAddress::Protocol type ) : m_type( type )
	{
		if( type == ServerAddress::HTTP )
			m_http = std::make_unique< kxtest::TestServerHttp >( zooDir() );
		else
			m_tcp = std::make_unique< kxtest::TestServer >( zooDir() );
	}

	std::string url() const
	{
		return m_type == ServerAddress::HTTP ? "http://127.0.0.1:" + std::to_string( m_http->port() )
											 : "127.0.0.1:" + std::to_string( m_tcp->port() );
	}
	void stop()
	{
		EXPECT_TRUE( m_http ? m_http->stopAndWait( std::chrono::seconds( 15 ) )
							: m_tcp->stopAndWait( std::chrono::seconds( 15 ) ) );
	}

private:
	ServerAddress::Protocol m_type;
	std::unique_ptr< kxtest::TestServer > m_tcp;
	std::unique_ptr< kxtest::TestServerHttp > m_http;
};

std::vector< std::vector< char > > frame( const std::string &text )
{
	return { std::vector< char >( text.begin(), text.end() ) };
}

// Results with their frame information, as the callback saw them.
struct Seen
{
	std::mutex mutex;
	std::vector< std::pair< json, std::string > > results;

	Client::callback_t callback()
	{
		return [ this ]( const json &result, const std::string &info ) {
			std::lock_guard< std::mutex > lock( mutex );
			results.emplace_back( result, info );
		};
	}
	size_t count()
	{
		std::lock_guard< std::mutex > lock( mutex );
		return results.size();
	}
};

const ModelParamsWriter noOverrides( "{}" );

// Posts three frames to `session` with `mutex` held (the callback lets the session go under it),
// then waits up to 10 s until `seen` has three results.
void threeFramesSeen( std::mutex &mutex, AIModelAsync &session, Seen &seen )
{
	{
		std::lock_guard< std::mutex > lock( mutex );
		for( int i = 0; i < 3; i++ )
		{
			auto f = frame( std::to_string( i ) );
			session.predict( f, std::to_string( i ) );
		}
	}
	const auto deadline = Clock::now() + std::chrono::seconds( 10 );
	while( seen.count() < 3 && Clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
	EXPECT_EQ( seen.count(), 3u );
}

std::string transportName( const ::testing::TestParamInfo< ServerAddress::Protocol > &info )
{
	return info.param == ServerAddress::HTTP ? "Http" : "Tcp";
}

}  // namespace

// Every case runs against a TCP server and against an HTTP server (WebSocket streams).
class AIModelSession : public ::testing::TestWithParam< ServerAddress::Protocol >
{
};
class AIModelAsyncSession : public ::testing::TestWithParam< ServerAddress::Protocol >
{
};

INSTANTIATE_TEST_SUITE_P(
	Transports, AIModelSession, ::testing::Values( ServerAddress::TCP, ServerAddress::HTTP ), transportName );
INSTANTIATE_TEST_SUITE_P(
	Transports, AIModelAsyncSession, ::testing::Values( ServerAddress::TCP, ServerAddress::HTTP ), transportName );

TEST_P( AIModelSession, PredictReturnsEachResultAndRaisesAnErrorResult )
{
	Server s( GetParam() );
	AIModel echo( s.url(), "echo", noOverrides, 10000, 10000 );
	for( int i = 0; i < 3; i++ )
	{
		auto f = frame( "{\"i\":" + std::to_string( i ) + "}" );
		json result;
		echo.predict( f, result );
		EXPECT_EQ( result, json( { { "i", i } } ) );
	}

	AIModel fail( s.url(), "fail", noOverrides, 10000, 10000 );
	auto f = frame( "1" );
	json result;
	try
	{
		fail.predict( f, result );
		FAIL() << "no exception";
	}
	catch( const KXException &e )
	{
		EXPECT_NE( std::string( e.what() ).find( "Simulated error" ), std::string::npos ) << e.what();
	}
}

TEST_P( AIModelSession, ConstructionFailsWithoutAServer )
{
	Server s( GetParam() );
	const std::string url = s.url();
	s.stop();
	EXPECT_THROW( AIModel( url, "echo", noOverrides, 1000, 1000 ), KXException );
	EXPECT_THROW( AIModelAsync( url, "echo", Client::callback_t(), noOverrides, 4, 1000, 1000 ), KXException );
}

TEST_P( AIModelAsyncSession, ResultsInOrderThenWaitCompletion )
{
	Server s( GetParam() );
	Seen seen;
	AIModelAsync m( s.url(), "echo", seen.callback(), noOverrides, 4, 10000, 10000 );
	for( int run = 0; run < 2; run++ )
	{
		for( int i = 0; i < 20; i++ )
		{
			auto f = frame( std::to_string( i ) );
			m.predict( f, "f" + std::to_string( i ) );
		}
		m.waitCompletion();
		EXPECT_EQ( m.outstandingResultsCountGet(), 0 );
		EXPECT_EQ( m.lastError(), "" );
	}
	ASSERT_EQ( seen.results.size(), 40u );
	for( size_t i = 0; i < 40; i++ )
	{
		EXPECT_EQ( seen.results[ i ].first, json( int( i % 20 ) ) );
		EXPECT_EQ( seen.results[ i ].second, "f" + std::to_string( i % 20 ) );
	}
}

TEST_P( AIModelAsyncSession, WaitCompletionRaisesTheStreamError )
{
	Server s( GetParam() );
	Seen seen;
	AIModelAsync m( s.url(), "fail", seen.callback(), noOverrides, 4, 10000, 10000 );
	auto f = frame( "1" );
	m.predict( f, "x" );
	try
	{
		m.waitCompletion();
		FAIL() << "no exception";
	}
	catch( const std::runtime_error &e )
	{
		EXPECT_NE( std::string( e.what() ).find( "Simulated error" ), std::string::npos ) << e.what();
		EXPECT_EQ( m.lastError(), e.what() );
	}
	ASSERT_EQ( seen.count(), 1u );
	EXPECT_FALSE( seen.results[ 0 ].first.value( "success", true ) );
}

// The TCP client refuses a new callback while its result thread runs; the WebSocket session's
// worker takes the new one for the results still to come.
TEST_P( AIModelAsyncSession, SetCallbackWhileResultsAreReceived )
{
	Server s( GetParam() );
	Seen first, second;
	AIModelAsync m( s.url(), "slow", first.callback(), noOverrides, 8, 10000, 10000 );
	auto f = frame( "1" );
	m.predict( f, "" );
	if( GetParam() == ServerAddress::TCP )
	{
		// The run going is ended first: its result reaches the callback it started with.
		EXPECT_NO_THROW( m.setCallback( second.callback() ) );
		EXPECT_EQ( first.count(), 1u );
	}
	else
	{
		EXPECT_NO_THROW( m.setCallback( first.callback() ) );
	}
	m.waitCompletion();
	m.setCallback( second.callback() );
	m.predict( f, "" );
	m.waitCompletion();
	EXPECT_EQ( first.count(), 1u );
	EXPECT_EQ( second.count(), 1u );
}

TEST_P( AIModelAsyncSession, DestructionDeliversEveryOutstandingResult )
{
	Server s( GetParam() );
	Seen seen;
	{
		AIModelAsync m( s.url(), "slow", seen.callback(), noOverrides, 64, 10000, 10000 );
		for( int i = 0; i < 30; i++ )
		{
			auto f = frame( std::to_string( i ) );
			m.predict( f, "" );
		}
		EXPECT_GT( m.outstandingResultsCountGet(), 0 );
	}
	EXPECT_EQ( seen.count(), 30u );
}

TEST_P( AIModelAsyncSession, DestructionAfterTheServerStoppedNeverRaises )
{
	auto s = std::make_unique< Server >( GetParam() );
	Seen seen;
	auto m = std::make_unique< AIModelAsync >( s->url(), "slow", seen.callback(), noOverrides, 64, 10000, 3000 );
	for( int i = 0; i < 30; i++ )
	{
		auto f = frame( "1" );
		m->predict( f, "" );
	}
	s.reset();
	const auto t0 = Clock::now();
	EXPECT_NO_THROW( m.reset() );
	EXPECT_LT( Clock::now() - t0, std::chrono::seconds( 10 ) );
}

// A frame set whose size is not the model's input count is refused before anything is sent; the
// session's next frame set gets its own result.
TEST_P( AIModelSession, FrameSetsOfAnotherSizeAreRefused )
{
	Server s( GetParam() );
	const struct
	{
		const char *model;
		size_t tensors;
		size_t inputs;
	} cases[] = { { "inputs1", 2, 1 }, { "inputs2", 1, 2 }, { "inputs2", 3, 2 } };
	for( const auto &c : cases )
	{
		const std::string expected = "predict: frame holds " + std::to_string( c.tensors ) + " tensors, model '" +
			c.model + "' takes " + std::to_string( c.inputs ) + " inputs";
		const std::vector< std::vector< char > > wrong( c.tensors, std::vector< char >{ '1' } );
		std::vector< std::vector< char > > right( c.inputs, std::vector< char >{ '2' } );

		AIModel m( s.url(), c.model, noOverrides, 10000, 10000 );
		auto frames = wrong;
		json result;
		EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { m.predict( frames, result ); } ).find( expected ), std::string::npos )
			<< c.model;
		m.predict( right, result );
		if( c.inputs == 1 )
		{
			EXPECT_EQ( result, 2 ) << c.model;
		}

		Seen seen;
		AIModelAsync a( s.url(), c.model, seen.callback(), noOverrides, 8, 10000, 10000 );
		frames = wrong;
		EXPECT_NE( kxtest::whatOf< KXException >( [ & ] { a.predict( frames, "wrong" ); } ).find( expected ),
			std::string::npos )
			<< c.model;
		a.predict( right, "right" );
		a.waitCompletion();
		ASSERT_EQ( seen.count(), 1u ) << c.model;
		EXPECT_EQ( seen.results[ 0 ].second, "right" );
	}
}

// From the callback, calls that would wait for the callback's own thread raise at once: the end
// of the run, and a frame set posted into a full queue.
TEST_P( AIModelAsyncSession, CallsFromTheCallbackThatWouldWaitForItRaise )
{
	Server s( GetParam() );
	std::promise< std::vector< std::string > > texts;
	AIModelAsync *session = nullptr;
	std::atomic< bool > once{ false };
	Seen seen;
	const auto inner = seen.callback();
	AIModelAsync m(
		s.url(), "slow",
		[ & ]( const json &result, const std::string &info ) {
			inner( result, info );
			if( once.exchange( true ) )
				return;
			// The refusal's text, "" when the call went through.
			const auto refusal = []( auto call ) -> std::string {
				try
				{
					call();
				}
				catch( const std::exception &e )
				{
					return e.what();
				}
				return "";
			};
			std::vector< std::string > got;
			got.push_back( refusal( [ & ] { session->waitCompletion(); } ) );
			auto f = frame( "2" );
			// Depth 1: the first fills the queue (over HTTP the frame being answered still counts).
			for( int i = 0; i < 2; i++ )
				got.push_back( refusal( [ & ] { session->predict( f, "chained" ); } ) );
			texts.set_value( got );
		},
		noOverrides, 1, 10000, 30000 );
	session = &m;
	auto f = frame( "1" );
	m.predict( f, "first" );
	auto got = texts.get_future();
	ASSERT_EQ( got.wait_for( std::chrono::seconds( 10 ) ), std::future_status::ready );
	const std::vector< std::string > texts_seen = got.get();
	EXPECT_NE( texts_seen[ 0 ].find( "dataEnd: called from the result callback" ), std::string::npos ) << texts_seen[ 0 ];
	EXPECT_NE( texts_seen[ 2 ].find( "dataSend: frame queue full: called from the result callback" ), std::string::npos )
		<< texts_seen[ 2 ];
	m.waitCompletion();
	EXPECT_EQ( seen.count(), texts_seen[ 1 ].empty() ? 2u : 1u );
}

// The last reference let go inside the callback: the session ends on a thread of its own once
// the callback has returned, and the results still outstanding reach the callback.
TEST_P( AIModelAsyncSession, LastReferenceLetGoInTheCallback )
{
	Server s( GetParam() );
	std::mutex mutex;
	std::shared_ptr< AIModelAsync > held;
	Seen seen;
	const auto inner = seen.callback();
	held = std::make_shared< AIModelAsync >(
		s.url(), "slow",
		[ & ]( const json &result, const std::string &info ) {
			std::shared_ptr< AIModelAsync > last;
			{
				std::lock_guard< std::mutex > lock( mutex );
				last = std::move( held );
			}
			// Counted after the move: once the test sees every result, no callback touches `held`.
			inner( result, info );
		},
		noOverrides, 8, 10000, 10000 );
	threeFramesSeen( mutex, *held, seen );
	std::shared_ptr< AIModelAsync > rest;
	{
		std::lock_guard< std::mutex > lock( mutex );
		rest = std::move( held );
	}
	rest.reset();
	// The detached end lets the server stop afterwards without a stream left behind.
	std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
}

// A session whose client needs a thread that cannot start raises the reason from the call that
// asked for it: a WebSocket stream starts its worker when it opens, a TCP run its result thread
// with its first frame set, and a synchronous TCP session needs none. Nothing is left waiting,
// and with threads again new sessions work.
TEST_P( AIModelSession, AThreadThatCannotStartFailsTheSessionThatNeedsIt )
{
	Server s( GetParam() );
	auto f = frame( "{\"i\":1}" );
	json result;
	{
		const kxtest::StartRefusal refusal;
		if( GetParam() == ServerAddress::HTTP )
		{
			EXPECT_EQ( kxtest::startFailureOf( [ & ] { AIModel( s.url(), "echo", noOverrides, 10000, 10000 ); } ),
				kxtest::kStartRefused );
		}
		else
		{
			AIModel m( s.url(), "echo", noOverrides, 10000, 10000 );
			m.predict( f, result );
			EXPECT_EQ( result, json( { { "i", 1 } } ) );
			EXPECT_EQ( refusal.refused(), 0 );
		}
	}
	AIModel m( s.url(), "echo", noOverrides, 10000, 10000 );
	m.predict( f, result );
	EXPECT_EQ( result, json( { { "i", 1 } } ) );
}

TEST_P( AIModelAsyncSession, AThreadThatCannotStartIsRaisedByTheCallThatAsked )
{
	Server s( GetParam() );
	Seen seen;
	auto f = frame( "1" );
	{
		const kxtest::StartRefusal refusal;
		if( GetParam() == ServerAddress::HTTP )
		{
			EXPECT_EQ( kxtest::startFailureOf( [ & ] {
				AIModelAsync( s.url(), "echo", seen.callback(), noOverrides, 4, 10000, 10000 );
			} ),
				kxtest::kStartRefused );
		}
		else
		{
			AIModelAsync m( s.url(), "echo", seen.callback(), noOverrides, 4, 10000, 10000 );
			EXPECT_EQ( kxtest::startFailureOf( [ & ] { m.predict( f, "lost" ); } ), kxtest::kStartRefused );
			// Told to the call that asked, once: the run took nothing, so its end has nothing to raise.
			const auto t0 = Clock::now();
			EXPECT_EQ( kxtest::whatOf< std::runtime_error >( [ & ] { m.waitCompletion(); } ), "<no exception>" );
			EXPECT_LT( Clock::now() - t0, std::chrono::seconds( 1 ) );
			EXPECT_EQ( m.outstandingResultsCountGet(), 0 );
		}
		EXPECT_EQ( refusal.refused(), 1 );
	}
	AIModelAsync m( s.url(), "echo", seen.callback(), noOverrides, 4, 10000, 10000 );
	m.predict( f, "kept" );
	m.waitCompletion();
	ASSERT_EQ( seen.count(), 1u );
	EXPECT_EQ( seen.results[ 0 ], std::make_pair( json( 1 ), std::string( "kept" ) ) );
}

// The last reference let go inside the callback when no thread can be made to end the session:
// nothing is let go on the result thread (whose end would wait for itself) and nothing aborts; the
// session, its results still delivered, waits for the next thread that ends sessions: another
// session's end, or handedEndsWait.
TEST_P( AIModelAsyncSession, LastReferenceLetGoInTheCallbackWithoutAThreadToEndIt )
{
	enum class EndedBy { AnotherSessionsEnd, HandedEndsWait };
	for( const EndedBy endedBy : { EndedBy::AnotherSessionsEnd, EndedBy::HandedEndsWait } )
	{
		SCOPED_TRACE( endedBy == EndedBy::HandedEndsWait ? "handedEndsWait" : "another session's end" );
		Server s( GetParam() );
		AIModelAsync::handedEndsWait();  // none of an earlier test's ends left to take this one
		// Only the result thread refuses, while it lets the last reference go.
		const kxtest::StartRefusal refusal( kxtest::StartRefusal::Where::Elsewhere );
		std::mutex mutex;
		std::shared_ptr< AIModelAsync > held;
		auto token = std::make_shared< int >( 0 );
		const std::weak_ptr< int > sessionAlive = token;  // held by the session's callback
		Seen seen;
		const auto inner = seen.callback();
		held = std::make_shared< AIModelAsync >(
			s.url(), "slow",
			[ &, token = std::move( token ) ]( const json &result, const std::string &info ) {
				std::shared_ptr< AIModelAsync > last;
				{
					std::lock_guard< std::mutex > lock( mutex );
					last = std::move( held );
				}
				{
					const kxtest::StartRefusal::Here here;
					last.reset();
				}
				inner( result, info );
			},
			noOverrides, 8, 10000, 10000 );
		threeFramesSeen( mutex, *held, seen );
		EXPECT_EQ( refusal.refused(), 1 );
		EXPECT_FALSE( sessionAlive.expired() );  // parked
		if( endedBy == EndedBy::AnotherSessionsEnd )
		{
			{
				Seen other;
				AIModelAsync next( s.url(), "echo", other.callback(), noOverrides, 4, 10000, 10000 );
			}
			const auto ended = Clock::now() + std::chrono::seconds( 10 );
			while( !sessionAlive.expired() && Clock::now() < ended )
				std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
		}
		auto waited = std::async( std::launch::async, [] { AIModelAsync::handedEndsWait(); } );
		ASSERT_EQ( waited.wait_for( std::chrono::seconds( 10 ) ), std::future_status::ready );
		EXPECT_TRUE( sessionAlive.expired() );
	}
}

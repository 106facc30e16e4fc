// Trace management command: group levels read and set, the trace file read in parts, replies
// for requests that ask for nothing, and the JSON library's conversion errors.
#include <gtest/gtest.h>

#include <string>

#include "Core/Serving/kx_core_runtime_async.h"
#include "Utilities/kx_trace.h"
#include "support/kx_test_support.h"

using KX::CoreRuntimeAsync;
using KX::json;

// The macro provides the level variable __kx_trace_ManageTestAlpha, which the command also reaches
// by the group's name. Levels outlive a single test, so the tests set those they rely on.
KX_TRACE_GROUP( ManageTestAlpha );
KX_TRACE_GROUP( ManageTestBeta );

namespace
{

json levelsGet()
{
	// Only the presence of the key counts: true is passed here, null in a test below. at() throws
	// if the reply lacks the key.
	return CoreRuntimeAsync::traceManage( { { "config_get", true } } ).at( "config_get" );
}

// An object may carry "offset" and "size"; the empty default asks for the whole file.
std::string traceRead( const json &how = json::object() )
{
	return CoreRuntimeAsync::traceManage( { { "trace_read", how } } ).at( "trace_read" ).get< std::string >();
}

}  // namespace

TEST( TraceManage, RequestsWithoutReplyGiveNull )
{
	// The last request does its work and still gives null, since config_set alone has nothing to
	// report. It leaves ManageTestAlpha at 1.
	for( const json &request : { json( nullptr ), json::array( { 1 } ), json( 5 ), json( "config_get" ), json::object(),
			 json( { { "other", 1 } } ), json( { { "config_set", { { "ManageTestAlpha", 1 } } } } ) } )
		EXPECT_TRUE( CoreRuntimeAsync::traceManage( request ).is_null() ) << request.dump();
}

TEST( TraceManage, ConfigSetAppliesLevelsAndGetReportsThemBeforeTheChange )
{
	// The odd spelling shows that names match ignoring case, while the reply below uses the
	// registered spelling.
	CoreRuntimeAsync::traceManage( { { "config_set", { { "manageTESTalpha", 2 }, { "ManageTestBeta", 3 } } } } );
	EXPECT_EQ( __kx_trace_ManageTestAlpha, 2u );
	const json levels = levelsGet();
	EXPECT_EQ( levels.at( "ManageTestAlpha" ), "Detailed" );
	EXPECT_EQ( levels.at( "ManageTestBeta" ), "Full" );

	// Get and set in one request: the reply shows the levels before the change; groups not named
	// are switched off, a level above Full is reported as None.
	const json reply = CoreRuntimeAsync::traceManage(
		{ { "config_get", nullptr }, { "config_set", { { "ManageTestAlpha", 7 } } } } );
	EXPECT_EQ( reply.at( "config_get" ).at( "ManageTestAlpha" ), "Detailed" );
	EXPECT_EQ( reply.at( "config_get" ).at( "ManageTestBeta" ), "Full" );
	EXPECT_EQ( __kx_trace_ManageTestBeta, 0u );
	EXPECT_EQ( levelsGet().at( "ManageTestAlpha" ), "None" );
	// The variable holds 7 unchanged; only the reported name falls back to None.
	EXPECT_EQ( __kx_trace_ManageTestAlpha, 7u );

	// true converts to 1; null and an empty array switch every group off.
	CoreRuntimeAsync::traceManage( { { "config_set", { { "ManageTestBeta", true } } } } );
	EXPECT_EQ( levelsGet().at( "ManageTestBeta" ), "Basic" );
	for( const json &none : { json( nullptr ), json::array() } )
	{
		// Set by hand before each request, so the zero checked below must come from the command.
		__kx_trace_ManageTestBeta = 1;
		CoreRuntimeAsync::traceManage( { { "config_set", none } } );
		EXPECT_EQ( __kx_trace_ManageTestBeta, 0u ) << none.dump();
	}
}

TEST( TraceManage, ConfigSetConversionErrorsPropagate )
{
	struct Case
	{
		json value;
		std::string what;
	};
	// The JSON library lets a number or a string be iterated as one element, but key() throws for
	// anything except an object. Null and an empty array have no element to visit, which is why
	// they pass without an error in the test above.
	const Case cases[] = {
		{ json::object( { { "ManageTestAlpha", "x" } } ), "type must be number" },
		{ json::array( { 1 } ), "cannot use key() for non-object iterators" },
		{ json( 5 ), "cannot use key() for non-object iterators" },
		{ json( "ManageTestAlpha" ), "cannot use key() for non-object iterators" },
	};
	for( const auto &c : cases )
	{
		const std::string what =
			kxtest::whatOf< json::exception >( [ & ] { CoreRuntimeAsync::traceManage( { { "config_set", c.value } } ); } );
		EXPECT_NE( what.find( c.what ), std::string::npos ) << c.value.dump() << ": " << what;
	}
	EXPECT_NE( kxtest::whatOf< json::exception >( [] {
		CoreRuntimeAsync::traceManage( { { "trace_read", { { "offset", "x" } } } } );
	} ).find( "type must be number" ),
		std::string::npos );
}

TEST( TraceManage, NumbersOutsideTheirRangeRaiseTheTypeErrorNamingTheKey )
{
	struct Case
	{
		json request;
		std::string what;
	};
	// 4294967296 is 2^32, one more than a 32-bit level holds, given both as a float and as an
	// integer; 1.8446744073709552e19 is 2^64, one past a 64-bit size. Converting such a double
	// with a plain cast is undefined in C++, so the range has to be checked first.
	const Case cases[] = {
		{ { { "config_set", { { "ManageTestAlpha", 1e300 } } } }, "value 1e+300 of 'ManageTestAlpha' does not fit" },
		{ { { "config_set", { { "ManageTestAlpha", 4294967296.0 } } } }, "of 'ManageTestAlpha' does not fit" },
		{ { { "config_set", { { "ManageTestAlpha", 4294967296 } } } }, "of 'ManageTestAlpha' does not fit" },
		{ { { "config_set", { { "ManageTestAlpha", -1.5 } } } }, "value -1.5 of 'ManageTestAlpha' does not fit" },
		{ { { "trace_read", { { "offset", -1.5 } } } }, "value -1.5 of 'offset' does not fit" },
		{ { { "trace_read", { { "offset", 1e300 } } } }, "of 'offset' does not fit" },
		{ { { "trace_read", { { "size", 1.8446744073709552e19 } } } }, "of 'size' does not fit" },
		{ { { "trace_read", { { "size", -1e300 } } } }, "of 'size' does not fit" },
	};
	for( const auto &c : cases )
	{
		// Catching type_error rather than the base class also pins down the kind of exception.
		const std::string what = kxtest::whatOf< json::type_error >( [ & ] { CoreRuntimeAsync::traceManage( c.request ); } );
		EXPECT_NE( what.find( c.what ), std::string::npos ) << c.request.dump() << ": " << what;
	}
	// In range: fractions truncate.
	CoreRuntimeAsync::traceManage( { { "config_set", { { "ManageTestAlpha", 2.9 } } } } );
	EXPECT_EQ( __kx_trace_ManageTestAlpha, 2u );
	EXPECT_EQ( traceRead( { { "size", 3.5 } } ).size(), 3u );
}

TEST( TraceManage, ConfigSetStartsANewTraceFile )
{
	KXTrace::TracingFacility &facility = *manageTracingFacility( nullptr );
	// The path stays empty until the writer has started, so flushing first makes "before" a real
	// file; otherwise the inequality below could hold trivially.
	facility.flushAndWait();
	const std::string before = facility.traceFilePathGet();
	CoreRuntimeAsync::traceManage( { { "config_set", { { "ManageTestAlpha", 1 } } } } );
	const std::string after = facility.traceFilePathGet();
	EXPECT_NE( before, after );
	// Its header lists the enabled groups; trace_read reads the new file.
	const std::string text = traceRead();
	EXPECT_NE( text.find( "ManageTestAlpha" ), std::string::npos ) << text;
	EXPECT_EQ( text, kxtest::fileRead( after ) );
}

TEST( TraceManage, TraceReadReturnsTheFileOrAPartOfIt )
{
	// Written directly instead of through config_set, which would switch the other groups off and
	// start a new file.
	__kx_trace_ManageTestAlpha = 1;
	KX_TRACE_MESSAGE( ManageTestAlpha, 1, "TraceManageTest", "%s", "marker-4711" );
	// No flush is requested here, so trace_read itself has to bring the pending record into the
	// file before reading it.
	const std::string all = traceRead();
	ASSERT_NE( all.find( "marker-4711" ), std::string::npos ) << all;

	struct Case
	{
		json how;
		std::string expected;
	};
	// A "how" that is no object reads everything. A size reaching past the end is clipped, so
	// offset size-3 with size 100 gives the last 3 bytes, and an offset beyond the end gives an
	// empty text instead of an error.
	const Case cases[] = {
		{ json( "anything" ), all },
		{ { { "offset", 0 } }, all },
		{ { { "offset", 10 } }, all.substr( 10 ) },
		{ { { "offset", 10 }, { "size", 5 } }, all.substr( 10, 5 ) },
		{ { { "size", 7 } }, all.substr( 0, 7 ) },
		{ { { "offset", all.size() - 3 }, { "size", 100 } }, all.substr( all.size() - 3 ) },
		{ { { "offset", all.size() + 100 } }, "" },
		{ { { "size", 0 } }, "" },
	};
	for( const auto &c : cases )
		EXPECT_EQ( traceRead( c.how ), c.expected ) << c.how.dump();
}

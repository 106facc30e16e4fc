#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Core/Serving/kx_http_router.h"

using namespace KX;
namespace http = boost::beast::http;

namespace
{

// The routes of the HTTP server's shape: exact paths, a number parameter, a rest-of-path parameter.
HttpRouter routes()
{
	HttpRouter r;
	r.add( http::verb::get, "/v1/modelzoo" );                                       // 0
	r.add( http::verb::get, "/v1/label_dictionary/", HttpRouter::Param::Rest );     // 1
	r.add( http::verb::post, "/v1/sleep/", HttpRouter::Param::Double );             // 2
	r.add( http::verb::post, "/v1/shutdown" );                                      // 3
	return r;
}

}  // namespace

TEST( HttpRouter, MatchesExactPathsAndMethods )
{
	const HttpRouter r = routes();
	struct Case
	{
		http::verb method;
		const char *target;
		HttpRouter::Outcome outcome;
		size_t route;
	} cases[] = {
		{ http::verb::get, "/v1/modelzoo", HttpRouter::Outcome::Found, 0 },
		{ http::verb::get, "/v1/modelzoo?x=1", HttpRouter::Outcome::Found, 0 },
		{ http::verb::get, "/v1/modelzoo/", HttpRouter::Outcome::NotFound, 0 },
		{ http::verb::get, "/v1/modelzo", HttpRouter::Outcome::NotFound, 0 },
		{ http::verb::post, "/v1/modelzoo", HttpRouter::Outcome::MethodNotAllowed, 0 },
		{ http::verb::get, "/v1/shutdown", HttpRouter::Outcome::MethodNotAllowed, 0 },
		{ http::verb::options, "/v1/shutdown", HttpRouter::Outcome::MethodNotAllowed, 0 },
		{ http::verb::post, "/v1/shutdown", HttpRouter::Outcome::Found, 3 },
		{ http::verb::get, "/", HttpRouter::Outcome::NotFound, 0 },
		{ http::verb::get, "", HttpRouter::Outcome::NotFound, 0 },
	};
	for( const Case &c : cases )
	{
		const HttpRouter::Match m = r.match( c.method, c.target );
		EXPECT_EQ( m.outcome, c.outcome ) << c.target;
		if( c.outcome == HttpRouter::Outcome::Found )
		{
			EXPECT_EQ( m.route, c.route ) << c.target;
		}
	}
	EXPECT_EQ( r.match( http::verb::get, "/v1/shutdown" ).allow, "POST" );
}

TEST( HttpRouter, NumberParameterTakesWholeSegmentsOnly )
{
	const HttpRouter r = routes();
	struct Case
	{
		const char *tail;
		bool found;
		double value;
	} cases[] = {
		{ "250.000000", true, 250.0 },
		{ "0.000000", true, 0.0 },
		{ "-5", true, -5.0 },
		{ "0.0004", true, 0.0004 },
		{ "1e3", true, 1000.0 },
		{ "abc", false, 0 },
		{ "5abc", false, 0 },
		{ "", false, 0 },
		{ "5/6", false, 0 },
		{ "5%20", false, 0 },
	};
	for( const Case &c : cases )
	{
		const HttpRouter::Match m = r.match( http::verb::post, std::string( "/v1/sleep/" ) + c.tail );
		EXPECT_EQ( m.outcome == HttpRouter::Outcome::Found, c.found ) << c.tail;
		if( c.found )
		{
			EXPECT_DOUBLE_EQ( m.number, c.value ) << c.tail;
		}
	}
	EXPECT_TRUE( std::isnan( r.match( http::verb::post, "/v1/sleep/nan" ).number ) );
	EXPECT_TRUE( std::isinf( r.match( http::verb::post, "/v1/sleep/inf" ).number ) );
}

TEST( HttpRouter, RestParameterIsPercentDecodedAndMayHoldSlashes )
{
	const HttpRouter r = routes();
	struct Case
	{
		const char *tail;
		bool found;
		const char *name;
	} cases[] = {
		{ "m", true, "m" },
		{ "org/zoo/m", true, "org/zoo/m" },
		{ "org%2Fzoo%2fm", true, "org/zoo/m" },
		{ "a%20b", true, "a b" },
		{ "a?x=1", true, "a" },
		{ "", false, "" },
		{ "a%2", false, "" },
		{ "a%zz", false, "" },
		{ "a%00b", false, "" },
	};
	for( const Case &c : cases )
	{
		const HttpRouter::Match m = r.match( http::verb::get, std::string( "/v1/label_dictionary/" ) + c.tail );
		EXPECT_EQ( m.outcome == HttpRouter::Outcome::Found, c.found ) << c.tail;
		if( c.found )
		{
			EXPECT_EQ( m.text, c.name ) << c.tail;
		}
	}
}

// Exact-path routing of HTTP requests: a route is a method and a path, optionally ending in one
// typed parameter; a request matches a route, names a known path with another method, or nothing.
#pragma once

#include <cstddef>
#include <ostream>  // verb.hpp of Boost 1.74 needs it first
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>

namespace KX
{

class HttpRouter
{
public:
	// What follows the path of a route.
	enum class Param : int {
		None,    // nothing: the path is exact
		Double,  // one segment read whole by strtod ("%f" texts, "-5", "nan")
		Rest     // the rest of the target, one segment or more, percent-decoded (may hold "/")
	};

	enum class Outcome : int { Found, NotFound, MethodNotAllowed };

	struct Match
	{
		Outcome outcome = Outcome::NotFound;
		size_t route = 0;     // index of the route found
		double number = 0.0;  // the Double parameter
		std::string text;     // the Rest parameter
		std::string allow;    // MethodNotAllowed: the path's methods, comma separated
	};

	// Adds a route; `path` ends in "/" when a parameter follows. Returns the route's index.
	size_t add( boost::beast::http::verb method, const std::string &path, Param param = Param::None );

	// The route of `method` and `target` (a query after "?" is ignored). A parameter that does not
	// parse makes its route not match.
	Match match( boost::beast::http::verb method, const std::string &target ) const;

	// Decodes "%XX" escapes of `in` into `out`; false for a malformed escape or a decoded NUL.
	static bool percentDecode( const std::string &in, std::string &out );

	// Reads all of `text` as a number with strtod; false when empty or anything is left over.
	static bool doubleParse( const std::string &text, double &value );

private:
	struct Route
	{
		boost::beast::http::verb method;
		std::string path;
		Param param;
	};

	// Whether `path` fits route `r`, its parameter going to `m`.
	static bool fits( const Route &r, const std::string &path, Match &m );

	std::vector< Route > m_routes;
};

}  // namespace KX

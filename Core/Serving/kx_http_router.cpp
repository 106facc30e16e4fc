/*
 * Routes are tried in the order they were added, and the first that fits both path and method
 * wins. Paths that fit under other methods only are remembered, which tells a wrong method from an
 * unknown path. The parameter is parsed as part of the fit, so a bad one lets the search go on.
 */
#include "Core/Serving/kx_http_router.h"

#include <cstdlib>

namespace KX
{

namespace http = boost::beast::http;

size_t HttpRouter::add( http::verb method, const std::string &path, Param param )
{
	m_routes.push_back( Route{ method, path, param } );
	return m_routes.size() - 1;
}

HttpRouter::Match HttpRouter::match( http::verb method, const std::string &target ) const
{
	const std::string path = target.substr( 0, target.find( '?' ) );
	Match found;
	for( size_t i = 0; i < m_routes.size(); i++ )
	{
		// Fresh for each route, so a parameter parsed for a route of another method does not reach
		// the result.
		Match m;
		if( !fits( m_routes[ i ], path, m ) )
			continue;
		if( m_routes[ i ].method == method )
		{
			m.outcome = Outcome::Found;
			m.route = i;
			return m;
		}
		found.outcome = Outcome::MethodNotAllowed;
		if( found.allow.find( std::string( http::to_string( m_routes[ i ].method ) ) ) == std::string::npos )
		{
			if( !found.allow.empty() )
				found.allow += ", ";
			found.allow += std::string( http::to_string( m_routes[ i ].method ) );
		}
	}
	return found;
}

bool HttpRouter::fits( const Route &r, const std::string &path, Match &m )
{
	if( r.param == Param::None )
		return path == r.path;
	// The parameter must not be empty: for a route "/x/" the path "/x/5" leaves "5", while "/x/"
	// itself does not fit.
	if( path.size() <= r.path.size() || path.compare( 0, r.path.size(), r.path ) != 0 )
		return false;
	const std::string tail = path.substr( r.path.size() );
	if( r.param == Param::Double )
		return tail.find( '/' ) == std::string::npos && doubleParse( tail, m.number );
	return percentDecode( tail, m.text ) && !m.text.empty();
}

bool HttpRouter::percentDecode( const std::string &in, std::string &out )
{
	const auto hex = []( char c ) -> int {
		if( c >= '0' && c <= '9' )
			return c - '0';
		if( c >= 'a' && c <= 'f' )
			return c - 'a' + 10;
		if( c >= 'A' && c <= 'F' )
			return c - 'A' + 10;
		return -1;
	};
	out.clear();
	for( size_t i = 0; i < in.size(); i++ )
	{
		char c = in[ i ];
		if( c == '%' )
		{
			// Both digits must be there: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" at
			// the end is refused.
			if( i + 2 >= in.size() )
				return false;
			const int hi = hex( in[ i + 1 ] ), lo = hex( in[ i + 2 ] );
			if( hi < 0 || lo < 0 )
				return false;
			c = static_cast< char >( hi * 16 + lo );
			i += 2;
		}
		if( c == '\0' )
			return false;
		out += c;
	}
	return true;
}

bool HttpRouter::doubleParse( const std::string &text, double &value )
{
	if( text.empty() )
		return false;
	char *end = nullptr;
	// strtod stops at the first character it cannot use, so "1.5x" leaves `end` short of the
	// text's end and fails.
	value = std::strtod( text.c_str(), &end );
	// Out-of-range texts read as infinity or zero, which the caller treats as any other value.
	return end == text.c_str() + text.size();
}

}  // namespace KX

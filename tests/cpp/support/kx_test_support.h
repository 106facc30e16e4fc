// Helpers shared by the C++ tests.
#pragma once

#include <regex>
#include <string>

namespace kxtest
{

// Points HOME at a fresh temporary folder; returns it.
std::string homeIsolate();

// A fresh temporary folder below the test HOME.
std::string tempDir( const std::string &tag );

// Writes `content` to `path`, creating parent folders.
void fileWrite( const std::string &path, const std::string &content );

// Reads a whole file; "" when it cannot be opened.
std::string fileRead( const std::string &path );

// Runs `fn` and returns the what() of the exception it throws of type E; fails the test when none.
template< typename E, typename Fn >
std::string whatOf( Fn &&fn )
{
	try
	{
		fn();
	}
	catch( const E &e )
	{
		return e.what();
	}
	return "<no exception>";
}

// Matches a location text "file: digits [function]".
inline std::string locationPattern( const std::string &file, const std::string &function )
{
	return std::regex_replace( file, std::regex( R"([.^$|()\[\]{}*+?\\])" ), R"(\$&)" ) + ": [0-9]+ \\[" +
		std::regex_replace( function, std::regex( R"([.^$|()\[\]{}*+?\\])" ), R"(\$&)" ) + "\\]";
}

}  // namespace kxtest

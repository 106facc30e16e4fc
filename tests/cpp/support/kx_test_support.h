// Helpers shared by the C++ tests.
#pragma once

#include <sys/types.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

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

// The line that follows `head` at the start of an error text (the message of a report whose
// tag and identifier line is `head`); "<unexpected: ...>" when the text does not start with it.
std::string lineAfter( const std::string &what, const std::string &head );

// The text as a regular expression that matches it literally.
inline std::string regexEscape( const std::string &text )
{
	return std::regex_replace( text, std::regex( R"([.^$|()\[\]{}*+?\\])" ), R"(\$&)" );
}

// Matches a location text "file: digits [function]".
inline std::string locationPattern( const std::string &file, const std::string &function )
{
	return regexEscape( file ) + ": [0-9]+ \\[" + regexEscape( function ) + "\\]";
}

// A scenario that a test runs in a fresh process of its own test program (see Child). It gets
// the arguments the test passed; its result is the process's exit code.
using ChildScenarioFn = int ( * )( const std::vector< std::string > &args );

// Registers a scenario under a name at load time.
struct ChildScenario
{
	ChildScenario( const char *name, ChildScenarioFn fn );
};

#define KX_CHILD_SCENARIO( name )                                                 \
	static int kxChildScenario_##name( const std::vector< std::string > &args ); \
	static const kxtest::ChildScenario kxChildScenarioReg_##name( #name, kxChildScenario_##name ); \
	static int kxChildScenario_##name( const std::vector< std::string > &args )

// For a server in a child scenario: prints `port` on a line of its own, then waits until the
// child's standard input ends (the test's Child closes it).
void portTellAndServe( int port );

// Whether this process was started as a child by kxtest::Child.
bool childRequested( int argc, char **argv );

// Runs the scenario named on the command line when this process was started as a child;
// returns -1 when it was not.
int childDispatch( int argc, char **argv );

// How a child starts: another copy of the test program, a working folder, environment changes.
struct ChildOptions
{
	std::string program;  // "" runs this test program
	std::string cwd;      // "" keeps the current folder
	std::vector< std::pair< std::string, std::string > > env;  // set
	std::vector< std::string > unsetEnv;
};

// Options of a child whose current folder is a new temporary folder (named after `tag`) holding
// "kx.json" with `config`.
ChildOptions configuredFolder( const std::string &tag, const std::string &config );

// A scenario running in a fresh process with its standard input and output on pipes.
class Child
{
public:
	Child( const std::string &scenario, const std::vector< std::string > &args = {}, const ChildOptions &options = {} );
	~Child();  // kills the process when it still runs
	Child( const Child & ) = delete;
	Child &operator=( const Child & ) = delete;

	pid_t pid() const { return m_pid; }

	// One line of its output without the line feed; "" at the end of its output.
	std::string lineRead();

	// Sends text to its input.
	void inputWrite( const std::string &text );

	// Closes its input, then waits for the end; its exit code, or 128 + the signal that ended it.
	int wait();

	// Its output up to the end, after what lineRead consumed.
	std::string outputRest();

private:
	pid_t m_pid = -1;
	int m_in = -1;
	int m_out = -1;
	std::string m_buffer;
	int m_status = -1;
};

}  // namespace kxtest

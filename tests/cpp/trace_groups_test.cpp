/*
 * Checks how a TraceGroupsRegistry parses its config file, copies the configured levels into the
 * variables registered with it and keeps its table of groups. The config lives in a file that
 * outlasts a test, so tests that depend on it write or remove it before the registry first reads
 * it, which happens in loadConfig() or at the first traceGroupAdd(). The registry stores pointers
 * to the callers' level variables, and the tests read results both from those variables and from
 * the registry's own tables.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/kx_trace_groups.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"

using KXTrace::TraceGroupsRegistry;

namespace
{

struct ConfigCase
{
	const char *label;
	const char *content;  // null: no file
	bool statistics;
	bool immediateFlush;
	// -1 stands for no group entry at all: a missing file and a file holding only switches or
	// unusable lines look the same here.
	long count;
	// Expected names and levels in file order; 0 to 3 mean none, basic, detailed and full.
	std::vector< std::pair< std::string, int > > entries;
};

std::unique_ptr< TraceGroupsRegistry > registryWithConfig( const char *content )
{
	// Null removes the file, because one left by an earlier case would be read instead.
	if( content )
		kxtest::traceConfigWrite( content );
	else
		kxtest::traceConfigRemove();
	auto registry = std::make_unique< TraceGroupsRegistry >();
	registry->loadConfig();
	return registry;
}

}  // namespace

TEST( TraceConfig, FileLinesAreParsedByTheirRules )
{
	// The case table keeps only a char pointer, so the long line needs a named string that lives
	// as long as the table.
	const std::string key70( 70, 'k' );
	const std::string longKeyLine = key70 + " = full\n";
	// Values must match a known word exactly after trimming: "basic\r" and "basic=full" match
	// nothing and give level 0, and "on" is no accepted switch value, so it turns an earlier "yes"
	// off again.
	const std::vector< ConfigCase > cases = {
		{ "no file", nullptr, false, false, -1, {} },
		{ "statistics switch only", "__TraceStatisticsEnable=1\n", true, false, -1, {} },
		{ "switch values", "__TraceStatisticsEnable = TRUE\n__TraceImmediateFlush=yes\n", true, true, -1, {} },
		{ "later switch overrides", "__TraceImmediateFlush=yes\n__TraceImmediateFlush=on\n", false, false, -1, {} },
		{ "special keys are case-sensitive", "__tracestatisticsenable = yes\n", false, false, 1,
			{ { "__tracestatisticsenable", 0 } } },
		{ "values are lower-cased, keys keep case", "coreRuntime = FULL\nA = Basic\nB=DeTaIlEd\n", false, false, 3,
			{ { "coreRuntime", 3 }, { "A", 1 }, { "B", 2 } } },
		{ "unknown and empty values switch off", "A = verbose\nB =\nC = none\n", false, false, 3,
			{ { "A", 0 }, { "B", 0 }, { "C", 0 } } },
		{ "blanks and tabs trimmed", " \tGroup \t=\t detailed \t\n", false, false, 1, { { "Group", 2 } } },
		{ "carriage return is kept", "Group = basic\r\n", false, false, 1, { { "Group", 0 } } },
		{ "comments", "# a = basic\n; b = basic\n// c = basic\n/d = basic\n", false, false, 1, { { "/d", 1 } } },
		{ "indented hash is no comment", "  # a = basic\n", false, false, 1, { { "# a", 1 } } },
		{ "short lines and lines without =", "x\n\nGroup\nGroup basic\n", false, false, -1, {} },
		{ "key is cut to 63 characters", longKeyLine.c_str(), false, false, 1,
			{ { key70.substr( 0, 63 ), 3 } } },
		{ "last line without line feed", "A = basic\nB = full", false, false, 2, { { "A", 1 }, { "B", 3 } } },
		{ "value keeps text after a second =", "A = basic=full\n", false, false, 1, { { "A", 0 } } },
	};

	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.label );
		const auto registry = registryWithConfig( c.content );
		EXPECT_EQ( registry->m_statisticsEnabled, c.statistics );
		EXPECT_EQ( registry->m_immediateFlushEnabled, c.immediateFlush );
		// This has to stop the test on a mismatch, since the loop below indexes m_config by the
		// expected entries.
		ASSERT_EQ( registry->m_configCount, c.count );
		for( size_t i = 0; i < c.entries.size(); i++ )
		{
			EXPECT_EQ( registry->m_config[ i ].m_name, c.entries[ i ].first );
			EXPECT_EQ( registry->m_config[ i ].m_level, c.entries[ i ].second );
		}
	}
}

TEST( TraceConfig, EntriesBeyondTheTableAreIgnored )
{
	std::string content;
	// Five entries more than the table takes: G0 to G999 are stored, G1000 to G1004 are skipped.
	// The switch comes last to show that a full table does not end the parsing.
	for( int i = 0; i < 1005; i++ )
		content += "G" + std::to_string( i ) + " = basic\n";
	content += "__TraceStatisticsEnable = yes\n";
	const auto registry = registryWithConfig( content.c_str() );
	EXPECT_EQ( registry->m_configCount, 1000 );
	EXPECT_STREQ( registry->m_config[ 999 ].m_name, "G999" );
	EXPECT_TRUE( registry->m_statisticsEnabled );
}

TEST( TraceConfig, AppliedToGroupsAsTheyRegister )
{
	kxtest::traceConfigWrite( "coreruntime = FULL\nCoreTaskRunner = Basic\ncoretaskrunner = Full\n#CoreModelZoo = full\n" );
	auto registry = std::make_unique< TraceGroupsRegistry >();
	// 7 and 5 are values the config never assigns, so an unwanted write to either variable would
	// show.
	unsigned runtime = 0, runner = 0, zoo = 7, other = 5;

	EXPECT_TRUE( registry->traceGroupAdd( &runtime, "CoreRuntime" ) );
	EXPECT_EQ( registry->m_configCount, 3 ) << "the first registration reads the file";
	EXPECT_TRUE( registry->traceGroupAdd( &runner, "CoreTaskRunner" ) );
	EXPECT_TRUE( registry->traceGroupAdd( &zoo, "CoreModelZoo" ) );
	EXPECT_TRUE( registry->traceGroupAdd( &other, "Other" ) );

	EXPECT_EQ( runtime, 3u ) << "names match ignoring case";
	EXPECT_EQ( runner, 1u ) << "the first matching entry wins";
	EXPECT_EQ( zoo, 7u ) << "a commented line configures nothing";
	EXPECT_EQ( other, 5u ) << "an unnamed group keeps its level";
	ASSERT_EQ( registry->m_groupCount, 4u );
	EXPECT_STREQ( registry->m_groups[ 1 ].m_name, "CoreTaskRunner" );
	EXPECT_EQ( registry->m_groups[ 1 ].m_level, &runner );
}

TEST( TraceConfig, MissingFileIsLookedForOnce )
{
	kxtest::traceConfigRemove();
	auto registry = std::make_unique< TraceGroupsRegistry >();
	unsigned a = 0, b = 0;
	registry->traceGroupAdd( &a, "A" );
	EXPECT_EQ( registry->m_configCount, -1 );
	// The first registration has already looked for the file, so B stays at 0 although the file
	// now names it.
	kxtest::traceConfigWrite( "B = full\n" );
	registry->traceGroupAdd( &b, "B" );
	EXPECT_EQ( b, 0u ) << "a file that appears later takes effect only in a new registry";
}

TEST( TraceGroups, RegistryHoldsAThousandGroups )
{
	kxtest::traceConfigWrite( "G1000 = full\n" );
	auto registry = std::make_unique< TraceGroupsRegistry >();
	// Sized up front because the registry keeps the addresses of the elements; a growing vector
	// would move them.
	std::vector< unsigned > levels( 1001, 0 );
	std::vector< std::string > names;
	// All names are built before the first c_str() is taken, as push_back may move the strings and
	// leave earlier pointers dangling.
	for( int i = 0; i < 1001; i++ )
		names.push_back( "G" + std::to_string( i ) );
	for( int i = 0; i < 1000; i++ )
		EXPECT_TRUE( registry->traceGroupAdd( &levels[ i ], names[ i ].c_str() ) );
	// The config names G1000 as full, so its level would become 3 if the refused registration
	// still applied the config.
	EXPECT_FALSE( registry->traceGroupAdd( &levels[ 1000 ], names[ 1000 ].c_str() ) );
	EXPECT_EQ( registry->m_groupCount, 1000u );
	EXPECT_EQ( levels[ 1000 ], 0u ) << "a group left out is not configured";
}

TEST( TraceGroups, ApplySetsNamedGroupsAndSwitchesOthersOff )
{
	kxtest::traceConfigRemove();
	auto registry = std::make_unique< TraceGroupsRegistry >();
	unsigned runner = 3, runtime = 2, zoo = 1;
	registry->traceGroupAdd( &runner, "CoreTaskRunner" );
	registry->traceGroupAdd( &runtime, "CoreRuntime" );
	registry->traceGroupAdd( &zoo, "CoreModelZoo" );

	// The first match wins, ignoring case, so the runner gets 2 and not 3. The unknown name is
	// skipped, and the two groups not listed drop from 2 and 1 to 0.
	registry->traceGroupsApply( { { "coretaskrunner", 2 }, { "CoreTaskRunner", 3 }, { "NoSuchGroup", 1 } } );
	EXPECT_EQ( runner, 2u );
	EXPECT_EQ( runtime, 0u );
	EXPECT_EQ( zoo, 0u );

	registry->traceGroupsApply( {} );
	EXPECT_EQ( runner, 0u );
}

TEST( TraceGroups, RemoveMovesTheLastGroupIntoThePlace )
{
	auto registry = std::make_unique< TraceGroupsRegistry >();
	unsigned levels[ 10 ] = {};
	const char *names[ 10 ] = { "G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8", "G9" };
	for( int i = 0; i < 10; i++ )
		registry->traceGroupAdd( &levels[ i ], names[ i ] );

	// Removal fills slot 3 with the last entry, slot 9, instead of shifting the rest. Order is not
	// kept, and an index from traceGroupFind() may mean another group after a removal.
	const size_t at = registry->traceGroupFind( &levels[ 3 ], "G3" );
	ASSERT_EQ( at, 3u );
	registry->traceGroupRemove( at );
	EXPECT_EQ( registry->m_groupCount, 9u );
	EXPECT_STREQ( registry->m_groups[ 3 ].m_name, "G9" );
	EXPECT_EQ( registry->m_groups[ 3 ].m_level, &levels[ 9 ] );

	// The name G4 is registered, but with another variable, so the search fails and returns
	// kMaxGroups as its "not found" value.
	unsigned otherVariable = 0;
	EXPECT_EQ( registry->traceGroupFind( &otherVariable, "G4" ), TraceGroupsRegistry::kMaxGroups )
		<< "a group is found by its variable and its name together";
}

TEST( TraceGroups, LevelNamesAndListingLines )
{
	const std::vector< std::pair< unsigned, const char * > > names = {
		{ 0, "None" }, { 1, "Basic" }, { 2, "Detailed" }, { 3, "Full" }, { 4, "None" }, { 1000, "None" } };
	for( const auto &n : names )
		EXPECT_STREQ( KXTrace::traceLevelName( n.first ), n.second ) << n.first;

	// Short names are padded so that the equals signs line up; a name wider than the column is
	// written whole and pushes the sign to the right.
	EXPECT_EQ( KXTrace::traceGroupLine( "CoreRuntime", 2 ), "  CoreRuntime                      = Detailed\n" );
	const std::string longName( 40, 'x' );
	EXPECT_EQ( KXTrace::traceGroupLine( longName.c_str(), 3 ), "  " + longName + " = Full\n" );
}

TEST( TraceGroups, NamesCompareIgnoringAsciiCase )
{
	EXPECT_TRUE( KXTrace::traceNamesEqualNoCase( "CoreRuntime", "cOREruntime" ) );
	// One string is a prefix of the other, once on each side, so a comparison that stops at the
	// end of either string would fail here.
	EXPECT_FALSE( KXTrace::traceNamesEqualNoCase( "CoreRuntime", "CoreRuntim" ) );
	EXPECT_FALSE( KXTrace::traceNamesEqualNoCase( "Core", "CoreRuntime" ) );
	EXPECT_TRUE( KXTrace::traceNamesEqualNoCase( "", "" ) );
}

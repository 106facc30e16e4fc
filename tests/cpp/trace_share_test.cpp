/*
 * Checks how one module's trace facility is lent to plug-ins loaded with dlopen, and how errors
 * and warnings enter the trace. manageTracingFacility swaps the facility a module uses and returns
 * the previous one; KX::tracingConfigure attaches a loaded library to this module's facility or
 * detaches it. The plug-in tests install a private facility through SubstituteFacility, attach,
 * trace or only register groups, and detach. Order matters: the plug-in's functions may run only
 * while it is loaded, and a trace file is compared only after a flush or a wait, since a writer
 * thread fills it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_file_logger.h"
#include "Utilities/kx_trace.h"
#include "support/kx_test_support.h"
#include "support/kx_trace_test_support.h"
#include "../plugins/kx_trace_test_plugin.h"

using KXTrace::TracingFacility;

KX_TRACE_GROUP( ShareTestGroup );

namespace
{

const std::string kPluginDir = KX_TEST_PLUGIN_DIR;
const std::string kTracingPlugin = kPluginDir + "/kx_trace_test_plugin.kxp";
const std::string kPlainPlugin = kPluginDir + "/kx_plain_test_plugin.kxp";

using ManageFn = TracingFacility *( * )( TracingFacility * );

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa". The part must not be empty, or every position would count.
size_t occurrences( const std::string &text, const std::string &part )
{
	size_t count = 0;
	for( size_t at = text.find( part ); at != std::string::npos; at = text.find( part, at + 1 ) )
		count++;
	return count;
}

// Compares names exactly, case included, and returns a count rather than a flag so that a group
// registered twice shows up as 2.
size_t groupCount( TracingFacility &facility, const std::string &name )
{
	const auto groups = facility.traceGroupsGet();
	return static_cast< size_t >( std::count_if(
		groups.begin(), groups.end(), [ & ]( const auto &group ) { return group.first == name; } ) );
}

unsigned groupLevel( TracingFacility &facility, const std::string &name )
{
	for( const auto &group : facility.traceGroupsGet() )
		if( group.first == name )
			return group.second;
	// 99 differs from each level the tests compare with, so a missing group fails the check
	// instead of passing for one that is switched off (0).
	return 99;
}

// A private facility installed as this module's facility for the length of a test.
class SubstituteFacility
{
public:
	SubstituteFacility() : m_facility( kxtest::facilityMake() ) { manageTracingFacility( m_facility.get() ); }
	// The body runs before m_facility is destroyed, so the module stops using the facility while
	// it still exists. After end() the marker is passed again with no substitute installed.
	~SubstituteFacility() { manageTracingFacility( KXTrace::facilityRemoveMarker() ); }
	TracingFacility &operator*() { return *m_facility; }
	TracingFacility *operator->() { return m_facility.get(); }
	TracingFacility *get() { return m_facility.get(); }
	// Ends the facility early (its destructor writes what is pending); the substitute is removed first.
	void end()
	{
		manageTracingFacility( KXTrace::facilityRemoveMarker() );
		m_facility.reset();
	}

private:
	std::unique_ptr< TracingFacility > m_facility;
};

}  // namespace

TEST( TraceShare, SubstituteInstallAndRemove )
{
	// A null argument only asks which facility is in use; the second call returning the same
	// pointer shows that nothing was replaced.
	TracingFacility *own = manageTracingFacility( nullptr );
	ASSERT_NE( own, nullptr );
	EXPECT_EQ( manageTracingFacility( nullptr ), own );

	auto other = kxtest::facilityMake();
	EXPECT_EQ( manageTracingFacility( other.get() ), own ) << "returns the facility in use before the call";
	EXPECT_EQ( manageTracingFacility( nullptr ), other.get() );
	EXPECT_EQ( manageTracingFacility( KXTrace::facilityRemoveMarker() ), other.get() );
	EXPECT_EQ( manageTracingFacility( nullptr ), own );
	EXPECT_TRUE( own->traceFileIsOwn() );
}

TEST( TraceShare, GroupsRegisterAtLoadOncePerModule )
{
	TracingFacility &own = *manageTracingFacility( nullptr );
	EXPECT_EQ( groupCount( own, "ShareTestGroup" ), 1u );
	EXPECT_EQ( groupCount( own, "LegacyTrace" ), 1u );
	EXPECT_EQ( groupLevel( own, "ShareTestGroup" ), 0u );
	EXPECT_TRUE( __kx_trace_registered_ShareTestGroup );
}

TEST( TraceShare, ErrorsAreTracedAsLevelZeroMessages )
{
	SubstituteFacility facility;
	// "extra" is passed but does not appear in the expected record, and the %s and %d stay as
	// written: the message is not expanded as a format here. errorAdd throws after tracing,
	// whereas warningAdd returns.
	EXPECT_THROW( KX::ErrorHandling::errorAdd(
					  KX_LOCATION, KX::ErrorType::Error, KX::KXErrorID::ParseError, "bad %s and %d kept", "extra" ),
		KXException );
	KX::ErrorHandling::warningAdd( KX_LOCATION, KX::KXErrorID::Timeout, "slow" );
	EXPECT_TRUE( facility->writerRuns() ) << "a level-0 record starts the writer";

	// Level-0 records make the writer flush: the lines reach the file without a request.
	const std::string path = facility->traceFilePathGet();
	std::string text;
	// The warning is the later of the two records, so once it can be read the error's record is in
	// the file as well and the count of 2 holds. The text lives outside the lambda so that a
	// failure prints the last read.
	ASSERT_TRUE( kxtest::waitUntil( [ & ] {
		text = kxtest::fileRead( path );
		return text.find( "[WARNING]" ) != std::string::npos;
	} ) ) << text;
	const auto records = kxtest::traceRecordLines( text );
	ASSERT_EQ( records.size(), 2u ) << text;
	// googletest builds the class name from the suite and test names and puts the body in
	// TestBody; renaming this test means changing this string too.
	const std::string location =
		kxtest::locationPattern( "trace_share_test.cpp", "TraceShare_ErrorsAreTracedAsLevelZeroMessages_Test::TestBody" );
	EXPECT_TRUE( std::regex_search(
		records[ 0 ], std::regex( "\\] AA \\[0\\] - \\[ERROR\\]: bad %s and %d kept \\| " + location + "$" ) ) )
		<< records[ 0 ];
	EXPECT_TRUE( std::regex_search( records[ 1 ], std::regex( "\\] AA \\[0\\] - \\[WARNING\\]: slow \\| " + location + "$" ) ) )
		<< records[ 1 ];
}

TEST( TraceShare, PluginAttachAndDetach )
{
	// Group names match whatever their case: pluginGAMMA sets PluginGamma to level 1. Detailed
	// gives PluginAlpha level 2, and PluginBeta, which is not listed, stays at 0.
	kxtest::traceConfigWrite( "PluginAlpha = Detailed\npluginGAMMA = basic\n__TraceStatisticsEnable = yes\n" );
	SubstituteFacility facility;
	unsigned hostLevel = 0;
	facility->traceGroupAdd( &hostLevel, "HostGroup" );

	void *handle = dlopen( kTracingPlugin.c_str(), RTLD_NOW | RTLD_LOCAL );
	ASSERT_NE( handle, nullptr ) << dlerror();
	const auto pluginManage = reinterpret_cast< ManageFn >( dlsym( handle, "manageTracingFacility" ) );
	const auto pluginWork = reinterpret_cast< PluginWorkFn >( dlsym( handle, "pluginWork" ) );
	const auto pluginLeaveOpen = reinterpret_cast< PluginScopeLeaveOpenFn >( dlsym( handle, "pluginScopeLeaveOpen" ) );
	ASSERT_TRUE( pluginManage && pluginWork && pluginLeaveOpen );
	TracingFacility *pluginOwn = pluginManage( nullptr );
	ASSERT_NE( pluginOwn, facility.get() );
	// Taken before the attach, as the base for the later sums: 1 host group plus 4 from the
	// plug-in makes 5, also after a second attach.
	const size_t pluginGroups = pluginOwn->m_groupCount;
	EXPECT_EQ( pluginGroups, 4u ) << "PluginAlpha, PluginBeta, PluginGamma, LegacyTrace: each once per library";

	KX::SharedLibraryHandler library{ handle, kTracingPlugin.c_str() };
	KX::tracingConfigure( library, true );
	EXPECT_EQ( pluginManage( nullptr ), facility.get() ) << "the plug-in traces into this module's facility";
	EXPECT_EQ( facility->m_groupCount, 1 + pluginGroups );
	EXPECT_EQ( groupCount( *facility, "PluginAlpha" ), 1u );
	EXPECT_EQ( groupLevel( *facility, "PluginAlpha" ), 2u );
	EXPECT_EQ( groupLevel( *facility, "PluginGamma" ), 1u );
	EXPECT_EQ( groupLevel( *facility, "PluginBeta" ), 0u );

	KX::tracingConfigure( library, true );
	EXPECT_EQ( facility->m_groupCount, 1 + pluginGroups ) << "a second attach adds nothing";

	pluginWork();
	pluginLeaveOpen();

	KX::SharedLibraryHandler detaching{ handle, "" };
	KX::tracingConfigure( detaching, false );
	EXPECT_EQ( pluginManage( nullptr ), pluginOwn ) << "the plug-in has its own facility back";
	ASSERT_EQ( facility->m_groupCount, 1u );
	EXPECT_STREQ( facility->m_groups[ 0 ].m_name, "HostGroup" );
	// Kept now because the reopen below moves on to another file, while the plug-in's records are
	// in this one.
	const std::string firstPath = facility->traceFilePathGet();

	ASSERT_EQ( dlclose( handle ), 0 );
	// A zero from dlclose does not prove that the library left memory. RTLD_NOLOAD loads nothing
	// and returns a handle only if it is still resident, so null confirms the unload.
	ASSERT_EQ( dlopen( kTracingPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD ), nullptr ) << "the plug-in was not unloaded";

	// From here on nothing of the plug-in may be read: the open scope it left on this thread meets
	// a host exit, and the statistics of its scopes are written when the file closes.
	facility->traceDo( TracingFacility::TypeExit, "Host::exit", 1 );
	facility->flushAndWait();
	facility->reopenAndWait();
	facility.end();

	const std::string text = kxtest::fileRead( firstPath );
	EXPECT_EQ( occurrences( text, "Loading plugins" ), 1u ) << text;
	EXPECT_NE( text.find( "- Loading plugins: \n\nEnabled trace groups from plugin 'kx_trace_test_plugin':\n" ),
		std::string::npos )
		<< text;
	EXPECT_NE( text.find( "\n  PluginAlpha                      = Detailed\n" ), std::string::npos );
	EXPECT_NE( text.find( "\n  PluginGamma                      = Basic\n" ), std::string::npos );
	EXPECT_EQ( text.find( "PluginBeta" ), std::string::npos ) << "groups that are off are not listed";

	const auto records = kxtest::traceRecordLines( text );
	const std::vector< std::string > expected = {
		"\\[0\\] - Loading plugins: $",
		"\\[1\\] / Plugin::work: step 1$",
		"\\[2\\]  - Plugin::detail: value 42$",
		"\\[1\\]  - Plugin::note: text kept in the plug-in$",
		"\\[1\\] \\\\ Plugin::work  <-- [0-9.]+ usec$",
		"\\[1\\] / Plugin::leftOpen$",
		"\\[1\\] \\?\\\\ Host::exit$",
	};
	ASSERT_EQ( records.size(), expected.size() ) << text;
	for( size_t i = 0; i < expected.size(); i++ )
		EXPECT_TRUE( std::regex_search( records[ i ], std::regex( expected[ i ] ) ) ) << records[ i ];
	// The line reads shortest < average/count < longest; /1 says that Plugin::work ended once. The
	// name is written here although the plug-in was unloaded before the file closed.
	EXPECT_TRUE( std::regex_search( text, std::regex( "\nPlugin::work = \\[[^\n]+/1 < [^\n]+\\] usec\n" ) ) ) << text;
}

TEST( TraceShare, PluginWithoutEnabledGroupsAttachesSilently )
{
	kxtest::traceConfigWrite( "HostGroup = full\n" );
	SubstituteFacility facility;
	void *handle = dlopen( kTracingPlugin.c_str(), RTLD_NOW | RTLD_LOCAL );
	ASSERT_NE( handle, nullptr ) << dlerror();

	KX::SharedLibraryHandler library{ handle, kTracingPlugin.c_str() };
	KX::tracingConfigure( library, true );
	EXPECT_EQ( facility->m_groupCount, 4u );
	EXPECT_EQ( facility->m_writeIdx.m_record.load(), 0u ) << "no message, no record";
	EXPECT_FALSE( facility->writerRuns() );

	// The host registers a group of its own after the plug-in: detaching leaves it.
	unsigned hostLevel = 0;
	// Added behind the plug-in's four, it starts as the fifth entry; after the detach it must have
	// moved to index 0 with its level 3, from "full", unchanged.
	facility->traceGroupAdd( &hostLevel, "HostGroup" );
	KX::SharedLibraryHandler detaching{ handle, "" };
	KX::tracingConfigure( detaching, false );
	ASSERT_EQ( facility->m_groupCount, 1u );
	EXPECT_STREQ( facility->m_groups[ 0 ].m_name, "HostGroup" );
	EXPECT_EQ( hostLevel, 3u );
	EXPECT_FALSE( facility->writerRuns() ) << "nothing pending: detaching starts no writer";
	dlclose( handle );
}

// The plug-in's first level-0 record starts this module's writer: the thread and the file are this
// module's, and both outlive the plug-in.
TEST( TraceShare, PluginRecordStartsTheWriterOfTheModule )
{
	kxtest::traceConfigRemove();
	SubstituteFacility facility;
	void *handle = dlopen( kTracingPlugin.c_str(), RTLD_NOW | RTLD_LOCAL );
	ASSERT_NE( handle, nullptr ) << dlerror();
	const auto pluginWarn = reinterpret_cast< PluginWarnFn >( dlsym( handle, "pluginWarn" ) );
	ASSERT_NE( pluginWarn, nullptr );
	KX::SharedLibraryHandler library{ handle, kTracingPlugin.c_str() };
	KX::tracingConfigure( library, true );
	ASSERT_FALSE( facility->writerRuns() );

	pluginWarn();
	EXPECT_TRUE( facility->writerRuns() );
	const std::string path = facility->traceFilePathGet();
	std::string stem;
	KX::FileHelper::module_path( nullptr, &stem, false );
	// rfind with position 0 tests for a prefix; the added dot keeps a longer module name with the
	// same beginning from matching.
	EXPECT_EQ( std::filesystem::path( path ).filename().string().rfind( stem + ".", 0 ), 0u )
		<< "named after this module: " << path;

	KX::SharedLibraryHandler detaching{ handle, "" };
	KX::tracingConfigure( detaching, false );
	ASSERT_EQ( dlclose( handle ), 0 );
	ASSERT_EQ( dlopen( kTracingPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD ), nullptr );

	facility->traceDo( TracingFacility::TypeMessage, "Host::after", 1 );
	facility->flushAndWait();
	const auto records = kxtest::traceRecordLines( kxtest::fileRead( path ) );
	ASSERT_EQ( records.size(), 2u );
	EXPECT_NE( records[ 0 ].find( "[0] - [WARNING]: plug-in warning | " ), std::string::npos ) << records[ 0 ];
	EXPECT_NE( records[ 1 ].find( "- Host::after" ), std::string::npos );
}

TEST( TraceShare, LibrariesWithoutTheFunctionOrHandle )
{
	SubstituteFacility facility;
	auto &logger = KX::FileLogger::get_FileLogger();
	// The logger may have no file yet; its path is then empty and the log counts as empty text.
	// Comparing before and after shows that a null handle logs nothing on attach or detach.
	const std::string logBefore = logger.pathGet().empty() ? "" : kxtest::fileRead( logger.pathGet() );

	KX::SharedLibraryHandler none{ nullptr, "nothing.kxp" };
	KX::tracingConfigure( none, true );
	KX::tracingConfigure( none, false );
	EXPECT_EQ( logger.pathGet().empty() ? "" : kxtest::fileRead( logger.pathGet() ), logBefore );

	void *handle = dlopen( kPlainPlugin.c_str(), RTLD_NOW | RTLD_LOCAL );
	ASSERT_NE( handle, nullptr ) << dlerror();
	KX::SharedLibraryHandler plain{ handle, kPlainPlugin.c_str() };
	KX::tracingConfigure( plain, true );
	const std::string log = kxtest::fileRead( logger.pathGet() );
	// The whole log is searched, not just what this test added, so the expected 1 assumes that the
	// message was not logged earlier for this library.
	EXPECT_EQ(
		occurrences( log, "Failed to load function 'manageTracingFacility' from plugin '" + kPlainPlugin + "'\n" ), 1u )
		<< log;
	EXPECT_EQ( facility->m_groupCount, 0u );
	dlclose( handle );
}

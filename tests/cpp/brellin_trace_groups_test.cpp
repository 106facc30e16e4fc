// The trace groups module Brellin registers when it is loaded, read from its own tracing facility
// (same sources, same layout) after loading the module file without importing it.
#include <Python.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Utilities/kx_trace_share.h"

namespace
{

std::string brellinFile()
{
	std::error_code ec;
	for( const auto &entry : std::filesystem::directory_iterator( KX_PYTHON_OUT, ec ) )
		if( entry.path().filename().string().rfind( "Brellin.", 0 ) == 0 && entry.path().extension() == ".so" )
			return entry.path().string();
	return "";
}

}  // namespace

TEST( BrellinTraceGroups, PresentAtLoad )
{
	const std::string file = brellinFile();
	if( file.empty() )
		GTEST_SKIP() << "no Brellin module in " << KX_PYTHON_OUT;
	// The module takes the interpreter's symbols from the process: make libpython's global.
	Dl_info python{};
	ASSERT_NE( dladdr( reinterpret_cast< void * >( &Py_IsInitialized ), &python ), 0 );
	ASSERT_NE( dlopen( python.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD ), nullptr ) << dlerror();
	void *module = dlopen( file.c_str(), RTLD_NOW | RTLD_LOCAL );
	ASSERT_NE( module, nullptr ) << dlerror();
	using Manage = KXTrace::TracingFacility *( * ) ( KXTrace::TracingFacility * );
	const auto manage = reinterpret_cast< Manage >( dlsym( module, "manageTracingFacility" ) );
	ASSERT_NE( manage, nullptr ) << dlerror();
	KXTrace::TracingFacility *facility = manage( nullptr );
	ASSERT_NE( facility, ::manageTracingFacility( nullptr ) );

	std::set< std::string > groups;
	for( const auto &group : facility->traceGroupsGet() )
		groups.insert( group.first );
	const std::set< std::string > expected = { "LegacyTrace", "AIModel", "BrellinAsio", "BrellinHttp", "easywsclient" };
	EXPECT_EQ( groups, expected );
}

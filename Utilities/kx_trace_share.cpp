#include "Utilities/kx_trace_share.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "Utilities/kx_file_logger.h"
#include "Utilities/kx_fork_guard.h"
#include "Utilities/kx_trace.h"

namespace
{

std::atomic< KXTrace::TracingFacility * > s_substitute{ nullptr };

}  // namespace

extern "C" KXTrace::TracingFacility *manageTracingFacility( KXTrace::TracingFacility *facility )
{
	static KXTrace::TracingFacility s_own;
	[[maybe_unused]] static const bool guarded = KX::ForkGuard::childAction(
		[]( void *own ) { static_cast< KXTrace::TracingFacility * >( own )->forkChildRenew(); }, &s_own );
	KXTrace::TracingFacility *substitute = s_substitute.load( std::memory_order_acquire );
	KXTrace::TracingFacility *inUse = substitute ? substitute : &s_own;
	if( facility == KXTrace::facilityRemoveMarker() )
		s_substitute.store( nullptr, std::memory_order_release );
	else if( facility )
		s_substitute.store( facility, std::memory_order_release );
	return inUse;
}

// Registered by both modules; no trace point of the system uses it.
KX_TRACE_GROUP( LegacyTrace );

namespace KXTrace
{

bool traceGroupRegister( unsigned *level, bool *registered, const char *name )
{
	if( *registered )
		return true;
	*registered = true;
	try
	{
		manageTracingFacility( nullptr )->traceGroupAdd( level, name );
	}
	catch( ... )
	{
		// A group that cannot be registered stays at level None.
	}
	return true;
}

}  // namespace KXTrace

namespace KX
{

namespace
{

using ManageFn = KXTrace::TracingFacility *( * )( KXTrace::TracingFacility * );

// Merges the plug-in's groups into `own`; returns the listing of the merged groups that are on.
std::string pluginGroupsAttach( KXTrace::TracingFacility &own, const KXTrace::TracingFacility &plugin )
{
	std::string listing;
	for( size_t g = 0; g < plugin.m_groupCount; g++ )
	{
		const auto &group = plugin.m_groups[ g ];
		if( own.traceGroupFind( group.m_level, group.m_name ) != KXTrace::TraceGroupsRegistry::kMaxGroups )
			continue;
		own.traceGroupAdd( group.m_level, group.m_name );
		if( *group.m_level != 0 )
			listing += KXTrace::traceGroupLine( group.m_name, *group.m_level );
	}
	return listing;
}

void pluginGroupsDetach( KXTrace::TracingFacility &own, const KXTrace::TracingFacility &plugin )
{
	for( size_t g = 0; g < plugin.m_groupCount; g++ )
	{
		const auto &group = plugin.m_groups[ g ];
		own.traceGroupRemove( own.traceGroupFind( group.m_level, group.m_name ) );
	}
}

}  // namespace

void tracingConfigure( SharedLibraryHandler &library, bool attach )
{
	if( !library.handle )
		return;
	const char *functionName = "manageTracingFacility";
	const auto manage = reinterpret_cast< ManageFn >( dlsym( library.handle, functionName ) );
	if( !manage )
	{
		try
		{
			const std::string line = fmt::format(
				"Failed to load function '{}' from plugin '{}'\n", functionName, library.path ? library.path : "" );
			FileLogger::get_FileLogger()._log( "%s", line.c_str() );
		}
		catch( ... )
		{
			// An error log that cannot be opened changes nothing here.
		}
		return;
	}

	KXTrace::TracingFacility *own = manageTracingFacility( nullptr );
	KXTrace::TracingFacility *plugin;
	if( attach )
		plugin = manage( own );
	else
	{
		manage( KXTrace::facilityRemoveMarker() );
		plugin = manage( KXTrace::facilityRemoveMarker() );
		// Records of the plug-in point at its names and texts: write them out before it is closed.
		if( own->recordsPending() )
			own->flushAndWait();
	}
	if( plugin == own || !plugin )
		return;

	std::string listing;
	{
		// The writer reads the registry for a file header.
		std::lock_guard< std::mutex > lock( own->m_mutex );
		if( attach )
			listing = pluginGroupsAttach( *own, *plugin );
		else
			pluginGroupsDetach( *own, *plugin );
	}

	if( attach && !listing.empty() )
	{
		const std::string stem = std::filesystem::path( library.path ? library.path : "" ).stem().string();
		own->tracePrintfDo( KXTrace::TracingFacility::TypeMessage, "Loading plugins", 0,
			"\n\nEnabled trace groups from plugin '%s':\n%s", stem.c_str(), listing.c_str() );
	}
}

}  // namespace KX

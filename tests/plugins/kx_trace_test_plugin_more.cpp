// A second unit of the plug-in that defines PluginAlpha too: the group stays one per library.
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( PluginAlpha );
KX_TRACE_GROUP( PluginGamma );

void pluginNote()
{
	if( __kx_trace_PluginGamma >= 1 )
		manageTracingFacility( nullptr )->traceDo(
			KXTrace::TracingFacility::TypeMessage, "Plugin::note", 1, "text kept in the plug-in" );
}

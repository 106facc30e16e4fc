/*
 * Gives the loading test three exported calls that trace at levels 1 and 2, leave a scope open and
 * raise a warning.
 */
#include "kx_trace_test_plugin.h"

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( PluginAlpha );
KX_TRACE_GROUP( PluginBeta );

void pluginNote();

KX_TEST_PLUGIN_EXPORT void pluginWork()
{
	KX_TRACE_SCOPE( PluginAlpha, 1, "Plugin::work", "step %d", 1 );
	KX_TRACE_MESSAGE( PluginAlpha, 2, "Plugin::detail", "value %d", 42 );
	pluginNote();
}

KX_TEST_PLUGIN_EXPORT void pluginScopeLeaveOpen()
{
	const unsigned level = __kx_trace_PluginAlpha;
	{
		KX_TRACE_SCOPE( PluginAlpha, 1, "Plugin::leftOpen" );
		__kx_trace_PluginAlpha = 0;
	}
	// Restored after the inner brace, because the scope's end must still see level 0.
	__kx_trace_PluginAlpha = level;
}

KX_TEST_PLUGIN_EXPORT void pluginWarn()
{
	KX::ErrorHandling::warningAdd( KX_LOCATION, KX::KXErrorID::Timeout, "plug-in warning" );
}

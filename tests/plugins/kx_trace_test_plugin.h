// Functions of the tracing test plug-in, looked up by name with dlsym.
#pragma once

#define KX_TEST_PLUGIN_EXPORT extern "C" __attribute__( ( visibility( "default" ) ) )

// Traces through the facility in use: a scope "Plugin::work" (PluginAlpha, level 1) holding a
// formatted message "Plugin::detail" (PluginAlpha, level 2) and a message "Plugin::note" whose
// text is a string of the plug-in (PluginGamma, level 1).
using PluginWorkFn = void ( * )();

// Records the entry of scope "Plugin::leftOpen" (PluginAlpha, level 1) and switches the group off
// before the scope ends, so its exit is not recorded.
using PluginScopeLeaveOpenFn = void ( * )();

// Reports the warning "plug-in warning" through the plug-in's own error handler, which traces it
// as a level-0 message into the facility in use.
using PluginWarnFn = void ( * )();

// Tracing for the units of a module: trace groups and trace points.
#pragma once

#include "Utilities/kx_trace_share.h"

// Defines trace group `group` for this module and registers it at load. Use at global scope in
// every unit that traces into the group: the level variable __kx_trace_<group> is one per module.
#define KX_TRACE_GROUP( group )                                                                        \
	inline unsigned __kx_trace_##group = 0;                                                            \
	inline bool __kx_trace_registered_##group = false;                                                 \
	[[maybe_unused]] static const bool __kx_trace_registration_##group =                               \
		KXTrace::traceGroupRegister( &__kx_trace_##group, &__kx_trace_registered_##group, #group )

#define KX_TRACE_CONCAT_IMPL( a, b ) a##b
#define KX_TRACE_CONCAT( a, b ) KX_TRACE_CONCAT_IMPL( a, b )

// Traces the enclosing scope (entry now, exit at its end) when `group` is at least at `level`;
// an optional format and its arguments describe the call.
#define KX_TRACE_SCOPE( group, level, name, ... )                                                      \
	KXTrace::Tracer KX_TRACE_CONCAT( __kx_tracer_, __LINE__ )(                                         \
		manageTracingFacility( nullptr ), &__kx_trace_##group, name, level, ##__VA_ARGS__ )

// Records a message with a formatted text when `group` is at least at `level`.
#define KX_TRACE_MESSAGE( group, level, name, format, ... )                                            \
	do                                                                                                 \
	{                                                                                                  \
		if( __kx_trace_##group >= static_cast< unsigned >( level ) )                                   \
			manageTracingFacility( nullptr )->tracePrintfDo(                                           \
				KXTrace::TracingFacility::TypeMessage, name, level, format, ##__VA_ARGS__ );           \
	} while( 0 )

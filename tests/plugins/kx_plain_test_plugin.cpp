// A plug-in library without tracing.
extern "C" __attribute__( ( visibility( "default" ) ) ) int plainPluginValue()
{
	return 7;
}

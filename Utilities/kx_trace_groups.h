// Trace groups: the module's list of group level variables and the trace configuration file.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace KXTrace
{

// Trace levels stored in a group's level variable and in every trace record.
enum TraceLevel : unsigned { LevelNone = 0, LevelBasic = 1, LevelDetailed = 2, LevelFull = 3 };

// "None", "Basic", "Detailed" or "Full"; "None" for any other value.
const char *traceLevelName( unsigned level );

// ASCII comparison of two whole texts ignoring letter case.
bool traceNamesEqualNoCase( const char *a, const char *b );

// One listing line of an enabled group: "  ", the name padded to 32 characters, " = ", the level name.
std::string traceGroupLine( const char *name, unsigned level );

// Group name and level pairs, as read and set by the trace management.
using TraceGroupLevels = std::vector< std::pair< std::string, unsigned > >;

// The registered trace groups of a module and the configuration read from "kx_trace.ini".
// Plug-ins built from the same sources share this layout: their groups are read field by field.
class TraceGroupsRegistry
{
public:
	static constexpr size_t kMaxGroups = 1000;
	static constexpr size_t kMaxConfigEntries = 1000;
	static constexpr size_t kConfigNameSize = 64;  // 63 characters and the NUL

	struct TraceGroup
	{
		unsigned *m_level;   // the group's level variable, owned by the registering code
		const char *m_name;  // lives as long as the registering module
	};

	struct ConfigEntry
	{
		int m_level;
		char m_name[ kConfigNameSize ];
	};

	bool m_statisticsEnabled = false;
	bool m_immediateFlushEnabled = false;
	size_t m_groupCount = 0;
	TraceGroup m_groups[ kMaxGroups ] = {};
	ConfigEntry m_config[ kMaxConfigEntries ] = {};
	long m_configCount = 0;  // 0: not read yet; -1: read, no group entry

	// Path of the trace configuration file.
	static std::string configPathGet();

	// Reads the configuration file into the entries and the two flags; a missing file gives
	// a configuration count of -1. Never throws.
	void loadConfig();

	// Sets group `index` from the first configuration entry naming it (ignoring case),
	// reading the file first when it was not read yet.
	void applyConfig( size_t index );

	// Adds a group and applies the configuration to it; false (and nothing changed) when
	// the registry already holds kMaxGroups groups.
	bool traceGroupAdd( unsigned *level, const char *name );

	// Sets every registered group to the level of the first pair naming it (ignoring case),
	// or to None when no pair names it.
	void traceGroupsApply( const TraceGroupLevels &levels );

	// Removes group `index`: the last group takes its place.
	void traceGroupRemove( size_t index );

	// Index of the group with this level variable and this name text; kMaxGroups when none.
	size_t traceGroupFind( const unsigned *level, const char *name ) const;

private:
	// Treats one line of the configuration file.
	void configLineParse( const std::string &line );
};

}  // namespace KXTrace

/*
 * Fills the level variables of registered trace groups from the lines of kx_trace.ini. Adding a
 * group triggers loadConfig if the file was not read yet; configLineParse then stores its entries
 * and switches in the registry, and later groups are matched against those without another read.
 * Groups lie in a fixed array with a count, so a removal can change which group an index means.
 * Nothing here locks; that is left to the callers.
 */
#include "Utilities/kx_trace_groups.h"

#include <cstring>
#include <fstream>

#include "Utilities/kx_file_helper.h"

namespace KXTrace
{

namespace
{

char asciiLower( char c )
{
	return ( c >= 'A' && c <= 'Z' ) ? static_cast< char >( c - 'A' + 'a' ) : c;
}

// The text without leading and trailing blanks and tabs (no other white space).
std::string blanksTrim( const std::string &text )
{
	const auto first = text.find_first_not_of( " \t" );
	if( first == std::string::npos )
		return "";
	const auto last = text.find_last_not_of( " \t" );
	return text.substr( first, last - first + 1 );
}

bool switchValue( const std::string &value )
{
	return value == "yes" || value == "true" || value == "1";
}

// Any other word gives None, so a group listed with an unknown word is set to None, not left
// alone.
int configLevel( const std::string &value )
{
	if( value == "basic" )
		return LevelBasic;
	if( value == "detailed" )
		return LevelDetailed;
	if( value == "full" )
		return LevelFull;
	return LevelNone;
}

}  // namespace

const char *traceLevelName( unsigned level )
{
	switch( level )
	{
	case LevelBasic:
		return "Basic";
	case LevelDetailed:
		return "Detailed";
	case LevelFull:
		return "Full";
	default:
		return "None";
	}
}

bool traceNamesEqualNoCase( const char *a, const char *b )
{
	// Texts of different length part at the shorter one's NUL, so neither is read past its end.
	for( ;; a++, b++ )
	{
		if( asciiLower( *a ) != asciiLower( *b ) )
			return false;
		if( *a == '\0' )
			return true;
	}
}

std::string traceGroupLine( const char *name, unsigned level )
{
	std::string padded = name ? name : "";
	if( padded.size() < 32 )
		padded.append( 32 - padded.size(), ' ' );
	return "  " + padded + " = " + traceLevelName( level ) + "\n";
}

std::string TraceGroupsRegistry::configPathGet()
{
	return KX::FileHelper::appdata_kx_dir() + "traces/kx_trace.ini";
}

void TraceGroupsRegistry::configLineParse( const std::string &line )
{
	if( line.size() <= 1 )
		return;
	if( line[ 0 ] == '#' || line[ 0 ] == ';' || line.compare( 0, 2, "//" ) == 0 )
		return;
	const auto eq = line.find( '=' );
	if( eq == std::string::npos )
		return;

	// Split at the first '=': "A = b = full" gives the key "A" and the value "b = full", which
	// configLevel turns into None.
	const std::string key = blanksTrim( line.substr( 0, eq ) );
	std::string value = blanksTrim( line.substr( eq + 1 ) );
	for( char &c : value )
		c = asciiLower( c );

	if( key == "__TraceStatisticsEnable" )
		m_statisticsEnabled = switchValue( value );
	else if( key == "__TraceImmediateFlush" )
		m_immediateFlushEnabled = switchValue( value );
	else if( m_configCount >= 0 && static_cast< size_t >( m_configCount ) < kMaxConfigEntries )
	{
		ConfigEntry &entry = m_config[ m_configCount ];
		entry.m_level = configLevel( value );
		// Keys are cut to 63 characters. Matching compares whole texts, so a cut entry does not
		// match its longer group name.
		const size_t len = key.size() < kConfigNameSize - 1 ? key.size() : kConfigNameSize - 1;
		std::memcpy( entry.m_name, key.data(), len );
		entry.m_name[ len ] = '\0';
		m_configCount++;
	}
}

void TraceGroupsRegistry::loadConfig()
{
	try
	{
		std::ifstream in( configPathGet() );
		if( !in.is_open() )
		{
			m_configCount = -1;
			return;
		}
		std::string line;
		while( std::getline( in, line ) )
			configLineParse( line );
	}
	catch( ... )
	{
		// An unreachable data folder counts as a missing file.
	}
	// A file with only switches or comments leaves the count at 0; without the -1, applyConfig
	// would read it again for the next group.
	if( m_configCount == 0 )
		m_configCount = -1;
}

void TraceGroupsRegistry::applyConfig( size_t index )
{
	if( m_configCount == 0 )
		loadConfig();
	if( m_configCount <= 0 || index >= kMaxGroups )
		return;
	const TraceGroup &group = m_groups[ index ];
	if( !group.m_level || !group.m_name )
		return;
	// The first match wins over later duplicates; a group without an entry keeps the level it had.
	for( long i = 0; i < m_configCount; i++ )
	{
		if( traceNamesEqualNoCase( group.m_name, m_config[ i ].m_name ) )
		{
			*group.m_level = static_cast< unsigned >( m_config[ i ].m_level );
			return;
		}
	}
}

bool TraceGroupsRegistry::traceGroupAdd( unsigned *level, const char *name )
{
	if( m_groupCount >= kMaxGroups )
		return false;
	// The slot is filled before the count is raised, because applyConfig reads it by index.
	m_groups[ m_groupCount ] = TraceGroup{ level, name };
	applyConfig( m_groupCount );
	m_groupCount++;
	return true;
}

void TraceGroupsRegistry::traceGroupsApply( const TraceGroupLevels &levels )
{
	for( size_t g = 0; g < m_groupCount; g++ )
	{
		unsigned level = LevelNone;
		for( const auto &pair : levels )
		{
			if( traceNamesEqualNoCase( m_groups[ g ].m_name, pair.first.c_str() ) )
			{
				level = pair.second;
				break;
			}
		}
		*m_groups[ g ].m_level = level;
	}
}

void TraceGroupsRegistry::traceGroupRemove( size_t index )
{
	// Also catches kMaxGroups, the not-found result of traceGroupFind, so removing an unknown
	// group does nothing.
	if( index >= m_groupCount )
		return;
	m_groups[ index ] = m_groups[ m_groupCount - 1 ];
	m_groups[ m_groupCount - 1 ] = TraceGroup{ nullptr, nullptr };
	m_groupCount--;
}

size_t TraceGroupsRegistry::traceGroupFind( const unsigned *level, const char *name ) const
{
	for( size_t g = 0; g < m_groupCount; g++ )
	{
		if( m_groups[ g ].m_level == level && std::strcmp( m_groups[ g ].m_name, name ) == 0 )
			return g;
	}
	return kMaxGroups;
}

}  // namespace KXTrace

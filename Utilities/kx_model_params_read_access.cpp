/*
 * Answers typed reads of a borrowed parameter document, with a getter and an exist test generated
 * from each table row. The table is included here three times, for the defaults, the full view and
 * the accessors, so a new row takes part in all of them. A getter tries its own key first and then
 * its fallback's getter, which may pass the request on again, so the fallbacks in the table must
 * not form a loop.
 */
#include "Utilities/kx_model_params_read_access.h"

#include <filesystem>
#include <type_traits>

namespace KX
{

namespace
{

// Both bounds are inclusive, and versionCheck quotes them in its messages.
constexpr int kVersionMin = 1;
constexpr int kVersionCurrent = 8;

// Each parameter's default, made as the library loads: a function-local one could still be under
// construction on another thread when the process forks, and the child would wait for it for good.
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	const std::remove_cv_t< Type > s_default_##Key = Default;
#include "Utilities/kx_model_params_table.h"

// Adds key with value wherever the section (the root for "") lacks it.
void fill( json &doc, const char *section, const char *key, const json &value )
{
	if( !*section )
	{
		if( !doc.contains( key ) )
			doc[ key ] = value;
		return;
	}
	if( !doc.contains( section ) )
	{
		// The new section has no elements, so neither this key nor later ones of the same section
		// are filled into it.
		doc[ section ] = json::array();
		return;
	}
	json &sect = doc[ section ];
	if( sect.is_array() )
	{
		// An element that is null becomes an object through the assignment, while any other
		// non-object makes the library raise its type error.
		for( auto &element : sect )
			if( !element.is_object() || !element.contains( key ) )
				element[ key ] = value;
	}
	else if( sect.is_object() && !sect.contains( key ) )
		sect[ key ] = value;
}

}  // namespace

bool ModelParamsReadAccess::paramExist( const char *section, const char *key, size_t idx, ExistTest existFallback ) const
{
	// A null section means the root, as "" does.
	if( jsonKeyExist( *m_cfgRead, section ? section : "", static_cast< int >( idx ), key ) )
		return true;
	// The marker is recognised by its address. paramGet passes it to test the key alone, without
	// following fallbacks.
	if( existFallback == &ModelParamsReadAccess::None_exist )
		return false;
	// The fallback's exist test brings its own fallback, so a chain is followed until a key is
	// found or the marker ends it.
	return ( this->*existFallback )( idx );
}

size_t ModelParamsReadAccess::sectionSizeGet( const std::string &section ) const
{
	if( section.empty() || !m_cfgRead->is_object() )
		return 1;
	const auto s = m_cfgRead->find( section );
	if( s == m_cfgRead->end() )
		return 1;
	// An object counts its keys: {"a": 1, "b": 2} gives 2.
	if( s->is_array() || s->is_object() )
		return s->size();
	if( s->is_null() )
		return 0;
	return 1;
}

std::string ModelParamsReadAccess::versionCheck( bool raise ) const
{
	std::string model = "unknown";
	// The name serves only the message, so a missing path leaves "unknown" instead of raising;
	// "zoo/net.json" gives "net".
	if( ModelPath_exist( 0 ) )
		model = std::filesystem::path( ModelPath_get( 0 ) ).stem().string();

	// Read even when raise is false, so a missing version raises in either mode.
	const int version = ConfigVersion_get( 0 );
	std::string msg;
	if( version < kVersionMin )
		msg = "The version " + std::to_string( version ) + " of '" + model +
			"' model parameter collection is TOO OLD and is not supported by the current version of Kestrune "
			"framework software. The model version should be at least " +
			std::to_string( kVersionMin ) + ". Please upgrade your model zoo";
	else if( version > kVersionCurrent )
		msg = "The version " + std::to_string( version ) + " of '" + model +
			"' model parameter collection is NEWER than the current version " + std::to_string( kVersionCurrent ) +
			" of Kestrune framework software. Please upgrade your installation of Kestrune framework software";

	if( raise && !msg.empty() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::VersionNotSupported, msg );
	return msg;
}

json ModelParamsReadAccess::fullJsonGet() const
{
	// Filling works on a copy, which leaves the borrowed document as it was.
	json doc = *m_cfgRead;
// Rows marked KEEP are skipped, MERGE fills in the default and MERGE_AS its own value. Fallback
// keys are not consulted, so an absent key gets the fill even where its getter would return the
// fallback's value.
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	if( const ParamOverride o = KX_MP_OVR_##Override; o.merged )                    \
		fill( doc, KX_MP_SECT_##Sect, #Key, o.fillGiven ? o.fill : json( s_default_##Key ) );
#include "Utilities/kx_model_params_table.h"
	return doc;
}

// Key_get and Key_exist of every parameter.
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing )                  \
	Type ModelParamsReadAccess::Key##_get( size_t idx ) const                                           \
	{                                                                                                   \
		return paramGet< Type >( KX_MP_SECT_##Sect, #Key, KX_MP_MAND_##Mand, s_default_##Key, idx,     \
			&ModelParamsReadAccess::Fallback##_get );                                                   \
	}                                                                                                   \
	bool ModelParamsReadAccess::Key##_exist( size_t idx ) const                                         \
	{                                                                                                   \
		return paramExist( KX_MP_SECT_##Sect, #Key, idx, &ModelParamsReadAccess::Fallback##_exist );    \
	}
#include "Utilities/kx_model_params_table.h"

}  // namespace KX

// Write access to a model parameter document: typed writes with a dirty flag, merge of overrides.
#pragma once

#include "Utilities/kx_model_params_read_access.h"

namespace KX
{

// Reads and writes a borrowed document (which must outlive it); the dirty flag tells whether
// a write changed the document since the flag was last cleared.
class ModelParamsWriteAccess : public ModelParamsReadAccess
{
public:
	explicit ModelParamsWriteAccess( json *cfg ) : ModelParamsReadAccess( cfg ), m_cfgWrite( cfg ) {}

	// Stores value under key in element idx of section (the root for null or ""), creating the
	// section and null-padding the array up to idx. A stored boolean, integer or string equal to
	// the value after conversion to T leaves document and flag alone; any other store sets the
	// dirty flag. A stored value that does not convert to T (a number out of the range of an
	// integer T included) raises the JSON type error, and nothing is changed.
	template< typename T >
	ModelParamsWriteAccess &paramSet( const char *section, const char *key, const T &value, size_t idx )
	{
		json *target = m_cfgWrite;
		if( section && *section )
			target = &( *m_cfgWrite )[ section ][ idx ];
		if( target->is_object() )
		{
			const auto it = target->find( key );
			if( it != target->end() )
			{
				const T stored = jsonValueGet< T >( *it, key );
				if( ( it->is_boolean() || it->is_number_integer() || it->is_string() ) && stored == value )
					return *this;
			}
		}
		( *target )[ key ] = value;
		m_dirty = true;
		return *this;
	}

	// Copies the overridable parameters present in element 0 of the overrides (the root for
	// top-level keys) into element 0 of this document, in table order; no rollback on failure.
	ModelParamsWriteAccess &merge( const json &overrides );

	bool is_dirty() const { return m_dirty; }
	void set_dirty( bool dirty ) { m_dirty = dirty; }

	// Per parameter: Key_set( value, idx ) is paramSet with its section and key.
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	ModelParamsWriteAccess &Key##_set( const Type &value, size_t idx )                \
	{                                                                                 \
		return paramSet< Type >( KX_MP_SECT_##Sect, #Key, value, idx );               \
	}
#include "Utilities/kx_model_params_table.h"

protected:
	json *m_cfgWrite;
	bool m_dirty = false;
};

}  // namespace KX

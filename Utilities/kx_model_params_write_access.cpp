/*
 * Copies overridable parameters from one document into another, row by row of the table.
 */
#include "Utilities/kx_model_params_write_access.h"

namespace KX
{

ModelParamsWriteAccess &ModelParamsWriteAccess::merge( const json &overrides )
{
	// The exist test and getter follow fallbacks, so a value given only under a fallback key is
	// stored under the row's own key too.
	const ModelParamsReadAccess from( &overrides );
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	if( KX_MP_OVR_##Override.merged && from.Key##_exist( 0 ) )                        \
		paramSet< Type >( KX_MP_SECT_##Sect, #Key, from.Key##_get( 0 ), 0 );
#include "Utilities/kx_model_params_table.h"
	return *this;
}

}  // namespace KX

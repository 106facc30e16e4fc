// The owning model parameter collection, its writable form and the element-type names.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "Utilities/kx_assert.h"
#include "Utilities/kx_model_params_write_access.h"
#include "Utilities/kx_type.h"

namespace KX
{

// A parameter collection that owns its document (always a JSON object) and serves the access
// layer Base over it. The writable form starts every life (construction, copy, move,
// assignment) with a clear dirty flag.
template< typename Base,
	std::enable_if_t< std::is_base_of< ModelParamsReadAccess, Base >::value, bool > = false >
class ModelParams : public Base
{
public:
	// Parses text; invalid JSON raises ParseError, a root other than an object ExecutionFailed.
	explicit ModelParams( const std::string &text ) : Base( &m_cfg )
	{
		m_cfg = JsonHelper::parse( text, KX_LOCATION );
		KX_ASSERT( m_cfg.is_object() ) << "ModelParams must be initialized with string containing json object";
	}
	explicit ModelParams( const char *text ) : ModelParams( std::string( text ) ) {}

	ModelParams( const ModelParams &other ) : Base( &m_cfg ), m_cfg( other.m_cfg ) {}
	ModelParams( ModelParams &&other ) : Base( &m_cfg ), m_cfg( std::move( other.m_cfg ) )
	{
		other.m_cfg = json::object();
	}
	ModelParams &operator=( const ModelParams &other )
	{
		if( this != &other )
			assign( json( other.m_cfg ) );
		return *this;
	}
	ModelParams &operator=( ModelParams &&other )
	{
		if( this != &other )
		{
			assign( std::move( other.m_cfg ) );
			other.m_cfg = json::object();
		}
		return *this;
	}

private:
	void assign( json &&cfg )
	{
		m_cfg = std::move( cfg );
		if constexpr( std::is_base_of< ModelParamsWriteAccess, Base >::value )
			Base::set_dirty( false );
	}

	json m_cfg;
};

// The writable collection with a dirty flag.
using ModelParamsWriter = ModelParams< ModelParamsWriteAccess, false >;

// The KXType whose enumerator name equals name exactly; KX_UNDEFINED for any other text.
KXType Sting2KXType( const char *name );

}  // namespace KX

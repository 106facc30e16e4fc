// Typed read access to a model parameter document: defaults, mandatory reads, fallback keys.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Utilities/kx_json_helper.h"

namespace KX
{

// Section names; the top-level keys are read with the empty section name.
inline constexpr char SECT_TOP[] = "";
inline constexpr char SECT_MODEL_PARAMETERS[] = "MODEL_PARAMETERS";
inline constexpr char SECT_PRE_PROCESS[] = "PRE_PROCESS";
inline constexpr char SECT_POST_PROCESS[] = "POST_PROCESS";
inline constexpr char SECT_DEVICE[] = "DEVICE";
inline constexpr char SECT_INTERNAL[] = "INTERNAL";

// Column tokens of the parameter table (kx_model_params_table.h).
#define KX_MP_SECT_TOP KX::SECT_TOP
#define KX_MP_SECT_MODEL_PARAMETERS KX::SECT_MODEL_PARAMETERS
#define KX_MP_SECT_PRE_PROCESS KX::SECT_PRE_PROCESS
#define KX_MP_SECT_POST_PROCESS KX::SECT_POST_PROCESS
#define KX_MP_SECT_DEVICE KX::SECT_DEVICE
#define KX_MP_SECT_INTERNAL KX::SECT_INTERNAL
#define KX_MP_PER_INPUT_TOP false
#define KX_MP_PER_INPUT_MODEL_PARAMETERS false
#define KX_MP_PER_INPUT_PRE_PROCESS true
#define KX_MP_PER_INPUT_POST_PROCESS false
#define KX_MP_PER_INPUT_DEVICE false
#define KX_MP_PER_INPUT_INTERNAL false
#define KX_MP_MAND_MAND true
#define KX_MP_MAND_OPT false
#define KX_MP_OVR_KEEP ( KX::ParamOverride{ false, false, nullptr } )
#define KX_MP_OVR_MERGE ( KX::ParamOverride{ true, false, nullptr } )
#define KX_MP_OVR_MERGE_AS( v ) ( KX::ParamOverride{ true, true, KX::json( v ) } )

// Override column of a row: merged as a client override (and filled in by the full view with
// the default, or with `fill` when fillGiven).
struct ParamOverride
{
	bool merged;
	bool fillGiven;
	json fill;
};

// A read-only view of a parameter document. The document is borrowed, never copied or
// changed, and must outlive the view; copying the view gives another view of it.
class ModelParamsReadAccess
{
public:
	template< typename T >
	using Getter = T ( ModelParamsReadAccess::* )( size_t ) const;
	using ExistTest = bool ( ModelParamsReadAccess::* )( size_t ) const;

	explicit ModelParamsReadAccess( const json *cfg ) : m_cfgRead( cfg ) {}
	explicit ModelParamsReadAccess( const json &cfg ) : m_cfgRead( &cfg ) {}
	ModelParamsReadAccess( const json && ) = delete;

	// The value of key in element idx of section (the root for ""): when present, or when
	// fallback is None_get, the stored value, else the default (mandatory: the missing-parameter
	// error); when absent with a fallback, the fallback's result for idx. A stored value of another
	// JSON type raises the JSON library's type error.
	template< typename T >
	T paramGet( const char *section, const char *key, bool mandatory, const T &def, size_t idx,
		Getter< T > fallback ) const
	{
		if( fallback == static_cast< Getter< T > >( &ModelParamsReadAccess::None_get ) ||
			paramExist( section, key, idx, &ModelParamsReadAccess::None_exist ) )
		{
			const std::string sect = section ? section : "";
			const int index = static_cast< int >( idx );
			if( mandatory )
				return jsonGetMandatoryValue< T >( *m_cfgRead, sect, index, key );
			return jsonGetOptionalValue< T >( *m_cfgRead, sect, index, key, def );
		}
		return ( this->*fallback )( idx );
	}

	// Whether element idx of section (the root for "") holds key, else the exist fallback's answer.
	bool paramExist( const char *section, const char *key, size_t idx, ExistTest existFallback ) const;

	// Number of elements per-input lists have: 1 for "", a non-object root, an absent section or
	// a scalar; the size of an array or object; 0 for null.
	size_t sectionSizeGet( const std::string &section ) const;

	// The "no fallback" markers; compared by address, never called by paramGet/paramExist.
	template< typename T >
	T None_get( size_t ) const
	{
		return T{};
	}
	bool None_exist( size_t ) const { return false; }

	// "" when ConfigVersion lies in 1..8, else the version message; with raise set, a version
	// outside the range raises VersionNotSupported. A missing ConfigVersion always raises.
	std::string versionCheck( bool raise ) const;

	// A copy of the document with the overridable parameters filled in where absent.
	json fullJsonGet() const;

	// The document read; owned elsewhere (by the collection for an owning one).
	const json &jsonGet() const { return *m_cfgRead; }

	// Per parameter: Key_get( idx ) reads it with its default, mandatory flag and fallback;
	// Key_exist( idx ) tests its presence, following the fallback's exist test.
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	Type Key##_get( size_t idx ) const;                                               \
	bool Key##_exist( size_t idx ) const;
#include "Utilities/kx_model_params_table.h"

protected:
	const json *m_cfgRead;
};

}  // namespace KX

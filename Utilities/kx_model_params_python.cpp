/*
 * Binds the writable parameter collection to Python, making one property out of each row of the
 * parameter table. modelParamsMembersAdd expands the table and hands each row to propertyAdd,
 * which picks a scalar or a per-input property. Reads go through the row's getter, so defaults and
 * fallbacks apply, while writes go through paramSet, which maintains the dirty flag.
 */
#include "Utilities/kx_model_params_python.h"

#include <algorithm>
#include <string>

#include <pybind11/stl.h>

namespace py = pybind11;

namespace KXPython
{

namespace
{

using Writer = KX::ModelParamsWriter;
using Reader = KX::ModelParamsReadAccess;

// The value of a per-input setter as a list: a list as it is, anything else through list().
py::list listOf( const py::object &value )
{
	if( py::isinstance< py::list >( value ) )
		return py::reinterpret_borrow< py::list >( value );
	// As with list() in Python, a string splits into its characters and a value that cannot be
	// iterated raises.
	return py::list( value );
}

// Scalar property: element 0 of its section (or the root).
template< typename T >
void scalarPropertyAdd( ModelParamsClass &cls, const char *key, const char *section, Reader::Getter< T > getter )
{
	const std::string doc = std::string( "Parameter " ) + key;
	// The lambdas keep key and section as bare pointers, so both must live as long as the class;
	// the table supplies literals and the constant section names.
	cls.def_property(
		key, [ getter ]( const Writer &self ) { return py::cast( ( self.*getter )( 0 ) ); },
		[ key, section ]( Writer &self, const py::object &value ) {
			// The cast runs before paramSet, so a value of the wrong Python type raises with the
			// document untouched.
			self.paramSet< T >( section, key, value.cast< T >(), 0 );
		},
		doc.c_str() );
}

// Per-input property: one list item per PRE_PROCESS element; writes never extend the section.
template< typename T >
void perInputPropertyAdd( ModelParamsClass &cls, const char *key, Reader::Getter< T > getter )
{
	const std::string doc = std::string( "Parameter " ) + key;
	cls.def_property(
		key,
		[ getter ]( const Writer &self ) {
			py::list out;
			const size_t n = self.sectionSizeGet( KX::SECT_PRE_PROCESS );
			for( size_t i = 0; i < n; i++ )
				out.append( py::cast( ( self.*getter )( i ) ) );
			return out;
		},
		[ key ]( Writer &self, const py::object &value ) {
			const py::list items = listOf( value );
			// With two elements and three items the third item is ignored; with one item only
			// element 0 is written.
			const size_t n = std::min( items.size(), self.sectionSizeGet( KX::SECT_PRE_PROCESS ) );
			// Items are converted and stored one at a time: if item 1 fails to convert, item 0 is
			// already stored.
			for( size_t i = 0; i < n; i++ )
				self.paramSet< T >( KX::SECT_PRE_PROCESS, key, items[ i ].cast< T >(), i );
		},
		doc.c_str() );
}

template< typename T >
void propertyAdd( ModelParamsClass &cls, const char *key, const char *section, bool perInput, Reader::Getter< T > getter )
{
	// The per-input form ignores section and uses PRE_PROCESS, so perInput may be true only for
	// rows of that section.
	if( perInput )
		perInputPropertyAdd< T >( cls, key, getter );
	else
		scalarPropertyAdd< T >( cls, key, section, getter );
}

py::list listedNames()
{
	py::list names;
#define KX_MP_LIST_LISTED( Key ) names.append( #Key );
// Expands to nothing, so an unlisted parameter keeps its property but stays out of __dir__.
#define KX_MP_LIST_UNLISTED( Key )
#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) KX_MP_LIST_##Listing( Key )
#include "Utilities/kx_model_params_table.h"
#undef KX_MP_LIST_LISTED
#undef KX_MP_LIST_UNLISTED
	return names;
}

}  // namespace

void modelParamsMembersAdd( ModelParamsClass &cls )
{
	cls.def( py::init< const std::string & >(), py::arg( "json_text" ) = "{}", "Json text" );
	cls.def_property(
		"dirty", []( const Writer &self ) { return self.is_dirty(); },
		[]( Writer &self, const py::object &value ) { self.set_dirty( value.cast< bool >() ); },
		"flag to check if at least one of the parameters was changed" );
	cls.def( "__copy__", []( const Writer &self ) { return Writer( self ); } );
	// The copy constructor duplicates the whole document, so shallow and deep copies are alike and
	// the memo is not needed.
	cls.def( "__deepcopy__", []( const Writer &self, const py::dict & ) { return Writer( self ); }, py::arg( "memo" ) );
	cls.def( "__dir__", []( const Writer & ) { return listedNames(); } );
	cls.def( "__str__", []( const Writer &self ) { return self.jsonGet().dump(); } );

#define KX_MODEL_PARAM( Key, Sect, Type, Default, Mand, Fallback, Override, Listing ) \
	propertyAdd< Type >( cls, #Key, KX_MP_SECT_##Sect, KX_MP_PER_INPUT_##Sect, &Reader::Key##_get );
#include "Utilities/kx_model_params_table.h"
}

}  // namespace KXPython

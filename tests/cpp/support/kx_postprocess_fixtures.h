// Fixtures of the post-processing tests: model parameters and synthetic output tensors.
#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace kxtest
{

// A version-1 collection with a 224×224×3 model input and the given POST_PROCESS element.
inline KX::json postParams( const KX::json &post = KX::json::object(), int version = 1 )
{
	return KX::json{ { "ConfigVersion", version },
		{ "MODEL_PARAMETERS", { { { "ModelInputW", 224 }, { "ModelInputH", 224 }, { "ModelInputC", 3 }, { "ModelInputN", 1 } } } },
		{ "POST_PROCESS", { post } } };
}

// The decoder of `type` from the factory, configured with postParams( post ).
inline std::unique_ptr< KX::Postprocess > decoderOf( const char *type, KX::json post = KX::json::object() )
{
	post[ "OutputPostprocessType" ] = type;
	return std::unique_ptr< KX::Postprocess >( KX::Postprocess::createPostprocess( postParams( post ) ) );
}

// An owning tensor of element type T holding `values`.
template< typename T >
KX::BasicTensor tensorOf( int id, const std::vector< size_t > &shape, const std::vector< T > &values,
	const KX::BasicTensor::quant_params_t &quant = KX::BasicTensor::quant_params_t(), const std::string &name = "" )
{
	KX::BasicTensor t( id, name, shape, KX::KXTypeOf< T >(), quant );
	if( values.size() > t.linear_size() )
		throw std::logic_error( "more values than the shape holds" );
	if( !values.empty() )
		std::memcpy( t.data(), values.data(), values.size() * sizeof( T ) );
	return t;
}

}  // namespace kxtest

#include "Core/PrePostProcessors/kx_postprocess_segmentation.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "Utilities/kx_assert.h"

namespace KX
{
namespace
{

// Moves the pending result out, leaving null.
json pendingTake( json &pending )
{
	json out = std::move( pending );
	pending = nullptr;
	return out;
}

}  // namespace

// Smallest element type holding [lo, hi]; lo < 0 selects the signed family.
static KXType narrowestType( int64_t lo, uint64_t hi )
{
	if( lo < 0 )
	{
		const int64_t top = static_cast< int64_t >( hi );
		if( lo >= INT8_MIN && top <= INT8_MAX )
			return KX_INT8;
		if( lo >= INT16_MIN && top <= INT16_MAX )
			return KX_INT16;
		if( lo >= INT32_MIN && top <= INT32_MAX )
			return KX_INT32;
		return KX_INT64;
	}
	if( hi <= UINT8_MAX )
		return KX_UINT8;
	if( hi <= UINT16_MAX )
		return KX_UINT16;
	if( hi <= UINT32_MAX )
		return KX_UINT32;
	return KX_UINT64;
}

void PassThroughPostprocess::LoadInput( const BasicTensorVector &outputs )
{
	m_result.clear();
	for( const auto &t : outputs )
	{
		// A view over the output's bytes; empty for an undefined element type.
		const BasicTensor view( t.id(), t.name(), t.shape(), t.dataTypeGet(), t.quant_params(),
			const_cast< void * >( t.data() ) );
		m_result.push_back( JsonHelper::tensorSerialize( view ) );
	}
}

json PassThroughPostprocess::forward()
{
	return pendingTake( m_result );
}

void SegmentationPostprocess::LoadInput( const BasicTensorVector &outputs )
{
	m_result.clear();
	for( const auto &t : outputs )
	{
		const KXType type = t.dataTypeGet();
		if( type == KX_FLT || type == KX_DBL )
			m_result.push_back( JsonHelper::tensorSerialize( t ) );
		else
			m_result.push_back( JsonHelper::tensorSerialize( tensorConvert( t ) ) );
	}
}

json SegmentationPostprocess::forward()
{
	return pendingTake( m_result );
}

}  // namespace KX

KX::BasicTensor tensorConvert( const KX::BasicTensor &tensor )
{
	const KXType type = tensor.dataTypeGet();
	if( type == KX_UNDEFINED )
	{
		KX_ASSERT( 0 ) << "The type of tensor is not supported: " << KXType2String( type );
	}

	KXType target = KX_UINT8;  // for a tensor without elements
	KX::KXTypeVisit( type, [ & ]( auto tag ) {
		using T = typename decltype( tag )::type;
		if constexpr( std::is_integral_v< T > )
		{
			const T *data = tensor.data< T >();
			const size_t n = tensor.linear_size();
			if( n == 0 || data == nullptr )
				return;
			const auto range = std::minmax_element( data, data + n );
			int64_t lo = 0;
			if constexpr( std::is_signed_v< T > )
				lo = *range.first;
			const uint64_t hi = *range.second > 0 ? static_cast< uint64_t >( *range.second ) : 0;
			target = KX::narrowestType( lo, hi );
		}
		else
			target = type;
	} );
	return tensor.convert( target );
}

/*
 * Turns the output tensors of a model into JSON. Pass-through and segmentation do their work in
 * LoadInput: each tensor is serialised into a pending array that forward hands over once. The
 * body-part classes work in forward instead, on tensors already held in m_input: the composite
 * moves them by name into a pose decoder and a part segmenter, runs both and returns the two
 * results in that order. The segmenter empties its m_input as it goes, so a frame can be processed
 * only once. Integer tensors of the segmentation path go through tensorConvert, which scans the
 * values and lets narrowestType choose the element type.
 */
#include "Core/PrePostProcessors/kx_postprocess_segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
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
		// The cast keeps the value: lo is negative only for a signed source, whose maximum fits
		// int64_t.
		const int64_t top = static_cast< int64_t >( hi );
		if( lo >= INT8_MIN && top <= INT8_MAX )
			return KX_INT8;
		// Both ends must fit: lo = -1 with hi = 200 fails the 8-bit test because 200 exceeds 127,
		// and gives KX_INT16.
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
	// Drops a result that forward never fetched, so frames do not pile up in one array.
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
		// Only the two float types bypass the conversion. An undefined type takes the other branch
		// and fails the assertion in tensorConvert.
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

namespace
{

constexpr size_t s_bodyPartCount = 24;

[[noreturn]] void bodyPartInputError( const std::string &text )
{
	ErrorHandling::errorAdd(
		KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "Body-part segmentation post processor: " + text );
}

// Each run of `count` values becomes its softmax, in single precision.
void softmaxRuns( std::vector< float > &values, size_t runs, size_t count )
{
	for( size_t p = 0; p < runs; p++ )
	{
		float *v = values.data() + p * count;
		// Subtracting the maximum leaves the softmax unchanged but makes the largest exponent 0.
		// For finite values the sum is then at least 1 and nothing overflows: 1000 and 1000 become
		// 1 and 1, then 0.5 each, where exp( 1000 ) would be infinite.
		const float m = *std::max_element( v, v + count );
		float sum = 0;
		for( size_t i = 0; i < count; i++ )
		{
			v[ i ] = std::exp( v[ i ] - m );
			sum += v[ i ];
		}
		for( size_t i = 0; i < count; i++ )
			v[ i ] /= sum;
	}
}

}  // namespace

json BodyPixSegmentationPostprocess::forward()
{
	KX_ASSERT_EQ( m_input.size(), 2 ) << std::string( "number of input tensors" );

	// With configured ids, the first names the segment map and the second the part maps. Without
	// them the last dimension decides: 1 or 24.
	const bool byId = !m_PostProcessorInputs.empty();
	if( byId && m_PostProcessorInputs.size() < 2 )
		bodyPartInputError( "'PostProcessorInputs' must name two tensors, it names " +
			std::to_string( m_PostProcessorInputs.size() ) );

	std::vector< float > input_heatmap, input_bodyparts;
	size_t height = 0, width = 0;
	for( BasicTensor &tensor : m_input )
	{
		bool segments = false, parts = false;
		if( !byId )
		{
			const std::vector< size_t > ishape = tensor.shape();
			KX_ASSERT_EQ( ishape.size(), 4 );
			if( ishape.back() == 1 )
				segments = true;
			else if( ishape.back() == s_bodyPartCount )
				parts = true;
			else
				ErrorHandling::errorAdd(
					KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported, "DetectionPostprocess: input tensor is unknown" );
		}
		else
		{
			// The segment role wins if both ids are equal. A tensor matching neither id is
			// dropped, and the role left unfilled is caught by the empty checks after the loop.
			segments = tensor.id() == m_PostProcessorInputs[ 0 ];
			parts = !segments && tensor.id() == m_PostProcessorInputs[ 1 ];
		}

		if( segments )
			input_heatmap = pose::tensorDequantize( tensor, 1.0f );
		else if( parts )
		{
			if( tensor.shape().size() < 3 )
				bodyPartInputError( "the part maps need a shape [N, H, W, 24], tensor #" + std::to_string( tensor.id() ) +
					" has " + std::to_string( tensor.shape().size() ) + " dimensions" );
			// The part maps alone set the output size; the segment map is only checked against it.
			height = tensor.shape()[ 1 ];
			width = tensor.shape()[ 2 ];
			input_bodyparts = pose::tensorDequantize( tensor, 1.0f );
			const size_t pixels = height * width;
			// The integer divisions test for fewer than 24 values per pixel: 2 x 2 pixels need 96,
			// and 95 / 24 = 3, 3 / 4 = 0 is refused. Surplus values, as from a batch above 1, pass
			// but are neither normalised nor returned.
			if( pixels != 0 && input_bodyparts.size() / s_bodyPartCount / pixels == 0 )
				bodyPartInputError( "the part maps hold " + std::to_string( input_bodyparts.size() ) + " values for " +
					std::to_string( height ) + " x " + std::to_string( width ) + " pixels" );
			if( height > 0 && width > 0 )
				softmaxRuns( input_bodyparts, pixels, s_bodyPartCount );
		}
		// The values now live in the float vectors, so the tensor's storage can go before the next
		// one is expanded.
		tensor.dealloc();
	}
	m_input.clear();

	KX_ASSERT_FALSE( input_heatmap.empty() );
	KX_ASSERT_FALSE( input_bodyparts.empty() );
	// This check has to wait until after the loop, because the segment map may come before the
	// part maps that supply height and width.
	if( height != 0 && width != 0 && input_heatmap.size() / height / width == 0 )
		bodyPartInputError( "the segment map holds " + std::to_string( input_heatmap.size() ) + " values for " +
			std::to_string( height ) + " x " + std::to_string( width ) + " pixels" );

	// Both tensors are built on the vectors' memory, so the vectors must outlive the serialisation
	// in the return statement.
	const BasicTensor heatmaps( 0, "heatmaps", { height, width }, KX_FLT, BasicTensor::quant_params_t(),
		input_heatmap.data() );
	const BasicTensor bodyparts( 0, "bodyparts", { height, width, s_bodyPartCount }, KX_FLT,
		BasicTensor::quant_params_t(), input_bodyparts.data() );
	return { { "bodyparts", JsonHelper::tensorSerialize( bodyparts ) },
		{ "heatmaps", JsonHelper::tensorSerialize( heatmaps ) } };
}

void BodyPixPostprocess::configure( const json &model_params )
{
	Postprocess::configure( model_params );
	m_pose.configure( model_params );
	m_segmenter.configure( model_params );
}

json BodyPixPostprocess::forward()
{
	KX_ASSERT_EQ( m_input.size(), 6 ) << std::string( "number of input tensors" );

	// Whatever a failed frame left in the members is dropped.
	m_pose.m_input.clear();
	m_segmenter.m_input.clear();
	// The two name sets are disjoint and take five of the six tensors; the remaining one stays in
	// m_input and is not decoded.
	m_pose.inputSelect( { "float_heatmaps", "float_short_offsets", "float_mid_offsets" }, m_input );
	m_segmenter.inputSelect( { "float_segments", "float_part_heatmaps" }, m_input );

	json result = json::array();
	result.push_back( m_pose.forward() );
	result.push_back( m_segmenter.forward() );
	return result;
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
			// One pass finds both extremes. For an unsigned source lo stays 0, which selects the
			// unsigned family; int32 values 0 to 300 give KX_UINT16.
			const auto range = std::minmax_element( data, data + n );
			int64_t lo = 0;
			if constexpr( std::is_signed_v< T > )
				lo = *range.first;
			// A negative maximum is replaced by 0, since casting it to uint64_t would wrap to a
			// huge number. Values -5 to -1 thus give lo = -5, hi = 0 and KX_INT8.
			const uint64_t hi = *range.second > 0 ? static_cast< uint64_t >( *range.second ) : 0;
			target = KX::narrowestType( lo, hi );
		}
		else
			target = type;
	} );
	return tensor.convert( target );
}

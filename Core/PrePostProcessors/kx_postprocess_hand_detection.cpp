/*
 * Turns the four output tensors of a hand model into a JSON array holding at most one hand. The
 * tensors are matched to their roles by id and copied into float lists, after which their memory
 * is released and the lists are checked. Only when the presence score passes the threshold are the
 * coordinates copied into a Hand; the formatter then writes whatever hands it is given. Keypoint
 * names, edges and coordinates all share one index from 0 to 20, so their orders must change
 * together.
 */
#include "Core/PrePostProcessors/kx_postprocess_hand_detection.h"

#include "Core/PrePostProcessors/kx_result_tags.h"
#include "Utilities/kx_assert.h"

namespace KX
{
namespace hand
{

const char *const s_KeypointNames[ s_NumKeypoints ] = { "Wrist", "ThumbCMC", "ThumbMCP", "ThumbIP", "ThumbTip",
	"IndexFingerMCP", "IndexFingerPIP", "IndexFingerDIP", "IndexFingerTip", "MiddleFingerMCP", "MiddleFingerPIP",
	"MiddleFingerDIP", "MiddleFingerTip", "RingFingerMCP", "RingFingerPIP", "RingFingerDIP", "RingFingerTip",
	"PinkyFingerMCP", "PinkyFingerPIP", "PinkyFingerDIP", "PinkyFingerTip" };

// The last twenty pairs mirror the first twenty: entry 0 is { 0, 1 } and entry 20 is { 1, 0 }. The
// formatter files an edge under its first point only, so without the mirrored half a fingertip
// such as 4 would have no links.
const std::pair< int, int > s_EdgeList[ 40 ] = { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 0, 5 }, { 5, 6 }, { 6, 7 },
	{ 7, 8 }, { 0, 9 }, { 9, 10 }, { 10, 11 }, { 11, 12 }, { 0, 13 }, { 13, 14 }, { 14, 15 }, { 15, 16 }, { 0, 17 },
	{ 17, 18 }, { 18, 19 }, { 19, 20 }, { 1, 0 }, { 2, 1 }, { 3, 2 }, { 4, 3 }, { 5, 0 }, { 6, 5 }, { 7, 6 }, { 8, 7 },
	{ 9, 0 }, { 10, 9 }, { 11, 10 }, { 12, 11 }, { 13, 0 }, { 14, 13 }, { 15, 14 }, { 16, 15 }, { 17, 0 }, { 18, 17 },
	{ 19, 18 }, { 20, 19 } };

namespace
{

constexpr size_t s_NumCoordinates = 3 * s_NumKeypoints;

float clamp( float v, float limit )
{
	// The limit itself is a permitted result, so x may equal the full width.
	if( v < 0.0f )
		return 0.0f;
	return v > limit ? limit : v;
}

// Landmark lists shorter than 21 points are refused rather than read past their end.
void coordinatesCheck( const std::vector< float > &landmarks, const std::vector< float > &world )
{
	// Only a lower bound: longer lists pass and their values after the first 63 are not read.
	KX_ASSERT_GE( landmarks.size(), s_NumCoordinates ) << std::string( "number of landmark values" );
	KX_ASSERT_GE( world.size(), s_NumCoordinates ) << std::string( "number of world landmark values" );
}

}  // namespace

std::vector< float > tensorDequantize( const BasicTensor &tensor )
{
	const size_t n = tensor.linear_size();
	switch( tensor.dataTypeGet() )
	{
	case KX_FLT:
	{
		const float *data = tensor.data< float >();
		// The values are copied, so the result stays valid after forward() releases the tensor.
		return std::vector< float >( data, data + n );
	}
	case KX_INT32:
	{
		const int32_t *data = tensor.data< int32_t >();
		return std::vector< float >( data, data + n );
	}
	case KX_UINT8:
	{
		const auto &quant_params = tensor.quant_params();
		// Entry 0 serves the whole tensor, so there must be exactly one.
		KX_ASSERT_EQ( quant_params.quant_params().size(), 1 ) << std::string( "quantization vector size" )
															  << "Per axis quantization is not supported";
		const float zero = float( quant_params.quant_params()[ 0 ].zero );
		const float scale = float( quant_params.quant_params()[ 0 ].scale );
		const uint8_t *data = tensor.data< uint8_t >();
		std::vector< float > out( n );
		// The zero point is subtracted before scaling: with zero 128 and scale 0.5 the byte 130
		// becomes 1.0.
		for( size_t i = 0; i < n; i++ )
			out[ i ] = ( float( data[ i ] ) - zero ) * scale;
		return out;
	}
	default:
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotSupported,
			"Hand detection: not supported output tensor data type " + tensor.numpyTypeGet() );
	}
}

void acquireHandCoordinates( const std::vector< float > &landmarks, const std::vector< float > &world, Hand &hand )
{
	coordinatesCheck( landmarks, world );
	for( int i = 0; i < s_NumKeypoints; i++ )
		for( int c = 0; c < 3; c++ )
		{
			// Points lie one after another as x, y, z, so the y of point 2 is value 7.
			hand.landmarks[ i ][ c ] = landmarks[ 3 * i + c ];
			hand.world_landmarks[ i ][ c ] = world[ 3 * i + c ];
		}
}

json resultsStringPrepare( const std::vector< Hand > &hands, int width, int height )
{
	// Collects the targets of each keypoint in table order: the wrist gets 1, 5, 9, 13, 17 and
	// point 5 gets 6, 0.
	std::vector< int > connect[ s_NumKeypoints ];
	for( const auto &edge : s_EdgeList )
		connect[ edge.first ].push_back( edge.second );

	// Created as an array so that no hands gives [] and not null.
	json result = json::array();
	for( const Hand &h : hands )
	{
		json landmarks = json::array();
		for( int i = 0; i < s_NumKeypoints; i++ )
		{
			const float *p = h.landmarks[ i ];
			const float *w = h.world_landmarks[ i ];
			landmarks.push_back( { { ResultTags::tag_landmark, { clamp( p[ 0 ], float( width ) ), clamp( p[ 1 ], float( height ) ), p[ 2 ] } },
				{ ResultTags::tag_world_landmark, { w[ 0 ], w[ 1 ], w[ 2 ] } }, { ResultTags::tag_label, s_KeypointNames[ i ] },
				{ ResultTags::tag_category_id, i }, { ResultTags::tag_connect, connect[ i ] } } );
		}
		result.push_back( { { ResultTags::tag_score, h.score }, { ResultTags::tag_handedness, h.handedness },
			{ ResultTags::tag_landmarks, std::move( landmarks ) } } );
	}
	return result;
}

}  // namespace hand

json HandDetectionPostprocess::forward()
{
	KX_ASSERT_EQ( m_input.size(), 4 ) << std::string( "number of input tensors" );
	KX_ASSERT_EQ( m_PostProcessorInputs.size(), 4 ) << std::string( "configuration number of input tensors" );

	std::vector< float > frame_coords, input_score, right_score, world_coords;
	// The order must follow PostProcessorInputs: list r receives the tensor whose id is entry r.
	std::vector< float > *roles[] = { &frame_coords, &input_score, &right_score, &world_coords };
	for( BasicTensor &t : m_input )
	{
		// A tensor whose id matches no entry is dropped, and the role it should have filled stays
		// empty.
		for( size_t r = 0; r < 4; r++ )
			if( t.id() == m_PostProcessorInputs[ r ] )
			{
				*roles[ r ] = hand::tensorDequantize( t );
				break;
			}
		t.dealloc();
	}
	m_input.clear();

	// A role that no tensor filled is caught here, before element 0 of the scores is read.
	KX_ASSERT_FALSE( frame_coords.empty() );
	KX_ASSERT_FALSE( input_score.empty() );
	KX_ASSERT_FALSE( right_score.empty() );
	KX_ASSERT_FALSE( world_coords.empty() );
	hand::coordinatesCheck( frame_coords, world_coords );

	std::vector< hand::Hand > hands;
	// The comparison is strict: a score equal to the threshold yields no hand and the result is
	// [].
	if( double( input_score[ 0 ] ) > m_OutputConfThreshold )
	{
		hands.emplace_back();
		hands.back().score = input_score[ 0 ];
		hands.back().handedness = right_score[ 0 ];
		hand::acquireHandCoordinates( frame_coords, world_coords, hands.back() );
	}
	return hand::resultsStringPrepare( hands, m_InputW, m_InputH );
}

}  // namespace KX

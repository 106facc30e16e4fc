// Detection decoding with non-maximum suppression against one plain pass over the same score
// tensor that finds every anchor's best class.
//
// Anchor-free YOLO: a 640 x 640 head (8400 cells over three scales, 16 bins, 80 classes, float).
// SSD: 1917 anchors, 91 score columns (background first), uint8.
// Both heads are mostly background with a few objects, each covered by a cluster of cells.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_detection.h"

namespace
{

using KX::json;

// The byte count copied comes from values, not from the shape: T must be the element type that
// type names, and the product of shape must equal values.size(). The defaults, scale 1 and zero 0,
// suit the float tensors, which hold real values already.
template< typename T >
KX::BasicTensor tensorMake( int id, const std::vector< size_t > &shape, KXType type, const std::vector< T > &values,
	double scale = 1.0, int64_t zero = 0 )
{
	KX::BasicTensor::quant_params_t quant;
	quant.m_scales = { { scale, zero } };
	KX::BasicTensor t( id, "", shape, type, quant );
	std::memcpy( t.template data< T >(), values.data(), values.size() * sizeof( T ) );
	return t;
}

// Both sections are arrays of one object. The POST_PROCESS entry is a copy of post, so writing the
// type into it afterwards leaves the caller's object alone and replaces a type that post may
// already carry.
json configMake( const std::string &type, int w, int h, const json &post )
{
	json cfg = { { "ConfigVersion", 2 },
		{ "MODEL_PARAMETERS", { { { "ModelInputW", w }, { "ModelInputH", h }, { "ModelInputC", 3 }, { "ModelInputN", 1 } } } },
		{ "POST_PROCESS", { post } } };
	cfg[ "POST_PROCESS" ][ 0 ][ "OutputPostprocessType" ] = type;
	return cfg;
}

// The column of the highest score among columns first .. end - 1 of a row; the lowest on ties.
template< typename T >
int bestClass( const T *row, int first, int end )
{
	// Row[first] is read before the loop, so end must be greater than first. The result counts
	// from the start of the row, not from first: with first 1, end 4 and the row 9, 5, 7, 7 it is
	// 2, as the strict comparison keeps the earlier of the two sevens.
	int top = first;
	T topScore = row[ first ];
	for( int c = first + 1; c < end; c++ )
		if( row[ c ] > topScore )
		{
			topScore = row[ c ];
			top = c;
		}
	return top;
}

// Decodes one loaded frame per iteration, suppression and result records included.
void decodeLoop( benchmark::State &state, const json &cfg, const KX::BasicTensorVector &tensors )
{
	std::unique_ptr< KX::Postprocess > pp( KX::Postprocess::createPostprocess( cfg ) );
	// Loading stays outside the timed loop; each iteration decodes the same loaded frame again.
	pp->LoadInput( tensors );
	size_t detections = 0;
	for( auto _ : state )
	{
		// The result lives inside the loop body, so freeing its records is timed along with
		// building them.
		const json result = pp->forward();
		detections = result.size();
		benchmark::DoNotOptimize( detections );
	}
	state.counters[ "detections" ] = double( detections );
}

//
// Anchor-free YOLO head
//

constexpr int kYoloClasses = 80;
constexpr int kYoloBins = 16;

// The pointers in probs lead into the storage of tensors, so they are valid as long as those
// tensors are.
struct YoloHead
{
	KX::BasicTensorVector tensors;
	std::vector< const float * > probs;   // per scale
	std::vector< size_t > cells;          // per scale
};

const YoloHead &yoloHead()
{
	// Built once and shared by both YOLO benchmarks, so the decoder and the plain pass read the
	// same scores; the fixed seed repeats them from run to run.
	static const YoloHead head = [] {
		YoloHead h;
		std::mt19937 rng( 7 );
		std::uniform_real_distribution< float > background( -9.f, -3.f );
		std::uniform_real_distribution< float > bins( -2.f, 2.f );
		std::uniform_int_distribution< int > classPick( 0, kYoloClasses - 1 );
		// 80 * 80 + 40 * 40 + 20 * 20 gives the 8400 cells.
		const int grids[] = { 80, 40, 20 };
		for( int i = 0; i < 3; i++ )
		{
			const size_t cells = size_t( grids[ i ] ) * grids[ i ];
			std::vector< float > box( cells * 4 * kYoloBins );
			for( float &v : box )
				v = bins( rng );
			std::vector< float > prob( cells * kYoloClasses );
			for( float &v : prob )
				v = background( rng );
			// Objects: clusters of 3 x 3 cells scoring one class, strongest in the middle.
			const int objects = 8 - 2 * i;
			// Centres keep one cell away from the border so that the 3 x 3 cluster stays inside
			// the grid: for 20 cells a side they lie in 1 .. 18, and the cluster reaches 0 .. 19
			// at most. The scores are 3 in the middle, 2 beside it and 1 at the corners, all above
			// the background's -9 .. -3.
			std::uniform_int_distribution< int > place( 1, grids[ i ] - 2 );
			for( int o = 0; o < objects; o++ )
			{
				const int cx = place( rng ), cy = place( rng ), cls = classPick( rng );
				for( int dy = -1; dy <= 1; dy++ )
					for( int dx = -1; dx <= 1; dx++ )
						prob[ ( size_t( cy + dy ) * grids[ i ] + cx + dx ) * kYoloClasses + cls ] =
							3.f - float( dx * dx + dy * dy );
			}
			// Box and score tensors alternate in the vector, so the ids run 0, 3, 1, 4, 2, 5 and
			// the scores of scale i stand at position 2 * i + 1.
			h.tensors.push_back( tensorMake( i, { 1, cells, 4 * kYoloBins }, KX_FLT, box ) );
			h.tensors.push_back( tensorMake( 3 + i, { 1, cells, size_t( kYoloClasses ) }, KX_FLT, prob ) );
			h.cells.push_back( cells );
		}
		// The pointers are taken after the last push_back, because a growing vector may relocate
		// its tensors.
		for( int i = 0; i < 3; i++ )
			h.probs.push_back( h.tensors[ 2 * i + 1 ].data< float >() );
		return h;
	}();
	return head;
}

void BM_YoloV8DecodeNms( benchmark::State &state )
{
	decodeLoop( state,
		configMake( "DetectionYoloV8", 640, 640,
			{ { "OutputNumClasses", kYoloClasses }, { "OutputConfThreshold", 0.3 }, { "OutputNMSThreshold", 0.6 },
				{ "MaxDetections", 100 }, { "PostProcessorInputs", { 0, 1, 2, 3, 4, 5 } } } ),
		yoloHead().tensors );
}

void BM_YoloV8BestClassPass( benchmark::State &state )
{
	const YoloHead &head = yoloHead();
	std::vector< int > best( head.cells[ 0 ] + head.cells[ 1 ] + head.cells[ 2 ] );
	for( auto _ : state )
	{
		// Runs on across the scales, whose results start at 0, 6400 and 8000 in best.
		size_t a = 0;
		for( int i = 0; i < 3; i++ )
			for( size_t cell = 0; cell < head.cells[ i ]; cell++, a++ )
			{
				best[ a ] = bestClass( head.probs[ i ] + cell * kYoloClasses, 0, kYoloClasses );
			}
		// Together with the clobber below, this makes the compiler carry out the writes to best,
		// which nothing else reads.
		benchmark::DoNotOptimize( best.data() );
		benchmark::ClobberMemory();
	}
}

//
// SSD head
//

constexpr int kSsdColumns = 91;   // background + 90 classes

struct SsdHead
{
	KX::BasicTensorVector tensors;
	size_t anchors = 0;
};

const SsdHead &ssdHead()
{
	static const SsdHead head = [] {
		SsdHead h;
		// Anchors of a 300 x 300 single-shot detector: feature maps 19, 10, 5, 3, 2, 1.
		std::vector< float > anchors;
		// 19 * 19 * 3 = 1083 anchors from the first map and (100 + 25 + 9 + 4 + 1) * 6 = 834 from
		// the others make 1917.
		const int maps[] = { 19, 10, 5, 3, 2, 1 };
		for( int m = 0; m < 6; m++ )
		{
			const int perCell = m == 0 ? 3 : 6;
			const float size = 0.2f + 0.15f * float( m );
			for( int y = 0; y < maps[ m ]; y++ )
				for( int x = 0; x < maps[ m ]; x++ )
					for( int k = 0; k < perCell; k++ )
					{
						// Each anchor is centre y, centre x and two side lengths, as fractions of
						// the image. The ratio runs from 0.5 in steps of 0.5; size 0.2 with ratio
						// 0.5 gives sides 0.4 and 0.1.
						const float ratio = 0.5f + 0.5f * float( k );
						anchors.insert( anchors.end(), { ( float( y ) + 0.5f ) / float( maps[ m ] ),
															( float( x ) + 0.5f ) / float( maps[ m ] ), size / ratio,
															size * ratio } );
					}
		}
		h.anchors = anchors.size() / 4;

		std::mt19937 rng( 11 );
		// The distributions draw int and the values are narrowed afterwards, since the standard
		// does not allow uint8_t as their type. With scale 0.05 and zero 128, 108 .. 148 stands
		// for -1 .. 1.
		std::uniform_int_distribution< int > encoding( 108, 148 );
		std::uniform_int_distribution< int > background( 40, 90 );
		std::vector< uint8_t > boxes( h.anchors * 4 );
		for( uint8_t &v : boxes )
			v = uint8_t( encoding( rng ) );
		std::vector< uint8_t > scores( h.anchors * kSsdColumns );
		for( size_t a = 0; a < h.anchors; a++ )
		{
			scores[ a * kSsdColumns ] = 200;
			for( int c = 1; c < kSsdColumns; c++ )
				scores[ a * kSsdColumns + c ] = uint8_t( background( rng ) );
		}
		// Objects: runs of neighbouring anchors scoring one class.
		std::uniform_int_distribution< size_t > place( 0, h.anchors - 8 );
		std::uniform_int_distribution< int > classPick( 1, kSsdColumns - 1 );
		for( int o = 0; o < 6; o++ )
		{
			// The highest start is anchors - 8 = 1909, so a run of six ends at 1914 at the latest,
			// inside the table. Its scores climb from 140 to 165, above the other classes' 40 ..
			// 90 but below the 200 of the background column.
			const size_t first = place( rng );
			const int cls = classPick( rng );
			for( size_t a = first; a < first + 6; a++ )
				scores[ a * kSsdColumns + cls ] = uint8_t( 140 + 5 * ( a - first ) );
		}
		h.tensors.push_back( tensorMake( 0, { h.anchors, 4 }, KX_FLT, anchors ) );
		h.tensors.push_back( tensorMake( 1, { 1, h.anchors, 4 }, KX_UINT8, boxes, 0.05, 128 ) );
		h.tensors.push_back( tensorMake( 2, { 1, h.anchors, size_t( kSsdColumns ) }, KX_UINT8, scores, 0.1, 128 ) );
		return h;
	}();
	return head;
}

void BM_SsdDecodeNms( benchmark::State &state )
{
	// OutputNumClasses leaves out the background column: 90 classes for 91 columns. The head is
	// built while the arguments are evaluated, before timing starts.
	decodeLoop( state,
		configMake( "Detection", 300, 300,
			{ { "OutputNumClasses", kSsdColumns - 1 }, { "OutputConfThreshold", 0.5 }, { "OutputNMSThreshold", 0.6 },
				{ "XScale", 10 }, { "YScale", 10 }, { "HScale", 5 }, { "WScale", 5 },
				{ "PostProcessorInputs", { 0, 1, 2 } } } ),
		ssdHead().tensors );
}

void BM_SsdBestClassPass( benchmark::State &state )
{
	const SsdHead &head = ssdHead();
	const uint8_t *scores = head.tensors[ 2 ].data< uint8_t >();
	std::vector< int > best( head.anchors );
	for( auto _ : state )
	{
		for( size_t a = 0; a < head.anchors; a++ )
		{
			// Starts at column 1, as the background's 200 would otherwise win every row. The raw
			// bytes can be compared directly: one positive scale for the whole tensor keeps their
			// order.
			best[ a ] = bestClass( scores + a * kSsdColumns, 1, kSsdColumns );
		}
		benchmark::DoNotOptimize( best.data() );
		benchmark::ClobberMemory();
	}
}

}  // namespace

BENCHMARK( BM_YoloV8DecodeNms )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_YoloV8BestClassPass )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_SsdDecodeNms )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_SsdBestClassPass )->Unit( benchmark::kMicrosecond );

BENCHMARK_MAIN();

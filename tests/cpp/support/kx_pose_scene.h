// Synthetic pose model outputs: people drawn as heatmap peaks with exact mid-range offsets
// along every skeleton edge and zero short-range offsets. Positions are in heatmap cells.
#pragma once

#include <vector>

#include "support/kx_postprocess_fixtures.h"

namespace kxtest
{

class PoseScene
{
public:
	static constexpr int K = 17;  // keypoints
	static constexpr int E = 16;  // forward edges

	// Cell (row, column) of each keypoint of a person drawn at (0, 0): fits a 9 x 9 map.
	static constexpr int cells[ K ][ 2 ] = { { 1, 4 }, { 0, 3 }, { 0, 5 }, { 1, 2 }, { 1, 6 }, { 2, 3 }, { 2, 5 },
		{ 3, 2 }, { 3, 6 }, { 4, 1 }, { 4, 7 }, { 5, 3 }, { 5, 5 }, { 6, 3 }, { 6, 5 }, { 8, 3 }, { 8, 5 } };

	// The skeleton's (parent, child) pairs: forward edges, then the same pairs reversed.
	static constexpr int edges[ 2 * E ][ 2 ] = { { 0, 1 }, { 1, 3 }, { 0, 2 }, { 2, 4 }, { 0, 5 }, { 5, 7 },
		{ 7, 9 }, { 5, 11 }, { 11, 13 }, { 13, 15 }, { 0, 6 }, { 6, 8 }, { 8, 10 }, { 6, 12 }, { 12, 14 },
		{ 14, 16 }, { 1, 0 }, { 3, 1 }, { 2, 0 }, { 4, 2 }, { 5, 0 }, { 7, 5 }, { 9, 7 }, { 11, 5 }, { 13, 11 },
		{ 15, 13 }, { 6, 0 }, { 8, 6 }, { 10, 8 }, { 12, 6 }, { 14, 12 }, { 16, 14 } };

	PoseScene( int height, int width, float background )
		: m_height( height ), m_width( width ), heatmaps( size_t( height * width * K ), background ),
		  shortOffsets( size_t( height * width * 2 * K ), 0.f ), midOffsets( size_t( height * width * 4 * E ), 0.f )
	{
	}

	float &heat( int y, int x, int k ) { return heatmaps[ size_t( ( y * m_width + x ) * K + k ) ]; }
	// Channel k: row offset toward keypoint k; K + k: column offset.
	float &shortOffset( int y, int x, int channel ) { return shortOffsets[ size_t( ( y * m_width + x ) * 2 * K + channel ) ]; }
	float &midOffset( int y, int x, int channel ) { return midOffsets[ size_t( ( y * m_width + x ) * 4 * E + channel ) ]; }

	// Draws the person shifted by (dy, dx) cells: keypoint logits (the nose apart) and the
	// mid-range offsets of every edge at its parent's cell.
	void personAdd( int dy, int dx, float noseLogit, float otherLogit )
	{
		for( int k = 0; k < K; k++ )
			heat( cells[ k ][ 0 ] + dy, cells[ k ][ 1 ] + dx, k ) = k == 0 ? noseLogit : otherLogit;
		for( int e = 0; e < 2 * E; e++ )
		{
			const int p = edges[ e ][ 0 ], c = edges[ e ][ 1 ];
			const int rowChannel = e < E ? e : e + E;  // forward rows, forward columns, backward rows, backward columns
			midOffset( cells[ p ][ 0 ] + dy, cells[ p ][ 1 ] + dx, rowChannel ) = float( cells[ c ][ 0 ] - cells[ p ][ 0 ] );
			midOffset( cells[ p ][ 0 ] + dy, cells[ p ][ 1 ] + dx, rowChannel + E ) = float( cells[ c ][ 1 ] - cells[ p ][ 1 ] );
		}
	}

	// The model outputs: float tensors [1, H, W, C] with ids 0, 1, 2 named as a body-part model
	// names them: heatmaps, short-range and mid-range offsets in pixels of the given stride.
	KX::BasicTensorVector tensors( int stride ) const
	{
		auto pixels = [stride]( std::vector< float > v ) {
			for( float &x : v )
				x *= float( stride );
			return v;
		};
		const size_t h = size_t( m_height ), w = size_t( m_width );
		KX::BasicTensorVector out;
		out.push_back( tensorOf< float >( 0, { 1, h, w, K }, heatmaps, {}, "float_heatmaps" ) );
		out.push_back( tensorOf< float >( 1, { 1, h, w, 2 * K }, pixels( shortOffsets ), {}, "float_short_offsets" ) );
		out.push_back( tensorOf< float >( 2, { 1, h, w, 4 * E }, pixels( midOffsets ), {}, "float_mid_offsets" ) );
		return out;
	}

	int height() const { return m_height; }
	int width() const { return m_width; }

private:
	int m_height, m_width;

public:
	std::vector< float > heatmaps, shortOffsets, midOffsets;
};

}  // namespace kxtest

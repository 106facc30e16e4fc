/*
 * Feeds score tensors to the classification post-processor and compares the ranked records it
 * returns. classify() builds a new post-processor from a JSON entry, loads one float tensor and
 * then calls forward(), so no case inherits state from the one before it. ranking() reduces a
 * result to id and label pairs, which lets a whole order be compared in one expression. The
 * quantised test instead keeps one post-processor over two frames, and the last test matches the
 * start of the error texts.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Core/PrePostProcessors/kx_postprocess_classification.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

using KX::json;
using kxtest::postParams;
using kxtest::tensorOf;

namespace
{

std::unique_ptr< KX::Postprocess > classifier( json post )
{
	return kxtest::decoderOf( "Classification", post );
}

// (category_id, label) of each record, in result order.
std::vector< std::pair< int, std::string > > ranking( const json &result )
{
	std::vector< std::pair< int, std::string > > out;
	for( const auto &r : result )
		out.emplace_back( r.at( "category_id" ).get< int >(), r.at( "label" ).get< std::string >() );
	return out;
}

json classify( const json &post, const std::vector< float > &scores )
{
	auto p = classifier( post );
	KX::BasicTensorVector frame;
	frame.push_back( tensorOf< float >( 0, { 1, scores.size() }, scores ) );
	p->LoadInput( frame );
	return p->forward();
}

}  // namespace

TEST( Classification, LabelsScoresAndOrder )
{
	const std::string labels = kxtest::tempDir( "labels" ) + "/labels.json";
	kxtest::fileWrite( labels, R"({"1": "cat"})" );
	const json result = classify( { { "LabelsPath", labels } }, { 0.1f, 0.7f, 0.2f } );
	ASSERT_EQ( result.size(), 3u );
	// The score is a float widened to double, so this exact comparison needs double( 0.7f ); the
	// literal 0.7 is a different double and would not match.
	EXPECT_EQ( result[ 0 ], ( json{ { "category_id", 1 }, { "label", "cat" }, { "score", double( 0.7f ) } } ) );
	EXPECT_EQ( ranking( result ), ( std::vector< std::pair< int, std::string > >{ { 1, "cat" }, { 2, "2" }, { 0, "0" } } ) );
}

TEST( Classification, ThresholdTopKTiesAndBackground )
{
	using Ranking = std::vector< std::pair< int, std::string > >;
	struct Case
	{
		json post;
		std::vector< float > scores;
		Ranking expected;
	};
	const std::vector< float > five{ 0.01f, 0.05f, 0.02f, 0.04f, 0.03f };
	// Records are ranked by signed score and the list ends at the first one that fails the
	// threshold. With { -5, -0.05 } the -0.05 ranks first and its magnitude fails, so -5 is not
	// reached; with { -5, 2 } the 2 passes and -5 follows. A fractional top-K of 2.9 counts as 2.
	// With an adjustment of 1, index 3 is reported as class 2 and index 0 as -1.
	const Case cases[] = {
		// 0.1 is not below the threshold 0.1.
		{ { { "OutputConfThreshold", 0.1 } }, { 0.1f, 0.7f, 0.2f }, { { 1, "1" }, { 2, "2" }, { 0, "0" } } },
		{ { { "OutputConfThreshold", 0.5 } }, { 0.1f, 0.7f, 0.2f }, { { 1, "1" } } },
		{ { { "OutputConfThreshold", 0.9 } }, { 0.1f, 0.7f, 0.2f }, {} },
		// Equal scores: the higher index first.
		{ json::object(), { 0.5f, 0.5f }, { { 1, "1" }, { 0, "0" } } },
		{ { { "OutputTopK", 1 } }, { 0.5f, 0.5f }, { { 1, "1" } } },
		// Top-K ignores the threshold; more than n gives all.
		{ { { "OutputTopK", 2 } }, five, { { 1, "1" }, { 3, "3" } } },
		{ { { "OutputTopK", 10 } }, five, { { 1, "1" }, { 3, "3" }, { 4, "4" }, { 2, "2" }, { 0, "0" } } },
		{ { { "OutputTopK", 2.9 } }, five, { { 1, "1" }, { 3, "3" } } },
		// The threshold acts on the absolute score.
		{ json::object(), { -5.0f, -0.05f }, {} },
		{ json::object(), { -5.0f, 2.0f }, { { 1, "1" }, { 0, "0" } } },
		// Indexes below the adjustment are background.
		{ { { "OutputClassIDAdjustment", 1 } }, { 0.9f, 0.2f, 0.3f, 0.5f }, { { -1, "background" }, { 2, "2" }, { 1, "1" }, { 0, "0" } } },
	};
	for( const auto &c : cases )
		EXPECT_EQ( ranking( classify( c.post, c.scores ) ), c.expected ) << c.post.dump();
}

TEST( Classification, SoftmaxAppliesAfterRanking )
{
	// e^1000 is beyond the range of a double, so the expected 0.5, 0.5 and 0 need a softmax that
	// works on differences from the largest score. The threshold of 0 keeps the third record,
	// whose score becomes 0.
	const json result = classify( { { "OutputSoftmaxEn", true }, { "OutputConfThreshold", 0.0 } }, { 1000.0f, 1000.0f, 0.0f } );
	ASSERT_EQ( result.size(), 3u );
	EXPECT_EQ( result[ 0 ][ "category_id" ], 1 );
	EXPECT_DOUBLE_EQ( result[ 0 ][ "score" ].get< double >(), 0.5 );
	EXPECT_DOUBLE_EQ( result[ 1 ][ "score" ].get< double >(), 0.5 );
	EXPECT_DOUBLE_EQ( result[ 2 ][ "score" ].get< double >(), 0.0 );
}

TEST( Classification, QuantisedScoresAreDequantisedEachFrame )
{
	auto p = classifier( json::object() );
	const KX::BasicTensor::quant_params_t quant( -1, { { 0.1, 0 } } );
	// The best class moves from 2 to 0 between the frames, so a ranking or dequantised buffer left
	// from the first frame would show in the second. Byte 7 at scale 0.1 is 0.7, and byte 1 is
	// 0.1.
	for( const uint8_t best : { 2, 0 } )
	{
		std::vector< uint8_t > q{ 1, 1, 1 };
		q[ best ] = 7;
		KX::BasicTensorVector frame;
		frame.push_back( tensorOf< uint8_t >( 0, { 3 }, q, quant ) );
		p->LoadInput( frame );
		const json result = p->forward();
		ASSERT_EQ( result.size(), 3u );
		EXPECT_EQ( result[ 0 ][ "category_id" ], best );
		EXPECT_NEAR( result[ 0 ][ "score" ].get< double >(), 0.7, 1e-6 );
		EXPECT_NEAR( result[ 2 ][ "score" ].get< double >(), 0.1, 1e-6 );
	}
}

TEST( Classification, Errors )
{
	struct Case
	{
		json post;
		std::function< KX::BasicTensorVector() > frame;
		std::string head;
	};
	const Case cases[] = {
		{ json::object(), [] { return KX::BasicTensorVector(); },
			"[ERROR]Execution failed\nCondition 'm_input.empty() is false' is not met: m_input.empty() is true. "
			"Classification Postprocessor: no output tensor\n" },
		{ json::object(),
			[] {
				KX::BasicTensorVector v;
				v.push_back( tensorOf< int8_t >( 0, { 2 }, { 1, 2 } ) );
				return v;
			},
			"[ERROR]Functionality is not supported\nClassification Postprocessor: not supported output tensor data type int8\n" },
		{ { { "OutputSoftmaxEn", true } },
			[] {
				KX::BasicTensorVector v;
				v.push_back( tensorOf< float >( 0, { 0 }, {} ) );
				return v;
			},
			"[ERROR]Operation failed\nSoftmax failed: zero-sum data\n" },
	};
	for( const auto &c : cases )
	{
		auto p = classifier( c.post );
		p->LoadInput( c.frame() );
		const std::string what = kxtest::whatOf< KXException >( [&] { p->forward(); } );
		// rfind() with position 0 matches at the very start or not at all, so this is a prefix
		// test; whatever follows the message in the error text is left unchecked.
		EXPECT_EQ( what.rfind( c.head, 0 ), 0u ) << what;
	}

	// Without softmax an empty score tensor gives an empty array.
	auto p = classifier( json::object() );
	KX::BasicTensorVector empty;
	empty.push_back( tensorOf< float >( 0, { 0 }, {} ) );
	p->LoadInput( empty );
	EXPECT_EQ( p->forward(), json::array() );
}

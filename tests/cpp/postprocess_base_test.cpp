/*
 * Checks what the post-processors share: the factory that picks a class from the configuration,
 * the reading of common parameters, label lookup and the copying of input tensors. VectorProbe
 * makes the vector-based class concrete, so its members can be inspected without running a
 * decoder. Configuration comes first in each use that needs parameters or labels, while LoadInput
 * is tested on an unconfigured object. The last test keeps one object through a chain of loads, so
 * its steps depend on the order in which they stand.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "Core/PrePostProcessors/kx_postprocess_classification.h"
#include "Core/PrePostProcessors/kx_postprocess_hand_detection.h"
#include "Core/PrePostProcessors/kx_postprocess_segmentation.h"
#include "Core/PrePostProcessors/kx_postprocess_tf_detection.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

using KX::json;
using kxtest::postParams;
using kxtest::tensorOf;

namespace
{

// The base with a trivial forward, to reach configure and LoadInput directly.
class VectorProbe : public KX::PostprocessBasicVectorIf
{
public:
	json forward() override { return json(); }
};

// The factory returns a raw pointer that the caller owns; wrapping it at once frees it when the
// test ends or an assertion returns early.
std::unique_ptr< KX::Postprocess > create( const json &params )
{
	return std::unique_ptr< KX::Postprocess >( KX::Postprocess::createPostprocess( params ) );
}

const std::string s_inputsMessage =
	"Postprocess: Incorrect Json Configuration: parameter 'PostProcessorInputs' in section 'POST_PROCESS[0]' "
	"required for ConfigVersion >= 2";

}  // namespace

TEST( PostprocessBase, FactoryChoosesByExactTypeText )
{
	struct Case
	{
		json post;
		// A reference, since std::type_info cannot be copied. The objects that typeid yields live
		// until the program ends.
		const std::type_info &type;
	};
	const Case cases[] = {
		{ json::object(), typeid( KX::PassThroughPostprocess ) },
		{ { { "OutputPostprocessType", "None" } }, typeid( KX::PassThroughPostprocess ) },
		{ { { "OutputPostprocessType", "classification" } }, typeid( KX::PassThroughPostprocess ) },
		{ { { "OutputPostprocessType", "Whatever" } }, typeid( KX::PassThroughPostprocess ) },
		{ { { "OutputPostprocessType", "Classification" } }, typeid( KX::ClassificationPostprocess ) },
		{ { { "OutputPostprocessType", "Segmentation" } }, typeid( KX::SegmentationPostprocess ) },
		{ { { "OutputPostprocessType", "HandDetection" } }, typeid( KX::HandDetectionPostprocess ) },
		{ { { "OutputPostprocessType", "TFLiteDetection" } }, typeid( KX::TFLiteDetectionPostprocess ) },
	};
	for( const auto &c : cases )
	{
		const auto p = create( postParams( c.post ) );
		ASSERT_TRUE( p );
		// typeid on the dereferenced pointer gives the dynamic type, so a derived class would not
		// pass for its base. A differently cased or unknown name selects the pass-through class
		// instead of raising an error.
		EXPECT_EQ( typeid( *p ), c.type ) << c.post.dump();
	}
}

TEST( PostprocessBase, ConfigureReadsSharedParameters )
{
	json params = postParams( { { "OutputConfThreshold", 0.25 }, { "OutputNMSThreshold", 0.4 }, { "OutputSoftmaxEn", true },
		{ "OutputClassIDAdjustment", 1 }, { "PostProcessorInputs", { 3, 1, 2 } } } );
	// This section gives the width alone, so the other three dimensions must still be found
	// elsewhere: an override works per parameter, not per section.
	params[ "PRE_PROCESS" ] = { { { "InputW", 640 } } };
	VectorProbe p;
	p.configure( params );
	EXPECT_EQ( p.m_InputW, 640 );  // PRE_PROCESS wins over MODEL_PARAMETERS
	EXPECT_EQ( p.m_InputH, 224 );
	EXPECT_EQ( p.m_InputC, 3 );
	EXPECT_EQ( p.m_InputN, 1 );
	EXPECT_DOUBLE_EQ( p.m_OutputConfThreshold, 0.25 );
	EXPECT_DOUBLE_EQ( p.m_OutputNMSThreshold, 0.4 );
	EXPECT_TRUE( p.m_OutputSoftmaxEn );
	EXPECT_EQ( p.m_OutputClassIDAdjustment, 1 );
	EXPECT_EQ( p.m_PostProcessorInputs, ( std::vector< int >{ 3, 1, 2 } ) );

	VectorProbe defaults;
	// With no optional parameters set, these values are the defaults. Changing one alters the
	// results of each configuration that leaves it out.
	defaults.configure( postParams() );
	EXPECT_DOUBLE_EQ( defaults.m_OutputConfThreshold, 0.1 );
	EXPECT_DOUBLE_EQ( defaults.m_OutputNMSThreshold, 0.6 );
	EXPECT_FALSE( defaults.m_OutputSoftmaxEn );
	EXPECT_EQ( defaults.m_OutputClassIDAdjustment, 0 );
	EXPECT_TRUE( defaults.m_PostProcessorInputs.empty() );
}

TEST( PostprocessBase, ConfigureErrors )
{
	json noVersion = postParams();
	noVersion.erase( "ConfigVersion" );
	json noWidth = postParams();
	noWidth[ "MODEL_PARAMETERS" ][ 0 ].erase( "ModelInputW" );
	struct Case
	{
		json params;
		std::string head;
	};
	// From version 2 on, an empty input list is refused with the same text as an absent one.
	const Case cases[] = {
		{ postParams( json::object(), 2 ), "[ERROR]Incorrect value of parameter\n" + s_inputsMessage + "\n" },
		{ postParams( { { "PostProcessorInputs", json::array() } }, 2 ),
			"[ERROR]Incorrect value of parameter\n" + s_inputsMessage + "\n" },
		{ noVersion, "[ERROR]Incorrect value of parameter\nIncorrect JSON configuration: parameter 'ConfigVersion' is missing\n" },
		{ noWidth, "[ERROR]Incorrect value of parameter\nIncorrect JSON configuration: parameter 'ModelInputW' in "
				   "section 'MODEL_PARAMETERS[ 0 ]' is missing\n" },
	};
	for( const auto &c : cases )
	{
		const std::string what = kxtest::whatOf< KXException >( [&] { VectorProbe().configure( c.params ); } );
		// The rest of the text after the expected head is not fixed here, but the factory must
		// repeat it exactly.
		EXPECT_EQ( what.rfind( c.head, 0 ), 0u ) << what;
		// The factory raises the same; the sanitizer build shows a leaked object.
		EXPECT_EQ( kxtest::whatOf< KXException >( [&] { create( c.params ); } ), what );
	}
	VectorProbe accepted;
	// Configuring twice shows that version 1 needs no list and that a second call does not keep
	// values from the first.
	accepted.configure( postParams( { { "PostProcessorInputs", { 0 } } }, 2 ) );
	accepted.configure( postParams( json::object(), 1 ) );
	EXPECT_TRUE( accepted.m_PostProcessorInputs.empty() );  // the previous list is replaced
}

TEST( PostprocessBase, LabelGetFallsBackToDecimalText )
{
	const std::string path = kxtest::tempDir( "labels" ) + "/labels.json";
	// Keys are matched as the decimal text of the id: 7 finds "7" and not "07", and -2 finds "-2".
	kxtest::fileWrite( path, R"({"7": "cat", "9": 5, "07": "zero-padded", "-2": "minus"})" );
	VectorProbe withLabels;
	withLabels.configure( postParams( { { "LabelsPath", path } } ) );
	VectorProbe without;
	without.configure( postParams() );
	struct Case
	{
		const VectorProbe &p;
		int id;
		std::string label;
	};
	const Case cases[] = {
		{ withLabels, 7, "cat" },
		{ withLabels, 8, "8" },
		{ withLabels, 9, "9" },  // not a string
		{ withLabels, -2, "minus" },
		{ without, -1, "-1" },
		{ without, 7, "7" },
	};
	for( const auto &c : cases )
		EXPECT_EQ( c.p.labelGet( c.id ), c.label ) << c.id;

	// A bad label file aborts configure.
	const std::string bad = kxtest::tempDir( "labels" ) + "/bad.json";
	kxtest::fileWrite( bad, "[1, 2]" );
	// The file is valid JSON but its top level is an array, so it fails the check for an object.
	EXPECT_NE( kxtest::whatOf< KXException >( [&] { create( postParams( { { "LabelsPath", bad } } ) ); } )
				   .find( "dict.is_object()" ),
		std::string::npos );
}

TEST( PostprocessBase, LoadInputReusesOnlyMatchingOwnedBuffers )
{
	VectorProbe p;
	const KX::BasicTensorVector three = [] {
		KX::BasicTensorVector v;
		v.push_back( tensorOf< float >( 0, { 2 }, { 1, 2 }, {}, "a" ) );
		v.push_back( tensorOf< uint8_t >( 1, { 3 }, { 1, 2, 3 }, {}, "b" ) );
		v.push_back( tensorOf< int32_t >( 2, { 1 }, { 9 }, {}, "c" ) );
		return v;
	}();
	p.LoadInput( three );
	ASSERT_EQ( p.m_input.size(), 3u );
	// The addresses serve as identities: an equal address later means the buffer was reused, and a
	// new one means the tensor was rebuilt.
	const void *buffers[] = { p.m_input[ 0 ].data(), p.m_input[ 1 ].data(), p.m_input[ 2 ].data() };
	for( size_t i = 0; i < 3; i++ )
	{
		EXPECT_NE( buffers[ i ], three[ i ].data() );  // deep copies
		EXPECT_FALSE( p.m_input[ i ].external() );
	}

	// Same list again: buffers reused, contents refreshed.
	KX::BasicTensorVector again;
	for( const auto &t : three )
		again.emplace_back( t );
	// The change is made in the incoming list, so seeing 42 at the old address proves that a
	// reused buffer still gets fresh contents.
	again[ 0 ].data< float >()[ 1 ] = 42;
	p.LoadInput( again );
	for( size_t i = 0; i < 3; i++ )
		EXPECT_EQ( p.m_input[ i ].data(), buffers[ i ] );
	EXPECT_EQ( p.m_input[ 0 ].data< float >()[ 1 ], 42 );

	// A different name, id, type or shape rebuilds that tensor only.
	KX::BasicTensorVector changed;
	changed.push_back( tensorOf< float >( 0, { 2 }, { 5, 6 }, {}, "renamed" ) );
	changed.push_back( tensorOf< uint8_t >( 1, { 3 }, { 7, 8, 9 }, {}, "b" ) );
	changed.push_back( tensorOf< int32_t >( 5, { 1 }, { 4 }, {}, "c" ) );
	// Tensor 0 has a new name and tensor 2 a new id (5 instead of 2), so both are replaced. Tensor
	// 1 matches in name, id, type and shape and keeps its address.
	p.LoadInput( changed );
	EXPECT_EQ( p.m_input[ 0 ].name(), "renamed" );
	EXPECT_EQ( p.m_input[ 1 ].data(), buffers[ 1 ] );
	EXPECT_EQ( p.m_input[ 2 ].id(), 5 );
	EXPECT_EQ( p.m_input[ 2 ].data< int32_t >()[ 0 ], 4 );

	// A held tensor changed in place by a decoder (dequantised, consumed) is rebuilt.
	p.m_input[ 1 ].dequantize< unsigned char, float >();
	p.m_input[ 2 ].dealloc();
	// The held tensors no longer match the incoming ones: one has become float, the other has
	// given up its buffer. Comparing only name, id and shape would copy bytes into a buffer of the
	// wrong type.
	p.LoadInput( changed );
	EXPECT_EQ( p.m_input[ 1 ].dataTypeGet(), KX_UINT8 );
	EXPECT_EQ( p.m_input[ 1 ].data< uint8_t >()[ 2 ], 9 );
	EXPECT_EQ( p.m_input[ 2 ].data< int32_t >()[ 0 ], 4 );

	// A borrowed held buffer is never written into.
	float lender[ 2 ] = { 0, 0 };
	// This tensor agrees with the incoming one in name, id, type and shape, so ownership is the
	// one reason left not to reuse it. Without that check, 5 and 6 would end up in lender.
	p.m_input[ 0 ] = KX::BasicTensor( 0, "renamed", { 2 }, KX_FLT, {}, lender );
	p.LoadInput( changed );
	EXPECT_EQ( lender[ 0 ], 0 );
	EXPECT_FALSE( p.m_input[ 0 ].external() );
	EXPECT_EQ( p.m_input[ 0 ].data< float >()[ 0 ], 5 );

	// Two tensors after three: exactly the two new ones.
	changed.pop_back();
	// The held list must shrink as well, or a decoder would still see the third tensor of the
	// previous frame.
	p.LoadInput( changed );
	ASSERT_EQ( p.m_input.size(), 2u );
	EXPECT_EQ( p.m_input[ 1 ].data< uint8_t >()[ 0 ], 7 );
}

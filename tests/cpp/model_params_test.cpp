#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Utilities/kx_model_params.h"
#include "support/kx_test_support.h"

using KX::json;
using KX::ModelParamsReadAccess;
using KX::ModelParamsWriteAccess;
using KX::ModelParamsWriter;

namespace
{

const std::string kMissingHead = "[ERROR]Incorrect value of parameter\n";

// The message line of a missing-parameter error, or the unexpected text.
template< typename Fn >
std::string missingMessage( Fn &&fn )
{
	const std::string what = kxtest::whatOf< KXException >( fn );
	if( what.compare( 0, kMissingHead.size(), kMissingHead ) != 0 )
		return "<unexpected: " + what + ">";
	return what.substr( kMissingHead.size(), what.find( '\n', kMissingHead.size() ) - kMissingHead.size() );
}

// Whether text ends with the location line "<file>: <digits> [<function>]\n".
bool endsWithLocation( const std::string &text, const std::string &file, const std::string &function )
{
	if( text.size() < 2 || text.back() != '\n' )
		return false;
	const std::string line = text.substr( text.rfind( '\n', text.size() - 2 ) + 1 );
	const std::string head = file + ": ";
	const std::string tail = " [" + function + "]\n";
	if( line.size() <= head.size() + tail.size() || line.compare( 0, head.size(), head ) != 0 ||
		line.compare( line.size() - tail.size(), tail.size(), tail ) != 0 )
		return false;
	const std::string digits = line.substr( head.size(), line.size() - head.size() - tail.size() );
	return digits.find_first_not_of( "0123456789" ) == std::string::npos;
}

template< typename Fn >
bool raisesTypeError( Fn &&fn )
{
	try
	{
		fn();
	}
	catch( const json::type_error & )
	{
		return true;
	}
	return false;
}

}  // namespace

// ---------------------------------------------------------------- read access

TEST( ModelParamsRead, PresentAbsentAndMandatory )
{
	const json doc = json::parse( R"({
		"ConfigVersion": 5,
		"PRE_PROCESS": [ { "InputImgFmt": "RAW" }, 7, { "InputImgFmt": "PNG" } ],
		"POST_PROCESS": { "OutputNumClasses": 3 },
		"DEVICE": [ { "DeviceType": "DUMMY" } ]
	})" );
	const ModelParamsReadAccess r( &doc );
	const auto none = &ModelParamsReadAccess::None_get< std::string >;

	// Top-level keys ignore the element index.
	EXPECT_EQ( r.ConfigVersion_get( 0 ), 5 );
	EXPECT_EQ( r.ConfigVersion_get( 17 ), 5 );
	EXPECT_EQ( r.InputImgFmt_get( 0 ), "RAW" );
	EXPECT_EQ( r.InputImgFmt_get( 2 ), "PNG" );
	// An element that is not an object, an index beyond the array and a section that is an
	// object all read as absent.
	EXPECT_EQ( r.InputImgFmt_get( 1 ), "JPEG" );
	EXPECT_EQ( r.InputImgFmt_get( 3 ), "JPEG" );
	EXPECT_EQ( r.OutputNumClasses_get( 0 ), 20 );
	EXPECT_FALSE( r.paramExist( "POST_PROCESS", "OutputNumClasses", 0, &ModelParamsReadAccess::None_exist ) );
	EXPECT_EQ( r.paramGet< std::string >( "DEVICE", "DeviceType", false, "CPU", 0, none ), "DUMMY" );
	EXPECT_EQ( r.paramGet< std::string >( "DEVICE", "RuntimeAgent", false, "mine", 0, none ), "mine" );

	EXPECT_EQ( missingMessage( [ & ] { r.paramGet< std::string >( "DEVICE", "Nope", true, "x", 0, none ); } ),
		"Incorrect JSON configuration: parameter 'Nope' in section 'DEVICE[ 0 ]' is missing" );
	EXPECT_EQ( missingMessage( [ & ] { r.Checksum_get( 0 ); } ),
		"Incorrect JSON configuration: parameter 'Checksum' is missing" );
	EXPECT_EQ( missingMessage( [ & ] { r.YScale_get( 0 ); } ),
		"Incorrect JSON configuration: parameter 'YScale' in section 'POST_PROCESS[ 0 ]' is missing" );
}

TEST( ModelParamsRead, FallbackChains )
{
	struct Case
	{
		const char *doc;
		std::function< std::string( const ModelParamsReadAccess & ) > read;
		std::string expected;
	};
	const Case cases[] = {
		// InputRawDataType falls back to its older key, at the same element.
		{ R"({"PRE_PROCESS":[{"InputImgRawDataType":"KX_FLT"}]})",
			[]( const ModelParamsReadAccess &r ) { return r.InputRawDataType_get( 0 ); }, "KX_FLT" },
		{ R"({"PRE_PROCESS":[{"InputImgRawDataType":"KX_FLT","InputRawDataType":"KX_INT8"}]})",
			[]( const ModelParamsReadAccess &r ) { return r.InputRawDataType_get( 0 ) + r.InputImgRawDataType_get( 0 ); }, "KX_INT8KX_FLT" },
		{ R"({"PRE_PROCESS":[{}]})", []( const ModelParamsReadAccess &r ) { return r.InputRawDataType_get( 0 ); }, "KX_UINT8" },
		// Three links: InputTensorLayout, InputFmt, then ModelFmt of MODEL_PARAMETERS at the same index.
		{ R"({"PRE_PROCESS":[{"InputFmt":"NCHW"}]})",
			[]( const ModelParamsReadAccess &r ) { return r.InputTensorLayout_get( 0 ) + r.InputFmt_get( 0 ); }, "NCHWNCHW" },
		{ R"({"PRE_PROCESS":[{},{}],"MODEL_PARAMETERS":[{"ModelFmt":"NCHW"}]})",
			[]( const ModelParamsReadAccess &r ) { return r.InputTensorLayout_get( 0 ) + r.InputTensorLayout_get( 1 ); }, "NCHWNHWC" },
		{ "{}", []( const ModelParamsReadAccess &r ) { return r.InputTensorLayout_get( 0 ); }, "NHWC" },
		// A mandatory key with its fallback present reads the fallback, at the input's index.
		{ R"({"PRE_PROCESS":[{},{}],"MODEL_PARAMETERS":[{"ModelInputN":1},{"ModelInputN":2}]})",
			[]( const ModelParamsReadAccess &r ) { return std::to_string( r.InputN_get( 0 ) ) + std::to_string( r.InputN_get( 1 ) ); },
			"12" },
		{ R"({"PRE_PROCESS":[{"InputC":1}],"MODEL_PARAMETERS":[{"ModelInputC":3}]})",
			[]( const ModelParamsReadAccess &r ) { return std::to_string( r.InputC_get( 0 ) ); }, "1" },
		// The bool chain across sections: input 1 falls back to element 1 of MODEL_PARAMETERS.
		{ R"({"PRE_PROCESS":[{},{}],"MODEL_PARAMETERS":[{"ModelQuantEn":true}]})",
			[]( const ModelParamsReadAccess &r ) {
				return std::to_string( r.InputQuantEn_get( 0 ) ) + std::to_string( r.InputQuantEn_get( 1 ) );
			},
			"10" },
		// The scale chain: an earlier present link wins over a later one.
		{ R"({"PRE_PROCESS":[{"InputNormEn":false,"InputImgNormEn":true},{"InputImgNormEn":true}]})",
			[]( const ModelParamsReadAccess &r ) {
				return std::to_string( r.InputScaleEn_get( 0 ) ) + std::to_string( r.InputScaleEn_get( 1 ) ) +
					std::to_string( r.InputImgNormEn_get( 0 ) );
			},
			"011" },
		{ R"({"PRE_PROCESS":[{"InputImgQuantScale":0.5,"InputImgQuantOffset":128}]})",
			[]( const ModelParamsReadAccess &r ) {
				return std::to_string( r.InputQuantScale_get( 0 ) ) + "/" + std::to_string( r.InputQuantOffset_get( 0 ) );
			},
			"0.500000/128.000000" },
		{ R"({"PRE_PROCESS":[{"InputImgMean":[0.5,0.25]}]})",
			[]( const ModelParamsReadAccess &r ) {
				return std::to_string( r.InputNormMean_get( 0 ).size() ) + std::to_string( r.InputNormStd_get( 0 ).size() );
			},
			"20" },
	};
	for( const auto &c : cases )
	{
		const json doc = json::parse( c.doc );
		EXPECT_EQ( c.read( ModelParamsReadAccess( &doc ) ), c.expected ) << c.doc;
	}

	const json coeff = json::parse( R"({"PRE_PROCESS":[{}, {"InputImgNormCoeff":0.5}, {"InputNormCoeff":0.25}]})" );
	const ModelParamsReadAccess r( &coeff );
	EXPECT_EQ( r.InputScaleCoeff_get( 0 ), 1.0 / 255 );
	EXPECT_EQ( r.InputScaleCoeff_get( 1 ), 0.5 );
	EXPECT_EQ( r.InputScaleCoeff_get( 2 ), 0.25 );
}

TEST( ModelParamsRead, FallbackErrorsNameTheFailingLink )
{
	// Two inputs, MODEL_PARAMETERS of one element: input 1 reads element 1, which is absent.
	const json doc = json::parse(
		R"({"PRE_PROCESS":[{"InputH":4},{}],"MODEL_PARAMETERS":[{"ModelInputN":1,"ModelInputH":2,"ModelInputW":3,"ModelInputC":4}]})" );
	const ModelParamsReadAccess r( &doc );
	EXPECT_EQ( r.InputH_get( 0 ), 4 );
	EXPECT_EQ( missingMessage( [ & ] { r.InputH_get( 1 ); } ),
		"Incorrect JSON configuration: parameter 'ModelInputH' in section 'MODEL_PARAMETERS[ 1 ]' is missing" );
	EXPECT_EQ( missingMessage( [ & ] { r.ModelInputW_get( 1 ); } ),
		"Incorrect JSON configuration: parameter 'ModelInputW' in section 'MODEL_PARAMETERS[ 1 ]' is missing" );
	EXPECT_EQ( r.ModelFmt_get( 1 ), "NHWC" );
	EXPECT_FALSE( r.ModelQuantEn_get( 1 ) );

	const json empty = json::object();
	EXPECT_EQ( missingMessage( [ & ] { ModelParamsReadAccess( &empty ).InputN_get( 0 ); } ),
		"Incorrect JSON configuration: parameter 'ModelInputN' in section 'MODEL_PARAMETERS[ 0 ]' is missing" );
}

TEST( ModelParamsRead, WrongJsonTypeRaisesEvenWithAValidFallback )
{
	struct Case
	{
		const char *doc;
		std::function< void( const ModelParamsReadAccess & ) > read;
	};
	const Case cases[] = {
		{ R"({"PRE_PROCESS":[{"InputRawDataType":null,"InputImgRawDataType":"KX_FLT"}]})",
			[]( const ModelParamsReadAccess &r ) { r.InputRawDataType_get( 0 ); } },
		{ R"({"PRE_PROCESS":[{"InputN":"1"}],"MODEL_PARAMETERS":[{"ModelInputN":1}]})",
			[]( const ModelParamsReadAccess &r ) { r.InputN_get( 0 ); } },
		{ R"({"PRE_PROCESS":[{"InputImgNormEn":1}]})", []( const ModelParamsReadAccess &r ) { r.InputScaleEn_get( 0 ); } },
		{ R"({"PRE_PROCESS":[{"InputImgMean":["a"]}]})", []( const ModelParamsReadAccess &r ) { r.InputNormMean_get( 0 ); } },
		{ R"({"DEVICE":[{"DeviceType":3}]})", []( const ModelParamsReadAccess &r ) { r.DeviceType_get( 0 ); } },
		{ R"({"ConfigVersion":"8"})", []( const ModelParamsReadAccess &r ) { r.versionCheck( false ); } },
	};
	for( const auto &c : cases )
	{
		const json doc = json::parse( c.doc );
		EXPECT_TRUE( raisesTypeError( [ & ] { c.read( ModelParamsReadAccess( &doc ) ); } ) ) << c.doc;
	}
}

TEST( ModelParamsRead, ExistTests )
{
	const json doc = json::parse( R"({"PRE_PROCESS":[{"InputImgRawDataType":"KX_FLT"},{},{"InputRawDataType":"KX_FLT"}]})" );
	const ModelParamsReadAccess r( &doc );
	EXPECT_TRUE( r.InputRawDataType_exist( 0 ) );
	EXPECT_FALSE( r.InputRawDataType_exist( 1 ) );
	EXPECT_TRUE( r.InputRawDataType_exist( 2 ) );
	EXPECT_TRUE( r.InputImgRawDataType_exist( 0 ) );
	EXPECT_FALSE( r.InputImgRawDataType_exist( 2 ) );
	EXPECT_FALSE( r.paramExist( "PRE_PROCESS", "InputRawDataType", 0, &ModelParamsReadAccess::None_exist ) );
}

TEST( ModelParamsRead, SectionSize )
{
	const struct
	{
		const char *doc;
		const char *section;
		size_t size;
	} cases[] = {
		{ R"({"S":[1,2,3]})", "", 1 },
		{ R"({})", "S", 1 },
		{ R"({"S":[]})", "S", 0 },
		{ R"({"S":[{},{},{}]})", "S", 3 },
		{ R"({"S":null})", "S", 0 },
		{ R"({"S":{"a":1,"b":2}})", "S", 2 },
		{ R"({"S":"text"})", "S", 1 },
		{ R"([1,2])", "S", 1 },
	};
	for( const auto &c : cases )
	{
		const json doc = json::parse( c.doc );
		EXPECT_EQ( ModelParamsReadAccess( &doc ).sectionSizeGet( c.section ), c.size ) << c.doc << " " << c.section;
	}
}

TEST( ModelParamsRead, EmptyCollectionReadsEveryDefault )
{
	const json doc = json::object();
	const ModelParamsReadAccess r( &doc );
	EXPECT_EQ( r.DeviceMask_get( 0 ), std::numeric_limits< unsigned long >::max() );
	EXPECT_EQ( r.EagerBatchSize_get( 0 ), 8UL );
	EXPECT_EQ( r.DeviceTimeout_ms_get( 0 ), -1.0 );
	EXPECT_EQ( r.InputImgNormCoeff_get( 0 ), 1.0 / 255 );
	EXPECT_EQ( r.InputImgQuantScale_get( 0 ), 1.0f );
	EXPECT_TRUE( r.InputMelFrequencyRange_get( 0 ).empty() );
	EXPECT_TRUE( r.internal_OutputLevensteinTargets_get( 0 ).empty() );
	EXPECT_TRUE( r.UseRegularNMS_get( 0 ) );
	EXPECT_EQ( r.ImageBackend_get( 3 ), "auto" );
}

// ---------------------------------------------------------------- write access

TEST( ModelParamsWrite, EqualityRuleAndDirtyFlag )
{
	struct Case
	{
		const char *doc;
		std::function< void( ModelParamsWriteAccess & ) > write;
		bool dirty;
		const char *after;
	};
	const Case cases[] = {
		{ R"({"POST_PROCESS":[{"MaxDetections":20}]})", []( ModelParamsWriteAccess &w ) { w.MaxDetections_set( 20, 0 ); }, false,
			R"({"POST_PROCESS":[{"MaxDetections":20}]})" },
		{ R"({"POST_PROCESS":[{"MaxDetections":20}]})", []( ModelParamsWriteAccess &w ) { w.MaxDetections_set( 21, 0 ); }, true,
			R"({"POST_PROCESS":[{"MaxDetections":21}]})" },
		// Floating-point numbers and arrays are never compared.
		{ R"({"POST_PROCESS":[{"OutputConfThreshold":0.5}]})",
			[]( ModelParamsWriteAccess &w ) { w.OutputConfThreshold_set( 0.5, 0 ); }, true,
			R"({"POST_PROCESS":[{"OutputConfThreshold":0.5}]})" },
		{ R"({"POST_PROCESS":[{"OutputConfThreshold":10}]})",
			[]( ModelParamsWriteAccess &w ) { w.OutputConfThreshold_set( 10.0, 0 ); }, false,
			R"({"POST_PROCESS":[{"OutputConfThreshold":10}]})" },
		{ R"({"POST_PROCESS":[{"PostProcessorInputs":[1,2]}]})",
			[]( ModelParamsWriteAccess &w ) { w.PostProcessorInputs_set( { 1, 2 }, 0 ); }, true,
			R"({"POST_PROCESS":[{"PostProcessorInputs":[1,2]}]})" },
		{ R"({"MeasureTime":true})", []( ModelParamsWriteAccess &w ) { w.MeasureTime_set( true, 0 ); }, false, R"({"MeasureTime":true})" },
		{ R"({"CloudURL":"a"})", []( ModelParamsWriteAccess &w ) { w.CloudURL_set( "a", 0 ); }, false, R"({"CloudURL":"a"})" },
		{ R"({"DEVICE":[{"DeviceMask":-1}]})",
			[]( ModelParamsWriteAccess &w ) { w.DeviceMask_set( std::numeric_limits< unsigned long >::max(), 0 ); }, false,
			R"({"DEVICE":[{"DeviceMask":-1}]})" },
		// NaN never equals anything.
		{ R"({"POST_PROCESS":[{"OutputTopK":3}]})",
			[]( ModelParamsWriteAccess &w ) { w.OutputConfThreshold_set( std::nan( "" ), 0 ); }, true, nullptr },
		// Creation: a missing section is an array padded with null up to the index; an existing
		// array is extended; a null section becomes an array; "" and null mean the root.
		{ R"({"PRE_PROCESS":[{"InputType":"Image"}]})", []( ModelParamsWriteAccess &w ) { w.InputType_set( "Audio", 2 ); }, true,
			R"({"PRE_PROCESS":[{"InputType":"Image"},null,{"InputType":"Audio"}]})" },
		{ R"({})", []( ModelParamsWriteAccess &w ) { w.InputType_set( "Tensor", 1 ); }, true,
			R"({"PRE_PROCESS":[null,{"InputType":"Tensor"}]})" },
		{ R"({"INTERNAL":null})", []( ModelParamsWriteAccess &w ) { w.internal_SRAMCapacity_set( 4, 0 ); }, true,
			R"({"INTERNAL":[{"internal_SRAMCapacity":4}]})" },
		{ R"({})", []( ModelParamsWriteAccess &w ) { w.paramSet< int >( nullptr, "ConfigVersion", 8, 3 ).paramSet< bool >( "", "MeasureTime", true, 0 ); },
			true, R"({"ConfigVersion":8,"MeasureTime":true})" },
		{ R"({})", []( ModelParamsWriteAccess &w ) { w.EagerBatchSize_set( 4, 0 ); }, true, R"({"DEVICE":[{"EagerBatchSize":4}]})" },
	};
	for( const auto &c : cases )
	{
		json doc = json::parse( c.doc );
		ModelParamsWriteAccess w( &doc );
		c.write( w );
		EXPECT_EQ( w.is_dirty(), c.dirty ) << c.doc;
		if( c.after )
		{
			EXPECT_EQ( doc, json::parse( c.after ) ) << c.doc;
		}
	}
}

TEST( ModelParamsWrite, StoredForms )
{
	json doc = json::object();
	ModelParamsWriteAccess w( &doc );
	w.InputQuantScale_set( 0.1f, 0 ).OutputTopK_set( 5, 0 ).InputImgMean_set( { 0.1f, 2.0f }, 0 ).InputImgRotation_set( -90, 0 );
	const json &pre = doc[ "PRE_PROCESS" ][ 0 ];
	EXPECT_TRUE( pre[ "InputQuantScale" ].is_number_float() );
	EXPECT_EQ( pre[ "InputQuantScale" ].get< double >(), 0.100000001490116119384765625 );
	EXPECT_EQ( pre[ "InputImgMean" ][ 0 ].get< double >(), 0.100000001490116119384765625 );
	EXPECT_TRUE( doc[ "POST_PROCESS" ][ 0 ][ "OutputTopK" ].is_number_unsigned() );
	EXPECT_TRUE( pre[ "InputImgRotation" ].is_number_integer() && !pre[ "InputImgRotation" ].is_number_unsigned() );
	// Reads of a padded null element find every key absent.
	w.InputType_set( "Tensor", 2 );
	EXPECT_EQ( w.InputType_get( 1 ), "Image" );
	EXPECT_EQ( w.sectionSizeGet( "PRE_PROCESS" ), 3u );
}

TEST( ModelParamsWrite, FailedWritesChangeNothing )
{
	const struct
	{
		const char *doc;
		std::function< void( ModelParamsWriteAccess & ) > write;
	} cases[] = {
		{ R"({"DEVICE":[{"DeviceType":7}]})", []( ModelParamsWriteAccess &w ) { w.DeviceType_set( "CPU", 0 ); } },
		{ R"({"DEVICE":[{"DeviceType":null}]})", []( ModelParamsWriteAccess &w ) { w.DeviceType_set( "CPU", 0 ); } },
		{ R"({"POST_PROCESS":[{"PostProcessorInputs":5}]})", []( ModelParamsWriteAccess &w ) { w.PostProcessorInputs_set( { 1 }, 0 ); } },
		{ R"({"DEVICE":{"DeviceType":"CPU"}})", []( ModelParamsWriteAccess &w ) { w.DeviceType_set( "GPU", 0 ); } },
		{ R"({"DEVICE":"x"})", []( ModelParamsWriteAccess &w ) { w.DeviceType_set( "GPU", 0 ); } },
		{ R"({"DEVICE":[5]})", []( ModelParamsWriteAccess &w ) { w.DeviceType_set( "GPU", 0 ); } },
	};
	for( const auto &c : cases )
	{
		json doc = json::parse( c.doc );
		ModelParamsWriteAccess w( &doc );
		EXPECT_TRUE( raisesTypeError( [ & ] { c.write( w ); } ) ) << c.doc;
		EXPECT_EQ( doc, json::parse( c.doc ) ) << c.doc;
		EXPECT_FALSE( w.is_dirty() ) << c.doc;
	}
}

// ---------------------------------------------------------------- merge

TEST( ModelParamsMerge, OverridesOfElementZeroInTableOrder )
{
	const char *base = R"({"ConfigVersion":8,"DEVICE":[{"DeviceType":"CPU"}],
		"PRE_PROCESS":[{"InputImgFmt":"JPEG"},{"InputImgFmt":"PNG"}],"POST_PROCESS":[{"OutputNumClasses":3}]})";
	const struct
	{
		const char *overrides;
		bool dirty;
		const char *after;  // null: unchanged
	} cases[] = {
		{ "{}", false, nullptr },
		{ "null", false, nullptr },
		{ "[1,2]", false, nullptr },
		{ R"({"PRE_PROCESS":[{},{"InputImgFmt":"RAW"}]})", false, nullptr },
		{ R"({"DEVICE":[{"DeviceType":"DUMMY"}],"ConfigVersion":3,"POST_PROCESS":[{"OutputNumClasses":9}]})", false,
			nullptr },
		{ R"({"PRE_PROCESS":[{"InputImgRawDataType":"KX_FLT"}]})", true,
			R"({"ConfigVersion":8,"DEVICE":[{"DeviceType":"CPU"}],
			"PRE_PROCESS":[{"InputImgFmt":"JPEG","InputImgRawDataType":"KX_FLT","InputRawDataType":"KX_FLT"},
			{"InputImgFmt":"PNG"}],"POST_PROCESS":[{"OutputNumClasses":3}]})" },
		{ R"({"PRE_PROCESS":[{"InputRawDataType":"KX_FLT"}]})", true,
			R"({"ConfigVersion":8,"DEVICE":[{"DeviceType":"CPU"}],
			"PRE_PROCESS":[{"InputImgFmt":"JPEG","InputRawDataType":"KX_FLT"},
			{"InputImgFmt":"PNG"}],"POST_PROCESS":[{"OutputNumClasses":3}]})" },
		{ R"({"MeasureTime":true,"CloudToken":"t","CloudURL":"u","CloudModelName":"m",
			"DEVICE":[{"EagerBatchSize":4,"DeviceMask":-1,"ThreadPackSize":3,"DeviceTimeout_ms":5,
				"SimulateAbort":true,"SimulateFail":2,"SimulateParams":true,"SimulateTime_ms":1.5}],
			"PRE_PROCESS":[{"InputImgFmt":"RAW","InputImgRotation":90,"InputColorSpace":"BGR"}],
			"POST_PROCESS":[{"OutputPostprocessType":"Detection","OutputConfThreshold":1,"OutputNMSThreshold":0.5,
				"OutputTopK":2,"MaxDetections":5,"MaxDetectionsPerClass":6,"MaxClassesPerDetection":7,
				"UseRegularNMS":false,"PoseThreshold":0.25}]})",
			true,
			R"({"ConfigVersion":8,"MeasureTime":true,"CloudToken":"t","CloudURL":"u","CloudModelName":"m",
			"DEVICE":[{"DeviceType":"CPU","EagerBatchSize":4,"DeviceMask":18446744073709551615,"ThreadPackSize":3,
				"DeviceTimeout_ms":5.0,"SimulateAbort":true,"SimulateFail":2,"SimulateParams":true,"SimulateTime_ms":1.5}],
			"PRE_PROCESS":[{"InputImgFmt":"RAW","InputImgRotation":90,"InputColorSpace":"BGR"},{"InputImgFmt":"PNG"}],
			"POST_PROCESS":[{"OutputNumClasses":3,"OutputPostprocessType":"Detection","OutputConfThreshold":1.0,
				"OutputNMSThreshold":0.5,"OutputTopK":2,"MaxDetections":5,"MaxDetectionsPerClass":6,
				"MaxClassesPerDetection":7,"UseRegularNMS":false,"PoseThreshold":0.25}]})" },
	};
	for( const auto &c : cases )
	{
		ModelParamsWriter p( base );
		p.merge( json::parse( c.overrides ) );
		EXPECT_EQ( p.is_dirty(), c.dirty ) << c.overrides;
		EXPECT_EQ( p.jsonGet(), json::parse( c.after ? c.after : base ) ) << c.overrides;
		// Stored in the parameter's own JSON number form, whatever form the overrides used.
		if( c.dirty && p.jsonGet().contains( "MeasureTime" ) )
		{
			EXPECT_TRUE( p.jsonGet()[ "POST_PROCESS" ][ 0 ][ "OutputConfThreshold" ].is_number_float() );
			EXPECT_TRUE( p.jsonGet()[ "DEVICE" ][ 0 ][ "EagerBatchSize" ].is_number_unsigned() );
			EXPECT_TRUE( p.jsonGet()[ "DEVICE" ][ 0 ][ "DeviceTimeout_ms" ].is_number_float() );
		}
	}
}

TEST( ModelParamsMerge, FailureKeepsEarlierOverrides )
{
	ModelParamsWriter p( "{}" );
	const json overrides = json::parse( R"({"MeasureTime":true,"CloudURL":"late",
		"POST_PROCESS":[{"OutputTopK":3,"MaxDetections":"many","UseRegularNMS":false}]})" );
	EXPECT_TRUE( raisesTypeError( [ & ] { p.merge( overrides ); } ) );
	EXPECT_EQ( p.jsonGet(), json::parse( R"({"MeasureTime":true,"POST_PROCESS":[{"OutputTopK":3}]})" ) );
	EXPECT_TRUE( p.is_dirty() );
}

// ---------------------------------------------------------------- collection

TEST( ModelParamsCollection, Construction )
{
	EXPECT_EQ( ModelParamsWriter( "{}" ).jsonGet(), json::object() );
	EXPECT_FALSE( ModelParamsWriter( std::string( R"({"a":1})" ) ).is_dirty() );
	EXPECT_EQ( KX::ModelParams< ModelParamsReadAccess >( "{}" ).MeasureTime_get( 0 ), false );

	for( const char *text : { "[]", "5", "\"text\"", "null", "true" } )
	{
		const std::string what = kxtest::whatOf< KXException >( [ & ] { ModelParamsWriter p( text ); } );
		EXPECT_EQ( what.substr( 0, what.rfind( '\n', what.size() - 2 ) + 1 ),
			"[ERROR]Execution failed\nCondition 'm_cfg.is_object() is true' is not met: m_cfg.is_object() is false. "
			"ModelParams must be initialized with string containing json object\n" )
			<< text;
	}
	const std::string parse = kxtest::whatOf< KXException >( [] { ModelParamsWriter p( "{" ); } );
	EXPECT_EQ( parse.rfind( "[ERROR]Parsing error\n", 0 ), 0u ) << parse;
	// Reported at the constructor.
	const std::string where = parse.substr( parse.rfind( '\n', parse.size() - 2 ) + 1 );
	EXPECT_EQ( where.rfind( "kx_model_params.h: ", 0 ), 0u ) << parse;
	EXPECT_NE( where.find( "ModelParams]" ), std::string::npos ) << parse;
}

TEST( ModelParamsCollection, CopiesOwnTheirDocumentAndStartClean )
{
	ModelParamsWriter source( R"({"DEVICE":[{"DeviceType":"CPU"}]})" );
	source.DeviceType_set( "DUMMY", 0 );
	ASSERT_TRUE( source.is_dirty() );

	ModelParamsWriter copy( source );
	EXPECT_FALSE( copy.is_dirty() );
	copy.DeviceType_set( "GPU", 0 );
	EXPECT_EQ( source.DeviceType_get( 0 ), "DUMMY" );
	EXPECT_EQ( copy.DeviceType_get( 0 ), "GPU" );

	ModelParamsWriter moved( std::move( copy ) );
	EXPECT_EQ( moved.DeviceType_get( 0 ), "GPU" );
	moved.DeviceType_set( "TPU", 0 );
	EXPECT_EQ( moved.jsonGet()[ "DEVICE" ][ 0 ][ "DeviceType" ], "TPU" );

	ModelParamsWriter assigned( "{}" );
	assigned = source;
	EXPECT_FALSE( assigned.is_dirty() );
	assigned.DeviceType_set( "NPU", 0 );
	EXPECT_EQ( source.DeviceType_get( 0 ), "DUMMY" );
	EXPECT_EQ( assigned.jsonGet()[ "DEVICE" ][ 0 ][ "DeviceType" ], "NPU" );

	assigned = std::move( moved );
	assigned.MeasureTime_set( true, 0 );
	EXPECT_EQ( assigned.jsonGet(), json::parse( R"({"DEVICE":[{"DeviceType":"TPU"}],"MeasureTime":true})" ) );
}

TEST( ModelParamsCollection, VersionRule )
{
	const std::string tooOld = "' model parameter collection is TOO OLD and is not supported by the current version of "
							   "Kestrune framework software. The model version should be at least 1. Please upgrade "
							   "your model zoo";
	const std::string newer = "' model parameter collection is NEWER than the current version 8 of Kestrune framework "
							  "software. Please upgrade your installation of Kestrune framework software";
	const struct
	{
		const char *doc;
		std::string message;
	} cases[] = {
		{ R"({"ConfigVersion":1})", "" },
		{ R"({"ConfigVersion":8})", "" },
		{ R"({"ConfigVersion":0})", "The version 0 of 'unknown" + tooOld },
		{ R"({"ConfigVersion":-3})", "The version -3 of 'unknown" + tooOld },
		{ R"({"ConfigVersion":9})", "The version 9 of 'unknown" + newer },
		{ R"({"ConfigVersion":12,"MODEL_PARAMETERS":[{"ModelPath":"zoo/yolo_v5s.onnx"}]})",
			"The version 12 of 'yolo_v5s" + newer },
		{ R"({"ConfigVersion":0,"MODEL_PARAMETERS":[{"ModelPath":"models/mobilenet_v2.tflite"}]})",
			"The version 0 of 'mobilenet_v2" + tooOld },
		{ R"({"ConfigVersion":9,"MODEL_PARAMETERS":[{"ModelPath":""}]})", "The version 9 of '" + newer },
	};
	for( const auto &c : cases )
	{
		const ModelParamsWriter p( c.doc );
		EXPECT_EQ( p.versionCheck( false ), c.message ) << c.doc;
		if( c.message.empty() )
		{
			EXPECT_EQ( p.versionCheck( true ), "" );
			continue;
		}
		const std::string what = kxtest::whatOf< KXException >( [ & ] { p.versionCheck( true ); } );
		EXPECT_EQ( what.substr( 0, what.rfind( '\n', what.size() - 2 ) + 1 ),
			"[ERROR]Version is not supported\n" + c.message + "\n" );
		EXPECT_TRUE( endsWithLocation( what, "kx_model_params_read_access.cpp", "KX::ModelParamsReadAccess::versionCheck" ) )
			<< what;
	}
	for( bool raise : { false, true } )
		EXPECT_EQ( missingMessage( [ & ] { ModelParamsWriter( "{}" ).versionCheck( raise ); } ),
			"Incorrect JSON configuration: parameter 'ConfigVersion' is missing" );
}

TEST( ModelParamsCollection, FullView )
{
	const struct
	{
		const char *doc;
		const char *full;
	} cases[] = {
		{ R"({"ConfigVersion":8})",
			R"({"ConfigVersion":8,"MeasureTime":false,"CloudToken":"","CloudURL":"","CloudModelName":"",
			"DEVICE":[],"PRE_PROCESS":[],"POST_PROCESS":[]})" },
		{ R"({"PRE_PROCESS":[{"InputImgRawDataType":"KX_FLT","Other":1},null],"DEVICE":[{}],
			"POST_PROCESS":[{"OutputConfThreshold":"high"}],"MeasureTime":"yes"})",
			R"({"MeasureTime":"yes","CloudToken":"","CloudURL":"","CloudModelName":"",
			"PRE_PROCESS":[
				{"InputImgRawDataType":"KX_FLT","Other":1,"InputImgFmt":"JPEG","InputRawDataType":"KX_UINT8",
				 "InputImgRotation":0,"InputColorSpace":"RGB"},
				{"InputImgFmt":"JPEG","InputImgRawDataType":"KX_UINT8","InputRawDataType":"KX_UINT8",
				 "InputImgRotation":0,"InputColorSpace":"RGB"}],
			"DEVICE":[{"EagerBatchSize":8,"DeviceMask":-1,"ThreadPackSize":2,"DeviceTimeout_ms":-1,
				"SimulateAbort":false,"SimulateFail":0,"SimulateParams":false,"SimulateTime_ms":0}],
			"POST_PROCESS":[{"OutputPostprocessType":"None","OutputConfThreshold":"high","OutputNMSThreshold":0.6,
				"OutputTopK":0,"MaxDetections":20,"MaxDetectionsPerClass":100,"MaxClassesPerDetection":30,
				"UseRegularNMS":true,"PoseThreshold":0.8}]})" },
		// A section that is an object gets the keys it lacks; one of another type is left alone.
		{ R"({"DEVICE":{"ThreadPackSize":4},"POST_PROCESS":7,"PRE_PROCESS":null})",
			R"({"MeasureTime":false,"CloudToken":"","CloudURL":"","CloudModelName":"","POST_PROCESS":7,"PRE_PROCESS":null,
			"DEVICE":{"EagerBatchSize":8,"DeviceMask":-1,"ThreadPackSize":4,"DeviceTimeout_ms":-1,
				"SimulateAbort":false,"SimulateFail":0,"SimulateParams":false,"SimulateTime_ms":0}})" },
	};
	for( const auto &c : cases )
	{
		const ModelParamsWriter p( c.doc );
		const json full = p.fullJsonGet();
		EXPECT_EQ( full.dump(), json::parse( c.full ).dump() ) << c.doc;
		EXPECT_EQ( p.jsonGet(), json::parse( c.doc ) ) << c.doc;
	}

	// The filled values read back as the defaults.
	const json full = ModelParamsWriter( R"({"DEVICE":[{}],"POST_PROCESS":[{}]})" ).fullJsonGet();
	const ModelParamsReadAccess r( &full );
	EXPECT_EQ( r.DeviceMask_get( 0 ), std::numeric_limits< unsigned long >::max() );
	EXPECT_EQ( r.DeviceTimeout_ms_get( 0 ), -1.0 );
	EXPECT_EQ( r.OutputConfThreshold_get( 0 ), 0.1 );

	EXPECT_TRUE( raisesTypeError( [] { ModelParamsWriter( R"({"PRE_PROCESS":[{},3]})" ).fullJsonGet(); } ) );
}

TEST( ModelParamsCollection, ElementTypeNames )
{
	const struct
	{
		const char *name;
		KXType type;
	} cases[] = {
		{ "KX_FLT", KX_FLT },
		{ "KX_UINT8", KX_UINT8 },
		{ "KX_INT8", KX_INT8 },
		{ "KX_UINT16", KX_UINT16 },
		{ "KX_INT16", KX_INT16 },
		{ "KX_INT32", KX_INT32 },
		{ "KX_INT64", KX_INT64 },
		{ "KX_DBL", KX_DBL },
		{ "KX_UINT32", KX_UINT32 },
		{ "KX_UINT64", KX_UINT64 },
		{ "KX_UNDEFINED", KX_UNDEFINED },
		{ "kx_flt", KX_UNDEFINED },
		{ "KX_FLT ", KX_UNDEFINED },
		{ "", KX_UNDEFINED },
	};
	for( const auto &c : cases )
		EXPECT_EQ( KX::Sting2KXType( c.name ), c.type ) << "'" << c.name << "'";
}

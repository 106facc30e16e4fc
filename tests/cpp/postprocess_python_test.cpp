// The Python post-processor and the embedded-interpreter helpers, in a program that starts
// its own interpreter (each test runs in a process of its own under CTest).
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/eval.h>

#include "Core/PrePostProcessors/kx_postprocess_python.h"
#include "Utilities/kx_base_path.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/kx_trace.h"
#include "support/kx_embedded_python.h"
#include "support/kx_postprocess_fixtures.h"
#include "support/kx_test_support.h"

namespace py = pybind11;
using KX::json;
using kxtest::postParams;
using kxtest::tensorOf;

namespace
{

class EmbeddedPython : public ::testing::Environment
{
public:
	// The environment is set up before the first test, so the preparation is done before any test
	// can start the interpreter.
	void SetUp() override { kxtest::embeddedPythonPrepare(); }
};

::testing::Environment *const s_embeddedPython = ::testing::AddGlobalTestEnvironment( new EmbeddedPython );

// A post-processor module whose forward returns `result` (a Python expression over self,
// arrays and details), after the optional statements `body` (indented by 8 blanks).
std::string moduleSource( const std::string &result, const std::string &body = "" )
{
	// body is pasted in unchanged, so each of its lines must bring its own indentation and
	// newline. The result expression may use names that body defines.
	return "import json\n"
		   "import numpy as np\n"
		   "\n"
		   "class PostProcessor:\n"
		   "    def __init__(self, params):\n"
		   "        self.params = params\n"
		   "\n"
		   "    def forward(self, arrays, details):\n" +
		body + "        return " + result + "\n";
}

// Writes `source` to `file` below a fresh folder tagged `tag`; returns the file's path.
std::string pyFile( const std::string &tag, const std::string &file, const std::string &source )
{
	const std::string path = kxtest::tempDir( tag ) + "/" + file;
	kxtest::fileWrite( path, source );
	return path;
}

json pythonParams( const std::string &file, json post = json::object() )
{
	// Replaces a "PythonFile" that post may already hold.
	post[ "PythonFile" ] = file;
	return postParams( post );
}

std::unique_ptr< KX::PythonPostprocess > create( const json &params )
{
	std::unique_ptr< KX::Postprocess > p( KX::Postprocess::createPostprocess( params ) );
	// The cast yields a second pointer to the same object. Ownership must leave p before the new
	// unique_ptr takes it, or the object would be deleted twice.
	auto *python = dynamic_cast< KX::PythonPostprocess * >( p.get() );
	EXPECT_NE( python, nullptr ) << params.dump();
	p.release();
	return std::unique_ptr< KX::PythonPostprocess >( python );
}

json run( KX::Postprocess &p, const KX::BasicTensorVector &tensors )
{
	p.LoadInput( tensors );
	return p.forward();
}

// Two frames' worth of tensors: a 2x3 float tensor and a 4-element int32 tensor.
KX::BasicTensorVector twoTensors()
{
	KX::BasicTensorVector v;
	// The values give easy results to check for: a sum of 21 here and a maximum of 10 in the int32
	// tensor.
	v.push_back( tensorOf< float >( 0, { 2, 3 }, { 1, 2, 3, 4, 5, 6 }, {}, "scores" ) );
	v.push_back( tensorOf< int32_t >( 1, { 4 }, { 7, 8, 9, 10 }, {}, "ids" ) );
	return v;
}

// "[ERROR]<identifier text>\n<message>\n<location in the post-processor's source>\n"
std::string errorPattern( const std::string &idText, const std::string &message, const std::string &function )
{
	// The result is a regular expression: the brackets of [ERROR] are escaped, while idText and
	// message go in unescaped, so callers may use patterns such as .* and must escape literal
	// special characters.
	return "\\[ERROR\\]" + idText + "\n" + message + "\n" +
		kxtest::locationPattern( "kx_postprocess_python.cpp", "KX::PythonPostprocess::" + function ) + "\n";
}

// Evaluates a Python expression under the interpreter lock and casts the result.
template< typename T >
T pyEval( const std::string &expr )
{
	// The interpreter must be running before its lock can be taken, so initCheck comes first.
	KXPython::Runtime::instance.initCheck();
	py::gil_scoped_acquire gil;
	// The cast finishes while the lock is still held. T should be a plain C++ type: a Python
	// handle would outlive the lock, which is released on return.
	return py::eval( expr ).cast< T >();
}

// Runs body( 0 .. count - 1 ) on as many threads at once; the number that returned false or threw.
int failuresOnThreads( int count, const std::function< bool( int ) > &body )
{
	// Several threads may fail at once, so the counter is atomic.
	std::atomic< int > failures{ 0 };
	std::vector< std::thread > threads;
	for( int t = 0; t < count; t++ )
		threads.emplace_back( [ &, t ] {
			try
			{
				if( !body( t ) )
					failures++;
			}
			catch( const std::exception & )
			{
				// An exception that leaves a thread's function ends the whole program, so it is
				// counted here. gtest's EXPECT macros do not throw; body has to report a mismatch
				// by returning false.
				failures++;
			}
		} );
	// The threads use body and failures by reference, so all of them must end before this function
	// returns.
	for( auto &t : threads )
		t.join();
	return failures;
}

}  // namespace

TEST( PythonPostprocess, ForwardResultBecomesTheFrameResult )
{
	struct Case
	{
		const char *what;
		std::string result;
		json expected;
	};
	// forward's return value goes through str() and is then parsed as JSON. The list [1, 2] and
	// the number 5 therefore work without json.dumps, because their Python text is also valid
	// JSON.
	const Case cases[] = {
		{ "JSON text of the input shapes", "json.dumps([a.shape for a in arrays])", json::parse( "[[2,3],[4]]" ) },
		{ "JSON text of an array of objects", R"('[{"a": 1}, {"b": "x"}]')", json::parse( R"([{"a":1},{"b":"x"}])" ) },
		{ "a list, through str()", "[1, 2]", json::parse( "[1,2]" ) },
		{ "a number", "5", json( 5 ) },
		{ "values computed from the arrays", "json.dumps([float(arrays[0].sum()), int(arrays[1].max())])",
			json::parse( "[21.0,10]" ) },
		{ "non-ASCII text", R"(json.dumps("Grüße", ensure_ascii=False))", json( "Grüße" ) },
	};
	for( const auto &c : cases )
	{
		// Each case writes its module to a new folder, since a file already loaded is cached and
		// would not run its new text.
		auto p = create( pythonParams( pyFile( "result", "post.py", moduleSource( c.result ) ) ) );
		EXPECT_EQ( run( *p, twoTensors() ), c.expected ) << c.what;
	}
}

TEST( PythonPostprocess, ForwardFailuresCarryTheirIdentifierAndText )
{
	struct Case
	{
		const char *what;
		std::string result;
		std::string body;
		std::string idText;
		std::string message;  // regex
	};
	// The first four cases fail inside Python, before there is any text to parse, and give
	// "Operation failed". The others yield text that is no single JSON value: Python writes None
	// and True where JSON has null and true, and quotes dict keys with single quotes.
	const Case cases[] = {
		{ "a raise", "0", "        raise ValueError('bad frame')\n", "Operation failed", "ValueError: bad frame" },
		{ "a custom exception", "0",
			"        class DecodeError(Exception): pass\n        raise DecodeError('no boxes')\n", "Operation failed",
			".*DecodeError: no boxes" },
		{ "str() that raises", "self", "        type(self).__str__ = lambda s: 1 / 0\n", "Operation failed",
			"ZeroDivisionError: division by zero" },
		{ "text that is not UTF-8", "'\\udc80'", "", "Operation failed", "UnicodeEncodeError: .*surrogates not allowed" },
		{ "a dict (single quotes)", "{'a': 1}", "", "Parsing error", ".*parse error.*" },
		{ "None", "None", "", "Parsing error", ".*parse error.*" },
		{ "True", "True", "", "Parsing error", ".*parse error.*" },
		{ "trailing text", "'[1] [2]'", "", "Parsing error", ".*parse error.*" },
	};
	for( const auto &c : cases )
	{
		auto p = create( pythonParams( pyFile( "fail", "post.py", moduleSource( c.result, c.body ) ) ) );
		// Loading stays outside the lambda, so only an exception from forward can satisfy the
		// check.
		p->LoadInput( twoTensors() );
		const std::string text = kxtest::whatOf< KXException >( [ & ] { p->forward(); } );
		// regex_match must cover the whole text, so anything extra before or after the expected
		// three parts fails the case.
		EXPECT_TRUE( std::regex_match( text, std::regex( errorPattern( c.idText, c.message, "forward" ) ) ) )
			<< c.what << ": " << text;
	}
}

TEST( PythonPostprocess, ConfigureFailuresCarryTheirIdentifierAndText )
{
	// One folder for all cases, because top.py is later rewritten under the same path to test the
	// cache.
	const std::string folder = kxtest::tempDir( "configure" );
	struct Case
	{
		const char *what;
		std::string file;
		std::string source;  // not written when empty
		std::string idText;
		std::string message;  // regex
	};
	// In these regular expressions . does not match a newline. Python's text for a syntax error
	// spans several lines, hence (.|\n)* in front of SyntaxError.
	const Case cases[] = {
		{ "no PostProcessor", "nothing.py", "X = 1\n", "Operation failed",
			"AttributeError: module '.*' has no attribute 'PostProcessor'" },
		{ "a raising constructor", "ctor.py",
			"class PostProcessor:\n    def __init__(self, params):\n        raise RuntimeError('no model')\n",
			"Operation failed", "RuntimeError: no model" },
		{ "a syntax error", "syntax.py", "class PostProcessor(:\n", "Operation failed", "(.|\n)*SyntaxError: .*" },
		{ "failing top-level code", "top.py", "import no_such_module_here\n", "Operation failed",
			"ModuleNotFoundError: No module named 'no_such_module_here'" },
		{ "a missing file", "missing.py", "", "Operation failed", "FileNotFoundError: .*missing\\.py'" },
	};
	for( const auto &c : cases )
	{
		const std::string path = folder + "/" + c.file;
		if( !c.source.empty() )
			kxtest::fileWrite( path, c.source );
		// configure is called directly and not through the factory, so the error can be tied to
		// that one call.
		KX::PythonPostprocess p;
		const std::string text = kxtest::whatOf< KXException >( [ & ] { p.configure( pythonParams( path ) ); } );
		EXPECT_TRUE( std::regex_match( text, std::regex( errorPattern( c.idText, c.message, "configure" ) ) ) )
			<< c.what << ": " << text;
	}

	// A file whose top-level code failed is not cached: once mended, it loads.
	kxtest::fileWrite( folder + "/top.py", moduleSource( "7" ) );
	// A new object with the same path as the failed case. If the broken module had stayed in the
	// cache, this would raise again or find no PostProcessor.
	KX::PythonPostprocess mended;
	mended.configure( pythonParams( folder + "/top.py" ) );
	EXPECT_EQ( run( mended, {} ), json( 7 ) );
}

TEST( PythonPostprocess, EmptyFileNameIsRejected )
{
	KX::PythonPostprocess p;
	// The key is present here, so this tests the check of the value and not a missing setting.
	const std::string text = kxtest::whatOf< KXException >( [ & ] { p.configure( pythonParams( "" ) ); } );
	EXPECT_TRUE( std::regex_match( text, std::regex( errorPattern( "Incorrect value of parameter",
											   "PythonPostprocess: Python file is not specified", "configure" ) ) ) )
		<< text;
}

TEST( PythonPostprocess, FactoryPrefersThePythonFileOverTheType )
{
	// The quotes are nested: C++ writes the Python literal '"python"', whose value, quotes
	// included, is the JSON text of a string.
	const std::string file = pyFile( "factory", "post.py", moduleSource( "'\"python\"'" ) );
	// Both settings are present. If the type won, the factory would build another class and the
	// cast in create would fail.
	auto p = create( pythonParams( file, { { "OutputPostprocessType", "Classification" } } ) );
	EXPECT_EQ( run( *p, twoTensors() ), json( "python" ) );
}

TEST( PythonPostprocess, ConstructorGetsTheWholeCollectionAsOneLine )
{
	// self.params is encoded once more on the way out, so forward's result tells what the
	// constructor received: a str comes back as a JSON string, a dict would come back as an
	// object.
	const std::string file = pyFile( "params", "post.py", moduleSource( "json.dumps(self.params)" ) );
	json params = pythonParams( file, { { "Note", "Grüße" } } );
	// A key outside the post-process settings shows that the constructor gets the entire
	// collection.
	params[ "PRE_PROCESS" ] = { { { "InputW", 640 } } };
	auto p = create( params );
	const json text = run( *p, {} );
	ASSERT_TRUE( text.is_string() );
	EXPECT_EQ( text.get< std::string >(), params.dump() );  // compact, UTF-8 as is
	EXPECT_EQ( json::parse( text.get< std::string >() ), params );
}

TEST( PythonPostprocess, ArraysAndDetailsDescribeEveryTensorInOrder )
{
	// The module only describes what it was given, in types JSON can carry: arrays become lists,
	// and data types become their names. The comparison itself is done in C++.
	const std::string file = pyFile( "details", "post.py",
		moduleSource( "json.dumps(out)",
			"        out = []\n"
			"        for a, d in zip(arrays, details):\n"
			"            out.append({'dtype': str(a.dtype), 'shape': list(a.shape), 'values': a.ravel().tolist(),\n"
			"                'c_order': a.flags['C_CONTIGUOUS'], 'writeable': a.flags['WRITEABLE'],\n"
			"                'keys': list(d.keys()), 'name': d['name'], 'index': d['index'],\n"
			"                'shape_d': d['shape'].tolist(), 'shape_type': str(d['shape'].dtype),\n"
			"                'signature': d['shape_signature'].tolist(),\n"
			"                'signature_distinct': d['shape'] is not d['shape_signature'],\n"
			"                'scalar': d['dtype'].__name__, 'quantization': list(d['quantization']),\n"
			"                'quantization_types': [type(v).__name__ for v in d['quantization']],\n"
			"                'scales': d['quantization_parameters']['scales'].tolist(),\n"
			"                'scales_type': str(d['quantization_parameters']['scales'].dtype),\n"
			"                'zero_points': d['quantization_parameters']['zero_points'].tolist(),\n"
			"                'zero_points_type': str(d['quantization_parameters']['zero_points'].dtype),\n"
			"                'axis': d['quantization_parameters']['quantized_dimension'],\n"
			"                'sparsity': d['sparsity_parameters']})\n" ) );

	using Quant = KX::BasicTensor::quant_params_t;
	KX::BasicTensorVector tensors;
	// A default Quant is not the same as one without entries: it reports scale 1 and zero point 0,
	// whereas the int64 tensor below, built with an empty list, reports empty arrays.
	tensors.push_back( tensorOf< float >( 5, { 1, 2 }, { 0.5f, -1.5f }, Quant(), "boxes" ) );
	tensors.push_back( tensorOf< uint8_t >( 2, { 1, 1, 1, 2 }, { 3, 250 }, Quant( 3, { { 0.5, 1 }, { 0.25, 2 } } ), "axis" ) );
	tensors.push_back( tensorOf< int8_t >( 9, { 3 }, { -1, 0, 1 }, Quant( -1, { { 0.125, -3 } } ), "ß" ) );
	// 2^40 does not fit in 32 bits, so a conversion to a narrower integer on the way would change
	// it.
	tensors.push_back( tensorOf< int64_t >( 0, { 1 }, { 1LL << 40 }, Quant( -1, {} ) ) );

	// Every entry: dtype, shape, values, name, index, "quantization", scales, zero points, axis.
	struct Expect
	{
		std::string dtype;
		json shape, values;
		std::string name;
		int index;
		json quantization, scales, zeros;
		int axis;
	};
	// The "quantization" pair is filled only when there is exactly one scale. With two scales or
	// none it is (0.0, 0), and "quantization_parameters" has to be read instead.
	const Expect expected[] = {
		{ "float32", { 1, 2 }, { 0.5, -1.5 }, "boxes", 5, { 1.0, 0 }, { 1.0 }, { 0 }, -1 },
		{ "uint8", { 1, 1, 1, 2 }, { 3, 250 }, "axis", 2, { 0.0, 0 }, { 0.5, 0.25 }, { 1, 2 }, 3 },
		{ "int8", { 3 }, { -1, 0, 1 }, "ß", 9, { 0.125, -3 }, { 0.125 }, { -3 }, -1 },
		{ "int64", { 1 }, { 1LL << 40 }, "", 0, { 0.0, 0 }, json::array(), json::array(), -1 },
	};

	auto p = create( pythonParams( file ) );
	const json out = run( *p, tensors );
	ASSERT_EQ( out.size(), 4u ) << out.dump();
	// JSON arrays compare in order and a Python dict lists its keys in order of insertion, so the
	// order of the keys is checked too.
	const json keys = { "name", "index", "shape", "shape_signature", "dtype", "quantization", "quantization_parameters",
		"sparsity_parameters" };
	for( size_t i = 0; i < 4; i++ )
	{
		const json &o = out[ i ];
		const Expect &e = expected[ i ];
		// A failing check then prints the whole entry, which shows which tensor it belongs to.
		SCOPED_TRACE( o.dump() );
		EXPECT_EQ( o[ "dtype" ], e.dtype );
		EXPECT_EQ( o[ "scalar" ], e.dtype );
		EXPECT_EQ( o[ "shape" ], e.shape );
		EXPECT_EQ( o[ "values" ], e.values );
		EXPECT_EQ( o[ "c_order" ], true );
		EXPECT_EQ( o[ "writeable" ], true );
		EXPECT_EQ( o[ "keys" ], keys );
		EXPECT_EQ( o[ "name" ], e.name );
		// "index" is the tensor's id, here 5, 2, 9 and 0, and not its position in the list.
		EXPECT_EQ( o[ "index" ], e.index );
		EXPECT_EQ( o[ "shape_d" ], e.shape );
		EXPECT_EQ( o[ "shape_type" ], "uint64" );
		EXPECT_EQ( o[ "signature" ], e.shape );
		EXPECT_EQ( o[ "signature_distinct" ], true );
		EXPECT_EQ( o[ "quantization" ], e.quantization );
		// JSON numbers compare by value, so 0.0 and 0 are equal above; the type names are what
		// separates a float scale from an int zero point.
		EXPECT_EQ( o[ "quantization_types" ], json( { "float", "int" } ) );
		EXPECT_EQ( o[ "scales" ], e.scales );
		EXPECT_EQ( o[ "scales_type" ], "float64" );
		EXPECT_EQ( o[ "zero_points" ], e.zeros );
		EXPECT_EQ( o[ "zero_points_type" ], "int64" );
		EXPECT_EQ( o[ "axis" ], e.axis );
		EXPECT_EQ( o[ "sparsity" ], json::object() );
	}
}

TEST( PythonPostprocess, ArraysViewTheHeldTensorsAndKeepTheirBuffers )
{
	// forward adds 100 to the first element, keeps the array in a module-level list and
	// returns the contents of every array kept so far.
	const std::string file = pyFile( "keep", "keeper.py",
		"import json\n"
		"kept = []\n"
		"class PostProcessor:\n"
		"    def __init__(self, params):\n"
		"        pass\n"
		"    def forward(self, arrays, details):\n"
		"        arrays[0][0] += 100\n"
		"        kept.append(arrays[0])\n"
		"        return json.dumps([a.tolist() for a in kept])\n" );
	auto p = create( pythonParams( file ) );

	// 1 + 100 = 101 in the first element; the list holds one array after the first frame.
	EXPECT_EQ( run( *p, { tensorOf< int32_t >( 0, { 2 }, { 1, 2 } ) } ), json::parse( "[[101,2]]" ) );
	// m_input can be read after forward: this post-processor keeps its tensors between frames, and
	// the arrays point into their memory.
	EXPECT_EQ( p->m_input[ 0 ].data< int32_t >()[ 0 ], 101 );  // the write reached the held copy

	// The next frame must not overwrite the array Python still holds.
	EXPECT_EQ( run( *p, { tensorOf< int32_t >( 0, { 2 }, { 3, 4 } ) } ), json::parse( "[[101,2],[103,4]]" ) );
	EXPECT_EQ( p->m_input[ 0 ].data< int32_t >()[ 0 ], 103 );

	// Nor may destroying the post-processor free them.
	p.reset();
	// With the post-processor gone, the test talks to Python itself, so it must check the
	// interpreter and then hold the lock for as long as it uses Python objects.
	KXPython::Runtime::instance.initCheck();
	py::gil_scoped_acquire gil;
	// Loading the same file again returns the module already in memory, with the list as forward
	// left it; a fresh run of the file would give an empty one.
	const py::object kept = KXPython::moduleLoad( file ).attr( "kept" );
	EXPECT_EQ( py::module_::import( "json" ).attr( "dumps" )( py::eval( "lambda k: [a.tolist() for a in k]" )( kept ) )
				   .cast< std::string >(),
		"[[101, 2], [103, 4]]" );
}

TEST( PythonPostprocess, BufferNoArrayHoldsIsRefilledInPlace )
{
	// This module returns a list of copied values and keeps no array, so after forward nothing in
	// Python refers to the buffer.
	auto p = create( pythonParams( pyFile( "reuse", "post.py", moduleSource( "json.dumps(arrays[0].tolist())" ) ) ) );
	EXPECT_EQ( run( *p, { tensorOf< float >( 0, { 2 }, { 1, 2 } ) } ), json::parse( "[1.0,2.0]" ) );
	const void *first = p->m_input[ 0 ].data();
	EXPECT_EQ( run( *p, { tensorOf< float >( 0, { 2 }, { 3, 4 } ) } ), json::parse( "[3.0,4.0]" ) );
	// An equal address means that the second frame was written into the first one's memory,
	// without a new allocation.
	EXPECT_EQ( p->m_input[ 0 ].data(), first );

	// A changed tensor gets a buffer of its own; fewer tensors shrink the list.
	EXPECT_EQ( run( *p, { tensorOf< float >( 0, { 3 }, { 5, 6, 7 } ), tensorOf< float >( 1, { 1 }, { 8 } ) } ),
		json::parse( "[5.0,6.0,7.0]" ) );
	EXPECT_EQ( run( *p, { tensorOf< float >( 0, { 1 }, { 9 } ) } ), json::parse( "[9.0]" ) );
	// The second tensor of the frame before is dropped, so no outdated array can reach the next
	// forward.
	EXPECT_EQ( p->m_input.size(), 1u );
}

TEST( PythonPostprocess, FilesSharingAStemRunTheirOwnCode )
{
	struct Case
	{
		std::string file;
		json expected;
	};
	// Modules are told apart by their path. A cache keyed on the stem would run the first
	// decode.py for both, and json.py could replace the standard module. The dotted stem would
	// mean a package to a normal import statement.
	const Case cases[] = {
		{ pyFile( "stem_a", "decode.py", moduleSource( "'\"a\"'" ) ), json( "a" ) },
		{ pyFile( "stem_b", "decode.py", moduleSource( "'\"b\"'" ) ), json( "b" ) },
		// A stem that names a standard module: the file runs, and "import json" inside it (and
		// anywhere else) still gets the standard module.
		{ pyFile( "stem_json", "json.py", moduleSource( "json.dumps({'own': json.__name__})" ) ),
			json::parse( R"({"own":"json"})" ) },
		{ pyFile( "stem_dotted", "post.extra.py", moduleSource( "'\"dotted\"'" ) ), json( "dotted" ) },
	};
	std::vector< std::unique_ptr< KX::PythonPostprocess > > all;
	// All of them are loaded before the first one runs, so a later file that replaced the code of
	// an earlier one would show in the results.
	for( const auto &c : cases )
		all.push_back( create( pythonParams( c.file ) ) );
	for( size_t i = 0; i < all.size(); i++ )
		EXPECT_EQ( run( *all[ i ], {} ), cases[ i ].expected ) << cases[ i ].file;

	// Asks the interpreter outside the post-processor modules: json must still come from a folder
	// other than that of the test's json.py.
	const std::string jsonFile = pyEval< std::string >( "__import__('json').__file__" );
	EXPECT_EQ( jsonFile.find( std::filesystem::path( cases[ 2 ].file ).parent_path().string() ), std::string::npos );
}

TEST( PythonPostprocess, RelativeFileIsFoundInTheBaseFolder )
{
	const std::string base = kxtest::tempDir( "base" );
	kxtest::fileWrite( base + "/pp/decode.py", moduleSource( "'\"relative\"'" ) );
	::setenv( "kx_base_path", base.c_str(), 1 );
	// The variable has to be set before the base folder is first asked for. If another value were
	// already in effect, the test would stop here and not search the wrong folder. The returned
	// path ends in a slash.
	ASSERT_EQ( KX::BasePath::basePathGet(), base + "/" );  // the first use in this process
	auto p = create( pythonParams( "pp/decode.py" ) );
	EXPECT_EQ( run( *p, {} ), json( "relative" ) );
}

// Gives this file access to the group's level variable, which the test below switches on and off.
KX_TRACE_GROUP( PythonPostprocess );

TEST( PythonPostprocess, TracesItsCallsInItsGroup )
{
	// Created while the test has not yet raised the level; the configure call after the switch is
	// the one meant to leave a record.
	auto p = create( pythonParams( pyFile( "trace", "post.py", moduleSource( "1" ) ) ) );
	__kx_trace_PythonPostprocess = KXTrace::LevelFull;
	// Configuring a second time replaces the loaded code, so the next frame gives 2 and not 1.
	p->configure( pythonParams( pyFile( "trace", "post.py", moduleSource( "2" ) ) ) );
	EXPECT_EQ( run( *p, twoTensors() ), json( 2 ) );
	__kx_trace_PythonPostprocess = KXTrace::LevelNone;

	KXTrace::TracingFacility *facility = manageTracingFacility( nullptr );
	// Pending records must reach the file before it is read, or the search below could miss them.
	facility->flushAndWait();
	const std::string text = kxtest::fileRead( facility->traceFilePathGet() );
	// The newline added in the search matters: without it "forward" would also be found inside
	// "forward : locked", and a missing record would go unnoticed.
	for( const char *record : { "PythonPostprocess::configure", "PythonPostprocess::forward",
			 "PythonPostprocess::forward : locked", "PythonPostprocess::forward : argsPrepared" } )
		EXPECT_NE( text.find( std::string( record ) + "\n" ), std::string::npos ) << record << "\n" << text;
}

TEST( PythonPostprocess, StateCarriesOverFromFrameToFrame )
{
	// One Python object serves all frames of a post-processor. The first call finds no n and
	// starts from 0, so the frames return 1, 2 and 3.
	auto p = create( pythonParams(
		pyFile( "state", "post.py", moduleSource( "self.n", "        self.n = getattr(self, 'n', 0) + 1\n" ) ) ) );
	for( int frame = 1; frame <= 3; frame++ )
		EXPECT_EQ( run( *p, {} ), json( frame ) );
}

TEST( PythonPostprocess, PipelineThreadsTakeTurnsOnTheInterpreter )
{
	const std::string file = pyFile( "threads", "post.py", moduleSource( "json.dumps(float(arrays[0].sum()))" ) );
	EXPECT_EQ( failuresOnThreads( 4,
				   [ & ]( int t ) {
					   // Each thread has its own post-processor, but all load the same file, so
					   // the module cache is used from several threads as well.
					   auto p = create( pythonParams( file ) );
					   for( int frame = 0; frame < 50; frame++ )
					   {
						   // The values differ for each thread and frame, so a mix-up between
						   // threads changes a sum. They stay at or below 3049, where float is
						   // exact: thread 2, frame 7 gives 2007 + 1 = 2008.
						   const float v = static_cast< float >( t * 1000 + frame );
						   if( run( *p, { tensorOf< float >( 0, { 2 }, { v, 1 } ) } ) != json( double( v + 1 ) ) )
							   return false;
					   }
					   return true;
				   } ),
		0 );
}

TEST( PythonRuntime, ConcurrentChecksStartOneInterpreter )
{
	EXPECT_EQ( failuresOnThreads( 4,
				   []( int ) {
					   // Whichever thread comes first starts the interpreter; the others must find
					   // it ready on return, since they take the lock right away.
					   KXPython::Runtime::instance.initCheck();
					   // Taking the lock would block for ever if the thread that started the
					   // interpreter had kept it.
					   py::gil_scoped_acquire gil;
					   return py::eval( "6 * 7" ).cast< int >() == 42;
				   } ),
		0 );
	EXPECT_TRUE( Py_IsInitialized() );
}

TEST( PythonRuntime, EmbeddedInterpreterConfiguration )
{
	// Not isolated, environment honoured (PYTHONPATH reached numpy), signal handlers in place,
	// the current folder first on the search path.
	EXPECT_EQ( pyEval< int >( "__import__('sys').flags.isolated" ), 0 );
	EXPECT_EQ( pyEval< int >( "__import__('sys').flags.ignore_environment" ), 0 );
	// Signal 2 is SIGINT. Python puts default_int_handler there only when it installs its own
	// signal handlers.
	EXPECT_TRUE( pyEval< bool >( "__import__('signal').getsignal(2) is __import__('signal').default_int_handler" ) );
	EXPECT_EQ( pyEval< std::string >( "__import__('sys').path[0]" ), "" );
	EXPECT_FALSE( pyEval< std::string >( "__import__('numpy').__version__" ).empty() );
}

TEST( PythonRuntime, ModuleLoadAppendsTheFolderOnce )
{
	const std::string file = pyFile( "load", "my_post.py", "VALUE = 3\n" );
	const std::string folder = std::filesystem::path( file ).parent_path().string();
	KXPython::Runtime::instance.initCheck();
	// Declared before the Python objects below, so it is destroyed after them; their reference
	// counts may change only under the lock.
	py::gil_scoped_acquire gil;
	const py::module_ first = KXPython::moduleLoad( file );
	const py::module_ again = KXPython::moduleLoad( file );
	// Compares identity and not content: the second load must return the very same module object.
	EXPECT_TRUE( first.is( again ) );
	EXPECT_EQ( first.attr( "VALUE" ).cast< int >(), 3 );
	const py::list path = py::module_::import( "sys" ).attr( "path" );
	EXPECT_EQ( path.attr( "count" )( folder ).cast< int >(), 1 );
	// The folder goes to the end of the search path, so a file in it cannot hide a standard module
	// of the same name.
	EXPECT_EQ( path[ path.size() - 1 ].cast< std::string >(), folder );
}

TEST( PythonRuntime, NumpyArraysCopyTheirValues )
{
	KXPython::Runtime::instance.initCheck();
	py::gil_scoped_acquire gil;
	// The largest 64-bit unsigned value, 2^64 - 1, would be rounded on a detour through double and
	// turn negative in a signed type.
	std::vector< unsigned long > u = { 1, 18446744073709551615ul };
	std::vector< long > s = { -5, 1L << 62 };
	std::vector< double > d = { 0.5, -2 };
	const py::array arrays[] = { KXPython::toNumpyArray( u ), KXPython::toNumpyArray( s ), KXPython::toNumpyArray( d ) };
	// The sources change after the arrays were made. An array that only pointed at its vector
	// would now start with 0.
	u[ 0 ] = s[ 0 ] = 0;
	d[ 0 ] = 0;
	const std::string expected[] = { "uint64 [1, 18446744073709551615]", "int64 [-5, 4611686018427387904]",
		"float64 [0.5, -2.0]" };
	for( size_t i = 0; i < 3; i++ )
		EXPECT_EQ( py::str( "{} {}" ).format( arrays[ i ].dtype(), arrays[ i ].attr( "tolist" )() ).cast< std::string >(),
			expected[ i ] );
}

// Runs a frame through the post-processor of the file args[ 0 ], ends the interpreter, then
// destroys the post-processor; prints "destroyed" when that returned.
KX_CHILD_SCENARIO( destroyAfterFinalise )
{
	// This scenario runs in a child process, where the environment set up for the tests cannot be
	// relied on, so Python is prepared here.
	kxtest::embeddedPythonPrepare();
	auto p = create( pythonParams( args.at( 0 ) ) );
	// A frame has to run first, so that the post-processor holds Python objects when the
	// interpreter ends.
	run( *p, twoTensors() );
	// The interpreter may be ended only by a thread that holds its lock. There is no matching
	// release, because the lock state is gone once Py_FinalizeEx returns.
	PyGILState_Ensure();
	Py_FinalizeEx();
	p.reset();  // must neither take the lock nor touch the objects
	// endl flushes, so the parent sees the word as soon as the destructor has returned.
	std::cout << "destroyed" << std::endl;
	return 0;
}

TEST( PythonPostprocess, DestroyedAfterTheInterpreterEnded )
{
	// Ending the interpreter affects the whole process, so it is done in a child. The module file
	// is written here and its path passed as the first argument.
	kxtest::Child child( "destroyAfterFinalise", { pyFile( "finalised", "post.py", moduleSource( "1" ) ) } );
	// A crash or a thrown error in the destructor would end the child before it prints this line.
	EXPECT_EQ( child.lineRead(), "destroyed" );
	// Checks that the child also exits normally after printing, when static objects are destroyed;
	// its remaining output is shown if it does not.
	EXPECT_EQ( child.wait(), 0 ) << child.outputRest();
}

/*
 * Checks the JSON helpers: key lookup, mandatory and optional reads, strict parsing, error replies
 * and MessagePack conversion. Most tests walk a local table of cases under SCOPED_TRACE, so that a
 * failure names its row. Where a KXException is expected, kxtest::whatOf supplies its text and
 * kxtest::lineAfter the line below a heading, which makes the exact wording part of what is
 * tested. A value that is present but of the wrong type must instead surface as json::type_error.
 * The tests share only the constant kDoc, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <stdexcept>

#include "Utilities/kx_json_helper.h"
#include "support/kx_test_support.h"

using namespace KX;

namespace
{

// PRE_PROCESS mixes two objects with a number and a string, so that indices 2 and 3 reach elements
// that exist but cannot hold a key. OBJ_SECTION is an object where the indexed lookup needs an
// array.
const json kDoc = json::parse( R"({
	"ConfigVersion": 8,
	"Null": null,
	"PRE_PROCESS": [ { "InputN": 1 }, { "InputN": 2, "Name": "b" }, 7, "text" ],
	"OBJ_SECTION": { "InputN": 3 },
	"EMPTY": []
})" );

}  // namespace

TEST( JsonHelper, PresenceAndReads )
{
	struct Case
	{
		// Not owned: it points at kDoc or at one of the two locals below, which must outlive the
		// table.
		const json *doc;
		std::string section;
		int index;
		std::string key;
		bool present;
		std::string missingMessage;  // of the mandatory read when absent
	};
	// This is [ { "k": 1 } ]. The key exists one level down, yet a root lookup must report it
	// missing because the root is not an object.
	const json array = json::array( { { { "k", 1 } } } );
	const json scalar = 5;
	const Case cases[] = {
		{ &kDoc, "", 0, "ConfigVersion", true, "" },
		{ &kDoc, "", -7, "ConfigVersion", true, "" },  // the index is not used at the root
		{ &kDoc, "", 0, "Missing", false, "Incorrect JSON configuration: parameter 'Missing' is missing" },
		{ &kDoc, "PRE_PROCESS", 1, "InputN", true, "" },
		{ &kDoc, "PRE_PROCESS", 0, "Name", false,
			"Incorrect JSON configuration: parameter 'Name' in section 'PRE_PROCESS[ 0 ]' is missing" },
		{ &kDoc, "PRE_PROCESS", -1, "InputN", false,
			"Incorrect JSON configuration: parameter 'InputN' in section 'PRE_PROCESS[ -1 ]' is missing" },
		{ &kDoc, "PRE_PROCESS", 4, "InputN", false,
			"Incorrect JSON configuration: parameter 'InputN' in section 'PRE_PROCESS[ 4 ]' is missing" },
		{ &kDoc, "PRE_PROCESS", 2, "InputN", false,
			"Incorrect JSON configuration: parameter 'InputN' in section 'PRE_PROCESS[ 2 ]' is missing" },
		{ &kDoc, "PRE_PROCESS", 3, "InputN", false,
			"Incorrect JSON configuration: parameter 'InputN' in section 'PRE_PROCESS[ 3 ]' is missing" },
		{ &kDoc, "OBJ_SECTION", 0, "InputN", false,
			"Incorrect JSON configuration: parameter 'InputN' in section 'OBJ_SECTION[ 0 ]' is missing" },
		{ &kDoc, "EMPTY", 0, "InputN", false,
			"Incorrect JSON configuration: parameter 'InputN' in section 'EMPTY[ 0 ]' is missing" },
		{ &kDoc, "NOSECTION", 0, "InputN", false,
			"Incorrect JSON configuration: parameter 'InputN' in section 'NOSECTION[ 0 ]' is missing" },
		{ &array, "", 0, "k", false, "Incorrect JSON configuration: parameter 'k' is missing" },
		{ &scalar, "S", 0, "k", false, "Incorrect JSON configuration: parameter 'k' in section 'S[ 0 ]' is missing" },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.section + "/" + std::to_string( c.index ) + "/" + c.key );
		// Each row holds the three functions to one answer: if the key check says absent, the
		// optional read must give its default and the mandatory read must throw.
		EXPECT_EQ( jsonKeyExist( *c.doc, c.section, c.index, c.key ), c.present );
		if( c.present )
		{
			const int v = jsonGetMandatoryValue< int >( *c.doc, c.section, c.index, c.key );
			// -99 occurs nowhere in the documents, so a default returned by mistake cannot pass
			// for the stored value.
			EXPECT_EQ( jsonGetOptionalValue< int >( *c.doc, c.section, c.index, c.key, -99 ), v );
			continue;
		}
		EXPECT_EQ( jsonGetOptionalValue< int >( *c.doc, c.section, c.index, c.key, -99 ), -99 );
		const std::string what =
			kxtest::whatOf< KXException >( [&] { jsonGetMandatoryValue< int >( *c.doc, c.section, c.index, c.key ); } );
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Incorrect value of parameter\n" ), c.missingMessage );
		// The text must end with the location of the helper itself, not of the code that called
		// it. JsonHelper::parse differs: it reports the location it is given.
		EXPECT_TRUE( std::regex_search( what, std::regex( "\n" +
			kxtest::locationPattern( "kx_json_helper.h", "KX::jsonGetMandatoryValue" ) + "\n$" ) ) )
			<< what;
	}
	EXPECT_EQ( jsonGetMandatoryValue< std::string >( kDoc, "PRE_PROCESS", 1, "Name" ), "b" );
	// The outer parentheses around the expected vector are needed: the preprocessor does not treat
	// braces as grouping and would split the list at its comma into another macro argument.
	EXPECT_EQ( ( jsonGetOptionalValue< std::vector< std::string > >( kDoc, "", 0, "Absent", { "x", "y" } ) ),
		( std::vector< std::string >{ "x", "y" } ) );
}

TEST( JsonHelper, PresentValuesOfTheWrongTypeRaiseTheLibraryError )
{
	const json doc = { { "null", nullptr }, { "bool", true }, { "int", 3 }, { "text", "a" }, { "list", { 1, 2 } } };
	// Present null is a wrong type, never absent.
	EXPECT_THROW( jsonGetOptionalValue< int >( doc, "", 0, "null", 1 ), json::type_error );
	// The mandatory read must not turn null into its "is missing" KXException either; the key is
	// there, only the type is wrong.
	EXPECT_THROW( jsonGetMandatoryValue< int >( doc, "", 0, "null" ), json::type_error );
	EXPECT_THROW( jsonGetOptionalValue< std::string >( doc, "", 0, "int", "d" ), json::type_error );
	EXPECT_THROW( jsonGetOptionalValue< bool >( doc, "", 0, "int", false ), json::type_error );
	// A boolean is refused for double and unsigned long, which the library reads as its own number
	// types, but accepted for int and float below, which take its general arithmetic conversion.
	// The helpers leave that difference visible.
	EXPECT_THROW( jsonGetOptionalValue< double >( doc, "", 0, "bool", 0.0 ), json::type_error );
	EXPECT_THROW( jsonGetOptionalValue< unsigned long >( doc, "", 0, "bool", 0ul ), json::type_error );
	EXPECT_THROW( ( jsonGetOptionalValue< std::vector< float > >( doc, "", 0, "text", {} ) ), json::type_error );
	EXPECT_EQ( jsonGetOptionalValue< int >( doc, "", 0, "bool", 0 ), 1 );
	EXPECT_EQ( jsonGetOptionalValue< float >( doc, "", 0, "bool", 0.f ), 1.f );
	EXPECT_EQ( jsonGetOptionalValue< double >( doc, "", 0, "int", 0.0 ), 3.0 );
	EXPECT_EQ( ( jsonGetMandatoryValue< std::vector< int > >( doc, "", 0, "list" ) ), ( std::vector< int >{ 1, 2 } ) );
}

TEST( JsonHelper, ParseReportsAtTheCallersLocation )
{
	// White space around the value is allowed; anything else around it is refused by the cases
	// below.
	EXPECT_EQ( JsonHelper::parse( " {\"a\": [1, 2]} \n", KX_LOCATION ), json( { { "a", { 1, 2 } } } ) );
	// Four texts that strict JSON refuses: no value at all, content after the value, a comment,
	// and a trailing comma.
	for( const std::string text : { "", "{} x", "/* c */ {}", "{\"a\": 1,}" } )
	{
		// KX_LOCATION expands inside this lambda, so the reported function is the lambda within
		// TestBody. Renaming the suite or the test changes that name and the pattern below must
		// follow.
		const std::string what = kxtest::whatOf< KXException >( [&] { JsonHelper::parse( text, KX_LOCATION ); } );
		// regex_match must cover the whole text, so this fixes the layout: heading, one line from
		// the library with its numeric error id, then the location line.
		EXPECT_TRUE( std::regex_match( what,
			std::regex( R"(\[ERROR\]Parsing error\n\[json\.exception\.parse_error\.[0-9]+\] [^\n]+\n)" +
				kxtest::locationPattern( "json_helper_test.cpp", "JsonHelper_ParseReportsAtTheCallersLocation_Test::TestBody()::<lambda" ) +
				"\n" ) ) )
			<< what;
	}
}

TEST( JsonHelper, ParseRefusesNestingDeeperThan256Levels )
{
	// A depth of 3 gives "[[[]]]"; the innermost array is empty and counts as a level.
	const auto arrays = []( size_t depth ) { return std::string( depth, '[' ) + std::string( depth, ']' ); };
	std::string objects;
	// Builds 256 nested objects around the number 1, which adds no level of its own.
	for( int i = 0; i < 256; i++ )
		objects += "{\"a\":";
	objects += "1" + std::string( 256, '}' );
	struct Case
	{
		const char *what;
		std::string text;
		bool accepted;
	};
	// Depth counts arrays and objects together: "257 objects" is really one array around 256
	// objects, 1 + 256 = 257. In the row with the shallow value, [1] closes before the 256 arrays
	// open, so they again end at level 257. The unclosed row must fail on depth rather than on its
	// missing brackets, so the limit has to act while the text is being read.
	const Case cases[] = {
		{ "256 arrays", arrays( 256 ), true },
		{ "256 objects", objects, true },
		{ "257 arrays", arrays( 257 ), false },
		{ "257 objects", "[" + objects + "]", false },
		{ "a deep value after a shallow one", "[[1], " + arrays( 256 ) + "]", false },
		{ "10 million arrays, never closed", std::string( 10000000, '[' ), false },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		if( c.accepted )
		{
			// dump() writes no white space and the inputs contain none, so equal text shows that
			// every level survived.
			EXPECT_EQ( JsonHelper::parse( c.text, KX_LOCATION ).dump(), c.text );
			continue;
		}
		// jsonParseStrict raises a std::runtime_error for the same inputs that JsonHelper::parse
		// reports as a KXException under the "Parsing error" heading.
		EXPECT_THROW( jsonParseStrict( c.text ), std::runtime_error );
		const std::string what = kxtest::whatOf< KXException >( [&] { JsonHelper::parse( c.text, KX_LOCATION ); } );
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Parsing error\n" ), "JSON nesting depth exceeds the limit of 256" );
	}
}

TEST( JsonHelper, NumbersOutsideTheIntegerTypeRaiseTheTypeError )
{
	// The value read as int, unsigned long and int64_t: the text of the expected value, or "" for the type error.
	struct Case
	{
		// The type of the literal decides whether json stores a signed, an unsigned or a floating
		// value, and the expected results depend on it: -1 and -1.0 differ as unsigned long.
		json value;
		const char *asInt;
		const char *asUnsignedLong;
		const char *asInt64;
	};
	// Floating values are cut towards zero before the range counts: -2147483648.9 becomes
	// -2147483648 and fits an int, and -0.9 becomes 0 and fits even the unsigned type. A stored
	// integer -2147483649 read as unsigned long becomes 2^64 - 2147483649 = 18446744071562067967,
	// while the floating -1.0 is refused. 18446744073709551616.0 is 2^64, one past the largest
	// unsigned long. NaN and infinity fit nowhere.
	const Case cases[] = {
		{ 2147483647, "2147483647", "2147483647", "2147483647" },
		{ 2147483648, "", "2147483648", "2147483648" },
		{ -2147483649LL, "", "18446744071562067967", "-2147483649" },  // signed integers wrap when unsigned
		{ -1, "-1", "18446744073709551615", "-1" },
		{ 18446744073709551615ULL, "", "18446744073709551615", "" },
		{ 9223372036854775808ULL, "", "9223372036854775808", "" },
		{ 224.9, "224", "224", "224" },
		{ -0.9, "0", "0", "0" },
		{ -1.0, "-1", "", "-1" },
		{ 1e10, "", "10000000000", "10000000000" },
		{ -2147483648.9, "-2147483648", "", "-2147483648" },
		{ 2147483648.0, "", "2147483648", "2147483648" },
		{ 18446744073709551616.0, "", "", "" },
		{ 9223372036854775808.0, "", "9223372036854775808", "" },
		{ -9223372036854775808.0, "", "", "-9223372036854775808" },
		{ std::nan( "" ), "", "", "" },
		{ INFINITY, "", "", "" },
		{ true, "1", "", "" },  // the library's own rules for other types stay
	};
	// The second argument only carries the type T to read; its value is ignored. The result is the
	// number as text, or "" when the read raised the type error.
	const auto readAs = [&]( const json &v, auto typed ) -> std::string {
		using T = decltype( typed );
		const json doc = { { "K", v } };
		try
		{
			const T read = jsonGetMandatoryValue< T >( doc, "", 0, "K" );
			// 7 is not an expected result in the table, so an optional read that fell back to its
			// default would not match.
			EXPECT_EQ( jsonGetOptionalValue< T >( doc, "", 0, "K", T( 7 ) ), read );
			return std::to_string( read );
		}
		catch( const json::type_error &e )
		{
			EXPECT_THROW( jsonGetOptionalValue< T >( doc, "", 0, "K", T( 7 ) ), json::type_error );
			// Only numbers get the range message. The boolean row fails with the library's own
			// text, which is not checked here.
			if( v.is_number() )
			{
				EXPECT_TRUE( std::regex_match( e.what(),
					std::regex( R"(\[json\.exception\.type_error\.302\] value \S+ of 'K' does not fit the range of )"
								R"((int|unsigned long|int64_t))" ) ) )
					<< e.what();
			}
			return "";
		}
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.value.dump() );
		EXPECT_EQ( readAs( c.value, int() ), c.asInt );
		// A type name of two words cannot be written as unsigned long(), hence the cast.
		EXPECT_EQ( readAs( c.value, static_cast< unsigned long >( 0 ) ), c.asUnsignedLong );
		EXPECT_EQ( readAs( c.value, int64_t() ), c.asInt64 );
	}

	// Lists of integers are checked item by item; lists of floats keep the library's conversion.
	const json doc = { { "K", { 1, 2147483648 } }, { "F", { 1, 2.5 } } };
	// 2147483648 is one above the largest int; a single item out of range rejects the whole list.
	EXPECT_THROW( ( jsonGetOptionalValue< std::vector< int > >( doc, "", 0, "K", {} ) ), json::type_error );
	// Items follow the same rule as single values: 2.5 is cut to 2.
	EXPECT_EQ( ( jsonGetMandatoryValue< std::vector< int > >( doc, "", 0, "F" ) ), ( std::vector< int >{ 1, 2 } ) );
	EXPECT_EQ( ( jsonGetMandatoryValue< std::vector< double > >( doc, "", 0, "K" ) ),
		( std::vector< double >{ 1, 2147483648.0 } ) );
}

TEST( JsonHelper, ErrorCheck )
{
	struct Case
	{
		json reply;
		// Empty when the reply is no error. A failure without a usable "msg" must therefore still
		// give some text, "unspecified error", or callers could not tell it from success.
		std::string text;
	};
	// A "msg" that is not a string is shown as compact JSON. Each byte that is not valid UTF-8
	// becomes U+FFFD, the bytes EF BF BD, so \xff\xfe gives two of them.
	const Case cases[] = {
		{ json::array( { 1 } ), "" },
		{ { { "success", true }, { "msg", "ignored" } }, "" },
		{ { { "msg", "no success key" } }, "" },
		{ { { "success", false } }, "unspecified error" },
		{ { { "success", false }, { "msg", "no route" } }, "no route" },
		{ { { "success", false }, { "msg", "" } }, "unspecified error" },
		// Only the boolean false is the error form: any other "success" is a result's own data.
		{ { { "success", "no" }, { "msg", "data" } }, "" },
		{ { { "success", nullptr } }, "" },
		{ { { "success", 0 } }, "" },
		{ { { "success", 0.0 } }, "" },
		{ { { "success", { { "ok", false } } } }, "" },
		{ { { "success", json::array( { false } ) } }, "" },
		// A peer's "msg" may be any JSON, and text that is not UTF-8.
		{ { { "success", false }, { "msg", 5 } }, "5" },
		{ { { "success", false }, { "msg", { { "code", 7 }, { "why", "x" } } } }, R"({"code":7,"why":"x"})" },
		{ { { "success", false }, { "msg", nullptr } }, "null" },
		{ { { "success", false }, { "msg", "bad \xff\xfe end" } }, "bad \xEF\xBF\xBD\xEF\xBF\xBD end" },
		{ { { "success", false }, { "msg", json::array( { "caf\xe9" } ) } }, "[\"caf\xEF\xBF\xBD\"]" },
	};
	// With the last argument false the error text is returned; with true, as below, it is thrown
	// as a KXException.
	for( const auto &c : cases )
		EXPECT_EQ( JsonHelper::errorCheck( c.reply, "ping", false ), c.text ) << c.reply.dump();

	EXPECT_EQ( JsonHelper::errorCheck( { { "success", true } }, "ping", true ), "" );
	const json failed = { { "success", false }, { "msg", "no route" } };
	std::string what = kxtest::whatOf< KXException >( [&] { JsonHelper::errorCheck( failed, "ping", true ); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Operation failed\n" ), "ping: no route" );
	// Without an operation name the message has no "name: " prefix.
	what = kxtest::whatOf< KXException >( [&] { JsonHelper::errorCheck( failed, "", true ); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Operation failed\n" ), "no route" );

	what = kxtest::whatOf< KXException >(
		[ & ] { JsonHelper::errorCheck( { { "success", false }, { "msg", { 1, 2 } } }, "ping", true ); } );
	EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Operation failed\n" ), "ping: [1,2]" );
}

TEST( JsonHelper, MessagePack )
{
	// An empty map is the single byte 0x80 in MessagePack.
	EXPECT_EQ( JsonHelper::jsonSerializeStr( json::object() ), std::string( "\x80", 1 ) );
	const json value = { { "id", 7 }, { "name", "t" }, { "data", json::binary( { 0, 1, 255 } ) }, { "f", 1.5 } };
	const std::string packed = JsonHelper::jsonSerializeStr( value );
	EXPECT_EQ( json::from_msgpack( packed ), value );
	// Binary values become MessagePack bin 8 objects.
	EXPECT_NE( packed.find( std::string( "\xc4\x03\x00\x01\xff", 5 ) ), std::string::npos );
}

TEST( JsonHelper, MessagePackDecodingRefusesNestingDeeperThan256Levels )
{
	// 0x91 opens an array of one element and 0xc0 is nil, so each level costs one byte and nothing
	// has to be closed.
	const auto arrays = []( size_t depth ) { return std::string( depth, '\x91' ) + '\xc0'; };
	std::string maps;
	// Three bytes per level: a map of one entry, a string header of length one, and the key "k".
	// The value is the next level.
	for( int i = 0; i < 100000; i++ )
		maps += "\x81\xa1k";
	maps += '\xc0';
	const auto decode = []( const std::string &bytes ) {
		return JsonHelper::msgpackParse( reinterpret_cast< const uint8_t * >( bytes.data() ), bytes.size() );
	};
	struct Case
	{
		const char *what;
		std::string bytes;
		bool accepted;
	};
	// The mixed row takes the final nil and the last 255 * 3 bytes of maps, which is 255 whole
	// levels; the array in front makes 256. In the last row 0x92 opens two elements, the shallow
	// one ends, and the 256 arrays inside the outer one reach 257.
	const Case cases[] = {
		{ "256 arrays", arrays( 256 ), true },
		{ "256 levels, maps inside an array", '\x91' + maps.substr( maps.size() - 1 - 255 * 3 ), true },
		{ "257 arrays", arrays( 257 ), false },
		{ "200,000 arrays", arrays( 200000 ), false },
		{ "100,000 maps", maps, false },
		{ "a deep value after a shallow one", "\x92\x91\xc0" + arrays( 256 ), false },
	};
	for( const auto &c : cases )
	{
		SCOPED_TRACE( c.what );
		if( c.accepted )
		{
			// The library's own decoder is the reference: up to the limit the helper must give the
			// same value.
			EXPECT_EQ( decode( c.bytes ), json::from_msgpack( c.bytes ) );
			continue;
		}
		const std::string what = kxtest::whatOf< KXException >( [ & ] { decode( c.bytes ); } );
		EXPECT_EQ( kxtest::lineAfter( what, "[ERROR]Parsing error\n" ), "MessagePack nesting depth exceeds the limit of 256" );
	}
	// Malformed bytes keep the library's parse error: truncated, trailing bytes, nothing.
	for( const std::string &bytes : { std::string( "\x92\xc0" ), std::string( "\xc0\xc0" ), std::string() } )
		EXPECT_THROW( decode( bytes ), json::parse_error ) << bytes.size();
	const json value = { { "data", json::binary( { 0, 1, 255 } ) }, { "f", 1.5 }, { "s", "t" } };
	// Here the byte container is passed directly, while decode above passes a pointer and a size.
	EXPECT_EQ( JsonHelper::msgpackParse( json::to_msgpack( value ) ), value );
}

/*
 * Checks a stream that turns files into input tensors and writes JSON results to a file or keeps
 * them in memory. Each test first calls fileSet with the input paths, output path, cycles and
 * repeats, then drives the input side through frameRead or the output side through resultWrite and
 * errorReport. The helpers create small input files, drain a stream into strings and compare a
 * whole exception text. The last test uses both sides, with an ordering stream in between.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/Runtime/kx_data_stream_file.h"
#include "Core/Runtime/kx_data_stream_ordered.h"
#include "support/kx_test_support.h"

using namespace KX;

namespace
{

// Files a, b, c (contents "A", "BB", "CCC") and an empty file in a fresh folder.
struct InputFiles
{
	// dir has to be set in the initializer list: the body already calls path(), which builds on
	// it.
	InputFiles() : dir( kxtest::tempDir( "file_stream" ) )
	{
		for( const auto &[ name, content ] :
			std::vector< std::pair< std::string, std::string > >{ { "a", "A" }, { "b", "BB" }, { "c", "CCC" }, { "empty", "" } } )
			kxtest::fileWrite( path( name ), content );
	}
	std::string path( const std::string &name ) const { return dir + "/" + name; }
	std::vector< std::string > paths( const std::vector< std::string > &names ) const
	{
		std::vector< std::string > out;
		for( const auto &n : names )
			out.push_back( path( n ) );
		return out;
	}
	std::string dir;
};

// The length comes from byte_size, so the bytes need no terminating zero and an empty file gives
// an empty string.
std::string contentOf( const BasicTensor &t )
{
	return std::string( static_cast< const char * >( t.data() ), t.byte_size() );
}

// The contents read frame by frame until the end of input; a frame's inputs joined by "+".
std::vector< std::string > framesRead( CoreDataStreamFile &stream, size_t inputs, size_t limit = 100 )
{
	// The same tensors are refilled by each read, so a frame's bytes are copied out before the
	// next one. The limit is tested before the read, so a stream that does not end stops at 100
	// frames without taking another.
	std::vector< std::string > frames;
	std::vector< BasicTensor > tensors( inputs );
	while( frames.size() < limit && stream.frameRead( tensors, nullptr ) )
	{
		std::string frame;
		for( const BasicTensor &t : tensors )
			frame += ( frame.empty() ? "" : "+" ) + contentOf( t );
		frames.push_back( frame );
	}
	return frames;
}

// A whole error text: head line, message, location in the file stream's `function`.
void expectFileStreamError(
	const std::string &what, const std::string &head, const std::string &message, const std::string &function )
{
	// The message is compared as plain text, so paths in it need no regex escaping; the location
	// is matched as a pattern and has to close the text on a line of its own.
	EXPECT_EQ( kxtest::lineAfter( what, head + "\n" ), message );
	EXPECT_TRUE( std::regex_search( what,
		std::regex( "\n" + kxtest::locationPattern( "kx_data_stream_file.cpp", "KX::CoreDataStreamFile::" + function ) + "\n$" ) ) )
		<< what;
}

}  // namespace

TEST( CoreDataStreamFile, InputSequenceFollowsCyclesAndRepeats )
{
	const InputFiles f;
	struct Case
	{
		std::vector< std::string > files;
		// The list is gone through `cycles` times, and within a cycle each file is given `repeats`
		// times in a row: a, b with 2 and 2 gives A A BB BB A A BB BB. Repeats 0 acts like 1,
		// while cycles 0 gives no frame.
		int cycles, repeats;
		size_t inputs;
		std::vector< std::string > frames;
	};
	const std::vector< Case > cases = {
		{ { "a", "b" }, 2, 1, 1, { "A", "BB", "A", "BB" } },
		{ { "a", "b" }, 1, 3, 1, { "A", "A", "A", "BB", "BB", "BB" } },
		{ { "a", "b" }, 1, 0, 1, { "A", "BB" } },
		{ { "a", "b" }, 2, 2, 1, { "A", "A", "BB", "BB", "A", "A", "BB", "BB" } },
		{ { "a", "b", "c" }, 1, 1, 2, { "A+BB" } },  // frame 1 gets c, then meets the end
		{ { "a", "b" }, 0, 1, 1, {} },
		{ {}, 3, 1, 1, {} },
		{ { "empty" }, 1, 1, 1, { "" } },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( ::testing::PrintToString( c.files ) + " cycles " + std::to_string( c.cycles ) + " repeats " +
			std::to_string( c.repeats ) + " inputs " + std::to_string( c.inputs ) );
		CoreDataStreamFile stream;
		stream.fileSet( f.paths( c.files ), "", c.cycles, c.repeats );
		EXPECT_EQ( framesRead( stream, c.inputs ), c.frames );
		std::vector< BasicTensor > one( 1 );
		EXPECT_FALSE( stream.frameRead( one, nullptr ) );  // and stays at the end
		EXPECT_EQ( stream.nextInputFileAdvance(), "" );
	}
}

TEST( CoreDataStreamFile, FileSetRestartsAndEveryReadUsesAFrameNumber )
{
	const InputFiles f;
	CoreDataStreamFile stream;
	stream.fileSet( f.paths( { "a", "b" } ), "", 1, 1 );
	// Moves on past a, so that the second fileSet has a position to reset: were it kept, the
	// one-file list set next would already be at its end.
	EXPECT_EQ( stream.nextInputFileAdvance(), f.path( "a" ) );

	stream.fileSet( f.paths( { "a" } ), "", 1, 1 );
	std::vector< BasicTensor > one( 1 ), none;
	int frame = -5;
	EXPECT_TRUE( stream.frameRead( none, &frame ) );  // takes no file
	EXPECT_EQ( frame, 0 );
	EXPECT_TRUE( stream.frameRead( one, &frame ) );
	EXPECT_EQ( frame, 1 );
	EXPECT_EQ( contentOf( one[ 0 ] ), "A" );
	// Failed reads are numbered too, 2 and then 3: the number counts calls, not files.
	EXPECT_FALSE( stream.frameRead( one, &frame ) );
	EXPECT_EQ( frame, 2 );
	EXPECT_FALSE( stream.frameRead( one, &frame ) );
	EXPECT_EQ( frame, 3 );
}

TEST( CoreDataStreamFile, InputTensorOwnsTheFileBytes )
{
	const InputFiles f;
	CoreDataStreamFile stream;
	stream.fileSet( f.paths( { "c", "empty" } ), "", 1, 1 );
	std::vector< BasicTensor > one( 1 );
	one[ 0 ].alloc( 7, "old", { 2, 2 }, KX_FLT );  // refilled, not kept

	ASSERT_TRUE( stream.frameRead( one, nullptr ) );
	const BasicTensor &t = one[ 0 ];
	EXPECT_EQ( t.id(), 0 );
	EXPECT_EQ( t.name(), "" );
	EXPECT_EQ( t.shape(), std::vector< size_t >{ 3 } );
	EXPECT_EQ( t.linear_size(), 3u );
	EXPECT_EQ( t.el_size(), 1u );
	ASSERT_NE( t.type_info(), nullptr );
	EXPECT_TRUE( *t.type_info() == typeid( char ) );
	EXPECT_FALSE( t.external() );
	EXPECT_EQ( t.quant_params().m_axis, -1 );
	EXPECT_EQ( contentOf( t ), "CCC" );

	// An empty file is a successful read with a dimension of 0, which keeps it apart from the end
	// of input. The reference t sees the same tensor, so the checks on "CCC" had to come before
	// this call.
	ASSERT_TRUE( stream.frameRead( one, nullptr ) );
	EXPECT_EQ( one[ 0 ].shape(), std::vector< size_t >{ 0 } );
	EXPECT_EQ( one[ 0 ].linear_size(), 0u );
}

TEST( CoreDataStreamFile, InputThatCannotBeReadFails )
{
	const InputFiles f;
	const std::string fifo = f.path( "fifo" );  // opening it would wait for a writer
	ASSERT_EQ( ::mkfifo( fifo.c_str(), 0600 ), 0 );
	for( const std::string &name : { f.path( "missing" ), f.dir, fifo } )
	{
		SCOPED_TRACE( name );
		CoreDataStreamFile stream;
		stream.fileSet( { name }, "", 1, 1 );
		std::vector< BasicTensor > one( 1 );
		// Unreadable input throws instead of returning false, so a caller can tell it from the end
		// of input.
		const std::string what = kxtest::whatOf< KXException >( [ & ] { stream.frameRead( one, nullptr ); } );
		expectFileStreamError( what, "[ERROR]File reading failure", "Error reading file " + name, "fileTensorRead" );
	}
}

TEST( CoreDataStreamFile, ResultsStayInMemoryWithoutAnOutputFile )
{
	CoreDataStreamFile stream;
	stream.fileSet( {}, "", 1, 1 );
	stream.resultWrite( json{ { "r", 1 } }, 1 );
	stream.errorReport( json{ { "e", 2 } } );
	// Without an output path frame 0 clears nothing: the results stay in the order of the calls,
	// not of the frame numbers.
	stream.resultWrite( json{ { "r", 0 } }, 0 );
	EXPECT_EQ( stream.resultsGet(), ( std::vector< json >{ { { "r", 1 } }, { { "e", 2 } }, { { "r", 0 } } } ) );
}

TEST( CoreDataStreamFile, OutputFileIsTruncatedByFrameZeroAndAppendedOtherwise )
{
	const std::string out = kxtest::tempDir( "file_stream_out" ) + "/results.json";
	kxtest::fileWrite( out, "old content" );
	CoreDataStreamFile stream;
	stream.fileSet( {}, out, 1, 1 );

	stream.resultWrite( json{ { "label", "Ünïcode" }, { "score", 1 } }, 0 );
	EXPECT_EQ( kxtest::fileRead( out ), "{\n  \"label\": \"Ünïcode\",\n  \"score\": 1\n}" );
	stream.resultWrite( json{ { "n", 1 } }, 1 );
	stream.errorReport( json{ { "success", false } } );
	EXPECT_EQ( kxtest::fileRead( out ),
		"{\n  \"label\": \"Ünïcode\",\n  \"score\": 1\n}{\n  \"n\": 1\n}{\n  \"success\": false\n}" );
	// Frame 0 truncates again within the same stream, so the three objects written before are
	// gone.
	stream.resultWrite( json( 5 ), 0 );
	EXPECT_EQ( kxtest::fileRead( out ), "5" );
	EXPECT_TRUE( stream.resultsGet().empty() );
}

TEST( CoreDataStreamFile, OutputThatCannotBeWrittenFails )
{
	const std::string dir = kxtest::tempDir( "file_stream_bad_out" );
	struct Case
	{
		std::string path, head, message;
	};
	// A folder and a path with a missing parent fail at the open; /dev/full opens but refuses the
	// data, so it reaches the error of the write itself.
	const std::vector< Case > cases = {
		{ dir, "[ERROR]File reading failure", "CoreDataStreamFile: fail to open file " + dir },
		{ dir + "/no/such/folder/out.json", "[ERROR]File reading failure",
			"CoreDataStreamFile: fail to open file " + dir + "/no/such/folder/out.json" },
		{ "/dev/full", "[ERROR]File writing failure", "CoreDataStreamFile: fail to write file /dev/full" },
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.path );
		CoreDataStreamFile stream;
		stream.fileSet( {}, c.path, 1, 1 );
		// One stream takes all three writes, so a failed write must not change how the next one
		// fails.
		for( int frame : { 0, 1, -1 } )
		{
			const std::string what = kxtest::whatOf< KXException >( [ & ] { stream.resultWrite( json{ { "n", frame } }, frame ); } );
			expectFileStreamError( what, c.head, c.message, "resultWrite" );
		}
	}
}

// Behind an ordered stream, as the task runner uses it: results written out of order land in the
// file in frame order.
TEST( CoreDataStreamFile, BehindAnOrderedStreamWritesInFrameOrder )
{
	const InputFiles f;
	const std::string out = kxtest::tempDir( "file_stream_ordered" ) + "/results.json";
	auto file = std::make_shared< CoreDataStreamFile >();
	file->fileSet( f.paths( { "a", "b", "c" } ), out, 1, 1 );
	CoreDataStreamOrdered ordered( file );
	std::vector< BasicTensor > one( 1 );
	std::vector< std::pair< int, std::string > > read;
	for( int frame = -1; ordered.frameRead( one, &frame ); )
		read.push_back( { frame, contentOf( one[ 0 ] ) } );
	ASSERT_EQ( read.size(), 3u );
	// Frames 2 and 1 are held until 0 arrives. Had 2 reached the file first, the later write of
	// frame 0 would have wiped it, as that frame truncates.
	for( auto it = read.rbegin(); it != read.rend(); ++it )
		ordered.resultWrite( json( it->second ), it->first );
	EXPECT_EQ( kxtest::fileRead( out ), "\"A\"\"BB\"\"CCC\"" );
}

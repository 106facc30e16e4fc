/*
 * Feeds input files as frames and collects the results. fileSet stores the list and restarts the
 * sequence; each input of a frame then takes the next name from it and is filled with that file's
 * bytes. Results go to memory or, with an output path, to one file as JSON text.
 */
#include "Core/Runtime/kx_data_stream_file.h"

#include <filesystem>
#include <fstream>
#include <utility>

namespace KX
{

void CoreDataStreamFile::fileSet( const std::vector< std::string > &files, std::string output_path, int cycles, int repeats )
{
	m_files = files;
	m_outputPath = std::move( output_path );
	m_cycles = cycles;
	m_repeats = repeats;
	m_frameCounter = 0;
	m_fileIndex = 0;
	m_repeatCounter = 0;
	m_cycleCounter = 0;
}

// Files a and b with 2 repeats and 1 cycle give a, a, b, b and then the empty name that ends the
// input.
std::string CoreDataStreamFile::nextInputFileAdvance()
{
	if( m_cycleCounter == m_cycles || m_files.empty() )
		return "";
	std::string name = m_files[ size_t( m_fileIndex ) ];
	if( ++m_repeatCounter >= m_repeats )
	{
		m_repeatCounter = 0;
		if( size_t( ++m_fileIndex ) >= m_files.size() )
		{
			m_fileIndex = 0;
			m_cycleCounter++;
		}
	}
	return name;
}

BasicTensor CoreDataStreamFile::fileTensorRead( const std::string &name )
{
	std::ifstream in;
	std::streamoff size = -1;
	std::error_code ec;
	if( std::filesystem::is_regular_file( name, ec ) )
	{
		in.open( name, std::ios::in | std::ios::binary );
		if( in.seekg( 0, std::ios::end ) )
			size = in.tellg();
		in.seekg( 0, std::ios::beg );
	}
	if( size >= 0 && in )
	{
		BasicTensor tensor;
		tensor.alloc< char >( 0, "", { size_t( size ) } );
		// An empty file is valid and gives an empty tensor without a read.
		if( size == 0 || in.read( tensor.data< char >(), size ) )
			return tensor;
	}
	ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileReadFailed, "Error reading file " + name );
}

bool CoreDataStreamFile::frameRead( std::vector< BasicTensor > &inputs, int *frame_number )
{
	if( frame_number != nullptr )
		*frame_number = m_frameCounter;
	m_frameCounter++;
	for( BasicTensor &input : inputs )
	{
		const std::string name = nextInputFileAdvance();
		if( name.empty() )
			return false;
		input = fileTensorRead( name );
	}
	return true;
}

void CoreDataStreamFile::resultWrite( json &&result, int frame_number )
{
	if( m_outputPath.empty() )
	{
		m_results.push_back( std::move( result ) );
		return;
	}
	const std::string text = result.dump( 2, ' ', false );
	// Frame 0 starts the file anew and other numbers, -1 included, append, so frame 0 has to
	// arrive first to keep the rest.
	std::ofstream out( m_outputPath, std::ios::binary | ( frame_number == 0 ? std::ios::trunc : std::ios::app ) );
	if( !out )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileReadFailed,
			"CoreDataStreamFile: fail to open file " + m_outputPath );
	out.write( text.data(), std::streamsize( text.size() ) );
	// Closing flushes, so the check below also catches late write errors.
	out.close();
	if( !out )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileWriteFailed,
			"CoreDataStreamFile: fail to write file " + m_outputPath );
}

}  // namespace KX

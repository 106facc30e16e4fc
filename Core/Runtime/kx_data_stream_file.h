// A data stream whose input frames are whole files and whose results stay in memory or go to
// one output file. Not locked: it is used behind an ordered stream.
#pragma once

#include <string>
#include <vector>

#include "Core/Runtime/kx_data_stream.h"

namespace KX
{

class CoreDataStreamFile : public CoreDataStreamIf
{
public:
	CoreDataStreamFile() = default;

	// Sets the input files, the output file ("" keeps results in memory), how many passes are made
	// over the list and how many consecutive frames use each file; restarts from the beginning.
	void fileSet( const std::vector< std::string > &files, std::string output_path, int cycles, int repeats );

	// The next input file name; "" at the end of the input.
	std::string nextInputFileAdvance();

	// Every call uses up a frame number, stored before any file is read (a read that raises has
	// taken its frame, which the task runner answers with the error). Each element becomes a
	// byte tensor (char elements, shape [file size]) owning the next file's content; false when
	// the files run out. An unreadable file (or one that is not a regular file) raises
	// FileReadFailed "Error reading file <name>".
	bool frameRead( std::vector< BasicTensor > &inputs, int *frame_number ) override;

	// Without an output file keeps the result; otherwise writes it as JSON indented by 2, the
	// file truncated for frame 0 and appended to for any other frame (-1 too).
	void resultWrite( json &&result, int frame_number ) override;

	// The results kept in memory, in the order they were written.
	std::vector< json > &resultsGet() { return m_results; }

private:
	// A tensor owning the bytes of file `name`.
	static BasicTensor fileTensorRead( const std::string &name );

	std::vector< std::string > m_files;
	std::string m_outputPath;
	int m_cycles = 0;
	int m_repeats = 0;
	int m_frameCounter = 0;
	int m_fileIndex = 0;
	int m_repeatCounter = 0;
	int m_cycleCounter = 0;
	std::vector< json > m_results;
};

}  // namespace KX

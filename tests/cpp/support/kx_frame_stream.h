// A data stream for pipeline tests: serves frames of text inputs and records what comes back.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Runtime/kx_data_stream.h"

namespace kxtest
{

// A char tensor holding `text`.
inline KX::BasicTensor textTensor( const std::string &text )
{
	KX::BasicTensor t;
	t.alloc< char >( 0, "", { text.size() } );
	if( !text.empty() )
		std::memcpy( t.data(), text.data(), text.size() );
	return t;
}

// Frames are served in order, each taking as many consecutive texts as the reader has inputs;
// results and errors are recorded with their frame numbers. Safe for several readers and
// writers. `onRead` (may be empty) is called with each frame number served.
class FrameStream : public KX::CoreDataStreamIf
{
public:
	struct Record
	{
		int frame;  // -1: an error report
		KX::json value;
	};

	explicit FrameStream( std::vector< std::string > texts, std::function< void( int ) > onRead = {} ) :
		m_texts( std::move( texts ) ), m_onRead( std::move( onRead ) )
	{}

	bool frameRead( std::vector< KX::BasicTensor > &inputs, int *frame_number ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		if( frame_number != nullptr )
			*frame_number = m_frame;
		m_frame++;
		for( auto &input : inputs )
		{
			if( m_next >= m_texts.size() )
				return false;
			input = textTensor( m_texts[ m_next++ ] );
		}
		if( m_onRead )
			m_onRead( m_frame - 1 );
		return true;
	}

	void resultWrite( KX::json &&result, int frame_number ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_records.push_back( { frame_number, std::move( result ) } );
	}

	void errorReport( KX::json &&error ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_records.push_back( { -1, std::move( error ) } );
	}

	std::vector< Record > records()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_records;
	}

	// The recorded values in order.
	std::vector< KX::json > values()
	{
		std::vector< KX::json > out;
		for( auto &r : records() )
			out.push_back( r.value );
		return out;
	}

private:
	std::mutex m_mutex;  // guards everything below
	std::vector< std::string > m_texts;
	std::function< void( int ) > m_onRead;
	size_t m_next = 0;
	int m_frame = 0;
	std::vector< Record > m_records;
};

}  // namespace kxtest

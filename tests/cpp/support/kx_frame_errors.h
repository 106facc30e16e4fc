// Running decoders on frames that must fail, and checking the error texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_postprocess_base.h"
#include "support/kx_test_support.h"

namespace kxtest
{

// The error text of one frame: LoadInput, then forward.
inline std::string frameError( KX::Postprocess &p, const KX::BasicTensorVector &frame )
{
	p.LoadInput( frame );
	return whatOf< KXException >( [&] { p.forward(); } );
}

struct FrameErrorCase
{
	std::string name;
	KX::json post;  // the POST_PROCESS element
	KX::BasicTensorVector frame;
	std::string text;  // the start of the error text
};

// For each case, a decoder made by `make( post )` fails its frame with the case's text.
template< typename Make >
void frameErrorsExpect( Make &&make, const std::vector< FrameErrorCase > &cases )
{
	for( const auto &c : cases )
	{
		std::unique_ptr< KX::Postprocess > p = make( c.post );
		const std::string what = frameError( *p, c.frame );
		EXPECT_EQ( what.rfind( c.text, 0 ), 0u ) << c.name << ": " << what;
	}
}

}  // namespace kxtest

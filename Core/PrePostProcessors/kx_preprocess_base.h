// The pre-processor frame: one pre-processor per model input, chosen by "InputType" of its
// "PRE_PROCESS" element, turning a frame's tensors into model input tensors. Also the raw-tensor
// pre-processor and the helpers the pre-processors share.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace KX
{

class ModelParamsReadAccess;

// A per-input pre-processor. The tensors forward returns borrow buffers of the pre-processor and
// stay valid until its next forward call or its destruction.
class PreprocessBase
{
public:
	virtual ~PreprocessBase() = default;

	// Pre-processes the frame tensor of this input into its model input tensor(s).
	virtual BasicTensorVector forward( const BasicTensor &input ) = 0;

	// Reads the settings of model input `index` ("PRE_PROCESS"[index] and its fallbacks).
	virtual void configure( const json &params, size_t index ) = 0;

	// [N, H, W, C] of model input `index`; a dimension of zero or below raises BadParameter.
	static std::vector< size_t > inputShapeGet( const ModelParamsReadAccess &access, size_t index );
};

// The frame: pre-processor i serves model input i.
class Preprocess
{
public:
	// Creates and configures one pre-processor per "PRE_PROCESS" element ("Image" by default).
	explicit Preprocess( const json &params );
	virtual ~Preprocess() = default;

	// One tensor per model input in, the model input tensors out (input 0's first); the results
	// borrow the pre-processors' buffers until the next call.
	virtual BasicTensorVector forward( const BasicTensorVector &inputs );

private:
	std::vector< std::unique_ptr< PreprocessBase > > m_preprocessors;
};

// "InputType" "Tensor": the frame's bytes are the model input's elements, "KX_UINT8" or "KX_FLT",
// copied or converted by the input's quantisation parameters.
class TensorPreprocess : public PreprocessBase
{
public:
	TensorPreprocess() = default;
	BasicTensorVector forward( const BasicTensor &input ) override;
	void configure( const json &params, size_t index ) override;

private:
	KXType m_rawType = KX_UNDEFINED;
	KXType m_outputType = KX_UNDEFINED;
	BasicTensor m_output;
};

// Sets the calling thread's rounding mode to round-to-nearest, ties to even (left set).
void roundToNearestSet();

// A quantisation zero point truncated toward zero into the range of the signed integer I,
// saturating at its ends; NaN gives 0.
template< typename I >
I zeroPointTruncate( float v )
{
	static_assert( std::is_integral_v< I > && std::is_signed_v< I >, "a signed integer type" );
	if( !( v == v ) )
		return 0;
	const float end = std::ldexp( 1.0f, std::numeric_limits< I >::digits );  // first value past the top
	if( v >= end )
		return std::numeric_limits< I >::max();
	if( v <= -end )
		return std::numeric_limits< I >::min();
	return static_cast< I >( v );
}

// nearbyint( x * reciprocal ) + zero clamped to 0..255, NaN giving 0; needs roundToNearestSet().
inline uint8_t quantizeToUint8( float x, float reciprocal, float zero )
{
	const float u = std::nearbyint( x * reciprocal ) + zero;
	if( !( u >= 0.0f ) )
		return 0;
	if( u > 255.0f )
		return 255;
	return static_cast< uint8_t >( u );
}

// The size error of the image and raw-tensor pre-processors: "<what>: the model configuration
// file defines input frame to be NxHxWxC = ... elements, while the size of supplied frame is ...".
[[noreturn]] void inputSizeErrorRaise( const char *file, const char *line, const char *function, const char *what,
	const std::vector< size_t > &shape, uint64_t supplied );

}  // namespace KX

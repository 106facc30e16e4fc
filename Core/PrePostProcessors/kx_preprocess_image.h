// "InputType" "Image": a JPEG or raw image frame becomes the model's image input tensor:
// decoded, size-checked, turned, normalised, quantised or passed through, optionally SLICE2
// and NCHW. No resizing: frames must have the model's size.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/PrePostProcessors/kx_preprocess_base.h"
#include "Utilities/kx_image_utils.h"

namespace KX
{

class ImagePreprocess : public PreprocessBase
{
public:
	enum ImageFormat { IMAGE_JPEG = 0, IMAGE_PNG = 1, IMAGE_RAW = 2 };
	enum SliceType { SLICE_NONE = 0, SLICE_SLICE2 = 1 };

	ImagePreprocess() = default;
	void configure( const json &params, size_t index ) override;
	BasicTensorVector forward( const BasicTensor &input ) override;

	// Replaces the per-channel mean and standard deviation.
	void setNormParameters( const std::vector< float > &mean, const std::vector< float > &std );

	// Sets whether decoded values are multiplied by coeff.
	void InputImageNormalizeEnable( bool enable, double coeff );

	// Whether decoded bytes go to the output unchanged (quantised output that is an identity).
	bool isBytePassThrough() const;

	// Float buffer to byte buffer by the quantisation parameters.
	void quantize();

	// Decodes one frame into a working buffer (bytes for JPEG and 8-bit raw frames, floats for
	// float raw frames; JPEG frames for float output straight into scaled and normalised
	// floats), checks its size and turns square images; forward makes floats of bytes.
	void decode_image( const unsigned char *data, size_t size );

private:
	bool m_quantEn = false;
	bool m_nchw = false;
	float m_zeroPoint = 0.0f;
	float m_scaleReciprocal = 1.0f;
	std::vector< size_t > m_shape;
	size_t m_elementCount = 0;
	std::vector< uint8_t > m_bytes;
	std::vector< float > m_floats;
	int m_imageFormat = IMAGE_JPEG;
	int m_sliceType = SLICE_NONE;
	PixelFormat m_pixelFormat = static_cast< PixelFormat >( 0 );
	KXType m_rawType = KX_UNDEFINED;
	bool m_scaleEn = true;
	double m_scaleCoeff = 1.0 / 255;
	std::vector< float > m_mean;
	std::vector< float > m_std;
	int m_quarterTurns = 0;
	bool m_stagedBytes = false;  // the last decoded frame is in the byte buffer
	bool m_normalized = false;   // ... or in the float buffer, already scaled and normalised
};

}  // namespace KX

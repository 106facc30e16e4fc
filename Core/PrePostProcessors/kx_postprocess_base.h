// Post-processor interface: the parameters every post-processor shares, the factory, the
// label lookup, and the base that keeps owned copies of a frame's output tensors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kx_label_dict.h"
#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace KX
{

class Postprocess
{
public:
	virtual ~Postprocess() = default;

	// Reads the shared parameters of the model parameter collection; overrides call it first.
	virtual void configure( const json &model_params );

	// Takes the output tensors of one frame; never keeps a reference to them.
	virtual void LoadInput( const BasicTensorVector &outputs ) = 0;

	// The frame's result, built fresh.
	virtual json forward() = 0;

	// A new post-processor of the type the parameters choose, configured; the caller owns it.
	// Raises what configure raises, after destroying the object.
	static Postprocess *createPostprocess( const json &model_params );

	// Whether the parameters choose the Python post-processor, which calls into the interpreter.
	static bool pythonChosen( const json &model_params );

	// The label of class `id` from the label dictionary, or its decimal text.
	std::string labelGet( int id ) const;

	// A class id or label offset computed in 64 bits, as int; outside the int range it raises
	// BadParameter naming `parameter`, the setting that moved it there. `what` names the value.
	static int classNumberNarrow( int64_t value, const char *parameter, const char *what );

	int32_t m_InputW = 0;
	int32_t m_InputH = 0;
	int32_t m_InputC = 0;
	int32_t m_InputN = 0;
	bool m_OutputSoftmaxEn = false;
	double m_OutputConfThreshold = 0;
	double m_OutputNMSThreshold = 0;
	int32_t m_OutputClassIDAdjustment = 0;
	std::vector< int > m_PostProcessorInputs;  // output tensor ids, in an order each decoder defines
	ClassLabelsRegistry::Dictionary m_LabelDictionary;
};

// Keeps owned copies of the current frame's output tensors in m_input, in delivery order.
// Decoders may change or consume m_input; the next LoadInput copes with any state left.
class PostprocessBasicVectorIf : public Postprocess
{
public:
	// Refreshes a held tensor in place when it still matches the incoming one and owns a buffer
	// of the right size; otherwise replaces it by a deep copy.
	void LoadInput( const BasicTensorVector &outputs ) override;

	// Whether `held` can take the bytes of `incoming` into its own buffer.
	static bool bufferReusable( const BasicTensor &held, const BasicTensor &incoming );

	BasicTensorVector m_input;
};

}  // namespace KX

// The Python post-processor: hands each frame's output tensors to the user's Python class
// `PostProcessor` and returns the JSON its `forward` produces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "Core/PrePostProcessors/kx_postprocess_base.h"

namespace KX
{

class PythonPostprocess : public PostprocessBasicVectorIf
{
public:
	PythonPostprocess() = default;
	PythonPostprocess( const PythonPostprocess & ) = delete;
	PythonPostprocess &operator=( const PythonPostprocess & ) = delete;

	// Releases the instance and the module under the interpreter lock; once the interpreter is
	// gone (or going) they are left unreleased.
	~PythonPostprocess() override;

	// Loads POST_PROCESS "PythonFile" (relative paths against the base folder) and creates its
	// `PostProcessor` with the parameters as compact JSON text.
	void configure( const json &model_params ) override;

	// Copies the tensors into buffers that the arrays handed to Python share: a buffer Python
	// still holds is never written again; a new one takes its place.
	void LoadInput( const BasicTensorVector &outputs ) override;

	// Calls `forward( arrays, details )` of the instance and parses the text it returns.
	json forward() override;

private:
	using Buffer = std::shared_ptr< uint8_t[] >;

	json m_params;
	std::string m_paramsText;
	pybind11::object m_module;
	pybind11::object m_instance;
	std::vector< Buffer > m_buffers;  // the buffer each tensor of m_input views
};

}  // namespace KX

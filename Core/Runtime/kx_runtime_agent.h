// The two runtime agents of the system: the owner of a plug-in's agent and the simulated agent of
// device types without agent functions.
#pragma once

#include <string>

#include "Core/Runtime/kx_runtime_agent_if.h"

namespace KX
{

// Owns an agent made by a plug-in's createRuntimeAgent: every operation goes to that agent
// unchanged (exceptions included); the destructor hands it to the plug-in's freeRuntimeAgent.
// Made only by the resource allocator.
class RuntimeAgentExternal : public RuntimeAgentIf
{
public:
	// Takes ownership of `agent` (not null), which only `freeFn` destroys.
	RuntimeAgentExternal( FreeRuntimeAgentFn freeFn, RuntimeAgentIf *agent ) : m_free( freeFn ), m_agent( agent ) {}
	~RuntimeAgentExternal() override;
	RuntimeAgentExternal( const RuntimeAgentExternal & ) = delete;
	RuntimeAgentExternal &operator=( const RuntimeAgentExternal & ) = delete;

	void Configure( const json &modelParams ) override;
	BasicTensorVector Forward( const BasicTensorVector &inputs, json *timing ) override;
	BasicTensorVector Forward( const BasicTensorVector &inputs ) override;
	size_t GetOutputTensorCount() override;
	BasicTensor GetOutputTensor( size_t index ) override;
	std::string getModelName() const override;
	bool IsNextInputDataAvailable() override;
	void ForwardNextInputData() override;
	void resetHiddenStates() override;

private:
	FreeRuntimeAgentFn m_free;
	RuntimeAgentIf *m_agent;
};

// An agent that does no work: empty outputs, its model path as its name.
class RuntimeAgentDummy : public RuntimeAgentIf
{
public:
	// Model path exactly "FAIL": raises "Simulated error" (Error, OperationFailed).
	explicit RuntimeAgentDummy( const std::string &modelPath );

	void Configure( const json &modelParams ) override;
	using RuntimeAgentIf::Forward;
	BasicTensorVector Forward( const BasicTensorVector &inputs ) override;
	size_t GetOutputTensorCount() override;
	BasicTensor GetOutputTensor( size_t index ) override;
	std::string getModelName() const override;

private:
	std::string m_modelPath;
};

}  // namespace KX

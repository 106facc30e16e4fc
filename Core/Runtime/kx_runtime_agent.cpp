/*
 * Relays calls to a plug-in's agent, or answers them with fixed, empty results for the simulated
 * one. Neither class changes its own members after construction.
 */
#include "Core/Runtime/kx_runtime_agent.h"

namespace KX
{

RuntimeAgentExternal::~RuntimeAgentExternal()
{
	// Frees through the plug-in's function instead of delete, so its library must still be loaded
	// here.
	m_free( m_agent );
}

void RuntimeAgentExternal::Configure( const json &modelParams )
{
	m_agent->Configure( modelParams );
}

BasicTensorVector RuntimeAgentExternal::Forward( const BasicTensorVector &inputs, json *timing )
{
	// Without this override the base version would drop `timing` and call the one-argument
	// Forward.
	return m_agent->Forward( inputs, timing );
}

BasicTensorVector RuntimeAgentExternal::Forward( const BasicTensorVector &inputs )
{
	return m_agent->Forward( inputs );
}

size_t RuntimeAgentExternal::GetOutputTensorCount()
{
	return m_agent->GetOutputTensorCount();
}

BasicTensor RuntimeAgentExternal::GetOutputTensor( size_t index )
{
	return m_agent->GetOutputTensor( index );
}

std::string RuntimeAgentExternal::getModelName() const
{
	return m_agent->getModelName();
}

bool RuntimeAgentExternal::IsNextInputDataAvailable()
{
	// The base default would answer false whatever the plug-in's agent has.
	return m_agent->IsNextInputDataAvailable();
}

void RuntimeAgentExternal::ForwardNextInputData()
{
	m_agent->ForwardNextInputData();
}

void RuntimeAgentExternal::resetHiddenStates()
{
	m_agent->resetHiddenStates();
}

RuntimeAgentDummy::RuntimeAgentDummy( const std::string &modelPath ) : m_modelPath( modelPath )
{
	// The match is case-sensitive: "fail" constructs normally.
	if( m_modelPath == "FAIL" )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, "Simulated error" );
}

void RuntimeAgentDummy::Configure( const json & )
{
}

BasicTensorVector RuntimeAgentDummy::Forward( const BasicTensorVector & )
{
	// The timed overload also lands here through the base class, leaving `timing` untouched.
	return {};
}

size_t RuntimeAgentDummy::GetOutputTensorCount()
{
	return 0;
}

BasicTensor RuntimeAgentDummy::GetOutputTensor( size_t )
{
	// The index is ignored, so no value is out of range.
	return BasicTensor();
}

std::string RuntimeAgentDummy::getModelName() const
{
	return m_modelPath;
}

}  // namespace KX

// The runtime-agent plug-in interface: the agent's virtual operations and the device-type record.
// Plug-ins include this header; the slot order of RuntimeAgentIf and the field order of
// RuntimeDeviceType are the binary contract between a plug-in and the system, so neither changes.
//
// A plug-in exports (extern "C"):
//   RuntimeAgentIf *createRuntimeAgent( const char *modelPath );   // throws std::exception on failure
//   void freeRuntimeAgent( RuntimeAgentIf *agent );
//   RuntimeDeviceType *getSupportedDeviceTypes();                  // its first record
//   int getNumberOfSupportedDeviceTypes();
//   char *getDeviceStatus( const char *deviceTypeName );           // JSON text
//   void freeDeviceStatus( char *status );
//   KXTrace::TracingFacility *manageTracingFacility( KXTrace::TracingFacility * );
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_tensor_structs.h"

namespace KX
{

// One model on one kind of device: configured with the model parameters, forwards one frame's
// input tensors to its output tensors.
class RuntimeAgentIf
{
public:
	// 1
	virtual ~RuntimeAgentIf() {}

	// 2: called once on every new agent before its first Forward.
	virtual void Configure( const json &modelParams ) = 0;

	// 3: what the pipeline calls; `timing` (null when not measured) may receive timing entries.
	virtual BasicTensorVector Forward( const BasicTensorVector &inputs, json *timing )
	{
		(void)timing;
		return Forward( inputs );
	}

	// 4
	virtual BasicTensorVector Forward( const BasicTensorVector &inputs ) = 0;

	// 5
	virtual size_t GetOutputTensorCount() = 0;

	// 6
	virtual BasicTensor GetOutputTensor( size_t index ) = 0;

	// 7
	virtual std::string getModelName() const = 0;

	// 8
	virtual bool IsNextInputDataAvailable() { return false; }

	// 9
	virtual void ForwardNextInputData() {}

	// 10
	virtual void resetHiddenStates() {}
};

using CreateRuntimeAgentFn = RuntimeAgentIf *( * )( const char *modelPath );
using FreeRuntimeAgentFn = void ( * )( RuntimeAgentIf *agent );
using GetDeviceStatusFn = char *( * )( const char *deviceTypeName );
using FreeDeviceStatusFn = void ( * )( char *status );

// One device type offered by a plug-in. The loader sets the four function fields from the
// plug-in's exports; a plug-in's own values there are ignored.
struct RuntimeDeviceType
{
	std::string runtimeAgentName;  // matched against the model's DEVICE "RuntimeAgent"
	std::string deviceTypeName;    // matched against DEVICE "DeviceType"; part of the device lock names
	int32_t numDevices;            // devices of this type on the host, 0 or more
	bool noDeviceLocking;          // true: the devices are never locked
	CreateRuntimeAgentFn createRuntimeAgent;
	FreeRuntimeAgentFn freeRuntimeAgent;
	GetDeviceStatusFn getDeviceStatus;
	FreeDeviceStatusFn freeDeviceStatus;
};

using GetSupportedDeviceTypesFn = RuntimeDeviceType *( * )();
using GetNumberOfSupportedDeviceTypesFn = int32_t ( * )();

}  // namespace KX

//
// NodeParameterSets.h: the private property sets of device-specific nodes, served by the
// device-specific handler once it knows the node's kind (NodeParameterSets.cpp).
//
#pragma once

#include <portcls.h>

#include "model/IDspSwitch.h"
#include "model/INodeEnable.h"
#include "model/IOutputType.h"
#include "model/IParamNode.h"

// KSPROPSETID_OutputType on the output-type node.
NTSTATUS OutputTypeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ POUTPUTTYPE OutputType);

// KSPROPSETID_EffectNode on a DSP-switch node.
NTSTATUS EffectNodeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PDSPSWITCH DspSwitch);

// KSPROPSETID_ParamNode on a kind-20 node.
NTSTATUS ParamNodeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PPARAMNODE ParamNode);

// KSPROPSETID_NodeEnable on a kind-24 node.
NTSTATUS NodeEnableProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PNODEENABLE NodeEnable);

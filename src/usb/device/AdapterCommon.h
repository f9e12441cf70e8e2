//
// AdapterCommon.h
//
// The adapter object that PortCls's start routine creates for the device: the USB device object
// with its device start.
//
#pragma once

#include <portcls.h>

#include "model/AudioFunction.h"

//
// Creates the adapter object and returns its IAudioFunction with one reference.
// No memory: STATUS_INSUFFICIENT_RESOURCES.
//
NTSTATUS NewAdapterCommon(_Out_ PAUDIOFUNCTION *AdapterCommon);

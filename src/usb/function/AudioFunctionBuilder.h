//
// AudioFunctionBuilder.h
//
// IAudioFunctionBuilder: the interface through which the device start, the unit objects and the
// family classes reach the parsing and re-installation steps of an audio function. Families B, C
// and D offer none.
//
#pragma once

#include <portcls.h>

// {B00C6788-253F-4638-9460-336A8BE6EE9A}
DEFINE_GUID(IID_IAudioFunctionBuilder,
    0xb00c6788, 0x253f, 0x4638, 0x94, 0x60, 0x33, 0x6a, 0x8b, 0xe6, 0xee, 0x9a);

DECLARE_INTERFACE_(IAudioFunctionBuilder, IUnknown)
{
};

typedef IAudioFunctionBuilder *PAUDIOFUNCTIONBUILDER;

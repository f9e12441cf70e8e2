//
// FunctionFactories.h
//
// The factories of the six audio-function classes. The configuration parse chooses one of them
// for the device (AudioFunctionChoice.h) and aggregates the object it creates into the device
// object.
//
// Every factory has the same form: it allocates the object zero-filled from NonPagedPoolNx with
// its class's tag, constructs it in place with the outer unknown and the device's ids, adds one
// reference through the object's non-delegating unknown and stores that unknown in *Unknown.
// No memory: STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>

typedef NTSTATUS AUDIO_FUNCTION_FACTORY(_Out_ PUNKNOWN *Unknown,
                                        _In_ PUNKNOWN UnknownOuter,
                                        _In_ USHORT VendorId,
                                        _In_ USHORT ProductId);
typedef AUDIO_FUNCTION_FACTORY *PAUDIO_FUNCTION_FACTORY;

// USB Audio Class 2.0 devices.
AUDIO_FUNCTION_FACTORY CreateUac2AudioFunction;

// USB Audio Class 1.0 devices of the four chip families.
AUDIO_FUNCTION_FACTORY CreateUac1FamilyAFunction;
AUDIO_FUNCTION_FACTORY CreateUac1FamilyBFunction;
AUDIO_FUNCTION_FACTORY CreateUac1FamilyCFunction;
AUDIO_FUNCTION_FACTORY CreateUac1FamilyDFunction;

// Every other USB Audio Class 1.0 device.
AUDIO_FUNCTION_FACTORY CreateUsbAudioFunction;

//
// The common body of the factories: TFunction is constructed with (UnknownOuter, VendorId,
// ProductId) in zero-filled NonPagedPoolNx tagged Tag.
//
template <class TFunction>
NTSTATUS NewAudioFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                          _In_ USHORT VendorId, _In_ USHORT ProductId, _In_ ULONG Tag)
{
    PAGED_CODE();

    *Unknown = NULL;

    TFunction *function = new (NonPagedPoolNx, Tag) TFunction(UnknownOuter, VendorId, ProductId);
    if (function == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

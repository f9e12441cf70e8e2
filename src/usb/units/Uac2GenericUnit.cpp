//
// Uac2GenericUnit.cpp: CUac2GenericUnit: one mixer node over the inputs of a class 2.0 mixer or
// extension unit.
//

#include "usb/units/Uac2GenericUnit.h"
#include "usb/units/UacBind.h"

#include <usbaudio.h>

// The base starts with the Mixer Unit subtype. InitExtensionUnit overwrites m_Subtype before
// parsing, so a built unit's subtype follows whichever init was called.
CUac2GenericUnit::CUac2GenericUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_2, USB_AUDIO_AC_MIXER_UNIT, UAC2_OBJECT_TAG)
{
}

NTSTATUS CUac2GenericUnit::InitMixerUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                         _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // This must be set before InitFromDescriptor, because the subtype is the only thing that
    // separates the mixer layout from the extension layout.
    m_Subtype = USB_AUDIO_AC_MIXER_UNIT;
    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}

NTSTATUS CUac2GenericUnit::InitExtensionUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                             _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    m_Subtype = USB_AUDIO2_AC_EXTENSION_UNIT;
    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}

NTSTATUS CUac2GenericUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        // Each unit gets exactly one mixer node, and it is built only after BeginNodes succeeded.
        status = BuildNode(AudioFunction, NewUnitNode<CUacMixerEntity>, BindMixerUnitNode, NULL, TRUE);
    }
    return status;
}

//
// Uac1MixerUnit.cpp: CUac1MixerUnit: one mixer node over the unit's inputs.
//

#include "usb/units/Uac1MixerUnit.h"
#include "usb/units/UacBind.h"

#include <usbaudio.h>

CUac1MixerUnit::CUac1MixerUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_1, USB_AUDIO_AC_MIXER_UNIT, UAC1_OBJECT_TAG)
{
}

// BeginNodes runs first. The single mixer node is made with NewUnitNode<CUacMixerEntity>, bound by
// BindMixerUnitNode, and given no context; a failure from BeginNodes means no node is built.
NTSTATUS CUac1MixerUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        status = BuildNode(AudioFunction, NewUnitNode<CUacMixerEntity>, BindMixerUnitNode, NULL, TRUE);
    }
    return status;
}

//
// Uac1AudioControlParser.cpp: CUsbAudioFunction::ParseAudioControl: the class-specific
// AudioControl descriptors of a class 1.0 function become unit objects of the class 1.0 unit
// classes, linked into the function's signal graph.
//

#include "usb/function/UsbAudioFunction.h"
#include "config/BuildConfig.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1MixerUnit.h"
#include "usb/units/Uac1OutputTerminal.h"
#include "usb/units/Uac1SelectorUnit.h"

#include <usbaudio.h>

#define TERMINAL_ID                 3       // bTerminalID
#define TERMINAL_TYPE               4       // wTerminalType

//
// A rewrite of a terminal's type is made in the stored configuration descriptor before the
// terminal reads it, and only inside a descriptor its class will accept.
//
VOID RewriteTerminalType(_In_ const BuildConfig::TerminalTypeQuirk &Quirk, _In_ USHORT VendorId,
                         _Inout_ PUCHAR Descriptor)
{
    PAGED_CODE();

    ULONG minimum = UacDescriptorMinimumLength(UAC_VERSION_1, Descriptor);
    if (VendorId != Quirk.VendorId || minimum == 0 || Descriptor[0] < minimum ||
        Descriptor[TERMINAL_ID] != Quirk.TerminalId) {
        return;
    }
    USHORT type = USHORT(Descriptor[TERMINAL_TYPE] | Descriptor[TERMINAL_TYPE + 1] << 8);
    if (type == Quirk.FromType) {
        Descriptor[TERMINAL_TYPE] = UCHAR(Quirk.ToType);
        Descriptor[TERMINAL_TYPE + 1] = UCHAR(Quirk.ToType >> 8);
    }
}

// The build's one rewrite of a class 1.0 output terminal's type.
static VOID RewriteOutputTerminalType(_In_ USHORT VendorId, _Inout_ PUCHAR Descriptor)
{
    PAGED_CODE();

    RewriteTerminalType(BuildConfig::Uac1OutputTerminalQuirk, VendorId, Descriptor);
}

//
// The class 1.0 unit classes, by descriptor subtype; zeroed from pool with tag "UAC1". Processing
// and extension units, and whatever else, are not served.
//
template <class TUnit> static CUacUnit *NewUac1Unit(_In_ const UCHAR *Descriptor, _In_ ULONG Position)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Descriptor);

    return new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) TUnit(NULL, Position);
}

static const AUDIO_CONTROL_UNIT_CLASS g_Uac1UnitClasses[] = {
    {USB_AUDIO_AC_INPUT_TERMINAL, NewUac1Unit<CUac1InputTerminal>, NULL, NULL},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, NewUac1Unit<CUac1OutputTerminal>, NULL, RewriteOutputTerminalType},
    {USB_AUDIO_AC_MIXER_UNIT, NewUac1Unit<CUac1MixerUnit>, NULL, NULL},
    {USB_AUDIO_AC_SELECTOR_UNIT, NewUac1Unit<CUac1SelectorUnit>, NULL, NULL},
    {USB_AUDIO_AC_FEATURE_UNIT, NewUac1Unit<CUac1FeatureUnit>, NULL, NULL},
};

//
// The listed device's two terminals must be there, and be output terminals.
//
NTSTATUS CUsbAudioFunction::CheckRequiredUac1Terminals()
{
    PAGED_CODE();

    const BuildConfig::RequiredOutputTerminals &required = BuildConfig::Uac1RequiredOutputTerminals;
    if (m_VendorId != required.VendorId || m_ProductId != required.ProductId) {
        return STATUS_SUCCESS;
    }

    const UCHAR ids[] = {required.TerminalId1, required.TerminalId2};
    for (ULONG i = 0; i < RTL_NUMBER_OF(ids); i++) {
        ITopoEntity *unit;
        NTSTATUS ntStatus = FindEntityById(ids[i], &unit);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
        if (unit->GetKind() != UacUnitKindOutputTerminal) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

//
// The interface must be a class 1.0 AudioControl interface; the walk and the linking are every
// class version's (AudioControlWalk.cpp).
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                                             _In_ ULONG Length)
{
    PAGED_CODE();

    NTSTATUS ntStatus = WalkAudioControl(ControlInterface, Length, 0, g_Uac1UnitClasses,
                                         RTL_NUMBER_OF(g_Uac1UnitClasses));
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = CheckRequiredUac1Terminals();
    }
    return ntStatus;
}

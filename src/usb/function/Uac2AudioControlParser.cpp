//
// Uac2AudioControlParser.cpp: CUac2AudioFunction::ParseAudioControl: the class-specific
// AudioControl descriptors of a class 2.0 function become unit objects of the class 2.0 unit
// classes, linked into the function's signal graph by the walk every class version shares
// (AudioControlWalk.cpp).
//
// The terminals' clock links are not followed here: the AudioStreaming parse resolves the clock
// of each streaming terminal.
//

#include "usb/function/Uac2AudioFunction.h"
#include "usb/units/Uac2ClockSource.h"
#include "usb/units/Uac2FeatureUnit.h"
#include "usb/units/Uac2GenericUnit.h"
#include "usb/units/Uac2InputTerminal.h"
#include "usb/units/Uac2OutputTerminal.h"
#include "usb/units/Uac2SelectorUnit.h"

#include <usbaudio.h>

// The protocol of a class 2.0 AudioControl interface.
#define UAC2_INTERFACE_PROTOCOL     0x20

template <class TUnit> static CUacUnit *NewUac2Unit(_In_ const UCHAR *Descriptor, _In_ ULONG Position)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Descriptor);

    return new (NonPagedPoolNx, UAC2_FUNCTION_TAG) TUnit(NULL, Position);
}

// The mixer and the extension unit share one class; its initialisation says which it is.
static NTSTATUS InitMixerUnit(_In_ CUacUnit *Unit, _In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                              _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return static_cast<CUac2GenericUnit *>(Unit)->InitMixerUnit(Descriptor, Owner, AudioFunction);
}

static NTSTATUS InitExtensionUnit(_In_ CUacUnit *Unit, _In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                  _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return static_cast<CUac2GenericUnit *>(Unit)->InitExtensionUnit(Descriptor, Owner, AudioFunction);
}

//
// The class 2.0 unit classes, by descriptor subtype; zeroed from pool with tag "UAC2". Effect and
// processing units, clock selectors and multipliers, sample-rate converters and every subtype
// not assigned are not served.
//
static const AUDIO_CONTROL_UNIT_CLASS g_Uac2UnitClasses[] = {
    {USB_AUDIO_AC_INPUT_TERMINAL, NewUac2Unit<CUac2InputTerminal>, NULL, NULL},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, NewUac2Unit<CUac2OutputTerminal>, NULL, NULL},
    {USB_AUDIO_AC_MIXER_UNIT, NewUac2Unit<CUac2GenericUnit>, InitMixerUnit, NULL},
    {USB_AUDIO_AC_SELECTOR_UNIT, NewUac2Unit<CUac2SelectorUnit>, NULL, NULL},
    {USB_AUDIO_AC_FEATURE_UNIT, NewUac2Unit<CUac2FeatureUnit>, NULL, NULL},
    {USB_AUDIO2_AC_EXTENSION_UNIT, NewUac2Unit<CUac2GenericUnit>, InitExtensionUnit, NULL},
    {USB_AUDIO2_AC_CLOCK_SOURCE, NewUac2Unit<CUac2ClockSource>, NULL, NULL},
};

BOOLEAN Uac2AudioControlServesSubtype(_In_ UCHAR Subtype)
{
    PAGED_CODE();

    return Subtype == USB_AUDIO_AC_HEADER ||
           FindAudioControlUnitClass(g_Uac2UnitClasses, RTL_NUMBER_OF(g_Uac2UnitClasses), Subtype) != NULL;
}

STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                                              _In_ ULONG Length)
{
    PAGED_CODE();

    return WalkAudioControl(ControlInterface, Length, UAC2_INTERFACE_PROTOCOL, g_Uac2UnitClasses,
                            RTL_NUMBER_OF(g_Uac2UnitClasses));
}

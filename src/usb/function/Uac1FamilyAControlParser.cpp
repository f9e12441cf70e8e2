//
// Uac1FamilyAControlParser.cpp: CUac1FamilyAFunction::ParseAudioControl: the AudioControl
// descriptors of a family-A chip, rewritten to the product's paths, become the family's unit
// objects, chosen by descriptor subtype, unit id and product, and linked into the function's
// signal graph.
//
// The walk and the linking are every class version's (AudioControlWalk.cpp); this file holds the
// family's table of unit classes. Every unit object is allocated zeroed from non-paged pool with
// the family's tag.
//

#include "usb/function/Uac1FamilyAFunction.h"
#include "usb/units/FamilyAFeatureUnits.h"
#include "usb/units/FamilyAInputTerminal.h"
#include "usb/units/FamilyAOutputModeTerminal.h"
#include "usb/units/FamilyASelectorUnit.h"
#include "usb/units/Uac1MixerUnit.h"

#include <usbaudio.h>

#define UNIT_DESCRIPTOR_ID          3       // bUnitID, bTerminalID

// The chip's units the family classes serve, by id.
#define OUTPUT_MODE_TERMINAL_ID     3
#define STEREO_MIX_UNIT_ID          2
#define MIC_RECORD_UNIT_ID          8
#define MIC_MONITOR_UNIT_ID         9
#define LINE_MONITOR_UNIT_ID        11
#define PLAYBACK_UNIT_ID            13
#define LINE_RECORD_UNIT_ID         15
#define SPDIF_RECORD_UNIT_ID        16

//
// The class of each family-A unit.
//
typedef enum _FAMILY_A_UNIT_CLASS
{
    FamilyAUnitNone,
    FamilyAUnitInputTerminal,               // CFeatureInputTerminal
    FamilyAUnitOutputModeTerminal,          // COutputModeTerminal
    FamilyAUnitOutputTerminal,              // CUac1OutputTerminal
    FamilyAUnitMixer,                       // CUac1MixerUnit
    FamilyAUnitSelector,                    // CFixedMapSelectorUnit
    FamilyAUnitLedMute,                     // CLedMuteFeatureUnit
    FamilyAUnitGainNode,                    // CGainNodeFeatureUnit
    FamilyAUnitScaled,                      // CScaledFeatureUnit
    FamilyAUnitOverrideMute,                // COverrideMuteFeatureUnit
    FamilyAUnitFineScaled,                  // CFineScaledFeatureUnit
    FamilyAUnitFineScaledSwitch,            // CFineScaledSwitchFeatureUnit
    FamilyAUnitFineScaledRegister,          // CFineScaledRegisterFeatureUnit
    FamilyAUnitFeature,                     // CUac1FeatureUnit
} FAMILY_A_UNIT_CLASS;

//
// A descriptor too short to hold its id is given the class of an unknown id: that class refuses
// it when it is initialised.
//
static FAMILY_A_UNIT_CLASS ChooseFamilyAUnitClass(_In_ FAMILY_A_PARSER_DEVICE Device,
                                                  _In_ const UCHAR *Descriptor)
{
    PAGED_CODE();

    UCHAR id = Descriptor[0] > UNIT_DESCRIPTOR_ID ? Descriptor[UNIT_DESCRIPTOR_ID] : 0;

    switch (Descriptor[2]) {
    case USB_AUDIO_AC_INPUT_TERMINAL:
        return FamilyAUnitInputTerminal;
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        return id == OUTPUT_MODE_TERMINAL_ID ? FamilyAUnitOutputModeTerminal : FamilyAUnitOutputTerminal;
    case USB_AUDIO_AC_MIXER_UNIT:
        return FamilyAUnitMixer;
    case USB_AUDIO_AC_SELECTOR_UNIT:
        return FamilyAUnitSelector;
    case USB_AUDIO_AC_FEATURE_UNIT:
        break;
    default:
        return FamilyAUnitNone;
    }

    switch (id) {
    case STEREO_MIX_UNIT_ID:
    case MIC_RECORD_UNIT_ID:
    case LINE_RECORD_UNIT_ID:
        if (Device == FamilyASwitchDevice) {
            return FamilyAUnitFineScaledSwitch;
        }
        return Device == FamilyARegisterDevice ? FamilyAUnitFineScaledRegister : FamilyAUnitFineScaled;
    case LINE_MONITOR_UNIT_ID:
        return Device == FamilyAHeadsetDevice ? FamilyAUnitOverrideMute : FamilyAUnitScaled;
    case MIC_MONITOR_UNIT_ID:
        return FamilyAUnitScaled;
    case PLAYBACK_UNIT_ID:
        return FamilyAUnitLedMute;
    case SPDIF_RECORD_UNIT_ID:
        return FamilyAUnitGainNode;
    default:
        return FamilyAUnitFeature;
    }
}

template <class TUnit> static CUacUnit *NewFamilyAUnitOf(_In_ ULONG Position)
{
    return new (NonPagedPoolNx, FAMILY_A_OBJECT_TAG) TUnit(NULL, Position);
}

static CUacUnit *NewFamilyAUnit(_In_ FAMILY_A_PARSER_DEVICE Device, _In_ const UCHAR *Descriptor,
                                _In_ ULONG Position)
{
    PAGED_CODE();

    switch (ChooseFamilyAUnitClass(Device, Descriptor)) {
    case FamilyAUnitInputTerminal:
        return NewFamilyAUnitOf<CFeatureInputTerminal>(Position);
    case FamilyAUnitOutputModeTerminal:
        return NewFamilyAUnitOf<COutputModeTerminal>(Position);
    case FamilyAUnitOutputTerminal:
        return NewFamilyAUnitOf<CUac1OutputTerminal>(Position);
    case FamilyAUnitMixer:
        return NewFamilyAUnitOf<CUac1MixerUnit>(Position);
    case FamilyAUnitSelector:
        return NewFamilyAUnitOf<CFixedMapSelectorUnit>(Position);
    case FamilyAUnitLedMute:
        return NewFamilyAUnitOf<CLedMuteFeatureUnit>(Position);
    case FamilyAUnitGainNode:
        return NewFamilyAUnitOf<CGainNodeFeatureUnit>(Position);
    case FamilyAUnitScaled:
        return NewFamilyAUnitOf<CScaledFeatureUnit>(Position);
    case FamilyAUnitOverrideMute:
        return NewFamilyAUnitOf<COverrideMuteFeatureUnit>(Position);
    case FamilyAUnitFineScaled:
        return NewFamilyAUnitOf<CFineScaledFeatureUnit>(Position);
    case FamilyAUnitFineScaledSwitch:
        return NewFamilyAUnitOf<CFineScaledSwitchFeatureUnit>(Position);
    case FamilyAUnitFineScaledRegister:
        return NewFamilyAUnitOf<CFineScaledRegisterFeatureUnit>(Position);
    case FamilyAUnitFeature:
        return NewFamilyAUnitOf<CUac1FeatureUnit>(Position);
    default:
        return NULL;
    }
}

//
// The units that program the chip, or whose nodes do, are initialised with the family-A
// function; the others with the class initialisation. Every unit of this table is made by the
// family-A function's walk, so AudioFunction is that function.
//
static NTSTATUS InitFamilyAUnit(_In_ FAMILY_A_PARSER_DEVICE Device, _In_ CUacUnit *Unit,
                                _In_ PVOID Descriptor, _In_ PUNKNOWN Owner, _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    CUac1FamilyAFunction *function = static_cast<CUac1FamilyAFunction *>(AudioFunction);

    switch (ChooseFamilyAUnitClass(Device, (const UCHAR *)Descriptor)) {
    case FamilyAUnitOutputModeTerminal:
        return static_cast<COutputModeTerminal *>(Unit)->InitFromDescriptor(
            Descriptor, function, function->GetSwitch(BuildConfig::SupportSpdifOut) != 0,
            function->GetSwitch(BuildConfig::SupportHPOut) != 0,
            function->GetSwitch(BuildConfig::Disable8ChOutSupported) == 0);
    case FamilyAUnitLedMute:
        return static_cast<CLedMuteFeatureUnit *>(Unit)->InitFromDescriptor(Descriptor, function);
    case FamilyAUnitGainNode:
        return static_cast<CGainNodeFeatureUnit *>(Unit)->InitFeatureUnitWithFunction(Descriptor, function);
    case FamilyAUnitFineScaledSwitch:
        return static_cast<CFineScaledSwitchFeatureUnit *>(Unit)->InitFeatureUnitWithFunction(Descriptor,
                                                                                               function);
    case FamilyAUnitFineScaledRegister:
        return static_cast<CFineScaledRegisterFeatureUnit *>(Unit)->InitFromDescriptor(Descriptor, function);
    default:
        return Unit->InitFromDescriptor(Descriptor, Owner, AudioFunction);
    }
}

template <FAMILY_A_PARSER_DEVICE Device>
static CUacUnit *NewFamilyADeviceUnit(_In_ const UCHAR *Descriptor, _In_ ULONG Position)
{
    return NewFamilyAUnit(Device, Descriptor, Position);
}

template <FAMILY_A_PARSER_DEVICE Device>
static NTSTATUS InitFamilyADeviceUnit(_In_ CUacUnit *Unit, _In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                      _In_ CAudioHal *AudioFunction)
{
    return InitFamilyAUnit(Device, Unit, Descriptor, Owner, AudioFunction);
}

// One table per kind of device: the same subtypes, with the device's choice of feature units.
#define FAMILY_A_UNIT_CLASSES(Device)                                                                   \
    {                                                                                                   \
        {USB_AUDIO_AC_INPUT_TERMINAL, NewFamilyADeviceUnit<Device>, InitFamilyADeviceUnit<Device>, NULL}, \
        {USB_AUDIO_AC_OUTPUT_TERMINAL, NewFamilyADeviceUnit<Device>, InitFamilyADeviceUnit<Device>, NULL},\
        {USB_AUDIO_AC_MIXER_UNIT, NewFamilyADeviceUnit<Device>, InitFamilyADeviceUnit<Device>, NULL},     \
        {USB_AUDIO_AC_SELECTOR_UNIT, NewFamilyADeviceUnit<Device>, InitFamilyADeviceUnit<Device>, NULL},  \
        {USB_AUDIO_AC_FEATURE_UNIT, NewFamilyADeviceUnit<Device>, InitFamilyADeviceUnit<Device>, NULL},   \
    }

#define FAMILY_A_UNIT_SUBTYPES      5

static const AUDIO_CONTROL_UNIT_CLASS g_FamilyAUnitClasses[FamilyAParserDeviceKinds][FAMILY_A_UNIT_SUBTYPES] = {
    FAMILY_A_UNIT_CLASSES(FamilyASwitchDevice),
    FAMILY_A_UNIT_CLASSES(FamilyARegisterDevice),
    FAMILY_A_UNIT_CLASSES(FamilyAHeadsetDevice),
    FAMILY_A_UNIT_CLASSES(FamilyAOtherDevice),
};

FAMILY_A_PARSER_DEVICE CUac1FamilyAFunction::GetParserDevice()
{
    PAGED_CODE();

    for (ULONG i = 0; i < RTL_NUMBER_OF(BuildConfig::FamilyAParserDevices); i++) {
        const BuildConfig::DeviceId &device = BuildConfig::FamilyAParserDevices[i];
        if (device.VendorId == m_VendorId && device.ProductId == m_ProductId) {
            return FAMILY_A_PARSER_DEVICE(i);
        }
    }
    return FamilyAOtherDevice;
}

//
// The interface must be a class 1.0 AudioControl interface. The class 1.0 parser's rewrite of a
// terminal type and its check of a listed device's terminals are not the family's.
//
STDMETHODIMP_(NTSTATUS) CUac1FamilyAFunction::ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                                                _In_ ULONG Length)
{
    PAGED_CODE();

    return WalkAudioControl(ControlInterface, Length, 0, g_FamilyAUnitClasses[GetParserDevice()],
                            FAMILY_A_UNIT_SUBTYPES);
}

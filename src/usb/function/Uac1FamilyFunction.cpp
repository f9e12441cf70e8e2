//
// Uac1FamilyFunction.cpp: the family functions' common start and interfaces, and the functions
// of families B and C.
//

#include "usb/function/Uac1FamilyFunction.h"
#include "usb/units/FamilyUnitChoice.h"

#include <usbaudio.h>

// Passes the ids to CUsbAudioFunction unchanged; m_DefaultEngineInfo is filled only later, when
// PrepareDevice calls the family's SetDefaultEngineInfo.
CUac1FamilyFunction::CUac1FamilyFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                         _In_ USHORT ProductId)
    : CUsbAudioFunction(UnknownOuter, VendorId, ProductId)
{
    PAGED_CODE();
}

STDMETHODIMP_(NTSTATUS) CUac1FamilyFunction::NonDelegatingQueryInterface(_In_ REFIID Interface,
                                                                         _Out_ PVOID *Object)
{
    PAGED_CODE();

    // A request for IID_IAudioFunctionBuilder clears the out pointer and fails with
    // STATUS_INVALID_PARAMETER; every other interface id goes to the base class.
    if (IsEqualGUID(Interface, IID_IAudioFunctionBuilder))
    {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    return CUsbAudioFunction::NonDelegatingQueryInterface(Interface, Object);
}

STDMETHODIMP_(NTSTATUS) CUac1FamilyFunction::PrepareDevice()
{
    PAGED_CODE();

    PUSBAUDIODEVICE device;
    // The device reference taken here is released right after SetDefaultEngineInfo, whatever its
    // result, so it is held only while the record is chosen.
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // Zeroing first means every field the protected overload does not copy stays 0, and a family
    // that fails leaves no record behind.
    RtlZeroMemory(&m_DefaultEngineInfo, sizeof(m_DefaultEngineInfo));
    ntStatus = SetDefaultEngineInfo(device);
    device->Release();

    // The terminals ask for feature records while they build their nodes: the record is set
    // before the parse.
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ParseControlInterface();
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Runs only after the control parse succeeds, since each stream finds its terminal among
        // the units the control walk made from the AS_GENERAL terminal link.
        ntStatus = ParseStreamingInterfaces();
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Reached only when the record and both parses succeeded; any earlier failure is returned
        // without touching the chip.
        ntStatus = ApplyChipSettings();
    }
    return ntStatus;
}

// Copies only three words of the record, with SecondFeatureWord landing in FeatureMask2; each
// family override calls it once per PrepareDevice, or, for family D, not at all on an unknown
// variant.
VOID CUac1FamilyFunction::SetDefaultEngineInfo(_In_ const BuildConfig::FeatureDefaults &Record)
{
    PAGED_CODE();

    m_DefaultEngineInfo.FeatureMask = Record.FeatureMask;
    m_DefaultEngineInfo.FeatureMask2 = Record.SecondFeatureWord;
    m_DefaultEngineInfo.Flags = Record.Flags;
}

//
// Family B
//

static const AUDIO_CONTROL_UNIT_CLASS g_FamilyBUnitClasses[] = {
    {USB_AUDIO_AC_INPUT_TERMINAL, NewFamilyBUnit, NULL, NULL},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, NewFamilyBUnit, NULL, NULL},
    {USB_AUDIO_AC_MIXER_UNIT, NewFamilyBUnit, NULL, NULL},
    {USB_AUDIO_AC_SELECTOR_UNIT, NewFamilyBUnit, NULL, NULL},
    {USB_AUDIO_AC_FEATURE_UNIT, NewFamilyBUnit, NULL, NULL},
};

CUac1FamilyBFunction::CUac1FamilyBFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                           _In_ USHORT ProductId)
    : CUac1FamilyFunction(UnknownOuter, VendorId, ProductId)
{
    PAGED_CODE();
}

// Family B ignores the device and its ids: every family-B function gets FamilyBDefaultEngineInfo
// and this step never fails.
NTSTATUS CUac1FamilyBFunction::SetDefaultEngineInfo(_In_ PUSBAUDIODEVICE Device)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Device);

    CUac1FamilyFunction::SetDefaultEngineInfo(BuildConfig::FamilyBDefaultEngineInfo);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1FamilyBFunction::ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                                                _In_ ULONG Length)
{
    PAGED_CODE();

    // Protocol 0 with the family-B table, where NewFamilyBUnit makes all five subtypes and no row
    // has an init or rewrite hook.
    return WalkAudioControl(ControlInterface, Length, 0, g_FamilyBUnitClasses,
                            RTL_NUMBER_OF(g_FamilyBUnitClasses));
}

NTSTATUS CreateUac1FamilyBFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                   _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    // Created with the family-B pool tag; the family-C and family-D factories differ only in the
    // class and the tag.
    return NewAudioFunction<CUac1FamilyBFunction>(Unknown, UnknownOuter, VendorId, ProductId,
                                                  FAMILY_B_FUNCTION_TAG);
}

//
// Family C
//

// The maker's devices name their headphones' output terminal a speaker.
static VOID RewriteFamilyCOutputTerminalType(_In_ USHORT VendorId, _Inout_ PUCHAR Descriptor)
{
    PAGED_CODE();

    // RewriteTerminalType decides from the quirk entry and the vendor id whether the descriptor's
    // terminal type is changed; the table below calls this for output terminals only.
    RewriteTerminalType(BuildConfig::FamilyCOutputTerminalQuirk, VendorId, Descriptor);
}

// Like family B's table except the output-terminal row, whose fourth field is the terminal-type
// rewrite above.
static const AUDIO_CONTROL_UNIT_CLASS g_FamilyCUnitClasses[] = {
    {USB_AUDIO_AC_INPUT_TERMINAL, NewFamilyCUnit, NULL, NULL},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, NewFamilyCUnit, NULL, RewriteFamilyCOutputTerminalType},
    {USB_AUDIO_AC_MIXER_UNIT, NewFamilyCUnit, NULL, NULL},
    {USB_AUDIO_AC_SELECTOR_UNIT, NewFamilyCUnit, NULL, NULL},
    {USB_AUDIO_AC_FEATURE_UNIT, NewFamilyCUnit, NULL, NULL},
};

CUac1FamilyCFunction::CUac1FamilyCFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                           _In_ USHORT ProductId)
    : CUac1FamilyFunction(UnknownOuter, VendorId, ProductId)
{
    PAGED_CODE();
}

NTSTATUS CUac1FamilyCFunction::SetDefaultEngineInfo(_In_ PUSBAUDIODEVICE Device)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Device);

    const BuildConfig::DeviceId &listed = BuildConfig::FamilyCListedDevice;
    // Both ids must match: the listed vendor with another product id still gets
    // FamilyCDefaultEngineInfo.
    BOOLEAN isListed = m_VendorId == listed.VendorId && m_ProductId == listed.ProductId;
    CUac1FamilyFunction::SetDefaultEngineInfo(isListed ? BuildConfig::FamilyCListedEngineInfo
                                                       : BuildConfig::FamilyCDefaultEngineInfo);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1FamilyCFunction::ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                                                _In_ ULONG Length)
{
    PAGED_CODE();

    // Protocol 0 as for family B, but with the family-C table, so output terminals pass through
    // the type rewrite.
    return WalkAudioControl(ControlInterface, Length, 0, g_FamilyCUnitClasses,
                            RTL_NUMBER_OF(g_FamilyCUnitClasses));
}

NTSTATUS CreateUac1FamilyCFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                   _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    return NewAudioFunction<CUac1FamilyCFunction>(Unknown, UnknownOuter, VendorId, ProductId,
                                                  FAMILY_C_FUNCTION_TAG);
}

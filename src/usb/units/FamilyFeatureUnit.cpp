//
// FamilyFeatureUnit.cpp: CFamilyFeatureUnit: the channels, requests and nodes that the family B
// and family C feature units share.
//

#include "usb/units/FamilyFeatureUnit.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/UacFeatureNodes.h"

#include <usbaudio.h>

// The minimum of a level, in two bytes on the wire and as 16.16 dB.
#define FAMILY_WIRE_MINIMUM     0x8000
// Both minimums are the most negative value of their type but differ as numbers: SHORT(0x8000) is
// -32768/256, or -128 dB, while 0x80000000 is -32768 dB in 16.16. Through unit 9's rule the wire
// minimum would read as (-32768 + 16) / 192 = -170 dB, so GetCur and SetCur swap the two directly.
#define FAMILY_LEVEL_MINIMUM    LONG(0x80000000)

// IUacBoolControl and IUacLevelControl share this slot's name; each interface's override forwards
// to a method of its own, so the two counts can differ.
STDMETHODIMP_(NTSTATUS) IFamilyBoolControl::GetChannelCount(ULONG ControlSelector,
                                                            _Out_ PULONG Count)
{
    return GetBoolChannelCount(ControlSelector, Count);
}

STDMETHODIMP_(NTSTATUS) IFamilyLevelControl::GetChannelCount(ULONG ControlSelector,
                                                             _Out_ PULONG Count)
{
    return GetLevelChannelCount(ControlSelector, Count);
}

// Rules is dereferenced for the node tag before m_Rules is set, so it must not be NULL; only the
// pointer is kept.
CFamilyFeatureUnit::CFamilyFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                       _In_ const FAMILY_FEATURE_RULES *Rules)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_1, USB_AUDIO_AC_FEATURE_UNIT, Rules->NodeTag),
      m_Rules(Rules)
{
}

STDMETHODIMP_(NTSTATUS) CFamilyFeatureUnit::NonDelegatingQueryInterface(REFIID Interface,
                                                                        PVOID *Object)
{
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    // The static_casts return the matching base subobject; the object has several bases, so each
    // interface pointer has its own address.
    if (IsEqualGUID(Interface, IID_IUacBoolControl)) {
        *Object = PVOID(static_cast<IUacBoolControl *>(this));
    } else if (IsEqualGUID(Interface, IID_IUacLevelControl)) {
        *Object = PVOID(static_cast<IUacLevelControl *>(this));
    } else {
        return CUacUnit::NonDelegatingQueryInterface(Interface, Object);
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// Byte 2 is bDescriptorSubtype, so a unit that holds no descriptor or holds one of another subtype
// fails every count and range request.
BOOLEAN CFamilyFeatureUnit::IsFeatureUnit() const
{
    return m_Descriptor && m_Descriptor[2] == USB_AUDIO_AC_FEATURE_UNIT;
}

// Bass through treble are one contiguous run of selectors and take the Tone rule. Every other
// selector takes Level, so for unit 10 a bass GET_CUR is one byte and a volume GET_CUR is two.
const FAMILY_LEVEL_RULE *CFamilyFeatureUnit::RuleOf(_In_ ULONG ControlSelector) const
{
    if (ControlSelector >= UAC_CONTROL_BASS && ControlSelector <= UAC_CONTROL_TREBLE) {
        return &m_Rules->Tone;
    }
    return &m_Rules->Level;
}

// The descriptor's bmaControls; Context: the descriptor copy.
static BOOLEAN DescriptorHasControlOn(_In_opt_ PVOID Context, _In_ ULONG ControlSelector,
                                      _In_ ULONG Channel)
{
    return Uac1FeatureEntryHasControl(static_cast<const UCHAR *>(Context), ControlSelector, Channel);
}

//
// On/off controls
//

NTSTATUS CFamilyFeatureUnit::GetBoolChannelCount(_In_ ULONG ControlSelector, _Out_ PULONG Count)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ControlSelector);

    // The selector is ignored: mute and the other switches always count one channel, the master.
    if (!Count || !IsFeatureUnit()) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFamilyFeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                   _Out_ PBYTE Value)
{
    PAGED_CODE();

    // Only index 0 is served, and the request always goes to USB channel 0.
    if (Channel != 0 || !Value) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT wire = 0;
    // wire starts at 0 and only its first byte is filled, which on the little-endian platform is
    // the byte that BYTE(wire) takes.
    NTSTATUS status = ControlValueRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO_REQUEST_GET_CUR,
                                          ControlSelector, 0, &wire, 1);
    if (NT_SUCCESS(status)) {
        *Value = BYTE(wire);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CFamilyFeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value)
{
    PAGED_CODE();

    if (Channel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Widening puts Value in wire's first byte, the one the one-byte request sends.
    USHORT wire = Value;
    return ControlValueRequest(UAC_REQUEST_CLASS, FALSE, USB_AUDIO_REQUEST_SET_CUR,
                               ControlSelector, 0, &wire, 1);
}

//
// Levels
//

NTSTATUS CFamilyFeatureUnit::GetLevelChannelCount(_In_ ULONG ControlSelector, _Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count || !IsFeatureUnit()) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG count = FeatureControlChannelCount(Uac1FeatureEntryCount(m_Descriptor), ControlSelector,
                                             DescriptorHasControlOn, m_Descriptor);
    *Count = count;
    // *Count is written even on failure; 0 means no entry declares the control.
    return count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CFamilyFeatureUnit::SelectLevelChannel(_In_ ULONG ControlSelector, _In_ ULONG Index,
                                                _Out_ PUCHAR Channel)
{
    PAGED_CODE();

    ULONG count;
    NTSTATUS status = GetLevelChannelCount(ControlSelector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Index >= count) {
        return STATUS_INVALID_PARAMETER;
    }
    // Entries live in a descriptor of at most 255 bytes: a channel with one is a byte.
    ULONG channel = count > 1 ? Index + 1 : Index;
    // The mapped channel is checked again, so an index whose entry lacks the control is refused
    // rather than sent elsewhere.
    if (!Uac1FeatureEntryHasControl(m_Descriptor, ControlSelector, channel)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Channel = UCHAR(channel);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFamilyFeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                   _Out_ PLONG Value)
{
    PAGED_CODE();

    UCHAR channel;
    NTSTATUS status = SelectLevelChannel(ControlSelector, Channel, &channel);
    // Channel errors take precedence over a NULL Value; either way no request is sent.
    if (NT_SUCCESS(status) && !Value) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    const FAMILY_LEVEL_RULE *rule = RuleOf(ControlSelector);
    // Zeroed so that a one-byte read (unit 10's tones) leaves the high byte 0. Unit 9: wire 0xFF30
    // (-208) reads (-208 + 16) / 192 = -1, so -1 dB.
    USHORT wire = 0;
    status = ControlValueRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO_REQUEST_GET_CUR, ControlSelector,
                                 channel, &wire, rule->ReadWidth);
    if (NT_SUCCESS(status)) {
        // Only a two-byte answer can be the minimum; a one-byte 0x80 goes through Read.
        BOOLEAN minimum = rule->ReadWidth == 2 && wire == FAMILY_WIRE_MINIMUM;
        *Value = minimum ? FAMILY_LEVEL_MINIMUM : rule->Read(wire, rule->ReadWidth);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CFamilyFeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, LONG Value)
{
    PAGED_CODE();

    UCHAR channel;
    NTSTATUS status = SelectLevelChannel(ControlSelector, Channel, &channel);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    const FAMILY_LEVEL_RULE *rule = RuleOf(ControlSelector);
    BOOLEAN minimum = rule->WriteWidth == 2 && Value == FAMILY_LEVEL_MINIMUM;
    // Unit 13: -13.5 dB (0xFFF28000) plus 0x000D8000 is 0 and goes as 0. 9 dB gives 0x168000 /
    // 0x18000 = 15, and 15 * 384 = 5760, the device's +22.5 dB.
    USHORT wire = minimum ? USHORT(FAMILY_WIRE_MINIMUM) : rule->Write(Value, rule->WriteWidth);
    return ControlValueRequest(UAC_REQUEST_CLASS, FALSE, USB_AUDIO_REQUEST_SET_CUR, ControlSelector,
                               channel, &wire, rule->WriteWidth);
}

//
// The range is asked on the first of channels 1..count whose entry declares the control, else on
// the master. Nothing is written unless all three requests succeed.
//
STDMETHODIMP_(NTSTATUS) CFamilyFeatureUnit::GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                                     _Out_ PLONG Minimum, _Out_ PLONG Resolution)
{
    PAGED_CODE();

    if (!IsFeatureUnit() || !Maximum || !Minimum || !Resolution) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count;
    NTSTATUS status = GetLevelChannelCount(ControlSelector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UCHAR channel = FeatureRangeChannel(count, ControlSelector, DescriptorHasControlOn, m_Descriptor);

    const FAMILY_LEVEL_RULE *rule = RuleOf(ControlSelector);
    USHORT wire[3];
    // Without DeviceRange the three answers only gate success; their values are dropped, and the
    // one fixed range serves Level and Tone alike.
    status = ControlRangeRequests(UAC_REQUEST_CLASS, ControlSelector, channel, rule->RangeWidth, wire);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (rule->DeviceRange) {
        *Maximum = rule->Read(wire[0], rule->RangeWidth);
        *Minimum = rule->Read(wire[1], rule->RangeWidth);
        *Resolution = rule->Read(wire[2], rule->RangeWidth);
    } else {
        *Maximum = m_Rules->Maximum;
        *Minimum = m_Rules->Minimum;
        *Resolution = m_Rules->Resolution;
    }
    return STATUS_SUCCESS;
}

//
// The class controls' nodes of the class 1.0 feature unit, without its vendor switches.
//
NTSTATUS CFamilyFeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // BeginNodes must succeed before any row is built.
    NTSTATUS status = BeginNodes(AudioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG rows;
    const FEATURE_NODE *nodes = Uac1FeatureClassNodes(&rows);
    // The loop condition stops at the first failure, and rows already built are not undone here.
    for (ULONG i = 0; i < rows && NT_SUCCESS(status); i++) {
        const FEATURE_NODE *node = &nodes[i];
        BOOLEAN mute = node->ControlSelector == UAC_CONTROL_MUTE;
        // A feature unit without mute has no place in the graph.
        if (!Uac1FeatureDeclaresControl(m_Descriptor, node->ControlSelector)) {
            // A missing mute sets a failure that ends the loop through its condition. Other
            // missing controls keep the success status that the loop needs in order to run.
            status = mute ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
            continue;
        }
        // The row itself is the context handed to its Bind; mute tells BuildNode which row is the
        // mute.
        status = BuildNode(AudioFunction, node->NewNode, node->Bind, PVOID(node), mute);
    }
    return status;
}

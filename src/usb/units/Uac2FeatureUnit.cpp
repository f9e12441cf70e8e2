//
// Uac2FeatureUnit.cpp: CUac2FeatureUnit: control presence, channel selection, the requests of its
// nodes and the control changes the device reports.
//

#include "usb/units/Uac2FeatureUnit.h"
#include "usb/units/WireLevels.h"

#include <usbaudio.h>

// Feature Unit descriptor: bmaControls(0), the master, then channels 1.., then iFeature.
#define FEATURE_CONTROLS            5
#define FEATURE_BITMAP              4
#define FEATURE_FIXED               (FEATURE_CONTROLS + 1)

// Vendor block: its own length, then one bitmap per channel, master first.
#define VENDOR_BLOCK_LENGTH         16
#define VENDOR_BLOCK_CONTROLS       18
// The header and one bitmap.
#define VENDOR_BLOCK_MINIMUM        (VENDOR_BLOCK_CONTROLS + FEATURE_BITMAP)

// A control's pair of bits lies in a 32-bit bitmap.
#define CONTROL_LAST                16

// RANGE block: wNumSubRanges, then {MIN, MAX, RES} of the control's width.
#define RANGE_HEADER                2

CUac2FeatureUnit::CUac2FeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_2, USB_AUDIO_AC_FEATURE_UNIT, UAC2_OBJECT_TAG),
      m_VendorBlock(NULL),
      m_VendorBlockLength(0)
{
}

CUac2FeatureUnit::~CUac2FeatureUnit()
{
    if (m_VendorBlock) {
        ExFreePoolWithTag(m_VendorBlock, UAC2_OBJECT_TAG);
        m_VendorBlock = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CUac2FeatureUnit::NonDelegatingQueryInterface(REFIID Interface,
                                                                      PVOID *Object)
{
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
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

NTSTATUS CUac2FeatureUnit::ReadUnitState()
{
    PAGED_CODE();

    ReadVendorBlock(USB_AUDIO2_REQUEST_MEM, VENDOR_BLOCK_MINIMUM, UAC2_OBJECT_TAG,
                    &m_VendorBlock, &m_VendorBlockLength);
    return STATUS_SUCCESS;
}

BOOLEAN CUac2FeatureUnit::IsFeatureUnit() const
{
    return m_Descriptor && m_Descriptor[2] == USB_AUDIO_AC_FEATURE_UNIT;
}

static BOOLEAN IsVendorSelector(_In_ ULONG ControlSelector)
{
    return ControlSelector >= UAC_CONTROL_VENDOR && ControlSelector <= MAXUCHAR;
}

static ULONG ReadLe16(_In_reads_(2) const UCHAR *Bytes)
{
    return ULONG(Bytes[0]) | (ULONG(Bytes[1]) << 8);
}

//
// Class controls: the whole bitmaps between the fixed fields, none below bLength 10. Vendor
// controls: the whole bitmaps inside both the block's own length and the bytes that arrived.
//
ULONG CUac2FeatureUnit::GetBitmapCount(_In_ ULONG ControlSelector)
{
    PAGED_CODE();

    if (!IsFeatureUnit()) {
        return 0;
    }
    if (!IsVendorSelector(ControlSelector)) {
        ULONG length = m_Descriptor[0];
        return length < FEATURE_FIXED + FEATURE_BITMAP ? 0 : (length - FEATURE_FIXED) / FEATURE_BITMAP;
    }
    if (!m_VendorBlock) {
        return 0;
    }
    ULONG length = ReadLe16(m_VendorBlock + VENDOR_BLOCK_LENGTH);
    if (length > m_VendorBlockLength) {
        length = m_VendorBlockLength;
    }
    return length < VENDOR_BLOCK_CONTROLS ? 0 : (length - VENDOR_BLOCK_CONTROLS) / FEATURE_BITMAP;
}

//
// Selector s is the pair of bits 2(s - 1) and 2(s - 1) + 1; a vendor selector the pair of
// s & 0x7F in the vendor bitmaps. Selectors whose pair lies outside a bitmap have no control.
//
BOOLEAN CUac2FeatureUnit::HasControlOn(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                       _In_ ULONG Access)
{
    PAGED_CODE();

    ULONG control = ControlSelector & ~ULONG(UAC_CONTROL_VENDOR);
    if (ControlSelector > MAXUCHAR || control == 0 || control > CONTROL_LAST ||
        Channel >= GetBitmapCount(ControlSelector)) {
        return FALSE;
    }

    const UCHAR *bitmap = IsVendorSelector(ControlSelector)
                              ? m_VendorBlock + VENDOR_BLOCK_CONTROLS + Channel * FEATURE_BITMAP
                              : m_Descriptor + FEATURE_CONTROLS + Channel * FEATURE_BITMAP;
    ULONG bits = ULONG(bitmap[0]) | (ULONG(bitmap[1]) << 8) | (ULONG(bitmap[2]) << 16) |
                 (ULONG(bitmap[3]) << 24);
    return ((bits >> (2 * (control - 1))) & Access & UAC2_CONTROL_PRESENT) != 0;
}

BOOLEAN Uac2HasControl(_In_ CUac2FeatureUnit *Unit, _In_ ULONG ControlSelector)
{
    PAGED_CODE();

    if (!Unit) {
        return FALSE;
    }
    ULONG bitmaps = Unit->GetBitmapCount(ControlSelector);
    for (ULONG channel = 0; channel < bitmaps; channel++) {
        if (Unit->HasControlOn(ControlSelector, channel, UAC2_CONTROL_PRESENT)) {
            return TRUE;
        }
    }
    return FALSE;
}

//
// The logical channels that have the control; when none, the master alone if it has it.
//
STDMETHODIMP_(NTSTATUS) CUac2FeatureUnit::GetChannelCount(ULONG ControlSelector, _Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count || !IsFeatureUnit() || (IsVendorSelector(ControlSelector) && !m_VendorBlock)) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG bitmaps = GetBitmapCount(ControlSelector);
    ULONG count = 0;
    for (ULONG channel = 1; channel < bitmaps; channel++) {
        if (HasControlOn(ControlSelector, channel, UAC2_CONTROL_PRESENT)) {
            count++;
        }
    }
    if (count == 0 && HasControlOn(ControlSelector, 0, UAC2_CONTROL_PRESENT)) {
        count = 1;
    }

    *Count = count;
    return count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

//
// Index + 1 with several channels, the master with one. A class control the master lacks is
// looked for on channel 1 when there is one; a vendor control only where the index points.
//
NTSTATUS CUac2FeatureUnit::MapChannel(_In_ ULONG ControlSelector, _In_ ULONG Index,
                                      _In_ ULONG Access, _Out_ PUCHAR UsbChannel)
{
    PAGED_CODE();

    ULONG count;
    NTSTATUS status = GetChannelCount(ControlSelector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Index >= count) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG channel = count > 1 ? Index + 1 : Index;
    if (!HasControlOn(ControlSelector, channel, Access)) {
        if (IsVendorSelector(ControlSelector) || count != 1 ||
            !HasControlOn(ControlSelector, channel + 1, Access)) {
            return STATUS_INVALID_PARAMETER;
        }
        channel++;
    }
    // A vendor block may describe more channels than a USB channel number reaches.
    if (channel > MAXUCHAR) {
        return STATUS_INVALID_PARAMETER;
    }
    *UsbChannel = UCHAR(channel);
    return STATUS_SUCCESS;
}

static USHORT RequestValue(_In_ ULONG ControlSelector, _In_ UCHAR Channel)
{
    return USHORT(((ControlSelector & MAXUCHAR) << 8) | Channel);
}

NTSTATUS CUac2FeatureUnit::CurRequest(_In_ BOOLEAN Read, _In_ ULONG ControlSelector,
                                      _In_ UCHAR Channel, _Inout_ PUSHORT Wire, _In_ ULONG Width)
{
    PAGED_CODE();

    UCHAR bytes[2] = {UCHAR(*Wire), UCHAR(*Wire >> 8)};
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, Read, USB_AUDIO2_REQUEST_CUR,
                                  RequestValue(ControlSelector, Channel), bytes, Width, NULL);
    if (NT_SUCCESS(status) && Read) {
        *Wire = USHORT(bytes[0] | (Width > 1 ? USHORT(bytes[1]) << 8 : 0));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2FeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                 _Out_ PBYTE Value)
{
    PAGED_CODE();

    UCHAR channel;
    NTSTATUS status = MapChannel(ControlSelector, Channel, UAC2_CONTROL_READABLE, &channel);
    if (NT_SUCCESS(status) && !Value) {
        status = STATUS_INVALID_PARAMETER;
    }
    USHORT wire = 0;
    if (NT_SUCCESS(status)) {
        status = CurRequest(TRUE, ControlSelector, channel, &wire, 1);
    }
    if (NT_SUCCESS(status)) {
        *Value = BYTE(wire);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2FeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value)
{
    PAGED_CODE();

    UCHAR channel;
    NTSTATUS status = MapChannel(ControlSelector, Channel, UAC2_CONTROL_WRITABLE, &channel);
    if (NT_SUCCESS(status)) {
        USHORT wire = Value;
        status = CurRequest(FALSE, ControlSelector, channel, &wire, 1);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2FeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                 _Out_ PLONG Value)
{
    PAGED_CODE();

    UCHAR channel;
    NTSTATUS status = MapChannel(ControlSelector, Channel, UAC2_CONTROL_READABLE, &channel);
    if (NT_SUCCESS(status) && !Value) {
        status = STATUS_INVALID_PARAMETER;
    }
    ULONG width = FeatureLevelWidth(ControlSelector);
    USHORT wire = 0;
    if (NT_SUCCESS(status)) {
        status = CurRequest(TRUE, ControlSelector, channel, &wire, width);
    }
    if (NT_SUCCESS(status)) {
        *Value = WireToLevel(wire, width);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2FeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, LONG Value)
{
    PAGED_CODE();

    UCHAR channel;
    NTSTATUS status = MapChannel(ControlSelector, Channel, UAC2_CONTROL_WRITABLE, &channel);
    if (NT_SUCCESS(status)) {
        ULONG width = FeatureLevelWidth(ControlSelector);
        USHORT wire = LevelToWire(Value, width);
        status = CurRequest(FALSE, ControlSelector, channel, &wire, width);
    }
    return status;
}

//
// The range is read on the first of channels 1..count that has the control, else on the master.
// Only a reply of exactly one whole subrange whose minimum does not exceed its maximum is a
// range the nodes can use; nothing is written otherwise.
//
STDMETHODIMP_(NTSTATUS) CUac2FeatureUnit::GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                                   _Out_ PLONG Minimum, _Out_ PLONG Resolution)
{
    PAGED_CODE();

    if (!Maximum || !Minimum || !Resolution || !IsFeatureUnit()) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count;
    NTSTATUS status = GetChannelCount(ControlSelector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UCHAR channel = 0;
    for (ULONG i = 1; i <= count && i <= MAXUCHAR; i++) {
        if (HasControlOn(ControlSelector, i, UAC2_CONTROL_PRESENT)) {
            channel = UCHAR(i);
            break;
        }
    }

    ULONG width = FeatureLevelWidth(ControlSelector);
    UCHAR reply[RANGE_HEADER + 3 * 2];
    ULONG length = RANGE_HEADER + 3 * width;
    ULONG transferred = 0;
    status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_RANGE,
                         RequestValue(ControlSelector, channel), reply, length, &transferred);
    if (NT_SUCCESS(status) && transferred < RANGE_HEADER) {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (NT_SUCCESS(status) && ReadLe16(reply) != 1) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && transferred < length) {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // MIN, MAX and RES, each of the control's width.
    LONG bounds[3];
    for (ULONG i = 0; i < RTL_NUMBER_OF(bounds); i++) {
        const UCHAR *field = reply + RANGE_HEADER + i * width;
        bounds[i] = WireToLevel(USHORT(width == 1 ? field[0] : ReadLe16(field)), width);
    }
    if (bounds[0] > bounds[1]) {
        return STATUS_UNSUCCESSFUL;
    }

    *Maximum = bounds[1];
    *Minimum = bounds[0];
    *Resolution = bounds[2];
    return STATUS_SUCCESS;
}

//
// The node kind a reported control change concerns. The software volume's change shows in the
// first volume node, the class volume when the unit has one.
//
typedef struct _CONTROL_CHANGE_KIND
{
    ULONG ControlSelector;
    ULONG Kind;
} CONTROL_CHANGE_KIND;

static const CONTROL_CHANGE_KIND g_ControlChangeKinds[] = {
    {UAC_CONTROL_MUTE, EntityKindMute},
    {UAC_CONTROL_VOLUME, EntityKindVolume},
    {UAC2_CONTROL_SOFT_VOLUME, EntityKindVolume},
    {UAC_CONTROL_BASS, EntityKindBass},
    {UAC_CONTROL_MID, EntityKindMid},
    {UAC_CONTROL_TREBLE, EntityKindTreble},
    {UAC_CONTROL_AGC, EntityKindAgc},
    {UAC_CONTROL_LOUDNESS, EntityKindLoudness},
};

NTSTATUS CUac2FeatureUnit::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                           _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    if (!NodeId || !Uac2HasControl(this, ControlSelector)) {
        return STATUS_UNSUCCESSFUL;
    }

    ULONG kind = MAXULONG;
    for (ULONG i = 0; i < RTL_NUMBER_OF(g_ControlChangeKinds); i++) {
        if (g_ControlChangeKinds[i].ControlSelector == ControlSelector) {
            kind = g_ControlChangeKinds[i].Kind;
            break;
        }
    }

    ULONG count = 0;
    if (kind == MAXULONG || !NT_SUCCESS(GetNodeCount(&count))) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node;
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetKind() == kind) {
            // The node reads its values again; what it finds is its own concern.
            node->Refresh();
            *NodeId = node->GetId();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

//
// Uac1FeatureUnit.cpp: CUac1FeatureUnit: control presence, channel mapping and the requests of
// its nodes.
//

#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/WireLevels.h"

#include <usbaudio.h>

// Feature Unit descriptor.
#define FEATURE_CONTROL_SIZE        5       // bControlSize
#define FEATURE_CONTROLS            6       // bmaControls(0), the master, then channels 1..
#define FEATURE_TRAILER             1       // iFeature

// Vendor control block.
#define VENDOR_BLOCK_LENGTH         16      // L, little-endian
#define VENDOR_BLOCK_CONTROL_SIZE   18
#define VENDOR_BLOCK_CONTROLS       19      // one little-endian word per channel, master first
#define VENDOR_BLOCK_MINIMUM        19
#define VENDOR_CONTROL_SIZE         2       // the only entry size honoured

CUac1FeatureUnit::CUac1FeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ ULONG NodeTag)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_1, USB_AUDIO_AC_FEATURE_UNIT, NodeTag),
      m_VendorBlock(NULL),
      m_VendorBlockLength(0)
{
}

CUac1FeatureUnit::~CUac1FeatureUnit()
{
    if (m_VendorBlock) {
        ExFreePoolWithTag(m_VendorBlock, UAC1_OBJECT_TAG);
        m_VendorBlock = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CUac1FeatureUnit::NonDelegatingQueryInterface(REFIID Interface,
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

NTSTATUS CUac1FeatureUnit::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                           _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ControlSelector);
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(NodeId);

    return STATUS_SUCCESS;
}

//
// The vendor block: its length first, then the block. Whatever goes wrong leaves the unit
// without one; only the bytes the device delivered are ever read.
//
NTSTATUS CUac1FeatureUnit::ReadUnitState()
{
    PAGED_CODE();

    ReadVendorBlock(USB_AUDIO_REQUEST_GET_MEM, VENDOR_BLOCK_MINIMUM, UAC1_OBJECT_TAG,
                    &m_VendorBlock, &m_VendorBlockLength);
    return STATUS_SUCCESS;
}

//
// The bmaControls entries of the descriptor: (bLength - 7) / bControlSize whole ones, the master
// first; a bControlSize of 0 means none.
//
ULONG Uac1FeatureEntryCount(_In_ const UCHAR *Descriptor)
{
    PAGED_CODE();

    if (!Descriptor || Descriptor[2] != USB_AUDIO_AC_FEATURE_UNIT ||
        Descriptor[0] < FEATURE_CONTROLS + FEATURE_TRAILER) {
        return 0;
    }
    ULONG size = Descriptor[FEATURE_CONTROL_SIZE];
    if (!size) {
        return 0;
    }
    return (ULONG(Descriptor[0]) - FEATURE_CONTROLS - FEATURE_TRAILER) / size;
}

//
// Class selector s is bit s - 1 of the entry. Entries wider than two bytes are read by their low
// word: all ten class controls lie there.
//
BOOLEAN Uac1FeatureEntryHasControl(_In_ const UCHAR *Descriptor, _In_ ULONG ControlSelector,
                                   _In_ ULONG Channel)
{
    PAGED_CODE();

    if (ControlSelector == 0 || ControlSelector >= UAC_CONTROL_VENDOR ||
        Channel >= Uac1FeatureEntryCount(Descriptor)) {
        return FALSE;
    }
    ULONG size = Descriptor[FEATURE_CONTROL_SIZE];
    const UCHAR *entry = Descriptor + FEATURE_CONTROLS + Channel * size;
    ULONG bits = entry[0];
    if (size > 1) {
        bits |= ULONG(entry[1]) << 8;
    }
    ULONG bit = ControlSelector - 1;
    return bit < 16 && (bits & (1UL << bit)) != 0;
}

BOOLEAN Uac1FeatureDeclaresControl(_In_ const UCHAR *Descriptor, _In_ ULONG ControlSelector)
{
    PAGED_CODE();

    ULONG entries = Uac1FeatureEntryCount(Descriptor);
    for (ULONG channel = 0; channel < entries; channel++) {
        if (Uac1FeatureEntryHasControl(Descriptor, ControlSelector, channel)) {
            return TRUE;
        }
    }
    return FALSE;
}

//
// Class controls: the descriptor's entries.
// Vendor controls: (L - 19) / 2 entries of a block whose control size is 2, as far as the
// delivered bytes reach.
//
ULONG CUac1FeatureUnit::GetEntryCount(_In_ ULONG ControlSelector)
{
    PAGED_CODE();

    if (!m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_FEATURE_UNIT) {
        return 0;
    }

    if (ControlSelector < UAC_CONTROL_VENDOR) {
        return Uac1FeatureEntryCount(m_Descriptor);
    }

    if (!m_VendorBlock || m_VendorBlock[VENDOR_BLOCK_CONTROL_SIZE] != VENDOR_CONTROL_SIZE) {
        return 0;
    }
    ULONG length = ULONG(m_VendorBlock[VENDOR_BLOCK_LENGTH]) |
                   (ULONG(m_VendorBlock[VENDOR_BLOCK_LENGTH + 1]) << 8);
    if (length > m_VendorBlockLength) {
        length = m_VendorBlockLength;
    }
    if (length < VENDOR_BLOCK_CONTROLS) {
        return 0;
    }
    return (length - VENDOR_BLOCK_CONTROLS) / VENDOR_CONTROL_SIZE;
}

//
// Class selectors from the descriptor; vendor selector v is bit (v & 0x7F) - 1 of the block's
// entry.
//
BOOLEAN CUac1FeatureUnit::HasControlOn(_In_ ULONG ControlSelector, _In_ ULONG Channel)
{
    PAGED_CODE();

    if (ControlSelector == 0 || ControlSelector > MAXUCHAR || Channel >= GetEntryCount(ControlSelector)) {
        return FALSE;
    }

    if (ControlSelector < UAC_CONTROL_VENDOR) {
        return Uac1FeatureEntryHasControl(m_Descriptor, ControlSelector, Channel);
    }

    const UCHAR *entry = m_VendorBlock + VENDOR_BLOCK_CONTROLS + Channel * VENDOR_CONTROL_SIZE;
    ULONG bits = ULONG(entry[0]) | (ULONG(entry[1]) << 8);
    ULONG bit = ControlSelector & ~ULONG(UAC_CONTROL_VENDOR);
    if (bit == 0) {
        return FALSE;
    }
    bit--;
    return bit < 16 && (bits & (1UL << bit)) != 0;
}

ULONG FeatureControlChannelCount(_In_ ULONG Entries, _In_ ULONG ControlSelector,
                                 _In_ PFN_FEATURE_HAS_CONTROL HasControl, _In_opt_ PVOID Context)
{
    PAGED_CODE();

    ULONG count = 0;
    for (ULONG channel = 1; channel < Entries; channel++) {
        if (HasControl(Context, ControlSelector, channel)) {
            count++;
        }
    }
    if (count == 0 && HasControl(Context, ControlSelector, 0)) {
        count = 1;
    }
    return count;
}

UCHAR FeatureRangeChannel(_In_ ULONG Count, _In_ ULONG ControlSelector,
                          _In_ PFN_FEATURE_HAS_CONTROL HasControl, _In_opt_ PVOID Context)
{
    PAGED_CODE();

    for (ULONG channel = 1; channel <= Count && channel <= MAXUCHAR; channel++) {
        if (HasControl(Context, ControlSelector, channel)) {
            return UCHAR(channel);
        }
    }
    return 0;
}

BOOLEAN CUac1FeatureUnit::UnitHasControlOn(_In_opt_ PVOID Context, _In_ ULONG ControlSelector,
                                           _In_ ULONG Channel)
{
    return static_cast<CUac1FeatureUnit *>(Context)->HasControlOn(ControlSelector, Channel);
}

BOOLEAN Uac1HasControl(_In_ CUac1FeatureUnit *Unit, _In_ ULONG ControlSelector)
{
    PAGED_CODE();

    if (!Unit) {
        return FALSE;
    }
    ULONG entries = Unit->GetEntryCount(ControlSelector);
    for (ULONG channel = 0; channel < entries; channel++) {
        if (Unit->HasControlOn(ControlSelector, channel)) {
            return TRUE;
        }
    }
    return FALSE;
}

STDMETHODIMP_(NTSTATUS) CUac1FeatureUnit::GetChannelCount(ULONG ControlSelector, _Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count || !m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_FEATURE_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ControlSelector >= UAC_CONTROL_VENDOR && GetEntryCount(ControlSelector) == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG count = FeatureControlChannelCount(GetEntryCount(ControlSelector), ControlSelector,
                                             UnitHasControlOn, this);
    *Count = count;
    return count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

//
// Index + 1 with several channels, the master with one; a single control found only on channel 1
// is reached there. Channels 5 and 6 go out as 7 and 8 and the other way round, once the
// presence test is done.
//
NTSTATUS CUac1FeatureUnit::MapChannel(_In_ ULONG ControlSelector, _In_ ULONG Index,
                                      _Out_ PUCHAR UsbChannel)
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

    ULONG channel = count > 1 ? Index + 1 : 0;
    if (!HasControlOn(ControlSelector, channel)) {
        if (count != 1 || !HasControlOn(ControlSelector, 1)) {
            return STATUS_INVALID_PARAMETER;
        }
        channel = 1;
    }

    switch (channel) {
    case 5: channel = 7; break;
    case 6: channel = 8; break;
    case 7: channel = 5; break;
    case 8: channel = 6; break;
    default: break;
    }
    // A channel entry sits inside a descriptor or block of at most 0xFFFF bytes, but a USB
    // channel number is one byte.
    if (channel > MAXUCHAR) {
        return STATUS_INVALID_PARAMETER;
    }
    *UsbChannel = UCHAR(channel);
    return STATUS_SUCCESS;
}

// Vendor controls travel as vendor requests.
static ULONG RequestTypeOf(_In_ ULONG ControlSelector)
{
    return ControlSelector >= UAC_CONTROL_VENDOR ? UAC_REQUEST_VENDOR : UAC_REQUEST_CLASS;
}

//
// GET_CUR or SET_CUR of the control on a node's channel index: the mapping, then one request of
// Width bytes. A read fills Wire only on success.
//
NTSTATUS CUac1FeatureUnit::CurRequest(_In_ BOOLEAN Read, _In_ ULONG ControlSelector,
                                      _In_ ULONG Index, _Inout_ PUSHORT Wire, _In_ ULONG Width)
{
    PAGED_CODE();

    UCHAR channel;
    NTSTATUS status = MapChannel(ControlSelector, Index, &channel);
    if (NT_SUCCESS(status)) {
        status = ControlValueRequest(RequestTypeOf(ControlSelector), Read,
                                     Read ? USB_AUDIO_REQUEST_GET_CUR : USB_AUDIO_REQUEST_SET_CUR,
                                     ControlSelector, channel, Wire, Width);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac1FeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                 _Out_ PBYTE Value)
{
    PAGED_CODE();

    if (!Value) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT wire = 0;
    NTSTATUS status = CurRequest(TRUE, ControlSelector, Channel, &wire, 1);
    if (NT_SUCCESS(status)) {
        *Value = BYTE(wire);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac1FeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value)
{
    PAGED_CODE();

    USHORT wire = Value;
    return CurRequest(FALSE, ControlSelector, Channel, &wire, 1);
}

STDMETHODIMP_(NTSTATUS) CUac1FeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                 _Out_ PLONG Value)
{
    PAGED_CODE();

    if (!Value) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG width = FeatureLevelWidth(ControlSelector);
    USHORT wire = 0;
    NTSTATUS status = CurRequest(TRUE, ControlSelector, Channel, &wire, width);
    if (NT_SUCCESS(status)) {
        *Value = WireToLevel(wire, width);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac1FeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, LONG Value)
{
    PAGED_CODE();

    ULONG width = FeatureLevelWidth(ControlSelector);
    USHORT wire = LevelToWire(Value, width);
    return CurRequest(FALSE, ControlSelector, Channel, &wire, width);
}

//
// The range is read on the first channel that has the control (the master when none of 1..count
// has it), without the exchange of channels 5 to 8. Nothing is written unless all three reads
// succeed.
//
STDMETHODIMP_(NTSTATUS) CUac1FeatureUnit::GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                                   _Out_ PLONG Minimum, _Out_ PLONG Resolution)
{
    PAGED_CODE();

    if (!Maximum || !Minimum || !Resolution) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count;
    NTSTATUS status = GetChannelCount(ControlSelector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UCHAR channel = FeatureRangeChannel(count, ControlSelector, UnitHasControlOn, this);

    ULONG width = FeatureLevelWidth(ControlSelector);
    USHORT wire[3];
    status = ControlRangeRequests(RequestTypeOf(ControlSelector), ControlSelector, channel, width, wire);
    if (NT_SUCCESS(status)) {
        *Maximum = WireToLevel(wire[0], width);
        *Minimum = WireToLevel(wire[1], width);
        *Resolution = WireToLevel(wire[2], width);
    }
    return status;
}

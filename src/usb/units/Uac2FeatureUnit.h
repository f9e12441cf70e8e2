//
// Uac2FeatureUnit.h: CUac2FeatureUnit, the unit object of a class 2.0 Feature Unit descriptor.
//
// The unit answers the feature-unit requests of its nodes with the class 2.0 CUR and RANGE
// requests: on/off controls through IUacBoolControl, levels through IUacLevelControl. Each
// channel (the master first) has a 4-byte bitmap with two bits per control, the lower one
// readable, the upper one writable. Devices with vendor controls describe them in a vendor block
// of the same layout, read once with MEM; its controls (selectors 0x80 and up) are class
// requests to the unit like the others, the selector sent whole.
//
// The unit builds a chain of nodes: mute (required), volume, bass, mid, treble, automatic gain,
// loudness, input gain pad, the vendor switch 0x90 and the software volume 0x82, each only when
// the device has it. A change the device reports names and refreshes the node it concerns.
//
// Requests are made on demand at PASSIVE_LEVEL; the unit caches nothing but its descriptor and
// the vendor block and holds no lock.
//
#pragma once

#include "usb/units/UacUnit.h"

// The vendor controls a vendor block may announce.
#define UAC2_CONTROL_SOFT_VOLUME    0x82
#define UAC2_CONTROL_VENDOR_SWITCH  0x90

// Which bit of a control's pair a request needs.
#define UAC2_CONTROL_READABLE       0x1
#define UAC2_CONTROL_WRITABLE       0x2
#define UAC2_CONTROL_PRESENT        (UAC2_CONTROL_READABLE | UAC2_CONTROL_WRITABLE)

class CUac2FeatureUnit : public IUacBoolControl, public IUacLevelControl, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CUac2FeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
    virtual ~CUac2FeatureUnit();

    // IUacBoolControl
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, _Out_ PBYTE Value);
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value);
    // IUacBoolControl and IUacLevelControl
    STDMETHODIMP_(NTSTATUS) GetChannelCount(ULONG ControlSelector, _Out_ PULONG Count);
    // IUacLevelControl
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, _Out_ PLONG Value);
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, LONG Value);
    STDMETHODIMP_(NTSTATUS) GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                     _Out_ PLONG Minimum, _Out_ PLONG Resolution);

    // Refreshes the first node of the control's kind and names it; the channel is not looked at.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

    // Whether the bitmap of Channel (0: the master) has Access among the control's bits.
    BOOLEAN HasControlOn(_In_ ULONG ControlSelector, _In_ ULONG Channel, _In_ ULONG Access);
    // The number of bitmaps, master included, that can hold the control: the descriptor's for a
    // class selector, the vendor block's for a vendor selector.
    ULONG GetBitmapCount(_In_ ULONG ControlSelector);

protected:
    // Reads the vendor block, if the device has one. Nothing here fails the unit.
    NTSTATUS ReadUnitState() override;

private:
    // The USB channel a node's channel index reaches for a request needing Access.
    NTSTATUS MapChannel(_In_ ULONG ControlSelector, _In_ ULONG Index, _In_ ULONG Access,
                        _Out_ PUCHAR UsbChannel);

    // One CUR request of the control's width; reads fill Wire only when all of it arrived.
    NTSTATUS CurRequest(_In_ BOOLEAN Read, _In_ ULONG ControlSelector, _In_ UCHAR Channel,
                        _Inout_ PUSHORT Wire, _In_ ULONG Width);

    BOOLEAN IsFeatureUnit() const;

    PUCHAR  m_VendorBlock;          // NonPagedPoolNx, UAC2_OBJECT_TAG; NULL: none
    ULONG   m_VendorBlockLength;    // the bytes of it the device delivered
};

typedef CUac2FeatureUnit *PUAC2FEATUREUNIT;

// Whether any bitmap of the unit, master included, has the control.
BOOLEAN Uac2HasControl(_In_ CUac2FeatureUnit *Unit, _In_ ULONG ControlSelector);

//
// Uac1FeatureUnit.h: CUac1FeatureUnit, the unit object of a class 1.0 Feature Unit descriptor.
//
// The unit answers the feature-unit requests of its nodes: on/off controls through
// IUacBoolControl, levels through IUacLevelControl. A node's channel index becomes a USB channel
// number here and nowhere else. Devices with effect switches describe them in a vendor control
// block read once with GET_MEM; its controls (selectors 0x80 and up) travel as vendor requests.
//
// The unit builds a chain of nodes: mute (required), volume, bass, mid, treble, automatic gain,
// loudness and the two effect switches 0x8B and 0x8C, each only when the device has it.
//
// Requests are made on demand at PASSIVE_LEVEL; the unit caches nothing but its descriptor and
// the vendor block and holds no lock.
//
#pragma once

#include "usb/units/UacUnit.h"

typedef struct _FEATURE_NODE FEATURE_NODE;

// The effect switches a vendor block may announce.
#define UAC1_CONTROL_DSP_SWITCH_1   0x8B
#define UAC1_CONTROL_DSP_SWITCH_2   0x8C

class CUac1FeatureUnit : public IUacBoolControl, public IUacLevelControl, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    // NodeTag: the tag of the nodes it builds; the family feature units derived from this one
    // give their own.
    CUac1FeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ ULONG NodeTag = UAC1_OBJECT_TAG);
    // Frees the vendor block; the feature units derived from this one rely on it.
    virtual ~CUac1FeatureUnit();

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

    // Succeeds without naming a node: every node of the unit is to be refreshed.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

    // Whether the control exists on the given channel entry (0: the master).
    BOOLEAN HasControlOn(_In_ ULONG ControlSelector, _In_ ULONG Channel);
    // The number of channel entries, master included, that can hold the control.
    ULONG GetEntryCount(_In_ ULONG ControlSelector);

protected:
    // The class controls' nodes in chain order, mute required; the first failure ends it. The
    // unit's BuildNodes runs this first and then builds its vendor controls' nodes.
    NTSTATUS BuildClassNodes(_In_ CAudioHal *AudioFunction);

    // BuildNodes's first steps, then a node for each row whose control the unit has, in the
    // rows' order: the mute row's node is required (a unit without mute fails with
    // STATUS_INSUFFICIENT_RESOURCES), any other is skipped when it cannot be made.
    NTSTATUS BuildFeatureNodes(_In_ CAudioHal *AudioFunction, _In_reads_(Count) const FEATURE_NODE *Rows,
                               _In_ ULONG Count);

    // HasControlOn for the channel counting shared with other feature units; Context: the unit.
    static BOOLEAN UnitHasControlOn(_In_opt_ PVOID Context, _In_ ULONG ControlSelector,
                                    _In_ ULONG Channel);

    // Reads the vendor block, if the device has one. Nothing here fails the unit.
    NTSTATUS ReadUnitState() override;

    // The USB channel number (5 to 8 exchanged) that a node's channel index reaches.
    NTSTATUS MapChannel(_In_ ULONG ControlSelector, _In_ ULONG Index, _Out_ PUCHAR UsbChannel);

    // GET_CUR or SET_CUR of Width bytes on the USB channel a node's index reaches.
    NTSTATUS CurRequest(_In_ BOOLEAN Read, _In_ ULONG ControlSelector, _In_ ULONG Index,
                        _Inout_ PUSHORT Wire, _In_ ULONG Width);

    PUCHAR  m_VendorBlock;          // NonPagedPoolNx, UAC1_OBJECT_TAG; NULL: none
    ULONG   m_VendorBlockLength;    // the bytes of it the device delivered
};

typedef CUac1FeatureUnit *PUAC1FEATUREUNIT;

// Whether the control exists on any channel of the unit, master included.
BOOLEAN Uac1HasControl(_In_ CUac1FeatureUnit *Unit, _In_ ULONG ControlSelector);

//
// The class controls of a class 1.0 Feature Unit descriptor (a copy the descriptor check took),
// for every feature unit class that reads one. Entry 0 is the master, then the logical channels.
//
// The number of bmaControls entries, whole ones only; none for a bControlSize of 0.
ULONG Uac1FeatureEntryCount(_In_ const UCHAR *Descriptor);
// Whether class control ControlSelector (1 to 0x7F) exists on the entry.
BOOLEAN Uac1FeatureEntryHasControl(_In_ const UCHAR *Descriptor, _In_ ULONG ControlSelector,
                                   _In_ ULONG Channel);
// Whether class control ControlSelector exists on any entry, master included.
BOOLEAN Uac1FeatureDeclaresControl(_In_ const UCHAR *Descriptor, _In_ ULONG ControlSelector);

//
// The channels of a feature unit's control, for every feature unit class: HasControl tells
// whether the control exists on a channel entry (0: the master) of the unit Context names.
//
typedef BOOLEAN (*PFN_FEATURE_HAS_CONTROL)(_In_opt_ PVOID Context, _In_ ULONG ControlSelector,
                                           _In_ ULONG Channel);
// How many channel indices the control has: the logical channels (entries 1 to Entries - 1)
// that have it; 1 when only the master has it; 0 when none does.
ULONG FeatureControlChannelCount(_In_ ULONG Entries, _In_ ULONG ControlSelector,
                                 _In_ PFN_FEATURE_HAS_CONTROL HasControl, _In_opt_ PVOID Context);
// The channel a range is asked on: the first of 1..Count that has the control, else the master.
UCHAR FeatureRangeChannel(_In_ ULONG Count, _In_ ULONG ControlSelector,
                          _In_ PFN_FEATURE_HAS_CONTROL HasControl, _In_opt_ PVOID Context);

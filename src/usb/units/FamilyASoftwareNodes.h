//
// FamilyASoftwareNodes.h: the family-A control nodes that also process the stream they sit on.
//
// A family-A feature unit builds them in place of its mute and volume nodes: they stay ordinary
// USB-bound nodes (every set still reaches the unit, and values are saved, restored and
// refreshed as for their base), and while their control mode is S/PDIF they also act on the
// audio itself, because the chip does not apply the control to its optical output:
//   CSoftwareMuteNode, CSoftwareMuteNodeEx  silence the block while the master value is set;
//   CSoftwareGainNode                       multiplies each PCM plane by its channel's gain.
// A stream engine takes them into its processor list A, as it does every entity of its path
// that answers IStreamProcessor.
//
// Process runs at DISPATCH_LEVEL under the engine's list lock and reads the mode, the master
// value and the gains without a lock; the sets write them at PASSIVE_LEVEL, each as one aligned
// store, so a block sees the old value or the new one. The gains are computed when a value
// changes, never per block.
//
#pragma once

#include "usb/units/StreamProcessorSlots.h"
#include "usb/units/UacNodes.h"

class CUacUnit;

// The control mode in which the nodes process the stream: S/PDIF.
#define SOFTWARE_NODE_ACTIVE_MODE   3

class CSoftwareMuteNode : public CStreamProcessorSlots, public CUacMuteControl
{
public:
    DECLARE_STD_UNKNOWN();
    CSoftwareMuteNode(PUNKNOWN UnknownOuter, ULONG Id) : CUacMuteControl(UnknownOuter, Id) {}
    virtual ~CSoftwareMuteNode();

    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);
};

// The mute of a unit in front of a selector input.
class CSoftwareMuteNodeEx : public CStreamProcessorSlots, public CUacMuteControlEx
{
public:
    DECLARE_STD_UNKNOWN();
    CSoftwareMuteNodeEx(PUNKNOWN UnknownOuter, ULONG Id) : CUacMuteControlEx(UnknownOuter, Id) {}
    virtual ~CSoftwareMuteNodeEx();

    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);
};

class CSoftwareGainNode : public CStreamProcessorSlots, public CUacVolumeControl
{
public:
    DECLARE_STD_UNKNOWN();
    CSoftwareGainNode(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~CSoftwareGainNode();

    // The volume node's bind (a unit's node builder), then every channel's gain.
    static NTSTATUS Bind(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                         _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context);

    // Gain of a channel index: 1.0 for a channel the node has no gain for.
    FLOAT GetGain(ULONG Index) const;

    // The volume node's operations, each followed by the gains of the channels it changed.
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Index, LONG Level);
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject);
    STDMETHODIMP_(NTSTATUS) Refresh();

    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);

private:
    // gain = 10^(level / 20 dB) from the cached levels of channels First .. First + Count - 1
    // (those below the eighth and the node's count). PASSIVE_LEVEL.
    VOID ComputeGains(_In_ ULONG First, _In_ ULONG Count);

    // One aligned 32-bit value each, for the stream's reads; 1.0 until computed.
    LONG volatile m_GainBits[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
};

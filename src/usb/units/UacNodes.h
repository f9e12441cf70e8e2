//
// UacNodes.h: the USB-bound control nodes.
//
// Each node class is one of the generic entity classes of the audio model (same EntityKind, same
// interfaces, same value cache) with the state that ties it to its unit: the unit's ITopoEntity
// (no reference: the unit holds the node), the device object whose settings hold its saved
// values and, for controls, the control selector. A node is bound (UacBind.h) right after it is
// made, before anything else sees it; from then on its getters answer from the cache but for the
// few below that ask the unit.
//
// Sets reach the unit, the cache and "Settings" as UacControlValues.h describes; Restore pushes
// the cached values again and Refresh takes the device's.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include <mmreg.h>

#include "model/BoolControl.h"
#include "model/ClockEntity.h"
#include "model/DspSwitchEntity.h"
#include "model/LevelControl.h"
#include "model/MixerEntity.h"
#include "model/OutputTypeEntity.h"
#include "model/SelectorEntity.h"
#include "model/StreamProcessor.h"
#include "model/TerminalEntity.h"
#include "usb/units/UacControlValues.h"

class CAudioHal;

//
// What every USB-bound on/off and level node adds to its generic class.
//
class CUacControlState
{
public:
    CUacControlState() : m_DeviceObject(NULL), m_Unit(NULL), m_ControlSelector(0) {}

    PDEVICE_OBJECT  m_DeviceObject;     // whose settings hold the saved values
    PTOPOENTITY     m_Unit;             // no reference
    ULONG           m_ControlSelector;
};

//
// An on/off node: TBase is its generic class, How decides how a set reaches the device.
//
template <class TBase, UacOnOffSet How>
class CUacOnOffNode : public TBase, public CUacControlState
{
public:
    CUacOnOffNode(PUNKNOWN UnknownOuter, ULONG Id) : TBase(UnknownOuter, Id) {}

    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, BYTE Value)
    {
        return SetOnOffValue(this, this, Channel, Value, How);
    }
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
    {
        return SetOnOffMode(this, this, Mode, CallbackObject);
    }
    STDMETHODIMP_(NTSTATUS) Restore() { return RestoreOnOffNode(this); }
    STDMETHODIMP_(NTSTATUS) Refresh() { return RefreshOnOffNode(this, this, How); }
};

//
// A level node: TBase is its generic class, How decides how a set reaches the device.
//
template <class TBase, UacLevelSet How>
class CUacLevelNode : public TBase, public CUacControlState
{
public:
    CUacLevelNode(PUNKNOWN UnknownOuter, ULONG Id) : TBase(UnknownOuter, Id) {}

    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Index, LONG Level)
    {
        return SetLevelValue(this, this, Index, Level, How);
    }
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
    {
        return SetLevelMode(this, this, Mode, CallbackObject);
    }
    STDMETHODIMP_(NTSTATUS) Restore() { return RestoreLevelNode(this); }
    STDMETHODIMP_(NTSTATUS) Refresh() { return RefreshLevelNode(this, this, How); }
};

//
// The two ULONGs of a node in front of a selector input: the input it sits on and the
// selector's current selection, as the selector tells them.
//
class CUacSelectionFollower : public ISelectionListener
{
public:
    CUacSelectionFollower() : m_InputIndex(0), m_Selection(0) {}

    STDMETHODIMP_(NTSTATUS) OnSelectionChanging(ULONG NewSelection, ULONG OldSelection);
    STDMETHODIMP_(NTSTATUS) OnSelectionChanged(ULONG NewSelection);
    STDMETHODIMP_(NTSTATUS) SetInputIndex(ULONG InputIndex);

protected:
    ULONG m_InputIndex;
    ULONG m_Selection;
};

//
// The processing hook of nodes whose processing comes later: every operation does nothing and
// succeeds.
//
class CUacIdleStreamProcessor : public IStreamProcessor
{
public:
    STDMETHODIMP_(NTSTATUS) Reserved1();
    STDMETHODIMP_(NTSTATUS) Reserved2();
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE Format);
    STDMETHODIMP_(NTSTATUS) Reset();
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);
};

//
// On/off nodes.
//

class CUacMuteControl : public CUacOnOffNode<CMuteControl, UacOnOffSetAlways>
{
public:
    CUacMuteControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacOnOffNode(UnknownOuter, Id) {}
    virtual ~CUacMuteControl();
};

// A mute node that follows the selector it sits in front of.
class CUacMuteControlEx : public CUacMuteControl, public CUacSelectionFollower
{
public:
    DECLARE_STD_UNKNOWN();
    CUacMuteControlEx(PUNKNOWN UnknownOuter, ULONG Id) : CUacMuteControl(UnknownOuter, Id) {}
    virtual ~CUacMuteControlEx();
};

class CUacAgcControl : public CUacOnOffNode<CAgcControl, UacOnOffSetAlways>
{
public:
    CUacAgcControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacOnOffNode(UnknownOuter, Id) {}
    virtual ~CUacAgcControl();
};

class CUacLoudnessControl : public CUacOnOffNode<CLoudnessControl, UacOnOffSetAlways>
{
public:
    CUacLoudnessControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacOnOffNode(UnknownOuter, Id) {}
    virtual ~CUacLoudnessControl();
};

class CUacVendorSwitchControl : public CUacOnOffNode<CVendorSwitchControl, UacOnOffSetOnSuccess>
{
public:
    CUacVendorSwitchControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacOnOffNode(UnknownOuter, Id) {}
    virtual ~CUacVendorSwitchControl();
};

// A switch that lives in the driver alone: no request reaches the unit.
class CUacSoftSwitchControl : public CUacOnOffNode<CSoftSwitchControl, UacOnOffSetSoft>
{
public:
    CUacSoftSwitchControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacOnOffNode(UnknownOuter, Id) {}
    virtual ~CUacSoftSwitchControl();
};

//
// Level nodes.
//

class CUacVolumeControl : public CUacLevelNode<CVolumeControl, UacLevelSetVolume>
{
public:
    CUacVolumeControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacLevelNode(UnknownOuter, Id) {}
    virtual ~CUacVolumeControl();
};

class CUacBassControl : public CUacLevelNode<CBassControl, UacLevelSetTone>
{
public:
    CUacBassControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacLevelNode(UnknownOuter, Id) {}
    virtual ~CUacBassControl();
};

class CUacMidControl : public CUacLevelNode<CMidControl, UacLevelSetTone>
{
public:
    CUacMidControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacLevelNode(UnknownOuter, Id) {}
    virtual ~CUacMidControl();
};

class CUacTrebleControl : public CUacLevelNode<CTrebleControl, UacLevelSetTone>
{
public:
    CUacTrebleControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacLevelNode(UnknownOuter, Id) {}
    virtual ~CUacTrebleControl();
};

class CUacGainPadControl : public CUacLevelNode<CGainPadControl, UacLevelSetGainPad>
{
public:
    CUacGainPadControl(PUNKNOWN UnknownOuter, ULONG Id) : CUacLevelNode(UnknownOuter, Id) {}
    virtual ~CUacGainPadControl();

    // Index -1 answers the first channel.
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Index, PLONG Level);
};

//
// A volume applied by the driver as well: a gain per channel, 10^(level / 20), for the stream's
// processing chain.
//
class CUacSoftVolumeControl : public CUacIdleStreamProcessor,
                              public CUacVolumeControl,
                              public CUacSelectionFollower
{
public:
    DECLARE_STD_UNKNOWN();
    CUacSoftVolumeControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacVolumeControl(UnknownOuter, Id), m_Gains(NULL)
    {
    }
    virtual ~CUacSoftVolumeControl();

    // Gain of a channel index; 0 outside the table.
    FLOAT GetGain(ULONG Index) const;

    // The volume set, then the channel's gain from the level clamped but not truncated.
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Index, LONG Level);
    // The level form, then every channel of the node again under the new mode.
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject);
    // Each channel read back is set again, which recomputes its gain.
    STDMETHODIMP_(NTSTATUS) Refresh();
    // Multiplies each PCM plane by its channel's gain (DISPATCH_LEVEL, non-paged).
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);

protected:
    friend NTSTATUS BindSoftVolume(CUacSoftVolumeControl *Node, PTOPOENTITY Unit,
                                   ULONG ControlSelector, PDEVICE_OBJECT DeviceObject);

    PFLOAT m_Gains;     // m_ChannelCount + 1 gains, NonPagedPoolNx
};

//
// Other nodes.
//

class CUacSelectorEntity : public CSelectorEntity
{
public:
    CUacSelectorEntity(PUNKNOWN UnknownOuter, ULONG Id)
        : CSelectorEntity(UnknownOuter, Id), m_DeviceObject(NULL), m_Unit(NULL)
    {
    }
    virtual ~CUacSelectorEntity();

    // Selections 1 .. input count; the unit first, then the listeners, then "Settings".
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection);
    STDMETHODIMP_(NTSTATUS) Restore();
    // Takes the unit's selection when it is one of the inputs; nothing is told or saved.
    STDMETHODIMP_(NTSTATUS) Refresh();

protected:
    friend NTSTATUS BindSelector(CUacSelectorEntity *Node, PTOPOENTITY Unit,
                                 PDEVICE_OBJECT DeviceObject);

    PDEVICE_OBJECT  m_DeviceObject;
    PTOPOENTITY     m_Unit;
};

class CUacMixerEntity : public CMixerEntity
{
public:
    CUacMixerEntity(PUNKNOWN UnknownOuter, ULONG Id) : CMixerEntity(UnknownOuter, Id), m_Unit(NULL) {}
    virtual ~CUacMixerEntity();

protected:
    friend NTSTATUS BindMixer(CUacMixerEntity *Node, PTOPOENTITY Unit);

    PTOPOENTITY m_Unit;
};

class CUacClockEntity : public CClockEntity
{
public:
    CUacClockEntity(PUNKNOWN UnknownOuter, ULONG Id) : CClockEntity(UnknownOuter, Id), m_Unit(NULL) {}
    virtual ~CUacClockEntity();

    // The unit's answer.
    STDMETHODIMP_(NTSTATUS) IsClockValid(PBOOLEAN Valid);
    // The rate becomes the node's once the unit took it.
    STDMETHODIMP_(NTSTATUS) SetRate(ULONG Rate);

protected:
    friend NTSTATUS BindClock(CUacClockEntity *Node, PTOPOENTITY Unit);

    PTOPOENTITY m_Unit;
};

class CUacOutputTypeEntity : public COutputTypeEntity
{
public:
    CUacOutputTypeEntity(PUNKNOWN UnknownOuter, ULONG Id)
        : COutputTypeEntity(UnknownOuter, Id), m_DeviceObject(NULL), m_AudioFunction(NULL),
          m_Unit(NULL)
    {
    }
    virtual ~CUacOutputTypeEntity();

    // The unit's current category, which the node then keeps.
    STDMETHODIMP_(NTSTATUS) GetCurrent(PULONG Value);
    // Selects the category on the device and re-installs the engines of the terminal for it.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Value);
    // The current category on the device again, without re-installation.
    STDMETHODIMP_(NTSTATUS) Restore();
    // A category the device changed by itself goes the road of SetValue.
    STDMETHODIMP_(NTSTATUS) Refresh();

protected:
    friend NTSTATUS BindOutputType(CUacOutputTypeEntity *Node, PTOPOENTITY Unit,
                                   PDEVICE_OBJECT DeviceObject, CAudioHal *AudioFunction);

    PDEVICE_OBJECT  m_DeviceObject;
    CAudioHal      *m_AudioFunction;    // re-installs the engines when the type changes
    PTOPOENTITY     m_Unit;
};

class CUacInputTerminalEntity : public CInputTerminalEntity
{
public:
    CUacInputTerminalEntity(PUNKNOWN UnknownOuter, ULONG Id)
        : CInputTerminalEntity(UnknownOuter, Id), m_Unit(NULL)
    {
    }
    virtual ~CUacInputTerminalEntity();

    // The category and the jacks as the unit reports them now.
    STDMETHODIMP_(NTSTATUS) Refresh();

protected:
    template <class TNode>
    friend NTSTATUS BindTerminalNode(TNode *Node, PTOPOENTITY Unit, const EngineInfo *Info, ULONG TypeIndex,
                                     BOOLEAN Input);

    PTOPOENTITY m_Unit;
};

//
// One of the selectable types of an output terminal: CategoryIndex is its position in the
// unit's type list.
//
class CUacOutputTerminalEntity : public COutputTerminalEntity
{
public:
    CUacOutputTerminalEntity(PUNKNOWN UnknownOuter, ULONG Id, ULONG CategoryIndex)
        : COutputTerminalEntity(UnknownOuter, Id), m_Unit(NULL), m_CategoryIndex(CategoryIndex)
    {
    }
    virtual ~CUacOutputTerminalEntity();

    ULONG GetCategoryIndex() const { return m_CategoryIndex; }

    // The jacks of the node's type as the unit reports them now.
    STDMETHODIMP_(NTSTATUS) Refresh();

protected:
    template <class TNode>
    friend NTSTATUS BindTerminalNode(TNode *Node, PTOPOENTITY Unit, const EngineInfo *Info, ULONG TypeIndex,
                                     BOOLEAN Input);

    PTOPOENTITY m_Unit;
    ULONG m_CategoryIndex;
};

//
// An effect switch backed by a vendor control of its unit; the base of the effect nodes.
//
class CUacDspSwitchEntity : public CDspSwitchEntity, public CUacIdleStreamProcessor
{
public:
    DECLARE_STD_UNKNOWN();
    CUacDspSwitchEntity(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~CUacDspSwitchEntity();

    // The on/off byte, read under the node's lock.
    STDMETHODIMP_(NTSTATUS) GetOn(PBOOLEAN On);
    // Sends the byte; whatever the device answers, the effect nodes are told to look again.
    STDMETHODIMP_(NTSTATUS) SetOn(BOOLEAN On);
    STDMETHODIMP_(NTSTATUS) Restore();
    STDMETHODIMP_(NTSTATUS) Refresh();
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE Format);

    // Hands a pending byte over to the audio path: at any IRQL up to DISPATCH_LEVEL, non-paged.
    VOID ApplyPendingState();

    BOOLEAN GetActive() const { return BOOLEAN(m_Active); }

    LONG GetFadeState() const { return m_FadeState; }

protected:
    friend NTSTATUS BindDspSwitch(CUacDspSwitchEntity *Node, PTOPOENTITY Unit,
                                  ULONG ControlSelector, PDEVICE_OBJECT DeviceObject);

    // The node's in-stack queued spin lock in the form the caller's IRQL needs (at most
    // DISPATCH_LEVEL). Acquire returns whether the caller was at DISPATCH_LEVEL; Release takes it.
    BOOLEAN AcquireSpinLock(_Out_ PKLOCK_QUEUE_HANDLE Handle);
    VOID ReleaseSpinLock(_In_ PKLOCK_QUEUE_HANDLE Handle, _In_ BOOLEAN AtDpcLevel);

    PDEVICE_OBJECT          m_DeviceObject;
    PTOPOENTITY             m_Unit;
    ULONG                   m_ControlSelector;
    LONG volatile           m_ChangeFlag;       // taken by the effect node's processing hook
    LONG volatile           m_PendingFlag;      // cleared by the hand-over
    KSPIN_LOCK              m_SpinLock;         // in-stack queued
    ULONG                   m_Active;           // the byte as the audio path uses it
    LONG                    m_FadeState;        // 1 after binding
    WAVEFORMATEXTENSIBLE    m_Format;
};

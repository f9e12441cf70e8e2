//
// UacNodes.cpp: the USB-bound control nodes: their interfaces and the getters that ask the unit.
//

#include "usb/units/UacNodes.h"
#include "util/PoolTag.h"

// The soft-volume node's gain table, under the tag of the level values.
#define SOFT_VOLUME_GAIN_TAG    POOL_TAG('V', 'T', 'a', 'g')

//
// CUacSelectionFollower
//

STDMETHODIMP_(NTSTATUS) CUacSelectionFollower::OnSelectionChanging(ULONG NewSelection,
                                                                   ULONG OldSelection)
{
    // Only the final selection matters to the follower, so the announcement before a change is
    // accepted and dropped.
    UNREFERENCED_PARAMETER(NewSelection);
    UNREFERENCED_PARAMETER(OldSelection);

    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSelectionFollower::OnSelectionChanged(ULONG NewSelection)
{
    // The selection is stored as told, with no check against m_InputIndex; subclasses compare the
    // two later.
    m_Selection = NewSelection;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSelectionFollower::SetInputIndex(ULONG InputIndex)
{
    // The index of the selector input this node sits in front of, as the selector reports it.
    m_InputIndex = InputIndex;
    return STATUS_SUCCESS;
}

//
// CUacIdleStreamProcessor
//

STDMETHODIMP_(NTSTATUS) CUacIdleStreamProcessor::Reserved1()
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacIdleStreamProcessor::Reserved2()
{
    return STATUS_SUCCESS;
}

// The format is ignored here; CUacDspSwitchEntity supplies its own SetFormat.
STDMETHODIMP_(NTSTATUS) CUacIdleStreamProcessor::SetFormat(PWAVEFORMATEXTENSIBLE Format)
{
    UNREFERENCED_PARAMETER(Format);

    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacIdleStreamProcessor::Reset()
{
    return STATUS_SUCCESS;
}

// No samples are touched; CUacSoftVolumeControl overrides Process to apply its gains.
STDMETHODIMP_(NTSTATUS) CUacIdleStreamProcessor::Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data,
                                                         ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);

    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacIdleStreamProcessor::Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data,
                                                      ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);

    return STATUS_SUCCESS;
}

//
// The destructors are the classes' key functions: their tables live with the driver.
//
CUacMuteControl::~CUacMuteControl() {}
CUacMuteControlEx::~CUacMuteControlEx() {}
CUacAgcControl::~CUacAgcControl() {}
CUacLoudnessControl::~CUacLoudnessControl() {}
CUacVendorSwitchControl::~CUacVendorSwitchControl() {}
CUacSoftSwitchControl::~CUacSoftSwitchControl() {}
CUacVolumeControl::~CUacVolumeControl() {}
CUacBassControl::~CUacBassControl() {}
CUacMidControl::~CUacMidControl() {}
CUacTrebleControl::~CUacTrebleControl() {}
CUacGainPadControl::~CUacGainPadControl() {}
CUacSelectorEntity::~CUacSelectorEntity() {}
CUacMixerEntity::~CUacMixerEntity() {}
CUacClockEntity::~CUacClockEntity() {}
CUacOutputTypeEntity::~CUacOutputTypeEntity() {}
CUacInputTerminalEntity::~CUacInputTerminalEntity() {}
CUacOutputTerminalEntity::~CUacOutputTerminalEntity() {}

//
// CUacMuteControlEx
//

STDMETHODIMP_(NTSTATUS) CUacMuteControlEx::NonDelegatingQueryInterface(REFIID Interface,
                                                                       PVOID *Object)
{
    // ISelectionListener is served through the CUacSelectionFollower base and gets a reference as
    // COM requires. A null Object or any other interface goes to the mute control's lookup.
    if (Object && IsEqualGUID(Interface, IID_ISelectionListener)) {
        *Object = PVOID(PSELECTIONLISTENER(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CUacMuteControl::NonDelegatingQueryInterface(Interface, Object);
}

//
// CUacGainPadControl
//

STDMETHODIMP_(NTSTATUS) CUacGainPadControl::GetLevel(ULONG Index, PLONG Level)
{
    PAGED_CODE();

    // ULONG(-1) is mapped to channel 0 and every other index passes unchanged:
    // GetLevel(0xFFFFFFFF, &level) reads channel 0's level.
    return CGainPadControl::GetLevel(Index == ULONG(-1) ? 0 : Index, Level);
}

//
// CUacSoftVolumeControl
//

CUacSoftVolumeControl::~CUacSoftVolumeControl()
{
    // The table is freed with the tag it is allocated under. Setting the pointer to NULL makes
    // GetGain answer 0 instead of reading freed memory.
    if (m_Gains) {
        ExFreePoolWithTag(m_Gains, SOFT_VOLUME_GAIN_TAG);
        m_Gains = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CUacSoftVolumeControl::NonDelegatingQueryInterface(REFIID Interface,
                                                                           PVOID *Object)
{
    // IStreamProcessor comes from the CUacIdleStreamProcessor base, whose Process this class
    // overrides. Both interfaces here share the AddRef below. Other interfaces return straight
    // from the volume control's lookup, which takes its own reference.
    if (Object && IsEqualGUID(Interface, IID_IStreamProcessor)) {
        *Object = PVOID(PSTREAMPROCESSOR(this));
    } else if (Object && IsEqualGUID(Interface, IID_ISelectionListener)) {
        *Object = PVOID(PSELECTIONLISTENER(this));
    } else {
        return CUacVolumeControl::NonDelegatingQueryInterface(Interface, Object);
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

FLOAT CUacSoftVolumeControl::GetGain(ULONG Index) const
{
    // The table has m_ChannelCount + 1 entries, so Index may equal m_ChannelCount. With 2
    // channels, indexes 0 to 2 return gains, and index 3 or a missing table returns 0.0f.
    if (!m_Gains || Index > m_ChannelCount) {
        return 0.0f;
    }
    return m_Gains[Index];
}

//
// CUacClockEntity
//

STDMETHODIMP_(NTSTATUS) CUacClockEntity::IsClockValid(PBOOLEAN Valid)
{
    PAGED_CODE();

    // An unbound node has no unit to ask and answers from the generic clock entity.
    if (!m_Unit) {
        return CClockEntity::IsClockValid(Valid);
    }

    PCLOCK clock;
    // The unit is asked for IClock on every call, and the reference is released right after the
    // answer. If the unit has no IClock, that status is returned and Valid is not written.
    NTSTATUS status = m_Unit->QueryInterface(IID_IClock, (PVOID *)&clock);
    if (NT_SUCCESS(status)) {
        status = clock->IsClockValid(Valid);
        clock->Release();
    }
    return status;
}

//
// CUacOutputTypeEntity
//

STDMETHODIMP_(NTSTATUS) CUacOutputTypeEntity::GetCurrent(PULONG Value)
{
    PAGED_CODE();

    // A null Value is refused before the unbound fallback, so both paths reject it.
    if (!Value) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Unit) {
        return COutputTypeEntity::GetCurrent(Value);
    }

    PTERMINAL terminal;
    // The category is cached in m_Current only when both the interface lookup and the read
    // succeed. On failure the cached value and *Value stay as they were.
    NTSTATUS status = m_Unit->QueryInterface(IID_ITerminal, (PVOID *)&terminal);
    if (NT_SUCCESS(status)) {
        ULONG category;
        status = terminal->GetCategory(&category);
        terminal->Release();
        if (NT_SUCCESS(status)) {
            m_Current = category;
            *Value = category;
        }
    }
    return status;
}

//
// CUacDspSwitchEntity
//

CUacDspSwitchEntity::CUacDspSwitchEntity(PUNKNOWN UnknownOuter, ULONG Id)
    : CDspSwitchEntity(UnknownOuter, Id),
      m_DeviceObject(NULL),
      m_Unit(NULL),
      m_ControlSelector(0),
      m_ChangeFlag(0),
      m_PendingFlag(0),
      m_Active(0),
      m_FadeState(0)
{
    // The spin lock and format are set up in the constructor because ApplyPendingState and
    // SetFormat may run before any other setup. m_Format stays zero until a format is set.
    KeInitializeSpinLock(&m_SpinLock);
    RtlZeroMemory(&m_Format, sizeof(m_Format));
}

CUacDspSwitchEntity::~CUacDspSwitchEntity() {}

STDMETHODIMP_(NTSTATUS) CUacDspSwitchEntity::NonDelegatingQueryInterface(REFIID Interface,
                                                                         PVOID *Object)
{
    if (Object && IsEqualGUID(Interface, IID_IStreamProcessor)) {
        *Object = PVOID(PSTREAMPROCESSOR(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CDspSwitchEntity::NonDelegatingQueryInterface(Interface, Object);
}

STDMETHODIMP_(NTSTATUS) CUacDspSwitchEntity::GetOn(PBOOLEAN On)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;

    // The lock is held even when On is null, and it is released on both paths before the status is
    // returned.
    m_Lock.Lock();
    if (!On) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        *On = m_On;
    }
    m_Lock.Unlock();

    return status;
}

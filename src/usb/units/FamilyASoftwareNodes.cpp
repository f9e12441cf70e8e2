//
// FamilyASoftwareNodes.cpp: the software mute and gain nodes of the family-A feature units.
//

#include "usb/units/FamilyASoftwareNodes.h"
#include "usb/units/UacBind.h"
#include "usb/units/UacUnit.h"
#include "usb/units/UacFeatureNodes.h"
#include "model/SoftwareMuteControl.h"
#include "dsp/WideState.h"

#include <ipps.h>

// 16.16 dB over 20 dB per decade: the power of ten a level stands for.
#define LEVEL_UNITS_PER_DECADE  1310720.0f

// The bits of 1.0f, the gain of a channel without one of its own.
#define UNITY_GAIN_BITS         LONG(0x3F800000)

//
// The nodes answer IStreamProcessor beside their base's interfaces.
//
template <class TNode>
static NTSTATUS QueryStreamProcessor(_In_ TNode *Node, _In_ NTSTATUS BaseStatus, REFIID Interface,
                                     PVOID *Object)
{
    if (NT_SUCCESS(BaseStatus) || !Object || !IsEqualGUID(Interface, IID_IStreamProcessor)) {
        return BaseStatus;
    }
    *Object = PVOID(static_cast<PSTREAMPROCESSOR>(Node));
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// A set master value silences the block while the mode is S/PDIF.
static VOID ProcessSoftwareMute(_In_ ULONG Mode, _In_opt_ const BYTE *Values,
                                _In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data,
                                _In_ ULONG Frames)
{
    if (Mode == SOFTWARE_NODE_ACTIVE_MODE && Values && ReadUCharNoFence(&Values[0]) != 0) {
        SilenceStreamBlock(Format, Data, Frames);
    }
}

//
// CSoftwareMuteNode
//

CSoftwareMuteNode::~CSoftwareMuteNode()
{
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    return QueryStreamProcessor(this, CUacMuteControl::NonDelegatingQueryInterface(Interface, Object),
                                Interface, Object);
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteNode::Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames)
{
    ProcessSoftwareMute(ReadULongNoFence(&m_Mode), m_Values, Format, Data, Frames);
    return 0;
}

//
// CSoftwareMuteNodeEx
//

CSoftwareMuteNodeEx::~CSoftwareMuteNodeEx()
{
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteNodeEx::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    return QueryStreamProcessor(this, CUacMuteControlEx::NonDelegatingQueryInterface(Interface, Object),
                                Interface, Object);
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteNodeEx::Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames)
{
    ProcessSoftwareMute(ReadULongNoFence(&m_Mode), m_Values, Format, Data, Frames);
    return 0;
}

//
// CSoftwareGainNode
//

CSoftwareGainNode::CSoftwareGainNode(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacVolumeControl(UnknownOuter, Id)
{
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; i++) {
        m_GainBits[i] = UNITY_GAIN_BITS;
    }
}

CSoftwareGainNode::~CSoftwareGainNode()
{
}

STDMETHODIMP_(NTSTATUS) CSoftwareGainNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    return QueryStreamProcessor(this, CUacVolumeControl::NonDelegatingQueryInterface(Interface, Object),
                                Interface, Object);
}

NTSTATUS CSoftwareGainNode::Bind(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                 _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    PAGED_CODE();

    CSoftwareGainNode *node = FeatureNodeAs<CSoftwareGainNode>(Node);
    NTSTATUS status = BindFeatureLevel<CSoftwareGainNode>(Node, Unit, DeviceObject, Context);
    if (NT_SUCCESS(status)) {
        node->ComputeGains(0, node->m_ChannelCount);
    }
    return status;
}

FLOAT CSoftwareGainNode::GetGain(ULONG Index) const
{
    FLOAT gain = 1.0f;
    if (Index < MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        LONG bits = ReadNoFence(&m_GainBits[Index]);
        RtlCopyMemory(&gain, &bits, sizeof(gain));
    }
    return gain;
}

//
// The levels become floats, are divided by 20 dB and raised as powers of ten, all as vector
// operations over the channels; each gain is then stored as one 32-bit value.
//
VOID CSoftwareGainNode::ComputeGains(_In_ ULONG First, _In_ ULONG Count)
{
    PAGED_CODE();

    ULONG channels = min(m_ChannelCount, ULONG(MAX_SOFTWARE_DSP_PROCESS_CHANNELS));
    if (!m_Values || First >= channels) {
        return;
    }
    Count = min(Count, channels - First);

    Ipp32s levels[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    Ipp32f exponents[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    Ipp32f tens[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    Ipp32f gains[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    for (ULONG i = 0; i < Count; i++) {
        levels[i] = m_Values[First + i];
    }
    // Outside the processing chain: a save of the wide register state of its own, which the
    // primitives below may use. Without it the gains stay as they were.
    CDspWideState wideState;
    if (!NT_SUCCESS(wideState.Status())) {
        return;
    }
    ippsConvert_32s32f(levels, exponents, int(Count));
    ippsDivC_32f(exponents, LEVEL_UNITS_PER_DECADE, exponents, int(Count));
    ippsSet_32f(10.0f, tens, int(Count));
    ippsPow_32f_A24(tens, exponents, gains, Ipp32s(Count));

    for (ULONG i = 0; i < Count; i++) {
        LONG bits;
        RtlCopyMemory(&bits, &gains[i], sizeof(bits));
        InterlockedExchange(&m_GainBits[First + i], bits);
    }
}

STDMETHODIMP_(NTSTATUS) CSoftwareGainNode::SetLevel(ULONG Index, LONG Level)
{
    PAGED_CODE();

    NTSTATUS status = CUacVolumeControl::SetLevel(Index, Level);
    ComputeGains(Index, 1);
    return status;
}

// The saved values of the new mode are set again (each through SetLevel), then every gain.
STDMETHODIMP_(NTSTATUS) CSoftwareGainNode::SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
{
    PAGED_CODE();

    NTSTATUS status = CUacVolumeControl::SetMode(Mode, CallbackObject);
    ComputeGains(0, m_ChannelCount);
    return status;
}

STDMETHODIMP_(NTSTATUS) CSoftwareGainNode::Refresh()
{
    PAGED_CODE();

    NTSTATUS status = CUacVolumeControl::Refresh();
    ComputeGains(0, m_ChannelCount);
    return status;
}

//
// Only the planes of channels the node has a gain for are scaled; a stream with more channels
// keeps the others as they are.
//
STDMETHODIMP_(NTSTATUS) CSoftwareGainNode::Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames)
{
    ULONG planes = PcmPlaneCount(Format, Data);
    if (planes == 0 || ReadULongNoFence(&m_Mode) != SOFTWARE_NODE_ACTIVE_MODE) {
        return 0;
    }
    planes = min(planes, m_ChannelCount);

    PFLOAT *plane = (PFLOAT *)Data;
    int frames = int(min(Frames, ULONG(MAX_SOFTWARE_DSP_PROCESS_FRAMES)));
    for (ULONG c = 0; c < planes; c++) {
        if (plane[c]) {
            ippsMulC_32f_I(GetGain(c), plane[c], frames);
        }
    }
    return 0;
}

//
// ZprNode.cpp: CZprNode: the ZPR effect, its format and its saved parameters.
//

#include "dsp/ZprNode.h"
#include "config/Settings.h"
#include "usb/units/UacNodeSettings.h"

#include <ksmedia.h>

// Make-up gain passed to AllocateLimiters in Init.
#define ZPR_NODE_MAKEUP_GAIN    2.0f
// The angle the node renders at, as the effect numbers its angles.
#define ZPR_NODE_ANGLE_INDEX    3

CZprNode::CZprNode(PUNKNOWN UnknownOuter, ULONG Id)
    : CEffectNode(UnknownOuter, Id),
      m_Effect(NULL)
{
    // Zeroed so that every field Init or SetFormat does not set stays 0.
    RtlZeroMemory(&m_EffectFormat, sizeof(m_EffectFormat));
    RtlZeroMemory(m_Parameters, sizeof(m_Parameters));
    RtlZeroMemory(&m_LimiterFormat, sizeof(m_LimiterFormat));
}

CZprNode::~CZprNode()
{
    delete m_Effect;
    m_Effect = NULL;
}

//
// The saved values are named from the node's id: "Unit05_" followed by the parameter's index.
//
VOID CZprNode::AccessParameter(_In_ ULONG Operation, _In_ ULONG Index)
{
    PAGED_CODE();

    WCHAR prefix[UAC_NODE_VALUE_NAME_CHARS + 1];
    FormatNodeValueName(prefix, m_Id);
    // The value starts from the current parameter so a write stores it. A read replaces it only
    // when the setting was read successfully, so a value that was never saved keeps the effect's
    // default.
    ULONG value = m_Parameters[Index];
    if (NT_SUCCESS(AccessIndexedSetting(m_DeviceObject, Operation, &value, sizeof(value), prefix,
                                        Index)) &&
        Operation == SETTINGS_READ) {
        m_Parameters[Index] = value;
    }
}

// A room the effect does not have is its business: it renders such a room as room 1.
VOID CZprNode::ApplyRoom(_In_ ULONG Room)
{
    PAGED_CODE();

    // The effect is told only when the room differs from its own, compared as ULONG.
    if (m_Effect && Room != ULONG(m_Effect->GetHeadphoneRoom())) {
        m_Effect->SetHeadphoneRoom(int(Room));
    }
}

VOID CZprNode::ApplyAngleVariant(_In_ ULONG Variant)
{
    PAGED_CODE();

    if (m_Effect && Variant != ULONG(m_Effect->GetHeadphoneAngleVariant())) {
        // Any nonzero variant reaches the effect as 1, for example 5 becomes 1.
        m_Effect->SetHeadphoneAngleVariant(Variant != 0 ? 1 : 0);
    }
}

NTSTATUS CZprNode::Init(_In_ CUacUnit *Unit, _In_ ULONG ControlSelector,
                        _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    NTSTATUS status = BindEffectSwitch(&NODETYPE_ZPR_HEADPHONE, ZPR_NODE_PARAMETERS, Unit,
                                       ControlSelector, DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // A failed allocation leaves the node incomplete: it then passes the audio through.
    if (!AllocatePlaneSets() || !AllocateLimiters(ZPR_NODE_MAKEUP_GAIN)) {
        return status;
    }
    m_Effect = new (NonPagedPoolNx, EFFECT_NODE_OBJECT_TAG) CZprEffect();
    if (!m_Effect) {
        return status;
    }

    // Until a stream gives its format: 44.1 kHz stereo.
    m_EffectFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    m_EffectFormat.nChannels = 2;
    m_EffectFormat.nSamplesPerSec = 44100;
    // Two 16-bit channels make a 4-byte block, and 4 × 44100 gives 176400 bytes per second.
    m_EffectFormat.nAvgBytesPerSec = 176400;
    m_EffectFormat.nBlockAlign = 4;
    m_EffectFormat.wBitsPerSample = 16;
    m_EffectFormat.cbSize = 0;
    m_Effect->SetFormat(&m_EffectFormat);

    m_Effect->SetEnable(1);
    // The angle is fixed at ZPR_NODE_ANGLE_INDEX; only the room and the angle variant are
    // parameters.
    m_Effect->SetHeadphoneAngle(ZPR_NODE_ANGLE_INDEX);

    // The effect's own values serve as defaults. The saved values read next override them, and
    // only then are both applied, the variant before the room.
    m_Parameters[ZPR_NODE_ROOM] = ULONG(m_Effect->GetHeadphoneRoom());
    m_Parameters[ZPR_NODE_ANGLE_VARIANT] = ULONG(m_Effect->GetHeadphoneAngleVariant());
    AccessParameter(SETTINGS_READ, ZPR_NODE_ROOM);
    AccessParameter(SETTINGS_READ, ZPR_NODE_ANGLE_VARIANT);
    ApplyAngleVariant(m_Parameters[ZPR_NODE_ANGLE_VARIANT]);
    ApplyRoom(m_Parameters[ZPR_NODE_ROOM]);

    m_Complete = TRUE;
    return status;
}

BOOLEAN CZprNode::HasEffect() const
{
    return m_Effect != NULL;
}

VOID CZprNode::RunEffect(_Inout_ PFLOAT *Planes, _In_ ULONG Frames)
{
    m_Effect->Process(Planes, int(Frames));
}

// Index + Count within the parameters, without wrap-around.
static BOOLEAN IsParameterRange(_In_ ULONG Index, _In_ ULONG Count)
{
    // Checking Index first keeps ZPR_NODE_PARAMETERS - Index from wrapping. Comparing Count with
    // the remainder, instead of Index + Count with the total, also rejects a huge Count, such as
    // Index 1 with Count 0xFFFFFFFF, whose sum would wrap to 0.
    return Index <= ZPR_NODE_PARAMETERS && Count <= ZPR_NODE_PARAMETERS - Index;
}

STDMETHODIMP_(NTSTATUS) CZprNode::GetParams(ULONG Index, ULONG Count, PULONG Values)
{
    PAGED_CODE();

    // Count 0 with a NULL Values is accepted and copies nothing.
    if (!IsParameterRange(Index, Count) || (Count && !Values)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.Lock();
    for (ULONG i = 0; i < Count; i++) {
        Values[i] = m_Parameters[Index + i];
    }
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CZprNode::SetParams(ULONG Index, ULONG Count, const ULONG *Values)
{
    PAGED_CODE();

    // Unlike GetParams, an empty request is refused here.
    if (Count == 0 || !Values || !IsParameterRange(Index, Count)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The room value is checked against ZPR_NODE_ROOM_MAXIMUM when the range starts at the room.
    if (Index == ZPR_NODE_ROOM && Values[0] > ZPR_NODE_ROOM_MAXIMUM) {
        return STATUS_INVALID_PARAMETER;
    }

    m_Lock.Lock();
    for (ULONG i = 0; i < Count; i++) {
        ULONG parameter = Index + i;
        // The effect is touched only on a change, and every index other than the room is taken as
        // the angle variant. The value is stored and written to the settings either way.
        if (Values[i] != m_Parameters[parameter]) {
            if (parameter == ZPR_NODE_ROOM) {
                ApplyRoom(Values[i]);
            } else {
                ApplyAngleVariant(Values[i]);
            }
        }
        m_Parameters[parameter] = Values[i];
        AccessParameter(SETTINGS_WRITE, parameter);
    }
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

//
// The limiters take 32-bit float whatever the stream carries; the effect takes the stream's
// channels, rate and sample size.
//
STDMETHODIMP_(NTSTATUS) CZprNode::SetFormat(PWAVEFORMATEXTENSIBLE Format)
{
    PAGED_CODE();

    CUacDspSwitchEntity::SetFormat(Format);
    if (!Format) {
        return STATUS_SUCCESS;
    }

    RtlCopyMemory(&m_LimiterFormat, Format, sizeof(m_LimiterFormat));
    WAVEFORMATEX *limiter = &m_LimiterFormat.Format;
    // A float format is passed on unchanged. Anything else is rewritten to 32-bit float with the
    // same channels and rate.
    BOOLEAN extensible = (limiter->wFormatTag == WAVE_FORMAT_EXTENSIBLE);
    BOOLEAN rewrite = extensible ? !IsEqualGUID(m_LimiterFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
                                 : (limiter->wFormatTag != WAVE_FORMAT_IEEE_FLOAT);
    if (rewrite) {
        if (extensible) {
            m_LimiterFormat.Samples.wValidBitsPerSample = 32;
            m_LimiterFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        } else {
            limiter->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        }
        limiter->wBitsPerSample = 32;
        // For 6 channels at 48000 Hz this gives a 24-byte block and 1152000 bytes per second.
        limiter->nBlockAlign = WORD(4 * limiter->nChannels);
        limiter->nAvgBytesPerSec = limiter->nSamplesPerSec * limiter->nBlockAlign;
    }

    if (m_Effect) {
        const WAVEFORMATEX *stream = &Format->Format;
        m_EffectFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        m_EffectFormat.nChannels = stream->nChannels;
        m_EffectFormat.nSamplesPerSec = stream->nSamplesPerSec;
        m_EffectFormat.wBitsPerSample = stream->wBitsPerSample;
        // The effect's block uses the stream's sample size: 24 bits × 6 channels / 8 gives 18
        // bytes, which is 864000 bytes per second at 48000 Hz.
        m_EffectFormat.nBlockAlign = WORD(ULONG(stream->wBitsPerSample) * stream->nChannels / 8);
        m_EffectFormat.nAvgBytesPerSec = m_EffectFormat.nBlockAlign * stream->nSamplesPerSec;
        m_EffectFormat.cbSize = 0;
        m_Effect->SetFormat(&m_EffectFormat);
    }
    SetLimiterFormat(&m_LimiterFormat);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CZprNode::Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);

    // Only the limiters are reset; the effect keeps its state.
    ResetLimiters();
    return STATUS_SUCCESS;
}

//
// EffectNode.h: CEffectNode, the base of the family-D effect nodes.
//
// An effect node is an effect switch of its feature unit (the on/off byte, its persistence and
// its hand-over are CUacDspSwitchEntity's) and a processor of the render stream's chain. For
// every chunk it computes two versions of the audio in two plane sets of its own:
//
//   bypass:     the channels folded to stereo, through the bypass limiter (gain 1.0);
//   processed:  the effect's stereo, through the processed limiter (the effect's make-up gain).
//
// Both limiters delay by 256 frames. The switch picks one version; a change fades the old one
// out over 2a frames and the new one in over the next 2a (a = the rate in kHz), carried across
// as many chunks as that takes. The stereo result goes to planes 0 and 1 and the other planes of
// the stream are silenced, since the device receives only the first two.
//
// Two effect nodes of one unit run in the stream's chain one after the other. A node that is
// followed by the other and is switched off does not fold: it hands on every channel as its
// bypass limiter leaves them, so that the last node sees the stream's channels and folds them
// once.
//
// Process runs at DISPATCH_LEVEL under the stream engine's list lock and the node's in-stack
// queued spin lock; nothing is allocated there. SetFormat, Stop and Reset come from the stream
// at PASSIVE_LEVEL and never overlap Process. The node handles six and eight channels; any other
// count passes untouched. A node whose buffers or effect could not be allocated stays in the
// graph and passes the audio through untouched.
//
#pragma once

#include "dsp/PeakLimiter.h"
#include "usb/units/UacNodes.h"

// The plane sets (arrays and planes) and the virtualizer; the limiters and the ZPR effect.
#define EFFECT_NODE_PLANE_TAG   POOL_TAG('D', 'o', 'H', 'P')
#define EFFECT_NODE_OBJECT_TAG  POOL_TAG('V', 'E', 'X', 'O')

// m_FadeState: idle, fading to the processed version, fading to the bypass version.
#define EFFECT_FADE_IDLE            1
#define EFFECT_FADE_TO_PROCESSED    2
#define EFFECT_FADE_TO_BYPASS       3

class CUacUnit;

class CEffectNode : public CUacDspSwitchEntity
{
public:
    CEffectNode(PUNKNOWN UnknownOuter, ULONG Id);
    // Frees the plane sets and the limiters; the effect belongs to the derived class.
    virtual ~CEffectNode();

    // Whether another effect node of the same unit runs after this one in the stream's chain.
    // Set by the unit while it builds its nodes.
    VOID SetFollowed(_In_ BOOLEAN Followed);

    // IStreamProcessor
    STDMETHODIMP_(NTSTATUS) Reset();
    // Always STATUS_SUCCESS.
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);

    // The fade position: frames of the running fade already heard (tests).
    ULONG GetFadePosition() const { return m_FadePosition; }

protected:
    //
    // Init's steps. BindEffectSwitch sets the node type and parameter count and binds the switch;
    // its status is Init's. The allocations each report whether they succeeded; Init stops at the
    // first failure.
    //
    NTSTATUS BindEffectSwitch(_In_ const GUID *NodeType, _In_ ULONG ParameterCount,
                              _In_ CUacUnit *Unit, _In_ ULONG ControlSelector,
                              _In_ PDEVICE_OBJECT DeviceObject);
    BOOLEAN AllocatePlaneSets();
    // Threshold 1.0 for both; ProcessedGain for the processed limiter, 1.0 for the bypass one.
    BOOLEAN AllocateLimiters(_In_ FLOAT ProcessedGain);

    VOID SetLimiterFormat(_In_ const WAVEFORMATEXTENSIBLE *Format);
    VOID ResetLimiters();

    //
    // What the node classes add.
    //

    // Whether the effect object exists (a change is then handed over to the audio path).
    virtual BOOLEAN HasEffect() const = 0;
    // Work on the effect's copy of the planes before it runs; none by default.
    virtual VOID PrepareInput(_Inout_ PFLOAT *Planes, _In_ ULONG Channels, _In_ ULONG Frames);
    // The effect in place on the processed set; its stereo result in planes 0 and 1.
    virtual VOID RunEffect(_Inout_ PFLOAT *Planes, _In_ ULONG Frames) = 0;

    PFLOAT         *m_BypassSet;            // 8 planes of 512 floats
    PFLOAT         *m_ProcessedSet;
    CPeakLimiter   *m_ProcessedLimiter;
    CPeakLimiter   *m_BypassLimiter;
    BOOLEAN         m_Complete;             // Init allocated everything Process needs

private:
    // The version of a fade or of the steady state that lands in the caller's planes.
    VOID HandOn(_Out_ PFLOAT *Planes, _In_ ULONG Channels, _In_ ULONG Frames);
    // Plane Channel of a version as the node hands it on; NULL where it is silent.
    const FLOAT *VersionPlane(_In_ BOOLEAN Processed, _In_ ULONG Channel) const;

    ULONG           m_FadePosition;         // Process only
    BOOLEAN         m_Followed;
};

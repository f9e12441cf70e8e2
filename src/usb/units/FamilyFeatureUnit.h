//
// FamilyFeatureUnit.h: CFamilyFeatureUnit, the base of the feature units of family B and family C
// devices.
//
// The chips of these families answer class 1.0 feature-unit requests but keep their levels on
// scales of their own: each unit class reports a fixed range in place of the device's and
// converts between the device's values and 16.16 dB by a rule of its own. On/off controls are
// served on the master channel only, whatever the descriptor declares per channel. A level is
// asked only on a channel whose entry declares it; there is no fallback to another channel.
//
// The base holds all of it. A family unit class is a FAMILY_FEATURE_RULES: the tag of its nodes,
// its fixed range, and how its levels travel (request widths and conversions), one rule for bass,
// mid and treble and one for the other levels.
//
// The unit builds mute (required), volume, bass, mid, treble, automatic gain and loudness nodes,
// as its descriptor declares them, and no other. It keeps the default OnControlChange of every
// unit: a status message names a node only when the unit has just one.
//
// PASSIVE_LEVEL, no lock; nothing is read from the device before the nodes are built, and
// nothing is cached but the descriptor.
//
#pragma once

#include "usb/units/UacUnit.h"

// A device value of Width bytes (its bits) as 16.16 dB, and back.
typedef LONG (*PFN_FAMILY_LEVEL_READ)(_In_ USHORT Wire, _In_ ULONG Width);
typedef USHORT (*PFN_FAMILY_LEVEL_WRITE)(_In_ LONG Level, _In_ ULONG Width);

// How the levels of a group of selectors travel.
typedef struct _FAMILY_LEVEL_RULE
{
    UCHAR                   ReadWidth;      // bytes of GET_CUR
    UCHAR                   WriteWidth;     // bytes of SET_CUR
    UCHAR                   RangeWidth;     // bytes of GET_MAX, GET_MIN and GET_RES
    BOOLEAN                 DeviceRange;    // the range is the device's answers, read by Read;
                                            // otherwise the unit's fixed range
    // Two-byte values: 0x8000 and 0x80000000 (the minimum) are exchanged before these are asked.
    PFN_FAMILY_LEVEL_READ   Read;
    PFN_FAMILY_LEVEL_WRITE  Write;
} FAMILY_LEVEL_RULE;

typedef struct _FAMILY_FEATURE_RULES
{
    ULONG               NodeTag;
    LONG                Maximum;            // the fixed range, 16.16 dB
    LONG                Minimum;
    LONG                Resolution;
    FAMILY_LEVEL_RULE   Level;              // volume and every other level
    FAMILY_LEVEL_RULE   Tone;               // bass, mid and treble
} FAMILY_FEATURE_RULES;

//
// IUacBoolControl and IUacLevelControl name their channel counts alike; a family unit counts on
// the master for the one and by the descriptor for the other, so each interface reaches its own.
//
struct IFamilyBoolControl : public IUacBoolControl
{
    STDMETHODIMP_(NTSTATUS) GetChannelCount(ULONG ControlSelector, _Out_ PULONG Count) override;
    virtual NTSTATUS GetBoolChannelCount(_In_ ULONG ControlSelector, _Out_ PULONG Count) = 0;
};

struct IFamilyLevelControl : public IUacLevelControl
{
    STDMETHODIMP_(NTSTATUS) GetChannelCount(ULONG ControlSelector, _Out_ PULONG Count) override;
    virtual NTSTATUS GetLevelChannelCount(_In_ ULONG ControlSelector, _Out_ PULONG Count) = 0;
};

class CFamilyFeatureUnit : public IFamilyBoolControl, public IFamilyLevelControl, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    // Rules: static, the unit class's own.
    CFamilyFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                       _In_ const FAMILY_FEATURE_RULES *Rules);

    // IUacBoolControl: one byte on the master channel, for index 0 only. The control's presence
    // is not tested.
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, _Out_ PBYTE Value);
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value);
    // 1, whatever the descriptor declares.
    NTSTATUS GetBoolChannelCount(_In_ ULONG ControlSelector, _Out_ PULONG Count) override;

    // IUacLevelControl
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, _Out_ PLONG Value);
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, LONG Value);
    // Asks the device for maximum, minimum and resolution in that order even when the range is
    // the fixed one; the first refusal is returned.
    STDMETHODIMP_(NTSTATUS) GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                     _Out_ PLONG Minimum, _Out_ PLONG Resolution);
    // The logical channels whose entry declares the control; 1 when only the master does.
    NTSTATUS GetLevelChannelCount(_In_ ULONG ControlSelector, _Out_ PULONG Count) override;

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    BOOLEAN IsFeatureUnit() const;
    const FAMILY_LEVEL_RULE *RuleOf(_In_ ULONG ControlSelector) const;
    // The USB channel of a level's channel index: index + 1 with several channels, else the
    // index; its entry must declare the control.
    NTSTATUS SelectLevelChannel(_In_ ULONG ControlSelector, _In_ ULONG Index,
                                _Out_ PUCHAR Channel);

    const FAMILY_FEATURE_RULES *m_Rules;
};

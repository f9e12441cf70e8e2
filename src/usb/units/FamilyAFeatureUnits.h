//
// FamilyAFeatureUnits.h: the feature units of family-A devices.
//
// The family-A chip keeps its volumes on scales of its own and does part of its playback work on
// the host, so each of its feature units has a class of its own over the class 1.0 feature unit,
// whose requests, channel mapping and node chaining they keep:
//
//   unit 13        CLedMuteFeatureUnit             levels through a 39-row table; the mute lights
//                                                  the LED on chip register 1; software mute and
//                                                  gain nodes
//   unit 16        CGainNodeFeatureUnit            a software mute node (in front of a selector)
//   units 9, 11    CScaledFeatureUnit              levels scaled by 3/2
//   unit 11        COverrideMuteFeatureUnit        as unit 9, with the headset's mute override
//   units 2, 8, 15 CFineScaledFeatureUnit          levels scaled by 3/8
//                  CFineScaledSwitchFeatureUnit    ... with a persistent switch in place of mute
//                  CFineScaledRegisterFeatureUnit  ... with a register switch after its nodes
//
// Scaled levels: a negative device level c reads as c x k, a non-negative one as c x 3; a set
// divides back (2v / 3 or 8v / 3 for a negative v, v / 3 otherwise). Integer arithmetic truncating
// toward zero; 0x80000000, the minimum, passes as it is. Bass, mid and treble pass unscaled, as
// the class unit carries them, so that their values agree with their ranges.
//
// The units that drive chip registers or build family nodes are initialised with the family-A
// function (it is their owner and the audio function of their nodes); they read no vendor block.
// Every unit runs at PASSIVE_LEVEL. The override unit's mute requests are serialised by a mutex
// of its own, so that the device always ends with the last request combined with the current
// override.
//
#pragma once

#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/MuteOverride.h"
#include "util/MutexLock.h"

class CUac1FamilyAFunction;

// How a scaled unit converts: the factor k = 3 / Divisor for negative levels, and the low bits
// of the device's maximum that its range drops.
typedef struct _FAMILY_A_SCALE
{
    LONG    Divisor;            // 2 or 8
    USHORT  MaximumClearBits;   // of the device's 1/256 dB value
} FAMILY_A_SCALE;

//
// The initialisation of a family-A unit: the one descriptor check of every unit class, then
// SetDescriptor, the class's reads, BuildNodes and ChainNodes, with the function as the owner
// and as the audio function of the nodes. A bad descriptor: STATUS_INVALID_PARAMETER, nothing
// allocated.
//
NTSTATUS InitFamilyAUnit(_In_ CUacUnit *Unit, _In_ PVOID Descriptor,
                         _In_opt_ CUac1FamilyAFunction *Function);

//
// Unit 13.
//
class CLedMuteFeatureUnit : public CUac1FeatureUnit
{
public:
    CLedMuteFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The descriptor check, then the unit as the family-A function's: "NeedMuteLED" and
    // "ReverseMuteLED" read (1 byte each, absent: 0), nodes built and chained.
    using CUac1FeatureUnit::InitFromDescriptor;
    NTSTATUS InitFromDescriptor(_In_ PVOID Descriptor, _In_ CUac1FamilyAFunction *Function);

    using CUac1FeatureUnit::GetCur;
    using CUac1FeatureUnit::SetCur;
    // The class SetCur; a mute the device took then sets the LED, when the device has one.
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value);
    // Levels through the table. A positive level cannot be set: STATUS_INVALID_PARAMETER.
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, _Out_ PLONG Value);
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, LONG Value);
    // Read on channel 1; the resolution is 0.25 dB whatever the device says.
    STDMETHODIMP_(NTSTATUS) GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                     _Out_ PLONG Minimum, _Out_ PLONG Resolution);

    // CSoftwareMuteNode for mute, CSoftwareGainNode for volume.
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

protected:
    NTSTATUS ReadUnitState() override;

    CUac1FamilyAFunction   *m_Function;     // no reference: the function holds the unit
    BYTE                    m_NeedLed;
    BYTE                    m_ReverseLed;
};

//
// Unit 16.
//
class CGainNodeFeatureUnit : public CUac1FeatureUnit
{
public:
    CGainNodeFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The descriptor check, then the unit as the family-A function's, nodes built and chained.
    NTSTATUS InitFeatureUnitWithFunction(_In_ PVOID Descriptor, _In_ CUac1FamilyAFunction *Function);

    // CSoftwareMuteNodeEx for mute.
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

protected:
    NTSTATUS ReadUnitState() override;
};

//
// Units 9 and 11 (k = 3/2), and the base of the finely scaled units.
//
class CScaledFeatureUnit : public CUac1FeatureUnit
{
public:
    CScaledFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    using CUac1FeatureUnit::GetCur;
    using CUac1FeatureUnit::SetCur;
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, _Out_ PLONG Value);
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, LONG Value);
    // The device's maximum without its low bits, and its minimum, both scaled (in 32 bits);
    // the resolution is 1.5 dB.
    STDMETHODIMP_(NTSTATUS) GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                     _Out_ PLONG Minimum, _Out_ PLONG Resolution);

protected:
    CScaledFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ const FAMILY_A_SCALE *Scale);

    const FAMILY_A_SCALE *m_Scale;
};

//
// Unit 11 on the headset device: the mute sent is the one asked for ORed with the override the
// HID poll thread sets while a headset is plugged. Mute is served on the master (index 0) only.
//
class COverrideMuteFeatureUnit : public CScaledFeatureUnit, public IMuteOverride
{
public:
    DECLARE_STD_UNKNOWN();
    COverrideMuteFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    using CScaledFeatureUnit::GetCur;
    using CScaledFeatureUnit::SetCur;
    // Mute: the device's value, which also becomes the last requested mute.
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, _Out_ PBYTE Value);
    // Mute: the value becomes the last requested mute; the device gets it ORed with the override.
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value);

    // IMuteOverride
    STDMETHODIMP_(NTSTATUS) SetMuteOverride(_In_ BYTE Override);

protected:
    CMutexLock  m_MuteLock;         // GetCur, SetCur and SetMuteOverride of the mute, whole
    BYTE        m_Override;
    BYTE        m_LastMute;
};

//
// Units 2, 8 and 15 (k = 3/8).
//
class CFineScaledFeatureUnit : public CScaledFeatureUnit
{
public:
    CFineScaledFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
};

// On the switch device: a persistent switch in place of the mute node, then the volume node.
class CFineScaledSwitchFeatureUnit : public CFineScaledFeatureUnit
{
public:
    CFineScaledSwitchFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    NTSTATUS InitFeatureUnitWithFunction(_In_ PVOID Descriptor, _In_ CUac1FamilyAFunction *Function);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

protected:
    NTSTATUS ReadUnitState() override;
};

// On the register device: the class unit's nodes, then one register switch on channel 0.
class CFineScaledRegisterFeatureUnit : public CFineScaledFeatureUnit
{
public:
    CFineScaledRegisterFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    using CFineScaledFeatureUnit::InitFromDescriptor;
    NTSTATUS InitFromDescriptor(_In_ PVOID Descriptor, _In_ CUac1FamilyAFunction *Function);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

protected:
    NTSTATUS ReadUnitState() override;

    CUac1FamilyAFunction *m_Function;   // handed to the register switch; no reference
};

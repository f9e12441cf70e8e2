//
// FamilyAScaledUnits.cpp: the scaled feature units of the family-A chip (units 2, 8, 9, 11 and
// 15), the mute override of unit 11, unit 16, and the initialisation they share.
//

#include "usb/units/FamilyAFeatureUnits.h"
#include "usb/units/FamilyASoftwareNodes.h"
#include "usb/units/FamilyASwitchNodes.h"
#include "usb/units/UacUnit.h"
#include "usb/units/UacFeatureNodes.h"
#include "usb/units/WireLevels.h"
#include "usb/function/Uac1FamilyAFunction.h"

#define SCALED_RESOLUTION       LONG(0x00018000)    // 1.5 dB
#define WIRE_TO_LEVEL           256                 // 1/256 dB to 16.16 dB

// Units 9 and 11: k = 3/2, the maximum without its low four bits.
static const FAMILY_A_SCALE g_Scale = {2, 0x000F};
// Units 2, 8 and 15: k = 3/8, the maximum without its low byte.
static const FAMILY_A_SCALE g_FineScale = {8, 0x00FF};

// Calls CUacUnit's InitFromDescriptor by qualified name, so an override in the unit's own class is
// bypassed. The function serves both as the outer unknown, through IAudioFunction, and as the
// function pointer. A NULL function fails before the unit is touched.
NTSTATUS InitFamilyAUnit(_In_ CUacUnit *Unit, _In_ PVOID Descriptor,
                         _In_opt_ CUac1FamilyAFunction *Function)
{
    PAGED_CODE();

    if (!Function) {
        return STATUS_INVALID_PARAMETER;
    }
    return Unit->CUacUnit::InitFromDescriptor(Descriptor,
                                              PUNKNOWN(static_cast<IAudioFunction *>(Function)),
                                              Function);
}

//
// The conversions, in 64 bits so that no level wraps: a read c becomes c x 3 / Divisor when
// negative, c x 3 otherwise; a set v becomes v x Divisor / 3 when negative, v / 3 otherwise.
//
static LONGLONG ScaleRead(_In_ LONGLONG Value, _In_ const FAMILY_A_SCALE *Scale)
{
    // Example with Divisor 2: −256 reads as −384 and +256 as +768; with Divisor 8, −256 reads as
    // −96. Division truncates toward zero, so −1 reads as −1 with Divisor 2. Zero maps to zero
    // either way.
    return Value < 0 ? Value * 3 / Scale->Divisor : Value * 3;
}

static LONGLONG ScaleWrite(_In_ LONGLONG Value, _In_ const FAMILY_A_SCALE *Scale)
{
    // The inverse of ScaleRead: with Divisor 2, −384 sends −256 and +768 sends +256. A positive
    // value that is not a multiple of 3 loses its remainder, so 769 also sends 256.
    return Value < 0 ? Value * Scale->Divisor / 3 : Value / 3;
}

static LONG ClampToLong(_In_ LONGLONG Value)
{
    if (Value > MAXLONG) {
        return MAXLONG;
    }
    // Keeps a scaled level from landing on the minimum code, which GetCur and SetCur pass through
    // untouched. A level beyond the LONG range sticks at the nearest end instead of wrapping.
    if (Value < MINLONG + 1) {
        return MINLONG + 1;     // 0x80000000 is the minimum's code
    }
    return LONG(Value);
}

//
// CScaledFeatureUnit
//

CScaledFeatureUnit::CScaledFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1FeatureUnit(UnknownOuter, Id, FAMILY_A_OBJECT_TAG),
      m_Scale(&g_Scale)
{
}

// The scale is held by pointer and never copied, so it must outlive the unit, as the statics above
// do.
CScaledFeatureUnit::CScaledFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                       _In_ const FAMILY_A_SCALE *Scale)
    : CUac1FeatureUnit(UnknownOuter, Id, FAMILY_A_OBJECT_TAG),
      m_Scale(Scale)
{
}

STDMETHODIMP_(NTSTATUS) CScaledFeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                   _Out_ PLONG Value)
{
    PAGED_CODE();

    // The base reads into a local, so Value is written only on success. The minimum code and tone
    // levels pass through unscaled. Example with g_Scale: −0x10000 (−1 dB) reads as −0x18000 (−1.5
    // dB).
    LONG value = 0;
    NTSTATUS status = CUac1FeatureUnit::GetCur(ControlSelector, Channel, &value);
    if (NT_SUCCESS(status)) {
        if (value != MINIMUM_LEVEL_CODE && !IsToneLevel(ControlSelector)) {
            value = ClampToLong(ScaleRead(value, m_Scale));
        }
        *Value = value;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CScaledFeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, LONG Value)
{
    PAGED_CODE();

    // The base receives the device's value, not the caller's. Example with g_FineScale: −0x18000
    // (−1.5 dB) is sent as −0x40000 (−4 dB), and +0x30000 (3 dB) as +0x10000.
    if (Value != MINIMUM_LEVEL_CODE && !IsToneLevel(ControlSelector)) {
        Value = ClampToLong(ScaleWrite(Value, m_Scale));
    }
    return CUac1FeatureUnit::SetCur(ControlSelector, Channel, Value);
}

//
// The class unit reads the range on the first channel that has the control; the maximum loses
// its low bits on the device's scale before both ends are scaled.
//
STDMETHODIMP_(NTSTATUS) CScaledFeatureUnit::GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                                     _Out_ PLONG Minimum, _Out_ PLONG Resolution)
{
    PAGED_CODE();

    LONG maximum, minimum, resolution;
    NTSTATUS status = CUac1FeatureUnit::GetRange(ControlSelector, &maximum, &minimum, &resolution);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (IsToneLevel(ControlSelector)) {
        *Maximum = maximum;
        *Minimum = minimum;
        *Resolution = resolution;
        return STATUS_SUCCESS;
    }

    // Back to the device's 1/256 dB: the class gives them as exact multiples of 256.
    LONG top = (maximum / WIRE_TO_LEVEL) & ~LONG(m_Scale->MaximumClearBits);
    // The multiplies below turn each scaled end back into 16.16. The class's resolution is dropped
    // for the fixed SCALED_RESOLUTION, whatever the unit's scale.
    LONG bottom = minimum / WIRE_TO_LEVEL;
    *Maximum = LONG(ScaleRead(top, m_Scale) * WIRE_TO_LEVEL);
    *Minimum = LONG(ScaleRead(bottom, m_Scale) * WIRE_TO_LEVEL);
    *Resolution = SCALED_RESOLUTION;
    return STATUS_SUCCESS;
}

//
// COverrideMuteFeatureUnit
//

COverrideMuteFeatureUnit::COverrideMuteFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CScaledFeatureUnit(UnknownOuter, Id),
      m_Override(0),
      m_LastMute(0)
{
}

STDMETHODIMP_(NTSTATUS) COverrideMuteFeatureUnit::NonDelegatingQueryInterface(REFIID Interface,
                                                                              PVOID *Object)
{
    // IMuteOverride is answered here with a reference added; any other interface, or a NULL
    // Object, goes to the scaled unit.
    if (Object && IsEqualGUID(Interface, IID_IMuteOverride)) {
        *Object = PVOID(static_cast<IMuteOverride *>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CScaledFeatureUnit::NonDelegatingQueryInterface(Interface, Object);
}

STDMETHODIMP_(NTSTATUS) COverrideMuteFeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                         _Out_ PBYTE Value)
{
    PAGED_CODE();

    if (ControlSelector != UAC_CONTROL_MUTE) {
        return CScaledFeatureUnit::GetCur(ControlSelector, Channel, Value);
    }
    // Mute is taken only on channel 0; other channels fail rather than reach the device.
    if (Channel != 0 || !Value) {
        return STATUS_INVALID_PARAMETER;
    }

    // The lock keeps m_LastMute in step with SetCur and SetMuteOverride. Here it records what the
    // device reports, which reflects any override in force.
    m_MuteLock.Lock();
    NTSTATUS status = CScaledFeatureUnit::GetCur(ControlSelector, Channel, Value);
    if (NT_SUCCESS(status)) {
        m_LastMute = *Value;
    }
    m_MuteLock.Unlock();
    return status;
}

STDMETHODIMP_(NTSTATUS) COverrideMuteFeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel,
                                                         BYTE Value)
{
    PAGED_CODE();

    if (ControlSelector != UAC_CONTROL_MUTE) {
        return CScaledFeatureUnit::SetCur(ControlSelector, Channel, Value);
    }
    if (Channel != 0) {
        return STATUS_INVALID_PARAMETER;
    }

    m_MuteLock.Lock();
    // m_LastMute keeps the caller's own value while the device gets it ORed with the override.
    // Example: with the override at 1, a caller unmuting with 0 leaves the device muted and
    // m_LastMute at 0, so clearing the override later unmutes.
    m_LastMute = Value;
    NTSTATUS status = CScaledFeatureUnit::SetCur(ControlSelector, Channel, BYTE(Value | m_Override));
    m_MuteLock.Unlock();
    return status;
}

STDMETHODIMP_(NTSTATUS) COverrideMuteFeatureUnit::SetMuteOverride(_In_ BYTE Override)
{
    PAGED_CODE();

    m_MuteLock.Lock();
    m_Override = Override;
    // Resends the combined mute on channel 0 at once, through the scaled unit's SetCur rather than
    // this class's, so m_LastMute is kept as it was.
    NTSTATUS status = CScaledFeatureUnit::SetCur(UAC_CONTROL_MUTE, 0, BYTE(m_LastMute | m_Override));
    m_MuteLock.Unlock();
    return status;
}

//
// CFineScaledFeatureUnit and its two variants
//

CFineScaledFeatureUnit::CFineScaledFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CScaledFeatureUnit(UnknownOuter, Id, &g_FineScale)
{
}

// The persistent switch in place of mute, then the volume node.
static const FEATURE_NODE g_SwitchUnitNodes[] = {
    {UAC_CONTROL_MUTE, NewUnitNode<CPersistentSwitchNode>, BindFeatureBool<CPersistentSwitchNode>},
    {UAC_CONTROL_VOLUME, NewUnitNode<CUacVolumeControl>, BindFeatureLevel<CUacVolumeControl>},
};

CFineScaledSwitchFeatureUnit::CFineScaledSwitchFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFineScaledFeatureUnit(UnknownOuter, Id)
{
}

NTSTATUS CFineScaledSwitchFeatureUnit::InitFeatureUnitWithFunction(_In_ PVOID Descriptor,
                                                                   _In_ CUac1FamilyAFunction *Function)
{
    PAGED_CODE();

    return InitFamilyAUnit(this, Descriptor, Function);
}

NTSTATUS CFineScaledSwitchFeatureUnit::ReadUnitState()
{
    return STATUS_SUCCESS;
}

NTSTATUS CFineScaledSwitchFeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // This list takes the place of the class unit's own node building.
    return BuildFeatureNodes(AudioFunction, g_SwitchUnitNodes, RTL_NUMBER_OF(g_SwitchUnitNodes));
}

CFineScaledRegisterFeatureUnit::CFineScaledRegisterFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter,
                                                               _In_ ULONG Id)
    : CFineScaledFeatureUnit(UnknownOuter, Id),
      m_Function(NULL)
{
}

NTSTATUS CFineScaledRegisterFeatureUnit::InitFromDescriptor(_In_ PVOID Descriptor,
                                                            _In_ CUac1FamilyAFunction *Function)
{
    PAGED_CODE();

    // Stored before the initialisation and kept even if it fails, so that BuildNodes can hand it
    // to the register switch node.
    m_Function = Function;
    return InitFamilyAUnit(this, Descriptor, Function);
}

NTSTATUS CFineScaledRegisterFeatureUnit::ReadUnitState()
{
    return STATUS_SUCCESS;
}

// The class unit's nodes, then the register switch with the next id; a switch that cannot be
// made is skipped as every optional node is.
NTSTATUS CFineScaledRegisterFeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = CFineScaledFeatureUnit::BuildNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        status = BuildNode(AudioFunction, NewUnitNode<CRegisterSwitchNode>, CRegisterSwitchNode::Bind,
                           m_Function, FALSE);
    }
    return status;
}

//
// CGainNodeFeatureUnit
//

static const FEATURE_NODE g_GainUnitNodes[] = {
    {UAC_CONTROL_MUTE, NewUnitNode<CSoftwareMuteNodeEx>, BindFeatureBool<CSoftwareMuteNodeEx>},
};

// Derives straight from the class unit, not the scaled one, so its levels pass unscaled.
CGainNodeFeatureUnit::CGainNodeFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1FeatureUnit(UnknownOuter, Id, FAMILY_A_OBJECT_TAG)
{
}

NTSTATUS CGainNodeFeatureUnit::InitFeatureUnitWithFunction(_In_ PVOID Descriptor,
                                                           _In_ CUac1FamilyAFunction *Function)
{
    PAGED_CODE();

    return InitFamilyAUnit(this, Descriptor, Function);
}

NTSTATUS CGainNodeFeatureUnit::ReadUnitState()
{
    return STATUS_SUCCESS;
}

NTSTATUS CGainNodeFeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // The list holds only mute, so this unit builds no volume node through it.
    return BuildFeatureNodes(AudioFunction, g_GainUnitNodes, RTL_NUMBER_OF(g_GainUnitNodes));
}

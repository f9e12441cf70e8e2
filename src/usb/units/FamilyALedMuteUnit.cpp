//
// FamilyALedMuteUnit.cpp: CLedMuteFeatureUnit, unit 13 of the family-A chip: its volume table,
// its mute LED and its software nodes.
//

#include "usb/units/FamilyAFeatureUnits.h"
#include "usb/units/FamilyASoftwareNodes.h"
#include "usb/units/FamilyASwitchNodes.h"
#include "usb/units/UacFeatureNodes.h"
#include "usb/units/WireLevels.h"
#include "usb/function/Uac1FamilyAFunction.h"
#include "config/Settings.h"

#include <usbaudio.h>

#define NEED_MUTE_LED_VALUE         TEXT("NeedMuteLED")
#define REVERSE_MUTE_LED_VALUE      TEXT("ReverseMuteLED")

#define MINIMUM_WIRE_LEVEL          USHORT(0x8000)
#define LED_UNIT_RANGE_CHANNEL      1
#define LED_UNIT_RESOLUTION         LONG(0x4000)        // 0.25 dB
#define WIRE_LEVEL_BYTES            2
#define WIRE_TO_LEVEL               256                 // 1/256 dB to 16.16 dB
#define MINIMUM_TABLE_MODEL         (-32768)            // -128 dB, the last row

//
// The volume table, both columns in 1/256 dB: the level the model shows, and the device's value
// for it. The device column is whole decibels from 0 to -36 dB, then -38 dB twice.
//
typedef struct _LED_UNIT_ROW
{
    SHORT Model;
    SHORT Device;
} LED_UNIT_ROW;

static const LED_UNIT_ROW g_VolumeTable[] = {
    {0, 0},          {-62, -256},     {-128, -512},    {-192, -768},    {-263, -1024},
    {-331, -1280},   {-402, -1536},   {-477, -1792},   {-556, -2048},   {-638, -2304},
    {-717, -2560},   {-804, -2816},   {-894, -3072},   {-989, -3328},   {-1088, -3584},
    {-1188, -3840},  {-1298, -4096},  {-1411, -4352},  {-1529, -4608},  {-1657, -4864},
    {-1785, -5120},  {-1920, -5376},  {-2082, -5632},  {-2240, -5888},  {-2420, -6144},
    {-2612, -6400},  {-2816, -6656},  {-3072, -6912},  {-3303, -7168},  {-3584, -7424},
    {-3917, -7680},  {-4301, -7936},  {-4788, -8192},  {-5402, -8448},  {-6221, -8704},
    {-7578, -8960},  {-8500, -9216},  {-8832, -9728},  {-32768, -9728},
};

#define VOLUME_ROWS RTL_NUMBER_OF(g_VolumeTable)

// The first row from 1 on whose device value lies below Device; VOLUME_ROWS when none does.
static ULONG FirstRowBelow(_In_ LONG Device)
{
    ULONG row;
    for (row = 1; row < VOLUME_ROWS; row++) {
        if (g_VolumeTable[row].Device < Device) {
            break;
        }
    }
    return row;
}

// A device value as it reads: the model value of the row before the first row below it.
static LONG DeviceToModel(_In_ LONG Device)
{
    ULONG row = FirstRowBelow(Device);
    return row < VOLUME_ROWS ? g_VolumeTable[row - 1].Model : Device;
}

//
// A model value (1/256 dB, at most 0) as it is sent: the row that equals it, else the row before
// the first row below it. A value beneath the table's -128 dB is the table's last row.
//
static SHORT ModelToDevice(_In_ LONG Model)
{
    if (Model < LONG(MINIMUM_TABLE_MODEL)) {
        Model = MINIMUM_TABLE_MODEL;
    }
    for (ULONG row = 0; row < VOLUME_ROWS; row++) {
        if (g_VolumeTable[row].Model == Model) {
            return g_VolumeTable[row].Device;
        }
        if (g_VolumeTable[row].Model < Model) {
            // Row 0 holds 0, above no value that gets here.
            return g_VolumeTable[row - 1].Device;
        }
    }
    return SHORT(Model);
}

// The software mute and gain nodes, in chain order.
static const FEATURE_NODE g_LedUnitNodes[] = {
    {UAC_CONTROL_MUTE, NewUnitNode<CSoftwareMuteNode>, BindFeatureBool<CSoftwareMuteNode>},
    {UAC_CONTROL_VOLUME, NewUnitNode<CSoftwareGainNode>, CSoftwareGainNode::Bind},
};

CLedMuteFeatureUnit::CLedMuteFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1FeatureUnit(UnknownOuter, Id, FAMILY_A_OBJECT_TAG),
      m_Function(NULL),
      m_NeedLed(0),
      m_ReverseLed(0)
{
}

NTSTATUS CLedMuteFeatureUnit::InitFromDescriptor(_In_ PVOID Descriptor,
                                                 _In_ CUac1FamilyAFunction *Function)
{
    PAGED_CODE();

    m_Function = Function;
    return InitFamilyAUnit(this, Descriptor, Function);
}

//
// The two LED switches, in place of a vendor block. A value that is absent or cannot be read
// leaves its switch at 0.
//
NTSTATUS CLedMuteFeatureUnit::ReadUnitState()
{
    PAGED_CODE();

    PDEVICE_OBJECT deviceObject = m_Function
        ? static_cast<IAudioFunction *>(static_cast<CAudioHal *>(m_Function))->GetDeviceObject()
        : NULL;
    if (deviceObject) {
        BYTE value = 0;
        if (NT_SUCCESS(AccessBinarySetting(deviceObject, SETTINGS_READ, &value, sizeof(value),
                                           NEED_MUTE_LED_VALUE))) {
            m_NeedLed = value;
        }
        value = 0;
        if (NT_SUCCESS(AccessBinarySetting(deviceObject, SETTINGS_READ, &value, sizeof(value),
                                           REVERSE_MUTE_LED_VALUE))) {
            m_ReverseLed = value;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CLedMuteFeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return BuildFeatureNodes(AudioFunction, g_LedUnitNodes, RTL_NUMBER_OF(g_LedUnitNodes));
}

//
// The LED follows a mute the device took: bits 0x30 while muted (unmuted, with the reverse
// switch at 1), else 0x10. The write's own failure is not reported.
//
STDMETHODIMP_(NTSTATUS) CLedMuteFeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value)
{
    PAGED_CODE();

    NTSTATUS status = CUac1FeatureUnit::SetCur(ControlSelector, Channel, Value);
    if (NT_SUCCESS(status) && ControlSelector == UAC_CONTROL_MUTE && m_NeedLed && m_Function) {
        BOOLEAN high = (m_ReverseLed == 1) ? (Value == 0) : (Value != 0);
        m_Function->WriteChipRegister(FAMILY_A_LED_REGISTER,
                                      high ? FAMILY_A_LED_BITS_HIGH : FAMILY_A_LED_BITS_LOW,
                                      FAMILY_A_LED_MASK);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CLedMuteFeatureUnit::GetCur(ULONG ControlSelector, ULONG Channel,
                                                    _Out_ PLONG Value)
{
    PAGED_CODE();

    if (!Value) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsToneLevel(ControlSelector)) {
        return CUac1FeatureUnit::GetCur(ControlSelector, Channel, Value);
    }

    USHORT wire = 0;
    NTSTATUS status = CurRequest(TRUE, ControlSelector, Channel, &wire, WIRE_LEVEL_BYTES);
    if (NT_SUCCESS(status)) {
        *Value = (wire == MINIMUM_WIRE_LEVEL) ? MINIMUM_LEVEL_CODE
                                              : DeviceToModel(SHORT(wire)) * WIRE_TO_LEVEL;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CLedMuteFeatureUnit::SetCur(ULONG ControlSelector, ULONG Channel, LONG Value)
{
    PAGED_CODE();

    if (IsToneLevel(ControlSelector)) {
        return CUac1FeatureUnit::SetCur(ControlSelector, Channel, Value);
    }

    USHORT wire = MINIMUM_WIRE_LEVEL;
    if (Value != MINIMUM_LEVEL_CODE) {
        // The table has no row above 0 dB.
        LONG model = Value >> 8;
        if (model > 0) {
            return STATUS_INVALID_PARAMETER;
        }
        wire = USHORT(ModelToDevice(model));
    }
    return CurRequest(FALSE, ControlSelector, Channel, &wire, WIRE_LEVEL_BYTES);
}

//
// The maximum reads as a current value would; the minimum as the first row below it. Neither is
// written unless the three reads succeed.
//
STDMETHODIMP_(NTSTATUS) CLedMuteFeatureUnit::GetRange(ULONG ControlSelector, _Out_ PLONG Maximum,
                                                      _Out_ PLONG Minimum, _Out_ PLONG Resolution)
{
    PAGED_CODE();

    if (!Maximum || !Minimum || !Resolution) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsToneLevel(ControlSelector)) {
        return CUac1FeatureUnit::GetRange(ControlSelector, Maximum, Minimum, Resolution);
    }
    ULONG count;
    NTSTATUS status = GetChannelCount(ControlSelector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    USHORT wire[3];
    status = ControlRangeRequests(UAC_REQUEST_CLASS, ControlSelector, LED_UNIT_RANGE_CHANNEL, WIRE_LEVEL_BYTES,
                                  wire);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    LONG maximum = DeviceToModel(SHORT(wire[0]));
    LONG minimum = SHORT(wire[1]);
    ULONG row = FirstRowBelow(minimum);
    if (row < VOLUME_ROWS) {
        minimum = g_VolumeTable[row].Model;
    }
    *Maximum = maximum * WIRE_TO_LEVEL;
    *Minimum = minimum * WIRE_TO_LEVEL;
    *Resolution = LED_UNIT_RESOLUTION;
    return STATUS_SUCCESS;
}

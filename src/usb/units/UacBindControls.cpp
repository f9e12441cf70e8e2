//
// UacBindControls.cpp: binding the on/off, level, soft-volume and DSP-switch nodes.
//

#include "usb/units/UacBind.h"
#include "usb/units/UacNodeSettings.h"
#include "usb/units/UacUnitInterfaces.h"
#include "config/Settings.h"
#include "util/FastPow.h"
#include "util/PoolTag.h"

#define SOFT_VOLUME_GAIN_TAG    POOL_TAG('V', 'T', 'a', 'g')

//
// A node is bound before anyone sets its control mode: its values are those of mode 0.
//
#define BIND_CONTROL_MODE       0

// Per channel the cache gets the device's CUR, or 0 when that read fails, after which a value
// saved for mode 0 and that channel takes precedence over it.
NTSTATUS BindBoolNode(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ PTOPOENTITY Unit,
                      _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    // Kept before the query so the unit is recorded even when the bind fails; later sets and
    // refreshes reach the device only through this pointer.
    State->m_Unit = Unit;

    PUACBOOLCONTROL control;
    NTSTATUS status = Unit->QueryInterface(IID_IUacBoolControl, (PVOID *)&control);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG count = 0;
    status = control->GetChannelCount(ControlSelector, &count);
    if (NT_SUCCESS(status)) {
        // The selector is stored only once the channel count is known; if the count fails,
        // Initialize is never called and status carries that error.
        State->m_ControlSelector = ControlSelector;
        status = Node->Initialize(0, count);
    }
    if (NT_SUCCESS(status)) {
        WCHAR prefix[UAC_CHANNEL_PREFIX_CHARS + 1];
        FormatChannelPrefix(prefix, Node->GetId(), BIND_CONTROL_MODE);
        // Set only after Initialize succeeded: SaveChannelValue and the mode switches skip the
        // settings store while m_DeviceObject is NULL.
        State->m_DeviceObject = DeviceObject;

        for (ULONG channel = 0; channel < count; channel++) {
            BYTE value = 0;
            BYTE read;
            if (NT_SUCCESS(control->GetCur(ControlSelector, channel, &read))) {
                value = read;
            }
            AccessIndexedSetting(DeviceObject, SETTINGS_READ, &value, sizeof(value), prefix, channel);
            // The cache alone: nothing goes back to the device.
            Node->CBoolControl::SetValue(channel, value);
        }
    }

    control->Release();
    return status;
}

NTSTATUS BindLevelNode(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ PTOPOENTITY Unit,
                       _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    State->m_Unit = Unit;

    PUACLEVELCONTROL control;
    NTSTATUS status = Unit->QueryInterface(IID_IUacLevelControl, (PVOID *)&control);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG count = 0;
    LONG maximum = 0, minimum = 0, resolution = 0;
    status = control->GetChannelCount(ControlSelector, &count);
    if (NT_SUCCESS(status)) {
        // The range comes back as maximum, minimum, resolution, the order Initialize takes it in;
        // it is not read when the channel count failed.
        status = control->GetRange(ControlSelector, &maximum, &minimum, &resolution);
    }
    if (NT_SUCCESS(status)) {
        State->m_ControlSelector = ControlSelector;
        status = Node->Initialize(0, count, maximum, minimum, resolution);
    }
    if (NT_SUCCESS(status)) {
        WCHAR prefix[UAC_CHANNEL_PREFIX_CHARS + 1];
        FormatChannelPrefix(prefix, Node->GetId(), BIND_CONTROL_MODE);
        State->m_DeviceObject = DeviceObject;

        for (ULONG channel = 0; channel < count; channel++) {
            LONG value = 0;
            LONG read;
            if (NT_SUCCESS(control->GetCur(ControlSelector, channel, &read))) {
                value = read;
            }
            AccessIndexedSetting(DeviceObject, SETTINGS_READ, &value, sizeof(value), prefix, channel);
            Node->CLevelControl::SetLevel(channel, value);
        }
    }

    control->Release();
    return status;
}

// No device interface is asked for: the one channel starts at 0 and only a saved value changes it,
// and m_ControlSelector is left unset.
NTSTATUS BindSingleBoolNode(_In_ CBoolControl *Node, _In_ CUacControlState *State,
                            _In_ PTOPOENTITY Unit, _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    State->m_Unit = Unit;

    NTSTATUS status = Node->Initialize(0, 1);
    if (NT_SUCCESS(status)) {
        WCHAR prefix[UAC_CHANNEL_PREFIX_CHARS + 1];
        FormatChannelPrefix(prefix, Node->GetId(), BIND_CONTROL_MODE);
        State->m_DeviceObject = DeviceObject;

        BYTE value = 0;
        AccessIndexedSetting(DeviceObject, SETTINGS_READ, &value, sizeof(value), prefix, 0);
        Node->CBoolControl::SetValue(0, value);
    }
    return status;
}

NTSTATUS BindSoftVolume(_In_ CUacSoftVolumeControl *Node, _In_ PTOPOENTITY Unit,
                        _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    // The node is first a full level node; if that bind fails, no gain table is made.
    NTSTATUS status = BindLevelNode(Node, Node, Unit, ControlSelector, DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // One gain per entry of m_Values, indices 0 through m_ChannelCount, so a 2-channel node gets 3
    // gains.
    ULONG entries = Node->m_ChannelCount + 1;
    Node->m_Gains = PFLOAT(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(entries) * sizeof(FLOAT),
                                                 SOFT_VOLUME_GAIN_TAG));
    if (!Node->m_Gains) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < entries; i++) {
        // Values are read as decibels in 1/65536 steps: a value of -6*65536 gives 10^(-0.3), about
        // 0.501, and a value of 0 gives 1.0.
        Node->m_Gains[i] = FastPow(10.0f, FLOAT(Node->m_Values[i]) / 65536.0f / 20.0f);
    }
    return STATUS_SUCCESS;
}

NTSTATUS BindDspSwitch(_In_ CUacDspSwitchEntity *Node, _In_ PTOPOENTITY Unit,
                       _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    Node->m_Unit = Unit;
    Node->m_ControlSelector = ControlSelector;

    PUACBOOLCONTROL control;
    NTSTATUS status = Unit->QueryInterface(IID_IUacBoolControl, (PVOID *)&control);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    InterlockedExchange(&Node->m_ChangeFlag, 0);
    InterlockedExchange(&Node->m_PendingFlag, 0);
    Node->m_DeviceObject = DeviceObject;
    Node->m_FadeState = 1;

    WCHAR name[UAC_NODE_VALUE_NAME_CHARS + 1];
    FormatNodeValueName(name, Node->GetId());

    BYTE value = 0;
    BYTE read;
    // Only channel 0 is read; a failed read leaves 0, which a saved value can still replace.
    if (NT_SUCCESS(control->GetCur(ControlSelector, 0, &read))) {
        value = read;
    }
    control->Release();

    // One value under the node's value name, with no mode or channel in it, unlike the per-channel
    // prefix of BindBoolNode.
    AccessBinarySetting(DeviceObject, SETTINGS_READ, &value, sizeof(value), name);
    Node->m_On = value;

    // Initialize runs last, after m_On is set; its status is the bind's result, since failed
    // device or settings reads never fail the bind.
    return Node->Initialize(0);
}

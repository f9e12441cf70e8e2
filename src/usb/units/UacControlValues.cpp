//
// UacControlValues.cpp: sets, control modes, restore and refresh of the on/off and level nodes.
//

#include "usb/units/UacControlValues.h"
#include "usb/units/UacNodes.h"
#include "usb/units/UacNodeSettings.h"
#include "usb/units/UacUnitInterfaces.h"
#include "usb/units/WireLevels.h"
#include "config/Settings.h"
#include "model/ControlChangeMessage.h"


//
// Shared pieces.
//

NTSTATUS QueryUnit(_In_opt_ PTOPOENTITY Unit, _In_ REFIID Interface, _Out_ PVOID *Object)
{
    PAGED_CODE();

    *Object = NULL;
    // A node that was never bound has m_Unit NULL: the caller gets STATUS_INVALID_DEVICE_STATE and
    // a NULL *Object rather than a call through NULL.
    if (!Unit) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return Unit->QueryInterface(Interface, Object);
}

VOID SaveChannelValue(_In_ CUacControlState *State, _In_ ULONG NodeId, _In_ ULONG Mode,
                      _In_ ULONG Channel, _In_reads_bytes_(Length) PVOID Value, _In_ ULONG Length)
{
    PAGED_CODE();

    // A node whose bind did not get past Initialize has no device object, so its values are cached
    // but never saved.
    if (!State->m_DeviceObject) {
        return;
    }
    WCHAR prefix[UAC_CHANNEL_PREFIX_CHARS + 1];
    FormatChannelPrefix(prefix, NodeId, Mode);
    AccessIndexedSetting(State->m_DeviceObject, SETTINGS_WRITE, Value, Length, prefix, Channel);
}

VOID SaveNodeValue(_In_opt_ PDEVICE_OBJECT DeviceObject, _In_ ULONG NodeId,
                   _In_reads_bytes_(Length) PVOID Value, _In_ ULONG Length)
{
    PAGED_CODE();

    if (!DeviceObject) {
        return;
    }
    WCHAR name[UAC_NODE_VALUE_NAME_CHARS + 1];
    FormatNodeValueName(name, NodeId);
    // The single, mode-less value name that BindSelector, BindOutputType and BindDspSwitch read
    // back.
    AccessBinarySetting(DeviceObject, SETTINGS_WRITE, Value, Length, name);
}

VOID PostControlChange(_In_opt_ PCALLBACK_OBJECT CallbackObject, _In_ ULONG NodeId)
{
    PAGED_CODE();

    if (!CallbackObject) {
        return;
    }
    ControlChangeMessage message;
    // Zeroed so every field beyond type, event and entity id is 0; nothing is posted when no
    // callback object was given.
    RtlZeroMemory(&message, sizeof(message));
    message.Type = CONTROL_CHANGE_MESSAGE_TYPE;
    message.Event = CONTROL_CHANGE_EVENT_VALUE;
    message.EntityId = NodeId;
    ExNotifyCallback(CallbackObject, &message, NULL);
}

LONG ClampLevel(_In_ LONG Level, _In_ LONG Minimum, _In_ LONG Maximum)
{
    // Maximum is tested first: with a range of -10 to 5, a level of 8 gives 5 and a level of -20
    // gives -10.
    if (Level > Maximum) {
        return Maximum;
    }
    if (Level < Minimum) {
        return Minimum;
    }
    return Level;
}

//
// The level the device gets: a multiple of the resolution, truncated toward zero. A resolution
// of 0 (or -1, which divides nothing and would overflow on the smallest level) leaves it.
//
static LONG TruncateLevel(LONG Level, LONG Resolution)
{
    if (Resolution == 0 || Resolution == -1) {
        return Level;
    }
    // Division truncates toward zero: -7 with resolution 2 gives -6, and 7 gives 6.
    return (Level / Resolution) * Resolution;
}

//
// On/off nodes.
//

NTSTATUS SetOnOffValue(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ ULONG Channel,
                       _In_ BYTE Value, _In_ UacOnOffSet How)
{
    PAGED_CODE();

    // Channels are checked against GetAllChannelCount, the count the restore and refresh loops
    // also use.
    if (Channel >= Node->GetAllChannelCount()) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = STATUS_SUCCESS;
    // Soft sets touch no device; other sets send CUR first, and only Always still caches and saves
    // the value when the device refused it.
    if (How != UacOnOffSetSoft) {
        PUACBOOLCONTROL control;
        status = QueryUnit(State->m_Unit, IID_IUacBoolControl, (PVOID *)&control);
        if (NT_SUCCESS(status)) {
            status = control->SetCur(State->m_ControlSelector, Channel, Value);
            control->Release();
        }
    }

    if (NT_SUCCESS(status) || How == UacOnOffSetAlways) {
        Node->CBoolControl::SetValue(Channel, Value);
        SaveChannelValue(State, Node->GetId(), Node->GetMode(), Channel, &Value, sizeof(Value));
    }
    // Success whatever the device answered; only a bad channel fails, so a caller cannot tell a
    // refused CUR from an accepted one.
    return STATUS_SUCCESS;
}

NTSTATUS SetOnOffMode(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ ULONG Mode,
                      _In_opt_ PCALLBACK_OBJECT CallbackObject)
{
    PAGED_CODE();

    // The mode changes first; the values below are then loaded from and sent under that mode's
    // prefix, each channel starting from the base's cached value.
    Node->CBoolControl::SetMode(Mode, NULL);

    ULONG count = 0;
    // The status is ignored: a failing count leaves 0, and the change is still posted with nothing
    // loaded.
    Node->GetChannelCount(&count);

    WCHAR prefix[UAC_CHANNEL_PREFIX_CHARS + 1];
    FormatChannelPrefix(prefix, Node->GetId(), Mode);

    for (ULONG channel = 0; channel < count; channel++) {
        BYTE value = 0;
        Node->CBoolControl::GetValue(channel, &value);
        if (State->m_DeviceObject) {
            AccessIndexedSetting(State->m_DeviceObject, SETTINGS_READ, &value, sizeof(value), prefix,
                                 channel);
        }
        Node->CBoolControl::SetValue(channel, value);
        // The qualified call only caches; the unqualified one then passes the value through the
        // node's own SetValue.
        Node->SetValue(channel, value);
    }

    PostControlChange(CallbackObject, Node->GetId());
    return STATUS_SUCCESS;
}

NTSTATUS RestoreOnOffNode(_In_ CBoolControl *Node)
{
    PAGED_CODE();

    // A node with no channels returns STATUS_INVALID_PARAMETER; otherwise the first failing
    // channel stops the loop and its status is returned.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (ULONG channel = 0; channel < Node->GetAllChannelCount(); channel++) {
        BYTE value = 0;
        Node->CBoolControl::GetValue(channel, &value);
        status = Node->SetValue(channel, value);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

NTSTATUS RefreshOnOffNode(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ UacOnOffSet How)
{
    PAGED_CODE();

    if (How == UacOnOffSetSoft) {
        return STATUS_SUCCESS;
    }

    PUACBOOLCONTROL control;
    NTSTATUS status = QueryUnit(State->m_Unit, IID_IUacBoolControl, (PVOID *)&control);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    for (ULONG channel = 0; channel < Node->GetAllChannelCount(); channel++) {
        BYTE value = 0;
        status = control->GetCur(State->m_ControlSelector, channel, &value);
        // A failed read stops the refresh: earlier channels keep their new values, later ones
        // their old.
        if (!NT_SUCCESS(status)) {
            break;
        }
        Node->CBoolControl::SetValue(channel, value);
        SaveChannelValue(State, Node->GetId(), Node->GetMode(), channel, &value, sizeof(value));
    }

    control->Release();
    return status;
}

//
// Level nodes.
//

static VOID CacheLevel(CLevelControl *Node, CUacControlState *State, ULONG Index, LONG Level)
{
    Node->CLevelControl::SetLevel(Index, Level);
    SaveChannelValue(State, Node->GetId(), Node->GetMode(), Index, &Level, sizeof(Level));
}

NTSTATUS SetLevelValue(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ ULONG Index,
                       _In_ LONG Level, _In_ UacLevelSet How)
{
    PAGED_CODE();

    ULONG count = Node->GetAllChannelCount();
    // Index ULONG(-1) means every channel only for a gain-pad set; the check below then tests 0,
    // so a node with no channels refuses even that.
    BOOLEAN everyChannel = (How == UacLevelSetGainPad && Index == ULONG(-1));
    if ((everyChannel ? 0 : Index) >= count) {
        return STATUS_INVALID_PARAMETER;
    }

    LONG maximum = 0, minimum = 0, resolution = 0;
    Node->CLevelControl::GetRange(&maximum, &minimum, &resolution);

    // What is cached, and what the device gets.
    LONG cached;
    LONG sent;
    // For example, with range -100 to 0 and resolution 3, Level 5 caches and sends 0, and Level
    // -50 caches -50 but sends -48; MINIMUM_LEVEL_CODE on a tone caches the code but sends -99,
    // while on a volume both get the code unchanged.
    if (Level == MINIMUM_LEVEL_CODE && How == UacLevelSetVolume) {
        cached = Level;
        sent = Level;
    } else if (Level == MINIMUM_LEVEL_CODE && How == UacLevelSetTone) {
        cached = Level;
        sent = TruncateLevel(minimum, resolution);
    } else {
        cached = (Level == MINIMUM_LEVEL_CODE) ? minimum : ClampLevel(Level, minimum, maximum);
        sent = TruncateLevel(cached, resolution);
    }

    PUACLEVELCONTROL control;
    NTSTATUS status = QueryUnit(State->m_Unit, IID_IUacLevelControl, (PVOID *)&control);
    // Without the unit interface nothing is sent or cached, yet success is returned.
    if (!NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }

    if (!everyChannel) {
        // The cache and the saved value change only when the device accepted the level.
        if (NT_SUCCESS(control->SetCur(State->m_ControlSelector, Index, sent))) {
            CacheLevel(Node, State, Index, cached);
        }
    } else {
        ULONG channel;
        for (channel = 0; channel < count; channel++) {
            if (!NT_SUCCESS(control->SetCur(State->m_ControlSelector, channel, sent))) {
                // A refusal stops the loop: channels before it hold the new level, the rest keep
                // their old one, and the repeat for index 0 below is skipped.
                break;
            }
            CacheLevel(Node, State, channel, cached);
        }
        if (channel == count) {
            CacheLevel(Node, State, 0, cached);
        }
    }

    control->Release();
    return STATUS_SUCCESS;
}

VOID LoadAndSetLevels(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ ULONG Count)
{
    PAGED_CODE();

    WCHAR prefix[UAC_CHANNEL_PREFIX_CHARS + 1];
    // The prefix comes from GetMode, so the node's mode must already be set when this runs.
    FormatChannelPrefix(prefix, Node->GetId(), Node->GetMode());

    for (ULONG channel = 0; channel < Count; channel++) {
        LONG value = 0;
        Node->CLevelControl::GetLevel(channel, &value);
        // Each channel starts from its cached level, which the value saved under that prefix may
        // replace.
        if (State->m_DeviceObject) {
            AccessIndexedSetting(State->m_DeviceObject, SETTINGS_READ, &value, sizeof(value), prefix,
                                 channel);
        }
        Node->CLevelControl::SetLevel(channel, value);
        Node->SetLevel(channel, value);
    }
}

NTSTATUS SetLevelMode(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ ULONG Mode,
                      _In_opt_ PCALLBACK_OBJECT CallbackObject)
{
    PAGED_CODE();

    // Set before LoadAndSetLevels, which reads the mode back through GetMode to choose the
    // settings prefix.
    Node->CLevelControl::SetMode(Mode, NULL);

    ULONG count = 0;
    Node->GetChannelCount(&count);
    LoadAndSetLevels(Node, State, count);

    PostControlChange(CallbackObject, Node->GetId());
    return STATUS_SUCCESS;
}

NTSTATUS RestoreLevelNode(_In_ CLevelControl *Node)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (ULONG channel = 0; channel < Node->GetAllChannelCount(); channel++) {
        LONG value = 0;
        Node->CLevelControl::GetLevel(channel, &value);
        status = Node->SetLevel(channel, value);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

NTSTATUS RefreshLevelNode(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ UacLevelSet How)
{
    PAGED_CODE();

    PUACLEVELCONTROL control;
    NTSTATUS status = QueryUnit(State->m_Unit, IID_IUacLevelControl, (PVOID *)&control);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    LONG maximum = 0, minimum = 0, resolution = 0;
    // Only the resolution is used, to compare a read-back with what SetLevelValue would have sent.
    Node->CLevelControl::GetRange(&maximum, &minimum, &resolution);

    for (ULONG channel = 0; channel < Node->GetAllChannelCount(); channel++) {
        LONG value = 0;
        status = control->GetCur(State->m_ControlSelector, channel, &value);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (How == UacLevelSetVolume) {
            // A channel that reads back what the driver last set ends the refresh: the change
            // came from the driver itself, and status handling posts nothing for it.
            LONG cached = 0;
            Node->CLevelControl::GetLevel(channel, &cached);
            // For example, a cached -50 with resolution 3 was sent as -48: reading -48 stops here
            // with nothing cached for this or later channels, while reading -40 caches and saves
            // -40.
            if (value == TruncateLevel(cached, resolution)) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
        }
        CacheLevel(Node, State, channel, value);
    }

    control->Release();
    return status;
}

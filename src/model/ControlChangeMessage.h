//
// ControlChangeMessage.h: the record posted on an audio function's callback object when the value
// of a control changes. It is the first argument of ExNotifyCallback; the second is NULL.
//
#pragma once

#include <wdm.h>

#define CONTROL_CHANGE_MESSAGE_TYPE   1     // the only message type
#define CONTROL_CHANGE_EVENT_VALUE    1     // a control value changed

typedef struct _ControlChangeMessage {
    ULONG Type;         // CONTROL_CHANGE_MESSAGE_TYPE
    ULONG Event;        // CONTROL_CHANGE_EVENT_VALUE
    ULONG EntityId;     // ITopoEntity::GetId of the changed control
    ULONG Reserved;     // not read
    ULONGLONG Zero;     // always 0
} ControlChangeMessage, *PCONTROLCHANGEMESSAGE;

static_assert(sizeof(ControlChangeMessage) == 24, "ControlChangeMessage layout");
static_assert(offsetof(ControlChangeMessage, EntityId) == 8, "entity id at byte 8");
static_assert(offsetof(ControlChangeMessage, Zero) == 16, "64-bit zero at byte 16");

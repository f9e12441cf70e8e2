//
// ControlChangeEvents.cpp
//
// KSEVENT_CONTROL_CHANGE on the topology filter's nodes: the event item's handler, and the
// callback through which the audio function's control changes become events on the node of the
// changed entity.
//
#include "ks/MiniportTopology.h"
#include "ks/TopologyHandlers.h"

#include <ksmedia.h>

//
// Non-paged; takes no lock. PortCls takes an entry off its list by itself.
//
NTSTATUS ControlChangeEventHandler(_In_ PPCEVENT_REQUEST EventRequest)
{
    PCMINIPORTTOPOLOGY miniport = static_cast<PCMINIPORTTOPOLOGY>(PMINIPORTTOPOLOGY(EventRequest->MajorTarget));

    if (EventRequest->Node >= miniport->GetNodeCount()) {
        return STATUS_INVALID_PARAMETER;
    }

    switch (EventRequest->Verb) {
    case PCEVENT_VERB_ADD:
        if (EventRequest->EventEntry == NULL || miniport->GetPortEvents() == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        miniport->GetPortEvents()->AddEventToEventList(EventRequest->EventEntry);
        return STATUS_SUCCESS;

    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;

    default:
        return STATUS_INVALID_PARAMETER;
    }
}

//
// Registered on the audio function's callback object; Argument1 is a ControlChangeMessage.
// Non-paged, but what it calls is pageable: messages come at PASSIVE_LEVEL.
//
VOID CMiniportTopology::OnControlChange(_In_opt_ PVOID CallbackContext,
                                        _In_opt_ PVOID Argument1,
                                        _In_opt_ PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Argument2);

    PCMINIPORTTOPOLOGY miniport = static_cast<PCMINIPORTTOPOLOGY>(CallbackContext);
    if (miniport == NULL || Argument1 == NULL) {
        return;
    }
    miniport->GenerateControlChangeEvent(static_cast<const ControlChangeMessage *>(Argument1));
}

//
// A value change of a node's entity becomes KSEVENT_CONTROL_CHANGE on that node. The message
// names an entity; the event names its node index. Other messages, and entities that are not
// nodes, are ignored.
//
VOID CMiniportTopology::GenerateControlChangeEvent(_In_ const ControlChangeMessage *Message)
{
    PAGED_CODE();

    if (Message->Type != CONTROL_CHANGE_MESSAGE_TYPE || Message->Event != CONTROL_CHANGE_EVENT_VALUE ||
        m_PortEvents == NULL) {
        return;
    }

    PTOPOLOGY_NODE_ENTRY node = FindNodeByEntityId(Message->EntityId);
    if (node == NULL) {
        return;
    }

    GUID eventSet = KSEVENTSETID_AudioControlChange;
    m_PortEvents->GenerateEventList(&eventSet, KSEVENT_CONTROL_CHANGE, FALSE, 0xFFFFFFFF, TRUE,
                                    node->NodeIndex);
}

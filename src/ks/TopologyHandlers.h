//
// TopologyHandlers.h: the property and event handlers of the topology filter and its nodes.
// Every request's major target is the topology miniport. The property handlers are pageable and
// take no lock: PortCls serialises one filter's requests at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>

// Node properties.
NTSTATUS LevelHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS BoolHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS MuxHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS DevSpecificHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS NodeClassHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);

// Filter and pin properties.
NTSTATUS VersionHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS JackHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PrivateJackHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PinFeatureRecordHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);

// KSEVENT_CONTROL_CHANGE on a node (non-paged).
NTSTATUS ControlChangeEventHandler(_In_ PPCEVENT_REQUEST EventRequest);

//
// TopologyHandlers.cpp: the property handlers of the topology filter and its nodes.
//
// The requests do not reach the entities yet: every handler answers STATUS_NOT_IMPLEMENTED.
//
#include "ks/TopologyHandlers.h"

NTSTATUS LevelHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS BoolHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MuxHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS DevSpecificHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NodeClassHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS VersionHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS JackHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PrivateJackHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PinFeatureRecordHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PropertyRequest);

    return STATUS_NOT_IMPLEMENTED;
}

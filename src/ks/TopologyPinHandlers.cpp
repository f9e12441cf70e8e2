//
// TopologyPinHandlers.cpp: the filter-level properties of the topology filter: the interface
// version, and per pin its jack descriptions and its terminal's feature record.
//
// A pin request's instance data starts with the pin id (KSP_PIN); a pin id is a position in the
// filter's pin list.
//
#include "ks/TopologyGuids.h"
#include "ks/TopologyHandlers.h"
#include "ks/TopologyProperty.h"
#include "model/ITerminal.h"
#include "model/JackDescriptionRecord.h"

#include <ksmedia.h>

NTSTATUS VersionHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (!IsRequestFor(PropertyRequest, KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_VERSION) ||
        PropertyRequest->Verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!ValueHolds(PropertyRequest, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    AnswerUlong(PropertyRequest, TOPOLOGY_INTERFACE_VERSION);
    return STATUS_SUCCESS;
}

//
// The pin the request names: its id is below the pin count and the pin has an entry.
//
static NTSTATUS GetRequestPin(_In_ PPCPROPERTY_REQUEST PropertyRequest, _Out_ PTOPOLOGY_PIN_ENTRY *Pin)
{
    PAGED_CODE();

    ULONG pinId;
    *Pin = NULL;
    if (!ReadInstanceUlong(PropertyRequest, 0, &pinId)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    *Pin = TopologyMiniportOf(PropertyRequest)->GetPinEntry(pinId);
    if (*Pin == NULL || (*Pin)->Entity == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

//
// The basic support of the pin properties: readable, with no type of their own.
//
static NTSTATUS AnswerPinBasicSupport(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (!ValueHolds(PropertyRequest, sizeof(ULONG))) {
        PropertyRequest->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!ValueHolds(PropertyRequest, sizeof(KSPROPERTY_DESCRIPTION))) {
        AnswerUlong(PropertyRequest, TOPOLOGY_ACCESS_GET);
        return STATUS_SUCCESS;
    }
    PKSPROPERTY_DESCRIPTION description = PKSPROPERTY_DESCRIPTION(PropertyRequest->Value);
    RtlZeroMemory(description, sizeof(KSPROPERTY_DESCRIPTION));
    description->AccessFlags = TOPOLOGY_ACCESS_GET;
    description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

//
// What every pin property checks first. Basic support is answered here; a GET gets the terminal
// of the request's pin in *Terminal, which the caller releases. When *Terminal is NULL the
// returned status is the answer. A pin whose entity is not a terminal answers size 0.
//
static NTSTATUS GetPinTerminal(_In_ PPCPROPERTY_REQUEST PropertyRequest, _Out_ PTERMINAL *Terminal)
{
    PAGED_CODE();

    *Terminal = NULL;
    PTOPOLOGY_PIN_ENTRY pin;
    NTSTATUS ntStatus = GetRequestPin(PropertyRequest, &pin);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        return AnswerPinBasicSupport(PropertyRequest);
    }
    if (PropertyRequest->Verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ntStatus = pin->Entity->QueryInterface(IID_ITerminal, (PVOID *)Terminal);
    if (!NT_SUCCESS(ntStatus)) {
        *Terminal = NULL;
        PropertyRequest->ValueSize = 0;
    }
    return ntStatus;
}

//
// KSPROPERTY_JACK_DESCRIPTION (Description2 FALSE) or KSPROPERTY_JACK_DESCRIPTION2 of the
// request's pin: a KSMULTIPLE_ITEM with one entry per jack of its terminal.
//
static NTSTATUS AnswerJacks(_In_ PPCPROPERTY_REQUEST PropertyRequest, BOOLEAN Description2)
{
    PAGED_CODE();

    PTERMINAL terminal;
    NTSTATUS ntStatus = GetPinTerminal(PropertyRequest, &terminal);
    if (terminal == NULL) {
        return ntStatus;
    }

    PJACK_DESCRIPTION_RECORD records = NULL;
    ULONG jackCount = 0;
    ntStatus = terminal->GetJackCount(&jackCount, 0);
    if (!NT_SUCCESS(ntStatus)) {
        goto Exit;
    }
    if (jackCount == 0) {
        ntStatus = STATUS_INVALID_DEVICE_REQUEST;
        goto Exit;
    }

    {
        ULONGLONG entrySize = Description2 ? sizeof(KSJACK_DESCRIPTION2) : sizeof(KSJACK_DESCRIPTION);
        ULONGLONG needed = sizeof(KSMULTIPLE_ITEM) + entrySize * jackCount;
        ULONGLONG recordsSize = ULONGLONG(sizeof(JackDescriptionRecord)) * jackCount;
        ntStatus = CheckAnswerSize(PropertyRequest, needed);
        if (ntStatus != STATUS_SUCCESS) {
            goto Exit;
        }
        if (recordsSize > MAXULONG) {
            ntStatus = STATUS_INVALID_PARAMETER;
            goto Exit;
        }

        records = PJACK_DESCRIPTION_RECORD(ExAllocatePoolWithTag(PagedPool, SIZE_T(recordsSize),
                                                                 TOPOLOGY_SCRATCH_TAG));
        if (records == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        RtlZeroMemory(records, SIZE_T(recordsSize));
        ntStatus = terminal->GetJackDescriptions(ULONG(recordsSize), records, 0);
        if (!NT_SUCCESS(ntStatus)) {
            goto Exit;
        }

        PKSMULTIPLE_ITEM item = PKSMULTIPLE_ITEM(PropertyRequest->Value);
        item->Size = ULONG(needed);
        item->Count = jackCount;
        if (Description2) {
            PKSJACK_DESCRIPTION2 jack = PKSJACK_DESCRIPTION2(item + 1);
            for (ULONG i = 0; i < jackCount; i++) {
                jack[i].DeviceStateInfo = 0;
                jack[i].JackCapabilities =
                    (records[i].Capabilities & 1) ? 0 : JACKDESC2_PRESENCE_DETECT_CAPABILITY;
            }
        } else {
            PKSJACK_DESCRIPTION jack = PKSJACK_DESCRIPTION(item + 1);
            for (ULONG i = 0; i < jackCount; i++) {
                // The record starts with the six fields of KSJACK_DESCRIPTION.
                RtlCopyMemory(&jack[i], &records[i], offsetof(JackDescriptionRecord, Capabilities));
                jack[i].IsConnected = BOOL(records[i].IsConnected);
            }
        }
        PropertyRequest->ValueSize = ULONG(needed);
    }

Exit:
    if (records != NULL) {
        ExFreePoolWithTag(records, TOPOLOGY_SCRATCH_TAG);
    }
    terminal->Release();
    return ntStatus;
}

NTSTATUS JackHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (IsRequestFor(PropertyRequest, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION)) {
        return AnswerJacks(PropertyRequest, FALSE);
    }
    if (IsRequestFor(PropertyRequest, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2)) {
        return AnswerJacks(PropertyRequest, TRUE);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

//
// The private jack property answers as KSPROPERTY_JACK_DESCRIPTION.
//
NTSTATUS PrivateJackHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (!IsRequestFor(PropertyRequest, KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_JACKS)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return AnswerJacks(PropertyRequest, FALSE);
}

//
// The 32-byte EngineInfo of the pin's terminal.
//
NTSTATUS PinFeatureRecordHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (!IsRequestFor(PropertyRequest, KSPROPSETID_PinFeatureRecord, KSPROPERTY_PINFEATURERECORD_ENGINE_INFO)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PTERMINAL terminal;
    NTSTATUS ntStatus = GetPinTerminal(PropertyRequest, &terminal);
    if (terminal == NULL) {
        return ntStatus;
    }
    ntStatus = CheckAnswerSize(PropertyRequest, sizeof(EngineInfo));
    if (ntStatus == STATUS_SUCCESS) {
        EngineInfo *record = (EngineInfo *)PropertyRequest->Value;
        RtlZeroMemory(record, sizeof(EngineInfo));
        ntStatus = terminal->GetFeatureRecord(record);
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = sizeof(EngineInfo);
        }
    }
    terminal->Release();
    return ntStatus;
}

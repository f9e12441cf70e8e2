//
// AudioControlWalk.cpp: the walk over the class-specific AudioControl descriptors that every
// class version's parser runs with its own table of unit classes, and the linking of the units'
// nodes into the function's signal graph.
//
// The descriptors come from the device: every length is checked against the bytes left before
// anything behind it is read, and each unit class refuses a descriptor shorter than it reads.
//

#include "usb/function/UsbAudioFunction.h"
#include "model/EntityGraph.h"
#include "usb/units/UacUnit.h"

#include <usbaudio.h>

#define CLASS_DESCRIPTOR_HEADER     3       // bLength, bDescriptorType, bDescriptorSubtype

const AUDIO_CONTROL_UNIT_CLASS *FindAudioControlUnitClass(
    _In_reads_(Count) const AUDIO_CONTROL_UNIT_CLASS *Classes, _In_ ULONG Count, _In_ UCHAR Subtype)
{
    PAGED_CODE();

    for (ULONG i = 0; i < Count; i++)
    {
        if (Classes[i].Subtype == Subtype)
        {
            return &Classes[i];
        }
    }
    return NULL;
}

//
// Builds one unit from its descriptor and, once it initialised, keeps it in the unit list.
//
NTSTATUS CUsbAudioFunction::AddAudioControlUnit(_In_ const AUDIO_CONTROL_UNIT_CLASS *Class,
                                                _Inout_ PUCHAR Descriptor)
{
    PAGED_CODE();

    if (Class->Prepare)
    {
        Class->Prepare(m_VendorId, Descriptor);
    }

    CUacUnit *unit = Class->NewUnit(Descriptor, ULONG(m_UnitList->GetCount()));
    if (unit == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The construction reference; the unit list takes its own.
    unit->AddRef();
    PUNKNOWN owner = PUNKNOWN(static_cast<IAudioFunction *>(this));
    NTSTATUS ntStatus = Class->Init ? Class->Init(unit, Descriptor, owner, this)
                                    : unit->InitFromDescriptor(Descriptor, owner, this);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = AddEntity(static_cast<ITopoEntity *>(unit));
    }
    unit->Release();
    return ntStatus;
}

//
// The source units of a unit that is linked: one that has nodes and 1 to 9 sources, each naming a
// unit of the list. A source that names none leaves the unit unlinked, as more sources do: its
// first node keeps the sources it was built with, rather than naming an unrelated node.
//
BOOLEAN CUsbAudioFunction::FindLinkedSources(_In_ ITopoEntity *Unit, _Out_ PULONG Count,
                                             _Out_writes_(AC_MAX_LINKED_SOURCES) ITopoEntity **Sources)
{
    PAGED_CODE();

    *Count = 0;

    ULONG outputNode;
    ULONG count = Unit->GetSourceCount();
    CUacUnit *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(Unit));
    if (!NT_SUCCESS(unit->GetOutputNodeId(&outputNode)) || count < 1 || count > AC_MAX_LINKED_SOURCES)
    {
        return FALSE;
    }

    ULONG ids[AC_MAX_LINKED_SOURCES];
    if (!NT_SUCCESS(Unit->GetSourceIds(&count, ids)))
    {
        return FALSE;
    }
    for (ULONG i = 0; i < count; i++)
    {
        if (!NT_SUCCESS(FindEntityById(ids[i], &Sources[i])))
        {
            return FALSE;
        }
    }
    *Count = count;
    return TRUE;
}

//
// Each linked unit's first node takes the output nodes of its source units.
//
VOID CUsbAudioFunction::LinkUnits()
{
    PAGED_CODE();

    ULONG unitCount = GetUnitCount();
    for (ULONG index = 0; index < unitCount; index++)
    {
        ITopoEntity *unit;
        ITopoEntity *sources[AC_MAX_LINKED_SOURCES];
        ULONG count;
        if (!NT_SUCCESS(GetUnit(index, &unit)) || !FindLinkedSources(unit, &count, sources))
        {
            continue;
        }

        ULONG ids[AC_MAX_LINKED_SOURCES];
        for (ULONG i = 0; i < count; i++)
        {
            // A source unit without nodes leaves the entry as it is.
            ids[i] = sources[i]->GetId();
            static_cast<CUacUnit *>(static_cast<CTopoEntity *>(sources[i]))->GetOutputNodeId(&ids[i]);
        }
        static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit))->SetInputSources(count, ids);
    }
}

//
// The links as a graph of units: a node cycle needs a unit cycle, since within a unit every node
// is fed by an earlier one.
//
ULONG CUsbAudioFunction::LinkedSourceCount(_In_ PVOID Context, _In_ ULONG Index)
{
    PAGED_CODE();

    CUsbAudioFunction *function = (CUsbAudioFunction *)Context;
    ITopoEntity *unit;
    ITopoEntity *sources[AC_MAX_LINKED_SOURCES];
    ULONG count = 0;
    if (NT_SUCCESS(function->GetUnit(Index, &unit)))
    {
        function->FindLinkedSources(unit, &count, sources);
    }
    return count;
}

LONG CUsbAudioFunction::LinkedSource(_In_ PVOID Context, _In_ ULONG Index, _In_ ULONG Source)
{
    PAGED_CODE();

    CUsbAudioFunction *function = (CUsbAudioFunction *)Context;
    ITopoEntity *unit;
    ITopoEntity *sources[AC_MAX_LINKED_SOURCES];
    ULONG count = 0;
    if (!NT_SUCCESS(function->GetUnit(Index, &unit)) ||
        !function->FindLinkedSources(unit, &count, sources) || Source >= count)
    {
        return -1;
    }
    ULONG unitCount = function->GetUnitCount();
    for (ULONG i = 0; i < unitCount; i++)
    {
        ITopoEntity *candidate;
        if (NT_SUCCESS(function->GetUnit(i, &candidate)) && candidate == sources[Source])
        {
            return LONG(i);
        }
    }
    return -1;
}

NTSTATUS CUsbAudioFunction::CheckUnitLinks()
{
    PAGED_CODE();

    BOOLEAN cyclic = FALSE;
    NTSTATUS ntStatus = FindSourceCycle(GetUnitCount(), LinkedSourceCount, LinkedSource, this, &cyclic);
    if (NT_SUCCESS(ntStatus) && cyclic)
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    return ntStatus;
}

//
// The walk is bounded by Length, the bytes of the stored configuration descriptor from the
// interface on; the header's own total length is not trusted. It ends at the first descriptor
// that is not class-specific. A subtype the table does not list ends it with
// STATUS_UNSUCCESSFUL. Units already added when the walk fails stay in the unit list and go with
// the function. After a whole walk the units are linked; links that lead back to a unit are
// refused with STATUS_UNSUCCESSFUL.
//
NTSTATUS CUsbAudioFunction::WalkAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                             _In_ ULONG Length, _In_ UCHAR Protocol,
                                             _In_reads_(ClassCount) const AUDIO_CONTROL_UNIT_CLASS *Classes,
                                             _In_ ULONG ClassCount)
{
    PAGED_CODE();

    if (ControlInterface == NULL || Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        ControlInterface->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
        ControlInterface->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOCONTROL ||
        ControlInterface->bInterfaceProtocol != Protocol)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_UnitList == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    PUCHAR descriptor = PUCHAR(ControlInterface) + sizeof(USB_INTERFACE_DESCRIPTOR);
    ULONG left = Length - sizeof(USB_INTERFACE_DESCRIPTOR);
    NTSTATUS ntStatus = STATUS_SUCCESS;

    while (left != 0 && NT_SUCCESS(ntStatus))
    {
        // A length below the type's place could never advance the walk.
        ULONG length = descriptor[0];
        if (length < 2 || length > left)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
            break;
        }
        if (descriptor[1] != USB_AUDIO_CS_INTERFACE)
        {
            break;
        }
        if (length < CLASS_DESCRIPTOR_HEADER)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
            break;
        }

        UCHAR subtype = descriptor[2];
        if (subtype != USB_AUDIO_AC_HEADER)
        {
            const AUDIO_CONTROL_UNIT_CLASS *unitClass = FindAudioControlUnitClass(Classes, ClassCount, subtype);
            ntStatus = unitClass ? AddAudioControlUnit(unitClass, descriptor) : STATUS_UNSUCCESSFUL;
        }

        descriptor += length;
        left -= length;
    }

    if (NT_SUCCESS(ntStatus))
    {
        LinkUnits();
        ntStatus = CheckUnitLinks();
    }
    return ntStatus;
}

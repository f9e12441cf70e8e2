//
// Uac1AudioControlParser.cpp: CUsbAudioFunction::ParseAudioControl: the class-specific
// AudioControl descriptors of a class 1.0 function become unit objects, and the units' nodes are
// linked into the function's signal graph.
//
// The descriptors come from the device: every length is checked against the bytes left before
// anything behind it is read, and each unit class refuses a descriptor shorter than it reads.
//

#include "usb/function/UsbAudioFunction.h"
#include "config/BuildConfig.h"
#include "model/EntityGraph.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1MixerUnit.h"
#include "usb/units/Uac1OutputTerminal.h"
#include "usb/units/Uac1SelectorUnit.h"

#include <usbaudio.h>

#define CLASS_DESCRIPTOR_HEADER     3       // bLength, bDescriptorType, bDescriptorSubtype
#define TERMINAL_ID                 3       // bTerminalID
#define TERMINAL_TYPE               4       // wTerminalType

//
// The build's one rewrite of an output terminal's type, made in the stored configuration
// descriptor before the terminal reads it, and only inside a descriptor its class will accept.
//
static VOID RewriteOutputTerminalType(_In_ USHORT VendorId, _Inout_ PUCHAR Descriptor)
{
    PAGED_CODE();

    const BuildConfig::TerminalTypeQuirk &quirk = BuildConfig::Uac1OutputTerminalQuirk;
    ULONG minimum = UacDescriptorMinimumLength(UAC_VERSION_1, Descriptor);
    if (VendorId != quirk.VendorId || minimum == 0 || Descriptor[0] < minimum ||
        Descriptor[TERMINAL_ID] != quirk.TerminalId) {
        return;
    }
    USHORT type = USHORT(Descriptor[TERMINAL_TYPE] | Descriptor[TERMINAL_TYPE + 1] << 8);
    if (type == quirk.FromType) {
        Descriptor[TERMINAL_TYPE] = UCHAR(quirk.ToType);
        Descriptor[TERMINAL_TYPE + 1] = UCHAR(quirk.ToType >> 8);
    }
}

//
// A unit object of the subtype from pool (zeroed, "UAC1"), numbered provisionally by Position;
// NULL without memory or for a subtype no class 1.0 unit class serves.
//
static CUacUnit *NewUac1Unit(_In_ UCHAR Subtype, _In_ ULONG Position)
{
    PAGED_CODE();

    switch (Subtype) {
    case USB_AUDIO_AC_INPUT_TERMINAL:
        return new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) CUac1InputTerminal(NULL, Position);
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        return new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) CUac1OutputTerminal(NULL, Position);
    case USB_AUDIO_AC_MIXER_UNIT:
        return new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) CUac1MixerUnit(NULL, Position);
    case USB_AUDIO_AC_SELECTOR_UNIT:
        return new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) CUac1SelectorUnit(NULL, Position);
    case USB_AUDIO_AC_FEATURE_UNIT:
        return new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) CUac1FeatureUnit(NULL, Position);
    default:
        return NULL;
    }
}

//
// Builds one unit from its descriptor and, once it initialised, keeps it in the unit list.
//
NTSTATUS CUsbAudioFunction::AddUac1Unit(_In_ UCHAR Subtype, _Inout_ PUCHAR Descriptor)
{
    PAGED_CODE();

    if (Subtype == USB_AUDIO_AC_OUTPUT_TERMINAL) {
        RewriteOutputTerminalType(m_VendorId, Descriptor);
    }

    CUacUnit *unit = NewUac1Unit(Subtype, ULONG(m_UnitList->GetCount()));
    if (unit == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The construction reference; the unit list takes its own.
    unit->AddRef();
    NTSTATUS ntStatus = unit->InitFromDescriptor(Descriptor,
                                                 PUNKNOWN(static_cast<IAudioFunction *>(this)), this);
    if (NT_SUCCESS(ntStatus)) {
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
                                             _Out_writes_(UAC1_MAX_LINKED_SOURCES) ITopoEntity **Sources)
{
    PAGED_CODE();

    *Count = 0;

    ULONG outputNode;
    ULONG count = Unit->GetSourceCount();
    CUacUnit *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(Unit));
    if (!NT_SUCCESS(unit->GetOutputNodeId(&outputNode)) || count < 1 || count > UAC1_MAX_LINKED_SOURCES)
    {
        return FALSE;
    }

    ULONG ids[UAC1_MAX_LINKED_SOURCES];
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
VOID CUsbAudioFunction::LinkUac1Units()
{
    PAGED_CODE();

    ULONG unitCount = GetUnitCount();
    for (ULONG index = 0; index < unitCount; index++)
    {
        ITopoEntity *unit;
        ITopoEntity *sources[UAC1_MAX_LINKED_SOURCES];
        ULONG count;
        if (!NT_SUCCESS(GetUnit(index, &unit)) || !FindLinkedSources(unit, &count, sources))
        {
            continue;
        }

        ULONG ids[UAC1_MAX_LINKED_SOURCES];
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
    ITopoEntity *sources[UAC1_MAX_LINKED_SOURCES];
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
    ITopoEntity *sources[UAC1_MAX_LINKED_SOURCES];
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

NTSTATUS CUsbAudioFunction::CheckUac1Links()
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
// The listed device's two terminals must be there, and be output terminals.
//
NTSTATUS CUsbAudioFunction::CheckRequiredUac1Terminals()
{
    PAGED_CODE();

    const BuildConfig::RequiredOutputTerminals &required = BuildConfig::Uac1RequiredOutputTerminals;
    if (m_VendorId != required.VendorId || m_ProductId != required.ProductId) {
        return STATUS_SUCCESS;
    }

    const UCHAR ids[] = {required.TerminalId1, required.TerminalId2};
    for (ULONG i = 0; i < RTL_NUMBER_OF(ids); i++) {
        ITopoEntity *unit;
        NTSTATUS ntStatus = FindEntityById(ids[i], &unit);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
        if (unit->GetKind() != UacUnitKindOutputTerminal) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

//
// The walk is bounded by Length, the bytes of the stored configuration descriptor from the
// interface on; the header's own total length is not trusted. It ends at the first descriptor
// that is not class-specific. Units already added when the parse fails stay in the unit list and
// go with the function.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                                             _In_ ULONG Length)
{
    PAGED_CODE();

    if (ControlInterface == NULL || Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        ControlInterface->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
        ControlInterface->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOCONTROL ||
        ControlInterface->bInterfaceProtocol != 0)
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
        switch (subtype)
        {
        case USB_AUDIO_AC_HEADER:
            break;
        case USB_AUDIO_AC_INPUT_TERMINAL:
        case USB_AUDIO_AC_OUTPUT_TERMINAL:
        case USB_AUDIO_AC_MIXER_UNIT:
        case USB_AUDIO_AC_SELECTOR_UNIT:
        case USB_AUDIO_AC_FEATURE_UNIT:
            ntStatus = AddUac1Unit(subtype, descriptor);
            break;
        default:
            // Processing and extension units, and whatever else, are not served.
            ntStatus = STATUS_UNSUCCESSFUL;
            break;
        }

        descriptor += length;
        left -= length;
    }

    if (NT_SUCCESS(ntStatus))
    {
        LinkUac1Units();
        ntStatus = CheckUac1Links();
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = CheckRequiredUac1Terminals();
    }
    return ntStatus;
}

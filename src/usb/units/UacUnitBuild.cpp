//
// UacUnitBuild.cpp: CUacUnit: the initialisation every unit class runs and the building of its
// nodes.
//

#include "usb/units/UacUnit.h"

#include <usbaudio.h>

// Offsets in the class-specific unit and terminal descriptors.
#define UNIT_DESCRIPTOR_SUBTYPE         2
#define UNIT_DESCRIPTOR_ID              3
#define UNIT_SOURCE_ID                  4       // feature unit: bSourceID
#define UNIT_INPUT_PIN_COUNT            4       // mixer and selector: bNrInPins
#define UNIT_INPUT_SOURCE_IDS           5       // mixer and selector: baSourceID[1..bNrInPins]
#define EXTENSION_INPUT_PIN_COUNT       6       // class 2.0 extension unit: bNrInPins, sources after
#define OUTPUT_TERMINAL_SOURCE_ID       7       // output terminal: bSourceID

//
// Refuses, with nothing allocated, what the class cannot read: missing pointers, another
// descriptor type or subtype, and a descriptor shorter than the bytes the class reads at fixed
// offsets from now on. bLength itself was checked by the parser against the bytes left.
//
NTSTATUS CUacUnit::InitFromDescriptor(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                      _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    if (!Descriptor || !Owner || !AudioFunction) {
        return STATUS_INVALID_PARAMETER;
    }

    const UCHAR *descriptor = (const UCHAR *)Descriptor;
    if (descriptor[0] < 3 || descriptor[1] != USB_AUDIO_CS_INTERFACE ||
        descriptor[UNIT_DESCRIPTOR_SUBTYPE] != m_Subtype) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG minimum = UacDescriptorMinimumLength(m_ClassVersion, descriptor);
    if (minimum == 0 || descriptor[0] < minimum) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = SetDescriptor(Descriptor, Owner);
    if (NT_SUCCESS(status)) {
        status = ReadUnitState();
    }
    if (NT_SUCCESS(status)) {
        status = BuildNodes(AudioFunction);
    }
    if (NT_SUCCESS(status)) {
        ChainNodes();
    }
    return status;
}

//
// The unit's id and kind come from the descriptor, and so do its sources: one for a feature unit
// and an output terminal, one per input pin for a mixer, a selector and an extension unit, none
// for the others.
// The node ids continue from the audio function's entity count.
//
NTSTATUS CUacUnit::BeginNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    if (!m_Descriptor || !AudioFunction) {
        return STATUS_UNSUCCESSFUL;
    }

    m_Id = m_Descriptor[UNIT_DESCRIPTOR_ID];
    m_Kind = m_Descriptor[UNIT_DESCRIPTOR_SUBTYPE];

    NTSTATUS status = STATUS_SUCCESS;
    switch (m_Kind) {
    case UacUnitKindFeature: {
        ULONG source = m_Descriptor[UNIT_SOURCE_ID];
        status = CTopoEntity::Initialize(1, &source);
        break;
    }
    case UacUnitKindOutputTerminal: {
        ULONG source = m_Descriptor[OUTPUT_TERMINAL_SOURCE_ID];
        status = CTopoEntity::Initialize(1, &source);
        break;
    }
    case UacUnitKindMixer:
    case UacUnitKindSelector:
    case UacUnitKindExtension: {
        ULONG sources[255];
        ULONG countAt = m_Kind == UacUnitKindExtension ? EXTENSION_INPUT_PIN_COUNT
                                                       : UNIT_INPUT_PIN_COUNT;
        ULONG count = m_Descriptor[countAt];
        for (ULONG i = 0; i < count; i++) {
            sources[i] = m_Descriptor[countAt + 1 + i];
        }
        status = CTopoEntity::Initialize(count, sources);
        break;
    }
    default:
        status = CTopoEntity::Initialize(0, NULL);
        break;
    }

    m_NextNodeId = static_cast<IAudioFunction *>(AudioFunction)->GetEntityCount();
    return status;
}

NTSTATUS CUacUnit::BuildNode(_In_ CAudioHal *AudioFunction, _In_ PFN_NEW_UNIT_NODE NewNode,
                             _In_ PFN_BIND_UNIT_NODE Bind, _In_opt_ PVOID Context,
                             _In_ BOOLEAN Required)
{
    PAGED_CODE();

    ITopoEntity *node = NewNode(m_NextNodeId, m_NodeTag, Context);
    if (!node) {
        return Required ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    node->AddRef();

    IAudioFunction *audioFunction = static_cast<IAudioFunction *>(AudioFunction);
    NTSTATUS status = Bind(node, this, audioFunction->GetDeviceObject(), Context);
    if (NT_SUCCESS(status)) {
        // Nodes join the entity list, not the unit list the audio-function classes keep.
        status = AudioFunction->CAudioHal::AddEntity(node);
    }
    if (NT_SUCCESS(status)) {
        status = AddNode(static_cast<CTopoEntity *>(node));
        if (!NT_SUCCESS(status)) {
            // A node the unit cannot keep leaves the entity list too: its id is the next node's.
            AudioFunction->CAudioHal::RemoveLastEntity(node);
        }
    }
    if (NT_SUCCESS(status)) {
        m_NextNodeId++;
    }

    node->Release();
    return status;
}

//
// FamilyTerminals.cpp: the terminals of family B and family C devices: their nodes.
//

#include "usb/units/FamilyTerminals.h"

CFamilyInputTerminal::CFamilyInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                           _In_ ULONG NodeTag)
    : CUac1InputTerminal(UnknownOuter, Id, NodeTag)
{
}

// No jack list: the terminal's one node.
NTSTATUS CFamilyInputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        status = BuildTerminalNode(AudioFunction);
    }
    return status;
}

CFamilyOutputTerminal::CFamilyOutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                             _In_ ULONG NodeTag)
    : CUac1OutputTerminal(UnknownOuter, Id, NodeTag)
{
}

// No type list, no jack list, no saved category: the descriptor's type and its node.
NTSTATUS CFamilyOutputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        status = BuildDescriptorType(AudioFunction);
    }
    return status;
}

CFamilyBInputTerminal::CFamilyBInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyInputTerminal(UnknownOuter, Id, FAMILY_B_OBJECT_TAG)
{
}

CFamilyBOutputTerminal::CFamilyBOutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyOutputTerminal(UnknownOuter, Id, FAMILY_B_OBJECT_TAG)
{
}

CFamilyCInputTerminal::CFamilyCInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyInputTerminal(UnknownOuter, Id, FAMILY_C_OBJECT_TAG)
{
}

CFamilyCOutputTerminal::CFamilyCOutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyOutputTerminal(UnknownOuter, Id, FAMILY_C_OBJECT_TAG)
{
}

//
// Uac1InputTerminal.h: CUac1InputTerminal, the unit object of a class 1.0 Input Terminal
// descriptor: the shared input terminal (UacInputTerminal.h) whose jacks the device lists with a
// vendor request.
//
#pragma once

#include "usb/units/UacInputTerminal.h"

class CUac1InputTerminal : public CUacInputTerminal
{
public:
    CUac1InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, _Out_writes_bytes_(Size) PVOID Buffer,
                                                ULONG TypeIndex);

    // Refreshes the input-terminal node (category and jacks) and names it.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

protected:
    // For the device families' terminals, whose nodes carry their own tag.
    CUac1InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ ULONG NodeTag);

    // The terminal's one node, once the jacks are read. Its feature set follows the terminal
    // type.
    NTSTATUS BuildTerminalNode(_In_ CAudioHal *AudioFunction);
};

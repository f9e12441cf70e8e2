//
// Uac2InputTerminal.h: CUac2InputTerminal, the unit object of a class 2.0 Input Terminal
// descriptor: the shared input terminal (UacInputTerminal.h), with jacks when its type is not USB
// streaming and its connector control is present. The terminal names the clock source that feeds
// it.
//
#pragma once

#include "usb/units/UacInputTerminal.h"

class CUac2InputTerminal : public CUacInputTerminal, public IUacTerminalClock
{
public:
    DECLARE_STD_UNKNOWN();
    CUac2InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, _Out_writes_bytes_(Size) PVOID Buffer,
                                                ULONG TypeIndex);

    // IUacTerminalClock
    STDMETHODIMP_(NTSTATUS) GetClockSourceId(_Out_ PULONG ClockSourceId);

    // The connector control (selector 2, channel 0) refreshes the terminal node: its id.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    BOOLEAN HasJacks() const;
};

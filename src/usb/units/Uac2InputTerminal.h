//
// Uac2InputTerminal.h: CUac2InputTerminal, the unit object of a class 2.0 Input Terminal
// descriptor.
//
// One input-terminal node. A terminal whose type is not USB streaming and whose connector
// control is present has jacks: their list is read once, when the unit is built, and their
// presence each time the jack descriptions are read. The terminal names the clock source that
// feeds it.
//
#pragma once

#include "model/ITerminal.h"
#include "model/JackDescriptionRecord.h"
#include "usb/units/UacUnit.h"

class CUac2InputTerminal : public ITerminal, public IUacTerminalClock, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CUac2InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
    virtual ~CUac2InputTerminal();

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(_Out_ PULONG Category);
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetCategories(_Out_ PULONG Categories);
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category);
    STDMETHODIMP_(NTSTATUS) GetJackCount(_Out_ PULONG Count, ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, _Out_writes_bytes_(Size) PVOID Buffer,
                                                ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(_Out_ EngineInfo *Record);

    // IUacTerminalClock
    STDMETHODIMP_(NTSTATUS) GetClockSourceId(_Out_ PULONG ClockSourceId);

    // The connector control (selector 2, channel 0) refreshes the terminal node: its id.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    USHORT TerminalType() const;
    BOOLEAN HasJacks() const;

    ULONG                       m_JackCount;
    PJACK_DESCRIPTION_RECORD    m_Jacks;        // m_JackCount records, non-paged
};

//
// Uac2OutputTerminal.h: CUac2OutputTerminal, the unit object of a class 2.0 Output Terminal
// descriptor.
//
// A terminal with jacks (not USB streaming, connector control present) may offer several
// terminal types on one connector, for example speaker and headphones: the device lists them
// (RANGE of the terminal-type control, at most five are served), switches between them (CUR
// of that control) and has a jack list per type. The unit keeps each type's category, USB type
// and jacks, builds one output-terminal node per type and, with several types, an output-type
// node through which the user switches. The current category is always one of the types' and is
// saved in "UACUnit%02d" whenever it changes.
//
#pragma once

#include "model/ITerminal.h"
#include "model/JackDescriptionRecord.h"
#include "usb/units/UacUnit.h"

class CUac2OutputTerminal : public ITerminal, public IUacTerminalClock, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CUac2OutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
    virtual ~CUac2OutputTerminal();

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(_Out_ PULONG Category);
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetCategories(_Out_ PULONG Categories);
    // A switch to another category that the device refuses is returned with nothing changed;
    // the current category again is sent to the device and succeeds whatever it answers.
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category);
    STDMETHODIMP_(NTSTATUS) GetJackCount(_Out_ PULONG Count, ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, _Out_writes_bytes_(Size) PVOID Buffer,
                                                ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(_Out_ EngineInfo *Record);

    // IUacTerminalClock
    STDMETHODIMP_(NTSTATUS) GetClockSourceId(_Out_ PULONG ClockSourceId);

    // The connector control (selector 2) and the terminal type (selector 8): the nodes follow
    // the device. No node id is given.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    USHORT TerminalType() const;
    BOOLEAN HasJacks() const;
    BOOLEAN IsOwnCategory(_In_ ULONG Category) const;
    // The terminal type the device reports as current.
    NTSTATUS ReadCurrentType(_Out_ PUSHORT Type);
    // Selects the USB terminal type on the device.
    NTSTATUS SelectType(_In_ USHORT Type);
    // One 4-byte value under "Settings" of the audio function's device object.
    NTSTATUS AccessSetting(_In_ ULONG Operation, _Inout_ PULONG Value, _In_ PCWSTR Name);
    VOID SaveCategory();
    // The type count, the four arrays and every type's jacks.
    NTSTATUS ReadTypes(_In_ BOOLEAN ReportedRead, _In_ USHORT ReportedType);
    NTSTATUS AllocateTypes(_In_ ULONG Count);
    // Refreshes the nodes of Kind (only the first when FirstOnly), as the class 1.0 terminal does.
    VOID RefreshNodes(_In_ ULONG Kind, _In_ BOOLEAN FirstOnly);

    ULONG                       m_CurrentCategory;
    ULONG                       m_TypeCount;
    PULONG                      m_Categories;       // per type, its TerminalCategory
    PUSHORT                     m_TerminalTypes;    // per type, the USB terminal type
    PULONG                      m_JackCounts;       // per type
    PJACK_DESCRIPTION_RECORD   *m_JackRecords;      // per type, m_JackCounts[i] records
};

//
// Uac1InputTerminal.h: CUac1InputTerminal, the unit object of a class 1.0 Input Terminal
// descriptor.
//
// The terminal has one category, from its wTerminalType, and the jacks the device lists for it
// (read once while the terminal is built; presence is asked on every request for them). It
// builds one input-terminal node.
//
// PASSIVE_LEVEL, no lock: "is connected" of the kept records is rewritten by every request for
// the jacks, and each caller sets that field in its own copy, so callers need none.
//
#pragma once

#include "model/ITerminal.h"
#include "model/JackDescriptionRecord.h"
#include "usb/units/UacUnit.h"

// The category of an input terminal of the type: the one it reports and names its engine by.
ULONG Uac1InputTerminalCategory(_In_ USHORT TerminalType);

class CUac1InputTerminal : public ITerminal, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CUac1InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
    virtual ~CUac1InputTerminal();

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(_Out_ PULONG Category);
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetCategories(_Out_ PULONG Categories);
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category);
    // The jacks count only for microphones, telephony, line and S/PDIF inputs; the type index is
    // not used.
    STDMETHODIMP_(NTSTATUS) GetJackCount(_Out_ PULONG Count, ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, _Out_writes_bytes_(Size) PVOID Buffer,
                                                ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(_Out_ EngineInfo *Record);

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

private:
    USHORT TerminalType() const;

    ULONG                       m_JackCount;
    PJACK_DESCRIPTION_RECORD    m_Jacks;        // NonPagedPoolNx, UAC1_OBJECT_TAG
};

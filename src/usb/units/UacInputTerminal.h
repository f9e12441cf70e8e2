//
// UacInputTerminal.h: CUacInputTerminal, what the class 1.0 and 2.0 input terminals share.
//
// The terminal has one category, from its wTerminalType, and the jacks its class reads for it
// (the list once, while the terminal is built; presence on every request for the jacks). The jacks
// count only for microphones, telephony, line and S/PDIF inputs. It builds one input-terminal
// node.
//
// PASSIVE_LEVEL, no lock: "is connected" of the kept records is rewritten by every request for
// the jacks, and each caller sets that field in its own copy, so callers need none.
//
#pragma once

#include "model/ITerminal.h"
#include "model/JackDescriptionRecord.h"
#include "usb/units/UacUnit.h"

class CUacInputTerminal : public ITerminal, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    // JackTag: the tag of the jack records the class reads (non-paged).
    CUacInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ UCHAR ClassVersion,
                      _In_ ULONG NodeTag, _In_ ULONG JackTag);
    virtual ~CUacInputTerminal();

    // ITerminal, but for the jack descriptions, which each class reads its own way. The type
    // index is not used.
    STDMETHODIMP_(NTSTATUS) GetCategory(_Out_ PULONG Category);
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetCategories(_Out_ PULONG Categories);
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category);
    STDMETHODIMP_(NTSTATUS) GetJackCount(_Out_ PULONG Count, ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(_Out_ EngineInfo *Record);

protected:
    USHORT TerminalType() const;

    // Refreshes the input-terminal node (category and jacks) and gives its id.
    NTSTATUS RefreshTerminalNode(_Out_ PULONG NodeId);

    // The terminal's one node, bound with the feature record of its type.
    NTSTATUS BuildNodeWithFeatures(_In_ CAudioHal *AudioFunction, _In_ EngineInfo *Features);

    ULONG                       m_JackCount;
    PJACK_DESCRIPTION_RECORD    m_Jacks;        // m_JackCount records, non-paged, m_JackTag

private:
    ULONG                       m_JackTag;
};

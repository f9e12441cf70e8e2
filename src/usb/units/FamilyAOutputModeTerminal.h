//
// FamilyAOutputModeTerminal.h: COutputModeTerminal, output terminal 3 of family-A devices.
//
// The chip's one output terminal serves several physical outputs: speakers (up to eight
// channels), headphones and an optical S/PDIF output. They are the terminal's output modes, one
// category each (1 speakers, 2 headphones, 3 S/PDIF), offered as the product's switches say.
// Choosing a mode programs three chip registers through the family-A function and saves the mode
// as "UACUnit03"; the output-type node and the function then rename and re-install the wave
// subdevices. The jacks of each mode are fixed: the device is never asked for a type or a jack.
//
// PASSIVE_LEVEL, no lock, as for every unit.
//
#pragma once

#include "usb/units/Uac1OutputTerminal.h"

class CUac1FamilyAFunction;

// The modes a terminal can offer.
#define OUTPUT_MODE_MAX             3

class COutputModeTerminal : public CUac1OutputTerminal
{
public:
    COutputModeTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    //
    // The modes are speakers, then headphones when HeadphoneOut, then S/PDIF when SpdifOut. The
    // unit is initialised as the family-A function's (the class terminal's initialisation with
    // this BuildNodes); then the registers of the current mode are written, whatever the
    // initialisation returned, and its status is returned.
    //
    using CUac1OutputTerminal::InitFromDescriptor;
    NTSTATUS InitFromDescriptor(_In_ PVOID Descriptor, _In_ CUac1FamilyAFunction *Function,
                                _In_ BOOLEAN SpdifOut, _In_ BOOLEAN HeadphoneOut,
                                _In_ BOOLEAN EightChannels);

    // ITerminal: categories are the modes; a type index is a position in the mode list.
    STDMETHODIMP_(NTSTATUS) GetCategory(_Out_ PULONG Category);
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetCategories(_Out_ PULONG Categories);
    // A mode the terminal does not offer: STATUS_UNSUCCESSFUL. Otherwise the mode becomes
    // current, its registers are written and it is saved; neither result is looked at.
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category);
    // An index beyond the modes has no jacks.
    STDMETHODIMP_(NTSTATUS) GetJackCount(_Out_ PULONG Count, ULONG TypeIndex);
    // The mode's records, when Size holds them all; otherwise, or for an index beyond the modes,
    // STATUS_INVALID_PARAMETER and nothing written. A record is connected when its mode is the
    // current one, or always under a non-zero "SetJackConnect".
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, _Out_writes_bytes_(Size) PVOID Buffer,
                                                ULONG TypeIndex);

    // Refreshes every output-terminal node and names the last one; none: STATUS_UNSUCCESSFUL.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;

    // One output-terminal node per mode and, with several modes, the output-type node. The
    // current mode is the saved one when the terminal offers it, else speakers.
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    BOOLEAN OffersMode(_In_ ULONG Mode) const;
    ULONG ModeJackCount(_In_ ULONG Mode) const;
    VOID WriteModeRegisters(_In_ ULONG Mode);

    ULONG                   m_CurrentMode;
    ULONG                   m_Modes[OUTPUT_MODE_MAX];
    ULONG                   m_ModeCount;
    CUac1FamilyAFunction   *m_Function;         // no reference: the function holds the unit
    BYTE                    m_EightChannels;
};

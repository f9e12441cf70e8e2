//
// Uac1OutputTerminal.h: CUac1OutputTerminal, the unit object of a class 1.0 Output Terminal
// descriptor.
//
// Some devices can switch an output between several terminal types (speakers or headphones on
// one connector, for example). The terminal keeps the list the device reports, each type with
// its category and its own jacks, and the current category, which names the terminal's engines.
// It builds one output-terminal node per type and, when there are several, an output-type node
// through which the type is chosen.
//
// Saved values under "Settings": "UACUnit%02d" (the current category, by terminal id),
// "INITOTTYPEBYSEL" (not 0: the device's active type decides the category at start) and
// "SetJackConnect" (not 0: the jacks of a type that is not active read connected).
//
// PASSIVE_LEVEL, no lock, as for every unit.
//
#pragma once

#include "model/AudioFunction.h"
#include "model/ITerminal.h"
#include "model/TerminalEntity.h"
#include "usb/units/UacUnit.h"

// The category of an output type: OutputTerminalTypeToCategory, with USB streaming as the stream
// category.
ULONG Uac1OutputTypeCategory(_In_ USHORT TerminalType);

class CUac1OutputTerminal : public ITerminal, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CUac1OutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
    virtual ~CUac1OutputTerminal();

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(_Out_ PULONG Category);
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetCategories(_Out_ PULONG Categories);
    // Makes the category's type active on the device. A refusal is returned with nothing
    // changed; on success the category is saved and the output-terminal nodes read their jacks.
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category);
    STDMETHODIMP_(NTSTATUS) GetJackCount(_Out_ PULONG Count, ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, _Out_writes_bytes_(Size) PVOID Buffer,
                                                ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(_Out_ EngineInfo *Record);

    // The device changed its active type: the current category follows when the type is one of
    // the terminal's, and the output-type and output-terminal nodes are refreshed.
    NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                             _Out_ PULONG NodeId) override;
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

protected:
    // For the device families' terminals, whose nodes carry their own tag.
    CUac1OutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ ULONG NodeTag);

    // The descriptor's type as the only one, without jacks and without a request: its category
    // is the current one, and its output-terminal node the terminal's only node.
    NTSTATUS BuildDescriptorType(_In_ CAudioHal *AudioFunction);

    // One output-terminal node per category the terminal lists (its GetCategories), bound with
    // the render feature record of that category, and with several an output-type node. The
    // first failure ends the build.
    NTSTATUS BuildTypeNodes(_In_ CAudioHal *AudioFunction);

private:
    typedef struct _OUTPUT_TYPE
    {
        USHORT                      UsbType;
        ULONG                       Category;
        ULONG                       JackCount;
        PJACK_DESCRIPTION_RECORD    Jacks;      // NonPagedPoolNx, UAC1_OBJECT_TAG
    } OUTPUT_TYPE;

    USHORT TerminalType() const;
    NTSTATUS QueryOwner(_Out_ PAUDIOFUNCTION *AudioFunction);
    NTSTATUS ReadTypeList(_Out_ PUSHORT Types, _Out_ PULONG Count);
    NTSTATUS ReadActiveType(_Out_ PUSHORT Type);
    NTSTATUS SetActiveType(_In_ USHORT Type);
    LONG FindType(_In_ USHORT Type) const;
    LONG FindCategory(_In_ ULONG Category) const;
    VOID SaveCategory(_In_ PDEVICE_OBJECT DeviceObject);
    VOID RefreshNodes(_In_ ULONG Kind, _In_ BOOLEAN FirstOnly, _Inout_ PULONG NodeId,
                      _Inout_ PBOOLEAN Refreshed);

    ULONG       m_CurrentCategory;
    ULONG       m_TypeCount;
    OUTPUT_TYPE m_Types[TERMINAL_MAX_CATEGORIES];
};

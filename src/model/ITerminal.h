//
// ITerminal: a terminal with its categories (TerminalCategory values, the first one current at
// the start), its jack records and its 32-byte EngineInfo. The type index selects one of an
// output terminal's selectable terminal types; other terminals ignore it.
//
#pragma once

#include <portcls.h>
#include "model/EngineInfo.h"

DEFINE_GUID(IID_ITerminal,
            0x540c5664, 0x4620, 0x4fdb, 0x9b, 0x81, 0x7e, 0x21, 0x45, 0xd9, 0x5b, 0xe3);

DECLARE_INTERFACE_(ITerminal, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetCategory)(THIS_ _Out_ PULONG Category) PURE;
    STDMETHOD_(NTSTATUS, GetCategoryCount)(THIS_ _Out_ PULONG Count) PURE;
    // Categories has room for GetCategoryCount entries.
    STDMETHOD_(NTSTATUS, GetCategories)(THIS_ _Out_ PULONG Categories) PURE;
    STDMETHOD_(NTSTATUS, SelectCategory)(THIS_ ULONG Category) PURE;
    STDMETHOD_(NTSTATUS, GetJackCount)(THIS_ _Out_ PULONG Count, ULONG TypeIndex) PURE;
    // Copies at most Size bytes of JackDescriptionRecords.
    STDMETHOD_(NTSTATUS, GetJackDescriptions)(THIS_ ULONG Size,
                                              _Out_writes_bytes_(Size) PVOID Buffer,
                                              ULONG TypeIndex) PURE;
    STDMETHOD_(NTSTATUS, GetFeatureRecord)(THIS_ _Out_ EngineInfo *Record) PURE;
};

typedef ITerminal *PTERMINAL;

//
// TerminalEntity.h: terminals with their categories, jack records and feature record.
//
// A terminal has one to five categories, the first current at the start; its jack records
// describe the jacks the topology reports. The terminal units derive from these classes.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/ITerminal.h"
#include "model/EngineInfo.h"
#include "model/JackDescriptionRecord.h"
#include "util/PoolTag.h"

#define TERMINAL_MAX_CATEGORIES 5

// The categories and jack records, whoever fills them: the base frees them under this tag.
#define TERMINAL_POOL_TAG POOL_TAG('T', 'e', 'r', 'T')

class CTerminalEntity : public ITerminal, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    CTerminalEntity(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind);
    virtual ~CTerminalEntity();

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(PULONG Category);
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetCategories(PULONG Categories);
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category);
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, PVOID Buffer, ULONG TypeIndex);
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(EngineInfo *Record);

protected:
    ULONG m_CategoryCount;
    PULONG m_Categories;                    // PagedPool
    ULONG m_CurrentCategory;
    ULONG m_JackCount;
    EngineInfo m_FeatureRecord;             // kept by the terminal node from its binding
    PJACK_DESCRIPTION_RECORD m_Jacks;       // PagedPool, m_JackCount records

    NTSTATUS InitializeTerminal(ULONG SourceCount, const ULONG *SourceIds, ULONG CategoryCount,
                                const ULONG *Categories, ULONG JackCount,
                                const JackDescriptionRecord *Jacks);
    VOID FreeTerminal();
};

//
// An input terminal: no sources.
//
class CInputTerminalEntity : public CTerminalEntity
{
public:
    CInputTerminalEntity(PUNKNOWN UnknownOuter, ULONG Id)
        : CTerminalEntity(UnknownOuter, Id, EntityKindInputTerminal)
    {
    }

    using CTopoEntity::Initialize;
    NTSTATUS Initialize(ULONG CategoryCount, const ULONG *Categories, ULONG JackCount,
                        const JackDescriptionRecord *Jacks);
    virtual ~CInputTerminalEntity();
};

//
// An output terminal: one source.
//
class COutputTerminalEntity : public CTerminalEntity
{
public:
    COutputTerminalEntity(PUNKNOWN UnknownOuter, ULONG Id)
        : CTerminalEntity(UnknownOuter, Id, EntityKindOutputTerminal)
    {
    }

    using CTopoEntity::Initialize;
    NTSTATUS Initialize(ULONG SourceId, ULONG CategoryCount, const ULONG *Categories,
                        ULONG JackCount, const JackDescriptionRecord *Jacks);
    virtual ~COutputTerminalEntity();
};

//
// ScriptedEntity.h: a topology entity of any kind, for graphs the model's entity classes do not
// build: kinds no class produces, terminals without categories or sources, entities whose calls
// fail. It answers ITerminal when given a category and INodeEnable when given a node name.
//
#pragma once

#include <portcls.h>

#include "model/INodeEnable.h"
#include "model/ITerminal.h"
#include "model/ITopoEntity.h"

#include <algorithm>
#include <optional>
#include <vector>

// The optional fields decide which interfaces QueryInterface hands out; the two statuses make
// GetNodeType and GetSourceIds fail on demand.
struct EntityScript
{
    std::optional<ULONG> Category;          // answers ITerminal
    std::optional<GUID> NodeName;           // answers INodeEnable
    // A failure status here makes GetNodeType return it without writing the node type.
    NTSTATUS NodeNameStatus = STATUS_SUCCESS;
    // A failure status here makes GetSourceIds return it before it reads or writes Count.
    NTSTATUS SourceIdsStatus = STATUS_SUCCESS;
};

// Holds one reference from construction; Release deletes the object when the count reaches zero,
// so whoever keeps the creator's reference, such as TopologyGraph::Keep, must release it exactly
// once.
class ScriptedEntity : public ITopoEntity, public ITerminal, public INodeEnable
{
public:
    using Script = EntityScript;

    // One reference, the creator's.
    ScriptedEntity(ULONG Id, ULONG Kind, std::vector<ULONG> Sources, Script Options = {})
        : m_Id(Id), m_Kind(Kind), m_Sources(std::move(Sources)), m_Script(Options)
    {
    }
    virtual ~ScriptedEntity() = default;

    ULONG References() const { return m_References; }

    // IUnknown
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override
    {
        // IUnknown and ITopoEntity are always answered; ITerminal only when Category is set and
        // INodeEnable only when NodeName is set. Any other query writes NULL, returns
        // STATUS_NOT_SUPPORTED and takes no reference.
        if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_ITopoEntity)) {
            *Object = static_cast<ITopoEntity *>(this);
        } else if (m_Script.Category && IsEqualGUID(Iid, IID_ITerminal)) {
            *Object = static_cast<ITerminal *>(this);
        } else if (m_Script.NodeName && IsEqualGUID(Iid, IID_INodeEnable)) {
            *Object = static_cast<INodeEnable *>(this);
        } else {
            *Object = NULL;
            return STATUS_NOT_SUPPORTED;
        }
        // Each successful query adds a reference the caller must Release.
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_References; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG count = --m_References;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    // ITopoEntity
    STDMETHODIMP_(ULONG) GetId() override { return m_Id; }
    STDMETHODIMP_(ULONG) GetKind() override { return m_Kind; }
    STDMETHODIMP_(ULONG) GetSourceCount() override { return ULONG(m_Sources.size()); }
    // Count goes in as the capacity of SourceIds and comes out as the number written: capacity 2
    // with three sources copies the first two and sets Count to 2.
    STDMETHODIMP_(NTSTATUS) GetSourceIds(PULONG Count, PULONG SourceIds) override
    {
        if (!NT_SUCCESS(m_Script.SourceIdsStatus)) {
            return m_Script.SourceIdsStatus;
        }
        *Count = std::min<ULONG>(*Count, ULONG(m_Sources.size()));
        std::copy(m_Sources.begin(), m_Sources.begin() + *Count, SourceIds);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Restore() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Refresh() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, const ULONG *) override { return STATUS_SUCCESS; }

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(PULONG Category) override
    {
        *Category = *m_Script.Category;
        // Category holds a value whenever the caller got this interface from QueryInterface, which
        // answers ITerminal only then.
        return STATUS_SUCCESS;
    }
    // One category, matching GetCategories, which writes exactly one value.
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(PULONG Count) override
    {
        *Count = 1;
        return STATUS_SUCCESS;
    }
    // Writes only Categories[0], the scripted category.
    STDMETHODIMP_(NTSTATUS) GetCategories(PULONG Categories) override { return GetCategory(Categories); }
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG) override { return STATUS_NOT_SUPPORTED; }
    // No jacks for any index, so GetJackDescriptions is never needed.
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG) override
    {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG, PVOID, ULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(EngineInfo *) override { return STATUS_NOT_SUPPORTED; }

    // INodeEnable
    STDMETHODIMP_(NTSTATUS) GetNodeType(GUID *NodeType) override
    {
        // On a scripted failure the caller's GUID is left as it was.
        if (NT_SUCCESS(m_Script.NodeNameStatus)) {
            *NodeType = *m_Script.NodeName;
        }
        return m_Script.NodeNameStatus;
    }
    // Returns whatever SetEnable last stored, starting from 0.
    STDMETHODIMP_(NTSTATUS) GetEnable(PULONG Enable) override
    {
        *Enable = m_Enable;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetEnable(PULONG Enable) override
    {
        m_Enable = *Enable;
        return STATUS_SUCCESS;
    }

private:
    ULONG m_Id;
    ULONG m_Kind;
    std::vector<ULONG> m_Sources;
    Script m_Script;
    // The creator's reference; Release deletes the object when this reaches zero.
    ULONG m_References = 1;
    ULONG m_Enable = 0;
};

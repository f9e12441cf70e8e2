//
// FakeEntity.h: a topology entity for the audio-function tests.
//
// It has an id, a kind and source ids, answers ISelector and ISelectionListener only when asked
// to, scripts its Restore result, and writes every call that matters into a shared log.
//
#pragma once

#include <portcls.h>

#include "model/ISelectionListener.h"
#include "model/ISelector.h"
#include "model/ITopoEntity.h"

#include <string>
#include <vector>

// Serves ITopoEntity, ISelector and ISelectionListener from one object with one reference count.
// The count starts at 1, so whoever constructs the entity holds the first reference and frees it
// with Release, not delete. Start, Stop, Restore, AddListener, OnSelectionChanged and
// SetInputIndex each append one line to the shared log, so a test can compare the order of calls
// across several entities.
class FakeEntity : public ITopoEntity, public ISelector, public ISelectionListener
{
public:
    // Per-entity script: whether QueryInterface hands out the selector and listener interfaces,
    // the selection GetSelection reports until SetSelection replaces it, and the status Restore
    // returns.
    struct Options
    {
        bool Selector = false;
        bool Listener = false;
        ULONG Selection = 1;
        NTSTATUS RestoreStatus = STATUS_SUCCESS;
    };

    // Log is borrowed, not owned, and must stay alive as long as any logging method can still be
    // called. Sources are moved in and are the ids that GetSourceIds, GetSourceCount and
    // GetInputCount report.
    FakeEntity(std::vector<std::string> *Log, ULONG Id, ULONG Kind, std::vector<ULONG> Sources,
               Options Opt)
        : m_Log(Log), m_Id(Id), m_Kind(Kind), m_Sources(std::move(Sources)), m_Options(Opt)
    {
        // s_Live rises here and falls in the destructor, so a test can check that every fake it
        // made was finally released.
        s_Live++;
    }

    FakeEntity(const FakeEntity &) = delete;
    FakeEntity &operator=(const FakeEntity &) = delete;
    virtual ~FakeEntity()
    {
        s_Live--;
        // Drops the reference AddListener took on each listener; if that was a listener's last
        // reference, it is deleted here too.
        for (PSELECTIONLISTENER listener : m_Listeners) {
            listener->Release();
        }
    }

    // IUnknown
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override
    {
        // IUnknown and ITopoEntity always resolve, both to the ITopoEntity base; the other two
        // resolve only when enabled in Options. Each static_cast picks the matching base
        // subobject, so the returned pointer differs by interface.
        if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_ITopoEntity)) {
            *Object = static_cast<ITopoEntity *>(this);
        } else if (m_Options.Selector && IsEqualGUID(Iid, IID_ISelector)) {
            *Object = static_cast<ISelector *>(this);
        } else if (m_Options.Listener && IsEqualGUID(Iid, IID_ISelectionListener)) {
            *Object = static_cast<ISelectionListener *>(this);
        } else {
            *Object = NULL;
            // On refusal *Object is cleared and no reference is taken.
            return STATUS_INVALID_PARAMETER;
        }
        // Each successful query adds one reference that the caller must Release.
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_RefCount; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is read into a local before the possible delete, so the return never
        // touches the freed object; a return of 0 means the entity is gone.
        ULONG count = --m_RefCount;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    // ITopoEntity
    STDMETHODIMP_(ULONG) GetId() override { return m_Id; }
    STDMETHODIMP_(ULONG) GetKind() override { return m_Kind; }
    STDMETHODIMP_(ULONG) GetSourceCount() override { return ULONG(m_Sources.size()); }
    // *Count is the capacity of SourceIds on entry and the number written on return: with sources
    // {1, 3}, a capacity of 5 returns 2 and writes both, while a capacity of 1 returns 1 and
    // writes only the id 1. A null pointer in either argument fails with nothing written.
    STDMETHODIMP_(NTSTATUS) GetSourceIds(PULONG Count, PULONG SourceIds) override
    {
        if (!Count || !SourceIds) {
            return STATUS_INVALID_PARAMETER;
        }
        *Count = std::min<ULONG>(*Count, ULONG(m_Sources.size()));
        for (ULONG i = 0; i < *Count; i++) {
            SourceIds[i] = m_Sources[i];
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Restore() override
    {
        // Counts the call for Restores() and logs it, e.g. "Restore 10", before returning the
        // scripted status, so a failing Restore is still counted and logged.
        m_Restores++;
        m_Log->push_back("Restore " + std::to_string(m_Id));
        return m_Options.RestoreStatus;
    }
    STDMETHODIMP_(NTSTATUS) Refresh() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override
    {
        m_Log->push_back("Start " + std::to_string(m_Id));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Stop() override
    {
        m_Log->push_back("Stop " + std::to_string(m_Id));
        return STATUS_UNSUCCESSFUL;     // ignored by the audio function
    }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, const ULONG *) override { return STATUS_SUCCESS; }

    // ISelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG Selection) override
    {
        *Selection = m_Options.Selection;
        return STATUS_SUCCESS;
    }
    // Only stores the new selection; it neither logs nor notifies the listeners added through
    // AddListener.
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection) override
    {
        m_Options.Selection = Selection;
        return STATUS_SUCCESS;
    }
    // The inputs are the entity's sources, so an entity with sources {1, 3} reports 2.
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG Count) override
    {
        *Count = ULONG(m_Sources.size());
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AddListener(PSELECTIONLISTENER Listener) override
    {
        // The reference taken here is released in the destructor. Listener must be a FakeEntity,
        // because its id is read through the cast; adding entity 5 to selector 3 logs "AddListener
        // 5 to 3".
        Listener->AddRef();
        m_Listeners.push_back(Listener);
        FakeEntity *entity = static_cast<FakeEntity *>(Listener);
        m_Log->push_back("AddListener " + std::to_string(entity->m_Id) + " to " + std::to_string(m_Id));
        return STATUS_SUCCESS;
    }

    // ISelectionListener
    STDMETHODIMP_(NTSTATUS) OnSelectionChanging(ULONG, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) OnSelectionChanged(ULONG NewSelection) override
    {
        // Logs the entity's id and the new selection, e.g. "OnSelectionChanged 5 2", and always
        // succeeds.
        m_Log->push_back("OnSelectionChanged " + std::to_string(m_Id) + " " + std::to_string(NewSelection));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetInputIndex(ULONG InputIndex) override
    {
        m_Log->push_back("SetInputIndex " + std::to_string(m_Id) + " " + std::to_string(InputIndex));
        return STATUS_SUCCESS;
    }

    // Fake entities not yet destroyed.
    static inline int s_Live = 0;

    // Let tests check that references balance and how many times Restore ran.
    ULONG RefCount() const { return m_RefCount; }
    ULONG Restores() const { return m_Restores; }

private:
    std::vector<std::string> *m_Log;
    ULONG m_Id;
    ULONG m_Kind;
    std::vector<ULONG> m_Sources;
    Options m_Options;
    // One, for the constructing caller; see Release.
    ULONG m_RefCount = 1;
    ULONG m_Restores = 0;
    std::vector<PSELECTIONLISTENER> m_Listeners;
};

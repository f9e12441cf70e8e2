//
// Helpers for the entity tests: an owning reference to an entity object, and recording
// listeners for selectors and output types.
//
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/KernelTest.h"
#include <host/Pool.h>
#include "util/PoolTag.h"
#include "model/ISelectionListener.h"
#include "model/IControlMode.h"

namespace model_test {

const ULONG kObjectTag = POOL_TAG('T', 'e', 's', 't');
// The tag of the entities' own blocks.
const ULONG kTopoTag = POOL_TAG('T', 'o', 'p', 'o');

inline uint64_t LiveBlocks(ULONG tag)
{
    return host::pool::StatsOf(tag).liveBlocks;
}

//
// Creates an entity as its builders do (from pool, zero-filled, no outer unknown) and holds the
// one reference its owner would hold.
//
template <class T> class Entity
{
public:
    template <class... Args> explicit Entity(Args &&...args)
        : m_Object(new (NonPagedPoolNx, kObjectTag) T(nullptr, std::forward<Args>(args)...))
    {
        m_Object->AddRef();
    }
    ~Entity()
    {
        if (m_Object) {
            m_Object->Release();
        }
    }
    Entity(const Entity &) = delete;
    Entity &operator=(const Entity &) = delete;

    T *operator->() const { return m_Object; }
    T *get() const { return m_Object; }

    // Asks the object for an interface; the reference taken is given back at once, since the
    // test's own reference keeps the object alive.
    template <class I> I *Query(REFIID iid) const
    {
        PVOID object = reinterpret_cast<PVOID>(0x1);
        NTSTATUS status = m_Object->NonDelegatingQueryInterface(iid, &object);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(object, nullptr);
            return nullptr;
        }
        static_cast<I *>(object)->Release();
        return static_cast<I *>(object);
    }

private:
    T *m_Object;
};

//
// A listener that writes every call into a shared log and can be told to fail a call.
//
class RecordingListener final : public ISelectionListener, public IControlMode
{
public:
    RecordingListener(std::string name, std::vector<std::string> *log)
        : m_Name(std::move(name)), m_Log(log)
    {
    }

    NTSTATUS m_ChangingResult = STATUS_SUCCESS;
    NTSTATUS m_ChangedResult = STATUS_SUCCESS;
    NTSTATUS m_SetModeResult = STATUS_SUCCESS;
    LONG m_References = 0;

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *Object)
    {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() { return ULONG(++m_References); }
    STDMETHODIMP_(ULONG) Release() { return ULONG(--m_References); }

    STDMETHODIMP_(NTSTATUS) OnSelectionChanging(ULONG NewSelection, ULONG OldSelection)
    {
        Record("changing " + std::to_string(OldSelection) + "->" + std::to_string(NewSelection));
        return m_ChangingResult;
    }
    STDMETHODIMP_(NTSTATUS) OnSelectionChanged(ULONG NewSelection)
    {
        Record("changed " + std::to_string(NewSelection));
        return m_ChangedResult;
    }
    STDMETHODIMP_(NTSTATUS) SetInputIndex(ULONG InputIndex)
    {
        Record("input " + std::to_string(InputIndex));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
    {
        Record("mode " + std::to_string(Mode) + (CallbackObject ? " with callback" : ""));
        return m_SetModeResult;
    }

private:
    void Record(const std::string &event) { m_Log->push_back(m_Name + " " + event); }

    std::string m_Name;
    std::vector<std::string> *m_Log;
};

} // namespace model_test

using model_test::LiveBlocks;

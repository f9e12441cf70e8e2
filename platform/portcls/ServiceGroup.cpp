//
// ServiceGroup.cpp: service groups and resource lists.
//
// A service group services its members from a DPC (never inside RequestService, which callers
// reach with their own spin locks held); a member's DPC already queued is not queued again.
// Members are not referenced: each removes itself before it goes away.
//
#include "PortClsInternal.h"

#include <host/Pool.h>
#include <host/Verifier.h>

#include <memory>

namespace pcls {
namespace {

// The group is itself a sink, so it can be added to another group, and it passes each
// RequestService on to its members' DPCs.
class CServiceGroup : public CPortClsObject<IServiceGroup, IID_IServiceSink, IID_IServiceGroup>
{
public:
    CServiceGroup()
    {
        KeInitializeSpinLock(&m_lock);
        KeInitializeTimer(&m_timer);
        KeInitializeDpc(&m_timerDpc, TimerDpc, this);
    }
    virtual ~CServiceGroup()
    {
        // The timer is cancelled before its DPC is dequeued, so the timer cannot queue that DPC
        // again; KeFlushQueuedDpcs then waits for any DPC already running on another processor,
        // since each one reads this object or a sink.
        KeCancelTimer(&m_timer);
        KeRemoveQueueDpc(&m_timerDpc);
        for (auto &member : m_members) {
            KeRemoveQueueDpc(&member->dpc);
        }
        KeFlushQueuedDpcs();
        if (!m_members.empty()) {
            Violation("a service group was destroyed with members still in it");
        }
    }

    // Holding the lock keeps AddMember and RemoveMember from changing the list while its DPCs are
    // queued; the sinks run later, at DISPATCH_LEVEL, from MemberDpc.
    STDMETHODIMP_(void) RequestService() override
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        for (auto &member : m_members) {
            KeInsertQueueDpc(&member->dpc, nullptr, nullptr);
        }
        KeReleaseSpinLock(&m_lock, irql);
    }

    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK pServiceSink) override
    {
        // Members are held by pointer so each KDPC keeps its address when the vector grows,
        // because a queued DPC is tracked by its address.
        auto member = std::make_unique<Member>();
        member->sink = pServiceSink;
        // The DPC's context is the sink itself, so MemberDpc needs nothing from the group.
        KeInitializeDpc(&member->dpc, MemberDpc, pServiceSink);
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        // No duplicate check is made: a sink added twice becomes two members and gets two DPCs on
        // each request.
        m_members.push_back(std::move(member));
        KeReleaseSpinLock(&m_lock, irql);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(void) RemoveMember(PSERVICESINK pServiceSink) override
    {
        std::unique_ptr<Member> removed;
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        // Only the first member with this sink is removed; a sink added twice needs two calls.
        for (auto it = m_members.begin(); it != m_members.end(); ++it) {
            if ((*it)->sink == pServiceSink) {
                removed = std::move(*it);
                m_members.erase(it);
                break;
            }
        }
        KeReleaseSpinLock(&m_lock, irql);
        if (removed) {
            // Dequeueing after the lock is released is enough, because the member is already out
            // of the list and RequestService cannot queue it again.
            KeRemoveQueueDpc(&removed->dpc);
            if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
                KeFlushQueuedDpcs();  // a running service of the member ends before it goes
            }
        }
    }

    STDMETHODIMP_(void) SupportDelayedService() override {}

    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override
    {
        LARGE_INTEGER due;
        // KeSetTimer reads a negative due time as relative to now, in 100-nanosecond units: a
        // delay of 10000 gives -10000, one millisecond ahead. A call made before the timer fires
        // resets it to the new time.
        due.QuadPart = -(LONGLONG)ullDelay;
        KeSetTimer(&m_timer, due, &m_timerDpc);
    }

    STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&m_timer); }

private:
    struct Member {
        PSERVICESINK sink;
        KDPC dpc;
    };

    static VOID MemberDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        // Runs at DISPATCH_LEVEL, so the sink's RequestService is called at that level.
        static_cast<PSERVICESINK>(context)->RequestService();
    }

    static VOID TimerDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        // The group's own RequestService then queues each member's DPC.
        static_cast<CServiceGroup *>(context)->RequestService();
    }

    KSPIN_LOCK m_lock = 0;
    std::vector<std::unique_ptr<Member>> m_members;
    KTIMER m_timer;
    KDPC m_timerDpc;
};

// Keeps the translated and untranslated descriptors in two separate vectors, filled from the
// caller's lists.
class CResourceList : public CPortClsObject<IResourceList, IID_IResourceList>
{
public:
    CResourceList(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated)
    {
        Copy(translated, m_translated);
        Copy(untranslated, m_untranslated);
    }

    // Counts the translated list only; the untranslated list may have a different length when the
    // two lists given at creation differ.
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return (ULONG)m_translated.size(); }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override
    {
        ULONG count = 0;
        for (auto &entry : m_translated) {
            count += entry.Type == Type;
        }
        return count;
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override
    {
        // The pointer returned points into the vector, so it stays valid only until an AddEntry
        // makes the vector grow.
        return Find(m_translated, Type, Index);
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override
    {
        return Find(m_untranslated, Type, Index);
    }
    STDMETHODIMP_(NTSTATUS) AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                                     PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) override
    {
        // Both vectors grow together, so an entry added here gets the same index in each.
        m_translated.push_back(*Translated);
        m_untranslated.push_back(*Untranslated);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList *Parent, CM_RESOURCE_TYPE Type, ULONG Index) override
    {
        // Both lookups use the same type and index, so the pair added is the matching pair from
        // the parent's two lists.
        PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = Parent->FindTranslatedEntry(Type, Index);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated = Parent->FindUntranslatedEntry(Type, Index);
        if (!translated || !untranslated) {
            return STATUS_INVALID_PARAMETER;
        }
        return AddEntry(translated, untranslated);
    }
    // The lists in CM_RESOURCE_LIST form are not kept; drivers of this system do not read them.
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return nullptr; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return nullptr; }

private:
    static void Copy(PCM_RESOURCE_LIST list, std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> &out)
    {
        // A null or empty list leaves the vector empty; only the partial list of the first full
        // descriptor is read.
        if (!list || list->Count == 0) {
            return;
        }
        const CM_PARTIAL_RESOURCE_LIST &partial = list->List[0].PartialResourceList;
        // The descriptors are copied by value, so the caller's list may be freed once the object
        // is created.
        out.assign(partial.PartialDescriptors, partial.PartialDescriptors + partial.Count);
    }

    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> &list,
                                                CM_RESOURCE_TYPE type, ULONG index)
    {
        for (auto &entry : list) {
            if (entry.Type == type && index-- == 0) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> m_translated;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> m_untranslated;
};

} // namespace
} // namespace pcls

using namespace pcls;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown)
{
    *OutServiceGroup = nullptr;
    NTSTATUS status = Injected("PcNewServiceGroup");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // When the host pool reports a failure for the "PcSg" tag, the call returns insufficient
    // resources before any object is made.
    if (host::pool::ShouldFail(host::pool::Tag("PcSg"))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *OutServiceGroup = new CServiceGroup;
    return STATUS_SUCCESS;
}

NTSTATUS PcNewResourceList(PRESOURCELIST *OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources)
{
    *OutResourceList = new CResourceList(TranslatedResources, UntranslatedResources);
    // A null list passed here produces a list with no entries on that side.
    return STATUS_SUCCESS;
}

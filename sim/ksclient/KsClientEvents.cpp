//
// Events of the kernel-streaming client: enabled on a node, a pin or a filter with an event or a
// semaphore of the client's process, counted as they are signalled, and disabled by the address
// of the KSEVENTDATA they were enabled with.
//
#include "KsClient.h"

#include <cstring>

namespace sim::ks {
namespace {

// KSEVENT, or KSE_NODE with KSEVENT_TYPE_TOPOLOGY when the event is a node's.
Bytes EventRequest(const GUID &set, ULONG id, ULONG type, ULONG node)
{
    // KSE_NODE begins with a KSEVENT, so copying only sizeof(KSEVENT) bytes of it gives a plain
    // KSEVENT request when the event is not a node's.
    KSE_NODE event = {};
    event.Event.Set = set;
    event.Event.Id = id;
    event.Event.Flags = type;
    size_t size = sizeof(KSEVENT);
    // kNoNode targets the file itself. Any other value adds the topology flag and the node id, and
    // the request grows to a full KSE_NODE.
    if (node != Client::kNoNode) {
        event.Event.Flags |= KSEVENT_TYPE_TOPOLOGY;
        event.NodeId = node;
        size = sizeof(KSE_NODE);
    }
    Bytes bytes(size);
    memcpy(bytes.data(), &event, size);
    return bytes;
}

} // namespace

// The caller must hold m_lock. The pointer is good only until m_events changes, because push_back
// or erase can move its elements.
Client::Event *Client::FindEvent(int id)
{
    for (Event &event : m_events) {
        if (event.id == id) {
            return &event;
        }
    }
    return nullptr;
}

int Client::EnableEvent(HANDLE target, const GUID &set, ULONG id, ULONG node, bool semaphore, NTSTATUS *status)
{
    Event event;
    event.target = target;
    event.semaphore = semaphore;
    event.signals = 0;
    // A semaphore counts every signal up to MAXLONG. The auto-reset event starts unsignalled and
    // holds at most one signal.
    event.object = semaphore ? m_process->CreateSemaphore(0, MAXLONG) : m_process->CreateEvent(false, false);
    // The KSEVENTDATA is on the heap so its address stays fixed when the record moves into
    // m_events. DisableEvent passes this same address.
    event.data = std::make_unique<KSEVENTDATA>();
    memset(event.data.get(), 0, sizeof(KSEVENTDATA));
    if (semaphore) {
        event.data->NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
        event.data->SemaphoreHandle.Semaphore = event.object;
        event.data->SemaphoreHandle.Adjustment = 1;
    } else {
        event.data->NotificationType = KSEVENTF_EVENT_HANDLE;
        event.data->EventHandle.Event = event.object;
    }
    Bytes request = EventRequest(set, id, KSEVENT_TYPE_ENABLE, node);
    NTSTATUS result = m_process->DeviceIoControl(target, IOCTL_KS_ENABLE_EVENT, request.data(), (ULONG)request.size(),
                                                 event.data.get(), sizeof(KSEVENTDATA));
    if (status) {
        *status = result;
    }
    // On failure the object is closed and no id is used up.
    if (!NT_SUCCESS(result)) {
        m_process->CloseHandle(event.object);
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Ids start at 1 and only increase, so 0 never names an enabled event.
    event.id = m_nextEvent++;
    m_events.push_back(std::move(event));
    return m_events.back().id;
}

NTSTATUS Client::EventSupport(HANDLE target, const GUID &set, ULONG id, ULONG node)
{
    Bytes request = EventRequest(set, id, KSEVENT_TYPE_BASICSUPPORT, node);
    return m_process->DeviceIoControl(target, IOCTL_KS_ENABLE_EVENT, request.data(), (ULONG)request.size(), nullptr,
                                      0);
}

ULONG Client::Signals(int id)
{
    HANDLE object = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Event *event = FindEvent(id);
        if (!event) {
            return 0;
        }
        object = event->object;
    }
    // The wait runs without the lock. Each zero-timeout success takes one pending signal, so a
    // semaphore released three times adds 3, while an event adds at most 1.
    ULONG taken = 0;
    while (m_process->WaitForSingleObject(object, 0) == STATUS_WAIT_0) {
        taken++;
    }
    // The event may have been disabled or dropped while unlocked, so it is looked up again. If it
    // is gone, the signals just taken are not recorded and 0 is returned.
    std::lock_guard<std::mutex> guard(m_lock);
    Event *event = FindEvent(id);
    if (!event) {
        return 0;
    }
    event->signals += taken;
    return event->signals;
}

NTSTATUS Client::WaitForSignal(int id, host::Ticks timeout)
{
    HANDLE object = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Event *event = FindEvent(id);
        if (!event) {
            return STATUS_INVALID_HANDLE;
        }
        object = event->object;
    }
    // Any result other than STATUS_WAIT_0, such as STATUS_TIMEOUT, is returned without counting.
    NTSTATUS status = m_process->WaitForSingleObject(object, timeout);
    if (status != STATUS_WAIT_0) {
        return status;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    Event *event = FindEvent(id);
    if (event) {
        event->signals++;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Client::DisableEvent(int id)
{
    Event event;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Event *found = FindEvent(id);
        if (!found) {
            return STATUS_INVALID_HANDLE;
        }
        // The record is moved out and erased before the request, so the lock is not held while the
        // driver runs. The moved unique_ptr keeps the KSEVENTDATA at its enabled address.
        event = std::move(*found);
        m_events.erase(m_events.begin() + (found - m_events.data()));
    }
    // The record is gone and the object is closed whatever the disable returns.
    NTSTATUS status = m_process->DeviceIoControl(event.target, IOCTL_KS_DISABLE_EVENT, event.data.get(),
                                                 sizeof(KSEVENTDATA), nullptr, 0);
    m_process->CloseHandle(event.object);
    return status;
}

NTSTATUS Client::DisableAllEvents(HANDLE target)
{
    // A null, zero-length input disables every event of the file. Local records are dropped only
    // on success, so after a failure they stay usable.
    NTSTATUS status = m_process->DeviceIoControl(target, IOCTL_KS_DISABLE_EVENT, nullptr, 0, nullptr, 0);
    if (NT_SUCCESS(status)) {
        DropEvents(target);
    }
    return status;
}

void Client::DropEvents(HANDLE target)
{
    // Handles are gathered under the lock and closed after it is released.
    std::vector<HANDLE> objects;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_events.begin(); it != m_events.end();) {
            if (it->target == target) {
                objects.push_back(it->object);
                it = m_events.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HANDLE object : objects) {
        m_process->CloseHandle(object);
    }
}

} // namespace sim::ks

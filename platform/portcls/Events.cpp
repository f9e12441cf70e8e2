//
// Events.cpp: IOCTL_KS_ENABLE_EVENT and IOCTL_KS_DISABLE_EVENT on filter and pin files, and the
// port's event list (IPortEvents).
//
// PortCls allocates the entry of an enabled event and hands it to the miniport's handler (ADD),
// which puts it on the port's list with AddEventToEventList; GenerateEventList signals the
// entries that match. PortCls takes an entry off the list itself when the client disables it or
// closes its file (the handler hears REMOVE first).
//
// Statuses of this stand-in where the documentation fixes none: an event shorter than KSEVENT
// (KSE_NODE with KSEVENT_TYPE_TOPOLOGY), an event data shorter than KSEVENTDATA, a notification
// type other than an event or semaphore handle: STATUS_INVALID_PARAMETER; an unknown node, set or
// id, or a disable that matches no entry: STATUS_NOT_FOUND; a type the item does not offer:
// STATUS_INVALID_DEVICE_REQUEST.
//
#include "KsInternal.h"

#include <host/Verifier.h>

#include <cstring>

namespace pcls {

// One enabled event. The miniport's handler and AddEventToEventList see only ks, and the port
// recognises the entry by the address of ks; ks.EventData points at data.
struct CPort::EventEntry {
    KSEVENT_ENTRY ks;  // what the driver sees
    KSEVENTDATA data;  // kernel copy of the client's
    PFILE_OBJECT file = nullptr;
    GUID set;
    ULONG id = 0;
    // Stays 0xFFFFFFFF unless the event was enabled on a topology node; GenerateEventList compares
    // it only for node events.
    ULONG node = 0xFFFFFFFF;
    // Holds the pin id for an event enabled on a pin file and 0xFFFFFFFF on a filter file; it is
    // compared only for pin events.
    ULONG pin = 0xFFFFFFFF;
    PVOID target = nullptr;  // the referenced event or semaphore
    PVOID userData = nullptr;  // the client's KSEVENTDATA, which names the entry when it disables
    const PCEVENT_ITEM *item = nullptr;
    // Counts the times GenerateEventList matched this entry.
    ULONG signals = 0;
};

namespace {

const ACCESS_MASK kModifyState = 0x0002;  // EVENT_MODIFY_STATE, SEMAPHORE_MODIFY_STATE
// These are the Flags bits that choose the kind of request; KSEVENT_TYPE_TOPOLOGY is read
// separately from them.
const ULONG kEventTypes = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT | KSEVENT_TYPE_ENABLEBUFFERED |
                          KSEVENT_TYPE_SETSUPPORT | KSEVENT_TYPE_BASICSUPPORT | KSEVENT_TYPE_QUERYBUFFER;

const PCEVENT_ITEM *FindEvent(const PCAUTOMATION_TABLE *table, const GUID &set, ULONG id)
{
    // Items are walked with the table's own stride, EventItemSize, so larger items work: with a
    // size of 48, item 2 starts 96 bytes in. A table whose items are smaller than PCEVENT_ITEM is
    // not searched.
    if (!table || !table->Events || table->EventItemSize < sizeof(PCEVENT_ITEM)) {
        return nullptr;
    }
    auto bytes = reinterpret_cast<const UCHAR *>(table->Events);
    for (ULONG i = 0; i < table->EventCount; i++) {
        auto item = reinterpret_cast<const PCEVENT_ITEM *>(bytes + (size_t)i * table->EventItemSize);
        // The first item with this set and id wins; items with a null set never match.
        if (item->Set && IsEqualGUIDAligned(*item->Set, set) && item->Id == id) {
            return item;
        }
    }
    return nullptr;
}

// Calls the item's handler under the port's control mutex. An ADD opens the port's window for its
// entry inside the mutex, so that two clients enabling at once each find their own entry there;
// *added tells whether the handler put it on the list.
NTSTATUS CallEventHandler(KsObject *object, CPort::MiniportRef &miniport, const PCEVENT_ITEM *item, ULONG node,
                          ULONG verb, PKSEVENT_ENTRY entry, PIRP irp, CPort::EventEntry *adding = nullptr,
                          bool *added = nullptr)
{
    if (!item->Handler) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    CPin *pin = PinOf(object);
    PCEVENT_REQUEST request = {};
    request.MajorTarget = miniport.miniport;
    // On a pin file the minor target is the pin's stream; on a filter file it is null.
    request.MinorTarget = pin ? StreamOf(pin) : nullptr;
    request.Node = node;
    request.EventItem = item;
    request.EventEntry = entry;
    request.Verb = verb;
    request.Irp = irp;
    // The control mutex serialises handler calls on one port. BeginAdd and EndAdd run inside it,
    // so only one ADD window is open at a time.
    object->port->AcquireControl();
    if (adding) {
        object->port->BeginAdd(adding);
    }
    host::verifier::BoundaryCheck boundary;
    NTSTATUS status = item->Handler(&request);
    boundary.Verify("event handler", (const void *)item->Handler);
    if (adding) {
        *added = object->port->EndAdd(adding);
    }
    object->port->ReleaseControl();

    // Every handler call is recorded with its set, id, verb, node and status.
    host::portcls::HandlerCall call{};
    call.set = *item->Set;
    call.id = item->Id;
    call.verb = verb;
    call.node = node;
    call.status = status;
    call.event = true;
    RecordHandlerCall(call);
    return status;
}

void FreeEntry(CPort::EventEntry *entry)
{
    // Drops the reference Enable took through ObReferenceObjectByHandle; entries without a target
    // skip this.
    if (entry->target) {
        ObDereferenceObject(entry->target);
    }
    delete entry;
}

// Takes one entry off: the handler hears REMOVE (while the miniport is there), then it is freed.
void RemoveEntry(KsObject *object, CPort::EventEntry *entry, PIRP irp)
{
    CPort::MiniportRef miniport;
    // If the miniport is gone the handler is skipped, but the entry is still freed.
    if (object->port->ReferenceMiniport(&miniport)) {
        CallEventHandler(object, miniport, entry->item, entry->node, PCEVENT_VERB_REMOVE, &entry->ks, irp);
    }
    FreeEntry(entry);
}

NTSTATUS Enable(KsObject *object, PIRP irp, const UCHAR *input, ULONG inputLength, PVOID userData,
                ULONG outputLength)
{
    if (inputLength < sizeof(KSEVENT)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSEVENT event;
    memcpy(&event, input, sizeof(event));
    bool topology = (event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
    ULONG type = event.Flags & kEventTypes;
    ULONG node = 0xFFFFFFFF;
    if (topology) {
        if (inputLength < sizeof(KSE_NODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        node = reinterpret_cast<const KSE_NODE *>(input)->NodeId;
    }
    // Exactly one of ENABLE, ONESHOT and BASICSUPPORT must be set. ENABLE and ONESHOT together, or
    // another known type alone, gives STATUS_INVALID_DEVICE_REQUEST; no type bit at all gives
    // STATUS_INVALID_PARAMETER.
    if (type != KSEVENT_TYPE_ENABLE && type != KSEVENT_TYPE_ONESHOT && type != KSEVENT_TYPE_BASICSUPPORT) {
        return type ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_PARAMETER;
    }
    CPort::MiniportRef miniport;
    if (!object->port->ReferenceMiniport(&miniport)) {
        return STATUS_DEVICE_REMOVED;
    }
    CPin *pin = PinOf(object);
    const PCEVENT_ITEM *item = nullptr;
    // Topology events are looked up only in the node's table; other events are looked up in the
    // pin's table first and then in the filter's.
    if (topology) {
        const PCNODE_DESCRIPTOR *descriptor = NodeDescriptor(miniport.descriptor, node);
        if (!descriptor || !descriptor->AutomationTable) {
            return STATUS_NOT_FOUND;
        }
        item = FindEvent(descriptor->AutomationTable, event.Set, event.Id);
    } else {
        if (pin) {
            const PCPIN_DESCRIPTOR *descriptor = PinDescriptor(miniport.descriptor, PinIdOf(pin));
            item = descriptor ? FindEvent(descriptor->AutomationTable, event.Set, event.Id) : nullptr;
        }
        if (!item) {
            item = FindEvent(miniport.descriptor->AutomationTable, event.Set, event.Id);
        }
    }
    if (!item) {
        return STATUS_NOT_FOUND;
    }
    // The item's flags must offer the requested type.
    if (!(item->Flags & type)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Basic support only asks the handler with SUPPORT; no entry, handle or output buffer is
    // involved.
    if (type == KSEVENT_TYPE_BASICSUPPORT) {
        return CallEventHandler(object, miniport, item, node, PCEVENT_VERB_SUPPORT, nullptr, irp);
    }

    // The client's KSEVENTDATA lies in the output buffer. A copy is taken, so the type and handle
    // checked below are the ones the entry keeps.
    if (outputLength < sizeof(KSEVENTDATA)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSEVENTDATA data;
    memcpy(&data, userData, sizeof(data));
    POBJECT_TYPE objectType;
    HANDLE handle;
    if (data.NotificationType == KSEVENTF_EVENT_HANDLE) {
        objectType = *ExEventObjectType;
        handle = data.EventHandle.Event;
    } else if (data.NotificationType == KSEVENTF_SEMAPHORE_HANDLE) {
        objectType = *ExSemaphoreObjectType;
        handle = data.SemaphoreHandle.Semaphore;
    } else {
        return STATUS_INVALID_PARAMETER;  // the kernel-only types are not for user mode
    }
    PVOID target = nullptr;
    // The handle is resolved in the requestor's mode and must grant modify state, the access
    // needed to signal it; the entry keeps the reference taken here.
    NTSTATUS status = ObReferenceObjectByHandle(handle, kModifyState, objectType, irp->RequestorMode, &target, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A forced failure for the PcEv tag gives back the object reference before failing.
    if (AllocationFails("PcEv")) {
        ObDereferenceObject(target);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto entry = new CPort::EventEntry;
    memset(&entry->ks, 0, sizeof(entry->ks));
    entry->data = data;
    entry->ks.Object = target;
    entry->ks.EventData = &entry->data;
    entry->ks.NotificationType = data.NotificationType;
    entry->ks.EventItem = item;
    entry->ks.FileObject = object->file;
    entry->ks.SemaphoreAdjustment = 1;
    entry->file = object->file;
    entry->set = event.Set;
    entry->id = event.Id;
    entry->node = node;
    entry->pin = pin ? PinIdOf(pin) : 0xFFFFFFFF;
    entry->target = target;
    // userData is the client's own KSEVENTDATA address; a later disable names that address to find
    // this entry.
    entry->userData = userData;
    entry->item = item;

    CPort *port = object->port;
    bool added = false;
    // added is true only if the handler called AddEventToEventList with this entry's ks during its
    // ADD.
    status = CallEventHandler(object, miniport, item, node, PCEVENT_VERB_ADD, &entry->ks, irp, entry, &added);
    if (NT_SUCCESS(status) && !added) {
        Violation("an event handler succeeded at ADD without adding the entry to the event list");
    }
    // An entry is kept only when the handler both succeeded and added it. If a failing handler had
    // added it, the entry is taken back off the list by file and userData before it is freed.
    if (!NT_SUCCESS(status) || !added) {
        if (added) {
            port->TakeEvent(object->file, userData);
        }
        FreeEntry(entry);
    }
    return status;
}

NTSTATUS Disable(KsObject *object, PIRP irp, PVOID userData, ULONG inputLength)
{
    // An empty input disables every entry of this file, and the handler hears REMOVE for each.
    if (inputLength == 0) {
        std::vector<CPort::EventEntry *> entries = object->port->TakeEvents(object->file);
        for (auto *entry : entries) {
            RemoveEntry(object, entry, irp);
        }
        return STATUS_SUCCESS;
    }
    if (inputLength < sizeof(KSEVENTDATA)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Otherwise, the KSEVENTDATA address passed in must match the one given at enable, on the same
    // file.
    CPort::EventEntry *entry = object->port->TakeEvent(object->file, userData);
    if (!entry) {
        return STATUS_NOT_FOUND;
    }
    RemoveEntry(object, entry, irp);
    return STATUS_SUCCESS;
}

} // namespace

void CPort::BeginAdd(EventEntry *entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    // Opens the window for one entry under the event spin lock. m_added starts false, so
    // AddEventToEventList can accept the entry once.
    m_adding = entry;
    m_added = false;
    KeReleaseSpinLock(&m_eventLock, irql);
}

bool CPort::EndAdd(EventEntry *entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    // True only when the window still holds this entry and AddEventToEventList accepted it; the
    // window closes either way.
    bool added = m_adding == entry && m_added;
    m_adding = nullptr;
    m_added = false;
    KeReleaseSpinLock(&m_eventLock, irql);
    return added;
}

STDMETHODIMP_(void) CPort::AddEventToEventList(PKSEVENT_ENTRY EventEntry)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    // Accepted only for the ks of the entry whose ADD is in progress, and only once. Any other
    // pointer, a second call, or a call with no ADD under way is reported and not listed.
    bool accepted = m_adding && EventEntry == &m_adding->ks && !m_added;
    if (accepted) {
        m_events.push_back(m_adding);
        m_added = true;
    }
    KeReleaseSpinLock(&m_eventLock, irql);
    if (!accepted) {
        Violation("AddEventToEventList was given an entry that is not the one of an ADD in progress");
    }
}

STDMETHODIMP_(void) CPort::GenerateEventList(GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                             ULONG NodeId)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "GenerateEventList", PC_CALLER);
    struct Target {
        PVOID object;
        ULONG type;
    };
    std::vector<Target> targets;
    ULONG matched = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    // A null Set matches any set, and pin and node ids are compared only when PinEvent or
    // NodeEvent ask. For example, (&set, 2, TRUE, 1, FALSE, 0) signals the entries of that set
    // with id 2 on pin 1, whatever their node.
    for (EventEntry *entry : m_events) {
        if ((Set && !IsEqualGUIDAligned(*Set, entry->set)) || entry->id != EventId ||
            (PinEvent && entry->pin != PinId) || (NodeEvent && entry->node != NodeId)) {
            continue;
        }
        entry->signals++;
        matched++;
        if (entry->target) {  // entries of the port harness have none
            // Targets are referenced under the spin lock and signalled after it is released, so an
            // entry freed in between cannot drop the object being signalled.
            ObReferenceObject(entry->target);
            targets.push_back({entry->target, entry->ks.NotificationType});
        }
    }
    m_generateCalls++;
    m_entriesSignalled += matched;
    KeReleaseSpinLock(&m_eventLock, irql);
    for (const Target &target : targets) {
        if (target.type == KSEVENTF_EVENT_HANDLE) {
            KeSetEvent(static_cast<PKEVENT>(target.object), IO_NO_INCREMENT, FALSE);
        } else {
            auto semaphore = static_cast<PKSEMAPHORE>(target.object);
            // A semaphore is released only while below its limit, so repeated signals saturate:
            // with a limit of 1 and a count of 1 the release is skipped.
            if (KeReadStateSemaphore(semaphore) < semaphore->Limit) {
                KeReleaseSemaphore(semaphore, IO_NO_INCREMENT, 1, FALSE);
            }
        }
        ObDereferenceObject(target.object);
    }
}

std::vector<CPort::EventEntry *> CPort::TakeEvents(PFILE_OBJECT file)
{
    std::vector<EventEntry *> taken;
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (auto it = m_events.begin(); it != m_events.end();) {
        // A null file takes every entry; FreeEvents relies on this.
        if (!file || (*it)->file == file) {
            taken.push_back(*it);
            it = m_events.erase(it);
        } else {
            ++it;
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
    return taken;
}

CPort::EventEntry *CPort::TakeEvent(PFILE_OBJECT file, PVOID userData)
{
    EventEntry *taken = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (auto it = m_events.begin(); it != m_events.end(); ++it) {
        // Only the first entry with this file and userData is taken.
        if ((*it)->file == file && (*it)->userData == userData) {
            taken = *it;
            m_events.erase(it);
            break;
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
    return taken;
}

void CPort::FreeEvents()
{
    // Frees every entry without calling any handler with REMOVE.
    for (EventEntry *entry : TakeEvents(nullptr)) {
        FreeEntry(entry);
    }
}

host::portcls::EventCounters CPort::EventCounters()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    host::portcls::EventCounters counters{m_generateCalls, m_entriesSignalled};
    KeReleaseSpinLock(&m_eventLock, irql);
    return counters;
}

NTSTATUS DispatchKsEvent(PcDevice *device, PIRP irp, bool enable)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID output = irp->UserBuffer;
    host::portcls::KsRequestRecord record;
    record.ioControlCode = enable ? IOCTL_KS_ENABLE_EVENT : IOCTL_KS_DISABLE_EVENT;
    // The user buffers are checked first; then the file must belong to this device as one of its
    // filters or pins.
    NTSTATUS status = CheckUserRequest(irp, input, inputLength, output, outputLength);
    KsObject *object = nullptr;
    if (NT_SUCCESS(status)) {
        object = ObjectOf(device, stack->FileObject);
        if (!object) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    if (NT_SUCCESS(status)) {
        if (!enable) {
            status = Disable(object, irp, input, inputLength);
        } else if (AllocationFails("PcKb")) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The event with its node id, copied as KS copies it before any handler runs.
            std::vector<UCHAR> copy(static_cast<const UCHAR *>(input), static_cast<const UCHAR *>(input) + inputLength);
            status = Enable(object, irp, copy.data(), inputLength, output, outputLength);
        }
    }
    // Every request is recorded with its final status, and the IRP is always completed here with
    // no information returned.
    record.status = status;
    RecordKsRequest(record);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS HarnessEvent(CPort *port, PUNKNOWN miniport, const PCEVENT_ITEM *item, ULONG verb, ULONG node,
                      PUNKNOWN minorTarget)
{
    // Drives an item's handler directly, with no client or IRP. ADD makes an entry without target
    // or file that stays listed only if the handler adds it. REMOVE gives the handler the item's
    // most recently added entry and frees it afterwards; other verbs get no entry.
    PCEVENT_REQUEST request = {};
    request.MajorTarget = miniport;
    request.MinorTarget = minorTarget;
    request.Node = node;
    request.EventItem = item;
    request.Verb = verb;
    if (verb == PCEVENT_VERB_ADD) {
        auto entry = new CPort::EventEntry;
        memset(&entry->ks, 0, sizeof(entry->ks));
        memset(&entry->data, 0, sizeof(entry->data));
        entry->set = *item->Set;
        entry->id = item->Id;
        entry->node = node;
        entry->item = item;
        request.EventEntry = &entry->ks;
        port->BeginAdd(entry);
        NTSTATUS status = item->Handler(&request);
        if (!port->EndAdd(entry)) {
            delete entry;
        }
        return status;
    }
    CPort::EventEntry *entry = nullptr;
    if (verb == PCEVENT_VERB_REMOVE) {
        entry = port->TakeLastOf(item);
        request.EventEntry = entry ? &entry->ks : nullptr;
    }
    NTSTATUS status = item->Handler(&request);
    if (entry) {
        FreeEntry(entry);
    }
    return status;
}

CPort::EventEntry *CPort::TakeLastOf(const PCEVENT_ITEM *item)
{
    EventEntry *taken = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
        if ((*it)->item == item) {
            taken = *it;
            // A reverse iterator's base() points one past its element, so std::next(it).base() is
            // the forward iterator of *it.
            m_events.erase(std::next(it).base());
            break;
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
    return taken;
}

void DisableAllEvents(KsObject *object)
{
    // No IRP is involved here, so each handler hears REMOVE with a null Irp.
    for (auto *entry : object->port->TakeEvents(object->file)) {
        RemoveEntry(object, entry, nullptr);
    }
}

} // namespace pcls

namespace host::portcls {

EventCounters EventCountersOf(PUNKNOWN port)
{
    // A pointer that is not a known port gives zero counters.
    pcls::CPort *found = pcls::PortFromUnknown(port);
    return found ? found->EventCounters() : EventCounters{};
}

} // namespace host::portcls

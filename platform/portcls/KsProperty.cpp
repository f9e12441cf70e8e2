//
// KsProperty.cpp: IOCTL_KS_PROPERTY on filter and pin files.
//
// As kernel streaming does before any handler runs, the property with its instance data and the
// value are copied into kernel buffers of exactly the caller's lengths (a GET or BASICSUPPORT
// buffer is poisoned first), the request is checked and routed: node requests to the node's
// automation table, others to the port's own sets first, then to the pin's and the filter's
// tables. After the handler, success and warning statuses copy the answer back; errors copy
// nothing.
//
// Statuses of this stand-in where the documentation fixes none: a property shorter than
// KSPROPERTY, or not exactly one of GET, SET and BASICSUPPORT: STATUS_INVALID_PARAMETER; the
// other verbs, an unknown node, set or id: STATUS_NOT_FOUND; GET or SET on an item without it:
// STATUS_INVALID_DEVICE_REQUEST; a request on a filter whose subdevice is gone:
// STATUS_DEVICE_REMOVED; from a 32-bit process: STATUS_NOT_SUPPORTED.
//
#include "KsInternal.h"

#include "../io/IoInternal.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Threads.h>
#include <host/Verifier.h>

#include <cstdlib>
#include <cstring>

namespace pcls {
namespace {

// Node id given to handlers and written to call records when a request names no node, as for the
// port's own properties and for pin and filter table items.
const ULONG kNoNode = 0xFFFFFFFF;
// A request must name exactly one of these verbs; Route refuses a request with none or with more
// than one.
const ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
// Verbs the port never answers. Route tests for them only after the two-verb test, so
// GET|SET|SETSUPPORT gives STATUS_INVALID_PARAMETER, not STATUS_NOT_FOUND.
const ULONG kOtherVerbs = KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_RELATIONS | KSPROPERTY_TYPE_SERIALIZESET |
                          KSPROPERTY_TYPE_UNSERIALIZESET | KSPROPERTY_TYPE_SERIALIZERAW |
                          KSPROPERTY_TYPE_UNSERIALIZERAW | KSPROPERTY_TYPE_SERIALIZESIZE |
                          KSPROPERTY_TYPE_DEFAULTVALUES;

// Guards s_calls, which any thread may append to. t_last belongs to one thread and needs no lock.
std::mutex s_recordLock;
std::vector<host::portcls::HandlerCall> s_calls;
// LastKsRequest reads this, so it only sees requests made on the calling thread.
thread_local host::portcls::KsRequestRecord t_last;
// Registered during static initialisation; the constant exists only to run the registration.
[[maybe_unused]] const bool g_lastReset = host::threads::RegisterThreadStateReset([] { t_last = {}; });

// A kernel buffer of exactly the caller's length, so that the sanitizer sees a handler that
// reads or writes past it.
class KernelBuffer {
public:
    ~KernelBuffer() { free(m_data); }
    // A zero length succeeds and leaves Data() NULL, so callers test the length before copying. An
    // injected "PcKb" failure or a failed malloc returns false, and the dispatch answers
    // STATUS_INSUFFICIENT_RESOURCES.
    bool Allocate(ULONG length)
    {
        if (length == 0) {
            return true;
        }
        if (AllocationFails("PcKb")) {
            return false;
        }
        m_data = static_cast<PUCHAR>(malloc(length));
        return m_data != nullptr;
    }
    PUCHAR Data() const { return m_data; }

private:
    PUCHAR m_data = nullptr;
};

// The answer PortCls gives to BASICSUPPORT on an item without the flag.
NTSTATUS DefaultBasicSupport(KsRequest &r, ULONG itemFlags)
{
    // The item's GET and SET flags are kept and BASICSUPPORT is always added. For example, a
    // GET-only item answers GET|BASICSUPPORT.
    ULONG access = (itemFlags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) | KSPROPERTY_TYPE_BASICSUPPORT;
    // There are three room steps. Below a ULONG nothing is answered; from a ULONG up to a full
    // description only the access flags; with room for a description the description itself.
    if (r.valueSize < sizeof(ULONG)) {
        r.valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (r.valueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<PULONG>(r.value) = access;
        r.valueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // DescriptionSize covers only the header, so the description lists no members or constraints.
    KSPROPERTY_DESCRIPTION description = {};
    description.AccessFlags = access;
    description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = VT_EMPTY;
    memcpy(r.value, &description, sizeof(description));
    r.valueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

// Items are stepped over PropertyItemSize bytes apart, so tables of larger item structures are
// walked correctly. An item size below PCPROPERTY_ITEM makes the table count as empty. Items with
// a NULL Set are skipped, and the first match wins.
const PCPROPERTY_ITEM *FindItem(const PCAUTOMATION_TABLE *table, const GUID &set, ULONG id)
{
    if (!table || !table->Properties || table->PropertyItemSize < sizeof(PCPROPERTY_ITEM)) {
        return nullptr;
    }
    auto bytes = reinterpret_cast<const UCHAR *>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; i++) {
        auto item = reinterpret_cast<const PCPROPERTY_ITEM *>(bytes + (size_t)i * table->PropertyItemSize);
        if (item->Set && IsEqualGUIDAligned(*item->Set, set) && item->Id == id) {
            return item;
        }
    }
    return nullptr;
}

// valueSizeOut is read from r.valueSize, so the record must be built after the handler's size has
// been stored there.
host::portcls::HandlerCall CallRecord(const KsRequest &r, ULONG node, ULONG valueSizeIn, NTSTATUS status, bool own)
{
    host::portcls::HandlerCall call{};
    call.set = r.property->Set;
    call.id = r.property->Id;
    call.verb = r.verb;
    call.node = node;
    call.instanceSize = r.instanceSize;
    call.valueSizeIn = valueSizeIn;
    call.valueSizeOut = r.valueSize;
    call.status = status;
    call.own = own;
    return call;
}

// Calls a miniport's handler under the port's control mutex.
NTSTATUS CallHandler(KsRequest &r, const PCPROPERTY_ITEM *item, ULONG node, host::portcls::KsRequestRecord &record)
{
    // A BASICSUPPORT on an item without that flag gets the default answer. That answer runs no
    // handler, so record.handlerRan stays false.
    if (!(item->Flags & r.verb)) {
        if (r.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            return DefaultBasicSupport(r, item->Flags);
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!item->Handler) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PCPROPERTY_REQUEST request = {};
    request.MajorTarget = r.miniport->miniport;
    // A request on a pin passes the pin's stream as MinorTarget; a request on a filter passes
    // NULL.
    request.MinorTarget = r.pin ? StreamOf(r.pin) : nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = r.verb;
    request.InstanceSize = r.instanceSize;
    // Empty instance data or an empty value reach the handler as NULL pointers, never as pointers
    // to the end of a buffer.
    request.Instance = r.instanceSize ? r.instance : nullptr;
    request.ValueSize = r.valueSize;
    request.Value = r.valueSize ? r.value : nullptr;
    request.Irp = r.irp;
    // The room the handler was given, saved before the handler can change request.ValueSize.
    ULONG valueSizeIn = r.valueSize;

    // The handler runs under the port's control mutex, and AcquireControl checks for
    // PASSIVE_LEVEL. The boundary check spans only the handler call and names the handler's
    // address in its report.
    r.port->AcquireControl();
    host::verifier::BoundaryCheck boundary;
    NTSTATUS status = item->Handler(&request);
    boundary.Verify("property handler", (const void *)item->Handler);
    r.port->ReleaseControl();

    // The handler's reported size replaces the room. DispatchKsProperty later clamps it to the
    // caller's length.
    r.valueSize = request.ValueSize;
    record.handlerRan = true;
    record.call = CallRecord(r, node, valueSizeIn, status, false);
    RecordHandlerCall(record.call);
    return status;
}

// The verb rules match CallHandler. The port's own handler runs without the control mutex,
// receives the KsRequest itself and sets r.valueSize directly. It is recorded with own set and
// kNoNode.
NTSTATUS CallOwn(KsRequest &r, const OwnProperty *own, host::portcls::KsRequestRecord &record)
{
    if (!(own->flags & r.verb)) {
        if (r.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            return DefaultBasicSupport(r, own->flags);
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG valueSizeIn = r.valueSize;
    NTSTATUS status = own->handler(r);
    record.handlerRan = true;
    record.call = CallRecord(r, kNoNode, valueSizeIn, status, true);
    RecordHandlerCall(record.call);
    return status;
}

NTSTATUS Route(KsRequest &r, host::portcls::KsRequestRecord &record)
{
    if (r.inputSize < sizeof(KSPROPERTY)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG flags = r.property->Flags;
    ULONG verb = flags & kVerbs;
    // verb & (verb - 1) clears the lowest set bit. With GET|SET the verb is 3, and 3 & 2 = 2,
    // which is refused. GET alone gives 1 & 0 = 0, which passes.
    if (verb & (verb - 1)) {
        return STATUS_INVALID_PARAMETER;  // two verbs at once
    }
    if (flags & kOtherVerbs) {
        return STATUS_NOT_FOUND;
    }
    if (!verb) {
        return STATUS_INVALID_PARAMETER;
    }
    r.verb = verb;
    const GUID &set = r.property->Set;
    ULONG id = r.property->Id;

    // A node request carries a KSP_NODE, and its instance data starts after that. It only reaches
    // the node's automation table, never the port's own sets or the pin and filter tables.
    if (flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (r.inputSize < sizeof(KSP_NODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        // The descriptor and the tables come through the miniport reference. A released miniport
        // leaves it NULL, so this is tested before any lookup.
        if (!r.miniport->miniport) {
            return STATUS_DEVICE_REMOVED;
        }
        ULONG node = reinterpret_cast<const KSP_NODE *>(r.input)->NodeId;
        const PCNODE_DESCRIPTOR *descriptor = NodeDescriptor(r.miniport->descriptor, node);
        if (!descriptor || !descriptor->AutomationTable) {
            return STATUS_NOT_FOUND;
        }
        const PCPROPERTY_ITEM *item = FindItem(descriptor->AutomationTable, set, id);
        if (!item) {
            return STATUS_NOT_FOUND;
        }
        r.instance = r.input + sizeof(KSP_NODE);
        r.instanceSize = r.inputSize - (ULONG)sizeof(KSP_NODE);
        return CallHandler(r, item, node, record);
    }

    // Outside node requests, instance data follows the plain KSPROPERTY.
    r.instance = r.input + sizeof(KSPROPERTY);
    r.instanceSize = r.inputSize - (ULONG)sizeof(KSPROPERTY);
    // The port's own sets take precedence over the miniport's tables. On a pin, an own property
    // still answers after the miniport is released; on a filter it gives STATUS_DEVICE_REMOVED.
    if (const OwnProperty *own = FindOwnProperty(r.object->kind, set, id)) {
        if (r.object->kind == KsKind::Filter && !r.miniport->miniport) {
            return STATUS_DEVICE_REMOVED;
        }
        return CallOwn(r, own, record);
    }
    if (!r.miniport->miniport) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCPROPERTY_ITEM *item = nullptr;
    // On a pin, the pin's table is searched first and the filter's table is the fallback. A filter
    // item therefore also answers on a pin whose table lacks that set and id.
    if (r.pin) {
        const PCPIN_DESCRIPTOR *pin = PinDescriptor(r.miniport->descriptor, PinIdOf(r.pin));
        item = pin ? FindItem(pin->AutomationTable, set, id) : nullptr;
    }
    if (!item) {
        item = FindItem(r.miniport->descriptor->AutomationTable, set, id);
    }
    if (!item) {
        return STATUS_NOT_FOUND;
    }
    return CallHandler(r, item, kNoNode, record);
}

} // namespace

// Any failed check gives NULL. Entries are PinSize bytes apart, and the size_t product keeps id *
// PinSize from wrapping in 32 bits.
const PCPIN_DESCRIPTOR *PinDescriptor(const PCFILTER_DESCRIPTOR *descriptor, ULONG id)
{
    if (!descriptor || id >= descriptor->PinCount || !descriptor->Pins || descriptor->PinSize < sizeof(PCPIN_DESCRIPTOR)) {
        return nullptr;
    }
    return reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(descriptor->Pins) +
                                                      (size_t)id * descriptor->PinSize);
}

// Same checks and stepping as PinDescriptor, using NodeCount and NodeSize.
const PCNODE_DESCRIPTOR *NodeDescriptor(const PCFILTER_DESCRIPTOR *descriptor, ULONG id)
{
    if (!descriptor || id >= descriptor->NodeCount || !descriptor->Nodes ||
        descriptor->NodeSize < sizeof(PCNODE_DESCRIPTOR)) {
        return nullptr;
    }
    return reinterpret_cast<const PCNODE_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(descriptor->Nodes) +
                                                       (size_t)id * descriptor->NodeSize);
}

// Take a 40-byte counted answer. Room 0 reports 40 with STATUS_BUFFER_OVERFLOW, and room 4 gets
// Size. Room sizeof(KSMULTIPLE_ITEM) gets Size and Count, room 40 or more gets all 40, and room 20
// gets STATUS_BUFFER_TOO_SMALL with a size of 0.
NTSTATUS SizedAnswer(KsRequest &r, const void *data, ULONG size, SizedKind kind)
{
    ULONG room = r.valueSize;
    if (room == 0) {
        r.valueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    // Tested before the partial steps, so an answer that fits is copied whole even when its size
    // equals one of those steps.
    if (room >= size) {
        memcpy(r.value, data, size);
        r.valueSize = size;
        return STATUS_SUCCESS;
    }
    if ((kind == SizedKind::Sized || kind == SizedKind::Counted) && room == sizeof(ULONG)) {
        memcpy(r.value, data, sizeof(ULONG));
        r.valueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (kind == SizedKind::Counted && room == sizeof(KSMULTIPLE_ITEM)) {
        memcpy(r.value, data, sizeof(KSMULTIPLE_ITEM));
        r.valueSize = sizeof(KSMULTIPLE_ITEM);
        return STATUS_SUCCESS;
    }
    r.valueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

// Extra room is not reported: valueSize becomes exactly `size`.
NTSTATUS FixedAnswer(KsRequest &r, const void *data, ULONG size)
{
    if (r.valueSize < size) {
        r.valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(r.value, data, size);
    r.valueSize = size;
    return STATUS_SUCCESS;
}

// True while pool failure injection is set for the four-character tag.
bool AllocationFails(const char (&tag)[5])
{
    return host::pool::ShouldFail(host::pool::Tag(tag));
}

NTSTATUS CheckUserRequest(PIRP irp, const void *input, ULONG inputLength, const void *output, ULONG outputLength)
{
    PEPROCESS process = iomgr::RequestorProcess(irp);
    // Only user-mode requests with a known requestor process face the 32-bit test; kernel-mode
    // requests skip it.
    if (irp->RequestorMode == UserMode && process && host::ob::Is32BitProcess(process)) {
        return STATUS_NOT_SUPPORTED;  // no thunking of 32-bit requests
    }
    // A length with a NULL pointer is refused in either mode.
    if ((inputLength && !input) || (outputLength && !output)) {
        return STATUS_INVALID_USER_BUFFER;
    }
    return STATUS_SUCCESS;
}

// Every path, including refusals before routing, reaches the single completion at the end. The IRP
// is completed exactly once, with the status that is also returned.
NTSTATUS DispatchKsProperty(PcDevice *device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The caller's buffers are read as given: the property from Type3InputBuffer, the value from
    // UserBuffer.
    auto userInput = static_cast<const UCHAR *>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    auto userOutput = static_cast<PUCHAR>(irp->UserBuffer);

    host::portcls::KsRequestRecord record;
    record.ioControlCode = IOCTL_KS_PROPERTY;
    KernelBuffer input;
    KernelBuffer value;
    // Releases its references at return, after completion. If ReferenceMiniport fails it stays
    // empty, and Route turns that into STATUS_DEVICE_REMOVED.
    CPort::MiniportRef miniport;
    KsRequest r;
    NTSTATUS status = CheckUserRequest(irp, userInput, inputLength, userOutput, outputLength);
    if (NT_SUCCESS(status)) {
        r.object = ObjectOf(device, stack->FileObject);
        if (!r.object) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    // Both kernel buffers match the caller's lengths exactly. A zero length allocates nothing.
    if (NT_SUCCESS(status) && (!input.Allocate(inputLength) || !value.Allocate(outputLength))) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        if (inputLength) {
            memcpy(input.Data(), userInput, inputLength);
        }
        r.irp = irp;
        r.port = r.object->port;
        r.pin = PinOf(r.object);
        // PinOf gives NULL for a filter object, so the object itself is the Filter.
        r.filter = r.pin ? FilterOfPin(r.pin) : static_cast<Filter *>(r.object);
        r.port->ReferenceMiniport(&miniport);
        r.miniport = &miniport;
        r.input = input.Data();
        r.inputSize = inputLength;
        r.property = reinterpret_cast<const KSPROPERTY *>(input.Data());
        r.value = value.Data();
        r.valueSize = outputLength;
        if (outputLength) {
            // Only a SET copies the caller's value in. GET, BASICSUPPORT and malformed requests
            // get a poisoned buffer, so a handler that reads before writing sees poison instead of
            // user data. The verb is read only when a full KSPROPERTY is present.
            bool set = inputLength >= sizeof(KSPROPERTY) && (r.property->Flags & kVerbs) == KSPROPERTY_TYPE_SET;
            if (set) {
                memcpy(value.Data(), userOutput, outputLength);
            } else {
                memset(value.Data(), iomgr::kSystemBufferPoison, outputLength);
            }
        }
        status = Route(r, record);
        record.valueSize = r.valueSize;
    }

    ULONG_PTR information = 0;
    // Errors copy nothing and report 0. With 8 bytes of room and 40 reported, a warning copies 8
    // bytes and reports 40, while a success is a violation that copies and reports 8.
    if (!NT_ERROR(status) && r.value) {
        ULONG copied = r.valueSize;
        if (copied > outputLength) {
            if (NT_SUCCESS(status)) {
                Violation("a property handler answered " + std::to_string(r.valueSize) + " bytes into a value of " +
                          std::to_string(outputLength));
            }
            copied = outputLength;
        }
        memcpy(userOutput, value.Data(), copied);
        information = NT_SUCCESS(status) ? copied : r.valueSize;
    } else if (!NT_ERROR(status)) {
        // Without an output buffer, a warning such as SizedAnswer's STATUS_BUFFER_OVERFLOW reports
        // only the needed size.
        information = r.valueSize;  // a size query: nothing to copy
    }
    // The record is stored for the calling thread even when the request was refused before
    // routing.
    record.status = status;
    record.information = information;
    RecordKsRequest(record);
    irp->IoStatus.Information = information;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void RecordHandlerCall(const host::portcls::HandlerCall &call)
{
    std::lock_guard<std::mutex> guard(s_recordLock);
    // Calls from all threads are appended in the order they take the lock.
    s_calls.push_back(call);
}

void RecordKsRequest(const host::portcls::KsRequestRecord &record)
{
    t_last = record;
}

// Only the shared call list is cleared; each thread's last record stays until its thread-state
// reset.
void ResetKsRecords()
{
    std::lock_guard<std::mutex> guard(s_recordLock);
    s_calls.clear();
}

} // namespace pcls

namespace host::portcls {

std::vector<HandlerCall> HandlerCalls()
{
    std::lock_guard<std::mutex> guard(pcls::s_recordLock);
    // Returns a copy taken under the lock.
    return pcls::s_calls;
}

void ClearHandlerCalls()
{
    pcls::ResetKsRecords();
}

KsRequestRecord LastKsRequest()
{
    // Only requests made on the calling thread are visible here.
    return pcls::t_last;
}

} // namespace host::portcls

//
// KsInternal.h: the kernel-streaming layer of the PortCls stand-in: requests on filter and pin
// files, the port's own property sets, events and WaveCyclic pins.
//
#pragma once

#include "PortClsInternal.h"

#include <ksmedia.h>

namespace pcls {

// A property request as the port works on it: kernel copies of the caller's buffers.
struct KsRequest {
    PIRP irp = nullptr;
    KsObject *object = nullptr;  // the filter or pin the request is on
    Filter *filter = nullptr;    // the filter (of the pin)
    CPin *pin = nullptr;         // NULL on a filter
    CPort *port = nullptr;
    CPort::MiniportRef *miniport = nullptr;
    const KSPROPERTY *property = nullptr;
    ULONG verb = 0;
    PUCHAR input = nullptr;  // the whole property with its instance data
    ULONG inputSize = 0;
    PVOID instance = nullptr;
    ULONG instanceSize = 0;
    PVOID value = nullptr;  // the caller's value (SET) or room for the answer
    ULONG valueSize = 0;    // on entry the room; on return what the answer reports
};

using KsOwnHandler = NTSTATUS (*)(KsRequest &request);

// A (set, id) pair the port answers itself on a filter or on a pin.
struct OwnProperty {
    const GUID *set;
    ULONG id;
    ULONG flags;  // KSPROPERTY_TYPE_GET / SET / BASICSUPPORT
    KsKind target;
    KsOwnHandler handler;
};
const OwnProperty *FindOwnProperty(KsKind target, const GUID &set, ULONG id);

// Answers of variable length, with KsHandleSizedListQuery's size steps: no room gives the size
// and STATUS_BUFFER_OVERFLOW; room for the leading Size (sized) or for Size and Count (counted)
// gives those; room for all gives all; anything between STATUS_BUFFER_TOO_SMALL.
enum class SizedKind { Plain, Sized, Counted };
NTSTATUS SizedAnswer(KsRequest &request, const void *data, ULONG size, SizedKind kind);
// A fixed-size answer: STATUS_BUFFER_TOO_SMALL without room for it.
NTSTATUS FixedAnswer(KsRequest &request, const void *data, ULONG size);

// The pin descriptor `id` of a descriptor (PinSize steps), or NULL.
const PCPIN_DESCRIPTOR *PinDescriptor(const PCFILTER_DESCRIPTOR *descriptor, ULONG id);
const PCNODE_DESCRIPTOR *NodeDescriptor(const PCFILTER_DESCRIPTOR *descriptor, ULONG id);

// The property, event and stream requests of PcDispatchIrp; each completes the IRP.
NTSTATUS DispatchKsProperty(PcDevice *device, PIRP irp);
NTSTATUS DispatchKsEvent(PcDevice *device, PIRP irp, bool enable);
NTSTATUS DispatchKsStream(PcDevice *device, PIRP irp);
NTSTATUS CreatePin(PcDevice *device, PIRP irp);
void ClosePin(CPin *pin);
void CleanupPin(CPin *pin);

// Open pins of `pinId` on a filter, or on the whole port when `filter` is NULL.
ULONG CountPins(PcDevice *device, CPort *port, Filter *filter, ULONG pinId);
// The port's own properties of a pin.
NTSTATUS PinStateProperty(KsRequest &request);
NTSTATUS PinFormatProperty(KsRequest &request);
NTSTATUS PinFramingProperty(KsRequest &request);
NTSTATUS PinPositionProperty(KsRequest &request);
// Counters of pins kept for observation (WaveCyclicPin.cpp).
void ForgetPinCounters(CPort *port);
void ResetPins();

// An event handler called by the port harness.
NTSTATUS HarnessEvent(CPort *port, PUNKNOWN miniport, const PCEVENT_ITEM *item, ULONG verb, ULONG node,
                      PUNKNOWN minorTarget);

// Events: every entry of a file is disabled (close).
void DisableAllEvents(KsObject *object);

// The open filter or pin behind a file of the device, or NULL.
KsObject *ObjectOf(PcDevice *device, PFILE_OBJECT file);
KsObject *ObjectOfAnyDevice(PFILE_OBJECT file);
// What the rest of the layer needs of a pin.
CPin *PinOf(KsObject *object);  // NULL for a filter
KsObject *AsObject(CPin *pin);
Filter *FilterOfPin(CPin *pin);
ULONG PinIdOf(CPin *pin);
PUNKNOWN StreamOf(CPin *pin);

// A request from user mode that no handler may see: a 32-bit requestor, a NULL buffer with a
// length.
NTSTATUS CheckUserRequest(PIRP irp, const void *input, ULONG inputLength, const void *output, ULONG outputLength);
void ResetKsRecords();

// A data format checked against a pin's ranges: the format (FormatSize at least 64, with its
// attribute list inside `size`), then a range with the same three GUIDs (GUID_NULL matches).
NTSTATUS CheckFormat(const PCPIN_DESCRIPTOR *pin, const KSDATAFORMAT *format, ULONG size);
// The ranges of a pin as KSDATARANGE's flags define them: an attribute list after a range with
// KSDATARANGE_ATTRIBUTES belongs to that range.
template <class Visit>
void ForEachRange(const KSPIN_DESCRIPTOR &pin, Visit visit)
{
    for (ULONG i = 0; i < pin.DataRangesCount; i++) {
        const KSDATARANGE *range = pin.DataRanges[i];
        const KSATTRIBUTE_LIST *attributes = nullptr;
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < pin.DataRangesCount) {
            attributes = reinterpret_cast<const KSATTRIBUTE_LIST *>(pin.DataRanges[++i]);
        }
        if (!visit(range, attributes)) {
            return;
        }
    }
}
bool GuidMatches(const GUID &wanted, const GUID &offered);  // GUID_NULL on either side matches

// Records of what the handlers saw and answered.
void RecordHandlerCall(const host::portcls::HandlerCall &call);
void RecordKsRequest(const host::portcls::KsRequestRecord &record);

// Allocation of the stand-in's own objects, failing where a failure of `tag` is injected.
bool AllocationFails(const char (&tag)[5]);

} // namespace pcls

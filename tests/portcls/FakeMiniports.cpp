//
// The fake miniports of the kernel-streaming tests.
//
#include "FakeMiniports.h"

#include <stdunk.h>

#include <atomic>
#include <cstring>

namespace fake {

// Provides the fake miniports of the kernel-streaming tests. A topology miniport's filter, pin and
// node automation tables route every property and event request to handlers that record it in s_ks
// and answer as the test chose. A wave cyclic miniport makes streams that act as their own DMA
// channel and move data on a 5 ms periodic timer. Each miniport's Init publishes its port in
// g_topologyPort or g_wavePort, which the event handlers use to queue enabled events. ResetKs
// initialises the noStreams event that streams clear and the wave miniport's destructor waits on,
// so it comes before streams are made.
PPORT g_topologyPort = nullptr;  // not referenced: the miniport holds it
PPORT g_wavePort = nullptr;      // likewise

// {5B0A3D2E-1C4F-4B7A-9E21-6D3C8A0F1B42}
const GUID kFakeSet = {0x5B0A3D2E, 0x1C4F, 0x4B7A, {0x9E, 0x21, 0x6D, 0x3C, 0x8A, 0x0F, 0x1B, 0x42}};

namespace {

KsState s_ks;
const ULONG kTag = 0x734B6B46;  // "FkKs"

// Copies the request's verb, node, instance bytes, value size, value presence and target into
// s_ks.seen, then answers according to s_ks.answer.
NTSTATUS Record(PPCPROPERTY_REQUEST request, const char *handler)
{
    HandlerSeen seen;
    seen.handler = handler;
    seen.verb = request->Verb;
    seen.node = request->Node;
    seen.instanceSize = request->InstanceSize;
    // Instance bytes are copied only when an instance buffer is present; instanceSize is recorded
    // either way.
    if (request->Instance) {
        auto bytes = static_cast<const uint8_t *>(request->Instance);
        seen.instance.assign(bytes, bytes + request->InstanceSize);
    }
    seen.valueSize = request->ValueSize;
    seen.valueNull = request->Value == nullptr;
    seen.majorTarget = request->MajorTarget;
    s_ks.seen.push_back(seen);

    switch (s_ks.answer) {
    case Answer::Ulong:
        // A set succeeds without reading the value; a get needs room for a ULONG and reports
        // exactly four bytes written.
        if (request->Verb == KSPROPERTY_TYPE_SET) {
            return STATUS_SUCCESS;
        }
        if (request->ValueSize < sizeof(ULONG)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        *static_cast<PULONG>(request->Value) = 0x11223344;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    // A zero-size call is a size query answered with 12 and STATUS_BUFFER_OVERFLOW; 1 to 11 bytes
    // are too small; with 16 bytes only 12 are filled and 12 reported.
    case Answer::SizeQuery:
        if (request->ValueSize == 0) {
            request->ValueSize = 12;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (request->ValueSize < 12) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memset(request->Value, 0x5A, 12);
        request->ValueSize = 12;
        return STATUS_SUCCESS;
    // Fills whatever buffer was passed but reports 64 bytes regardless, e.g. 8 given and 64
    // reported, so callers' handling of a reported size larger than their buffer can be tested.
    case Answer::Overreport:
        memset(request->Value, 0x77, request->ValueSize);
        request->ValueSize = 64;
        return STATUS_SUCCESS;
    // Reports four bytes while writing nothing, leaving the buffer as the caller sent it.
    case Answer::Unwritten:
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // Reached only for an answer value that matches no case.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS FilterHandler(PPCPROPERTY_REQUEST request) { return Record(request, "filter"); }
NTSTATUS PinHandler(PPCPROPERTY_REQUEST request) { return Record(request, "pin"); }
NTSTATUS NodeHandler(PPCPROPERTY_REQUEST request) { return Record(request, "node"); }

// Records the call and adds an enabled entry to `port`'s list (unless told not to); basic support
// answers what the test asks.
NTSTATUS RecordEvent(PPCEVENT_REQUEST request, const char *handler, PPORT port)
{
    HandlerSeen seen = {};
    seen.handler = handler;
    seen.verb = request->Verb;
    seen.node = request->Node;
    seen.majorTarget = request->MajorTarget;
    s_ks.seen.push_back(seen);
    // Basic-support requests return the test's eventSupportStatus without touching any port.
    if (request->Verb == PCEVENT_VERB_SUPPORT) {
        return s_ks.eventSupportStatus;
    }
    // An add queues the event entry on the port's IPortEvents so the port can signal it later.
    // Answer::Unwritten suppresses the queueing and a port not yet published skips it, yet the add
    // still succeeds; other verbs are only recorded.
    if (request->Verb == PCEVENT_VERB_ADD) {
        PPORTEVENTS events = nullptr;
        if (port && NT_SUCCESS(port->QueryInterface(IID_IPortEvents, (PVOID *)&events))) {
            if (s_ks.answer != Answer::Unwritten) {
                events->AddEventToEventList(request->EventEntry);
            }
            events->Release();
        }
    }
    return STATUS_SUCCESS;
}

// Node events go to the topology port and render-pin events to the wave port, both unreferenced
// pointers set by the miniports' Init.
NTSTATUS EventHandler(PPCEVENT_REQUEST request) { return RecordEvent(request, "event", g_topologyPort); }
NTSTATUS PinEventHandler(PPCEVENT_REQUEST request) { return RecordEvent(request, "pin event", g_wavePort); }

// The filter property accepts get, set and basic support; the pin property accepts get only.
const PCPROPERTY_ITEM s_filterItems[] = {
    {&kFakeSet, kFilterItem, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, FilterHandler},
};
const PCPROPERTY_ITEM s_pinItems[] = {
    {&kFakeSet, kPinItem, KSPROPERTY_TYPE_GET, PinHandler},
};
// All three node properties reach NodeHandler with different support flags: kSetOnlyItem allows
// only set and kNoBasicSupportItem lacks basic support, so tests can check which verbs get
// through.
const PCPROPERTY_ITEM s_nodeItems[] = {
    {&kFakeSet, kNodeItem, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, NodeHandler},
    {&kFakeSet, kSetOnlyItem, KSPROPERTY_TYPE_SET, NodeHandler},
    {&kFakeSet, kNoBasicSupportItem, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, NodeHandler},
};
// Control-change event for the volume node's table, accepting enable, one-shot and basic support.
const PCEVENT_ITEM s_nodeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT | KSEVENT_TYPE_BASICSUPPORT, EventHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(s_filterTable, s_filterItems);
DEFINE_PCAUTOMATION_TABLE_PROP(s_pinTable, s_pinItems);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(s_nodeTable, s_nodeItems, s_nodeEvents);

KSDATARANGE s_analogRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                               KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE s_analogRanges[] = {&s_analogRange};

// Pin 0 is the input bridge carrying the pin property table; pin 1 is the output bridge, named
// with the headphones GUID.
const PCPIN_DESCRIPTOR s_topologyPins[] = {
    {0, 0, 0, &s_pinTable,
     {0, nullptr, 0, nullptr, 1, s_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      &KSNODETYPE_HEADPHONES, {0}}},
};
// Node 0 is a volume node carrying the node property and event tables; node 1 is a mute node named
// with the bass name GUID and has no automation.
const PCNODE_DESCRIPTOR s_nodes[] = {
    {0, &s_nodeTable, &KSNODETYPE_VOLUME, nullptr},
    {0, nullptr, &KSNODETYPE_MUTE, &KSAUDFNAME_BASS},
};
// Each entry runs from (node, pin) to (node, pin), with node pin 1 as input and 0 as output:
// filter pin 0 feeds the volume input, the volume output feeds the mute input, and the mute output
// feeds filter pin 1.
const PCCONNECTION_DESCRIPTOR s_topologyConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, PCFILTER_NODE, 1},
};
const GUID s_topologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
PCFILTER_DESCRIPTOR s_topologyFilter = {0, &s_filterTable, sizeof(PCPIN_DESCRIPTOR), 2, s_topologyPins,
                                        sizeof(PCNODE_DESCRIPTOR), 2, s_nodes, 3, s_topologyConnections,
                                        2, s_topologyCategories};

// Topology miniport over s_topologyFilter; it holds its port from Init until destruction and
// counts its lifetime in s_ks.topologyMiniports.
class CKsTopology : public IMiniportTopology, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CKsTopology);
    ~CKsTopology()
    {
        if (m_port) {
            m_port->Release();
        }
        s_ks.topologyMiniports--;
    }
    IMP_IMiniportTopology;

private:
    PPORTTOPOLOGY m_port = nullptr;
};

STDMETHODIMP_(NTSTATUS) CKsTopology::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(PNONDELEGATINGUNKNOWN(this)));
    } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
        *object = PVOID(static_cast<IMiniportTopology *>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CKsTopology::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    *Description = &s_topologyFilter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CKsTopology::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

// Besides keeping its own port reference, publishes the port for the event handler and itself as
// s_ks.topologyMiniport, neither with a reference.
STDMETHODIMP_(NTSTATUS) CKsTopology::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY Port)
{
    m_port = Port;
    m_port->AddRef();
    g_topologyPort = Port;
    s_ks.topologyMiniport = static_cast<IMiniportTopology *>(this);
    return STATUS_SUCCESS;
}

//
// The wave miniport: pin 0 renders (a range followed by its attribute list, then a second
// range), pin 1 is a bridge, pin 2 captures.
//
KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE s_rawMode = {{sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0,
                                                     KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
                                                    AUDIO_SIGNALPROCESSINGMODE_RAW};
PKSATTRIBUTE s_attributes[] = {&s_rawMode.AttributeHeader};
KSATTRIBUTE_LIST s_attributeList = {1, s_attributes};

// PCM with up to two channels at 16 bits from 44100 to 48000 Hz; its attribute flag ties it to the
// list that follows it.
KSDATARANGE_AUDIO s_pcmRange = {{{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                  KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                2, 16, 16, 44100, 48000};
KSDATARANGE_AUDIO s_floatRange = {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                    KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                  2, 32, 32, 48000, 48000};
// Three slots for two ranges: the KSDATARANGE_ATTRIBUTES flag on the PCM range means the next slot
// holds its attribute list, and the float range comes after that.
PKSDATARANGE s_waveRanges[] = {&s_pcmRange.DataRange, reinterpret_cast<PKSDATARANGE>(&s_attributeList),
                               &s_floatRange.DataRange};
KSDATARANGE_AUDIO s_captureRange = {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                      KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                    2, 16, 16, 48000, 48000};
PKSDATARANGE s_captureRanges[] = {&s_captureRange.DataRange};

const PCEVENT_ITEM s_renderPinEvents[] = {
    {&kFakeSet, kPinEventItem, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT, PinEventHandler},
};
// Table with events only: the render pin's event goes to PinEventHandler and so to the wave port.
const PCAUTOMATION_TABLE s_renderPinTable = {0, 0, nullptr, 0, 0, nullptr, sizeof(PCEVENT_ITEM),
                                             SIZEOF_ARRAY(s_renderPinEvents), s_renderPinEvents, 0};

// Render pin 0 and capture pin 2 are streaming sinks with one instance each; pin 1 is an analog
// output bridge using the topology filter's range.
const PCPIN_DESCRIPTOR s_wavePins[] = {
    {1, 1, 0, &s_renderPinTable,
     {0, nullptr, 0, nullptr, 3, s_waveRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_captureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
};
const GUID s_waveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
PCFILTER_DESCRIPTOR s_waveFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, s_wavePins, sizeof(PCNODE_DESCRIPTOR),
                                    0, nullptr, 0, nullptr, 2, s_waveCategories};

const LONGLONG kStep = 50000;  // 5 ms

// Wave cyclic stream that also serves as its own DMA channel and DRM stream, with an atomic
// reference count of its own instead of CUnknown. Its buffer is allocated once at construction
// from s_ks.bufferSize, the timer DPC moves m_position through it, and the spin lock guards the
// position between the DPC, GetPosition and SetState.
class CKsStream : public IMiniportWaveCyclicStream, public IDmaChannel, public IDrmAudioStream
{
public:
    // m_stepBytes is the data in one 5 ms step, a two-hundredth of a second: 48000 Hz with 4-byte
    // frames gives 240 × 4 = 960, and 44100 Hz gives 220 × 4 = 880.
    CKsStream(PPORTWAVECYCLIC port, bool capture, ULONG blockAlign, ULONG rate)
        : m_port(port), m_capture(capture), m_stepBytes(rate / 200 * blockAlign)
    {
        m_port->AddRef();
        // A zero step or one over 3840 bytes, e.g. 48000 Hz with 32-byte frames giving 7680, is
        // replaced by 960.
        if (m_stepBytes == 0 || m_stepBytes > 4 * 960) {
            m_stepBytes = 960;  // formats the fake does not play
        }
        KeInitializeSpinLock(&m_lock);
        KeInitializeTimer(&m_timer);
        KeInitializeDpc(&m_dpc, StepDpc, this);
        m_size = s_ks.bufferSize;
        // A zero bufferSize still allocates one byte, matching the sizes the DMA methods report,
        // while m_size stays 0 and the DPC moves nothing.
        m_buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, m_size ? m_size : 1, kTag));
        // Each live stream keeps noStreams cleared; the destructor sets it again when the count
        // reaches zero.
        s_ks.streams++;
        KeClearEvent(&s_ks.noStreams);
    }
    virtual ~CKsStream()
    {
        // The timer is cancelled before queued DPCs are flushed, so no StepDpc is running or
        // pending when the buffer, group and port are released.
        KeCancelTimer(&m_timer);
        KeFlushQueuedDpcs();
        ExFreePoolWithTag(m_buffer, kTag);
        if (m_group) {
            m_group->Release();
        }
        m_port->Release();
        if (--s_ks.streams == 0) {
            KeSetEvent(&s_ks.noStreams, IO_NO_INCREMENT, FALSE);
        }
    }
    // Creates the service group handed to the port; if this fails m_group stays null, which the
    // destructor allows for.
    NTSTATUS Init()
    {
        return PcNewServiceGroup(&m_group, nullptr);
    }
    PSERVICEGROUP Group() { return m_group; }

    // IUnknown resolves to the stream interface; each success adds one reference to the shared
    // count.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream)) {
            *object = static_cast<IMiniportWaveCyclicStream *>(this);
        } else if (IsEqualGUID(iid, IID_IDmaChannel)) {
            *object = static_cast<IDmaChannel *>(this);
        } else if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
            *object = static_cast<IDrmAudioStream *>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    // The last release deletes the stream, running the destructor's teardown.
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG refs = --m_refs;
        if (!refs) {
            delete this;
        }
        return refs;
    }

    // IMiniportWaveCyclicStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override
    {
        s_ks.formats++;
        m_size = s_ks.bufferSize;  // a new format may size the buffer anew (never past the allocation)
        return STATUS_SUCCESS;
    }
    // FramingSize is the data in Interval milliseconds: m_stepBytes × 2 covers 10 ms, so 960-byte
    // steps and a 10 ms interval give 1920 bytes. The interval is accepted as given.
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override
    {
        *FramingSize = m_stepBytes * 2 * Interval / 10;
        return Interval;
    }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override
    {
        s_ks.states.push_back(State);
        // Every requested state is recorded first; the state whose number equals failState fails
        // without taking effect.
        if ((int)State == s_ks.failState) {
            return STATUS_UNSUCCESSFUL;
        }
        // Run starts a timer first due 5 ms from now (a negative due time is relative) and
        // repeating every 5 ms; pause stops it but keeps the position; any other state resets the
        // position to zero.
        if (State == KSSTATE_RUN) {
            LARGE_INTEGER due;
            due.QuadPart = -kStep;
            KeSetTimerEx(&m_timer, due, 5, &m_dpc);
        } else if (State == KSSTATE_PAUSE) {
            KeCancelTimer(&m_timer);
        } else {
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            m_position = 0;
            KeReleaseSpinLock(&m_lock, irql);
        }
        return STATUS_SUCCESS;
    }
    // Reads under the same lock the DPC holds while advancing the position.
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        *Position = m_position;
        KeReleaseSpinLock(&m_lock, irql);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS) override
    {
        s_ks.contentId = ContentId;
        return STATUS_SUCCESS;
    }
    // Zeroes the range and adds its length to s_ks.silenceBytes.
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override
    {
        memset(Buffer, 0, ByteCount);
        s_ks.silenceBytes += ByteCount;
    }

    // IDmaChannel
    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) FreeBuffer() override {}
    // TransferCount and BufferSize report m_size, which SetBufferSize and SetFormat change; the
    // maximum and allocated sizes report the allocation's size, at least 1.
    STDMETHODIMP_(ULONG) TransferCount() override { return m_size; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return s_ks.bufferSize ? s_ks.bufferSize : 1; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return s_ks.bufferSize ? s_ks.bufferSize : 1; }
    STDMETHODIMP_(ULONG) BufferSize() override { return m_size; }
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override { m_size = BufferSize; }
    STDMETHODIMP_(PVOID) SystemAddress() override { return m_buffer; }
    // No physical memory or adapter object backs the buffer, so these report zero and null.
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override
    {
        memcpy(Destination, Source, ByteCount);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override
    {
        memcpy(Destination, Source, ByteCount);
    }

private:
    // Every 5 ms: the device consumes (render) or produces (capture) one step at the position,
    // then the stream notifies with its own spin lock held.
    static VOID StepDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto self = static_cast<CKsStream *>(context);
        // A DPC already runs at dispatch level, so the lock is taken without raising the IRQL.
        KeAcquireSpinLockAtDpcLevel(&self->m_lock);
        ULONG size = self->m_size;
        // Touches m_stepBytes bytes from the position, wrapping at m_size: with a 1000-byte
        // buffer, position 880 and 240-byte steps it covers 880–999 then 0–119, and the position
        // becomes 120. A zero size skips the loop and keeps the position at 0.
        for (ULONG i = 0; i < self->m_stepBytes && size; i++) {
            ULONG at = (self->m_position + i) % size;
            if (self->m_capture) {
                // Capture writes the low byte of a running counter, so captured data counts up
                // across steps; render appends each byte to s_ks.rendered.
                self->m_buffer[at] = (UCHAR)(self->m_produced++);
            } else {
                s_ks.rendered.push_back(self->m_buffer[at]);
            }
        }
        self->m_position = size ? (self->m_position + self->m_stepBytes) % size : 0;
        self->m_port->Notify(self->m_group);
        KeReleaseSpinLockFromDpcLevel(&self->m_lock);
    }

    // The creator's reference, which NewStream hands out as the stream pointer.
    std::atomic<ULONG> m_refs{1};
    PPORTWAVECYCLIC m_port;
    bool m_capture;
    // Bytes moved on each 5 ms tick.
    ULONG m_stepBytes;
    PSERVICEGROUP m_group = nullptr;
    KSPIN_LOCK m_lock;
    KTIMER m_timer;
    KDPC m_dpc;
    PUCHAR m_buffer = nullptr;
    ULONG m_size = 0;
    // Byte offset where the next step starts; the DPC wraps it modulo m_size.
    ULONG m_position = 0;
    // Running count of captured bytes, whose low byte is written into the buffer.
    ULONG m_produced = 0;
};

// Wave cyclic miniport over s_waveFilter that creates CKsStream objects and answers format
// intersections and signal-processing mode queries as s_ks directs.
class CKsWave : public IMiniportWaveCyclic, public IMiniportAudioSignalProcessing, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CKsWave);
    // The wait returns at once when no stream is alive, since ResetKs initialises noStreams
    // signalled.
    ~CKsWave()
    {
        // As the driver's wave miniport does: its last stream must be gone first.
        KeWaitForSingleObject(&s_ks.noStreams, Executive, KernelMode, FALSE, nullptr);
        if (m_port) {
            m_port->Release();
        }
        s_ks.waveMiniports--;
    }
    IMP_IMiniportWaveCyclic;
    IMP_IMiniportAudioSignalProcessing;

private:
    PPORTWAVECYCLIC m_port = nullptr;
};

// IID_IMiniport and IID_IMiniportWaveCyclic give the same interface pointer.
STDMETHODIMP_(NTSTATUS) CKsWave::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(PNONDELEGATINGUNKNOWN(this)));
    } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *object = PVOID(static_cast<IMiniportWaveCyclic *>(this));
    } else if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
        *object = PVOID(static_cast<IMiniportAudioSignalProcessing *>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CKsWave::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    *Description = &s_waveFilter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CKsWave::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG OutputBufferLength,
                                                       PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    // Each call takes the next entry of intersectionAnswers in order; calls beyond the list return
    // STATUS_NOT_IMPLEMENTED, and non-success answers return unchanged without touching the
    // output.
    size_t call = s_ks.intersections++;
    NTSTATUS status = call < s_ks.intersectionAnswers.size() ? s_ks.intersectionAnswers[call] : STATUS_NOT_IMPLEMENTED;
    // A success answer acts as a real intersection: a zero-length buffer learns the
    // KSDATAFORMAT_WAVEFORMATEX size with STATUS_BUFFER_OVERFLOW, a short buffer fails, and a
    // large enough one is filled with a fixed byte pattern and its size reported.
    if (status == STATUS_SUCCESS) {
        if (!OutputBufferLength) {
            *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memset(ResultantFormat, 0x3C, sizeof(KSDATAFORMAT_WAVEFORMATEX));
        *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CKsWave::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port)
{
    m_port = Port;
    m_port->AddRef();
    // Keeps its own port reference and publishes the port, unreferenced, for the pin event
    // handler.
    g_wavePort = Port;
    return STATUS_SUCCESS;
}

// The render pin offers the raw mode alone; the other pins none.
STDMETHODIMP_(NTSTATUS) CKsWave::GetModes(ULONG Pin, GUID *Modes, ULONG *Count)
{
    // Counted before any check, so rejected calls are counted too.
    s_ks.modeQueries++;
    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Pin != kRenderPin) {
        return STATUS_NOT_SUPPORTED;
    }
    // A null Modes asks only for the count; a zero-capacity array fails as too small with the
    // count needed; otherwise one mode is written.
    if (!Modes) {
        *Count = 1;
        return STATUS_SUCCESS;
    }
    if (*Count == 0) {
        *Count = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    Modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    *Count = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CKsWave::NewStream(PMINIPORTWAVECYCLICSTREAM *Stream, PUNKNOWN OuterUnknown,
                                          POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                          PDMACHANNEL *DmaChannel, PSERVICEGROUP *ServiceGroup)
{
    // The arguments are recorded before the format is checked, so tests see rejected calls as
    // well.
    s_ks.newStreams++;
    s_ks.newStreamPin = Pin;
    s_ks.newStreamCapture = Capture;
    s_ks.newStreamPool = PoolType;
    s_ks.newStreamOuter = OuterUnknown;
    auto wave = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(DataFormat);
    // The format is read as a WAVEFORMATEX only after its size is shown to cover one.
    if (DataFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto stream = new CKsStream(m_port, Capture, wave->WaveFormatEx.nBlockAlign, wave->WaveFormatEx.nSamplesPerSec);
    // The stream starts with one reference; if its service group cannot be made, releasing that
    // reference deletes it.
    NTSTATUS status = stream->Init();
    if (!NT_SUCCESS(status)) {
        stream->Release();
        return status;
    }
    *Stream = stream;
    // The caller gets three references: the stream's creation reference through *Stream, one from
    // QueryInterface for the DMA channel, and one on the service group, of which the stream keeps
    // its own.
    stream->QueryInterface(IID_IDmaChannel, (PVOID *)DmaChannel);
    *ServiceGroup = stream->Group();
    (*ServiceGroup)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

KsState &Ks()
{
    return s_ks;
}

void ResetKs()
{
    // Assigning a fresh state overwrites the event, so it is initialised afterwards, signalled
    // because no stream exists yet. The port pointers are cleared because they belong to the
    // previous run's miniports.
    s_ks = KsState();
    KeInitializeEvent(&s_ks.noStreams, NotificationEvent, TRUE);
    g_topologyPort = nullptr;
    g_wavePort = nullptr;
}

// Creates the topology miniport in the caller's pool, aggregated under outer when one is given,
// counts it and returns one reference; the class id is not used.
NTSTATUS CreateKsTopology(PUNKNOWN *unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool)
{
    auto *miniport = new (pool, kTag) CKsTopology(outer);
    if (!miniport) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    s_ks.topologyMiniports++;
    *unknown = PUNKNOWN(PNONDELEGATINGUNKNOWN(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Works as CreateKsTopology does, for the wave miniport, counted in s_ks.waveMiniports.
NTSTATUS CreateKsWave(PUNKNOWN *unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool)
{
    auto *miniport = new (pool, kTag) CKsWave(outer);
    if (!miniport) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    s_ks.waveMiniports++;
    *unknown = PUNKNOWN(PNONDELEGATINGUNKNOWN(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace fake

//
// Harness.cpp: a port hosting one miniport without a device, whose handlers the tests call
// directly.
//
#include "KsInternal.h"

#include <cstdlib>
#include <cstring>

namespace host::portcls {

// Each step runs only if all earlier ones succeeded, so m_status keeps the first failure. It
// creates the miniport, creates the port, initializes the port with it, then caches the referenced
// miniport and its descriptor for the handler calls.
PortHarness::PortHarness(PFNCREATEINSTANCE create, REFCLSID miniportClass, REFCLSID portClass,
                         PDEVICE_OBJECT deviceObject, PUNKNOWN adapter, PRESOURCELIST resources)
{
    m_status = create(&m_unknown, miniportClass, nullptr, NonPagedPoolNx);
    if (NT_SUCCESS(m_status)) {
        m_status = PcNewPort(&m_port, portClass);
    }
    if (NT_SUCCESS(m_status)) {
        m_status = m_port->Init(deviceObject, nullptr, m_unknown, adapter, resources);
    }
    pcls::CPort::MiniportRef ref;
    if (NT_SUCCESS(m_status) && pcls::PortFromUnknown(m_port)->ReferenceMiniport(&ref)) {
        m_miniport = ref.miniport;
        m_descriptor = ref.descriptor;
    }
}

// The port's children are released before its reference is dropped, and the miniport's unknown is
// released last.
PortHarness::~PortHarness()
{
    if (m_port) {
        pcls::PortFromUnknown(m_port)->ReleaseChildren();
        m_port->Release();
    }
    if (m_unknown) {
        m_unknown->Release();
    }
}

PortHarness::PropertyResult PortHarness::CallProperty(const PCPROPERTY_ITEM *item, ULONG verb, ULONG node,
                                                      const std::vector<uint8_t> &instance,
                                                      const std::vector<uint8_t> &value, PUNKNOWN minorTarget)
{
    // Buffers of exactly the sizes given, so that the sanitizer sees a handler going past them.
    auto in = static_cast<uint8_t *>(instance.empty() ? nullptr : malloc(instance.size()));
    auto out = static_cast<uint8_t *>(value.empty() ? nullptr : malloc(value.size()));
    if (in) {
        memcpy(in, instance.data(), instance.size());
    }
    if (out) {
        memcpy(out, value.data(), value.size());
    }
    // Zero-initialized, so fields not set below stay null or zero for the handler.
    PCPROPERTY_REQUEST request = {};
    request.MajorTarget = m_miniport;
    request.MinorTarget = minorTarget;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = (ULONG)instance.size();
    request.Instance = in;
    request.ValueSize = (ULONG)value.size();
    request.Value = out;
    PropertyResult result;
    // The handler is called directly, with no port control taken around it.
    result.status = item->Handler(&request);
    // valueSize is whatever the handler left in ValueSize, while value always holds the full
    // caller-sized buffer.
    result.valueSize = request.ValueSize;
    if (out) {
        result.value.assign(out, out + value.size());
    }
    free(in);
    free(out);
    return result;
}

// Event calls go through the port's harness path with the cached miniport as target.
NTSTATUS PortHarness::CallEvent(const PCEVENT_ITEM *item, ULONG verb, ULONG node, PUNKNOWN minorTarget)
{
    return pcls::HarnessEvent(pcls::PortFromUnknown(m_port), m_miniport, item, verb, node, minorTarget);
}

NTSTATUS PortHarness::DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE pinRange,
                                            ULONG outputLength, PVOID result, PULONG resultLength)
{
    // Forwards straight to the miniport; unlike DataIntersection, it takes no port control.
    return static_cast<PMINIPORT>(m_miniport)->DataRangeIntersection(pinId, clientRange, pinRange, outputLength,
                                                                     result, resultLength);
}

NTSTATUS PortHarness::NewStream(PMINIPORTWAVECYCLICSTREAM *stream, ULONG pinId, BOOLEAN capture,
                                PKSDATAFORMAT format, PDMACHANNEL *dma, PSERVICEGROUP *serviceGroup)
{
    // The stream is created with no outer unknown, from non-paged pool.
    return static_cast<PMINIPORTWAVECYCLIC>(m_miniport)->NewStream(stream, nullptr, NonPagedPoolNx, pinId, capture,
                                                                   format, dma, serviceGroup);
}

NTSTATUS PortHarness::GetModes(ULONG pinId, GUID *modes, ULONG *count)
{
    PMINIPORTAUDIOSIGNALPROCESSING processing = nullptr;
    // The interface is queried on each call and released afterwards. Any query failure becomes
    // STATUS_NOT_FOUND, as ModesProperty returns when the miniport lacks it.
    NTSTATUS status = m_unknown->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID *)&processing);
    if (!NT_SUCCESS(status)) {
        return STATUS_NOT_FOUND;
    }
    status = processing->GetModes(pinId, modes, count);
    processing->Release();
    return status;
}

} // namespace host::portcls

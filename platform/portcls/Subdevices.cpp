//
// Subdevices.cpp: registering ports as subdevices of an adapter device (one device interface per
// filter category, named by the subdevice) and the physical connections between them.
//
// PortCls keeps one reference on a registered port and one on each port of a connection. When a
// subdevice is unregistered (or the device removed), its interfaces are disabled and the port
// lets go of its miniport, which breaks the reference cycle between a port and a miniport that
// holds its port.
//
#include "PortClsInternal.h"

#include "../io/IoInternal.h"

#include <host/Verifier.h>

namespace pcls {
namespace {

// Names compare without regard to case, so "Wave" and "WAVE" collide.
bool SameName(const std::u16string &a, const std::u16string &b)
{
    return iomgr::EqualNoCase(a, b);
}

void DisableLinks(Subdevice &subdevice)
{
    // The flag keeps the interfaces from being disabled twice, for instance after
    // DisableSubdeviceInterfaces has already turned them off.
    if (!subdevice.enabled) {
        return;
    }
    for (auto &link : subdevice.links) {
        IoSetDeviceInterfaceState(&link, FALSE);  // a link that never got enabled just says so
    }
    subdevice.enabled = false;
}

// Disables and then frees every link string that IoRegisterDeviceInterface returned. Copies of a
// Subdevice share these buffers, so only one copy of a registration may be passed here.
void FreeLinks(Subdevice &subdevice)
{
    DisableLinks(subdevice);
    for (auto &link : subdevice.links) {
        ExFreePool(link.Buffer);
    }
    subdevice.links.clear();
}

// Ends a registration taken out of the device's table: interfaces, miniport, reference.
void EndRegistration(PcDevice *device, Subdevice &subdevice)
{
    LogRegistration(device->fdo, subdevice.name, false);
    FreeLinks(subdevice);
    // The port drops its miniport before PortCls drops its own reference, since that Release may
    // free the port.
    subdevice.port->ReleaseChildren();
    subdevice.port->Release();
}

const Subdevice *FindByPort(const PcDevice *device, const CPort *port)
{
    // A linear search; each port appears in the table at most once, because PcRegisterSubdevice
    // refuses a second registration.
    for (const auto &subdevice : device->subdevices) {
        if (subdevice.port == port) {
            return &subdevice;
        }
    }
    return nullptr;
}

} // namespace

// Turns off every enabled interface on the device but keeps the registrations and their link
// strings.
void DisableSubdeviceInterfaces(PcDevice *device)
{
    std::vector<UNICODE_STRING> links;
    {
        // The links are gathered under the lock and their states changed after it is released, so
        // the I/O calls run without the device lock held.
        std::lock_guard<std::mutex> guard(device->lock);
        for (auto &subdevice : device->subdevices) {
            if (subdevice.enabled) {
                links.insert(links.end(), subdevice.links.begin(), subdevice.links.end());
                // Marked disabled now, so a later DisableLinks on this subdevice does nothing.
                subdevice.enabled = false;
            }
        }
    }
    for (auto &link : links) {
        IoSetDeviceInterfaceState(&link, FALSE);
    }
}

void ReleaseAllSubdevices(PcDevice *device)
{
    std::vector<Subdevice> subdevices;
    std::vector<Connection> connections;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        // Swapping takes both whole tables in one step under the lock and leaves them empty, so no
        // new lookup can find an entry that is being ended.
        subdevices.swap(device->subdevices);
        connections.swap(device->connections);
    }
    // Connections are ended first; each holds one reference on each of its two ports.
    for (auto &connection : connections) {
        connection.from->Release();
        connection.to->Release();
    }
    for (auto &subdevice : subdevices) {
        EndRegistration(device, subdevice);
    }
}

STDMETHODIMP_(NTSTATUS) CPort::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "UnregisterSubdevice", PC_CALLER);
    NTSTATUS status = Injected("UnregisterSubdevice");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PcDevice *device = DeviceOf(DeviceObject);
    CPort *port = PortFromUnknown(Unknown);
    if (!device || !port) {
        return STATUS_INVALID_PARAMETER;
    }
    Subdevice subdevice;
    std::vector<Connection> dropped;
    {
        // The registration is found by port and taken out, and every connection naming the port is
        // removed in the same lock hold, so no connection is left naming an unregistered port.
        std::lock_guard<std::mutex> guard(device->lock);
        auto it = device->subdevices.begin();
        while (it != device->subdevices.end() && it->port != port) {
            ++it;
        }
        // A port that is not registered on this device gets STATUS_NOT_FOUND, and nothing changes.
        if (it == device->subdevices.end()) {
            return STATUS_NOT_FOUND;
        }
        subdevice = *it;
        device->subdevices.erase(it);
        for (auto c = device->connections.begin(); c != device->connections.end();) {
            if (c->from == port || c->to == port) {
                dropped.push_back(*c);
                c = device->connections.erase(c);
            } else {
                ++c;
            }
        }
    }
    // Each dropped connection is reported, and then its two references are released as when a
    // connection is unregistered.
    for (auto &connection : dropped) {
        Violation("subdevice " + Narrow(subdevice.name) +
                  " unregistered while a physical connection still names it");
        connection.from->Release();
        connection.to->Release();
    }
    EndRegistration(device, subdevice);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CPort::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                            ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "UnregisterPhysicalConnection", PC_CALLER);
    NTSTATUS status = Injected("UnregisterPhysicalConnection");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PcDevice *device = DeviceOf(DeviceObject);
    CPort *from = PortFromUnknown(FromUnknown);
    CPort *to = PortFromUnknown(ToUnknown);
    if (!device || !from || !to) {
        return STATUS_INVALID_PARAMETER;
    }
    Connection connection;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        auto it = device->connections.begin();
        // A connection matches only when all four fields match: both ports and both pin numbers.
        while (it != device->connections.end() &&
               !(it->from == from && it->fromPin == FromPin && it->to == to && it->toPin == ToPin)) {
            ++it;
        }
        if (it == device->connections.end()) {
            return STATUS_NOT_FOUND;
        }
        connection = *it;
        device->connections.erase(it);
    }
    // The references are released after the lock is dropped, because a Release may free a port.
    connection.from->Release();
    connection.to->Release();
    return STATUS_SUCCESS;
}

} // namespace pcls

using namespace pcls;

// Registers a port under a name: it checks the input, reserves the name, registers interfaces
// outside the lock, and then either stores the finished entry or undoes the reservation.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PcRegisterSubdevice", PC_CALLER);
    NTSTATUS status = Injected("PcRegisterSubdevice");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PcDevice *device = DeviceOf(DeviceObject);
    CPort *port = PortFromUnknown(Unknown);
    if (!device || !port || !Name || !Name[0]) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!port->Initialised()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Subdevice subdevice;
    subdevice.name = Name;
    subdevice.port = port;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        // A device that is being removed accepts no new subdevices.
        if (device->removed) {
            return STATUS_DELETE_PENDING;
        }
        for (const auto &existing : device->subdevices) {
            if (SameName(existing.name, subdevice.name)) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
        // maxObjects caps the number of subdevices: with a cap of 4 and 4 already registered, a
        // fifth gets STATUS_INSUFFICIENT_RESOURCES.
        if (device->subdevices.size() >= device->maxObjects) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (FindByPort(device, port)) {
            return STATUS_OBJECT_NAME_COLLISION;  // a port is one subdevice
        }
        // This is PortCls's one reference on a registered port, released in EndRegistration or in
        // the failure path below.
        port->AddRef();
        device->subdevices.push_back(subdevice);  // reserves the name
    }

    // One interface per filter category, named by the subdevice, enabled at once.
    const PCFILTER_DESCRIPTOR *descriptor = port->Descriptor();
    UNICODE_STRING reference;
    reference.Buffer = Name;
    // The reference string borrows the caller's Name buffer; Length is in bytes and excludes the
    // terminator, so a 4-character name gives 8.
    reference.Length = reference.MaximumLength = (USHORT)(subdevice.name.size() * sizeof(WCHAR));
    // The loop stops at the first failure; a descriptor with three categories gives up to three
    // links, and a null descriptor gives none and succeeds.
    for (ULONG i = 0; NT_SUCCESS(status) && descriptor && i < descriptor->CategoryCount; i++) {
        UNICODE_STRING link;
        status = IoRegisterDeviceInterface(device->pdo, &descriptor->Categories[i], &reference, &link);
        if (NT_SUCCESS(status)) {
            // The link is kept before it is enabled, so a link whose enabling fails is still freed
            // below.
            subdevice.links.push_back(link);
            status = IoSetDeviceInterfaceState(&link, TRUE);
        }
    }
    // Set even on failure, so that FreeLinks disables the links that were registered.
    subdevice.enabled = true;

    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(device->lock);
        // The reserved entry is found by port, since a port has only one entry, and is replaced by
        // the copy that holds the links.
        for (auto &entry : device->subdevices) {
            if (entry.port == port) {
                entry = subdevice;
                break;
            }
        }
        LogRegistration(DeviceObject, subdevice.name, true);
        return STATUS_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(device->lock);
        // Removing the reservation lets the name be used again.
        for (auto it = device->subdevices.begin(); it != device->subdevices.end(); ++it) {
            if (it->port == port) {
                device->subdevices.erase(it);
                break;
            }
        }
    }
    // A port whose registration failed is never registered again: its miniport goes with it, as
    // at the end of a registration, so that the miniport's reference on the port holds nothing.
    FreeLinks(subdevice);
    port->ReleaseChildren();
    port->Release();
    return status;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PcRegisterPhysicalConnection", PC_CALLER);
    NTSTATUS status = Injected("PcRegisterPhysicalConnection");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PcDevice *device = DeviceOf(DeviceObject);
    CPort *from = PortFromUnknown(FromUnknown);
    CPort *to = PortFromUnknown(ToUnknown);
    if (!device || !from || !to) {
        return STATUS_INVALID_PARAMETER;
    }
    // The lock is held through the whole check and the insertion, so neither port can be
    // unregistered in between.
    std::lock_guard<std::mutex> guard(device->lock);
    // Both ports must be registered subdevices of this device, and each pin must be below its
    // filter's pin count: a filter with PinCount 3 accepts pins 0 to 2.
    if (!FindByPort(device, from) || !FindByPort(device, to) || !from->Descriptor() || !to->Descriptor() ||
        FromPin >= from->Descriptor()->PinCount || ToPin >= to->Descriptor()->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only an exact duplicate of all four fields is refused; the same pins in the reverse
    // direction form a new connection.
    for (const auto &c : device->connections) {
        if (c.from == from && c.fromPin == FromPin && c.to == to && c.toPin == ToPin) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // Each connection holds one reference per port, released when the connection is unregistered
    // or dropped.
    from->AddRef();
    to->AddRef();
    device->connections.push_back(Connection{from, FromPin, to, ToPin});
    return STATUS_SUCCESS;
}

namespace host::portcls {

// Returns a snapshot of the names in registration order; an unknown device gives an empty list.
std::vector<std::u16string> Subdevices(PDEVICE_OBJECT deviceObject)
{
    std::vector<std::u16string> names;
    PcDevice *device = DeviceOf(deviceObject);
    if (device) {
        std::lock_guard<std::mutex> guard(device->lock);
        for (const auto &subdevice : device->subdevices) {
            names.push_back(subdevice.name);
        }
    }
    return names;
}

std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT deviceObject)
{
    std::vector<PhysicalConnection> out;
    PcDevice *device = DeviceOf(deviceObject);
    if (device) {
        std::lock_guard<std::mutex> guard(device->lock);
        for (const auto &c : device->connections) {
            // FindByPort is not checked for null here because every connection's ports are
            // registered: registration requires it, and unregistering a subdevice drops its
            // connections in the same lock hold.
            out.push_back(PhysicalConnection{FindByPort(device, c.from)->name, c.fromPin,
                                             FindByPort(device, c.to)->name, c.toPin});
        }
    }
    return out;
}

} // namespace host::portcls

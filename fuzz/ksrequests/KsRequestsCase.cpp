//
// KsRequestsCase.cpp: the ks harness's requests on the kept system's four started devices, with
// their filters open across inputs.
//
#include "KsRequestsCase.h"

#include "common/FuzzCase.h"
#include "common/KeptSystem.h"
#include "common/PluggedDevice.h"
#include "ks/KsSteps.h"

#include "sim/ksclient/ControlReader.h"
#include "sim/ksclient/TopologyReader.h"
#include "sim/pnp/PnpManager.h"
#include "sim/usb/PnpDescription.h"

#include "driver/Adapter.h"

#include <host/Clock.h>
#include <host/Io.h>
#include <host/Object.h>
#include <host/Registry.h>
#include <host/UsbPort.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ksrequestsfuzz {

namespace {

using sim::ks::Bytes;

// The virtual time an input's device changes run, all together (KsRequestsCase.h).
const ULONG kTimePerInput = 255;

// A control as the engine reads it: the GET request of one channel, and its value at the start.
struct Control {
    HANDLE filter;
    ULONG id, node, channel;
    LONG value;
};

// A device of the kept system, started, with the client's filters on it.
struct Device {
    std::unique_ptr<usbsim::SimUacDevice> model;
    std::unique_ptr<host::usb::Port> port;
    std::vector<HANDLE> filters;
    std::vector<Control> controls;
};

struct Kept {
    sim::pnp::PnpManager pnp;
    std::vector<Device> devices;
    std::unique_ptr<sim::ks::Client> client;
};

std::unique_ptr<Kept> g_kept;

// Every control of the device's filters, as the engine reads them, with its value now.
std::vector<Control> ReadControls(sim::ks::Client &client, const std::vector<HANDLE> &filters)
{
    std::vector<Control> all;
    for (HANDLE filter : filters) {
        sim::ks::TopologyView view;
        std::vector<sim::ks::ControlView> controls;
        std::vector<sim::ks::JackView> jacks;
        if (!NT_SUCCESS(sim::ks::ReadTopology(client, filter, &view))) {
            continue;
        }
        sim::ks::ReadControls(client, filter, view, &controls, &jacks);
        for (const sim::ks::ControlView &control : controls) {
            for (ULONG channel = 0; channel < control.values.size(); channel++) {
                all.push_back({filter, control.id, control.node, channel, control.values[channel]});
            }
        }
    }
    return all;
}

void Plug(Device &device, const usbsim::Fixture &fixture)
{
    device.model = fixture.Make();
    device.port = std::make_unique<host::usb::Port>(*device.model);
    fuzzcase::KeepNoRecords(*device.model, *device.port);
    PDEVICE_OBJECT pdo = device.port->Pdo();
    if (NT_SUCCESS(g_kept->pnp.AddDevice(pdo, usbsim::PnpDescription(device.model->Descriptors()))) &&
        NT_SUCCESS(g_kept->pnp.StartDevice(pdo))) {
        host::clock::Settle();
        device.filters = ksfuzz_case::OpenFilters(*g_kept->client, pdo);
        device.controls = ReadControls(*g_kept->client, device.filters);
    }
}

void Unplug(Device &device)
{
    for (HANDLE filter : device.filters) {
        g_kept->client->Close(filter);
    }
    device.filters.clear();
    device.controls.clear();
    g_kept->pnp.RemoveDevice(device.port->Pdo());
    device.port.reset();
    device.model.reset();
}

// The driver loaded and every device started, once per process; the client closes its filters
// and the devices go at exit, before the system stops.
void StartDevices()
{
    g_kept = std::make_unique<Kept>();
    g_kept->client = std::make_unique<sim::ks::Client>("audio engine");
    if (!NT_SUCCESS(g_kept->pnp.LoadDriver(DriverEntry, u"usbaudio"))) {
        return;
    }
    g_kept->devices.resize(ksfuzz_case::Devices().size());
    for (size_t i = 0; i < g_kept->devices.size(); i++) {
        Plug(g_kept->devices[i], ksfuzz_case::Devices()[i]);
    }
    atexit([] {
        for (Device &device : g_kept->devices) {
            Unplug(device);
        }
        g_kept->client.reset();
        g_kept->pnp.UnloadDriver();
        g_kept.reset();
    });
}

// The control's value now, or nothing when it cannot be read.
bool ReadValue(const Control &control, LONG *value)
{
    sim::ks::Answer now = g_kept->client->Get(
        control.filter, sim::ks::ChannelProperty(control.id, KSPROPERTY_TYPE_GET, control.node, control.channel),
        sizeof(LONG));
    if (!NT_SUCCESS(now.status) || now.bytes < sizeof(*value)) {
        return false;
    }
    memcpy(value, now.value.data(), sizeof(*value));
    return true;
}

// Sets each control back to its value at the start where it differs now; true when every one
// reads that value again. (The registry the kept system puts back itself.)
bool RestoreControls(Device &device)
{
    bool restored = true;
    for (const Control &control : device.controls) {
        LONG value = 0;
        if (ReadValue(control, &value) && value == control.value) {
            continue;
        }
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&control.value);
        g_kept->client->Set(control.filter,
                            sim::ks::ChannelProperty(control.id, KSPROPERTY_TYPE_SET, control.node, control.channel),
                            Bytes(bytes, bytes + sizeof(control.value)));
        restored = restored && ReadValue(control, &value) && value == control.value;
    }
    host::clock::Settle();
    return restored;
}

// The node of a whole-node value (a selection, an output type, a switch): "Unit", the node id
// (two digits at least) and "_". Per-channel values add the control mode and the channel.
bool WholeNodeValue(const std::u16string &name, ULONG *node)
{
    size_t id = 4;
    while (id < name.size() && name[id] >= u'0' && name[id] <= u'9') {
        id++;
    }
    if (name.compare(0, 4, u"Unit") != 0 || id < 6 || id > 13 || id + 1 != name.size() || name[id] != u'_') {
        return false;
    }
    *node = ULONG(std::stoul(std::string(name.begin() + 4, name.begin() + id)));
    return true;
}

// Whether RestoreControls can set back what the input changed: no whole-node value was written but
// of a node with a control the engine reads. (Per-channel values belong to level and on/off
// controls, which the engine reads; the driver also writes them itself when a pin changes a
// node's mode, and reads them back when the mode changes again.)
bool OnlyControlsWritten(const Device &device)
{
    for (const host::registry::Write &write : host::registry::Writes()) {
        ULONG node = 0;
        if (WholeNodeValue(write.name, &node) &&
            std::none_of(device.controls.begin(), device.controls.end(),
                         [&](const Control &control) { return control.node == node; })) {
            return false;
        }
    }
    return true;
}

// What the input left open: handles of the client's process and of the kernel, requests.
struct OpenCounts {
    size_t clientHandles, kernelHandles, irps;
    bool operator==(const OpenCounts &other) const
    {
        return clientHandles == other.clientHandles && kernelHandles == other.kernelHandles && irps == other.irps;
    }
};

OpenCounts CountOpen()
{
    return {host::ob::HandleCount(g_kept->client->Process().Process()), host::ob::HandleCount(nullptr),
            host::io::OutstandingIrpCount()};
}

std::string Describe(const OpenCounts &before, const OpenCounts &after)
{
    return "left open after the input: client handles " + std::to_string(before.clientHandles) + " -> " +
           std::to_string(after.clientHandles) + ", kernel handles " + std::to_string(before.kernelHandles) +
           " -> " + std::to_string(after.kernelHandles) + ", requests " + std::to_string(before.irps) + " -> " +
           std::to_string(after.irps);
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    const size_t chosen = ksfuzz_case::DeviceFrom(in);
    return fuzzcase::InKeptSystem([&] {
        if (chosen >= g_kept->devices.size()) {
            return std::string("the driver did not load");
        }
        Device &device = g_kept->devices[chosen];
        if (device.filters.empty()) {
            return std::string("the device installed no filter");
        }
        const OpenCounts before = CountOpen();
        ksfuzz_case::Steps steps(*g_kept->client, device.filters, *device.model);
        steps.LimitTime(kTimePerInput);
        std::string failure = steps.Run(in);
        steps.CloseAll();
        host::clock::Settle();
        fuzzcase::AddToReport(steps.Answers());
        const OpenCounts after = CountOpen();
        if (failure.empty() && !(after == before)) {
            failure = Describe(before, after);
        }
        if (!host::registry::Writes().empty() && !(OnlyControlsWritten(device) && RestoreControls(device))) {
            // A setting the engine's controls do not reach (an output type) or cannot set back:
            // the device starts afresh.
            Unplug(device);
            Plug(device, ksfuzz_case::Devices()[chosen]);
        }
        return failure;
    }, host::SystemOptions(), StartDevices);
}

} // namespace ksrequestsfuzz

//
// A fake adapter driver, written as a PortCls adapter driver is: DriverEntry hands the driver
// object to PortCls, AddDevice creates the adapter device, the start routine creates a topology
// port with a fake miniport, registers it as a subdevice and registers the adapter's power
// management. The driver's Plug and Play hook drops its reference on the lower device at removal.
//
// What the driver does is written to a log, so that tests can check the order of calls.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include <string>
#include <vector>

namespace fake {

struct Options {
    bool leakLowerDeviceReference = false;  // AddDevice's reference on the lower device is never dropped
    bool failStart = false;                 // the start routine fails after registering everything
    bool failAdd = false;                   // AddDevice fails after PcAddAdapterDevice succeeded...
    bool undoFailedAdd = false;             // ...and detaches and deletes the device it created
};

struct State {
    Options options;
    std::vector<std::string> log;  // "adapter D3", "miniport D3", "start", ...
    std::vector<KIRQL> powerIrqls;
    int adapters = 0;              // alive
    int miniports = 0;             // alive
    PDEVICE_OBJECT fdo = nullptr;
};

// The driver's state (one driver at a time).
State &Current();
void Reset(const Options &options);

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// A new topology port (one reference) for the adapter device `fdo`, initialised with a new fake
// miniport and adapter unless `initialise` is false.
NTSTATUS NewTopologyPort(PDEVICE_OBJECT fdo, PPORT *port, bool initialise = true);

const WCHAR kSubdeviceName[] = u"FakeTopology";
const ULONG kAdapterTag = 0x64416B46;   // "FkAd"
const ULONG kMiniportTag = 0x704D6B46;  // "FkMp"

} // namespace fake

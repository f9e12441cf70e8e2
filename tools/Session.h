//
// Session.h: the driver loaded in the simulated system with one device plugged in and started.
//
// A session loads the driver (its DriverEntry), plugs the device into a simulated USB port, adds
// the adapter device and sends the start request, then looks at what the start left behind:
// the requests the device saw, the audio function chosen, registry values, PortCls
// registrations and device interfaces. Removal and unload follow when the session ends.
//
// Create and use it on the system's test thread while the system runs.
//
#pragma once

#include "tools/AudioControlRefusal.h"
#include "tools/AudioControlView.h"
#include "tools/FamilyAView.h"
#include "tools/FamilyView.h"
#include "tools/RequestRecorder.h"

#include "sim/pnp/PnpManager.h"
#include "sim/usb/Fixtures.h"

#include "driver/Adapter.h"
#include "usb/function/AudioFunctionChoice.h"
#include "usb/function/ChipIdentification.h"

#include <host/Io.h>
#include <host/Registry.h>
#include <host/UsbPort.h>

#include <memory>
#include <string>
#include <vector>

namespace usbaudio_sim {

enum class StepState {
    Done,        // its trace is there
    NotReached,  // it leaves a trace, and there is none
    NoTrace,     // nothing outside the driver shows whether it ran
};

struct Step {
    std::string label;
    StepState state;
    std::string detail;
};

struct StringRead {
    uint8_t index;
    bool answered;
    usbsim::Bytes descriptor;
};

struct FunctionChoiceView {
    bool controlInterfaceFound = false;
    uint8_t controlInterface = 0;
    uint8_t protocol = 0;
    NTSTATUS choiceStatus = STATUS_UNSUCCESSFUL;         // the driver's rule, replayed
    AUDIO_FUNCTION_CLASS functionClass = AudioFunctionGeneric;
    std::vector<StringRead> strings;                     // in the order the driver read them
    bool stringsRequested = false;                       // the device saw string requests
    bool created = false;                                // the class's object was allocated
};

// How the generic class 1.0 function identified the chip: the driver's rule replayed over the
// device's answers to the function's own requests.
struct IdentificationView {
    bool ran = false;                                    // the function's requests were seen
    NTSTATUS status = STATUS_PENDING;                    // the rule's verdict
    CHIP_IDENTIFICATION result = {};
};

// A control set by node through kernel streaming (the tool's --set), and what followed it.
struct ControlSetView {
    bool requested = false;
    ULONG node = 0, channel = 0;
    std::string value;                                   // as given
    std::string control;                                 // the node's control, as the engine read it
    LONG sent = 0;                                       // the property value sent
    NTSTATUS status = STATUS_PENDING;
    std::vector<host::usb::SetupPacket> classRequests;   // class requests the device received
    std::vector<std::vector<uint8_t>> classData;         // their OUT data
    std::vector<host::registry::Write> settings;         // values written under "Settings"
};

// A change the simulated device makes on its own at a moment of the run, which it reports on its
// status endpoint: a control's value (control) or a terminal's connected jacks (jack).
struct DeviceEvent {
    enum class Kind { Control, Jack };
    Kind kind = Kind::Control;
    int64_t atMilliseconds = 0;          // after the start has settled (100 ms)
    uint8_t entity = 0;                  // unit or terminal id
    uint8_t selector = 0, channel = 0;   // control
    int32_t value = 0;                   // control: its new value as the device holds it
    uint32_t mask = 0;                   // jack: the connected channels
};

// What followed one device event: the driver's re-reads, what it stored, the control-change
// events the audio engine's client received and the wave filters before and after.
struct DeviceEventView {
    DeviceEvent event;
    std::vector<host::usb::SetupPacket> rereads;         // requests to the entity the device named
    std::vector<host::registry::Write> settings;         // values written under "Settings"
    std::vector<std::pair<ULONG, std::string>> signalled; // node, its control
    std::vector<std::u16string> wavesBefore, wavesAfter;
};

struct Observation {
    uint16_t vendorId = 0, productId = 0;
    bool highSpeed = false;
    uint8_t productIndex = 0;                            // iProduct
    std::u16string product;                              // its text, if the device has it
    NTSTATUS load = STATUS_PENDING, add = STATUS_PENDING, start = STATUS_PENDING;
    std::vector<Step> steps;
    FunctionChoiceView function;
    IdentificationView identification;
    bool identificationAddedBySimulation = false;        // an identified twin
    bool familyAIdentityAddedBySimulation = false;       // a family-A twin
    std::vector<host::registry::Write> registryWrites;   // written during the start
    std::vector<std::u16string> subdevices;
    std::vector<std::u16string> enabledInterfaces;
    std::vector<std::string> debugOutput;
    std::string asio;                                    // what an ASIO host negotiated (the tool)
    std::string topology;                                // the topology filter, as the engine reads it
    std::string waves;                                   // the wave filters, as the engine reads them
    AudioControlView audioControl;                       // the generic or class 2.0 function's units
    AudioControlRefusal audioControlRefusal;             // why the class 2.0 parse refused, if it did
    AudioControlRefusal audioStreamingRefusal;           // why its AudioStreaming parse did
    FamilyAView familyA;                                 // the family-A function's start
    FamilyView family;                                   // a family B, C or D function's start
    ControlSetView controlSet;
    std::vector<DeviceEventView> deviceEvents;
    std::string playRecord;                              // the play and record section (the tool)
    std::string headsetScript;                           // the --headset-bits section (the tool)
    std::string playVerdict;                             // its part of the verdict
};

// Class names and the pool tag of each class's object.
const char *FunctionClassName(AUDIO_FUNCTION_CLASS functionClass);

ULONG FunctionClassTag(AUDIO_FUNCTION_CLASS functionClass);

class Session {
public:
    // entry: the driver's entry point (tests may load a driver of their own); observer: when
    // given, every request the driver sends down to the device is reported to it.
    explicit Session(const usbsim::Fixture &fixture, PDRIVER_INITIALIZE entry = DriverEntry,
                     RequestRecorder::Observer observer = nullptr,
                     host::usb::PortOptions options = {});

    ~Session();

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    usbsim::SimUacDevice &Device() { return *m_device; }
    host::usb::Port &Port() { return *m_port; }
    sim::pnp::PnpManager &Pnp() { return m_pnp; }
    PDEVICE_OBJECT Pdo() const;
    // The adapter's functional device object (top of the stack) while the device is added.
    PDEVICE_OBJECT Fdo() const;

    NTSTATUS Load();

    // The description Plug and Play gives the device: its ids as a USB hub reports them.
    host::io::DeviceDescription Description() const;

    NTSTATUS Add();
    NTSTATUS Add(const host::io::DeviceDescription &description);

    // The start request. A failed start is not followed by removal here: the session looks at
    // what it left first, and removes the device when it ends.
    //
    // A start is over when the work it set off at its instant is: the status thread reads every
    // unit back as soon as it runs, at the same virtual time as the start. Whatever acts on the
    // device next (the audio engine, a report) comes after those reads instead of racing them on
    // the host's threads: a read-back of a family-D effect switch fades the render path, which a
    // stream already running would carry to the device.
    NTSTATUS Start();

    // Load, add and start: the status of the first that fails.
    NTSTATUS Run();

    // The device has gone without warning: the surprise-removal request.
    NTSTATUS SurpriseRemove();

    void Remove();

    // What the start left behind; taken once after the start, before removal.
    // Sets a control of the topology filter through kernel streaming as the audio engine does:
    // Value is in dB for a level, "on" or "off" for a switch, a number otherwise.
    NTSTATUS SetControl(ULONG Node, ULONG Channel, const std::string &Value);

    // Lets the device make each change at its moment (in order of time) while a client of the
    // topology filter listens for control changes on every control node; records what followed.
    NTSTATUS RunDeviceEvents(std::vector<DeviceEvent> Events);

    const Observation &Observe();

private:
    static bool IsDescriptorRequest(const host::usb::UrbRecord &urb, uint8_t type);

    void Collect();
    void CollectFunctionChoice();
    void CollectIdentification();
    void CollectFamily();

    // The device's first answer to string request Index, as a driver's string reader gives it.
    static NTSTATUS ReplayString(const std::vector<StringRead> &answered,
                                 std::vector<StringRead> *consulted, UCHAR index, PVOID buffer,
                                 ULONG length);

    // The string requests the device answered during the start, in order.
    std::vector<StringRead> AnsweredStrings() const;

    std::unique_ptr<usbsim::SimUacDevice> m_device;
    std::unique_ptr<host::usb::Port> m_port;
    std::unique_ptr<RequestRecorder> m_recorder;
    PDRIVER_INITIALIZE m_entry;
    sim::pnp::PnpManager m_pnp;
    bool m_added = false;
    bool m_observed = false;
    Observation m_observation;
};

// The topology filters enabled in the system, as the audio engine reads them: indented lines,
// empty when there is none.
std::string DescribeTopologyFilters();

// The step at which a failed start stopped: the first one that leaves a trace and has none, after
// the last one that has. Steps without traces between them are where it may have failed as well.
struct FailurePoint {
    size_t step;                          // index into steps; steps.size() when none is missing
    std::vector<size_t> possibly;         // steps without traces just before it
};

FailurePoint LocateFailure(const std::vector<Step> &steps);

} // namespace usbaudio_sim

//
// Session.cpp: the driver loaded in the simulated system with one device plugged in and started.
//
#include "tools/Session.h"

#include "tools/AudioControlRefusal.h"
#include "tools/AudioControlView.h"
#include "tools/AudioStreamingRefusal.h"
#include "tools/FamilyAView.h"
#include "tools/FamilyView.h"
#include "tools/RequestRecorder.h"
#include "tools/StatusNames.h"
#include "tools/WaveFilterView.h"

#include <usbdlib.h>

#include "sim/ksclient/ControlReader.h"
#include "sim/ksclient/TopologyReader.h"
#include "sim/pnp/PnpManager.h"
#include "sim/usb/Fixtures.h"
#include "sim/usb/PnpDescription.h"

#include "driver/Adapter.h"
#include "driver/DeviceInterfaces.h"
#include "usb/function/AudioFunctionChoice.h"
#include "usb/function/ChipIdentification.h"

#include <host/Clock.h>
#include <host/Debug.h>
#include <host/Io.h>
#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Registry.h>
#include <host/UsbPort.h>
#include <host/Verifier.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

// Maps each class the driver's choice rule can return to the label of the report's "audio function
// chosen" step. Any other value gives "?".
const char *FunctionClassName(AUDIO_FUNCTION_CLASS functionClass)
{
    switch (functionClass) {
    case AudioFunctionUac2: return "USB Audio Class 2.0 function (CUac2AudioFunction)";
    case AudioFunctionFamilyA: return "family A function (CUac1FamilyAFunction)";
    case AudioFunctionFamilyB: return "family B function (CUac1FamilyBFunction)";
    case AudioFunctionFamilyC: return "family C function (CUac1FamilyCFunction)";
    case AudioFunctionFamilyD: return "family D function (CUac1FamilyDFunction)";
    case AudioFunctionGeneric: return "generic USB Audio Class 1.0 function (CUsbAudioFunction)";
    default: return "?";
    }
}

// Gives the pool tag under which the driver allocates the chosen class's object.
// CollectFunctionChoice reads that tag's block count to tell whether the class was actually
// created. The table is indexed directly by the class value, so its entries must stay in the order
// of the class values.
ULONG FunctionClassTag(AUDIO_FUNCTION_CLASS functionClass)
{
    static const ULONG tags[] = {host::pool::Tag("UAC2"), host::pool::Tag("FMLA"),
                                 host::pool::Tag("FMLB"), host::pool::Tag("FMLC"),
                                 host::pool::Tag("FMLD"), host::pool::Tag("UAC1")};
    return tags[functionClass];
}

//
// The driver's choice rule replayed over the strings the device answered during the start, so
// that the report says which class was chosen and why in the driver's own terms.
//
Session::Session(const usbsim::Fixture &fixture, PDRIVER_INITIALIZE entry,
                 RequestRecorder::Observer observer, host::usb::PortOptions options)
    : m_device(fixture.Make()),
      m_port(std::make_unique<host::usb::Port>(*m_device, options)),
      m_entry(entry)
{
    // The recorder is attached only when an observer is given. It is attached here, before Add
    // sends AddDevice, so it sits on the physical device object under the driver's device.
    if (observer) {
        m_recorder = std::make_unique<RequestRecorder>(Pdo(), std::move(observer));
    }
}

Session::~Session()
{
    // The order matters. Removal comes first so the driver lets go of the device before it is
    // unloaded. The recorder goes after the removal. The port goes before the device it was built
    // over.
    Remove();
    m_pnp.UnloadDriver();
    m_recorder.reset();
    m_port.reset();
    m_device.reset();
}

PDEVICE_OBJECT Session::Pdo() const
{
    return m_port->Pdo();
}

PDEVICE_OBJECT Session::Fdo() const
{
    // Once the device is added, the top of the stack over the physical device object is the
    // adapter's device. With a recorder attached, the recorder sits below it.
    return m_added ? host::io::TopOfStack(Pdo()) : nullptr;
}

NTSTATUS Session::Load()
{
    // Kept for the "driver loaded" step that Collect builds.
    m_observation.load = m_pnp.LoadDriver(m_entry, u"usbaudio");
    return m_observation.load;
}

host::io::DeviceDescription Session::Description() const
{
    return usbsim::PnpDescription(m_device->Descriptors());
}

NTSTATUS Session::Add()
{
    return Add(Description());
}

NTSTATUS Session::Add(const host::io::DeviceDescription &description)
{
    // m_added gates Fdo, SurpriseRemove and Remove. A failed AddDevice leaves it false, so no
    // removal is sent for a device that was never added.
    m_observation.add = m_pnp.AddDevice(Pdo(), description);
    m_added = NT_SUCCESS(m_observation.add);
    return m_observation.add;
}

NTSTATUS Session::Start()
{
    // The registry writes, the debug output, the device's request log and the controller's URB log
    // are cleared here. Collect and AnsweredStrings can then read them as what this start did.
    host::registry::ClearWrites();
    host::debug::ClearOutput();
    m_device->ClearLog();
    m_port->Controller().ClearLog();
    // Only the IRP's completion status is kept. The device is marked started and the clock settled
    // only when that status is a success.
    m_observation.start = host::io::SendPnpIrp(Pdo(), IRP_MN_START_DEVICE).Status;
    if (NT_SUCCESS(m_observation.start)) {
        host::io::SetDeviceStarted(Pdo(), true);
        host::clock::Settle();
    }
    // A new start makes the next Observe collect again instead of returning the previous start's
    // view.
    m_observed = false;
    return m_observation.start;
}

NTSTATUS Session::Run()
{
    // Each stage runs only if the one before succeeded, so the returned status is the first
    // failure.
    NTSTATUS status = Load();
    if (NT_SUCCESS(status)) {
        status = Add();
    }
    if (NT_SUCCESS(status)) {
        status = Start();
    }
    return status;
}

NTSTATUS Session::SurpriseRemove()
{
    // Nothing was added, so there is no stack to notify; success is reported.
    return m_added ? m_pnp.SurpriseRemove(Pdo()) : STATUS_SUCCESS;
}

void Session::Remove()
{
    // Guarded by m_added, so a second call is harmless. The destructor relies on that when a test
    // has already removed the device.
    if (m_added) {
        m_pnp.RemoveDevice(Pdo());
        m_added = false;
    }
}

const Observation &Session::Observe()
{
    // Collects once per start. SetControl and RunDeviceEvents write into m_observation directly,
    // so their results show up in later calls without a new collection.
    if (!m_observed) {
        Collect();
        m_observed = true;
    }
    return m_observation;
}

bool Session::IsDescriptorRequest(const host::usb::UrbRecord &urb, uint8_t type)
{
    // The high byte of a GET_DESCRIPTOR wValue is the descriptor type. For example, 0x0200 asks
    // for a configuration. Only requests that carry a setup packet and succeeded count.
    return urb.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && urb.setup &&
           (urb.setup->wValue >> 8) == type && NT_SUCCESS(urb.status);
}

NTSTATUS Session::ReplayString(const std::vector<StringRead> &answered,
                               std::vector<StringRead> *consulted, UCHAR index, PVOID buffer,
                               ULONG length)
{
    // Only the first read of an index counts. If that first read was refused, the replay fails
    // even when a later retry of the same index was answered.
    for (const StringRead &read : answered) {
        if (read.index == index) {
            // Every lookup the rule makes is recorded in order, answered or not, so the report can
            // list what the rule looked at.
            if (consulted) {
                consulted->push_back(read);
            }
            if (!read.answered) {
                return STATUS_UNSUCCESSFUL;
            }
            // The copy is cut at the caller's buffer. For example, an 18-byte descriptor read into
            // a 4-byte buffer copies only the first 4 bytes.
            memcpy(buffer, read.descriptor.data(), std::min<size_t>(read.descriptor.size(), length));
            return STATUS_SUCCESS;
        }
    }
    if (consulted) {
        // An index the device was never asked for is recorded as unanswered with an empty
        // descriptor.
        consulted->push_back({index, false, {}});
    }
    return STATUS_UNSUCCESSFUL;
}

std::vector<StringRead> Session::AnsweredStrings() const
{
    std::vector<StringRead> answered;
    for (const usbsim::RequestRecord &request : m_device->Log()) {
        const host::usb::SetupPacket &setup = request.setup;
        // This is the standard device-to-host GET_DESCRIPTOR (request 6) for a string descriptor
        // (type 3). The low byte of wValue is the string index. A read that was not acknowledged
        // is kept with answered false.
        if (setup.bmRequestType == 0x80 && setup.bRequest == 0x06 && (setup.wValue >> 8) == 3) {
            bool ok = request.reply.outcome == host::usb::ControlOutcome::Ack;
            answered.push_back({uint8_t(setup.wValue & 0xFF), ok, request.reply.data});
        }
    }
    return answered;
}

void Session::CollectFunctionChoice()
{
    FunctionChoiceView &view = m_observation.function;
    // Only the first configuration is examined.
    const usbsim::Bytes &configuration = m_device->Descriptors().configurations[0];
    auto descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)configuration.data();

    // Finds the first interface of the audio class with subclass 1, the AudioControl subclass. The
    // other criteria are -1, which matches any value.
    PUSB_INTERFACE_DESCRIPTOR control = USBD_ParseConfigurationDescriptorEx(
        descriptor, descriptor, -1, -1, USB_DEVICE_CLASS_AUDIO, 1, -1);
    view.controlInterfaceFound = control != nullptr;
    if (control) {
        view.controlInterface = control->bInterfaceNumber;
        view.protocol = control->bInterfaceProtocol;
    }

    std::vector<StringRead> answered = AnsweredStrings();
    // Records whether the device saw any string request at all. This decides between Done and
    // NoTrace for the "audio function chosen" step.
    view.stringsRequested = !answered.empty();
    // The reader gets no captures, so its state travels through the context pointer. This struct
    // carries the answers in and the consulted reads out.
    struct Replay {
        std::vector<StringRead> answered;
        std::vector<StringRead> consulted;
    } replay{answered, {}};
    auto reader = [](PVOID context, PURB, UCHAR index, PVOID buffer, ULONG length) -> NTSTATUS {
        auto *r = static_cast<Replay *>(context);
        return ReplayString(r->answered, &r->consulted, index, buffer, length);
    };
    UCHAR interfaceNumber;
    view.choiceStatus = ChooseAudioFunctionClass(descriptor, reader, &replay, &interfaceNumber,
                                                 &view.functionClass);
    view.strings = replay.consulted;
    // The replayed rule only says which class would be chosen. Whether the driver really allocated
    // it comes from the pool statistics under that class's tag. For example, if the rule picks
    // family B but no block exists under its tag, created is false.
    view.created = NT_SUCCESS(view.choiceStatus) &&
                   host::pool::StatsOf(FunctionClassTag(view.functionClass)).totalBlocks > 0;
}

//
// The generic function's identification, replayed with the driver's rule over the device's
// answers. It ran when the device was asked for more strings than the choice of the class read.
//
void Session::CollectIdentification()
{
    const FunctionChoiceView &choice = m_observation.function;
    IdentificationView &view = m_observation.identification;
    std::vector<StringRead> answered = AnsweredStrings();
    // The identification is taken to have run only when the device answered more string requests
    // than the choice consulted. For example, if the choice consulted 2 and the device answered 4,
    // the extra reads are the identification's.
    if (!choice.created || choice.functionClass != AudioFunctionGeneric ||
        answered.size() <= choice.strings.size()) {
        return;
    }
    view.ran = true;

    auto stringReader = [](PVOID context, PURB, UCHAR index, PVOID buffer, ULONG length) -> NTSTATUS {
        return ReplayString(*static_cast<std::vector<StringRead> *>(context), nullptr, index, buffer,
                            length);
    };
    // A copy of the device log is handed to the byte reader as its context.
    std::vector<usbsim::RequestRecord> log = m_device->Log();
    // Looks up a device-to-host vendor request (0xC3) with the given request and value, and uses
    // the first match. A match that was not acknowledged fails. An acknowledged match with no data
    // gives 0. No match fails with the byte left at 0.
    auto byteReader = [](PVOID context, UCHAR request, USHORT value, PUCHAR byte) -> NTSTATUS {
        *byte = 0;
        for (const usbsim::RequestRecord &record : *static_cast<std::vector<usbsim::RequestRecord> *>(context)) {
            const host::usb::SetupPacket &setup = record.setup;
            if (setup.bmRequestType == 0xC3 && setup.bRequest == request && setup.wValue == value) {
                if (record.reply.outcome != host::usb::ControlOutcome::Ack) {
                    return STATUS_UNSUCCESSFUL;
                }
                *byte = record.reply.data.empty() ? 0 : record.reply.data[0];
                return STATUS_SUCCESS;
            }
        }
        return STATUS_UNSUCCESSFUL;
    };
    // The vendor and product ids must already be set, which Collect does before calling this
    // method.
    view.status = IdentifyChip(m_observation.vendorId, m_observation.productId, stringReader,
                               &answered, byteReader, &log, &view.result);
}

//
// A family B, C or D function: family D's variant replayed over the driver's own read of the
// identification string after the choice of the class (its first answered read), then the
// function's record and unit classes while it is there.
//
void Session::CollectFamily()
{
    const FunctionChoiceView &choice = m_observation.function;
    FamilyView &view = m_observation.family;
    // Nothing is collected unless a class was created and FamilyLetter gives a nonzero letter for
    // it.
    view.family = choice.created ? FamilyLetter(choice.functionClass) : 0;
    if (view.family == 0) {
        return;
    }
    if (view.family == 'D') {
        std::vector<StringRead> answered = AnsweredStrings();
        // Reads at positions past the ones the choice consulted are the function's own. Unanswered
        // ones are skipped, and when none is answered no variant is read.
        for (size_t i = choice.strings.size(); i < answered.size(); i++) {
            if (answered[i].answered) {
                ReadFamilyDVariant(answered[i].index, answered[i].descriptor, &view);
                break;
            }
        }
    }
    // Fdo() is null when the device is not added.
    ReadFamilyFunction(Fdo(), &view);
}

std::string DescribeTopologyFilters()
{
    std::string text;
    std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
    if (links.empty()) {
        return text;
    }
    // One client opens every enumerated topology filter in turn. A filter that cannot be opened
    // adds a line, and the next one is tried.
    sim::ks::Client client("audio engine");
    for (const std::u16string &link : links) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        HANDLE filter = client.Open(link, &status);
        if (filter == nullptr) {
            text += "  the filter cannot be opened: " + StatusText(status) + "\n";
            continue;
        }
        sim::ks::TopologyView view;
        status = sim::ks::ReadTopology(client, filter, &view);
        // The view is formatted even when reading stopped partway. Controls are read only after a
        // full topology read.
        text += sim::ks::FormatTopology(view);
        if (!NT_SUCCESS(status)) {
            text += "  reading ended with " + StatusText(status) + "\n";
        } else {
            std::vector<sim::ks::ControlView> controls;
            std::vector<sim::ks::JackView> jacks;
            sim::ks::ReadControls(client, filter, view, &controls, &jacks);
            text += sim::ks::FormatControls(controls, jacks);
        }
        client.Close(filter);
    }
    return text;
}

NTSTATUS Session::SetControl(ULONG Node, ULONG Channel, const std::string &Value)
{
    ControlSetView &view = m_observation.controlSet;
    // Each call starts from an empty view. STATUS_NOT_FOUND stands when there is no filter or no
    // control at Node.
    view = ControlSetView{};
    view.requested = true;
    view.node = Node;
    view.channel = Channel;
    view.value = Value;
    view.status = STATUS_NOT_FOUND;

    std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
    if (links.empty()) {
        return view.status;
    }
    sim::ks::Client client("audio engine");
    // Only the first topology filter is used. Open writes its failure status straight into the
    // view.
    HANDLE filter = client.Open(links[0], &view.status);
    if (filter == nullptr) {
        return view.status;
    }
    sim::ks::TopologyView topology;
    std::vector<sim::ks::ControlView> controls;
    std::vector<sim::ks::JackView> jacks;
    view.status = sim::ks::ReadTopology(client, filter, &topology);
    if (NT_SUCCESS(view.status)) {
        sim::ks::ReadControls(client, filter, topology, &controls, &jacks);
        // After a good read, the status goes back to not-found until a control at Node is actually
        // set. If the read failed, controls stays empty and the read's status is returned.
        view.status = STATUS_NOT_FOUND;
    }
    for (const sim::ks::ControlView &control : controls) {
        if (control.node != Node) {
            continue;
        }
        view.control = control.kind;
        if (Value == "on" || Value == "off") {
            // "on" and "off" give 1 and 0 whatever the control's type.
            view.sent = Value == "on" ? 1 : 0;
        } else if (control.type == VT_I4 && control.channels) {
            // A level in dB, in 1/65536 dB steps; what no LONG holds is held at the nearest end.
            double level = std::strtod(Value.c_str(), nullptr) * 65536.0;
            // level != level is true only for NaN, which becomes 0. For example, "-6" gives
            // -393216, text that parses to nothing gives 0, and "40000" gives about 2.6e9, which
            // is held at 2147483647.
            level = level != level ? 0.0 : std::min(std::max(level, double(std::numeric_limits<LONG>::min())),
                                                       double(std::numeric_limits<LONG>::max()));
            view.sent = LONG(level);
        } else {
            // Base 0 takes "0x10" as 16 and "010" as 8.
            view.sent = LONG(std::strtoul(Value.c_str(), nullptr, 0));
        }
        // The status thread's first reads of every unit must be over, or they would be
        // counted as this SET's requests.
        host::clock::Settle();
        // The log and write counts are taken before the SET, so only entries added by it are
        // reported.
        size_t urbs = m_port->Controller().Log().size();
        size_t writes = host::registry::Writes().size();
        sim::ks::Bytes value(sizeof(LONG));
        memcpy(value.data(), &view.sent, sizeof(LONG));
        view.status = client.Set(filter, sim::ks::ChannelProperty(control.id, KSPROPERTY_TYPE_SET, Node, Channel),
                                 value)
                          .status;
        std::vector<host::usb::UrbRecord> log = m_port->Controller().Log();
        for (size_t i = urbs; i < log.size(); i++) {
            // Only class requests (type 1) are kept, each with its OUT data.
            if (log[i].setup && log[i].setup->Type() == 1) {
                view.classRequests.push_back(*log[i].setup);
                view.classData.push_back(log[i].dataOut);
            }
        }
        std::vector<host::registry::Write> written = host::registry::Writes();
        for (size_t i = writes; i < written.size(); i++) {
            // Registry writes are kept only when their path contains "\Settings".
            if (written[i].path.find(u"\\Settings") != std::u16string::npos) {
                view.settings.push_back(written[i]);
            }
        }
        // Only the first control at Node is set.
        break;
    }
    client.Close(filter);
    return view.status;
}

NTSTATUS Session::RunDeviceEvents(std::vector<DeviceEvent> Events)
{
    // The sort is stable, so events at the same time keep the order in which they were given.
    std::stable_sort(Events.begin(), Events.end(), [](const DeviceEvent &a, const DeviceEvent &b) {
        return a.atMilliseconds < b.atMilliseconds;
    });

    std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
    if (links.empty()) {
        return STATUS_NOT_FOUND;
    }
    sim::ks::Client client("audio engine");
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE filter = client.Open(links[0], &status);
    if (filter == nullptr) {
        return status;
    }
    sim::ks::TopologyView topology;
    std::vector<sim::ks::ControlView> controls;
    std::vector<sim::ks::JackView> jacks;
    status = sim::ks::ReadTopology(client, filter, &topology);
    if (NT_SUCCESS(status)) {
        sim::ks::ReadControls(client, filter, topology, &controls, &jacks);
    }
    // Each subscription points into controls, which is not changed after this point. It keeps the
    // signal count last seen, so each event counts only new signals.
    struct Subscription {
        int event;
        const sim::ks::ControlView *control;
        ULONG signals;      // counted so far
    };
    std::vector<Subscription> subscriptions;
    for (const sim::ks::ControlView &control : controls) {
        // One control-change subscription per control node. A return of 0 is not kept.
        int event = client.EnableEvent(filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                       control.node, true);
        if (event != 0) {
            subscriptions.push_back({event, &control, client.Signals(event)});
        }
    }

    // The names are sorted so the before and after lists compare directly. A name is kept only
    // when it is longer than "Wave" and ends with it.
    auto waves = [this] {
        std::vector<std::u16string> names;
        for (const std::u16string &name : host::portcls::Subdevices(Fdo())) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, u"Wave") == 0) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    auto pause = [](int64_t milliseconds) {
        if (milliseconds > 0) {
            LARGE_INTEGER interval;
            // The negative value is a relative wait in 100-ns units. For example, 100 ms gives
            // -1,000,000. Zero or a negative time waits not at all.
            interval.QuadPart = -milliseconds * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    };

    // What the start itself announced (the first read of every unit) is not counted.
    pause(100);
    // The baselines are taken again after the first pause, so signals from the start's own reads
    // are not counted.
    for (Subscription &subscription : subscriptions) {
        subscription.signals = client.Signals(subscription.event);
    }

    const int64_t begin = int64_t(KeQueryInterruptTime());
    for (const DeviceEvent &event : Events) {
        // Waits until the event's offset from begin. For example, an event at 250 ms when 120 ms
        // have passed waits 130 ms. An event already late runs at once.
        pause(event.atMilliseconds - (int64_t(KeQueryInterruptTime()) - begin) / 10000);
        DeviceEventView view;
        view.event = event;
        view.wavesBefore = waves();
        size_t urbs = m_port->Controller().Log().size();
        size_t writes = host::registry::Writes().size();
        if (event.kind == DeviceEvent::Kind::Control) {
            m_device->ChangeAndNotify(event.entity, event.selector, event.channel, event.value);
        } else {
            m_device->SetJackConnection(event.entity, event.mask);
        }
        // Time for the bus to deliver the report and for the driver to act on it.
        pause(100);

        std::vector<host::usb::UrbRecord> log = m_port->Controller().Log();
        for (size_t i = urbs; i < log.size(); i++) {
            // A request counts as a re-read when the high byte of its wIndex names the event's
            // entity.
            if (log[i].setup && (log[i].setup->wIndex >> 8) == event.entity) {
                view.rereads.push_back(*log[i].setup);
            }
        }
        std::vector<host::registry::Write> written = host::registry::Writes();
        for (size_t i = writes; i < written.size(); i++) {
            if (written[i].path.find(u"\\Settings") != std::u16string::npos) {
                view.settings.push_back(written[i]);
            }
        }
        for (Subscription &subscription : subscriptions) {
            ULONG signals = client.Signals(subscription.event);
            // Any change in a subscription's count since the last event marks that control as
            // signalled.
            if (signals != subscription.signals) {
                view.signalled.push_back({subscription.control->node, subscription.control->kind});
            }
            subscription.signals = signals;
        }
        view.wavesAfter = waves();
        m_observation.deviceEvents.push_back(std::move(view));
    }
    for (const Subscription &subscription : subscriptions) {
        client.DisableEvent(subscription.event);
    }
    client.Close(filter);
    // Once a filter was opened, the result is success even when the topology read failed and
    // nothing was subscribed.
    return STATUS_SUCCESS;
}

void Session::Collect()
{
    Observation &o = m_observation;
    // The order below matters. The ids come before the identification, the choice before the
    // identification and the family, and the family before the audio-control read that tests
    // family.record.
    const usbsim::DeviceDescriptors &descriptors = m_device->Descriptors();
    o.vendorId = descriptors.VendorId();
    o.productId = descriptors.ProductId();
    o.highSpeed = descriptors.speed == usbsim::Speed::High;
    // Byte 15 of a device descriptor is iProduct. An index of 0 means no product string.
    uint8_t productIndex = descriptors.device[15];
    o.productIndex = productIndex;
    if (auto it = descriptors.strings.find(productIndex); productIndex != 0 && it != descriptors.strings.end()) {
        const usbsim::Bytes &text = it->second;
        // A string descriptor holds UTF-16LE code units from byte 2 on. For example, the bytes
        // 0x41 0x00 give u'A'. A trailing odd byte is dropped.
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
            o.product.push_back(char16_t(text[i] | text[i + 1] << 8));
        }
    }

    o.identificationAddedBySimulation = descriptors.identificationAddedBySimulation;
    o.familyAIdentityAddedBySimulation = descriptors.familyAIdentityAddedBySimulation;
    CollectFunctionChoice();
    CollectIdentification();
    CollectFamily();
    if (o.function.created && o.function.functionClass == AudioFunctionFamilyA) {
        o.familyA = CollectFamilyA(*m_device, Pdo(), o.vendorId, o.productId);
    }
    o.registryWrites = host::registry::Writes();
    o.debugOutput = host::debug::Output();

    PDEVICE_OBJECT fdo = Fdo();
    bool powerManagement = false;
    if (fdo) {
        o.subdevices = host::portcls::Subdevices(fdo);
        powerManagement = host::portcls::PowerManagementRegistered(fdo);
        const bool uac2 = o.function.functionClass == AudioFunctionUac2;
        // The generic, family-A and class 2.0 functions are read through the adapter's
        // power-management interface, which is released once read.
        if (o.function.created && (o.function.functionClass == AudioFunctionGeneric ||
                                   o.function.functionClass == AudioFunctionFamilyA || uac2)) {
            PADAPTERPOWERMANAGEMENT power = host::portcls::AdapterPowerManagement(fdo);
            o.audioControl = ReadAudioControl(power, uac2);
            if (power) {
                power->Release();
            }
        } else if (o.family.record) {
            o.audioControl = ReadAudioControlOf(FamilyFunctionOf(fdo), false);
        }
        // A function that came as far as its parse: class 2.0, a generic function that identified
        // the chip, or a family B, C or D function that serves its variant.
        const bool parsed = uac2 || (o.identification.ran && NT_SUCCESS(o.identification.status)) ||
                            (o.family.family != 0 && o.family.family != 'A' && FamilyDRefusal(o.family).empty());
        // The refusal is searched for only when the start failed after the function reached its
        // parse. The AudioStreaming search runs only if the AudioControl search found no refusal.
        if (o.function.created && parsed && !NT_SUCCESS(o.start)) {
            const uint8_t protocol = uac2 ? USB_AUDIO_PROTOCOL_2_0 : USB_AUDIO_PROTOCOL_1_0;
            o.audioControlRefusal = FindAudioControlRefusal(descriptors.configurations[0], *m_device, protocol);
            if (o.audioControlRefusal.line.empty()) {
                o.audioStreamingRefusal = FindAudioStreamingRefusal(descriptors.configurations[0], protocol);
            }
        }
        o.topology = DescribeTopologyFilters();
        o.waves = DescribeWaveFilters();
    }
    // Every filter also carries the enumeration interface's class as a category of its own: the
    // adapter's enumeration interface is the one registered under its reference string.
    bool enumInterface = false;
    for (const host::io::InterfaceInfo &info : host::io::Interfaces()) {
        // Only enabled interfaces of this device count. The enumeration interface needs both its
        // class and its reference string to match.
        if (info.pdo == Pdo() && info.enabled) {
            o.enabledInterfaces.push_back(info.symbolicLink);
            enumInterface |= IsEqualGUID(info.interfaceClass, GUID_TXEnumPrivateInterface) &&
                             info.referenceString == u"TXEnumPrivateInterface";
        }
    }

    std::vector<host::usb::UrbRecord> urbs = m_port->Controller().Log();
    bool busInterface = false;
    // The bus-interface step rests on the port having seen any QUERY_INTERFACE request.
    for (UCHAR minor : m_port->PnpRequests()) {
        busInterface |= minor == IRP_MN_QUERY_INTERFACE;
    }
    auto any = [&](auto predicate) {
        for (const auto &urb : urbs) {
            if (predicate(urb)) {
                return true;
            }
        }
        return false;
    };
    // wTotalLength sits at bytes 2 and 3, little-endian. For example, 0x64 0x01 is 356. The
    // configuration counts as read only at that full length, so the first short read of the header
    // does not.
    uint16_t totalLength = uint16_t(descriptors.configurations[0][2] | descriptors.configurations[0][3] << 8);
    bool deviceRead = any([](const auto &u) { return IsDescriptorRequest(u, 1); });
    bool configurationRead = any([&](const auto &u) {
        return IsDescriptorRequest(u, 2) && u.setup->wLength == totalLength;
    });
    bool selected = any([](const auto &u) {
        return u.function == URB_FUNCTION_SELECT_CONFIGURATION && NT_SUCCESS(u.status);
    });
    bool friendlyName = false;
    for (const auto &write : o.registryWrites) {
        friendlyName |= write.name == u"FriendlyName";
    }

    // Used for steps that always leave a trace. A missing trace means the step was not reached.
    auto state = [](bool done) { return done ? StepState::Done : StepState::NotReached; };
    const FunctionChoiceView &f = o.function;
    bool choseClass = NT_SUCCESS(f.choiceStatus);
    bool hasProduct = descriptors.device[15] != 0;
    // Every subdevice except the topology filter is a wave filter. For example, three subdevices
    // give 2.
    size_t engines = o.subdevices.empty() ? 0 : o.subdevices.size() - 1;

    // The family-A function's initialisation: the identity reads, the descriptor rewrite, the
    // parse, then the chip's registers written (seven writes from register 5 on).
    auto familyAInitialised = [&]() {
        // The step is NotReached when the function did not run or decide, a rebuild failed, or any
        // write was refused. With seven or more writes it is Done. Fewer writes, all taken, give
        // NoTrace.
        const FamilyAView &a = o.familyA;
        bool writeRefused = false;
        for (const FamilyAView::Write &w : a.writes) {
            writeRefused |= !w.taken;
        }
        if (!a.ran || !a.decided || (a.rebuilt && !NT_SUCCESS(a.rebuildStatus)) || writeRefused) {
            return StepState::NotReached;
        }
        return a.writes.size() >= 7 ? StepState::Done : StepState::NoTrace;
    };

    // The function's parse refused the device; its initialisation is where the start ended.
    const bool parseRefused = !o.audioControlRefusal.line.empty() || !o.audioStreamingRefusal.line.empty();
    // The display name is written right after the initialisation and cannot fail on its own: a
    // function that identified its chip and left no name behind failed its initialisation.
    auto genericInitialised = [&]() {
        // A refused parse or a failed identification is NotReached. Without a start or a name, a
        // device that has a product string should have left one, so it is NotReached. With no
        // product string there is nothing to show, so it is NoTrace.
        if (parseRefused || !NT_SUCCESS(o.identification.status)) {
            return StepState::NotReached;
        }
        if (NT_SUCCESS(o.start) || friendlyName) {
            return StepState::Done;
        }
        return hasProduct ? StepState::NotReached : StepState::NoTrace;
    };

    // LocateFailure walks these by index, so their order is the order the start is read in. For
    // the "initialised" step, the first matching case wins: family A, class 2.0, family B/C/D,
    // generic not yet identified, then generic.
    o.steps = {
        {"driver loaded (DriverEntry)", state(NT_SUCCESS(o.load)), ""},
        {"adapter device added (AddDevice)", state(NT_SUCCESS(o.add)), ""},
        {"adapter object created", state(host::pool::StatsOf(host::pool::Tag("PcCr")).totalBlocks > 0), ""},
        {"device descriptor read", state(deviceRead), ""},
        {"configuration descriptor read", state(configurationRead),
         std::to_string(totalLength) + " bytes"},
        {"configuration selected", state(selected), "every interface at alternate setting 0"},
        {"USB bus interface obtained", state(busInterface),
         o.highSpeed ? "high speed" : "full speed"},
        {"audio function chosen",
         !choseClass ? StepState::NotReached
                     : f.stringsRequested ? StepState::Done : StepState::NoTrace,
         choseClass ? FunctionClassName(f.functionClass) : "no class serves this function"},
        {"audio function created", state(f.created), ""},
        {"audio function initialised",
         f.created && f.functionClass == AudioFunctionFamilyA ? familyAInitialised()
         : f.created && f.functionClass == AudioFunctionUac2
             ? (o.audioControl.reached ? StepState::Done
                                       : !NT_SUCCESS(o.start) ? StepState::NotReached : StepState::NoTrace)
         : o.family.family != 0 ? (parseRefused || !FamilyDRefusal(o.family).empty() ? StepState::NotReached
                                   : o.family.record                                 ? StepState::Done
                                                                                     : StepState::NoTrace)
         : !o.identification.ran ? (f.created && f.functionClass == AudioFunctionGeneric
                                        ? StepState::NotReached
                                        : StepState::NoTrace)
                                 : genericInitialised(),
         ""},
        {"display name written (\"FriendlyName\")",
         hasProduct ? state(friendlyName) : StepState::NoTrace,
         hasProduct ? "" : "no product string: nothing to write"},
        {"ASIO stream table and defaults", StepState::NoTrace, ""},
        {"adapter power management registered", state(powerManagement), ""},
        {"topology filter installed", state(!o.subdevices.empty()), ""},
        {"stream engines installed", StepState::NoTrace,
         std::to_string(engines) + " wave filter(s)"},
        {"audio function started", StepState::NoTrace, ""},
        {"enumeration interface enabled", state(enumInterface), ""},
    };
}

FailurePoint LocateFailure(const std::vector<Step> &steps)
{
    // Steps marked NotReached before the last Done step are ignored. When no step is Done, the
    // scan starts at 0.
    size_t lastDone = SIZE_MAX;
    for (size_t i = 0; i < steps.size(); i++) {
        if (steps[i].state == StepState::Done) {
            lastDone = i;
        }
    }
    FailurePoint point{steps.size(), {}};
    // For example, with the states Done, Done, NoTrace, NoTrace, NotReached, the result is step 4
    // with possibly {2, 3}. With no NotReached step after the last Done, step is steps.size() and
    // possibly holds every step after the last Done.
    for (size_t i = lastDone == SIZE_MAX ? 0 : lastDone + 1; i < steps.size(); i++) {
        if (steps[i].state == StepState::NotReached) {
            point.step = i;
            break;
        }
        point.possibly.push_back(i);
    }
    return point;
}

} // namespace usbaudio_sim

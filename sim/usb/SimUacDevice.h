//
// SimUacDevice: a generic USB Audio Class 1.0 / 2.0 device.
//
// State accessors that return references (Cell, Clock, Terminal, Sink, ...) are for setting a
// device up and for reading it while the bus is quiet; the requests, transfers and events are
// safe to use while the bus runs.
//
// It reads its own descriptors (with its own parser, independent of the driver's) and keeps one
// state cell per control: value, minimum, maximum, resolution, readable/writable. It answers the
// standard requests, the class requests of both versions from those cells, the jack and output
// type requests of class 1.0 terminals, string descriptors, sampling-frequency and clock
// controls; it posts status interrupts when its state changes and streams isochronous data.
// Every control request is logged; faults are injected by rules. Family variants derive from it
// and override OnControl.
//
#pragma once

#include "DeviceDescriptors.h"
#include "IsoStreams.h"

#include <usbaudio.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

namespace usbsim {

class FamilyADevice;

using host::usb::ControlOutcome;
using host::usb::ControlReply;
using host::usb::SetupPacket;

enum class UacVersion { V1, V2 };

// One control of one entity on one wire channel.
struct ControlCell {
    enum class SetPolicy { InRange, Clamp, Any };

    uint8_t width = 1;          // bytes on the wire
    bool isSigned = false;
    int32_t cur = 0, min = 0, max = 0, res = 1;
    bool readable = true, writable = true;
    SetPolicy onSet = SetPolicy::InRange;
    uint16_t subranges = 1;     // class 2.0 RANGE: number of (identical) subranges reported

    ControlCell &Range(int32_t mn, int32_t mx, int32_t rs) { min = mn; max = mx; res = rs; return *this; }
    ControlCell &Cur(int32_t v) { cur = v; return *this; }
};

struct ClockCell {
    std::vector<uint32_t> rates;
    uint32_t cur = 0;
    bool valid = true;
    bool programmable = true;          // sampling frequency control writable
    std::optional<Bytes> rangeReply;   // a raw RANGE reply (for malformed clocks)
};

struct Jack {
    uint32_t channelMapping;
    uint32_t pinConfig;
};

struct TerminalCell {
    uint8_t id = 0;
    bool input = false;
    uint16_t type = 0;
    uint8_t channels = 0;
    bool connectorControl = false;             // class 2.0: connector control readable
    std::vector<uint16_t> types;               // selectable output types (first = descriptor's)
    uint16_t activeType = 0;
    std::map<uint16_t, std::vector<Jack>> jacks;      // per type
    std::map<uint16_t, uint32_t> connected;           // per type: connected channel mask
};

// One alternate setting of a streaming interface, as the device runs it.
struct StreamingAlternate {
    uint8_t interfaceNumber = 0, alternate = 0;
    uint8_t terminalLink = 0;
    uint8_t formatType = 0;
    uint32_t formats = 0;                      // class 1.0: wFormatTag; class 2.0: bmFormats
    uint8_t channels = 0, subframe = 0, bits = 0;
    std::vector<uint32_t> rates;               // class 1.0 discrete rates
    bool continuous = false;                   // class 1.0 continuous range (rates = {lo, hi})
};

struct EndpointInfo {
    uint8_t address = 0, attributes = 0, interval = 0;
    uint16_t maxPacket = 0;
    uint8_t interfaceNumber = 0, alternate = 0;
    uint8_t csAttributes = 0;                  // class-specific endpoint bmAttributes
    bool audioStreaming = false;               // in an AudioStreaming interface
    uint8_t synchAddress = 0;                  // bSynchAddress of a class 1.0 endpoint descriptor
    bool IsIso() const { return (attributes & 3) == 1; }
    bool IsIn() const { return (address & 0x80) != 0; }
    bool IsFeedback() const { return IsIso() && ((attributes >> 4) & 3) == 1; }
};

struct RequestRecord {
    SetupPacket setup;
    Bytes out;
    ControlReply reply;
};

// Matches control requests; an unset field matches anything.
struct ControlMatch {
    std::optional<uint8_t> bmRequestType, bRequest;
    std::optional<uint16_t> wValue = std::nullopt, wIndex = std::nullopt;
    bool Matches(const SetupPacket &s) const;
};

struct ControlFault {
    enum class Kind { Stall, NoResponse, Hang, ShortReply, ReplaceReply };
    Kind kind = Kind::Stall;
    size_t shortLength = 0;
    Bytes reply;

    static ControlFault Stalled() { return {Kind::Stall, 0, {}}; }
    static ControlFault Unanswered() { return {Kind::NoResponse, 0, {}}; }
    static ControlFault Hanging() { return {Kind::Hang, 0, {}}; }
    static ControlFault Short(size_t length) { return {Kind::ShortReply, length, {}}; }
    static ControlFault Replaced(Bytes data) { return {Kind::ReplaceReply, 0, std::move(data)}; }
};

struct IsoFault {
    // Short (IN): the packet lacks its last `bytes` bytes, which lead the endpoint's next packet,
    // so the stream of samples stays whole. Fill (IN): the packet takes its whole room (zeros
    // after what the device produced).
    enum class Kind { PacketError, ZeroLength, Overlong, Drop, Short, Fill };
    Kind kind = Kind::PacketError;
    USBD_STATUS status = USBD_STATUS_XACT_ERROR;
    uint32_t bytes = 0;
};

struct DevicePolicy {
    bool strictWidth = true;        // wLength must be the control's width
    bool strictChannel = true;      // a request on a channel without the control stalls
};

class SimUacDevice : public host::usb::UsbDeviceModel {
public:
    explicit SimUacDevice(DeviceDescriptors descriptors, DevicePolicy policy = {});

    // UsbDeviceModel.
    Speed GetSpeed() const override { return m_descriptors.speed; }
    const Bytes &DeviceDescriptor() const override { return m_descriptors.device; }
    const Bytes &ConfigurationDescriptor(uint8_t index) const override;
    uint8_t ConfigurationCount() const override { return uint8_t(m_descriptors.configurations.size()); }
    ControlReply Control(const SetupPacket &setup, const Bytes &out) override;
    USBD_STATUS IsoOut(uint8_t ep, BusTime when, const uint8_t *data, size_t length) override;
    void IsoIn(uint8_t ep, BusTime when, size_t room, host::usb::IsoInPacket &packet) override;
    bool TakeInData(uint8_t ep, Bytes &data, size_t room) override;
    bool HasInData(uint8_t ep) const override;
    bool TakeInStall(uint8_t ep) override;
    void SetInDataListener(std::function<void()> listener) override;
    void PortReset() override;

    // What the device is made of.
    const DeviceDescriptors &Descriptors() const { return m_descriptors; }
    // The family-A chip, when the device is one; otherwise null.
    virtual FamilyADevice *AsFamilyA() { return nullptr; }
    DevicePolicy &Policy() { return m_policy; }
    UacVersion Version() const { return m_version; }
    uint8_t AudioControlInterface() const { return m_acInterface; }
    bool HasCell(uint8_t entity, uint8_t selector, uint8_t channel) const;
    // The cell of an existing control (throws when the descriptors declare none).
    ControlCell &Cell(uint8_t entity, uint8_t selector, uint8_t channel);
    // Adds a control the descriptors do not declare (vendor controls).
    ControlCell &AddCell(uint8_t entity, uint8_t selector, uint8_t channel, ControlCell cell);
    ClockCell &Clock(uint8_t id);
    TerminalCell &Terminal(uint8_t id);
    bool HasTerminal(uint8_t id) const { return m_terminals.count(id) != 0; }
    const std::vector<StreamingAlternate> &Alternates() const { return m_alternates; }
    const std::vector<EndpointInfo> &Endpoints() const { return m_endpoints; }
    uint8_t CurrentAlternate(uint8_t interfaceNumber) const;
    uint8_t Configuration() const { return m_configuration; }

    // Vendor control block of a feature unit (MEM requests); none means MEM stalls.
    void SetMemory(uint8_t unit, Bytes block) { m_memory[unit] = std::move(block); }
    // Class 2.0: bitmap of valid alternates of a streaming interface at a clock rate (bit n =
    // alternate n); rates not listed report every alternate valid.
    void SetValidAlternates(uint8_t interfaceNumber, uint32_t rate, uint32_t bitmap);
    // A canned answer to one vendor request (chip registers, identification bytes, ...).
    void SetVendorReply(const ControlMatch &match, Bytes reply);

    // Status interrupts. Each posted message answers one poll of the status endpoint, whatever
    // its length (none: a zero-length packet); a stall fails one poll.
    void PostStatus(Bytes message);
    void StallStatus();
    // While set, every poll that finds no posted message gets this one.
    void FloodStatus(std::optional<Bytes> message);
    // Polls of the status endpoint answered so far (data or stall).
    size_t StatusPolls() const;
    void ChangeAndNotify(uint8_t entity, uint8_t selector, uint8_t channel, int32_t value);
    void SetJackConnection(uint8_t terminal, uint32_t mask, bool notify = true);
    void SetActiveType(uint8_t terminal, uint16_t type, bool notify = true);
    size_t PendingStatus() const { return m_status.size(); }
    // A bulk IN endpoint of the AudioControl interface (class 2.0): data for its next poll.
    uint8_t BulkInEndpoint() const { return m_bulkEndpoint; }
    void PostBulkIn(Bytes data);
    size_t BulkPolls() const;

    // Runs action once the device has answered a matching control request (times: -1 = always).
    void OnRequest(const ControlMatch &match, std::function<void()> action, int times = 1);

    // Streaming.
    void SetClockOffsetPpm(int32_t ppm) { m_ppm = ppm; }
    // A clock whose offset changes at given bus times (or that runs at an exact 16.16 value):
    // sources and feedback follow it from the next selection on; a sink follows it with
    // PlayFromFifo(depth, &DeviceClock()).
    void SetClockSchedule(const ClockSchedule &clock);
    const ClockSchedule &DeviceClock() const { return m_clockSchedule; }
    int32_t ClockOffsetPpm() const { return m_ppm; }
    IsoSink &Sink(uint8_t ep);
    IsoSource &Source(uint8_t ep);
    // Whether the streams' sinks and sources keep what they carry (IsoSink::KeepData), those of
    // now and those to come; kept by default. A device kept across many runs turns it off, as
    // its streams' data would only grow.
    void KeepStreamData(bool keep);
    // Capture loopback: the source of IN endpoint inEp sends what the sink of OUT endpoint outEp
    // receives, 2 ms behind it (IsoSource::SetLoopback); outEp 0 ends it.
    void SetLoopback(uint8_t outEp, uint8_t inEp);
    FeedbackSource &Feedback(uint8_t ep) { return m_feedback[ep]; }
    // Format the device runs endpoint ep with under the current alternate setting.
    std::optional<StreamFormat> EndpointFormat(uint8_t ep) const;
    uint32_t EndpointRate(uint8_t ep) const;

    // Faults.
    void AddControlFault(const ControlMatch &match, ControlFault fault, int times = -1);
    void AddIsoFault(uint8_t ep, IsoFault fault, uint32_t fromPacket = 0, int times = 1);
    // Packets of endpoint ep so far (the ordinals AddIsoFault counts), and when a fault hit one.
    uint32_t IsoPacketCount(uint8_t ep) const;
    struct FiredIsoFault {
        uint8_t ep;
        BusTime when;
    };
    std::vector<FiredIsoFault> FiredIsoFaults() const;
    void ClearFaults();

    // Observation.
    std::vector<RequestRecord> Log() const;
    // Whether Log records the requests (it does by default): a harness that never reads it turns
    // it off, as over many runs it would only grow.
    void KeepLog(bool keep);
    // Requests the device did not know and stalled.
    std::vector<SetupPacket> Unexpected() const;
    void ClearLog();

protected:
    // Variant hook: return true when the request was answered (reply filled).
    virtual bool OnControl(const SetupPacket &setup, const Bytes &out, ControlReply &reply)
    {
        return false;
    }

    // Variant hook: the rate the sink of OUT endpoint ep plays at, given the rate its endpoint runs
    // at (a chip told the rate another way answers that).
    virtual uint32_t SinkRate(uint8_t ep, uint32_t endpointRate) const { return endpointRate; }

    static ControlReply Ack(Bytes data = {}) { return {ControlOutcome::Ack, std::move(data)}; }
    static ControlReply Stall() { return {ControlOutcome::Stall, {}}; }

    // The lock OnControl runs under, for a variant's own entry points.
    std::recursive_mutex &StateLock() const { return m_mutex; }

private:
    enum class EntityKind { InputTerminal, OutputTerminal, Mixer, Selector, Feature, Clock, Other };
    struct Entity {
        EntityKind kind = EntityKind::Other;
        uint8_t inputs = 0;
    };
    struct CellKey {
        uint8_t entity, selector, channel;
        bool operator<(const CellKey &o) const
        {
            return std::tie(entity, selector, channel) < std::tie(o.entity, o.selector, o.channel);
        }
    };
    struct ControlRule {
        ControlMatch match;
        ControlFault fault;
        int remaining;
    };
    struct IsoRule {
        uint8_t ep;
        IsoFault fault;
        uint32_t fromPacket;
        int remaining;
    };

    void ParseConfiguration();
    void AddFeatureControls(uint8_t unit, uint8_t channel, uint32_t controls, bool version2);
    void DefaultCell(uint8_t entity, uint8_t selector, uint8_t channel, bool readable,
                     bool writable);
    void StartStreams(uint8_t interfaceNumber);

    void ChangeInData(const std::function<void()> &change);
    ControlReply Answer(const SetupPacket &s, const Bytes &out);
    ControlReply Dispatch(const SetupPacket &s, const Bytes &out);
    ControlReply Standard(const SetupPacket &s, const Bytes &out);
    ControlReply Uac1Class(const SetupPacket &s, const Bytes &out);
    ControlReply Uac1Vendor(const SetupPacket &s, const Bytes &out);
    ControlReply Uac2Class(const SetupPacket &s, const Bytes &out);
    ControlReply EndpointClass(const SetupPacket &s, const Bytes &out);
    ControlReply CellRequest(ControlCell &cell, bool get, uint8_t request, uint16_t length,
                             const Bytes &out);
    ControlReply Memory(uint8_t unit, uint16_t offset, uint16_t length);
    ControlReply JackList(const TerminalCell &t);
    ControlReply Unknown(const SetupPacket &s);

    const Entity *FindEntity(uint8_t id) const;
    const EndpointInfo *FindEndpoint(uint8_t address) const;
    const StreamingAlternate *FindAlternate(uint8_t interfaceNumber, uint8_t alt) const;
    bool IsStreamingInterface(uint8_t number) const;

    DeviceDescriptors m_descriptors;
    DevicePolicy m_policy;
    UacVersion m_version = UacVersion::V1;
    uint8_t m_acInterface = 0;
    uint8_t m_statusEndpoint = 0;
    uint8_t m_bulkEndpoint = 0;
    uint8_t m_configuration = 0;

    std::map<uint8_t, Entity> m_entities;
    std::map<CellKey, ControlCell> m_cells;
    std::map<CellKey, ControlCell> m_powerOnCells;
    std::map<uint8_t, ClockCell> m_clocks;
    std::map<uint8_t, TerminalCell> m_terminals;
    std::map<uint8_t, Bytes> m_memory;
    std::map<uint8_t, std::map<uint32_t, uint32_t>> m_validAlternates;
    std::vector<std::pair<ControlMatch, Bytes>> m_vendorReplies;
    std::vector<StreamingAlternate> m_alternates;
    std::vector<EndpointInfo> m_endpoints;
    std::map<uint8_t, uint8_t> m_currentAlternate;
    std::vector<std::pair<uint8_t, uint8_t>> m_interfaceAlternates;
    std::map<uint8_t, uint32_t> m_endpointRate;

    // The bus thread and the test's thread both reach the device: every entry point that
    // changes or reads its state takes this lock.
    mutable std::recursive_mutex m_mutex;
    std::deque<std::optional<Bytes>> m_status;       // nullopt: a stall
    std::optional<Bytes> m_statusFlood;
    size_t m_statusPolls = 0;
    std::deque<Bytes> m_bulkIn;
    size_t m_bulkPolls = 0;
    struct RequestAction {
        ControlMatch match;
        std::function<void()> action;
        int remaining;
    };
    std::vector<RequestAction> m_requestActions;
    std::function<void()> m_inDataListener;
    int32_t m_ppm = 0;
    ClockSchedule m_clockSchedule;
    bool m_scheduled = false;
    std::map<uint8_t, uint32_t> m_powerOnClockRates;   // a clock's rate before the host first set it
    std::map<uint8_t, IsoSink> m_sinks;
    std::map<uint8_t, IsoSource> m_sources;
    bool m_keepStreamData = true;
    std::map<uint8_t, FeedbackSource> m_feedback;
    std::map<uint8_t, uint32_t> m_isoPacketCount;
    std::map<uint8_t, Bytes> m_isoHeld;          // bytes a short packet kept for the next one
    uint8_t m_loopOut = 0, m_loopIn = 0;         // capture loopback: sink endpoint to source endpoint

    std::vector<ControlRule> m_controlRules;
    std::vector<IsoRule> m_isoRules;
    std::vector<FiredIsoFault> m_firedIsoFaults;
    std::vector<RequestRecord> m_log;
    bool m_keepLog = true;
    std::vector<SetupPacket> m_unexpected;
};

} // namespace usbsim

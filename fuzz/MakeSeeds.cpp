//
// MakeSeeds.cpp: writes the seed inputs of the harnesses whose seeds are built from the
// simulation's fixtures or written out here. Usage: fuzz_seeds NAME FOLDER (NAME: descriptors,
// descparse, descwalk, asio and asiocontrols, replies1 and replyunits1, replies2 and replyunits2,
// ks and ksrequests, iso and isostream; ini: its saved-settings seeds only, beside the hand-written
// ones).
//
#include "descriptors/DescriptorCase.h"

#include "tools/DeviceCatalog.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Write(const std::filesystem::path &folder, const std::string &name, const std::vector<uint8_t> &input)
{
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(input.data()), std::streamsize(input.size()));
}

// The descwalk harness's input of a descriptors input: the options, every family-A switch on,
// the configuration (without the device descriptor).
std::vector<uint8_t> WalkInput(const std::vector<uint8_t> &input)
{
    std::vector<uint8_t> walk = {input.at(0), 0xFF, 0x3F};
    walk.insert(walk.end(), input.begin() + 19, input.end());
    return walk;
}

void DescriptorSeeds(const std::filesystem::path &folder, bool walk = false)
{
    using namespace usbsim;
    std::vector<Fixture> all = usbaudio_sim::HandMadeFixtures();
    all.push_back(fixtures::Uac1Headset({.highSpeed = true, .dataInterval = 4}));
    all.push_back(fixtures::Uac2Dac({.highSpeed = false}));
    for (const std::string &name : fixtures::RealFixtureNames()) {
        for (unsigned c = 1;; c++) {
            Fixture real = fixtures::Real(name, 1);
            if (c > real.descriptors.configurations.size()) {
                break;
            }
            real = fixtures::Real(name, c);
            real.name = name + "-cfg" + std::to_string(c);
            all.push_back(real);
            Fixture twin = fixtures::IdentifiedTwin(real);
            twin.name += "-identified";
            all.push_back(twin);
        }
    }
    for (size_t i = 0; i < all.size(); i++) {
        char prefix[8];
        snprintf(prefix, sizeof(prefix), "%03zu-", i);
        const std::vector<uint8_t> input = descriptorfuzz::Encode(all[i]);
        Write(folder, prefix + all[i].name, walk ? WalkInput(input) : input);
    }
}

// Sequences of steps as AsioCase.h describes them: a host's whole session in either width, and
// raw controls of both processes beside it.
void AsioSeeds(const std::filesystem::path &folder)
{
    const std::vector<uint8_t> hostSession = {
        0x05, 0x00, 0x02, 0x04,                          // negotiate: PCM, 48000, latency 4
        0x06, 0x02, 0x00, 0x80, 0x00, 0x01, 0x00,        // buffers: output 0, input 0, 256 frames
        0x07, 0x04, 0x20, 0x17, 0x27, 0x37,              // start, 32 ms, stop, dispose, exit
    };
    std::vector<uint8_t> host32 = hostSession;
    for (size_t i : {0, 4, 11}) {
        host32[i] |= 0x80;
    }
    std::vector<uint8_t> dsd = hostSession;
    dsd[1] = 1;
    dsd[2] = 5;
    // Each process opens, asks for the name, hands over its event, takes a sample rate, exits.
    const std::vector<uint8_t> raw = {
        0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00,                     // 64-bit: name
        0x03, 0x00, 0x05, 0x01, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00,  // notify event
        0x03, 0x00, 0x0B, 0x00, 0x04, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, // can 48000
        0x81, 0x83, 0x00, 0x05, 0x01, 0x04, 0x00, 0, 0, 0, 0, 0x00, 0x00,     // 32-bit: notify
        0x83, 0x00, 0x0E, 0x00, 0x14, 0x00, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0x08, 0x00,                                             // buffers: 1 output
        0x83, 0x00, 0x10, 0x02, 0x04, 0x00, 0, 0, 0, 0, 0x00, 0x00,           // start
        0x04, 0x10, 0x80, 0x00,                                             // 16 ms; both exit
    };
    // A host streams while the other processes open and ask, then exit under it.
    std::vector<uint8_t> beside(hostSession.begin(), hostSession.begin() + 12);
    beside.insert(beside.end(), raw.begin(), raw.end());
    beside.insert(beside.end(), {0x04, 0x10, 0x17, 0x37});
    Write(folder, "host-session", hostSession);
    Write(folder, "host-session-32", host32);
    Write(folder, "host-session-dsd", dsd);
    Write(folder, "raw-controls", raw);
    Write(folder, "host-beside-raw", beside);

    // A second process holding the host's file (duplicated, or inherited) tries to take, start
    // and dispose of buffers and to set a rate; then the host exits first, or the sharer does.
    std::vector<uint8_t> shared(hostSession.begin(), hostSession.begin() + 4);
    shared.insert(shared.end(), {
        0x08,                    // a sharer through a duplicated handle
        0x09, 0x10, 0x20,        // it asks for buffers: refused
        0x06, 0x02, 0x00, 0x80, 0x00, 0x01, 0x00,  // the host takes them
        0x07,                    // and starts
        0x19, 0x00,              // the sharer starts, disposes of them, sets a rate: refused
        0x29, 0x00, 0x39, 0x0C, 0x02,
        0x04, 0x10,              // 16 ms
        0x37,                    // the host exits first, the file open in the sharer
        0x04, 0x10, 0x0A,        // 16 ms; the sharer exits
    });
    std::vector<uint8_t> inherited = shared;
    inherited[4] = 0x18;
    // The same without its ending (the host exits, 16 ms, the sharer exits): the sharer exits
    // first, then the host disposes of its buffers and exits.
    std::vector<uint8_t> sharerFirst(shared.begin(), shared.end() - 4);
    sharerFirst.insert(sharerFirst.end(), {0x0A, 0x04, 0x10, 0x27, 0x37});
    // The host's first and second user mappings cannot be made; then opens past the cap.
    std::vector<uint8_t> limits(hostSession.begin(), hostSession.begin() + 4);
    limits.insert(limits.end(), {0x0B, 0x02, 0x00, 0x80, 0x00, 0x01, 0x00,
                                 0x1B, 0x02, 0x00, 0x80, 0x00, 0x01, 0x00,
                                 0x01, 0x0C, 0x8C, 0x06, 0x02, 0x00, 0x80, 0x00, 0x01, 0x00, 0x07, 0x04, 0x10, 0x37});
    Write(folder, "shared-host-exits-first", shared);
    Write(folder, "inherited-host-exits-first", inherited);
    Write(folder, "shared-sharer-exits-first", sharerFirst);
    Write(folder, "mapping-failures-and-cap", limits);
}

// Replies and steps as common/ReplyCase.h reads them.
std::vector<uint8_t> ReplyInput(const std::vector<uint8_t> &replies, const std::vector<uint8_t> &steps)
{
    std::vector<uint8_t> bytes = {uint8_t(replies.size()), uint8_t(replies.size() >> 8)};
    bytes.insert(bytes.end(), replies.begin(), replies.end());
    bytes.insert(bytes.end(), steps.begin(), steps.end());
    return bytes;
}

void Replies1Seeds(const std::filesystem::path &folder)
{
    const std::vector<uint8_t> steps = {
        0x00, 0x02, 0x80, 0x02,          // a status message naming unit 2
        0x03, 0x01, 0x00, 0xF0,          // the device changes unit 2's volume on channel 1
        0x02, 0x02, 0x00, 0x03,          // the engine sets node 2, channel 0 to -6.5 dB
        0x06,                            // a power cycle
        0x01, 0x14,                      // 20 ms
    };
    Write(folder, "quiet", ReplyInput({}, {}));
    Write(folder, "status-change-set-power", ReplyInput({}, steps));
    Write(folder, "stalls", ReplyInput(std::vector<uint8_t>(24, 0x01), steps));
    Write(folder, "unanswered", ReplyInput(std::vector<uint8_t>(24, 0x02), steps));
    Write(folder, "short-and-raw", ReplyInput({0x03, 0x01, 0xFF, 0x04, 0x00, 0x80, 0x03, 0x00, 0x00, 0x04, 0x7F, 0xFF},
                                         steps));
    Write(folder, "flood-and-stall", ReplyInput({}, {0x05, 0x02, 0x80, 0x05, 0x04, 0x01, 0x0A}));
}

// Steps as KsCase.h describes them. Targets: the topology filter first, then the wave filters.
void KsSeeds(const std::filesystem::path &folder)
{
    enum : uint8_t { General, Pin, Topology, Connection, Audio, Jack, SignalProcessing };
    enum : uint8_t { Get, Set, BasicSupport, NodeGet, NodeSet, NodeBasicSupport };
    enum : uint8_t { Plain, PinId, NodeId };
    // A property: target, set, id, verbs, shape (+ extra instance bytes), pin or node id, the
    // value's size and its first bytes.
    auto property = [](uint8_t target, uint8_t set, uint8_t id, uint8_t verbs, uint8_t shape, uint8_t where,
                       uint16_t size, const std::vector<uint8_t> &extra = {}, const std::vector<uint8_t> &value = {}) {
        std::vector<uint8_t> step = {0x00, target, set, id, verbs, uint8_t(shape | extra.size() << 2), where};
        step.insert(step.end(), extra.begin(), extra.end());
        step.insert(step.end(), {0x00, uint8_t(size), uint8_t(size >> 8), uint8_t(value.size())});
        step.insert(step.end(), value.begin(), value.end());
        return step;
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> steps) {
        std::vector<uint8_t> all;
        for (const std::vector<uint8_t> &step : steps) {
            all.insert(all.end(), step.begin(), step.end());
        }
        return all;
    };
    const std::vector<uint8_t> channel0 = {0, 0, 0, 0, 0, 0, 0, 0};  // channel, reserved
    Write(folder, "filters", join({
        property(0, Pin, KSPROPERTY_PIN_CTYPES, Get, Plain, 0, 4),
        property(1, Pin, KSPROPERTY_PIN_CTYPES, Get, Plain, 0, 4),
        property(0, Topology, KSPROPERTY_TOPOLOGY_NODES, Get, Plain, 0, 0),
        property(0, Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, Get, Plain, 0, 4096),
        property(1, Pin, KSPROPERTY_PIN_DATARANGES, Get, PinId, 0, 4096),
        property(2, Pin, KSPROPERTY_PIN_DATARANGES, Get, PinId, 1, 4096),
        property(0, Pin, KSPROPERTY_PIN_NAME, Get, PinId, 1, 256),
        property(0, Jack, KSPROPERTY_JACK_DESCRIPTION, Get, PinId, 1, 256),
    }));
    Write(folder, "controls", join({
        property(0, Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, NodeBasicSupport, NodeId, 2, 40, channel0),
        property(0, Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, NodeGet, NodeId, 2, 4, channel0),
        property(0, Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, NodeSet, NodeId, 2, 4, channel0, {0x00, 0x80, 0xF9, 0xFF}),
        property(0, Audio, KSPROPERTY_AUDIO_MUTE, NodeSet, NodeId, 1, 4, channel0, {1, 0, 0, 0}),
        property(0, Audio, KSPROPERTY_AUDIO_MUTE, NodeGet, NodeId, 40, 4, channel0),
        property(0, Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, NodeGet, NodeId, 5, 4, channel0),
    }));
    Write(folder, "events", join({
        {0x02, 0x00, 15, KSEVENT_CONTROL_CHANGE, 2, 0x00},   // control change on node 2, event
        {0x02, 0x00, 15, KSEVENT_CONTROL_CHANGE, 1, 0x01},   // on node 1, semaphore
        {0x07, 0x01, 0x00, 0xF0, 0x05},                      // the device changes a volume, 5 ms
        {0x03, 0x00, 0x00},                                  // the first event disabled
        {0x03, 0x01, 0x00},                                  // every event of the topology filter
        {0x02, 0x00, 15, KSEVENT_CONTROL_CHANGE, 3, 0x80, 0x03, 0, 0, 0, 0x00,
         0x01, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x00},    // raw: an event handle that is none
        {0x03, 0x02, 0x00, 0x10},                            // a raw disable of 16 zero bytes
    }));
    // A pin create: filter, pin id, shape (channels, bits index << 3, extensible 0x40, mode
    // 0x80), rate index, then no patch and no cut.
    auto pin = [](uint8_t filter, uint8_t id, uint8_t shape, std::vector<uint8_t> more = {0x00, 0x00}) {
        std::vector<uint8_t> step = {0x04, filter, id, shape, 0x00};
        if (shape & 0x40) {
            uint8_t mask = (shape & 7) == 1 ? 0x04 : 0x03;  // front centre or the front pair
            step.insert(step.end(), {0x00, mask, 0x00, 0x00, 0x00});  // all bits valid
        }
        step.insert(step.end(), more.begin(), more.end());
        return step;
    };
    Write(folder, "pins", join({
        pin(1, 0x80, 0xC2), pin(1, 0, 0x82), pin(2, 0x80, 0xC1), pin(2, 0x80, 0xC2),
        {0x05, 0x00, 0x03},                                  // the first pin to RUN
        {0x07, 0x00, 0x00, 0x00, 0x14},                      // 20 ms
        property(3, Connection, KSPROPERTY_CONNECTION_DATAFORMAT, Get, Plain, 0, 88),
        property(3, Audio, KSPROPERTY_AUDIO_POSITION, Get, Plain, 0, 16),
        {0x05, 0x00, 0x00},                                  // to STOP
        {0x06, 0x00},                                        // closed
    }));
    Write(folder, "formats", join({
        pin(1, 0, 0x42), pin(1, 1, 0x82), pin(1, 0, 0x02), pin(1, 0x80, 0xCA),
        pin(1, 0x80, 0x8A),                                  // 24 bits
        pin(1, 0x80, 0x82, {0x02, 0x10, 0xFF, 0x50, 0x00, 0x00}), // patched: format size, tag
        pin(1, 0x80, 0x82, {0x00, 0x50}),                    // cut inside the format
        pin(2, 0x80, 0x81, {0x01, 0x90, 0x07, 0x00}),        // the attribute list's size patched
    }));

    // The other devices' own node kinds: each device's filters, then every node of its topology
    // filter asked for its level's support, its switch and its output type or effect state.
    enum : uint8_t { DriverPrivate = 8, OutputType = 11, EffectNode = 12, NodeEnable = 13 };
    const struct {
        const char *name;
        uint8_t choice;  // the first byte
    } devices[] = {{"family-a", 0xD1}, {"family-d", 0xD2}, {"uac2-dac", 0xD3}};
    for (const auto &device : devices) {
        std::vector<uint8_t> filters = {device.choice};
        std::vector<uint8_t> nodes = {device.choice};
        for (const std::vector<uint8_t> &step : {
                 property(0, Topology, KSPROPERTY_TOPOLOGY_NODES, Get, Plain, 0, 4096),
                 property(0, Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, Get, Plain, 0, 4096),
                 property(1, Pin, KSPROPERTY_PIN_DATARANGES, Get, PinId, 0, 4096),
                 property(1, Pin, KSPROPERTY_PIN_DATARANGES, Get, PinId, 1, 4096),
                 property(0, Jack, KSPROPERTY_JACK_DESCRIPTION, Get, PinId, 1, 256),
                 pin(1, 0x80, 0xC2), {0x05, 0x00, 0x03}, {0x07, 0x00, 0x00, 0x00, 0x14},
             }) {
            filters.insert(filters.end(), step.begin(), step.end());
        }
        for (uint8_t node = 0; node < 16; node++) {
            for (const std::vector<uint8_t> &step : {
                     property(0, Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, NodeBasicSupport, NodeId, node, 40, channel0),
                     property(0, Audio, KSPROPERTY_AUDIO_MUTE, NodeGet, NodeId, node, 4, channel0),
                     property(0, node % 2 ? OutputType : EffectNode, 1, NodeGet, NodeId, node, 4, channel0),
                     property(0, node % 2 ? NodeEnable : DriverPrivate, 1, NodeSet, NodeId, node, 4, channel0,
                              {1, 0, 0, 0}),
                 }) {
                nodes.insert(nodes.end(), step.begin(), step.end());
            }
        }
        Write(folder, std::string(device.name) + "-filters", filters);
        Write(folder, std::string(device.name) + "-nodes", nodes);
    }
}

// A device byte, packet choices and steps as IsoCase.h describes them.
void IsoSeeds(const std::filesystem::path &folder)
{
    auto input = [](uint8_t device, const std::vector<uint8_t> &packets, const std::vector<uint8_t> &steps) {
        std::vector<uint8_t> bytes = {device, uint8_t(packets.size()), uint8_t(packets.size() >> 8)};
        bytes.insert(bytes.end(), packets.begin(), packets.end());
        bytes.insert(bytes.end(), steps.begin(), steps.end());
        return bytes;
    };
    // Each choice once, with a healthy stretch between them: failed, empty, long and dropped
    // packets (a feedback endpoint reads 6 and 7 as raw and moved values).
    std::vector<uint8_t> faults;
    for (uint8_t choice : {0x04, 0x05, 0x06, 0x07, 0x0C, 0x0D, 0x1D, 0x0E, 0x2F, 0x3F}) {
        faults.insert(faults.end(), 24, 0x00);
        faults.push_back(choice);
        if ((choice & 7) == 6 || (choice & 7) == 7) {
            faults.push_back(0x40);  // long packet, or a moved or raw value
        }
    }
    const std::vector<uint8_t> steps = {0x00, 0x00, 0x02, 0x00, 0x03, 0x01, 0x1E, 0x00, 0x04, 0x00};
    const std::vector<uint8_t> removal = {0x00, 0x00, 0x00, 0x05};
    for (uint8_t device : {0, 1}) {
        std::string name = device ? "dac" : "headset";
        Write(folder, name + "-quiet", input(device, {}, {}));
        Write(folder, name + "-other-speed", input(device | 2, {}, {}));
        Write(folder, name + "-faults-pause-power", input(device, faults, steps));
        Write(folder, name + "-removed", input(device, std::vector<uint8_t>(16, 0x04), removal));
    }
}

// The class 2.0 DAC: steps as Replies2Case.h describes them.
void Replies2Seeds(const std::filesystem::path &folder)
{
    const std::vector<uint8_t> steps = {
        0x00, 0x06, 0x00, 0x01, 0x02, 0x01, 0x00, 0x02,  // interrupt: CUR of unit 2's volume, channel 1
        0x03, 0x01, 0x00, 0xF0,                          // the device changes unit 2's volume on channel 1
        0x02, 0x02, 0x00, 0x03,                          // the engine sets node 2, channel 0 to -6.5 dB
        0x07, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x29,  // bulk: CUR of the clock
        0x08, 0x00, 0x01,                                // the output's jacks: one pair
        0x09, 0x00,                                      // the output becomes a speaker
        0x0A, 0x03,                                      // the clock runs at 96000
        0x06,                                            // a power cycle
        0x01, 0x14,                                      // 20 ms
    };
    // Range answers whose subrange count is off: none, one too many, the most there can be.
    std::vector<uint8_t> counts;
    for (uint16_t count : {0x0000, 0x0007, 0xFFFF}) {
        counts.insert(counts.end(), {0x00, 0x05, uint8_t(count), uint8_t(count >> 8)});
    }
    Write(folder, "quiet", ReplyInput({}, {}));
    Write(folder, "status-changes-power", ReplyInput({}, steps));
    Write(folder, "stalls", ReplyInput(std::vector<uint8_t>(32, 0x01), steps));
    Write(folder, "unanswered", ReplyInput(std::vector<uint8_t>(32, 0x02), steps));
    Write(folder, "subrange-counts", ReplyInput(counts, steps));
    Write(folder, "short-and-raw", ReplyInput({0x03, 0x01, 0xFF, 0x04, 0x00, 0x80, 0x03, 0x05, 0x01, 0x00,
                                               0x00, 0x44, 0xAC, 0x04, 0xFF}, steps));
    Write(folder, "flood-and-stall", ReplyInput({}, {0x05, 0x06, 0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x04, 0x01, 0x0A}));
}

// Saved "Settings" values before a start, as IniImportCase.h describes them: each device with
// the names it saves, short, long, mistyped and empty; then raw names, and a stored "IniVersion"
// of every size beside an INI file.
void IniSeeds(const std::filesystem::path &folder)
{
    const char *const devices[] = {"headset", "dac", "family-a"};
    for (uint8_t device = 0; device < 3; device++) {
        std::vector<uint8_t> bytes = {uint8_t(0x40 | device), 12};
        for (uint8_t name = 0; name < 12; name++) {
            const uint8_t shapes[][2] = {{0, 4}, {0, 1}, {1, 8}, {2, 7}, {0, 0}, {3, 0x81}};
            bytes.insert(bytes.end(), {name, shapes[name % 6][0], shapes[name % 6][1]});
            bytes.insert(bytes.end(), {0xFF, 0x7F, 0x00, 0x80, 0x41, 0x00, 0x42, 0x00});
        }
        Write(folder, std::string("saved-") + devices[device], bytes);
    }
    std::vector<uint8_t> raw = {0x40, 3, 0xF0, 5, 'U', 'n', 'i', 't', '0', 0, 4, 1, 2, 3, 4,
                                0xF0, 0, 1, 0, 0xF1, 3, 'a', '\\', 'b', 7, 6, 'x', 0, 'y', 0, 0, 0};
    Write(folder, "saved-raw-names", raw);
    const std::string ini = "[VERSION]\r\nVer=9\r\n[TOLVEX]\r\nUSB\\VID_2F4C&PID_1001&REV_0100=MySect\r\n"
                            "[MySect]\r\nGain = 0x10, 0x20\r\nMode = 3\r\n";
    for (uint8_t size : {0, 2, 4, 8}) {
        std::vector<uint8_t> stored = {0x40, 1, 0, 0, size};  // "IniVersion", binary
        std::vector<uint8_t> version = {0x07, 0, 0, 0, 0, 0, 0, 0};
        stored.insert(stored.end(), version.begin(), version.begin() + size);
        stored.insert(stored.end(), ini.begin(), ini.end());
        Write(folder, "saved-version-" + std::to_string(size) + "-bytes", stored);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::string name = argc == 3 ? argv[1] : "";
    if (name != "descriptors" && name != "descparse" && name != "descwalk" && name != "asio" && name != "asiocontrols" &&
        name != "replies1" && name != "ks" && name != "ksrequests" && name != "iso" && name != "replies2" &&
        name != "ini" && name != "replyunits1" && name != "replyunits2" && name != "isostream") {
        fprintf(stderr, "usage: fuzz_seeds descriptors|descparse|descwalk|asio|asiocontrols|replies1|replies2|ks|"
                        "ksrequests|iso|ini|replyunits1|replyunits2|isostream FOLDER\n");
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    if (name == "descriptors" || name == "descparse") {
        DescriptorSeeds(argv[2]);
    } else if (name == "descwalk") {
        DescriptorSeeds(argv[2], true);
    } else if (name == "asio" || name == "asiocontrols") {
        AsioSeeds(argv[2]);
    } else if (name == "ini") {
        IniSeeds(argv[2]);
    } else if (name == "replies2" || name == "replyunits2") {
        Replies2Seeds(argv[2]);
    } else if (name == "iso" || name == "isostream") {
        IsoSeeds(argv[2]);
    } else if (name == "ks" || name == "ksrequests") {
        KsSeeds(argv[2]);
    } else {
        Replies1Seeds(argv[2]);
    }
    return 0;
}

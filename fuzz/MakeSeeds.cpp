//
// MakeSeeds.cpp: writes the seed inputs of the harnesses whose seeds are built from the
// simulation's fixtures or written out here. Usage: fuzz_seeds NAME FOLDER (NAME: descriptors, asio,
// replies1).
//
#include "descriptors/DescriptorCase.h"

#include "tools/DeviceCatalog.h"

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

void DescriptorSeeds(const std::filesystem::path &folder)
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
        Write(folder, prefix + all[i].name, descriptorfuzz::Encode(all[i]));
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
}

// Replies and steps as RepliesCase.h describes them.
void Replies1Seeds(const std::filesystem::path &folder)
{
    auto input = [](std::vector<uint8_t> replies, const std::vector<uint8_t> &steps) {
        std::vector<uint8_t> bytes = {uint8_t(replies.size()), uint8_t(replies.size() >> 8)};
        bytes.insert(bytes.end(), replies.begin(), replies.end());
        bytes.insert(bytes.end(), steps.begin(), steps.end());
        return bytes;
    };
    const std::vector<uint8_t> steps = {
        0x00, 0x02, 0x80, 0x02,          // a status message naming unit 2
        0x03, 0x01, 0x00, 0xF0,          // the device changes unit 2's volume on channel 1
        0x02, 0x02, 0x00, 0x03,          // the engine sets node 2, channel 0 to -6.5 dB
        0x06,                            // a power cycle
        0x01, 0x14,                      // 20 ms
    };
    Write(folder, "quiet", input({}, {}));
    Write(folder, "status-change-set-power", input({}, steps));
    Write(folder, "stalls", input(std::vector<uint8_t>(24, 0x01), steps));
    Write(folder, "unanswered", input(std::vector<uint8_t>(24, 0x02), steps));
    Write(folder, "short-and-raw", input({0x03, 0x01, 0xFF, 0x04, 0x00, 0x80, 0x03, 0x00, 0x00, 0x04, 0x7F, 0xFF},
                                         steps));
    Write(folder, "flood-and-stall", input({}, {0x05, 0x02, 0x80, 0x05, 0x04, 0x01, 0x0A}));
}

} // namespace

int main(int argc, char **argv)
{
    const std::string name = argc == 3 ? argv[1] : "";
    if (name != "descriptors" && name != "asio" && name != "replies1") {
        fprintf(stderr, "usage: fuzz_seeds descriptors|asio|replies1 FOLDER\n");
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    if (name == "descriptors") {
        DescriptorSeeds(argv[2]);
    } else if (name == "asio") {
        AsioSeeds(argv[2]);
    } else {
        Replies1Seeds(argv[2]);
    }
    return 0;
}

//
// DeviceCatalog.cpp: the devices the tool can plug in.
//
#include "tools/DeviceCatalog.h"

#include "sim/usb/Fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

// Builds a fresh list on each call. ResolveNamedDevice and ListedDevices both walk it in this
// order, so this order is the listing order, and the first fixture with a given name is the one a
// name finds.
std::vector<usbsim::Fixture> HandMadeFixtures()
{
    namespace fx = usbsim::fixtures;
    std::vector<usbsim::Fixture> fixtures = {
        fx::Uac1Headset(), fx::Uac1Headset44k24(), fx::Uac1MixSel71(), fx::Uac1Minimal(), fx::Uac2Dac(), fx::Uac2Units(),
        fx::FamilyA(),     fx::FamilyB(),      fx::FamilyC(),     fx::FamilyD(),  fx::ChipE(0x1F),
        fx::ChipQ0(std::make_pair(uint8_t(1), uint8_t(2))),       fx::NoIdString(false),
        fx::NoIdString(true), fx::AsioListed(0),
    };
    // The family-A products of this build's table, one per row.
    const std::pair<const char *, uint16_t> familyA[] = {
        {"family-a-switch", 0x0701}, {"family-a-register", 0x0702}, {"family-a-headset", 0x0703},
        {"family-a-plain8", 0x0704}, {"family-a-no-spdif-in", 0x0705}, {"family-a-mask", 0x0706},
        {"family-a-stereo-mix", 0x0707}, {"family-a-register1", 0x0708},
    };
    // Each row builds the family-A fixture with that product id and renames it. The result is
    // several entries that come from one builder but differ in name and product id.
    for (const auto &[name, product] : familyA) {
        fixtures.push_back(fx::FamilyA(product));
        fixtures.back().name = name;
    }
    // The class 2.0 DAC at full speed.
    fx::Uac2DacOptions fullSpeed;
    fullSpeed.highSpeed = false;
    // Every other option keeps its default; only the bus speed changes.
    fixtures.push_back(fx::Uac2Dac(fullSpeed));
    // The headset on the chip variant whose engines are offered to ASIO.
    fixtures.push_back(fx::ChipQ0(std::make_pair(uint8_t(0x0E), uint8_t(0x00))));
    fixtures.back().name = "chip-q0-asio";
    // Family D's other variant.
    fixtures.push_back(fx::FamilyD(u'5'));
    fixtures.back().name = "family-d-variant-5";
    // The malformed fixtures go last, moved out of the list Malformed() returned.
    for (usbsim::Fixture &f : fx::Malformed()) {
        fixtures.push_back(std::move(f));
    }
    return fixtures;
}

namespace {

// Returns nullopt only when the file cannot be opened. An empty file gives empty bytes, and
// FixtureFromFiles then rejects those as too short.
std::optional<usbsim::Bytes> ReadBytes(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return usbsim::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A device from its device descriptor file and its configuration descriptor file.
std::optional<usbsim::Fixture> FixtureFromFiles(const std::string &deviceFile,
                                                const std::string &configurationFile,
                                                std::string *error)
{
    std::optional<usbsim::Bytes> device = ReadBytes(deviceFile);
    std::optional<usbsim::Bytes> configuration = ReadBytes(configurationFile);
    // When both reads fail, the message names the device file.
    if (!device || !configuration) {
        *error = "cannot read " + (device ? configurationFile : deviceFile);
        return std::nullopt;
    }
    // Only the descriptors' own headers are checked here: what follows them is the device's to
    // get wrong and the driver's to refuse.
    if (device->size() != 18 || (*device)[0] != 18 || (*device)[1] != 1) {
        *error = deviceFile + " is not a device descriptor: it holds " + std::to_string(device->size()) +
                 " bytes, where a device descriptor is 18 bytes starting 12 01";
        return std::nullopt;
    }
    // The configuration needs a bLength of at least 9 and type 2. Its wTotalLength is not compared
    // with the file size here.
    if (configuration->size() < 9 || (*configuration)[0] < 9 || (*configuration)[1] != 2) {
        *error = configurationFile + " is not a configuration descriptor: it holds " +
                 std::to_string(configuration->size()) +
                 " bytes, where a configuration descriptor starts with 9 bytes or more of type 02";
        return std::nullopt;
    }
    usbsim::Fixture fixture;
    // The fixture is named after the device file without its directory: "dir/03-dac.dev.bin"
    // becomes "03-dac.dev.bin".
    fixture.name = std::filesystem::path(deviceFile).filename().string();
    fixture.descriptors.device = *device;
    fixture.descriptors.configurations.push_back(*configuration);
    // bcdUSB is bytes 2 and 3, little-endian. At 0x0200 or above the device runs at high speed:
    // 0x0200 gives high, and 0x0110 gives full.
    uint16_t bcdUsb = uint16_t((*device)[2] | (*device)[3] << 8);
    fixture.descriptors.speed = bcdUsb >= 0x0200 ? usbsim::Speed::High : usbsim::Speed::Full;
    // Only string 0 is given, with the language bytes 09 04, so any other string index the
    // descriptors name has no string behind it.
    fixture.descriptors.strings[0] = usbsim::RawStringDescriptor({0x09, 0x04});
    return fixture;
}

bool EndsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Declared here because ResolveDevice, defined before it, calls it.
std::optional<DeviceChoice> ResolveNamedDevice(const std::vector<std::string> &arguments, std::string *error);

} // namespace

// Both options may stand anywhere among the arguments and are taken out before the device is
// named. The twin is made after the device resolves, so it applies to descriptor files as well as
// named fixtures.
std::optional<DeviceChoice> ResolveDevice(const std::vector<std::string> &arguments,
                                          std::string *error)
{
    std::vector<std::string> named;
    bool identify = false, identifyFamilyA = false;
    for (const std::string &argument : arguments) {
        if (argument == kIdentifyGenericOption) {
            identify = true;
        } else if (argument == kIdentifyFamilyAOption) {
            identifyFamilyA = true;
        } else {
            named.push_back(argument);
        }
    }
    if (identify && identifyFamilyA) {
        *error = kIdentifyGenericOption + " and " + kIdentifyFamilyAOption + " exclude each other";
        return std::nullopt;
    }
    // On failure, ResolveNamedDevice has already set *error.
    std::optional<DeviceChoice> choice = ResolveNamedDevice(named, error);
    if (choice && identify) {
        choice->fixture = usbsim::fixtures::IdentifiedTwin(std::move(choice->fixture));
    }
    if (choice && identifyFamilyA) {
        choice->fixture = usbsim::fixtures::FamilyAIdentifiedTwin(std::move(choice->fixture));
    }
    return choice;
}

namespace {

// The cases are checked in this order: no arguments gives the default headset, a first argument
// ending in ".bin" names files, and anything else is exactly one name, looked up among the
// hand-made fixtures before the real devices.
std::optional<DeviceChoice> ResolveNamedDevice(const std::vector<std::string> &arguments,
                                               std::string *error)
{
    if (arguments.empty()) {
        return DeviceChoice{"built-in default headset", usbsim::fixtures::Uac1Headset()};
    }

    const std::string &first = arguments[0];
    const std::string deviceSuffix = ".dev.bin";
    const std::string configurationSuffix = ".cfg1.bin";
    if (EndsWith(first, ".bin")) {
        std::string deviceFile = first, configurationFile;
        // With two arguments, the second is the other file. A first argument ending in ".cfg1.bin"
        // swaps them: "a.cfg1.bin b.dev.bin" reads device b.dev.bin and configuration a.cfg1.bin.
        // Any other pair is taken as device, then configuration.
        if (arguments.size() > 1) {
            configurationFile = arguments[1];
            if (EndsWith(first, configurationSuffix)) {
                std::swap(deviceFile, configurationFile);
            }
        } else if (EndsWith(first, deviceSuffix)) {
            configurationFile = first.substr(0, first.size() - deviceSuffix.size()) + configurationSuffix;
        } else if (EndsWith(first, configurationSuffix)) {
            deviceFile = first.substr(0, first.size() - configurationSuffix.size()) + deviceSuffix;
            configurationFile = first;
        } else {
            *error = "descriptor files are named NAME.dev.bin and NAME.cfg1.bin";
            return std::nullopt;
        }
        std::optional<usbsim::Fixture> fixture = FixtureFromFiles(deviceFile, configurationFile, error);
        if (!fixture) {
            return std::nullopt;
        }
        return DeviceChoice{"descriptor files " + deviceFile + " and " + configurationFile,
                            std::move(*fixture)};
    }
    // A name takes exactly one argument; any further argument that is not an option is refused.
    if (arguments.size() > 1) {
        *error = "name one device";
        return std::nullopt;
    }

    // The list is built for this lookup alone, so the match can be moved out of it.
    for (usbsim::Fixture &fixture : HandMadeFixtures()) {
        if (fixture.name == first) {
            return DeviceChoice{"hand-made fixture", std::move(fixture)};
        }
    }
    for (const std::string &name : usbsim::fixtures::RealFixtureNames()) {
        if (name == first) {
            return DeviceChoice{"real device (rebuilt descriptors)", usbsim::fixtures::Real(name)};
        }
    }
    *error = "no device named \"" + first + "\" (usbaudio-sim --list shows them)";
    return std::nullopt;
}

// One line of --list: the name, the audio class and speed, and what the device is (its product
// string where it has one), with where it comes from.
std::string DescribeListed(const usbsim::Fixture &fixture, const std::string &origin)
{
    const usbsim::DeviceDescriptors &d = fixture.descriptors;
    std::string audioClass = "no audio function";
    const usbsim::Bytes &c = d.configurations.empty() ? usbsim::Bytes() : d.configurations[0];
    // The walk stops when fewer than 9 bytes remain at p, or at a bLength below 2, which would
    // otherwise not advance. The first interface descriptor (type 4) of class 1 and subclass 1
    // decides: protocol 0x20 gives class 2.0, and any other protocol gives class 1.0.
    for (size_t p = 0; p + 9 <= c.size() && c[p] >= 2; p += c[p]) {
        if (c[p + 1] == 4 && c[p + 5] == 1 && c[p + 6] == 1) {
            audioClass = c[p + 7] == 0x20 ? "class 2.0" : "class 1.0";
            break;
        }
    }
    std::string product;
    // iProduct is byte 15 of the device descriptor; 0, or a short descriptor, means no product
    // string.
    uint8_t index = d.device.size() >= 18 ? d.device[15] : 0;
    if (auto it = d.strings.find(index); index != 0 && it != d.strings.end()) {
        // The string's UTF-16LE code units start at byte 2. Printable ASCII is kept and anything
        // else becomes '?', so "Café" lists as "Caf?".
        for (size_t i = 2; i + 1 < it->second.size(); i += 2) {
            char16_t ch = char16_t(it->second[i] | it->second[i + 1] << 8);
            product += ch >= 0x20 && ch < 0x7F ? char(ch) : '?';
        }
    }
    std::string line = fixture.name;
    // The name is padded to 30 columns and always gets at least one space, so a 34-character name
    // is followed by a single space.
    line.resize(std::max<size_t>(line.size() + 1, 30), ' ');
    return line + audioClass + ", " + (d.speed == usbsim::Speed::High ? "high" : "full") + " speed, " +
           (product.empty() ? "no product string" : "\"" + product + "\"") + " (" + origin + ")";
}

} // namespace

// Hand-made fixtures come first, then real devices, the same order in which ResolveNamedDevice
// searches.
std::vector<std::string> ListedDevices()
{
    std::vector<std::string> lines;
    for (const usbsim::Fixture &fixture : HandMadeFixtures()) {
        lines.push_back(DescribeListed(fixture, "hand-made fixture"));
    }
    for (const std::string &name : usbsim::fixtures::RealFixtureNames()) {
        lines.push_back(DescribeListed(usbsim::fixtures::Real(name), "real device"));
    }
    return lines;
}

} // namespace usbaudio_sim

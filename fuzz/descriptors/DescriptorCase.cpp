//
// DescriptorCase.cpp: the plug-in, start, removal and unload of a device with fuzzed descriptors.
//
#include "DescriptorCase.h"

#include "common/FuzzCase.h"

#include "tools/Session.h"

#include "config/BuildConfig.h"

#include <host/Clock.h>

namespace descriptorfuzz {

namespace {

// OptionIdMask covers bits 1-3, so masking and shifting by OptionIdShift gives an index 0-7, one
// for each of IdentificationStrings' eight entries; Encode writes these same bits back.
enum : uint8_t {
    OptionHighSpeed = 0x01,
    OptionIdShift = 1,
    OptionIdMask = 0x0E,
    OptionFamilyA = 0x10,
    OptionFamilyA8Channel = 0x20,
};

// Each UTF-16 unit of the signature goes out low byte first, and the bytes are wrapped as a string
// descriptor with no further conversion.
usbsim::Bytes FamilyASignature()
{
    usbsim::Bytes content;
    for (WCHAR unit : BuildConfig::FamilyASignature) {
        content.push_back(uint8_t(unit));
        content.push_back(uint8_t(unit >> 8));
    }
    return usbsim::RawStringDescriptor(content);
}

} // namespace

// Bytes are taken in order: options, then up to 18 for the device descriptor (zero-padded when the
// input is short), then everything left as configuration 1. Example: options 0x35 sets bit 0 (high
// speed), gives (0x35 & 0x0E) >> 1 = 2 (the family-A signature at index 0x50), and sets bits 4 and
// 5, so register8 is 0x00.
usbsim::Fixture FixtureOf(const uint8_t *data, size_t size)
{
    fuzzcase::Input input(data, size);
    const uint8_t options = input.Byte();
    usbsim::Fixture f;
    f.name = "fuzzed";
    f.descriptors.device = input.Take(18);
    f.descriptors.device.resize(18, 0);
    f.descriptors.configurations.push_back(input.Rest());
    f.descriptors.speed = (options & OptionHighSpeed) ? usbsim::Speed::High : usbsim::Speed::Full;
    f.descriptors.strings[0] = usbsim::RawStringDescriptor({0x09, 0x04});
    f.descriptors.strings[1] = usbsim::StringDescriptor(u"Maker");
    f.descriptors.strings[2] = usbsim::StringDescriptor(u"USB Audio");
    // Index 0 is the empty entry, so those inputs serve no string at 0x50.
    const usbsim::Bytes &id = IdentificationStrings()[(options & OptionIdMask) >> OptionIdShift];
    if (!id.empty()) {
        f.descriptors.strings[0x50] = id;
    }
    if (options & OptionFamilyA) {
        // register8 is captured by value, so the factory keeps working after FixtureOf returns.
        uint8_t register8 = (options & OptionFamilyA8Channel) ? 0x00 : 0x03;
        f.factory = [register8](const usbsim::DeviceDescriptors &d, const usbsim::DevicePolicy &) {
            return std::make_unique<usbsim::FamilyADevice>(d, register8);
        };
    }
    return f;
}

const std::vector<usbsim::Bytes> &IdentificationStrings()
{
    static const std::vector<usbsim::Bytes> strings = {
        {},
        usbsim::StringDescriptor(usbsim::fixtures::GenericIdString),
        FamilyASignature(),
        usbsim::StringDescriptor(u"FMLB AUDIO"),
        usbsim::StringDescriptor(u"FMLC AUDIO"),
        usbsim::StringDescriptor(u"TXK7Q26 AUDIO"),
        usbsim::StringDescriptor(u"FMLE AUDIO"),
        usbsim::StringDescriptor(u"TXK7Q0 AUDIO"),
    };
    return strings;
}

// Reads only the fields FixtureOf sets, and needs at least one configuration. A string at 0x50
// that matches no entry gets index 1; with duplicates the last matching index wins. Any factory
// sets OptionFamilyA, and bit 5 is never written.
std::vector<uint8_t> Encode(const usbsim::Fixture &fixture)
{
    const usbsim::DeviceDescriptors &d = fixture.descriptors;
    uint8_t options = d.speed == usbsim::Speed::High ? OptionHighSpeed : 0;
    auto id = d.strings.find(0x50);
    if (id != d.strings.end()) {
        const std::vector<usbsim::Bytes> &known = IdentificationStrings();
        size_t choice = 1;
        for (size_t i = 1; i < known.size(); i++) {
            if (known[i] == id->second) {
                choice = i;
            }
        }
        options |= uint8_t(choice << OptionIdShift);
    }
    if (fixture.factory) {
        options |= OptionFamilyA;
    }
    std::vector<uint8_t> input{options};
    input.insert(input.end(), d.device.begin(), d.device.end());
    input.insert(input.end(), d.configurations[0].begin(), d.configurations[0].end());
    return input;
}

std::string RunCase(const uint8_t *data, size_t size)
{
    const usbsim::Fixture fixture = FixtureOf(data, size);
    // Each input gets a fresh system, so the driver load, start, removal and unload start from the
    // same state every run.
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(fixture);
        if (NT_SUCCESS(session.Run())) {
            // The status thread and whatever else the start left running get their turn.
            host::clock::RunFor(host::Milliseconds(20));
        }
        return std::string();
    });
}

} // namespace descriptorfuzz

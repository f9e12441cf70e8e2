//
// Descriptor fixtures: the hand-made devices the driver is tested against, their malformed
// twins, and the real devices rebuilt from published descriptor dumps.
//
// A fixture is what a device presents (DeviceDescriptors) plus the state its descriptors cannot carry
// (jack lists, clock rates, vendor blocks, canned vendor replies). Make() builds a ready device.
//
#pragma once

#include "FamilyADevice.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace usbsim {

class ConfigBuilder;

struct Fixture {
    std::string name;
    DeviceDescriptors descriptors;
    std::function<void(SimUacDevice &)> configure;
    DevicePolicy policy;
    // Builds a device of a variant class (null: the generic device).
    std::function<std::unique_ptr<SimUacDevice>(const DeviceDescriptors &, const DevicePolicy &)> factory;

    std::unique_ptr<SimUacDevice> Make() const;
};

namespace fixtures {

// Identification string of a generic class 1.0 device (string 0x50).
extern const std::u16string GenericIdString;

struct Uac1HeadsetOptions {
    bool highSpeed = false;
    uint8_t dataInterval = 1;          // high speed: 1 (8 packets per ms) or 4 (1 per ms)
    bool shiftedInterfaces = false;    // AC at interface 2 behind a vendor interface 0, AS at 3, 5
    uint8_t statusPacketSize = 2;      // 0: no status endpoint
    uint16_t productId = 0x1001;
    bool captureRateControl = true;    // false: the capture endpoint stalls SAMPLING_FREQ
    bool render24At44100 = false;      // the 24-bit render alternate offers 44100 Hz besides 48000
};

// Class 1.0 headset: mute on the master and volume on two channels, microphone with mute,
// volume, AGC and loudness on the master, 16/24-bit render, 16-bit capture, status endpoint.
Fixture Uac1Headset(const Uac1HeadsetOptions &options = {});
// The headset whose 24-bit render alternate also runs at 44100 Hz ("uac1-headset-44k-24").
Fixture Uac1Headset44k24();
// Class 1.0 7.1 device: switchable output types, tone controls, capture selector and mixer,
// S/PDIF pass-through with a type III alternate.
Fixture Uac1MixSel71(bool captureRateControl = true);
// Class 1.0 device with terminals only and no status endpoint.
Fixture Uac1Minimal();
// The headset whose render alternate 1 carries a continuous 4990-55010 Hz range of two channels
// in 3-byte subframes with 20 valid bits.
Fixture Uac1Continuous20Bit();
// The headset with the class descriptors of render alternate 1 written by renderFormat.
Fixture Uac1RenderFormatTwin(const std::string &name, std::function<void(ConfigBuilder &)> renderFormat);

struct Uac2DacOptions {
    bool highSpeed = true;
    bool feedbackEndpoint = true;
    uint8_t feedbackInterval = 0;      // 0: 4 at high speed, 1 at full speed
    uint8_t feedbackPacketSize = 0;    // 0: 4 at high speed, 3 at full speed
    uint8_t dataInterval = 1;          // high speed: the render data endpoints' bInterval
    uint32_t maxRate = 0;              // PCM endpoints' room: 0 for 192 kHz at high speed, 96 kHz at full
    uint8_t statusPacketSize = 6;      // 0: no status endpoint
    uint16_t productId = 0;            // 0: 0x2001 at high speed, 0x2002 at full speed
};
// Class 2.0 DAC: clock source, feature units, output terminal with two selectable types and
// jacks, DSD alternate, explicit feedback, vendor controls in a MEM block.
Fixture Uac2Dac(const Uac2DacOptions &options = {});
// Class 2.0 device with selector, mixer and extension units on the capture path (full speed);
// withSelector false: the capture output terminal is fed by the mixer.
Fixture Uac2Units(bool withSelector = true);

// Family A: the fixed 534-byte layout with HID interface 3. register8 is the chip identity's
// register 8 (3: the 6-channel chip, 0: the 8-channel one). Make() builds a FamilyADevice.
Fixture FamilyA(uint16_t productId = 0x0700, uint8_t register8 = 0x03);

// Family B and C devices: one descriptor, told apart by the identification string.
Fixture FamilyB();
Fixture FamilyC();
// Family D: identification string with the variant marker ('5', '6' or anything else).
Fixture FamilyD(char16_t variant = u'6');
// Generic devices identified by chip: "FMLE" with the byte its vendor request answers, or
// nullopt for a stalling request.
Fixture ChipE(std::optional<uint8_t> reply);
// "TXK7Q0" with the two bytes A and B its vendor requests answer; nullopt stalls them.
Fixture ChipQ0(std::optional<std::pair<uint8_t, uint8_t>> reply);
// Class 1.0 device without identification strings, listed by id or not.
Fixture NoIdString(bool listed);
// Class 1.0 device whose id is in the ASIO tables (row 0-4).
Fixture AsioListed(unsigned row);

// The identified twin of a device: the same device answering string 0x50 with GenericIdString,
// as the default headset does, so that a class 1.0 device nobody identified by chip is served
// by the generic function. The descriptors say that the simulation added the string.
Fixture IdentifiedTwin(Fixture fixture);

// The family-A twin of a device: the same device answering string 0x50 with the family-A chip's
// identification string and the chip's identity reads (registers 9 and 8) as the 6-channel chip
// does, so that a class 1.0 device is served by the family-A function. The descriptors say that
// the simulation added them.
Fixture FamilyAIdentifiedTwin(Fixture fixture);

// Malformed twins: each differs from a base fixture in one point.
std::vector<Fixture> Malformed();
Fixture MalformedByName(const std::string &name);

// Real devices (the folder of rebuilt descriptor dumps).
std::filesystem::path RealFixturesFolder();
std::vector<std::string> RealFixtureNames();
Fixture Real(const std::string &name, unsigned configuration = 1);

} // namespace fixtures
} // namespace usbsim

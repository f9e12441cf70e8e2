//
// The hand-made fixtures: each loads into the device model and is served as built; each
// malformed twin differs from its base where its name says.
//
#include <sim/usb/Fixtures.h>

#include <gtest/gtest.h>

using namespace usbsim;

namespace {

// Every hand-made variant plus each malformed twin, so the load test below covers all of them.
std::vector<Fixture> HandMade()
{
    std::vector<Fixture> all = {
        fixtures::Uac1Headset(),
        fixtures::Uac1Headset({.highSpeed = true, .dataInterval = 4}),
        fixtures::Uac1Headset({.shiftedInterfaces = true, .statusPacketSize = 0}),
        fixtures::Uac1MixSel71(),
        fixtures::Uac1MixSel71(false),
        fixtures::Uac1Minimal(),
        fixtures::Uac2Dac(),
        fixtures::Uac2Dac({.highSpeed = false}),
        fixtures::Uac2Dac({.feedbackEndpoint = false}),
        fixtures::Uac2Units(),
        fixtures::Uac2Units(false),
        fixtures::FamilyA(),
        fixtures::FamilyB(),
        fixtures::FamilyC(),
        fixtures::FamilyD(u'5'),
        fixtures::ChipE(0x1F),
        fixtures::ChipE(std::nullopt),
        fixtures::ChipQ0(std::make_pair(uint8_t(0x08), uint8_t(0x00))),
        fixtures::NoIdString(true),
        fixtures::AsioListed(0),
    };
    // Each twin is moved out of the temporary vector Malformed returns.
    for (Fixture &f : fixtures::Malformed()) {
        all.push_back(std::move(f));
    }
    return all;
}

} // namespace

TEST(Fixtures, EveryHandMadeDeviceLoadsAndIsServedAsBuilt)
{
    for (const Fixture &f : HandMade()) {
        SCOPED_TRACE(f.name);
        auto device = f.Make();
        const Bytes &config = f.descriptors.configurations[0];
        // GET_DESCRIPTOR with wValue 0x0200 asks for descriptor type 2, the configuration, at
        // index 0. The full length is requested, so the reply must be the whole configuration as
        // built.
        ControlReply reply = device->Control(
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, uint16_t(config.size())}, {});
        EXPECT_EQ(reply.data, config);
        // Byte 5 of a configuration descriptor is bConfigurationValue, the value SET_CONFIGURATION
        // must accept.
        EXPECT_EQ(device->Control({0x00, USB_REQUEST_SET_CONFIGURATION, config[5], 0, 0}, {}).outcome,
                  ControlOutcome::Ack);
        // wTotalLength, little-endian in bytes 2 and 3, must match the bytes actually built.
        EXPECT_EQ(size_t(config[2] | config[3] << 8), config.size());
    }
}

TEST(Fixtures, MalformedTwinsCarryTheirOneFault)
{
    auto config = [](const std::string &name) {
        return fixtures::MalformedByName(name).descriptors.configurations[0];
    };
    auto find = [](const Bytes &c, uint8_t type, uint8_t subtype) {
        // Walks descriptors by their bLength. It stops at a length under 2 so a zero length cannot
        // hold p in place, and p + 2 must be in range before the subtype is read.
        for (size_t p = 0; p + 2 < c.size() && c[p] >= 2; p += c[p]) {
            if (c[p + 1] == type && c[p + 2] == subtype) {
                return true;
            }
        }
        return false;
    };
    // 0x24 is the class-specific interface descriptor type. Subtypes 0x07, 0x08 and 0x0B are
    // processing unit, extension unit and clock selector.
    EXPECT_TRUE(find(config("uac1-processing-unit"), 0x24, 0x07));
    EXPECT_TRUE(find(config("uac1-extension-unit"), 0x24, 0x08));
    EXPECT_TRUE(find(config("uac2-clock-selector"), 0x24, 0x0B));
    EXPECT_FALSE(find(fixtures::Uac2Dac().descriptors.configurations[0], 0x24, 0x0B));
    // Byte 4 of a configuration descriptor is bNumInterfaces.
    EXPECT_EQ(config("overstated-interface-count")[4], 4);

    Bytes zero = config("zero-length-descriptor");
    bool sawZero = false;
    // The walk breaks on the first zero bLength, because p += 0 would loop forever.
    for (size_t p = 0; p + 2 <= zero.size(); p += zero[p]) {
        if (zero[p] == 0) {
            sawZero = true;
            break;
        }
    }
    EXPECT_TRUE(sawZero);

    // Device-state twins: the clock's RANGE reply and the unknown family-D variant.
    auto clock = fixtures::MalformedByName("clock-range-empty").Make();
    // A class interface GET of RANGE (0x02) for control selector 1 of entity 0x29. A reply of two
    // zero bytes is wNumSubRanges = 0, where 14 bytes would hold one subrange.
    EXPECT_EQ(clock->Control({0xA1, 0x02, 0x0100, 0x2900, 14}, {}).data, (Bytes{0, 0}));
    Fixture variant = fixtures::MalformedByName("family-d-unknown-variant");
    // A string descriptor is a two-byte header followed by UTF-16 code units, so byte 2 + 2 * 6 is
    // the low byte of the seventh character.
    EXPECT_EQ(variant.descriptors.strings.at(0x50)[2 + 2 * 6], '9');
    EXPECT_THROW(fixtures::MalformedByName("no-such-fixture"), std::invalid_argument);
}

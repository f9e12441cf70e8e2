//
// Checks of what the device reports about itself, and the search for the interfaces to select,
// on hand-made byte patterns and on every real device's configurations.
//
#include "support/KernelTest.h"

#include "usb/device/UsbDescriptors.h"

#include "sim/usb/Fixtures.h"

#include "ConfigurationWalk.h"

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Adds nothing to KernelTest: these tests plug no device and call the descriptor checks and the
// interface search straight on byte vectors.
class DescriptorCheckTest : public KernelTest {};

PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(Bytes &bytes)
{
    // The pointer aliases the vector's storage, so anything a check writes, such as a cut
    // wTotalLength, lands in the caller's bytes. The vector must not be resized or destroyed while
    // the pointer is in use.
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// A configuration header (9 bytes) with wTotalLength and bNumInterfaces.
Bytes Header(uint16_t totalLength, uint8_t interfaces)
{
    // wTotalLength goes low byte first into bytes 2 and 3, so 300 becomes 44 then 1. Byte 4 holds
    // the declared interface count that FoundInterfaceOffsets reads back.
    return {9, 2, uint8_t(totalLength), uint8_t(totalLength >> 8), interfaces, 1, 0, 0x80, 50};
}

// An interface descriptor without endpoints.
Bytes Interface(uint8_t number, uint8_t alternate)
{
    // Bytes 2 and 3 are the interface number and alternate setting. Byte 4, the endpoint count, is
    // 0, so each interface follows the last directly and the one at index n starts at offset 9 + 9
    // × n.
    return {9, 4, number, alternate, 0, 1, 1, 0, 0};
}

// A configuration of the given interface descriptors with a correct wTotalLength.
Bytes Configuration(uint8_t declaredInterfaces, const std::vector<Bytes> &interfaces)
{
    // The body is joined first so its length is known for the header: two interfaces give 18 body
    // bytes and a wTotalLength of 27.
    Bytes body;
    for (const Bytes &i : interfaces) {
        body.insert(body.end(), i.begin(), i.end());
    }
    Bytes all = Header(uint16_t(9 + body.size()), declaredInterfaces);
    all.insert(all.end(), body.begin(), body.end());
    return all;
}

// Runs FindDefaultInterfaces with room for one entry more than the header declares, and turns each
// returned descriptor pointer into its byte offset from the start of the configuration. Every slot
// from found up to and including the spare last one must still be null.
std::vector<size_t> FoundInterfaceOffsets(Bytes &configuration)
{
    // The count comes from byte 4, so a configuration declaring 0 still gets a one-slot list, and
    // that slot must stay null.
    ULONG count = configuration[4];
    std::vector<USBD_INTERFACE_LIST_ENTRY> list(count + 1);
    ULONG found = FindDefaultInterfaces(AsConfiguration(configuration), list.data(), count);

    std::vector<size_t> offsets;
    for (ULONG i = 0; i < found; i++) {
        // The subtraction only means something because the search hands back pointers into this
        // same vector.
        offsets.push_back(reinterpret_cast<uint8_t *>(list[i].InterfaceDescriptor) -
                          configuration.data());
    }
    for (ULONG i = found; i <= count; i++) {
        EXPECT_EQ(list[i].InterfaceDescriptor, nullptr) << "entry " << i << " beyond those found";
    }
    return offsets;
}

// Only the byte count matters here: 18 is the smallest count accepted, and every shorter read,
// down to 0, is unusable.
TEST_F(DescriptorCheckTest, DeviceDescriptorMustArriveWhole)
{
    struct Case {
        ULONG transferred;
        NTSTATUS expected;
    } cases[] = {
        {0, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {8, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {17, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {18, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CheckDeviceDescriptor(c.transferred), c.expected) << c.transferred << " bytes";
    }
}

// The header read needs all 9 bytes and a wTotalLength of at least 9. Any larger value, up to
// 0xFFFF, still passes at this stage.
TEST_F(DescriptorCheckTest, ConfigurationHeaderMustArriveWholeAndCoverItself)
{
    struct Case {
        ULONG transferred;
        uint16_t totalLength;
        NTSTATUS expected;
    } cases[] = {
        {9, 9, STATUS_SUCCESS},
        {9, 0xFFFF, STATUS_SUCCESS},
        {8, 100, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {0, 100, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {9, 8, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {9, 0, STATUS_USB_DESCRIPTOR_UNUSABLE},
    };
    for (const Case &c : cases) {
        Bytes header = Header(c.totalLength, 1);
        EXPECT_EQ(CheckConfigurationHeader(AsConfiguration(header), c.transferred), c.expected)
            << c.transferred << " bytes, wTotalLength " << c.totalLength;
    }
}

// The arguments are the buffer, its size, the bytes the full read transferred and the wTotalLength
// from the earlier header read. A full read whose own wTotalLength differs from the header's fails
// and is left as it is. Otherwise wTotalLength is cut to what arrived, bounded by the buffer: 30
// transferred stores 30, and 4000 stores 100. Fewer than 9 bytes fail and leave the stored 100.
TEST_F(DescriptorCheckTest, FullConfigurationKeepsOnlyTheBytesThatArrived)
{
    // The header read said 100 bytes; the buffer holds 100.
    struct Case {
        const char *what;
        uint16_t totalLengthInFullRead;
        ULONG transferred;
        NTSTATUS expected;
        uint16_t storedTotalLength;
    } cases[] = {
        {"complete", 100, 100, STATUS_SUCCESS, 100},
        {"short read", 100, 30, STATUS_SUCCESS, 30},
        {"only the header", 100, 9, STATUS_SUCCESS, 9},
        {"less than a header", 100, 8, STATUS_USB_DESCRIPTOR_UNUSABLE, 100},
        {"bus reports more than the buffer", 100, 4000, STATUS_SUCCESS, 100},
        {"grew between the reads", 200, 100, STATUS_USB_DESCRIPTOR_UNUSABLE, 200},
        {"shrank between the reads", 50, 100, STATUS_USB_DESCRIPTOR_UNUSABLE, 50},
    };
    for (const Case &c : cases) {
        // The 100-byte buffer holds the header at its start and zeros after it.
        Bytes buffer(100, 0);
        Bytes header = Header(c.totalLengthInFullRead, 1);
        std::copy(header.begin(), header.end(), buffer.begin());

        EXPECT_EQ(CheckConfigurationDescriptor(AsConfiguration(buffer), ULONG(buffer.size()),
                                               c.transferred, 100),
                  c.expected)
            << c.what;
        // Read back from the same buffer, since the check rewrites wTotalLength in place.
        EXPECT_EQ(AsConfiguration(buffer)->wTotalLength, c.storedTotalLength) << c.what;
    }
}

// Only alternate 0 is taken, in order of interface number rather than position, and the search
// stops at the declared count. In the second case (1,0) sits at 9, (1,1) at 18, (0,1) at 27 and
// (0,0) at 36, so 36 comes before 9. With one declared, (3,0) at 9 and (1,0) at 18 give the lower
// number, at 18.
TEST_F(DescriptorCheckTest, InterfaceSearchTakesAlternateZeroInNumberOrderAndEnds)
{
    struct Case {
        const char *what;
        uint8_t declared;
        std::vector<Bytes> interfaces;
        std::vector<size_t> expectedOffsets;
    } cases[] = {
        {"in order", 2, {Interface(0, 0), Interface(1, 0)}, {9, 18}},
        {"alternates skipped, numbers out of order", 2,
         {Interface(1, 0), Interface(1, 1), Interface(0, 1), Interface(0, 0)}, {36, 9}},
        {"declares three, carries two", 3, {Interface(0, 0), Interface(2, 0)}, {9, 18}},
        {"declares 255, carries one at 255", 255, {Interface(255, 0)}, {9}},
        {"declares fewer than it carries", 1, {Interface(3, 0), Interface(1, 0)}, {18}},
        {"only alternates above 0", 1, {Interface(0, 1)}, {}},
        {"declares none", 0, {Interface(0, 0)}, {}},
    };
    for (Case &c : cases) {
        Bytes configuration = Configuration(c.declared, c.interfaces);
        EXPECT_EQ(FoundInterfaceOffsets(configuration), c.expectedOffsets) << c.what;
    }
}

TEST_F(DescriptorCheckTest, InterfaceSearchStaysInsideACutConfiguration)
{
    // Two interfaces, but only the first survives a short read that was cut to 18 bytes.
    Bytes configuration = Configuration(2, {Interface(0, 0), Interface(1, 0)});
    // The header is copied before the check because the check cuts wTotalLength in the
    // configuration to 18. The copy keeps the 27 that the header read would have given.
    Bytes header(configuration.begin(), configuration.begin() + 9);
    ASSERT_EQ(CheckConfigurationDescriptor(AsConfiguration(configuration),
                                           ULONG(configuration.size()), 18,
                                           AsConfiguration(header)->wTotalLength),
              STATUS_SUCCESS);
    // The second interface starts at byte 18, which is at the cut length, so the search must stop
    // at wTotalLength even though the vector still holds all 27 bytes.
    EXPECT_EQ(FoundInterfaceOffsets(configuration), std::vector<size_t>{9});
}

// The fixture declares more interfaces than it carries. The search must list just those it
// carries, matching ExpectedInterfaceOffsets, and leave the other slots null.
TEST_F(DescriptorCheckTest, OverstatedInterfaceCountFixtureSelectsWhatItCarries)
{
    usbsim::Fixture fixture = usbsim::fixtures::MalformedByName("overstated-interface-count");
    Bytes configuration = fixture.descriptors.configurations[0];
    std::vector<size_t> expected = ExpectedInterfaceOffsets(configuration);

    ASSERT_FALSE(expected.empty());
    // Guards the fixture itself: it must declare more than it carries, or this case would not be
    // exercised.
    EXPECT_LT(expected.size(), configuration[4]);
    EXPECT_EQ(FoundInterfaceOffsets(configuration), expected);
}

// Each real configuration goes through the header check on its first 9 bytes, then the full check
// with buffer size, bytes transferred and header length all equal to wTotalLength.
TEST_F(DescriptorCheckTest, EveryRealConfigurationPassesAndListsItsInterfaces)
{
    for (const std::string &name : usbsim::fixtures::RealFixtureNames()) {
        usbsim::Fixture fixture = usbsim::fixtures::Real(name);
        for (size_t index = 0; index < fixture.descriptors.configurations.size(); index++) {
            Bytes configuration = fixture.descriptors.configurations[index];
            SCOPED_TRACE(name + " configuration " + std::to_string(index));

            EXPECT_EQ(CheckDeviceDescriptor(ULONG(fixture.descriptors.device.size())), STATUS_SUCCESS);

            Bytes header(configuration.begin(), configuration.begin() + 9);
            ASSERT_EQ(CheckConfigurationHeader(AsConfiguration(header), 9), STATUS_SUCCESS);

            uint16_t totalLength = AsConfiguration(header)->wTotalLength;
            // The fixture must hold exactly wTotalLength bytes, so the full check sees a complete
            // read and must leave the length as it was.
            ASSERT_EQ(totalLength, configuration.size());
            ASSERT_EQ(CheckConfigurationDescriptor(AsConfiguration(configuration), totalLength,
                                                   totalLength, totalLength),
                      STATUS_SUCCESS);
            EXPECT_EQ(AsConfiguration(configuration)->wTotalLength, totalLength);

            std::vector<size_t> expected = ExpectedInterfaceOffsets(configuration);
            // Unlike the overstated fixture, a real device carries an alternate 0 for every
            // interface it declares.
            EXPECT_EQ(expected.size(), configuration[4]) << "every declared interface is carried";
            EXPECT_EQ(FoundInterfaceOffsets(configuration), expected);
        }
    }
}

} // namespace

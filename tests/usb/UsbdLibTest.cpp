//
// The descriptor routines of the USB driver library, on hand-made and real configurations.
//
#include <sim/usb/Fixtures.h>

#include <usbdlib.h>

#include <gtest/gtest.h>

#include <support/KernelTest.h>

#include <host/Pool.h>

using namespace usbsim;

namespace {

// The pointer is valid only while the vector is neither resized nor destroyed.
PUSB_CONFIGURATION_DESCRIPTOR Config(Bytes &bytes)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// Interface search starting at start, where -1 in any criterion matches any value. The
// configuration's wTotalLength bounds the search.
PUSB_INTERFACE_DESCRIPTOR Find(Bytes &c, PVOID start, LONG number, LONG alt, LONG cls = -1,
                               LONG sub = -1, LONG proto = -1)
{
    return USBD_ParseConfigurationDescriptorEx(Config(c), start, number, alt, cls, sub, proto);
}

// Offsets of every interface descriptor, by a plain walk of the bytes.
std::vector<size_t> InterfaceOffsets(const Bytes &c)
{
    std::vector<size_t> offsets;
    // The walk ends at the smaller of the buffer size and wTotalLength (bytes 2 and 3,
    // little-endian). Example: wTotalLength 0x0123 over a 400-byte buffer ends the walk at 291.
    size_t end = std::min<size_t>(c.size(), size_t(c[2] | c[3] << 8));
    // Stops at a bLength under 2, which would never advance, or at a descriptor that would run
    // past the end.
    for (size_t p = 0; p + 2 <= end && c[p] >= 2 && p + c[p] <= end; p += c[p]) {
        // Only descriptors long enough to be full 9-byte interface descriptors are counted.
        if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[p] >= 9) {
            offsets.push_back(p);
        }
    }
    return offsets;
}

} // namespace

TEST(UsbdParse, FindsInterfacesByEveryCriterionFromAnyStart)
{
    // In this fixture the interface numbers have gaps, as listed below, which several cases depend
    // on.
    Bytes c = fixtures::Uac1Headset({.shiftedInterfaces = true}).descriptors.configurations[0];
    const std::vector<size_t> at = InterfaceOffsets(c);
    // Interfaces: 0 vendor, 2 AC, 3 alt 0-2, 4 vendor, 5 alt 0-1.
    ASSERT_EQ(at.size(), 8u);
    PUCHAR base = c.data();

    // Each case searches from base + start and names the expected match by its index into at.
    // Searching from at[4] finds at[4] itself, while starting 9 bytes later skips it and finds
    // at[6]. Starting at c.size() leaves nothing to walk.
    struct Case {
        const char *what;
        size_t start;
        LONG number, alt, cls, sub, proto;
        int expected;   // index into at, -1 for none
    } cases[] = {
        {"by number and alternate", 0, 3, 2, -1, -1, -1, 4},
        {"first audio control", 0, -1, -1, 1, 1, -1, 1},
        {"first audio streaming", 0, -1, -1, 1, 2, -1, 2},
        {"start is inclusive", at[4], -1, -1, 1, 2, -1, 4},
        {"search continues behind the start", at[4] + 9, -1, -1, 1, 2, -1, 6},
        {"non-contiguous numbers", 0, 5, 1, 1, 2, 0, 7},
        {"protocol must match", 0, -1, -1, 1, 1, 0x20, -1},
        {"no such alternate", 0, 5, 2, -1, -1, -1, -1},
        {"start at the end", c.size(), -1, -1, -1, -1, -1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        PUSB_INTERFACE_DESCRIPTOR found =
            Find(c, base + k.start, k.number, k.alt, k.cls, k.sub, k.proto);
        if (k.expected < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(reinterpret_cast<PUCHAR>(found), base + at[k.expected]);
        }
    }
    // This form takes only a number and an alternate and searches from the configuration's start.
    // Interface 2 alternate 0 is the audio control interface at at[1].
    EXPECT_EQ(reinterpret_cast<PUCHAR>(USBD_ParseConfigurationDescriptor(Config(c), 2, 0)),
              base + at[1]);
}

TEST(UsbdParse, StaysInsideTheConfigurationAndStopsOnBrokenLengths)
{
    // A zero bLength in the AudioControl descriptors ends every walk there.
    Bytes broken = fixtures::MalformedByName("zero-length-descriptor").descriptors.configurations[0];
    // Interface 0 lies before the zero-length descriptor and is found. Interface 1 lies behind it
    // and cannot be reached.
    EXPECT_NE(Find(broken, broken.data(), 0, 0), nullptr);
    EXPECT_EQ(Find(broken, broken.data(), 1, 1), nullptr);
    // An endpoint search from the start stops at the zero length as well.
    EXPECT_EQ(USBD_ParseDescriptors(broken.data(), ULONG(broken.size()), broken.data(),
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);

    // wTotalLength, not the buffer, bounds the search: cut the configuration after the
    // AudioControl interface and the streaming interfaces disappear.
    Bytes c = fixtures::Uac1Headset().descriptors.configurations[0];
    const std::vector<size_t> at = InterfaceOffsets(c);
    // wTotalLength becomes the offset of the second interface, so only the first interface lies
    // inside the bound.
    c[2] = uint8_t(at[1]);
    c[3] = uint8_t(at[1] >> 8);
    EXPECT_NE(Find(c, c.data(), 0, 0), nullptr);
    EXPECT_EQ(Find(c, c.data(), 1, 0), nullptr);

    // A descriptor running past TotalLength is not returned.
    Bytes d = fixtures::Uac1Headset().descriptors.configurations[0];
    size_t endpoint = 0;
    // Walks by bLength to the first endpoint. If the fixture had none, endpoint would stay 0 and
    // the assert would fail.
    for (size_t p = 0; p < d.size(); p += d[p]) {
        if (d[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            endpoint = p;
            break;
        }
    }
    ASSERT_NE(endpoint, 0u);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(USBD_ParseDescriptors(
                  d.data(), ULONG(d.size()), d.data(), USB_ENDPOINT_DESCRIPTOR_TYPE)),
              d.data() + endpoint);
    // A bound of endpoint + 3 ends inside the 7-byte endpoint descriptor, so the parser must not
    // return it.
    EXPECT_EQ(USBD_ParseDescriptors(d.data(), ULONG(endpoint + 3), d.data(),
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
}

TEST(UsbdParse, EndpointsFollowTheirInterface)
{
    Bytes c = fixtures::Uac2Dac().descriptors.configurations[0];
    PUSB_INTERFACE_DESCRIPTOR alt1 = Find(c, c.data(), 1, 1);
    ASSERT_NE(alt1, nullptr);
    ASSERT_EQ(alt1->bNumEndpoints, 2);
    PUCHAR end = c.data() + c.size();
    // A search from the interface descriptor finds the first endpoint after it, the data endpoint.
    auto data = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
        c.data(), ULONG(c.size()), alt1, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bEndpointAddress, 0x01);
    // Starting just past the data endpoint keeps the search from returning it again.
    auto feedback = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
        c.data(), ULONG(c.size()), reinterpret_cast<PUCHAR>(data) + data->bLength,
        USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(feedback->bEndpointAddress, 0x81);
    EXPECT_EQ(feedback->bInterval, 4);

    // Interface, class-specific descriptors and both endpoints (with the class endpoint).
    EXPECT_EQ(USBD_GetInterfaceLength(alt1, end), 9u + 16 + 6 + 7 + 8 + 7);
}

class UsbdCreateConfigurationRequest : public KernelTest {};

TEST_F(UsbdCreateConfigurationRequest, SizesEachInterfaceForItsEndpoints)
{
    Bytes c = fixtures::Uac1Headset().descriptors.configurations[0];
    // Three interfaces, then a zeroed fourth entry that ends the list.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    for (UCHAR i = 0; i < 3; i++) {
        list[i].InterfaceDescriptor = Find(c, c.data(), i, 0);
        ASSERT_NE(list[i].InterfaceDescriptor, nullptr);
    }

    // Building the request sets each entry's Interface to its block inside the URB.
    PURB urb = USBD_CreateConfigurationRequestEx(Config(c), list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Header, descriptor and handle, then 24 + 24 for the AC interface (status endpoint) and
    // 24 for each streaming interface at alternate 0.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + 48 + 24 + 24);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, Config(c));

    // Interface blocks sit back to back after the fixed part, so each block's Length leads to the
    // next.
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    // The AC interface has one status endpoint; the streaming interfaces at alternate 0 have none.
    const UCHAR pipes[3] = {1, 0, 0};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        EXPECT_EQ(reinterpret_cast<PUCHAR>(info), cursor);
        // Each block is 24 bytes plus 24 per pipe, so the AC block is 48 bytes.
        EXPECT_EQ(info->Length, 24 + 24 * pipes[i]);
        EXPECT_EQ(info->InterfaceNumber, i);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->NumberOfPipes, pipes[i]);
        for (ULONG p = 0; p < info->NumberOfPipes; p++) {
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            EXPECT_EQ(info->Pipes[p].PipeFlags, 0u);
        }
        cursor += info->Length;
    }
    // The terminating entry is left untouched.
    EXPECT_EQ(list[3].Interface, nullptr);
    ExFreePool(urb);
    // Freeing the one request leaves no live block under the USBD tag.
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("USBD")).liveBlocks, 0u);

    // Out of memory: no request, nothing half-filled in the list.
    USBD_INTERFACE_LIST_ENTRY again[2] = {{list[0].InterfaceDescriptor, nullptr}, {}};
    // With the pool made to fail an allocation, creation must return null and leave the entry's
    // Interface null.
    host::pool::FailNth(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(c), again), nullptr);
    EXPECT_EQ(again[0].Interface, nullptr);
}

class RealFixture : public testing::TestWithParam<std::string> {};

TEST_P(RealFixture, EveryInterfaceRoundTripsThroughTheParser)
{
    Fixture f = fixtures::Real(GetParam());
    for (Bytes &c : f.descriptors.configurations) {
        // wTotalLength must equal the byte count here, so the plain walk and the parser cover the
        // same bytes.
        ASSERT_EQ(size_t(c[2] | c[3] << 8), c.size());
        const std::vector<size_t> at = InterfaceOffsets(c);
        ASSERT_FALSE(at.empty());

        // Walking interface by interface from the start finds exactly the plain walk's list.
        std::vector<size_t> walked;
        PUCHAR p = c.data();
        // -1 for number and alternate matches any interface, so each search returns the next
        // interface at or after p.
        while (PUSB_INTERFACE_DESCRIPTOR d = Find(c, p, -1, -1)) {
            walked.push_back(reinterpret_cast<PUCHAR>(d) - c.data());
            // Moving past the found descriptor keeps the inclusive start from returning it again.
            p = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
        EXPECT_EQ(walked, at);

        // Each one is the first match of its own number, alternate, class, subclass, protocol
        // when searched from itself.
        for (size_t offset : at) {
            auto *d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + offset);
            // Because the start is inclusive, a search from a descriptor using all its own fields
            // must return that same descriptor.
            EXPECT_EQ(Find(c, d, d->bInterfaceNumber, d->bAlternateSetting, d->bInterfaceClass,
                           d->bInterfaceSubClass, d->bInterfaceProtocol),
                      d);
        }
    }
}

TEST_P(RealFixture, LoadsAndIsServedAsTheRealDevice)
{
    Fixture f = fixtures::Real(GetParam());
    auto device = f.Make();
    // GET_DESCRIPTOR to the device: 0x80 means device-to-host, and wValue holds the type in the
    // high byte and the index in the low byte.
    auto get = [&](uint8_t type, uint8_t index, uint16_t length) {
        return device->Control({0x80, USB_REQUEST_GET_DESCRIPTOR, uint16_t(type << 8 | index), 0,
                                length},
                               {});
    };
    EXPECT_EQ(get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).data, f.descriptors.device);
    const Bytes &config = f.descriptors.configurations[0];
    // A 9-byte read must return only the configuration's head, as a driver's first read does.
    EXPECT_EQ(get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9).data, Bytes(config.begin(), config.begin() + 9));
    EXPECT_EQ(get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, uint16_t(config.size())).data, config);

    // Selects the configuration by its bConfigurationValue at byte 5.
    EXPECT_EQ(device->Control({0x00, USB_REQUEST_SET_CONFIGURATION, config[5], 0, 0}, {}).outcome,
              ControlOutcome::Ack);
    for (size_t offset : InterfaceOffsets(config)) {
        uint8_t number = config[offset + 2], alt = config[offset + 3];
        // bmRequestType 0x01 addresses an interface, with wValue the alternate and wIndex the
        // interface number; every pair found in the configuration must be acknowledged.
        EXPECT_EQ(device->Control({0x01, USB_REQUEST_SET_INTERFACE, alt, number, 0}, {}).outcome,
                  ControlOutcome::Ack)
            << "interface " << int(number) << " alternate " << int(alt);
    }
    // The device recorded no request it did not expect.
    EXPECT_TRUE(device->Unexpected().empty());
}

// Test names may hold only letters, digits and underscores, so any other character becomes '_'.
// For example, a-b.c becomes a_b_c.
INSTANTIATE_TEST_SUITE_P(All, RealFixture, testing::ValuesIn(fixtures::RealFixtureNames()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             for (char &ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

//
// The simulated audio device: descriptors it builds, class requests it answers from its control
// cells, faults, status interrupts and the request log.
//
#include <sim/usb/DescriptorBuilder.h>
#include <sim/usb/Fixtures.h>

#include <gtest/gtest.h>

using namespace usbsim;

namespace {

SetupPacket Packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, request, value, index, length};
}

ControlReply Get(SimUacDevice &d, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length)
{
    return d.Control(Packet(type, request, value, index, length), {});
}

ControlReply Set(SimUacDevice &d, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 Bytes data)
{
    return d.Control(Packet(type, request, value, index, uint16_t(data.size())), data);
}

uint16_t Le16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

} // namespace

TEST(DescriptorBuilder, ComputesEveryLengthAndCount)
{
    const Bytes c = fixtures::Uac1Headset().descriptors.configurations[0];
    EXPECT_EQ(Le16(c, 2), c.size());
    EXPECT_EQ(c[4], 3);   // bNumInterfaces

    // AC header: wTotalLength covers the header and the six terminals and units behind it.
    size_t header = 9 + 9;
    ASSERT_EQ(c[header + 1], 0x24);
    ASSERT_EQ(c[header + 2], 0x01);
    EXPECT_EQ(Le16(c, header + 5), 10 + 12 + 10 + 9 + 12 + 11 + 9);
    EXPECT_EQ(c[header + 7], 2);   // two streaming interfaces: 1, 2
    EXPECT_EQ(c[header + 8], 1);
    EXPECT_EQ(c[header + 9], 2);
    EXPECT_EQ(c[9 + 4], 1);   // the AC interface has its status endpoint

    // The class 2.0 header places wTotalLength behind bCategory.
    const Bytes u2 = fixtures::Uac2Dac().descriptors.configurations[0];
    size_t h2 = 9 + 8 + 9;
    ASSERT_EQ(u2[h2 + 2], 0x01);
    EXPECT_EQ(Le16(u2, h2 + 6), 9 + 8 + 17 + 18 + 12 + 17 + 14 + 12);
}

TEST(SimDevice, AnswersStandardRequestsAndStrings)
{
    auto d = fixtures::Uac1Headset().Make();
    ControlReply product = Get(*d, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0302, 0x0409, 256);
    ASSERT_EQ(product.outcome, ControlOutcome::Ack);
    EXPECT_EQ(product.data, StringDescriptor(u"USB Headset  "));
    // Replies are cut at wLength: the identification string read with 104 bytes, and 4.
    EXPECT_EQ(Get(*d, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0350, 0x0409, 104).data,
              StringDescriptor(fixtures::GenericIdString));
    EXPECT_EQ(Get(*d, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0350, 0x0409, 4).data.size(), 4u);
    EXPECT_EQ(Get(*d, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0332, 0x0409, 104).outcome,
              ControlOutcome::Stall);

    // Alternate settings: only existing ones, only once configured.
    EXPECT_EQ(Set(*d, 0x01, USB_REQUEST_SET_INTERFACE, 1, 1, {}).outcome, ControlOutcome::Stall);
    EXPECT_EQ(Set(*d, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, {}).outcome, ControlOutcome::Ack);
    EXPECT_EQ(Set(*d, 0x01, USB_REQUEST_SET_INTERFACE, 2, 1, {}).outcome, ControlOutcome::Ack);
    EXPECT_EQ(d->CurrentAlternate(1), 2);
    EXPECT_EQ(Set(*d, 0x01, USB_REQUEST_SET_INTERFACE, 3, 1, {}).outcome, ControlOutcome::Stall);
    EXPECT_EQ(d->CurrentAlternate(1), 2);
}

TEST(SimDevice, Uac1FeatureUnitControls)
{
    auto d = fixtures::Uac1Headset().Make();
    // wIndex = entity << 8 | AC interface; wValue = selector << 8 | channel.
    struct Case {
        const char *what;
        uint8_t type, request;
        uint16_t value, index;
        Bytes out;
        uint16_t length;
        ControlOutcome outcome;
        Bytes reply;
    } cases[] = {
        {"volume ch 1 current -10 dB", 0xA1, 0x81, 0x0201, 0x0200, {}, 2, ControlOutcome::Ack, {0x00, 0xF6}},
        {"volume ch 2 maximum", 0xA1, 0x83, 0x0202, 0x0200, {}, 2, ControlOutcome::Ack, {0x00, 0x00}},
        {"volume ch 1 minimum -60 dB", 0xA1, 0x82, 0x0201, 0x0200, {}, 2, ControlOutcome::Ack, {0x00, 0xC4}},
        {"volume ch 1 resolution", 0xA1, 0x84, 0x0201, 0x0200, {}, 2, ControlOutcome::Ack, {0x01, 0x00}},
        {"master mute", 0xA1, 0x81, 0x0100, 0x0200, {}, 1, ControlOutcome::Ack, {0x00}},
        {"no master volume", 0xA1, 0x81, 0x0200, 0x0200, {}, 2, ControlOutcome::Stall, {}},
        {"wrong width", 0xA1, 0x81, 0x0201, 0x0200, {}, 1, ControlOutcome::Stall, {}},
        {"set volume -20 dB", 0x21, 0x01, 0x0201, 0x0200, {0x00, 0xEC}, 2, ControlOutcome::Ack, {}},
        {"set volume silence", 0x21, 0x01, 0x0202, 0x0200, {0x00, 0x80}, 2, ControlOutcome::Ack, {}},
        {"set volume above range", 0x21, 0x01, 0x0201, 0x0200, {0x00, 0x01}, 2, ControlOutcome::Stall, {}},
        {"microphone AGC", 0xA1, 0x81, 0x0700, 0x0500, {}, 1, ControlOutcome::Ack, {0x00}},
        {"microphone loudness set", 0x21, 0x01, 0x0A00, 0x0500, {0x01}, 1, ControlOutcome::Ack, {}},
        {"no vendor block", 0xA1, 0x85, 0x0010, 0x0200, {}, 2, ControlOutcome::Stall, {}},
        {"other interface", 0xA1, 0x81, 0x0100, 0x0201, {}, 1, ControlOutcome::Stall, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ControlReply r = d->Control(Packet(k.type, k.request, k.value, k.index, k.length), k.out);
        EXPECT_EQ(r.outcome, k.outcome);
        EXPECT_EQ(r.data, k.reply);
    }
    EXPECT_EQ(d->Cell(2, 2, 1).cur, -20 * 256);
    EXPECT_EQ(d->Cell(2, 2, 2).cur, -32768);
    EXPECT_EQ(d->Cell(5, 10, 0).cur, 1);
    // Requests for controls the descriptors do not declare are reported.
    EXPECT_EQ(d->Unexpected().size(), 2u);
}

TEST(SimDevice, Uac1TerminalJacksAndOutputTypes)
{
    auto d = fixtures::Uac1MixSel71().Make();
    // Selectable types of OT 3: count, then the list.
    EXPECT_EQ(Get(*d, 0xC1, 0x86, 0x0800, 0x0300, 2).data, (Bytes{2, 0}));
    EXPECT_EQ(Get(*d, 0xC1, 0x86, 0x0800, 0x0300, 14).data,
              (Bytes{2, 0, 0x01, 0x03, 0, 0, 0, 0, 0x02, 0x03, 0, 0, 0, 0}));
    // Jack list of the active type: header then four records.
    Bytes jacks = Get(*d, 0xC1, 0x81, 0x02FF, 0x0300, 33).data;
    ASSERT_EQ(jacks.size(), 33u);
    EXPECT_EQ(jacks[0], 4);
    EXPECT_EQ(jacks[1], 0x03);
    // Switching the type changes the jack list and the presence answer.
    EXPECT_EQ(Set(*d, 0x41, 0x81, 0x0800, 0x0300, {0x02, 0x03}).outcome, ControlOutcome::Ack);
    EXPECT_EQ(Get(*d, 0xC1, 0x81, 0x0800, 0x0300, 2).data, (Bytes{0x02, 0x03}));
    EXPECT_EQ(Get(*d, 0xC1, 0x81, 0x02FF, 0x0300, 9).data.size(), 9u);
    EXPECT_EQ(Get(*d, 0xC1, 0x81, 0x02FF, 0x0300, 9).data[0], 1);
    EXPECT_EQ(Set(*d, 0x41, 0x81, 0x0800, 0x0300, {0x05, 0x06}).outcome, ControlOutcome::Stall);
    d->SetJackConnection(3, 0x0);
    EXPECT_EQ(Get(*d, 0xC1, 0x81, 0x0200, 0x0300, 6).data, (Bytes{2, 0, 0, 0, 0, 0}));

    // Selector and the status word that follows a change.
    EXPECT_EQ(Get(*d, 0xA1, 0x81, 0x0000, 0x0900, 1).data, (Bytes{1}));
    EXPECT_EQ(Set(*d, 0x21, 0x01, 0x0000, 0x0900, {4}).outcome, ControlOutcome::Stall);
    d->ChangeAndNotify(9, 0, 0, 3);
    Bytes message;
    ASSERT_TRUE(d->TakeInData(0x84, message, 2));
    EXPECT_EQ(message, (Bytes{0x80, 3}));   // the jack change came first
    ASSERT_TRUE(d->TakeInData(0x84, message, 2));
    EXPECT_EQ(message, (Bytes{0x80, 9}));
    EXPECT_FALSE(d->TakeInData(0x84, message, 2));

    // Capture endpoint without a sampling-frequency control stalls the request.
    auto noRate = fixtures::Uac1MixSel71(false).Make();
    Set(*noRate, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, {});
    Set(*noRate, 0x01, USB_REQUEST_SET_INTERFACE, 1, 2, {});
    EXPECT_EQ(Set(*noRate, 0x22, 0x01, 0x0100, 0x0082, {0x80, 0xBB, 0x00}).outcome,
              ControlOutcome::Stall);
    EXPECT_EQ(Set(*noRate, 0x22, 0x01, 0x0100, 0x0001, {0x44, 0xAC, 0x00}).outcome,
              ControlOutcome::Stall);   // alternate 0 selected: no endpoint 0x01
    Set(*noRate, 0x01, USB_REQUEST_SET_INTERFACE, 1, 1, {});
    EXPECT_EQ(Set(*noRate, 0x22, 0x01, 0x0100, 0x0001, {0x44, 0xAC, 0x00}).outcome,
              ControlOutcome::Ack);
    EXPECT_EQ(noRate->EndpointRate(0x01), 44100u);
}

TEST(SimDevice, Uac2ClockFeatureAndTerminalRequests)
{
    auto d = fixtures::Uac2Dac().Make();
    // Clock RANGE, first the 14-byte probe, then the whole list of six rates.
    Bytes probe = Get(*d, 0xA1, 0x02, 0x0100, 0x2900, 14).data;
    EXPECT_EQ(probe, (Bytes{6, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Get(*d, 0xA1, 0x02, 0x0100, 0x2900, 2 + 12 * 6).data.size(), 74u);
    EXPECT_EQ(Set(*d, 0x21, 0x01, 0x0100, 0x2900, {0x80, 0xBB, 0x00, 0x00}).outcome,
              ControlOutcome::Ack);
    EXPECT_EQ(Set(*d, 0x21, 0x01, 0x0100, 0x2900, {0x40, 0x1F, 0x00, 0x00}).outcome,
              ControlOutcome::Stall);   // 8000 Hz is not offered
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x0200, 0x2900, 1).data, (Bytes{1}));

    // Feature unit: volume RANGE of channel 1, mute on the master, vendor block and vendor
    // controls as class requests.
    EXPECT_EQ(Get(*d, 0xA1, 0x02, 0x0201, 0x0200, 8).data,
              (Bytes{1, 0, 0x00, 0xC4, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Get(*d, 0xA1, 0x02, 0x0100, 0x0200, 8).outcome, ControlOutcome::Stall);
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x0100, 0x0200, 1).data, (Bytes{0}));
    EXPECT_EQ(Get(*d, 0xA1, 0x03, 0x0010, 0x0500, 2).data, (Bytes{26, 0}));
    EXPECT_EQ(Get(*d, 0xA1, 0x03, 0x0000, 0x0500, 26).data.size(), 26u);
    EXPECT_EQ(Set(*d, 0x21, 0x01, 0x8200, 0x0500, {0x00, 0xF6}).outcome, ControlOutcome::Ack);
    EXPECT_EQ(d->Cell(5, 0x82, 0).cur, -2560);
    EXPECT_EQ(Get(*d, 0xA1, 0x02, 0x0C00, 0x0500, 8).data,
              (Bytes{1, 0, 0x00, 0x00, 0x00, 0x14, 0x00, 0x01}));   // gain pad 0..20 dB

    // Output terminal: type, type list, jack list and connector of the active type.
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x0800, 0x0300, 2).data, (Bytes{0x02, 0x03}));
    EXPECT_EQ(Get(*d, 0xA1, 0x02, 0x0800, 0x0300, 14).data,
              (Bytes{2, 0, 0x01, 0x03, 0, 0, 0, 0, 0x02, 0x03, 0, 0, 0, 0}));
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x02FF, 0x0300, 9).data[0], 1);
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x0200, 0x0300, 6).data, (Bytes{2, 0x03, 0, 0, 0, 0}));
    d->SetActiveType(3, USB_AUDIO_TERMINAL_SPEAKER);
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x02FF, 0x0300, 17).data[0], 2);
    Bytes message;
    ASSERT_TRUE(d->TakeInData(0x83, message, 6));
    EXPECT_EQ(message, (Bytes{0x00, 0x01, 0x00, 0x08, 0x00, 3}));

    // Valid alternates of the render interface follow the clock: DSD (alternate 3) only at
    // 44.1 and 88.2 kHz.
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x0200, 0x0001, 5).data, (Bytes{4, 0x07, 0, 0, 0}));
    Set(*d, 0x21, 0x01, 0x0100, 0x2900, {0x44, 0xAC, 0x00, 0x00});
    EXPECT_EQ(Get(*d, 0xA1, 0x01, 0x0200, 0x0001, 5).data, (Bytes{4, 0x0F, 0, 0, 0}));
}

TEST(SimDevice, LogsEveryRequestAndInjectsFaults)
{
    auto d = fixtures::Uac1Headset().Make();
    d->AddControlFault({0x21, 0x01, 0x0201, 0x0200}, ControlFault::Stalled(), 1);
    d->AddControlFault({0xA1, 0x81, std::nullopt, 0x0500}, ControlFault::Hanging());
    d->AddControlFault({0x80, 0x06, 0x0302, std::nullopt}, ControlFault::Short(6));

    EXPECT_EQ(Set(*d, 0x21, 0x01, 0x0201, 0x0200, {0x00, 0xEC}).outcome, ControlOutcome::Stall);
    EXPECT_EQ(d->Cell(2, 2, 1).cur, -2560);   // the stalled request changed nothing
    EXPECT_EQ(Set(*d, 0x21, 0x01, 0x0201, 0x0200, {0x00, 0xEC}).outcome, ControlOutcome::Ack);
    EXPECT_EQ(Get(*d, 0xA1, 0x81, 0x0100, 0x0500, 1).outcome, ControlOutcome::Hang);
    EXPECT_EQ(Get(*d, 0x80, 0x06, 0x0302, 0x0409, 255).data.size(), 6u);

    const std::vector<RequestRecord> &log = d->Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].setup.bmRequestType, 0x21);
    EXPECT_EQ(log[1].setup.bRequest, 0x01);
    EXPECT_EQ(log[1].setup.wValue, 0x0201);
    EXPECT_EQ(log[1].setup.wIndex, 0x0200);
    EXPECT_EQ(log[1].setup.wLength, 2);
    EXPECT_EQ(log[1].out, (Bytes{0x00, 0xEC}));
    EXPECT_EQ(log[0].reply.outcome, ControlOutcome::Stall);
    EXPECT_EQ(log[3].reply.data.size(), 6u);

    // A port reset restores the power-on control values.
    d->PortReset();
    EXPECT_EQ(d->Cell(2, 2, 1).cur, -2560);
}

TEST(SimDevice, FamilyVariantsAnswerWhatTheirChipsDo)
{
    // Family C: level requests of any width; on/off on the master whatever the descriptor says.
    auto c = fixtures::FamilyC().Make();
    EXPECT_EQ(Get(*c, 0xA1, 0x81, 0x0300, 0x0A00, 2).data.size(), 2u);    // bass, 2 bytes
    EXPECT_EQ(Get(*c, 0xA1, 0x81, 0x0300, 0x0A00, 1).data.size(), 1u);
    EXPECT_EQ(Get(*c, 0xA1, 0x81, 0x0100, 0x0900, 1).outcome, ControlOutcome::Ack);
    auto b = fixtures::FamilyB().Make();
    EXPECT_EQ(Get(*b, 0xA1, 0x81, 0x0300, 0x0A00, 2).outcome, ControlOutcome::Stall);

    // Chip identification requests.
    auto e = fixtures::ChipE(0x1F).Make();
    EXPECT_EQ(Get(*e, 0xC3, 0x02, 0x0051, 0, 1).data, (Bytes{0x1F}));
    auto q = fixtures::ChipQ0(std::make_pair(uint8_t(0x0E), uint8_t(0x00))).Make();
    EXPECT_EQ(Get(*q, 0xC3, 0x00, 0x001A, 0, 1).data, (Bytes{0x0E}));
    EXPECT_EQ(Get(*q, 0xC3, 0x00, 0x0020, 0, 1).data, (Bytes{0x00}));
    auto qs = fixtures::ChipQ0(std::nullopt).Make();
    EXPECT_EQ(Get(*qs, 0xC3, 0x00, 0x001A, 0, 1).outcome, ControlOutcome::Stall);

    // Family D vendor block and vendor switches in vendor requests.
    auto dd = fixtures::FamilyD().Make();
    Bytes block = Get(*dd, 0xA1, 0x85, 0x0000, 0x0200, 25).data;
    ASSERT_EQ(block.size(), 25u);
    EXPECT_EQ(block[18], 2);
    EXPECT_EQ(Set(*dd, 0x41, 0x01, 0x8B00, 0x0200, {1}).outcome, ControlOutcome::Ack);
    EXPECT_EQ(Get(*dd, 0xC1, 0x81, 0x8B00, 0x0200, 1).data, (Bytes{1}));
}

TEST(SimDevice, FamilyAFixedLayoutRegistersAndHidReports)
{
    Fixture f = fixtures::FamilyA();
    const Bytes &c = f.descriptors.configurations[0];
    ASSERT_EQ(c.size(), 534u);
    EXPECT_EQ(Le16(c, 2), 534);
    EXPECT_EQ(c[4], 4);
    EXPECT_EQ(Le16(c, 18 + 5), 200);   // AC header wTotalLength

    // Offset, length, descriptor type, subtype (class descriptors) and id of the fixed layout.
    struct Row {
        size_t offset, length;
        uint8_t type, subtype, id;
    } rows[] = {
        {9, 9, 0x04, 0, 0},      {18, 10, 0x24, 0x01, 0},  {28, 12, 0x24, 0x02, 1},
        {40, 12, 0x24, 0x02, 4}, {52, 10, 0x24, 0x06, 8},  {62, 10, 0x24, 0x06, 9},
        {72, 25, 0x24, 0x04, 10}, {97, 16, 0x24, 0x06, 13}, {113, 9, 0x24, 0x03, 3},
        {122, 13, 0x24, 0x04, 12}, {135, 9, 0x24, 0x03, 7}, {144, 10, 0x24, 0x05, 14},
        {154, 12, 0x24, 0x02, 5}, {166, 10, 0x24, 0x06, 15}, {176, 10, 0x24, 0x06, 11},
        {186, 12, 0x24, 0x02, 6}, {198, 10, 0x24, 0x06, 2}, {208, 10, 0x24, 0x06, 16},
        {218, 9, 0x04, 0, 1},    {227, 9, 0x04, 0, 1},    {273, 9, 0x04, 0, 1},
        {319, 9, 0x04, 0, 1},    {365, 9, 0x04, 0, 1},    {411, 9, 0x04, 0, 1},
        {454, 9, 0x04, 0, 2},    {509, 9, 0x04, 0, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(c[r.offset], r.length);
        EXPECT_EQ(c[r.offset + 1], r.type);
        if (r.type == 0x24) {
            EXPECT_EQ(c[r.offset + 2], r.subtype);
            EXPECT_EQ(c[r.offset + 3], r.id);
        } else {
            EXPECT_EQ(c[r.offset + 2], r.id);   // interface number
        }
    }
    EXPECT_EQ(c[411 + 23], 1);   // alternate 5: one rate, at bytes 24-26 of its block
    EXPECT_EQ(c[411 + 24] | c[411 + 25] << 8 | c[411 + 26] << 16, 48000);

    auto device = f.Make();
    auto &chip = static_cast<FamilyADevice &>(*device);   // the family-A fixture builds one
    EXPECT_EQ(Get(chip, 0xC3, 0x81, 0, 9, 1).data, (Bytes{0x9F}));
    EXPECT_EQ(Get(chip, 0xC3, 0x81, 0, 8, 1).data, (Bytes{0x03}));
    EXPECT_EQ(Set(chip, 0x21, 0x09, 0x0200, 0x0003, {0x20, 0x30, 0x00, 1}).outcome,
              ControlOutcome::Ack);
    EXPECT_EQ(chip.Register(1), 0x0030);
    EXPECT_EQ(Set(chip, 0x21, 0x09, 0x0200, 0x0003, {0x20, 0x00, 0x00, 9}).outcome,
              ControlOutcome::Stall);   // identity registers are read-only
    ASSERT_EQ(chip.RegisterWrites().size(), 1u);

    chip.SetHeadsetBitSequence({true, true, false});
    Bytes reports;
    for (int i = 0; i < 4; i++) {
        reports.push_back(Get(chip, 0xA1, 0x01, 0x0100, 0x0003, 3).data.at(0));
    }
    EXPECT_EQ(reports, (Bytes{0x10, 0x10, 0x00, 0x00}));
    EXPECT_EQ(chip.InputReportsRead(), 4u);
    EXPECT_TRUE(chip.Unexpected().empty());
}

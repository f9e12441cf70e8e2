//
// The request framing the units share, on the simulated headset with its AudioControl interface
// at interface 2.
//
#include "UnitFixture.h"

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::ControlFault;
using usbsim::ControlMatch;

// What one request must look like on the bus.
struct Expected {
    // Each field is checked against one recorded request. function is the recorded URB function
    // code. transferFlags is compared with the URB's TransferFlags, where
    // USBD_TRANSFER_DIRECTION_IN marks a read and 0 a write. request is bRequest, value is wValue
    // and length is wLength.
    USHORT function;
    ULONG transferFlags;
    UCHAR request;
    USHORT value;
    USHORT length;
};

class FramingTest : public UnitTest {
protected:
    // Builds feature unit 2 with unit 1 as its source. It then empties the controller's log, so
    // the requests sent while building never count against a case.
    CFramedFeatureUnit *BuildFeatureUnit()
    {
        CFramedFeatureUnit *unit = nullptr;
        EXPECT_EQ(Build(&unit, FeatureUnit(2, 1), 0u), STATUS_SUCCESS);
        Controller().ClearLog();
        return unit;
    }

    // Compares the unit's recorded URBs with the expected list, in order. The size check is an
    // ASSERT, so a count mismatch returns before any record is read past the expected list.
    void ExpectRequests(const std::vector<Expected> &expected)
    {
        std::vector<host::usb::UrbRecord> records = UnitUrbs();
        ASSERT_EQ(records.size(), expected.size());
        for (size_t i = 0; i < records.size(); i++) {
            SCOPED_TRACE(testing::Message() << "request " << i);
            const host::usb::UrbRecord &r = records[i];
            // The record must be exactly 0x88 bytes before it is read as a vendor-or-class request
            // URB, so the cast below reads only bytes the record holds.
            ASSERT_EQ(r.urb.size(), 0x88u);
            const auto *urb = reinterpret_cast<const struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *>(r.urb.data());
            // Recording the function code separately lets a vendor request be told from a class
            // one, since both share the same URB layout.
            EXPECT_EQ(r.function, expected[i].function);
            EXPECT_EQ(urb->Hdr.Length, 0x88);
            EXPECT_EQ(urb->TransferFlags, expected[i].transferFlags);
            EXPECT_EQ(urb->RequestTypeReservedBits, 0);
            EXPECT_EQ(urb->TransferBufferMDL, nullptr);
            EXPECT_EQ(urb->UrbLink, nullptr);
            ASSERT_TRUE(r.setup.has_value());
            EXPECT_EQ(r.setup->bRequest, expected[i].request);
            EXPECT_EQ(r.setup->wValue, expected[i].value);
            EXPECT_EQ(r.setup->wIndex, 2 << 8 | 2);   // feature unit 2 on interface 2
            EXPECT_EQ(r.setup->wLength, expected[i].length);
        }
    }
};

TEST_F(FramingTest, EveryRequestIsFramedForItsUnitAndInterface)
{
    CFramedFeatureUnit *unit = BuildFeatureUnit();
    // Control 0x80 has no cell in the fixture, so one is added on unit 2, channel 0, with a
    // current value of 1 for the vendor GET and SET cases to answer.
    usbsim::ControlCell vendorCell;
    vendorCell.Cur(1);
    Model().AddCell(2, 0x80, 0, vendorCell);

    // These cases show the split between request kinds: control 0x80 goes out as a vendor
    // interface request, and mute and volume go out as class interface requests. The selector sits
    // in wValue's high byte. Volume index 0 goes out on wire channel 1 (0x0201) and index 1 on
    // channel 2 (0x0202). Mute and the vendor control go out on channel 0. GetRange sends MAX
    // (0x83), MIN (0x82) and RES (0x84), in that order.
    const USHORT kClass = URB_FUNCTION_CLASS_INTERFACE, kVendor = URB_FUNCTION_VENDOR_INTERFACE;
    const ULONG kIn = USBD_TRANSFER_DIRECTION_IN;
    struct Case {
        const char *name;
        std::function<NTSTATUS()> call;
        std::vector<Expected> requests;
    } const cases[] = {
        {"GET_CUR mute",
         [&] { BYTE v; return unit->GetCur(UAC_CONTROL_MUTE, 0, &v); },
         {{kClass, kIn, 0x81, 0x0100, 1}}},
        {"GET_CUR volume of the second channel",
         [&] { LONG v; return unit->GetCur(UAC_CONTROL_VOLUME, 1, &v); },
         {{kClass, kIn, 0x81, 0x0202, 2}}},
        {"GET_MAX, GET_MIN, GET_RES volume",
         [&] { LONG mx, mn, res; return unit->GetRange(UAC_CONTROL_VOLUME, &mx, &mn, &res); },
         {{kClass, kIn, 0x83, 0x0201, 2}, {kClass, kIn, 0x82, 0x0201, 2}, {kClass, kIn, 0x84, 0x0201, 2}}},
        {"SET_CUR volume",
         [&] { return unit->SetCur(UAC_CONTROL_VOLUME, 0, LONG(-65536)); },
         {{kClass, 0, 0x01, 0x0201, 2}}},
        {"SET_CUR mute",
         [&] { return unit->SetCur(UAC_CONTROL_MUTE, 0, BYTE(1)); },
         {{kClass, 0, 0x01, 0x0100, 1}}},
        {"GET_CUR vendor control",
         [&] { BYTE v; return unit->GetCur(0x80, 0, &v); },
         {{kVendor, kIn, 0x81, 0x8000, 1}}},
        {"SET_CUR vendor control",
         [&] { return unit->SetCur(0x80, 0, BYTE(0)); },
         {{kVendor, 0, 0x01, 0x8000, 1}}},
    };

    // Taken once before the loop, so a call that keeps a device reference shows up in the first
    // case that leaks it.
    ULONG references = DeviceReferences();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case's requests are left in the log for ExpectRequests.
        Controller().ClearLog();
        EXPECT_EQ(c.call(), STATUS_SUCCESS);
        ExpectRequests(c.requests);
        EXPECT_EQ(DeviceReferences(), references);
        // The in-flight count is back at 1 after every call, so no request stays counted once its
        // call returns.
        EXPECT_EQ(Device().GetRequestsInFlight(), 1);
    }
    // Every request the unit sent matched a cell the model holds.
    EXPECT_TRUE(Model().Unexpected().empty());

    // The values went both ways in the wire's scales.
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_VOLUME, 1).cur, -256);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_MUTE, 0).cur, 1);
    // The vendor cell was created holding 1, and the SET_CUR vendor case wrote 0 into it.
    EXPECT_EQ(Model().Cell(2, 0x80, 0).cur, 0);
    LONG level = 0;
    // Index 1 reads wire channel 2. The level comes back at 256 times the wire word, so -10 *
    // 65536 means the cell answered -2560.
    EXPECT_EQ(unit->GetCur(UAC_CONTROL_VOLUME, 1, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -10 * 65536);

    // Drops the reference that Build handed back.
    unit->Release();
}

TEST_F(FramingTest, AFailedRequestReturnsTheSubmissionsStatusAndLeavesNothingHeld)
{
    // Matches only GET_CUR of volume channel 1 sent as a class interface read (0xA1), on any
    // wIndex. The fault is armed for one request per case.
    const ControlMatch kVolumeCur{0xA1, USB_AUDIO_REQUEST_GET_CUR, 0x0201, std::nullopt};
    struct Case {
        const char *name;
        ControlFault fault;
        NTSTATUS status;
        host::Ticks elapsed;
    } const cases[] = {
        {"stall", ControlFault::Stalled(), STATUS_UNSUCCESSFUL, 0},
        {"never answered", ControlFault::Hanging(), STATUS_CANCELLED, host::Milliseconds(500)},
        {"one byte of two", ControlFault::Short(1), STATUS_DEVICE_PROTOCOL_ERROR, 0},
    };

    CFramedFeatureUnit *unit = BuildFeatureUnit();
    ULONG references = DeviceReferences();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears any fault a previous case left armed but never consumed.
        Model().ClearFaults();
        Model().AddControlFault(kVolumeCur, c.fault, 1);

        host::Ticks start = Now();
        LONG level = 12345;
        EXPECT_EQ(unit->GetCur(UAC_CONTROL_VOLUME, 0, &level), c.status);
        // Measured on the simulated clock. A stall or a short reply fails at once, while an
        // unanswered request is given up after exactly 500 ms.
        EXPECT_EQ(Now() - start, c.elapsed);

        // No request is left pending at the controller, including the cancelled one.
        EXPECT_EQ(Controller().PendingCount(), 0u);
        EXPECT_EQ(DeviceReferences(), references);
        EXPECT_EQ(Device().GetRequestsInFlight(), 1);
    }
    unit->Release();
}

TEST_F(FramingTest, AReadOfVariableLengthGetsTheBytesTransferredAndZerosBeyond)
{
    CFramedFeatureUnit *unit = BuildFeatureUnit();
    // Unit 2's memory holds three bytes, so an 8-byte GET_MEM gets a short reply.
    Model().SetMemory(2, {0x11, 0x22, 0x33});

    UCHAR block[8];
    // The 0xEE fill makes any byte the read leaves untouched visible in the comparison below.
    memset(block, 0xEE, sizeof(block));
    // Starts at 99, so a call that never wrote the count would fail the check of 3.
    ULONG transferred = 99;
    EXPECT_EQ(unit->SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO_REQUEST_GET_MEM, 0, block, sizeof(block),
                                &transferred),
              STATUS_SUCCESS);
    EXPECT_EQ(transferred, 3u);
    // The three transferred bytes are followed by zeros over the rest of the buffer, not the 0xEE
    // fill.
    EXPECT_EQ(std::vector<UCHAR>(block, block + 8), (std::vector<UCHAR>{0x11, 0x22, 0x33, 0, 0, 0, 0, 0}));

    // No buffer, or more than a control transfer carries: refused before anything is sent.
    EXPECT_EQ(unit->SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO_REQUEST_GET_CUR, 0, nullptr, 1, nullptr),
              STATUS_INVALID_PARAMETER);
    // 0x10000 bytes is one more than the 16-bit wLength of a setup packet can carry.
    std::vector<UCHAR> huge(0x10000);
    EXPECT_EQ(unit->SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO_REQUEST_GET_MEM, 0, huge.data(),
                                ULONG(huge.size()), &transferred),
              STATUS_INVALID_PARAMETER);
    // Only the first GET_MEM reached the bus, and neither refusal sent anything.
    EXPECT_EQ(UnitUrbs().size(), 1u);
    unit->Release();
}

} // namespace
} // namespace unit_test

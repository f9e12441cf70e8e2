//
// The bus in the simulated system: frames follow the virtual clock, transfers complete on the
// bus thread at DISPATCH_LEVEL and never on the thread that submitted them.
//
#include <sim/usb/Fixtures.h>

#include <host/UsbBus.h>
#include <support/KernelTest.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

using namespace usbsim;
using host::usb::Bus;

namespace {

// The bus tests run inside the kernel test system, whose RunFor and Settle move the virtual clock
// and let the bus thread run.
class UsbBusThread : public KernelTest {};

// Keeps a fixed number of isochronous OUT transfers in flight on one pipe. Each completion
// resubmits its own slot with the next start frame until total transfers have been submitted, and
// the bytes sent and start frames are recorded so they can be checked against the device's sink.
struct Stream {
    explicit Stream(Bus &bus) : bus(bus) {}

    Bus &bus;
    USBD_PIPE_HANDLE pipe = nullptr;
    // Each transfer covers five frames, so nextStart moves on by 5 per submission. Submitted is
    // counted before the bus call, so the completion's check already includes the transfer being
    // submitted.
    uint32_t nextStart = 0, submitted = 0, completed = 0, total = 0;
    // Set if any completion runs at an IRQL other than DISPATCH_LEVEL or on a thread other than
    // the bus thread.
    bool wrongContext = false;
    std::vector<uint32_t> starts;
    Bytes sent;
    // A uint8_t that wraps at 256, so the buffers carry a running 0..255 byte sequence across
    // transfers and the sink data can be compared with sent byte for byte.
    uint8_t counter = 0;

    struct Slot {
        // 64-bit words keep the URB aligned. The storage is sized for six packets although five
        // are used, and the extra word covers the rounding down of the division by 8.
        std::vector<uint64_t> urb = std::vector<uint64_t>(GET_ISO_URB_SIZE(6) / 8 + 1, 0);
        // Five packets of 192 bytes each: 192 bytes is 48 frames of 16-bit stereo, one millisecond
        // at 48 kHz.
        Bytes buffer = Bytes(5 * 192);
        PURB Urb() { return reinterpret_cast<PURB>(urb.data()); }
    };
    // unique_ptr keeps each Slot at a fixed address as the vector grows, because completions hold
    // a reference to their slot and the URB points into the slot's buffer.
    std::vector<std::unique_ptr<Slot>> slots;

    // Refills the slot's buffer, records its bytes and start frame, then submits. The completion
    // calls Submit again on the same slot, so a slot is only rewritten after its previous transfer
    // has completed.
    void Submit(Slot &slot)
    {
        PURB urb = slot.Urb();
        auto &r = urb->UrbIsochronousTransfer;
        urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        urb->UrbHeader.Length = USHORT(GET_ISO_URB_SIZE(6));
        r.PipeHandle = pipe;
        r.TransferFlags = 0;
        r.TransferBuffer = slot.buffer.data();
        r.TransferBufferLength = ULONG(slot.buffer.size());
        r.NumberOfPackets = 5;
        r.StartFrame = nextStart;
        for (ULONG i = 0; i < 5; i++) {
            r.IsoPacket[i].Offset = 192 * i;
            r.IsoPacket[i].Length = 192;
        }
        for (uint8_t &b : slot.buffer) {
            b = counter++;
        }
        sent.insert(sent.end(), slot.buffer.begin(), slot.buffer.end());
        starts.push_back(nextStart);
        // Four slots in flight each take five consecutive frames, so transfer n starts 5 × n
        // frames after the first, whichever slot carries it.
        nextStart += 5;
        submitted++;
        NTSTATUS status = bus.Submit(urb, [this, &slot](PURB done, NTSTATUS s) {
            if (KeGetCurrentIrql() != DISPATCH_LEVEL || host::threads::Current() != bus.Thread()) {
                wrongContext = true;
            }
            if (NT_SUCCESS(s)) {
                completed++;
            }
            // With four initial submissions, completions resubmit 196 times until submitted
            // reaches 200, and the last four completions submit nothing.
            if (submitted < total) {
                Submit(slot);
            }
        });
        // Submission must only queue the transfer; a completion inside bus.Submit would resubmit
        // recursively on the caller's thread.
        EXPECT_EQ(status, STATUS_PENDING);
    }
};

} // namespace

TEST_F(UsbBusThread, TransfersCompleteOnTheBusThreadAtDispatchLevelByTheClock)
{
    Fixture f = fixtures::Uac1Headset();
    auto device = f.Make();
    // Starting at 0xFFFFFF00 leaves 256 frames before the 32-bit counter wraps. The stream starts
    // near 0xFFFFFF05 and runs about 1000 frames, so it crosses zero.
    Bus bus(*device, {}, 0xFFFFFF00);   // the frame counter wraps during the stream

    // Configuration, alternate 1 of the render interface, 48 kHz.
    Bytes config = f.descriptors.configurations[0];
    auto *c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    // Alternate 0 of interfaces 0 to 2. The fourth, zeroed entry ends the list for
    // USBD_CreateConfigurationRequestEx.
    for (LONG i = 0; i < 3; i++) {
        list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, i, 0, -1, -1, -1);
    }
    PURB select = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_EQ(bus.Submit(select, nullptr), STATUS_SUCCESS);
    USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(select);
    std::vector<uint64_t> storage(sizeof(URB) / 8 + 1, 0);
    PURB alt = reinterpret_cast<PURB>(storage.data());
    // Alternate 1 of interface 1, with room for its one pipe, whose handle the stream uses.
    UsbBuildSelectInterfaceRequest(alt, USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(1)), handle, 1, 1);
    ASSERT_EQ(bus.Submit(alt, nullptr), STATUS_SUCCESS);
    // A class endpoint SET_CUR to endpoint 0x01. The three little-endian bytes 0x80 0xBB 0x00 give
    // 0xBB80 = 48000 Hz.
    device->Control({0x22, 0x01, 0x0100, 0x01, 3}, {0x80, 0xBB, 0x00});

    // Frames follow the virtual clock.
    EXPECT_EQ(bus.Frame(), 0xFFFFFF00u);
    // At one frame per millisecond, 3 ms moves the counter from 0xFFFFFF00 to 0xFFFFFF03.
    RunFor(host::Milliseconds(3));
    EXPECT_EQ(bus.Frame(), 0xFFFFFF03u);

    // 200 transfers of 5 ms, four in flight, each resubmitted from its completion.
    Stream stream(bus);
    stream.pipe = alt->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    stream.total = 200;
    // Starting two frames ahead of the current frame keeps the first packet from being late.
    stream.nextStart = bus.Frame() + 2;
    for (int i = 0; i < 4; i++) {
        stream.slots.push_back(std::make_unique<Stream::Slot>());
        stream.Submit(*stream.slots.back());
    }
    EXPECT_EQ(stream.completed, 0u);   // nothing completes inside the submission
    // 200 transfers of 5 ms, plus 10 ms margin for the two-frame lead and the last completions.
    RunFor(host::Milliseconds(200 * 5 + 10));

    EXPECT_EQ(stream.completed, 200u);
    EXPECT_FALSE(stream.wrongContext);
    const IsoSink &sink = device->Sink(0x01);
    EXPECT_EQ(sink.Data(), stream.sent);
    ASSERT_EQ(sink.Packets().size(), 1000u);
    // Packet i is packet i % 5 of transfer i / 5, so it must land at that transfer's start plus
    // its index. For example, packet 7 lands at starts[1] + 2.
    for (uint32_t i = 0; i < 1000; i++) {
        ASSERT_EQ(sink.Packets()[i].when.frame, stream.starts[i / 5] + i % 5);
    }
    // Equal minimum and maximum show the device's fill level never varied while exactly 192 bytes
    // arrived each frame.
    EXPECT_EQ(sink.FifoMin(), 48);
    EXPECT_EQ(sink.FifoMax(), 48);
    // The stream is destroyed before the bus, and completions reference it, so the bus thread is
    // stopped first.
    bus.Stop();
}

TEST_F(UsbBusThread, SleepsWhileOnlyTheDeviceCanMoveAPendingReadAndWakesWhenItDoes)
{
    Fixture f = fixtures::Uac1Headset();
    auto device = f.Make();
    Bus bus(*device);
    Bytes config = f.descriptors.configurations[0];
    auto *c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // Only interface 0 is configured, and its first pipe is the interrupt status pipe. The second,
    // zeroed entry ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_EQ(bus.Submit(select, nullptr), STATUS_SUCCESS);
    USBD_PIPE_HANDLE statusPipe = list[0].Interface->Pipes[0].PipeHandle;
    ExFreePool(select);

    std::vector<uint64_t> storage(sizeof(URB) / 8 + 1, 0);
    PURB read = reinterpret_cast<PURB>(storage.data());
    UCHAR word[2] = {};
    // A two-byte IN read with short transfers allowed; it can only complete when the device
    // reports a change.
    UsbBuildInterruptOrBulkTransferRequest(read, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           statusPipe, word, nullptr, 2,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    bool done = false;
    KIRQL irql = PASSIVE_LEVEL;
    ASSERT_EQ(bus.Submit(read, [&](PURB, NTSTATUS s) {
                  done = NT_SUCCESS(s);
                  irql = KeGetCurrentIrql();
              }),
              STATUS_PENDING);

    RunFor(host::Milliseconds(1000));
    EXPECT_FALSE(done);
    // A deadline of -1 means no timer is armed: the bus does not tick frames while only the device
    // can end the read.
    EXPECT_EQ(host::clock::NextDeadline(), -1);   // no frame timer while nothing can happen

    // -6 * 256 is -6 dB in the 1/256 dB steps of class 1.0 volume. The change raises the device's
    // interrupt, which must wake the sleeping bus.
    device->ChangeAndNotify(2, 2, 1, -6 * 256);
    // Lets the bus thread run the wake-up and the read's completion before the checks.
    Settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(irql, DISPATCH_LEVEL);
    // In a class 1.0 status word, bit 7 of the first byte marks an interrupt pending and the
    // second byte names the originating entity, here 2.
    EXPECT_EQ(word[0], 0x80);
    EXPECT_EQ(word[1], 2);
    bus.Stop();
}

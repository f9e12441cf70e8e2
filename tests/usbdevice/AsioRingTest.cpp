//
// The ring exchange between the owner's mapped ring and a transfer's bytes, driven through the
// device's stream notification as the USB streams send it: the bytes copied, the ring position
// and the header that mirrors it.
//
#include "UsbDeviceFixture.h"

#include "asio/AsioPrivate.h"

#include <cstring>
#include <vector>

namespace {

// Ring size shared by every case; all positions and runs below fall within it.
constexpr ULONG kRingBytes = 256;

// The device's ASIO stream table of one entry, set up as the buffer creation leaves it.
struct AsioRingPeek : public CUsbAudioDevice {
    // Sets up a one-entry stream table pointing at the shared buffer and owner, with the ring
    // right after the header. The position is written to both the state and the header mirror.
    // Each Install must be paired with a Remove, which frees both blocks.
    static void Install(CUsbAudioDevice &device, PVOID shared, PCyclicClientRecord owner, ULONG position)
    {
        // The derived type adds no members, so the cast only gives these static helpers access to
        // the device's protected members.
        AsioRingPeek &d = static_cast<AsioRingPeek &>(device);
        d.m_AsioStreamTable = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioStreamEntry), ASIO_STREAM_TABLE_TAG);
        d.m_AsioStreamState =
            PAsioStreamState(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioStreamState), ASIO_STREAM_STATE_TAG));
        ASSERT_NE(d.m_AsioStreamTable, nullptr);
        ASSERT_NE(d.m_AsioStreamState, nullptr);
        RtlZeroMemory(d.m_AsioStreamTable, sizeof(AsioStreamEntry));
        RtlZeroMemory(d.m_AsioStreamState, sizeof(AsioStreamState));
        d.m_AsioStreamTableCount = 1;
        d.GetAsioStreamTableEntry(0)->SharedBuffer = shared;
        d.GetAsioStreamTableEntry(0)->ClientRecord = owner;
        d.m_AsioStreamState->Ring = PUCHAR(shared) + sizeof(AsioBufferHeader);
        d.m_AsioStreamState->Active = 1;
        d.m_AsioStreamState->DataBytes = kRingBytes;
        d.m_AsioStreamState->RingPosition = position;
        static_cast<AsioBufferHeader *>(shared)->RingPosition = position;
    }
    // Resets the pointers and count as well, so the device sees no stream afterwards.
    static void Remove(CUsbAudioDevice &device)
    {
        AsioRingPeek &d = static_cast<AsioRingPeek &>(device);
        ExFreePoolWithTag(d.m_AsioStreamTable, ASIO_STREAM_TABLE_TAG);
        ExFreePoolWithTag(d.m_AsioStreamState, ASIO_STREAM_STATE_TAG);
        d.m_AsioStreamTable = NULL;
        d.m_AsioStreamState = NULL;
        d.m_AsioStreamTableCount = 0;
    }
    static ULONG Position(CUsbAudioDevice &device)
    {
        return static_cast<AsioRingPeek &>(device).m_AsioStreamState->RingPosition;
    }
    static void Notify(CUsbAudioDevice &device, PCyclicControlMessage message)
    {
        // Calls the device's notification handler directly, as a stream would.
        static_cast<AsioRingPeek &>(device).AsioDispatchNotify(message);
    }
};

class AsioRingTest : public UsbDeviceTest {};

TEST_F(AsioRingTest, AnExchangeCopiesWhatFitsAndMovesThePositionWithItsMirror)
{
    Plug(usbsim::fixtures::Uac1Headset());
    // runs gives the ring offsets copied, in transfer order. A wrap from 224 with 96 bytes copies
    // 32 bytes at 224 and 64 at 0, leaving the position at 64, and 160 + 96 ends at 0. A length of
    // a full ring or more, or an inactive owner, copies nothing and keeps the position.
    struct Case {
        const char *name;
        ULONG position, length;
        bool active;
        ULONG newPosition;
        std::vector<std::pair<ULONG, ULONG>> runs;   // ring offset and bytes, in transfer order
    } const cases[] = {
        {"as long as the ring", 64, kRingBytes, true, 64, {}},
        {"longer than the ring", 64, kRingBytes + 64, true, 64, {}},
        {"a wrap", kRingBytes - 32, 96, true, 64, {{kRingBytes - 32, 32}, {0, 64}}},
        {"within the ring", 32, 96, true, 128, {{32, 96}}},
        {"up to the ring's end", kRingBytes - 96, 96, true, 0, {{kRingBytes - 96, 96}}},
        {"an inactive record", kRingBytes - 32, 96, false, kRingBytes - 32, {}},
    };
    for (const Case &c : cases) {
        // Render copies from the ring into the transfer; capture copies from the transfer into the
        // ring.
        for (bool render : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (render ? ", render fill" : ", capture data"));
            // The ring 64-byte aligned after its header; ring bytes i + 1, transfer bytes 0x80 | i.
            alignas(64) static UCHAR shared[64 + kRingBytes];
            // The header sits just before shared + 64, so the ring starts 64-byte aligned. This
            // requires the header to fit within 64 bytes.
            PUCHAR base = shared + 64 - sizeof(AsioBufferHeader);
            PUCHAR ring = base + sizeof(AsioBufferHeader);
            // The buffer is static and reused, so it is reset on each pass. Ring bytes start at 1
            // and transfer bytes carry 0x80, so a copy in either direction shows up in the
            // comparison.
            RtlZeroMemory(shared, sizeof(shared));
            for (ULONG i = 0; i < kRingBytes; i++) {
                ring[i] = UCHAR(i + 1);
            }
            std::vector<UCHAR> transfer(c.length);
            for (ULONG i = 0; i < c.length; i++) {
                transfer[i] = UCHAR(0x80 | i);
            }
            const std::vector<UCHAR> ringBefore(ring, ring + kRingBytes), transferBefore = transfer;

            CyclicClientRecord owner = {};
            owner.Active = c.active;
            AsioRingPeek::Install(Device(), base, &owner, c.position);
            CyclicControlMessage message = {};
            message.Owner = &owner;
            message.Code = render ? CYCLIC_NOTIFY_RENDER_FILL : CYCLIC_NOTIFY_CAPTURE_DATA;
            message.Data.Buffer.Buffer = transfer.data();
            message.Data.Buffer.Length = c.length;
            AsioRingPeek::Notify(Device(), &message);

            // Expected contents are the untouched snapshots, with only the listed runs changed.
            std::vector<UCHAR> ringAfter = ringBefore, transferAfter = transferBefore;
            ULONG at = 0;
            for (const auto &run : c.runs) {
                for (ULONG i = 0; i < run.second; i++, at++) {
                    if (render) {
                        transferAfter[at] = ringBefore[run.first + i];
                    } else {
                        ringAfter[run.first + i] = transferBefore[at];
                    }
                }
            }
            EXPECT_EQ(std::vector<UCHAR>(ring, ring + kRingBytes), ringAfter);
            EXPECT_EQ(transfer, transferAfter);
            // The device state and the header mirror must both hold the new position.
            EXPECT_EQ(AsioRingPeek::Position(Device()), c.newPosition);
            EXPECT_EQ(reinterpret_cast<AsioBufferHeader *>(base)->RingPosition, c.newPosition);
            AsioRingPeek::Remove(Device());
        }
    }
}

} // namespace

//
// TransferFixture: streams that move audio on a simulated device, with clients that speak the
// simulation's counter pattern: a render client fills every buffer with it, a capture client
// checks every byte it receives against it as the bytes pass.
//
#pragma once

#include "StreamFixture.h"

#include <sim/usb/IsoStreams.h>

// The simulation's view of a stream format.
usbsim::StreamFormat SimFormat(const WAVEFORMATEXTENSIBLE &format);

// Fills each code-3 buffer of the owner with the next bytes of the counter pattern.
struct PatternRenderer {
    explicit PatternRenderer(const usbsim::StreamFormat &f = {}) : format(f) {}
    usbsim::StreamFormat format;
    uint64_t bytes = 0;
    ULONG fills = 0;
    void operator()(PCyclicControlMessage message);
};

// Checks each code-4 block against the counter pattern and each code 1 against the blocks
// before it.
struct PatternCapturer {
    explicit PatternCapturer(const usbsim::StreamFormat &f = {}) : format(f) {}
    usbsim::StreamFormat format;
    bool keep = true;               // keep the bytes and the message sequence
    uint64_t bytes = 0;             // received in code-4 messages
    uint64_t mismatches = 0;        // bytes that differ from the pattern at their place
    uint64_t firstMismatch = 0;
    uint64_t positionErrors = 0;    // code 1 that does not report the blocks since the last one
    uint64_t positions = 0;
    uint64_t pendingBlocks = 0;
    std::vector<uint8_t> data;
    std::vector<std::string> events;   // "4:<length>", "1:<bytes>"
    void operator()(PCyclicControlMessage message);
};

// One isochronous request as the bus saw it.
struct IsoRequest {
    ULONG startFrame;
    ULONG flags;
    ULONG transferLength;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
    std::vector<uint8_t> dataOut;
};

// The frames of each packet of a render request, from its offsets.
std::vector<ULONG> PacketFrames(const IsoRequest &request, ULONG blockAlign);

// The worker's lines: the first when it starts a recovery, the status one when it ends it.
extern const char kRecoveryFirstLine[];
std::string RecoveryStatusLine(NTSTATUS status);
size_t CountLines(const std::vector<std::string> &lines, const std::string &line);

// A class 1.0 device with one capture interface (1) of one 16-bit alternate setting.
usbsim::Fixture CaptureOnlyDevice(uint8_t channels, uint32_t rate, uint16_t maxPacket, bool highSpeed);

class TransferTest : public StreamTest {
protected:
    // Registers the client, attaches it and starts it two frames after the current one; the
    // start frame given.
    template <class S>
    ULONG StartStreaming(S *stream, TestClient &client, const WAVEFORMATEXTENSIBLE &format, ULONG milliseconds,
                         ULONG transfers, ULONG priority = CLIENT_PRIORITY_WAVE)
    {
        EXPECT_EQ(Register(stream, client, priority, format, milliseconds, transfers), STATUS_SUCCESS);
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(stream->AttachClient(client.Handle(), &ms, &frame), STATUS_SUCCESS);
        EXPECT_EQ(stream->StartClient(client.Handle(), frame + 2, &ms, nullptr), STATUS_SUCCESS);
        return frame + 2;
    }

    // The isochronous requests the bus has seen.
    std::vector<IsoRequest> IsoRequests();
};

//
// TransferFixture: pattern clients and the bus's isochronous requests.
//
#include "TransferFixture.h"

#include <sim/usb/DescriptorBuilder.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Bridges the client messages and the simulation's counter pattern, and reads back the isochronous
// requests the bus recorded. PatternRenderer and PatternCapturer each keep a running byte count,
// so every message continues the pattern where the previous one ended. The capturer also sums
// block lengths in pendingBlocks until a position message arrives; that message must report the
// sum, and then the sum resets. IsoRequests parses each recorded URB into a header and its packet
// descriptors, and PacketFrames turns those packet offsets into frame counts.
usbsim::StreamFormat SimFormat(const WAVEFORMATEXTENSIBLE &format)
{
    usbsim::StreamFormat f;
    f.rate = format.Format.nSamplesPerSec;
    f.blockAlign = format.Format.nBlockAlign;
    f.channels = uint8_t(format.Format.nChannels);
    // Bytes per sample, by integer division: 16 bits gives 2 and 24 gives 3.
    f.subframe = uint8_t(format.Format.wBitsPerSample / 8);
    return f;
}

void PatternRenderer::operator()(PCyclicControlMessage message)
{
    if (message->Code != CYCLIC_NOTIFY_RENDER_FILL) {
        return;
    }
    auto *buffer = static_cast<uint8_t *>(message->Data.Buffer.Buffer);
    for (ULONG i = 0; i < message->Data.Buffer.Length; i++) {
        // The index is the absolute stream byte, so each fill picks up the pattern exactly where
        // the previous fill stopped.
        buffer[i] = usbsim::PatternByte(format, bytes + i);
    }
    bytes += message->Data.Buffer.Length;
    fills++;
}

void PatternCapturer::operator()(PCyclicControlMessage message)
{
    if (message->Code == CYCLIC_NOTIFY_CAPTURE_DATA) {
        const auto *buffer = static_cast<const uint8_t *>(message->Data.Buffer.Buffer);
        ULONG length = message->Data.Buffer.Length;
        for (ULONG i = 0; i < length; i++) {
            // The post-increment sets firstMismatch only for the first mismatch ever seen;
            // mismatches are counted whether or not keep is set.
            if (buffer[i] != usbsim::PatternByte(format, bytes + i) && mismatches++ == 0) {
                firstMismatch = bytes + i;
            }
        }
        if (keep) {
            data.insert(data.end(), buffer, buffer + length);
            events.push_back("4:" + std::to_string(length));
        }
        bytes += length;
        pendingBlocks += length;
    } else if (message->Code == CYCLIC_NOTIFY_POSITION) {
        // A position must equal the sum of the blocks since the previous position; blocks of 192
        // and 384 must be followed by 576.
        if (message->Data.Position.Bytes != pendingBlocks) {
            positionErrors++;
        }
        if (keep) {
            events.push_back("1:" + std::to_string(message->Data.Position.Bytes));
        }
        pendingBlocks = 0;
        positions++;
    }
}

std::vector<ULONG> PacketFrames(const IsoRequest &request, ULONG blockAlign)
{
    std::vector<ULONG> frames;
    for (size_t i = 0; i < request.packets.size(); i++) {
        // Each packet runs to the next packet's offset, and the last one runs to transferLength.
        // Offsets 0 and 192, a length of 384 and a blockAlign of 4 give 48 and 48 frames.
        ULONG end = i + 1 < request.packets.size() ? request.packets[i + 1].Offset : request.transferLength;
        frames.push_back((end - request.packets[i].Offset) / blockAlign);
    }
    return frames;
}

const char kRecoveryFirstLine[] = "Error_ErrorOccur, m_StreamState = 2\n";

std::string RecoveryStatusLine(NTSTATUS status)
{
    char text[64];
    // The status is cast to unsigned so that %x prints its bit pattern.
    snprintf(text, sizeof(text), "Error_ErrorOccur ntStatus = %x\n", (unsigned)status);
    return text;
}

size_t CountLines(const std::vector<std::string> &lines, const std::string &line)
{
    return std::count(lines.begin(), lines.end(), line);
}

usbsim::Fixture CaptureOnlyDevice(uint8_t channels, uint32_t rate, uint16_t maxPacket, bool highSpeed)
{
    usbsim::ConfigBuilder c;
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_MICROPHONE, channels, channels == 1 ? 0x0000 : 0x0003)
        .Uac1OutputTerminal(2, USB_AUDIO_TERMINAL_USB_STREAMING, 1)
        .Interface(1, 0, 1, 2, 0)
        .Interface(1, 1, 1, 2, 0)
        .Uac1AsGeneral(2, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(channels, 2, 16, {rate})
        .AudioEndpoint(0x81, 0x05, maxPacket, 1)
        .Uac1CsEndpoint(0x01);
    usbsim::DeviceDescriptors descriptors =
        usbsim::DeviceBuilder(0x1234, 0x0002).HighSpeed(highSpeed).Build(c);
    return {"capture-only", descriptors, nullptr, {}, nullptr};
}

std::vector<IsoRequest> TransferTest::IsoRequests()
{
    std::vector<IsoRequest> requests;
    for (const host::usb::UrbRecord &r : UrbsOf(URB_FUNCTION_ISOCH_TRANSFER)) {
        std::vector<uint8_t> bytes(r.urb);
        // Pads a short record to the header's size so the memcpy below stays in bounds; the
        // missing bytes read as zero.
        bytes.resize(std::max(bytes.size(), sizeof(struct _URB_ISOCH_TRANSFER)));
        struct _URB_ISOCH_TRANSFER header;
        memcpy(&header, bytes.data(), sizeof(header));
        IsoRequest request{header.StartFrame, header.TransferFlags, header.TransferBufferLength, {}, r.dataOut};
        size_t offset = FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket);
        // Stops at NumberOfPackets or at the last descriptor that lies wholly inside the recorded
        // bytes, whichever comes first.
        for (ULONG i = 0; i < header.NumberOfPackets &&
                          offset + (i + 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR) <= r.urb.size();
             i++) {
            USBD_ISO_PACKET_DESCRIPTOR packet;
            memcpy(&packet, r.urb.data() + offset + i * sizeof(packet), sizeof(packet));
            request.packets.push_back(packet);
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

//
// Uac2StreamFixture: the class 2.0 streams built as the AudioStreaming parser will build them, on
// the simulated class 2.0 DAC, with a test audio function that holds the DAC's clock source 41
// and its clock node. The audio function is the USB device object itself, whose entity list the
// clock node joins (it has no function of its own here).
//
// The DAC: AudioControl at interface 0, render at interface 1 (alternates 1: 16-bit, 2: 24-bit,
// 3: DSD; data endpoint 0x01, feedback endpoint 0x81), capture at interface 2 (alternate 1,
// 16-bit mono, endpoint 0x82).
//
#pragma once

#include "TransferFixture.h"

#include "usb/units/Uac2ClockSource.h"

#include <string>
#include <vector>

constexpr UCHAR kDacRender = 1, kDacCapture = 2;
constexpr UCHAR kDacRenderEndpoint = 0x01, kDacFeedbackEndpoint = 0x81, kDacCaptureEndpoint = 0x82;
constexpr UCHAR kDacClock = 41;

// The stream's own fields, beside those of every stream.
class Uac2Render : public TestStream<CUac2RenderStream> {
public:
    using TestStream<CUac2RenderStream>::TestStream;
    ULONG FeedbackPackets() const { return m_FeedbackPackets; }
    ULONG FeedbackPacketBytes() const { return m_FeedbackPacketBytes; }
    PUSBD_PIPE_INFORMATION Feedback() { return FeedbackPipe(); }
    ULONG FeedbackTransfersAllocated() const
    {
        ULONG count = 0;
        for (PUsbTransfer transfer : m_FeedbackFreeSlots) {
            count += transfer != nullptr;
        }
        return count;
    }
};
class Uac2Capture : public TestStream<CUac2CaptureStream> {
public:
    using TestStream<CUac2CaptureStream>::TestStream;
    const UCHAR *Ring() const { return m_CaptureRing; }
};

// 24 valid bits in 32-bit containers, as the DAC's alternate 2 carries them.
WAVEFORMATEXTENSIBLE Pcm24In32(WORD channels, DWORD rate);

// The DAC's formats: render alternate 1 at 16 bits and alternate 2 at 24 bits, stereo, at every
// rate given; capture alternate 1, mono 16-bit.
std::vector<StreamFormat> DacRenderFormats(std::vector<DWORD> rates = {44100, 48000, 88200, 96000, 176400, 192000});
std::vector<StreamFormat> DacCaptureFormats(std::vector<DWORD> rates = {8000, 44100, 48000});

// The smallest feedback value of the bus speed's format (10.14 per frame at full speed, 16.16 per
// microframe at high speed) that reads hz Hz.
uint32_t FeedbackValueFor(bool highSpeed, uint32_t hz);

class Uac2StreamTest : public TransferTest {
protected:
    void TearDown() override;

    // Plugs the DAC in, starts its USB part and builds clock source 41 with its clock node.
    void StartDac(const usbsim::Fixture &fixture);
    void StartDac(const usbsim::fixtures::Uac2DacOptions &options = {}) { StartDac(usbsim::fixtures::Uac2Dac(options)); }
    // Releases the streams and the clock, and unplugs.
    void Finish();

    // The id of the clock node in the audio function's entity list.
    ULONG ClockNode() const { return m_clockNode; }

    // A stream built as the parser builds it, for the clock entity given (the clock node when
    // none); released with the others.
    template <class S>
    S *MakeUac2Stream(ULONG capture, ULONG interfaceNumber, const std::vector<StreamFormat> &formats,
                      std::optional<ULONG> clockEntity = std::nullopt)
    {
        S *stream = new (NonPagedPoolNx, kStreamTag) S(nullptr, interfaceNumber, 1, clockEntity.value_or(m_clockNode));
        EXPECT_NE(stream, nullptr);
        stream->AddRef();
        EXPECT_EQ(stream->InitializeStream(capture, AudioFunction()), STATUS_SUCCESS);
        for (const StreamFormat &f : formats) {
            EXPECT_EQ(stream->AddStreamFormat(&f.format, f.alternateSetting), STATUS_SUCCESS);
        }
        EXPECT_EQ(stream->AllocateBuffers(), STATUS_SUCCESS);
        Adopt(stream);
        return stream;
    }

    // The device's requests since the last ClearLog that matter to a stream, in order: "alt N"
    // (SET_INTERFACE of the interface), "clock b0 b1 b2 b3" (SET CUR of clock 41's frequency),
    // "rate EP ..." (an endpoint's sampling frequency).
    std::vector<std::string> Requests(UCHAR interfaceNumber);

    // The isochronous requests on the data pipe (TransferFlags 0) and on the feedback pipe (IN,
    // short OK, ASAP), each in the order the bus saw them, and their order ("D" or "F").
    std::vector<IsoRequest> DataRequests();
    std::vector<IsoRequest> FeedbackRequests();
    std::string RequestOrder();

private:
    CUac2ClockSource *m_clock = nullptr;
    ULONG m_clockNode = 0;
};

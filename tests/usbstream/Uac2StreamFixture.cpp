//
// Uac2StreamFixture: the DAC, its clock source and the class 2.0 streams.
//
#include "Uac2StreamFixture.h"

#include <cstdio>

namespace {

// Clock source 41: internal programmable, frequency control read-write, validity readable.
const std::vector<UCHAR> kClockDescriptor{0x08, 0x24, 0x0A, kDacClock, 0x03, 0x07, 0x00, 0x00};

// TransferFlags that mark a feedback request. FeedbackRequests and RequestOrder compare against
// this exact value, so a request with one flag more or one flag less counts as neither feedback
// nor data.
constexpr ULONG kFeedbackFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;

} // namespace

// Keeps the container that Pcm builds for 32 bits and lowers only the valid bits to 24.
WAVEFORMATEXTENSIBLE Pcm24In32(WORD channels, DWORD rate)
{
    WAVEFORMATEXTENSIBLE f = Pcm(channels, rate, 32);
    f.Samples.wValidBitsPerSample = 24;
    return f;
}

// Gives two entries per rate, 16-bit on alternate 1 and then 24-in-32 on alternate 2, so the six
// default rates give twelve formats.
std::vector<StreamFormat> DacRenderFormats(std::vector<DWORD> rates)
{
    std::vector<StreamFormat> formats;
    for (DWORD rate : rates) {
        formats.push_back({Pcm(2, rate, 16), 1});
        formats.push_back({Pcm24In32(2, rate), 2});
    }
    return formats;
}

// Gives one mono 16-bit format on alternate 1 for each rate.
std::vector<StreamFormat> DacCaptureFormats(std::vector<DWORD> rates)
{
    std::vector<StreamFormat> formats;
    for (DWORD rate : rates) {
        formats.push_back({Pcm(1, rate, 16), 1});
    }
    return formats;
}

uint32_t FeedbackValueFor(bool highSpeed, uint32_t hz)
{
    // Rounds up. High speed scales hz by 65536/8000 per microframe and full speed by 16384/1000
    // per frame, so 48000 Hz gives exactly 393216 and 786432, while 1 Hz at high speed gives
    // (65536 + 7999) / 8000 = 9. The product is taken in 64 bits because 192000 * 65536 does not
    // fit in 32.
    return highSpeed ? uint32_t((uint64_t(hz) * 65536 + 7999) / 8000) : uint32_t((uint64_t(hz) * 16384 + 999) / 1000);
}

void Uac2StreamTest::StartDac(const usbsim::Fixture &fixture)
{
    Start(fixture);
    m_clock = new (NonPagedPoolNx, kStreamTag) CUac2ClockSource(nullptr, kDacClock);
    ASSERT_NE(m_clock, nullptr);
    m_clock->AddRef();
    // The entity count taken before the clock source initializes becomes the clock node id, and
    // the assert below shows that initialization adds exactly one entity.
    m_clockNode = Device().GetEntityCount();
    // Device() is passed as the audio function, so the clock node joins the device's own entity
    // list.
    ASSERT_EQ(m_clock->InitFromDescriptor(PVOID(kClockDescriptor.data()),
                                          PUNKNOWN(static_cast<IAudioFunction *>(&Device())), &Device()),
              STATUS_SUCCESS);
    ASSERT_EQ(Device().GetEntityCount(), m_clockNode + 1);
    // Clears both logs so that Requests and the isochronous lists hold only what the streams send
    // later, not the setup traffic.
    Model().ClearLog();
    Controller().ClearLog();
}

// Unplugs after the release, so a test can loop and call StartDac again. m_clock is reset, so a
// later TearDown releases nothing twice.
void Uac2StreamTest::Finish()
{
    ReleaseStreams();
    if (m_clock) {
        m_clock->Release();
        m_clock = nullptr;
    }
    Unplug();
}

void Uac2StreamTest::TearDown()
{
    // Releases the same objects as Finish but leaves the unplugging to TransferTest::TearDown.
    ReleaseStreams();
    if (m_clock) {
        m_clock->Release();
        m_clock = nullptr;
    }
    TransferTest::TearDown();
}

std::vector<std::string> Uac2StreamTest::Requests(UCHAR interfaceNumber)
{
    std::vector<std::string> requests;
    for (const usbsim::RequestRecord &r : Model().Log()) {
        const host::usb::SetupPacket &s = r.setup;
        char text[64];
        int n = 0;
        // 0x01 is a standard request to an interface. This branch leaves n at 0, so no data bytes
        // follow "alt N".
        if (s.bmRequestType == 0x01 && s.bRequest == USB_REQUEST_SET_INTERFACE && s.wIndex == interfaceNumber) {
            snprintf(text, sizeof(text), "alt %u", unsigned(s.wValue));
        } else if (s.bmRequestType == 0x21 && s.bRequest == USB_AUDIO2_REQUEST_CUR && s.wValue == 0x0100 &&
                   s.wIndex == (kDacClock << 8)) {
            // 0x21 is a class request to an interface. wValue 0x0100 with clock 41 in the high
            // byte of wIndex selects the clock frequency, and its bytes follow, so 48000 Hz prints
            // as "clock 80 BB 00 00".
            n = snprintf(text, sizeof(text), "clock");
        } else if (s.bmRequestType == 0x22) {
            // 0x22 is a class request to an endpoint, labeled with the endpoint address taken from
            // wIndex.
            n = snprintf(text, sizeof(text), "rate %02X", unsigned(s.wIndex));
        } else {
            continue;
        }
        // n is positive only for the clock and rate branches, so only those lines get the
        // request's data bytes.
        if (n > 0) {
            for (uint8_t b : r.out) {
                n += snprintf(text + n, sizeof(text) - n, " %02X", b);
            }
        }
        requests.push_back(text);
    }
    return requests;
}

std::vector<IsoRequest> Uac2StreamTest::DataRequests()
{
    std::vector<IsoRequest> data;
    for (IsoRequest &r : IsoRequests()) {
        // Data requests are exactly those with TransferFlags 0.
        if (r.flags == 0) {
            data.push_back(std::move(r));
        }
    }
    return data;
}

std::vector<IsoRequest> Uac2StreamTest::FeedbackRequests()
{
    std::vector<IsoRequest> feedback;
    for (IsoRequest &r : IsoRequests()) {
        if (r.flags == kFeedbackFlags) {
            feedback.push_back(std::move(r));
        }
    }
    return feedback;
}

std::string Uac2StreamTest::RequestOrder()
{
    std::string order;
    for (const IsoRequest &r : IsoRequests()) {
        // Any other flag combination shows as '?', which makes a stray request visible in the
        // order string.
        order += r.flags == 0 ? 'D' : r.flags == kFeedbackFlags ? 'F' : '?';
    }
    return order;
}

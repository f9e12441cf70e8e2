/*
 * Builds simulated USB audio devices for tests and hands each one out as a Fixture. A Fixture
 * holds descriptors, an optional configure callback, a policy and an optional factory, and Make
 * turns it into a device. Synthetic fixtures come from ConfigBuilder and DeviceBuilder: a class
 * 1.0 headset and a class 2.0 DAC built from option structs, plus Variation structs that insert or
 * swap descriptors. Malformed derives broken twins in four ways: variations, raw descriptors, byte
 * patches at offsets found by FindDescriptor, and state changes applied after the device's own
 * configure. Real loads descriptor files from disk, and string 0x50 carries most synthetic
 * fixtures' identification text.
 */
#include "Fixtures.h"
#include "DescriptorBuilder.h"

#include <config/BuildConfig.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace usbsim {

// The factory, when present, picks the device type, and otherwise a plain SimUacDevice is built
// from the descriptors and policy. configure runs only after construction, so it can reach
// terminals, clocks and cells the device has set up from its descriptors.
std::unique_ptr<SimUacDevice> Fixture::Make() const
{
    auto device = factory ? factory(descriptors, policy) : std::make_unique<SimUacDevice>(descriptors, policy);
    if (configure) {
        configure(*device);
    }
    return device;
}

namespace fixtures {

// Identification text for string 0x50 of the generic fixtures, also given to any fixture by
// IdentifiedTwin.
const std::u16string GenericIdString = u"GENERIC USB AUDIO";

namespace {

// Every synthetic fixture shares this vendor ID and differs only in product ID.
constexpr uint16_t kVendor = BuildConfig::MakerVendorId;

// Pin configurations: colour in bits 12-15, connection type 1, geometric location 1.
constexpr uint32_t kPinGreen = 0x01014010;
constexpr uint32_t kPinPink = 0x01019000;
constexpr uint32_t kPinOrange = 0x01016010;
constexpr uint32_t kPinBlack = 0x01011010;
constexpr uint32_t kPinGrey = 0x01012010;

// Offset of the nth descriptor of a type (and class-specific subtype) in a configuration.
size_t FindDescriptor(const Bytes &c, uint8_t type, int subtype = -1, int nth = 0)
{
    // Walks descriptor by descriptor using each bLength. A length below 2 stops the walk, which
    // would otherwise loop forever on a zero length. The subtype byte is compared only when it
    // lies inside the buffer. With type 0x24, subtype 0x03 and nth 1 in the headset, the first
    // output terminal (OT 3) uses up nth 0, so OT 6 is returned.
    for (size_t p = 0; p + 2 <= c.size() && c[p] >= 2; p += c[p]) {
        if (c[p + 1] == type && (subtype < 0 || (p + 2 < c.size() && c[p + 2] == subtype))) {
            if (nth-- == 0) {
                return p;
            }
        }
    }
    // Failing here stops a byte patch from landing at an arbitrary offset when a layout changes.
    throw std::logic_error("fixture descriptor not found");
}

// Knobs for headset twins; a default-constructed value yields the ordinary headset.
struct Uac1Variation {
    std::function<void(ConfigBuilder &)> extraControl;   // appended after the last unit
    // Drops all six terminals and feature units, so the AudioControl interface holds the header
    // alone.
    bool headerOnly = false;
    uint32_t masterControls = 0x01;                      // FU 2 master
    uint16_t outputType = USB_AUDIO_TERMINAL_HEADPHONES; // OT 3
    // bTerminalLink of the render AS_GENERAL descriptors. Its default of 1 names IT 1, while
    // Malformed sets 2 so the link points at a feature unit.
    uint8_t renderLink = 1;
    // Class descriptors of render alternate 1 (AS_GENERAL and FORMAT_TYPE).
    std::function<void(ConfigBuilder &)> renderFormat;
};

// With shiftedInterfaces, vendor interfaces 0 and 4 are inserted, so AudioControl, render and
// capture move from 0, 1, 2 to 2, 3, 5. The header's interface list follows those numbers.
ConfigBuilder Uac1HeadsetConfig(const Uac1HeadsetOptions &o, const Uac1Variation &v = {})
{
    const uint8_t ac = o.shiftedInterfaces ? 2 : 0;
    const uint8_t render = o.shiftedInterfaces ? 3 : 1;
    const uint8_t capture = o.shiftedInterfaces ? 5 : 2;
    // The data interval option applies only at high speed; full-speed endpoints always use 1.
    const uint8_t interval = o.highSpeed ? o.dataInterval : 1;

    ConfigBuilder c;
    if (o.shiftedInterfaces) {
        c.Interface(0, 0, 0xFF, 0, 0);
    }
    c.Interface(ac, 0, 1, 1, 0).Uac1Header({render, capture});
    if (!v.headerOnly) {
        // The render path runs IT 1 (USB streaming, stereo) to FU 2 to OT 3, and the capture path
        // runs IT 4 (microphone, mono) to FU 5 to OT 6 (USB streaming). FU 2 uses 1-byte bitmaps
        // (master plus two channels), and FU 5 uses 2-byte bitmaps (master plus one channel).
        c.Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
            .Uac1FeatureUnit(2, 1, 1, {v.masterControls, 0x02, 0x02})
            .Uac1OutputTerminal(3, v.outputType, 2)
            .Uac1InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0x0000)
            .Uac1FeatureUnit(5, 4, 2, {0x0243, 0x0000})
            .Uac1OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 5);
    }
    // Added after the last unit but before the status endpoint, so extra units still land inside
    // the AudioControl interface.
    if (v.extraControl) {
        v.extraControl(c);
    }
    // The status interrupt endpoint exists only with a nonzero packet size; it polls with interval
    // 8 at high speed and 16 at full speed.
    if (o.statusPacketSize != 0) {
        c.Endpoint(0x83, 0x03, o.statusPacketSize, o.highSpeed ? 8 : 16);
    }

    c.Interface(render, 0, 1, 2, 0).Interface(render, 1, 1, 2, 0);
    if (v.renderFormat) {
        v.renderFormat(c);
    } else {
        c.Uac1AsGeneral(v.renderLink, USB_AUDIO_FORMAT_TAG_PCM)
            .Uac1FormatTypeI(2, 2, 16, {44100, 48000});
    }
    // The packet sizes allow one sample frame more than a millisecond of 48 kHz: 49 × 2 channels ×
    // 2 bytes = 196 here, and 49 × 2 × 3 = 294 for the 24-bit alternate.
    c.AudioEndpoint(0x01, 0x09, 196, interval).Uac1CsEndpoint(0x01);
    c.Interface(render, 2, 1, 2, 0).Uac1AsGeneral(v.renderLink, USB_AUDIO_FORMAT_TAG_PCM);
    // Alternate 2 carries 24-bit samples in 3-byte subframes, at 44.1 kHz as well only when
    // render24At44100 is set.
    if (o.render24At44100) {
        c.Uac1FormatTypeI(2, 3, 24, {44100, 48000});
    } else {
        c.Uac1FormatTypeI(2, 3, 24, {48000});
    }
    c.AudioEndpoint(0x01, 0x09, 294, interval)
        .Uac1CsEndpoint(0x01);

    if (o.shiftedInterfaces) {
        c.Interface(4, 0, 0xFF, 0, 0);
    }
    // Mono 16-bit capture on asynchronous endpoint 0x82, sized 49 × 2 = 98 bytes. Its class
    // endpoint announces a sampling-frequency control only when captureRateControl is set.
    c.Interface(capture, 0, 1, 2, 0)
        .Interface(capture, 1, 1, 2, 0)
        .Uac1AsGeneral(6, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(1, 2, 16, {48000})
        .AudioEndpoint(0x82, 0x05, 98, interval)
        .Uac1CsEndpoint(o.captureRateControl ? 0x01 : 0x00);
    return c;
}

// Gives OT 3 a stereo jack (mask 0x3) and the microphone IT 4 a mono jack (mask 0x1), and marks
// every channel of each as connected.
void ConfigureUac1Headset(SimUacDevice &d)
{
    if (!d.HasTerminal(3) || !d.HasTerminal(4)) {
        return;   // a malformed twin without the terminals
    }
    TerminalCell &mic = d.Terminal(4);
    mic.jacks[mic.type] = {{0x1, kPinPink}};
    mic.connected[mic.type] = 0x1;
    TerminalCell &out = d.Terminal(3);
    out.jacks[out.type] = {{0x3, kPinGreen}};
    out.connected[out.type] = 0x3;
}

// An empty idString leaves out string 0x50 entirely, which is how NoIdString builds its devices.
// The product text keeps its trailing spaces.
Fixture Uac1Fixture(const std::string &name, const Uac1HeadsetOptions &o,
                    const Uac1Variation &v = {}, std::u16string idString = GenericIdString)
{
    DeviceBuilder b(kVendor, o.productId);
    b.HighSpeed(o.highSpeed).Manufacturer(u"Maker").Product(u"USB Headset  ");
    if (!idString.empty()) {
        b.String(0x50, idString);
    }
    return {name, b.Build(Uac1HeadsetConfig(o, v)), ConfigureUac1Headset, {}, nullptr};
}

} // namespace

Fixture Uac1Headset(const Uac1HeadsetOptions &options)
{
    return Uac1Fixture("uac1-headset", options);
}

// Same headset, with 24-bit render also offered at 44.1 kHz.
Fixture Uac1Headset44k24()
{
    Uac1HeadsetOptions o;
    o.render24At44100 = true;
    return Uac1Fixture("uac1-headset-44k-24", o);
}

// Default headset whose render alternate 1 gets the given AS_GENERAL and format descriptors
// instead of the stereo 16-bit ones.
Fixture Uac1RenderFormatTwin(const std::string &name, std::function<void(ConfigBuilder &)> renderFormat)
{
    Uac1Variation v;
    v.renderFormat = std::move(renderFormat);
    return Uac1Fixture(name, {}, v);
}

// Continuous range from 4990 to 55010 Hz with 20-bit samples in 3-byte subframes.
Fixture Uac1Continuous20Bit()
{
    return Uac1RenderFormatTwin("uac1-continuous-20-bit", [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeIContinuous(2, 3, 20, 4990, 55010);
    });
}

// Render sends 8 channels (config 0x063F) through FU 2, which has a master and eight channels, to
// speaker OT 3. For capture, mic IT 4 and line IT 6 go through FU 5 and FU 7 into mixer 8, and
// selector 9 picks FU 5, FU 7 or the mixer before FU 10 and streaming OT 11. Interface 3 carries
// IT 12 to S/PDIF OT 13. The 8-channel packet is 49 × 16 = 784 bytes.
Fixture Uac1MixSel71(bool captureRateControl)
{
    ConfigBuilder c;
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1, 2, 3})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 8, 0x063F)
        .Uac1FeatureUnit(2, 1, 1, {0x1D, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02})
        .Uac1OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 2)
        .Uac1InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 2, 0x0003)
        .Uac1FeatureUnit(5, 4, 2, {0x0003, 0x0000, 0x0000})
        .Uac1InputTerminal(6, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 2, 0x0003)
        .Uac1FeatureUnit(7, 6, 1, {0x03, 0x00, 0x00})
        .Uac1Mixer(8, {5, 7}, 2, 0x0003, {0xFF})
        .Uac1Selector(9, {5, 7, 8})
        .Uac1FeatureUnit(10, 9, 1, {0x01, 0x00, 0x00})
        .Uac1OutputTerminal(11, USB_AUDIO_TERMINAL_USB_STREAMING, 10)
        .Uac1InputTerminal(12, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
        .Uac1OutputTerminal(13, USB_AUDIO_TERMINAL_SPDIF_INTERFACE, 12)
        .Endpoint(0x84, 0x03, 2, 16)
        .Interface(1, 0, 1, 2, 0)
        .Interface(1, 1, 1, 2, 0)
        .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(8, 2, 16, {44100, 48000})
        .AudioEndpoint(0x01, 0x09, 784, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(1, 2, 1, 2, 0)
        .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeIContinuous(2, 2, 16, 44100, 47000)
        .AudioEndpoint(0x01, 0x09, 196, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(2, 0, 1, 2, 0)
        .Interface(2, 1, 1, 2, 0)
        .Uac1AsGeneral(11, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {48000})
        .AudioEndpoint(0x82, 0x05, 196, 1)
        .Uac1CsEndpoint(captureRateControl ? 0x01 : 0x00)
        .Interface(3, 0, 1, 2, 0)
        .Interface(3, 1, 1, 2, 0)
        .Uac1AsGeneral(12, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {48000})
        .AudioEndpoint(0x03, 0x09, 196, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(3, 2, 1, 2, 0)
        .Uac1AsGeneral(12, USB_AUDIO_FORMAT_TAG_IEC1937_AC3)
        .Uac1FormatTypeIII(2, 2, 16, {44100, 48000})
        .AudioEndpoint(0x03, 0x09, 196, 1)
        .Uac1CsEndpoint(0x01);

    DeviceDescriptors descriptors = DeviceBuilder(kVendor, 0x1002)
                          .Manufacturer(u"Maker")
                          .Product(u"USB 7.1 Audio")
                          .String(0x50, GenericIdString)
                          .Build(c);
    // OT 3 reports two terminal types. As a speaker it has four stereo jack pairs covering channel
    // masks 0x03 to 0xC0, all connected (0xFF); as headphones it has one stereo jack.
    auto configure = [](SimUacDevice &d) {
        TerminalCell &out = d.Terminal(3);
        out.types = {USB_AUDIO_TERMINAL_SPEAKER, USB_AUDIO_TERMINAL_HEADPHONES};
        out.jacks[USB_AUDIO_TERMINAL_SPEAKER] = {
            {0x03, kPinGreen}, {0x0C, kPinOrange}, {0x30, kPinBlack}, {0xC0, kPinGrey}};
        out.jacks[USB_AUDIO_TERMINAL_HEADPHONES] = {{0x03, kPinGreen}};
        out.connected[USB_AUDIO_TERMINAL_SPEAKER] = 0xFF;
        out.connected[USB_AUDIO_TERMINAL_HEADPHONES] = 0x03;
        TerminalCell &mic = d.Terminal(4);
        mic.jacks[mic.type] = {{0x3, kPinPink}};
        mic.connected[mic.type] = 0x3;
    };
    return {"uac1-mix-sel-71", descriptors, configure, {}, nullptr};
}

// Terminals only, with no feature units and no configure step, so the device keeps no jack data.
Fixture Uac1Minimal()
{
    ConfigBuilder c;
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1, 2})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
        .Uac1OutputTerminal(2, USB_AUDIO_TERMINAL_HEADPHONES, 1)
        .Uac1InputTerminal(3, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0x0000)
        .Uac1OutputTerminal(4, USB_AUDIO_TERMINAL_USB_STREAMING, 3)
        .Interface(1, 0, 1, 2, 0)
        .Interface(1, 1, 1, 2, 0)
        .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {48000})
        .AudioEndpoint(0x01, 0x09, 192, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(2, 0, 1, 2, 0)
        .Interface(2, 1, 1, 2, 0)
        .Uac1AsGeneral(4, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(1, 2, 16, {48000})
        .AudioEndpoint(0x82, 0x05, 98, 1)
        .Uac1CsEndpoint(0x01);
    DeviceDescriptors descriptors = DeviceBuilder(kVendor, 0x1003)
                          .Product(u"Minimal Audio")
                          .String(0x50, GenericIdString)
                          .Build(c);
    return {"uac1-minimal", descriptors, nullptr, {}, nullptr};
}

namespace {

// outputClock is the clock ID that OT 3 names. The default 41 is the only clock source, and
// Malformed uses 99 to point at no clock.
struct Uac2Variation {
    std::function<void(ConfigBuilder &)> extraControl;
    uint8_t outputClock = 41;
};

ConfigBuilder Uac2DacConfig(const Uac2DacOptions &o, const Uac2Variation &v = {})
{
    const bool hs = o.highSpeed;
    // A nonzero option wins; otherwise the feedback interval is 4 at high speed and 1 at full
    // speed.
    const uint8_t fbInterval = o.feedbackInterval ? o.feedbackInterval : (hs ? 4 : 1);
    // Room for the largest rate plus one frame: per microframe at high speed, per frame at full.
    auto room = [hs](uint32_t maxRate, uint32_t blockAlign) {
        // Rounds the per-packet sample count up and adds one frame, capped at the isochronous
        // maximum of 1024 (high speed) or 1023 (full speed) bytes. At high speed with 192000 Hz
        // and 2-byte mono frames, (192000 + 7999) / 8000 = 24, and (24 + 1) × 2 = 50.
        uint32_t perPacket = (maxRate + (hs ? 7999 : 999)) / (hs ? 8000 : 1000);
        return uint16_t(std::min<uint32_t>((perPacket + 1) * blockAlign, hs ? 1024 : 1023));
    };
    const uint32_t maxRate = o.maxRate ? o.maxRate : (hs ? 192000 : 96000);
    // A high-speed render endpoint polled less often than every microframe carries that many
    // microframes' worth in each packet.
    const uint8_t dataInterval = hs ? o.dataInterval : 1;
    auto dataRoom = [&](uint32_t rate, uint32_t blockAlign) {
        // At high speed one packet spans 2^(interval−1) microframes, with interval 0 treated as 1
        // and the span capped at 8; full speed always spans 8, one frame. For example, interval 1
        // at 192000 Hz with 8-byte stereo frames gives 24 samples per packet and (24 + 1) × 8 =
        // 200 bytes.
        uint32_t microframes = hs ? (1u << std::min<uint32_t>(std::max<uint8_t>(dataInterval, 1) - 1, 3)) : 8;
        uint32_t perPacket = (rate * microframes + 7999) / 8000;
        return uint16_t(std::min<uint32_t>((perPacket + 1) * blockAlign, hs ? 1024 : 1023));
    };

    ConfigBuilder c;
    // The association covers interfaces 0 to 2, and clock 41 times every terminal. Render runs IT
    // 1 to FU 2 to headphone OT 3, and capture runs mic IT 4 to FU 5 to streaming OT 6.
    c.Iad(0, 3, 1, 0, 0x20)
        .Interface(0, 0, 1, 1, 0x20)
        .Uac2Header()
        .Uac2ClockSource(41, 0x03, 0x07)
        .Uac2InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 41, 2, 0x3)
        .Uac2FeatureUnit(2, 1, {0x00000003, 0x0000000C, 0x0000000C})
        .Uac2OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2, v.outputClock, 0x0004)
        .Uac2InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 41, 1, 0x1, 0x0004)
        .Uac2FeatureUnit(5, 4, {0x00CC300F, 0x00000000})
        .Uac2OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 5, 41);
    if (v.extraControl) {
        v.extraControl(c);
    }
    // Besides the interrupt endpoint, a bulk endpoint 0x84 is added with 512 or 64 bytes, the
    // largest bulk packet at each speed.
    if (o.statusPacketSize != 0) {
        c.Endpoint(0x83, 0x03, o.statusPacketSize, 4);
        c.Endpoint(0x84, 0x02, hs ? 512 : 64, 0);
    }

    // Alternates 1 to 3 carry 16-bit samples in 2-byte subslots, 24-bit in 4-byte subslots, and,
    // with format bit 31, 64-bit in 8-byte subslots. The last one tops out at 44.1 kHz at full
    // speed and 88.2 kHz at high speed, matching the rates ConfigureUac2Dac marks as valid for it.
    struct Alt { uint32_t formats; uint8_t subslot, bits; uint32_t maxRate; };
    const Alt alts[] = {{0x00000001, 2, 16, maxRate},
                        {0x00000001, 4, 24, maxRate},
                        {0x80000000, 8, 64, hs ? 88200u : 44100u}};
    c.Interface(1, 0, 1, 2, 0x20);
    uint8_t alt = 1;
    for (const Alt &a : alts) {
        // The data endpoint is asynchronous (0x05) when a feedback endpoint follows and adaptive
        // (0x09) otherwise. Its room uses the stereo frame size of two subslots.
        c.Interface(1, alt++, 1, 2, 0x20)
            .Uac2AsGeneral(1, 0x04, 1, a.formats, 2, 0x3)
            .Uac2FormatTypeI(a.subslot, a.bits)
            .Endpoint(0x01, o.feedbackEndpoint ? 0x05 : 0x09, dataRoom(a.maxRate, 2u * a.subslot), dataInterval)
            .Uac2CsEndpoint();
        if (o.feedbackEndpoint) {
            // Explicit feedback endpoint 0x81; by default it is 4 bytes at high speed and 3 bytes
            // at full speed, the widths of the two feedback value formats.
            c.Endpoint(0x81, 0x11, o.feedbackPacketSize ? o.feedbackPacketSize : (hs ? 4 : 3), fbInterval);
        }
    }
    c.Interface(2, 0, 1, 2, 0x20)
        .Interface(2, 1, 1, 2, 0x20)
        .Uac2AsGeneral(6, 0x04, 1, 0x00000001, 1, 0x1)
        .Uac2FormatTypeI(2, 16)
        .Endpoint(0x82, 0x05, room(maxRate, 2), 1)
        .Uac2CsEndpoint();
    return c;
}

// Offers six clock rates at high speed and four at full speed, starting at 48 kHz. It also sets up
// OT 3's two terminal types, the microphone jack, a vendor control block on unit 5, and which
// alternates each rate allows.
void ConfigureUac2Dac(SimUacDevice &d)
{
    bool hs = d.GetSpeed() == Speed::High;
    ClockCell &clock = d.Clock(41);
    clock.rates = hs ? std::vector<uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}
                     : std::vector<uint32_t>{44100, 48000, 88200, 96000};
    clock.cur = 48000;

    TerminalCell &out = d.Terminal(3);
    out.types = {USB_AUDIO_TERMINAL_SPEAKER, USB_AUDIO_TERMINAL_HEADPHONES};
    out.activeType = USB_AUDIO_TERMINAL_HEADPHONES;
    out.jacks[USB_AUDIO_TERMINAL_SPEAKER] = {{0x3, kPinGreen}, {0xC, kPinOrange}};
    out.jacks[USB_AUDIO_TERMINAL_HEADPHONES] = {{0x3, kPinGreen}};
    out.connected[USB_AUDIO_TERMINAL_SPEAKER] = 0x3;
    out.connected[USB_AUDIO_TERMINAL_HEADPHONES] = 0x3;
    TerminalCell &mic = d.Terminal(4);
    mic.jacks[mic.type] = {{0x1, kPinPink}};
    mic.connected[mic.type] = 0x1;

    // Vendor block of the microphone unit: length at 16, bitmaps from 18 (master first):
    // software volume 0x82 (bits 2-3) and switch 0x90 (bits 30-31), readable and writable.
    Bytes block(26, 0);
    // The block is 26 bytes long. Byte 18 = 0x0C sets bits 2 and 3 of the 32-bit master bitmap,
    // and byte 21 = 0xC0 sets its bits 30 and 31.
    block[16] = 26;
    block[18] = 0x0C;
    block[21] = 0xC0;
    d.SetMemory(5, block);
    ControlCell softVolume;
    softVolume.width = 2;
    softVolume.isSigned = true;
    // Volume is in 1/256 dB, so the range is −15360 to 0 in steps of 256, that is −60 dB to 0 dB
    // in 1 dB steps.
    softVolume.Range(-60 * 256, 0, 256).Cur(0);
    d.AddCell(5, 0x82, 0, softVolume);
    ControlCell vendorSwitch;
    vendorSwitch.Range(0, 1, 1).Cur(0);
    d.AddCell(5, 0x90, 0, vendorSwitch);

    // The DSD alternate is valid only at the rates of DSD64 and DSD128.
    for (uint32_t rate : clock.rates) {
        // 0x7 allows alternates 0 to 2. 0xF adds alternate 3, the 64-bit one, and only at 44.1 kHz
        // or, at high speed, 88.2 kHz.
        bool dsd = rate == 44100 || (hs && rate == 88200);
        d.SetValidAlternates(1, rate, dsd ? 0xF : 0x7);
    }
}

Fixture Uac2Fixture(const std::string &name, const Uac2DacOptions &o, const Uac2Variation &v = {})
{
    // Unless options give one, the product ID depends on speed (0x2001 high, 0x2002 full), so the
    // two DAC variants enumerate as distinct devices.
    DeviceDescriptors descriptors = DeviceBuilder(kVendor, o.productId ? o.productId : (o.highSpeed ? 0x2001 : 0x2002))
                          .HighSpeed(o.highSpeed)
                          .Class(0xEF, 0x02, 0x01)
                          .Manufacturer(u"Maker")
                          .Product(u"UAC2 DAC")
                          .Build(Uac2DacConfig(o, v));
    return {name, descriptors, ConfigureUac2Dac, {}, nullptr};
}

} // namespace

Fixture Uac2Dac(const Uac2DacOptions &options)
{
    return Uac2Fixture(options.highSpeed ? "uac2-dac" : "uac2-dac-fs", options);
}

// Mic IT 3 runs through FU 4 and line IT 5 through FU 6, and both feed mixer 7 and extension unit
// 8. With the selector, unit 9 chooses among 4, 6, 7 and 8 for streaming OT 10. Without it, OT 10
// reads mixer 7 directly, and extension 8 reaches no output.
Fixture Uac2Units(bool withSelector)
{
    ConfigBuilder c;
    c.Iad(0, 3, 1, 0, 0x20)
        .Interface(0, 0, 1, 1, 0x20)
        .Uac2Header()
        .Uac2ClockSource(41, 0x01, 0x07)
        .Uac2InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 41, 2, 0x3)
        .Uac2OutputTerminal(2, USB_AUDIO_TERMINAL_HEADPHONES, 1, 41)
        .Uac2InputTerminal(3, USB_AUDIO_TERMINAL_MICROPHONE, 41, 1, 0x1)
        .Uac2FeatureUnit(4, 3, {0x00000003, 0x00000000})
        .Uac2InputTerminal(5, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 41, 2, 0x3)
        .Uac2FeatureUnit(6, 5, {0x0000000F, 0x00000000, 0x00000000})
        .Uac2Mixer(7, {4, 6}, 2, 0x3, {0x3F})
        .Uac2Extension(8, {4, 6}, 2, 0x3);
    if (withSelector) {
        c.Uac2Selector(9, {4, 6, 7, 8})
            .Uac2OutputTerminal(10, USB_AUDIO_TERMINAL_USB_STREAMING, 9, 41);
    } else {
        c.Uac2OutputTerminal(10, USB_AUDIO_TERMINAL_USB_STREAMING, 7, 41);
    }
    c.Endpoint(0x83, 0x03, 6, 1)
        .Interface(1, 0, 1, 2, 0x20)
        .Interface(1, 1, 1, 2, 0x20)
        .Uac2AsGeneral(1, 0x00, 1, 0x00000001, 2, 0x3)
        .Uac2FormatTypeI(2, 16)
        .Endpoint(0x01, 0x09, 196, 1)
        .Uac2CsEndpoint()
        .Interface(2, 0, 1, 2, 0x20)
        .Interface(2, 1, 1, 2, 0x20)
        .Uac2AsGeneral(10, 0x00, 1, 0x00000001, 2, 0x3)
        .Uac2FormatTypeI(2, 16)
        .Endpoint(0x82, 0x05, 196, 1)
        .Uac2CsEndpoint();
    DeviceDescriptors descriptors = DeviceBuilder(kVendor, withSelector ? 0x2003 : 0x2004)
                          .Class(0xEF, 0x02, 0x01)
                          .Product(u"UAC2 Units")
                          .Build(c);
    // Only two rates, starting at 48 kHz.
    auto configure = [](SimUacDevice &d) {
        d.Clock(41).rates = {44100, 48000};
        d.Clock(41).cur = 48000;
    };
    return {withSelector ? "uac2-units" : "uac2-units-no-selector", descriptors, configure, {}, nullptr};
}

namespace {

// The family-A chip's identification string, as string 0x50 carries it.
Bytes FamilyASignatureBytes()
{
    // Emits each UTF-16 code unit low byte first, with no header; RawString and
    // RawStringDescriptor add the two header bytes.
    Bytes signature;
    for (WCHAR unit : BuildConfig::FamilyASignature) {
        signature.push_back(uint8_t(unit));
        signature.push_back(uint8_t(unit >> 8));
    }
    return signature;
}

} // namespace

Fixture FamilyA(uint16_t productId, uint8_t register8)
{
    // Every position of this layout is fixed: the driver rewrites the descriptor by offset.
    auto alternate = [](ConfigBuilder &c, uint8_t alt, uint8_t channels,
                        std::initializer_list<uint32_t> rates) {
        // Each render alternate's packet size grows with its channel count as channels × 2 bytes ×
        // 97, so the stereo alternates get 388 bytes.
        c.Interface(1, alt, 1, 2, 0)
            .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
            .Uac1FormatTypeI(channels, 2, 16, rates)
            .AudioEndpoint(0x01, 0x09, uint16_t(channels * 2 * 97), 1)
            .Uac1CsEndpoint(0x01);
    };
    ConfigBuilder c;
    // The trailing numbers are each descriptor's byte offset from the start of the configuration.
    // Malformed's family-A twins cut and patch at these offsets.
    c.Interface(0, 0, 1, 1, 0)                                               // 9
        .Uac1Header({1, 2})                                                  // 18
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 8, 0x063F)   // 28
        .Uac1InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 2, 0x0003)      // 40
        .Uac1FeatureUnit(8, 4, 1, {0x01, 0x02, 0x02})                        // 52
        .Uac1FeatureUnit(9, 4, 1, {0x01, 0x02, 0x02})                        // 62
        .Uac1Mixer(10, {1, 9, 11}, 8, 0x063F, Bytes(12, 0xFF))               // 72
        .Uac1FeatureUnit(13, 10, 1, {0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02})  // 97
        .Uac1OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 13)               // 113
        .Uac1Mixer(12, {9, 11}, 2, 0x0003, {0xFF})                           // 122
        .Uac1OutputTerminal(7, USB_AUDIO_TERMINAL_USB_STREAMING, 14)         // 135
        .Uac1Selector(14, {8, 15, 16, 2})                                    // 144
        .Uac1InputTerminal(5, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 2, 0x0003)  // 154
        .Uac1FeatureUnit(15, 5, 1, {0x01, 0x02, 0x02})                       // 166
        .Uac1FeatureUnit(11, 5, 1, {0x01, 0x02, 0x02})                       // 176
        .Uac1InputTerminal(6, USB_AUDIO_TERMINAL_SPDIF_INTERFACE, 2, 0x0003) // 186
        .Uac1FeatureUnit(2, 12, 1, {0x01, 0x02, 0x02})                       // 198
        .Uac1FeatureUnit(16, 6, 1, {0x01, 0x02, 0x02})                       // 208
        .Interface(1, 0, 1, 2, 0);                                           // 218
    alternate(c, 1, 8, {44100, 48000});                                      // 227
    alternate(c, 2, 2, {44100, 48000});                                      // 273
    alternate(c, 3, 4, {44100, 48000});                                      // 319
    alternate(c, 4, 6, {44100, 48000});                                      // 365
    alternate(c, 5, 2, {48000});                                             // 411
    c.Interface(2, 0, 1, 2, 0)                                               // 454
        .Interface(2, 1, 1, 2, 0)
        .Uac1AsGeneral(7, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {44100, 48000})
        .AudioEndpoint(0x82, 0x05, 196, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(3, 0, 0x03, 0, 0)                                         // 509
        .Hid(52)
        .Endpoint(0x83, 0x03, 8, 10);

    DeviceDescriptors descriptors = DeviceBuilder(kVendor, productId)
                          .Product(u"Family A Audio")
                          .RawString(0x50, FamilyASignatureBytes())
                          .Build(c);
    Fixture f{"family-a", descriptors, nullptr, {}, nullptr};
    // Policy is not passed on, so family A always uses FamilyADevice's defaults plus the chosen
    // register 8 value.
    f.factory = [register8](const DeviceDescriptors &s, const DevicePolicy &) {
        return std::make_unique<FamilyADevice>(s, register8);
    };
    return f;
}

namespace {

// Chains of feature units: render runs IT 1 to FU 9, 13 and 14, then headphone OT 3, and the mic
// runs IT 4 to FU 10, 11, 12 and 15, then streaming OT 5. FU 9 declares nothing on its master,
// only per-channel controls.
ConfigBuilder FamilyBcConfig()
{
    ConfigBuilder c;
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1, 2})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
        .Uac1FeatureUnit(9, 1, 1, {0x00, 0x03, 0x03})
        .Uac1FeatureUnit(13, 9, 1, {0x05, 0x00, 0x00})
        .Uac1FeatureUnit(14, 13, 1, {0x01, 0x00, 0x00})
        .Uac1OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 14)
        .Uac1InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0x0000)
        .Uac1FeatureUnit(10, 4, 1, {0x07, 0x00})
        .Uac1FeatureUnit(11, 10, 1, {0x03, 0x00})
        .Uac1FeatureUnit(12, 11, 1, {0x03, 0x00})
        .Uac1FeatureUnit(15, 12, 1, {0x03, 0x00})
        .Uac1OutputTerminal(5, USB_AUDIO_TERMINAL_USB_STREAMING, 15)
        .Endpoint(0x83, 0x03, 2, 16)
        .Interface(1, 0, 1, 2, 0)
        .Interface(1, 1, 1, 2, 0)
        .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {48000})
        .AudioEndpoint(0x01, 0x09, 196, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(2, 0, 1, 2, 0)
        .Interface(2, 1, 1, 2, 0)
        .Uac1AsGeneral(5, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(1, 2, 16, {48000})
        .AudioEndpoint(0x82, 0x05, 98, 1)
        .Uac1CsEndpoint(0x01);
    return c;
}

// Families B and C answer on/off controls on the master whatever the descriptor declares, and
// (family C) level requests of any width.
void ConfigureFamilyBc(SimUacDevice &d)
{
    // For mute, automatic gain and loudness, a master cell (channel 0) that ranges 0 to 1 is added
    // only where channel 1 or 2 already has that control. FU 9's per-channel 0x03 bitmaps
    // therefore give it a master mute.
    for (uint8_t unit : {9, 10, 11, 12, 13, 14, 15}) {
        for (uint8_t selector : {USB_AUDIO_FU_MUTE_CONTROL, USB_AUDIO_FU_AUTOMATIC_GAIN_CONTROL,
                                 USB_AUDIO_FU_LOUDNESS_CONTROL}) {
            if (!d.HasCell(unit, selector, 0) &&
                (d.HasCell(unit, selector, 1) || d.HasCell(unit, selector, 2))) {
                ControlCell onOff;
                onOff.Range(0, 1, 1).Cur(0);
                d.AddCell(unit, selector, 0, onOff);
            }
        }
    }
}

} // namespace

Fixture FamilyB()
{
    DeviceDescriptors descriptors = DeviceBuilder(kVendor, 0x3001)
                          .Product(u"Family B Audio")
                          .String(0x50, u"FMLB AUDIO")
                          .Build(FamilyBcConfig());
    return {"family-b", descriptors, ConfigureFamilyBc, {}, nullptr};
}

Fixture FamilyC()
{
    DeviceDescriptors descriptors = DeviceBuilder(kVendor, BuildConfig::ProductFamilyCListed)
                          .Product(u"Family C Audio")
                          .String(0x50, u"FMLC AUDIO")
                          .Build(FamilyBcConfig());
    DevicePolicy policy;
    // Turning off strictWidth makes the device answer level requests of any width, the family C
    // behaviour described above ConfigureFamilyBc.
    policy.strictWidth = false;
    return {"family-c", descriptors, ConfigureFamilyBc, policy, nullptr};
}

Fixture FamilyD(char16_t variant)
{
    ConfigBuilder c;
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1, 2})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
        .Uac1FeatureUnit(2, 1, 1, {0x01, 0x02, 0x02})
        .Uac1OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2)
        .Uac1InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0x0000)
        .Uac1FeatureUnit(5, 4, 1, {0x03, 0x00})
        .Uac1OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 5)
        .Endpoint(0x83, 0x03, 2, 16)
        .Interface(1, 0, 1, 2, 0)
        .Interface(1, 1, 1, 2, 0)
        .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {44100, 48000})
        .AudioEndpoint(0x01, 0x09, 196, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(1, 2, 1, 2, 0)
        .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 3, 24, {48000})
        .AudioEndpoint(0x01, 0x09, 294, 1)
        .Uac1CsEndpoint(0x01)
        .Interface(2, 0, 1, 2, 0)
        .Interface(2, 1, 1, 2, 0)
        .Uac1AsGeneral(6, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(1, 2, 16, {48000})
        .AudioEndpoint(0x82, 0x05, 98, 1)
        .Uac1CsEndpoint(0x01);
    // The variant character sits between a fixed prefix and " AUDIO", so each variant differs in
    // string 0x50 by one character.
    std::u16string id = u"TXK7Q2";
    id += variant;
    id += u" AUDIO";
    DeviceDescriptors descriptors = DeviceBuilder(kVendor, BuildConfig::ProductFamilyDFirst)
                          .Product(u"Family D Audio")
                          .String(0x50, id)
                          .Build(c);
    auto configure = [](SimUacDevice &d) {
        // Vendor block: length at 16, control size 2 at 18, bitmaps from 19 (master first):
        // switches 0x8B (bit 10) and 0x8C (bit 11) on the master.
        Bytes block(25, 0);
        // The block is 25 bytes long. Bitmaps are 2 bytes wide and start at byte 19, so byte 20 =
        // 0x0C is the master's high byte, setting bits 10 and 11.
        block[16] = 25;
        block[18] = 2;
        block[20] = 0x0C;
        d.SetMemory(2, block);
        ControlCell onOff;
        onOff.Range(0, 1, 1).Cur(0);
        d.AddCell(2, 0x8B, 0, onOff);
        d.AddCell(2, 0x8C, 0, onOff);
        // Runs after the vendor cells, so FamilyD keeps the headset jack setup too.
        ConfigureUac1Headset(d);
    };
    return {"family-d", descriptors, configure, {}, nullptr};
}

Fixture ChipE(std::optional<uint8_t> reply)
{
    Uac1HeadsetOptions o;
    o.productId = BuildConfig::ProductChipEReplace;
    Fixture f = Uac1Fixture("chip-e", o, {}, u"FMLE AUDIO");
    // With a reply, this single vendor IN request is answered with that byte; with nullopt, it
    // stalls.
    ControlMatch match{0xC3, 0x02, 0x0051, 0x0000};
    f.configure = [reply, match](SimUacDevice &d) {
        ConfigureUac1Headset(d);
        if (reply) {
            d.SetVendorReply(match, {*reply});
        } else {
            d.AddControlFault(match, ControlFault::Stalled());
        }
    };
    return f;
}

Fixture ChipQ0(std::optional<std::pair<uint8_t, uint8_t>> reply)
{
    Uac1HeadsetOptions o;
    o.productId = 0x1010;
    Fixture f = Uac1Fixture("chip-q0", o, {}, u"TXK7Q0 AUDIO");
    // Both vendor IN requests are answered or both stall; they are never mixed.
    ControlMatch a{0xC3, 0x00, 0x001A, 0x0000}, b{0xC3, 0x00, 0x0020, 0x0000};
    f.configure = [reply, a, b](SimUacDevice &d) {
        ConfigureUac1Headset(d);
        if (reply) {
            d.SetVendorReply(a, {reply->first});
            d.SetVendorReply(b, {reply->second});
        } else {
            d.AddControlFault(a, ControlFault::Stalled());
            d.AddControlFault(b, ControlFault::Stalled());
        }
    };
    return f;
}

Fixture NoIdString(bool listed)
{
    Uac1HeadsetOptions o;
    o.productId = listed ? BuildConfig::ProductNoStringA : 0x1011;
    // Passing an empty identification leaves string 0x50 out. listed decides only the product ID.
    return Uac1Fixture(listed ? "no-id-string-listed" : "no-id-string", o, {}, u"");
}

Fixture AsioListed(unsigned row)
{
    Uac1HeadsetOptions o;
    // row is taken modulo 5 into the build configuration's table, so any row number selects a
    // product ID.
    o.productId = BuildConfig::AsioVendorStartDevices[row % 5].ProductId;
    Fixture f = Uac1Fixture("asio-listed", o);
    f.configure = [](SimUacDevice &d) {
        ConfigureUac1Headset(d);
        // The vendor OUT request is accepted for any wValue, since nullopt matches all, and is
        // answered with no data.
        d.SetVendorReply(ControlMatch{0x40, 0x07, std::nullopt, 0x0000}, {});
    };
    return f;
}

Fixture IdentifiedTwin(Fixture fixture)
{
    // Replaces or adds string 0x50 and sets the flag, so a test can tell the string came from the
    // simulation.
    fixture.descriptors.strings[0x50] = StringDescriptor(GenericIdString);
    fixture.descriptors.identificationAddedBySimulation = true;
    return fixture;
}

Fixture FamilyAIdentifiedTwin(Fixture fixture)
{
    fixture.descriptors.strings[0x50] = RawStringDescriptor(FamilyASignatureBytes());
    fixture.descriptors.familyAIdentityAddedBySimulation = true;
    auto configure = fixture.configure;
    // The fixture's own configure runs first, and then registers 9 and 8 are answered with 0x9F
    // and 0x03. 0x9F is also FamilyADevice's default register 9.
    fixture.configure = [configure](SimUacDevice &d) {
        if (configure) {
            configure(d);
        }
        // The identity reads: vendor request 0x81 IN to "other", wIndex the register.
        d.SetVendorReply(ControlMatch{0xC3, 0x81, 0x0000, 9}, {0x9F});
        d.SetVendorReply(ControlMatch{0xC3, 0x81, 0x0000, 8}, {0x03});
    };
    return fixture;
}

//
// Malformed twins.
//

std::vector<Fixture> Malformed()
{
    std::vector<Fixture> list;
    const Uac1HeadsetOptions o;
    // Every headset twin uses default options and the generic identification unless the call gives
    // another one.
    auto uac1 = [&](const std::string &name, Uac1Variation v, std::u16string id = GenericIdString) {
        list.push_back(Uac1Fixture(name, o, v, id));
    };

    Uac1Variation v;
    // Adds processing unit 7 fed from FU 2, after all the standard units.
    v.extraControl = [](ConfigBuilder &c) { c.Uac1Processing(7, 0x0001, {2}); };
    uac1("uac1-processing-unit", v);
    v.extraControl = [](ConfigBuilder &c) { c.Uac1Extension(7, 0x1234, {2}); };
    uac1("uac1-extension-unit", v);
    v = {};
    v.headerOnly = true;
    uac1("uac1-header-only", v);
    v = {};
    v.masterControls = 0x00;
    uac1("uac1-volume-without-mute", v);
    v = {};
    // Ten input pins, with IDs 1 to 4 repeated.
    v.extraControl = [](ConfigBuilder &c) { c.Uac1Selector(7, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4}); };
    uac1("uac1-selector-ten-sources", v);
    v = {};
    v.renderFormat = [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_MPEG).Uac1FormatTypeII(384, 1152, {48000});
    };
    uac1("uac1-format-type-ii", v);
    v.renderFormat = [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
            .Uac1FormatTypeIContinuous(2, 2, 16, 100000, 192000);
    };
    uac1("uac1-continuous-above-96k", v);
    v = {};
    v.renderLink = 2;
    uac1("uac1-link-to-feature-unit", v);
    v = {};
    v.renderFormat = [](ConfigBuilder &c) {
        // The same descriptors as the normal alternate, with the format ahead of AS_GENERAL.
        c.Uac1FormatTypeI(2, 2, 16, {48000}).Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM);
    };
    uac1("uac1-format-before-general", v);
    v = {};
    v.outputType = USB_AUDIO_TERMINAL_USB_STREAMING;
    uac1("uac1-render-without-physical-output", v);
    uac1("identification-five-characters", {}, u"TXK7Q");

    // Streaming descriptors the parse cannot take.
    auto renderFormat = [&](const std::string &name, std::function<void(ConfigBuilder &)> format) {
        list.push_back(Uac1RenderFormatTwin(name, std::move(format)));
    };
    renderFormat("uac1-format-type-short", [](ConfigBuilder &c) {
        // Two rates announced, one present.
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Raw({11, 0x24, 0x02, 0x01, 2, 2, 16, 2, 0x80, 0xBB, 0x00});
    });
    renderFormat("uac1-zero-channels", [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeI(0, 2, 16, {48000});
    });
    renderFormat("uac1-zero-subframe", [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeI(2, 0, 16, {48000});
    });
    renderFormat("uac1-zero-rate", [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeI(2, 2, 16, {48000, 0});
    });
    renderFormat("uac1-zero-length-streaming-descriptor", [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeI(2, 2, 16, {48000}).Raw({0, 0x24, 0x02});
    });
    // Not malformed: a descriptor type the walk does not know inside render alternate 1.
    renderFormat("uac1-unknown-descriptor-in-alternate", [](ConfigBuilder &c) {
        c.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeI(2, 2, 16, {44100}).Raw({6, 0x30, 0, 0, 0, 0});
    });

    // Byte patches of the headset.
    {
        Fixture f = Uac1Fixture("audio-control-protocol-0x10", o);
        // The first interface descriptor is the AudioControl interface, and offset 7 within it is
        // bInterfaceProtocol.
        size_t at = FindDescriptor(f.descriptors.configurations[0], USB_INTERFACE_DESCRIPTOR_TYPE);
        f.descriptors.Patch(at + 7, {0x10});
        list.push_back(f);
    }
    {
        Fixture f = Uac1Fixture("no-audio-control", o);
        size_t at = FindDescriptor(f.descriptors.configurations[0], USB_INTERFACE_DESCRIPTOR_TYPE);
        // Overwrites bInterfaceClass, subclass and protocol at offsets 5 to 7.
        f.descriptors.Patch(at + 5, {0xFF, 0x00, 0x00});   // the AC interface becomes vendor-specific
        list.push_back(f);
    }
    {
        Fixture f = Uac1Fixture("overstated-interface-count", o);
        // Byte 4 of the configuration descriptor is bNumInterfaces; the headset has three
        // interfaces, so 4 overstates the count.
        f.descriptors.Patch(4, {4});
        list.push_back(f);
    }
    {
        Fixture f = Uac1Fixture("zero-length-descriptor", o);
        // bLength becomes 0, so a walk that steps by length never moves past OT 6.
        size_t at = FindDescriptor(f.descriptors.configurations[0], 0x24, 0x03, 1);   // OT 6
        f.descriptors.Patch(at, {0x00});
        list.push_back(f);
    }
    {
        Fixture f = Uac1Minimal();
        f.name = "class-descriptor-overruns";
        // IT 1's bLength of 255 reaches past the end of the configuration.
        size_t at = FindDescriptor(f.descriptors.configurations[0], 0x24, 0x02);   // IT 1
        f.descriptors.Patch(at, {0xFF});
        list.push_back(f);
    }

    // Class 2.0.
    const Uac2DacOptions hs;
    auto uac2 = [&](const std::string &name, std::function<void(ConfigBuilder &)> extra) {
        Uac2Variation v2;
        v2.extraControl = std::move(extra);
        list.push_back(Uac2Fixture(name, hs, v2));
    };
    uac2("uac2-clock-selector", [](ConfigBuilder &c) { c.Uac2ClockSelector(42, {41}); });
    // Each of these raw descriptors comes after OT 6, with new IDs 43 to 46 and class 2.0 subtypes
    // 0x07, 0x08, 0x0C and 0x0D.
    uac2("uac2-effect-unit", [](ConfigBuilder &c) { c.Raw({9, 0x24, 0x07, 43, 0x01, 0x00, 2, 0, 0}); });
    uac2("uac2-processing-unit",
         [](ConfigBuilder &c) { c.Raw({17, 0x24, 0x08, 44, 0x01, 0x00, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0}); });
    uac2("uac2-clock-multiplier", [](ConfigBuilder &c) { c.Raw({7, 0x24, 0x0C, 45, 41, 0x00, 0}); });
    uac2("uac2-sample-rate-converter", [](ConfigBuilder &c) { c.Raw({8, 0x24, 0x0D, 46, 2, 41, 41, 0}); });
    {
        Uac2Variation v2;
        v2.outputClock = 99;
        list.push_back(Uac2Fixture("uac2-terminal-without-clock", hs, v2));
    }

    // Keeps the normal DAC setup and then applies one change to the built device.
    auto uac2State = [&](const std::string &name, std::function<void(SimUacDevice &)> change) {
        Fixture f = Uac2Fixture(name, hs);
        f.configure = [change](SimUacDevice &d) {
            ConfigureUac2Dac(d);
            change(d);
        };
        list.push_back(f);
    };
    auto rangeReply = [](std::vector<std::array<uint32_t, 3>> subranges) {
        // A two-byte little-endian subrange count is followed by min, max and resolution as 4-byte
        // little-endian values. One subrange gives 2 + 12 = 14 bytes, and an empty list gives just
        // the two count bytes.
        Bytes b{uint8_t(subranges.size()), uint8_t(subranges.size() >> 8)};
        for (const auto &r : subranges) {
            for (uint32_t v32 : r) {
                for (int i = 0; i < 4; i++) {
                    b.push_back(uint8_t(v32 >> (8 * i)));
                }
            }
        }
        return b;
    };
    uac2State("clock-range-duplicate",
              [=](SimUacDevice &d) { d.Clock(41).rangeReply = rangeReply({{44100, 44100, 0}, {44100, 44100, 0}}); });
    uac2State("clock-range-continuous",
              [=](SimUacDevice &d) { d.Clock(41).rangeReply = rangeReply({{8000, 192000, 1}}); });
    uac2State("clock-range-empty", [=](SimUacDevice &d) { d.Clock(41).rangeReply = rangeReply({}); });
    uac2State("clock-range-31-rates", [](SimUacDevice &d) {
        ClockCell &clock = d.Clock(41);
        clock.rates.clear();
        // Rates 8000 to 38000 Hz in 1000 Hz steps, with the current rate set to the first.
        for (uint32_t i = 0; i < 31; i++) {
            clock.rates.push_back(8000 + 1000 * i);
        }
        clock.cur = clock.rates[0];
    });
    uac2State("uac2-volume-two-subranges", [](SimUacDevice &d) {
        // The volume cells of both FU 2 channels report two subranges.
        d.Cell(2, USB_AUDIO_FU_VOLUME_CONTROL, 1).subranges = 2;
        d.Cell(2, USB_AUDIO_FU_VOLUME_CONTROL, 2).subranges = 2;
    });
    uac2State("uac2-jack-list-stalls", [](SimUacDevice &d) {
        // Stalls this class GET aimed at entity 3 on interface 0; in wIndex the high byte is the
        // entity and the low byte the interface.
        d.AddControlFault(ControlMatch{0xA1, 0x01, 0x02FF, 0x0300}, ControlFault::Stalled());
    });
    uac2State("uac2-output-terminal-six-types", [](SimUacDevice &d) {
        d.Terminal(3).types = {0x0301, 0x0302, 0x0303, 0x0304, 0x0305, 0x0306};
    });

    // The family-A chip's layout broken in one point each.
    auto familyA = [&](const std::string &name, std::function<void(Bytes &)> change) {
        // After each change, bytes 2 and 3 (wTotalLength) are rewritten to the new size, so a cut
        // to 218 announces 218 bytes.
        Fixture f = FamilyA();
        f.name = name;
        Bytes &config = f.descriptors.configurations[0];
        change(config);
        config[2] = uint8_t(config.size());
        config[3] = uint8_t(config.size() >> 8);
        list.push_back(f);
    };
    // 218 is where interface 1 alternate 0 starts, so every render alternate and everything after
    // it are gone.
    familyA("family-a-cut-at-218", [](Bytes &c) { c.resize(218); });
    // The 430 cut ends inside alternate 5, which starts at 411; the 480 cut ends inside interface
    // 2, which starts at 454.
    familyA("family-a-cut-inside-411", [](Bytes &c) { c.resize(430); });
    familyA("family-a-cut-inside-454", [](Bytes &c) { c.resize(480); });
    // The S/PDIF input terminal at 186 is 12 bytes long, and its bLength becomes 10.
    familyA("family-a-length-changed", [](Bytes &c) { c[186] = 10; });          // the S/PDIF input terminal
    familyA("family-a-wrong-subtype", [](Bytes &c) { c[176 + 2] = 0x07; });     // unit 11 a processing unit
    familyA("family-a-id-moved", [](Bytes &c) { std::swap(c[166 + 3], c[176 + 3]); });   // units 15 and 11
    // Offset 411 + 9 (interface) + 7 (AS_GENERAL) is that alternate's format descriptor, and byte
    // 7 of it is bSamFreqType.
    familyA("family-a-no-rate", [](Bytes &c) { c[411 + 16 + 7] = 0; });        // the 96 kHz block's rate count

    // A variant character not used by any other fixture.
    Fixture unknownVariant = FamilyD(u'9');
    unknownVariant.name = "family-d-unknown-variant";
    list.push_back(unknownVariant);
    return list;
}

// Rebuilds the whole list on each call and throws when no fixture has the name.
Fixture MalformedByName(const std::string &name)
{
    for (Fixture &f : Malformed()) {
        if (f.name == name) {
            return f;
        }
    }
    throw std::invalid_argument("no malformed fixture " + name);
}

//
// Real devices.
//

std::filesystem::path RealFixturesFolder()
{
    return std::filesystem::path(USBAUDIO_FIXTURES_DIR) / "usb" / "real";
}

namespace {

Bytes ReadFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Lists files ending in ".dev.bin" and strips that suffix; a file named only the suffix is
// skipped. Names come back sorted so tests see a stable order.
std::vector<std::string> RealFixtureNames()
{
    std::vector<std::string> names;
    const std::string suffix = ".dev.bin";
    for (const auto &entry : std::filesystem::directory_iterator(RealFixturesFolder())) {
        std::string file = entry.path().filename().string();
        if (file.size() > suffix.size() &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(file.substr(0, file.size() - suffix.size()));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads <name>.dev.bin and then <name>.cfg1.bin, cfg2 and so on, stopping at the first missing
// number. configuration counts from 1 and must be one of the files found.
Fixture Real(const std::string &name, unsigned configuration)
{
    Fixture f;
    f.name = name;
    f.descriptors.device = ReadFile(RealFixturesFolder() / (name + ".dev.bin"));
    for (unsigned i = 1;; i++) {
        auto path = RealFixturesFolder() / (name + ".cfg" + std::to_string(i) + ".bin");
        if (!std::filesystem::exists(path)) {
            break;
        }
        f.descriptors.configurations.push_back(ReadFile(path));
    }
    if (configuration < 1 || configuration > f.descriptors.configurations.size()) {
        throw std::invalid_argument("no configuration " + std::to_string(configuration));
    }
    // The device is served with the chosen configuration first.
    std::swap(f.descriptors.configurations[0], f.descriptors.configurations[configuration - 1]);
    // bcdUSB sits at bytes 2 and 3. 0x0200 or above is served as high speed, so 0x0110 stays full
    // speed.
    uint16_t bcdUsb = uint16_t(f.descriptors.device[2] | f.descriptors.device[3] << 8);
    f.descriptors.speed = bcdUsb >= 0x0200 ? Speed::High : Speed::Full;
    // String 0 is the language ID list, and here it holds one language ID.
    f.descriptors.strings[0] = RawStringDescriptor({0x09, 0x04});
    return f;
}

} // namespace fixtures
} // namespace usbsim

//
// The family-A chip started by the driver, end to end: output modes switched through the
// output-type node reprogram the chip and rename and re-install the render filter, and survive a
// restart; unit 13's software nodes act on the audio in S/PDIF mode only; eight channels reach
// the chip with the pairs the chip swaps exchanged; headphones play at 96 kHz on their alternate
// setting; and the headset's plug and pull set the level of the audio and unit 11's mute.
//
#include <support/KernelTest.h>

#include "tools/PlayRecord.h"
#include "tools/Session.h"

#include "config/BuildConfig.h"
#include "model/EntityKind.h"
#include "model/IBoolControl.h"
#include "model/ILevelControl.h"
#include "model/IOutputType.h"
#include "model/ITerminal.h"
#include "model/TerminalCategory.h"
#include "usb/function/Uac1FamilyAFunction.h"
#include "usb/units/UacUnit.h"
#include "sim/usb/FamilyADevice.h"
#include "sim/usb/Fixtures.h"

#include <host/Clock.h>
#include <host/Io.h>
#include <host/PortCls.h>
#include <host/Registry.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fx = usbsim::fixtures;
using usbaudio_sim::AudioClip;
using usbaudio_sim::PlayRecordResult;

namespace {

constexpr ULONG kDb = 0x10000;   // a level in 1/65536 dB

class FamilyAEndToEndTest : public KernelTest {
protected:
    void TearDown() override
    {
        m_session.reset();
        EXPECT_EQ(host::portcls::LiveObjectCount(), 0u);
        KernelTest::TearDown();
    }

    // The driver loaded, added and started on the chip of the product; `before` runs on the chip
    // before the start.
    void Start(uint16_t product, uint8_t register8,
               const std::function<void(usbsim::FamilyADevice &)> &before = nullptr)
    {
        m_session = std::make_unique<usbaudio_sim::Session>(fx::FamilyA(product, register8));
        ASSERT_EQ(m_session->Load(), STATUS_SUCCESS);
        ASSERT_EQ(m_session->Add(), STATUS_SUCCESS);
        if (before) {
            before(Chip());
        }
        ASSERT_EQ(m_session->Start(), STATUS_SUCCESS);
    }

    // The device unplugged and plugged in again: a new session on the same product, which finds
    // what the registry kept of the last one.
    void Replug(uint16_t product, uint8_t register8)
    {
        m_session.reset();
        ASSERT_EQ(host::portcls::LiveObjectCount(), 0u);
        Start(product, register8);
    }

    usbsim::FamilyADevice &Chip() { return static_cast<usbsim::FamilyADevice &>(m_session->Device()); }

    CUsbAudioFunction *Function()
    {
        PADAPTERPOWERMANAGEMENT power = host::portcls::AdapterPowerManagement(m_session->Fdo());
        PUNKNOWN builder = nullptr;
        EXPECT_TRUE(power && NT_SUCCESS(power->QueryInterface(IID_IAudioFunctionBuilder, (PVOID *)&builder)));
        if (power) {
            power->Release();
        }
        if (!builder) {
            return nullptr;
        }
        builder->Release();   // the adapter holds the function
        return static_cast<CUsbAudioFunction *>(reinterpret_cast<IAudioFunctionBuilder *>(builder));
    }

    CUacUnit *Unit(ULONG id)
    {
        ITopoEntity *unit = nullptr;
        EXPECT_EQ(Function()->FindEntityById(id, &unit), STATUS_SUCCESS) << "unit " << id;
        return unit ? static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit)) : nullptr;
    }

    // The nth node of a unit of the kind given (no reference).
    ITopoEntity *NodeOfKind(ULONG unitId, ULONG kind)
    {
        CUacUnit *unit = Unit(unitId);
        ULONG count = 0;
        if (!unit || !NT_SUCCESS(unit->GetNodeCount(&count))) {
            return nullptr;
        }
        for (ULONG i = 0; i < count; i++) {
            ITopoEntity *node = nullptr;
            if (NT_SUCCESS(unit->GetNode(i, &node)) && node->GetKind() == kind) {
                return node;
            }
        }
        return nullptr;
    }

    template <class I> I *Query(ITopoEntity *entity, REFIID iid)
    {
        I *object = nullptr;
        EXPECT_NE(entity, nullptr);
        if (entity && NT_SUCCESS(entity->QueryInterface(iid, (PVOID *)&object))) {
            object->Release();   // the unit holds it
        }
        return object;
    }

    // Switches terminal 3's output mode through its output-type node, as the audio engine does.
    NTSTATUS SwitchMode(ULONG mode)
    {
        IOutputType *type = Query<IOutputType>(NodeOfKind(3, EntityKindOutputType), IID_IOutputType);
        return type ? type->SetValue(mode) : STATUS_NOT_FOUND;
    }

    ULONG CurrentMode()
    {
        ULONG mode = 0;
        ITerminal *terminal = nullptr;
        EXPECT_EQ(Unit(3)->QueryInterface(IID_ITerminal, (PVOID *)&terminal), STATUS_SUCCESS);
        if (terminal) {
            EXPECT_EQ(terminal->GetCategory(&mode), STATUS_SUCCESS);
            terminal->Release();
        }
        return mode;
    }

    // Whether a wave or topology subdevice of the name is registered (the message names them all).
    ::testing::AssertionResult Registered(const std::u16string &name)
    {
        std::string all;
        bool found = false;
        for (const std::u16string &registered : host::portcls::Subdevices(m_session->Fdo())) {
            all += " " + std::string(registered.begin(), registered.end());
            found = found || registered == name;
        }
        return (found ? ::testing::AssertionSuccess() : ::testing::AssertionFailure()) << "registered:" << all;
    }

    size_t SubdeviceCount() { return host::portcls::Subdevices(m_session->Fdo()).size(); }

    // The chip's register writes from the `from`th on, as {register, value}.
    std::vector<std::pair<uint8_t, uint16_t>> WritesFrom(size_t from)
    {
        std::vector<std::pair<uint8_t, uint16_t>> writes;
        const auto &all = Chip().RegisterWrites();
        for (size_t i = from; i < all.size(); i++) {
            writes.push_back({all[i].reg, all[i].value});
        }
        return writes;
    }

    std::optional<ULONG> SavedMode()
    {
        host::registry::Value value;
        if (!host::registry::GetValue(host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings", u"UACUnit03",
                                      &value) ||
            value.data.size() != sizeof(ULONG)) {
            return std::nullopt;
        }
        ULONG mode;
        memcpy(&mode, value.data.data(), sizeof(mode));
        return mode;
    }

    // Plays the clip on the render filter (no recording); what the chip's sink received. A format
    // the filter does not offer plays nothing (the result says so).
    usbsim::Bytes Play(const AudioClip &clip, PlayRecordResult *result = nullptr,
                       std::function<void(host::Ticks)> atTime = nullptr)
    {
        usbaudio_sim::PlayRecordOptions options;
        options.play = clip;
        options.record = false;
        options.atTime = std::move(atTime);
        usbsim::IsoSink &sink = Chip().Sink(usbsim::FamilyADevice::kRenderEndpoint);
        sink.KeepData(true);
        PlayRecordResult r = usbaudio_sim::PlayAndRecord(*m_session, options);
        if (result) {
            *result = r;
        } else {
            EXPECT_TRUE(r.ran) << usbaudio_sim::FormatPlayRecord(r, "clip", "-");
        }
        return sink.Data();
    }

    std::unique_ptr<usbaudio_sim::Session> m_session;
};

// A clip of 16-bit samples given by `sample(frame, channel)`.
AudioClip Clip(ULONG rate, USHORT channels, double seconds, const std::function<int16_t(ULONG, USHORT)> &sample)
{
    AudioClip clip;
    clip.rate = rate;
    clip.channels = channels;
    clip.bits = 16;
    ULONG frames = ULONG(seconds * rate);
    clip.data.resize(size_t(frames) * clip.BlockAlign());
    for (ULONG k = 0; k < frames; k++) {
        for (USHORT c = 0; c < channels; c++) {
            int16_t value = sample(k, c);
            memcpy(clip.data.data() + (size_t(k) * channels + c) * 2, &value, 2);
        }
    }
    return clip;
}

int16_t SampleAt(const usbsim::Bytes &data, size_t index)
{
    int16_t value;
    memcpy(&value, data.data() + index * 2, 2);
    return value;
}

// A mode switch through the output-type node programs the chip's three registers in order,
// saves the mode, and brings the render filter back under the new mode's name; the mode the
// registry saved is the one the next start of the device takes and programs.
TEST_F(FamilyAEndToEndTest, OutputModesReprogramTheChipRenameTheFilterAndSurviveARestart)
{
    Start(0x0700, 0x03);
    EXPECT_EQ(CurrentMode(), ULONG(TerminalCategorySpeaker));
    ASSERT_TRUE(Registered(u"SPKOut00Wave"));
    const size_t subdevices = SubdeviceCount();

    struct Step {
        ULONG mode;
        uint16_t register2, register1Bit, register0Bit;
        std::u16string filter;
    };
    const Step steps[] = {
        {TerminalCategoryHeadphones, 0xFFE0, 0x0002, 0x0000, u"HPOut00Wave"},
        {TerminalCategorySpdif, 0xE7F8, 0x0000, 0x8000, u"SPDIFOut00Wave"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.mode);
        const size_t mark = Chip().RegisterWrites().size();
        ASSERT_EQ(SwitchMode(step.mode), STATUS_SUCCESS);
        EXPECT_EQ(CurrentMode(), step.mode);
        std::vector<std::pair<uint8_t, uint16_t>> writes = WritesFrom(mark);
        ASSERT_GE(writes.size(), 3u);
        EXPECT_EQ(writes[0], (std::pair<uint8_t, uint16_t>{2, step.register2}));
        EXPECT_EQ(writes[1].first, 1);
        EXPECT_EQ(writes[1].second & 0x0002, step.register1Bit);
        EXPECT_EQ(writes[2].first, 0);
        EXPECT_EQ(writes[2].second & 0x8000, step.register0Bit);
        EXPECT_EQ(SavedMode(), step.mode);

        EXPECT_TRUE(Registered(step.filter));
        EXPECT_EQ(SubdeviceCount(), subdevices);
    }
    EXPECT_FALSE(Registered(u"SPKOut00Wave"));

    // A mode the terminal does not have is refused by the node, with nothing written.
    const size_t mark = Chip().RegisterWrites().size();
    EXPECT_NE(SwitchMode(TerminalCategoryHdmi), STATUS_SUCCESS);
    EXPECT_EQ(Chip().RegisterWrites().size(), mark);
    EXPECT_EQ(CurrentMode(), ULONG(TerminalCategorySpdif));

    Replug(0x0700, 0x03);
    EXPECT_EQ(CurrentMode(), ULONG(TerminalCategorySpdif));
    EXPECT_EQ(Chip().Register(2), 0xE7F8);
    EXPECT_EQ(Chip().Register(1) & 0x0002, 0);
    EXPECT_EQ(Chip().Register(0) & 0x8000, 0x8000);
    IOutputType *type = Query<IOutputType>(NodeOfKind(3, EntityKindOutputType), IID_IOutputType);
    ASSERT_NE(type, nullptr);
    ULONG current = 0;
    EXPECT_EQ(type->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, ULONG(TerminalCategorySpdif));
    EXPECT_TRUE(Registered(u"SPDIFOut00Wave"));
}

// A saved mode the terminal does not offer (S/PDIF output switched off since) starts on the
// speakers, and the start succeeds.
TEST_F(FamilyAEndToEndTest, ASavedModeNoLongerOfferedStartsOnTheSpeakers)
{
    Start(BuildConfig::ProductFamilyASwitch, 0x03, [&](usbsim::FamilyADevice &) {
        ULONG mode = TerminalCategorySpdif;
        usbsim::Bytes value(sizeof(mode));
        memcpy(value.data(), &mode, sizeof(mode));
        host::registry::SetValue(host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings", u"UACUnit03", REG_BINARY,
                                 value);
    });
    EXPECT_EQ(CurrentMode(), ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(Chip().Register(2), 0xE000);
    EXPECT_TRUE(Registered(u"SPKOut00Wave"));
}

// Unit 13's mute and volume also act on the audio itself in S/PDIF mode, where the chip does not
// apply them; in the other modes the audio reaches the chip as played.
TEST_F(FamilyAEndToEndTest, Unit13ActsOnTheAudioOnlyInSpdifMode)
{
    Start(0x0700, 0x03, [](usbsim::FamilyADevice &chip) {
        chip.Cell(13, 1, 0).onSet = usbsim::ControlCell::SetPolicy::Any;
        for (uint8_t channel = 1; channel <= 8; channel++) {
            chip.Cell(13, 2, channel).onSet = usbsim::ControlCell::SetPolicy::Any;
        }
    });
    IBoolControl *mute = Query<IBoolControl>(NodeOfKind(13, EntityKindMute), IID_IBoolControl);
    ILevelControl *gain = Query<ILevelControl>(NodeOfKind(13, EntityKindVolume), IID_ILevelControl);
    ASSERT_NE(mute, nullptr);
    ASSERT_NE(gain, nullptr);
    const AudioClip clip = usbaudio_sim::ToneClip(48000, 2, 16, 0.2);
    const double half = std::pow(10.0, -6.0 / 20);

    for (ULONG mode : {ULONG(TerminalCategorySpeaker), ULONG(TerminalCategoryHeadphones), ULONG(TerminalCategorySpdif)}) {
        SCOPED_TRACE(mode);
        if (mode != CurrentMode()) {
            ASSERT_EQ(SwitchMode(mode), STATUS_SUCCESS);
        }
        const bool software = mode == TerminalCategorySpdif;

        ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
        usbsim::Bytes muted = Play(clip);
        ASSERT_GE(muted.size(), clip.data.size());
        EXPECT_EQ(std::all_of(muted.begin(), muted.end(), [](uint8_t b) { return b == 0; }), software);
        ASSERT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);

        for (ULONG channel = 0; channel < 2; channel++) {
            ASSERT_EQ(gain->SetLevel(channel, LONG(-6 * kDb)), STATUS_SUCCESS);
        }
        usbsim::Bytes scaled = Play(clip);
        ASSERT_GE(scaled.size(), clip.data.size());
        size_t off = 0;
        for (size_t i = 0; i < clip.data.size() / 2; i++) {
            double expected = software ? SampleAt(clip.data, i) * half : SampleAt(clip.data, i);
            // Within one step: the conversion back to PCM may truncate.
            if (std::fabs(SampleAt(scaled, i) - expected) >= 1.5 && off++ < 5) {
                ADD_FAILURE() << i << ": " << SampleAt(clip.data, i) << " -> " << SampleAt(scaled, i);
            }
        }
        EXPECT_EQ(off, 0u);
        for (ULONG channel = 0; channel < 2; channel++) {
            ASSERT_EQ(gain->SetLevel(channel, 0), STATUS_SUCCESS);
        }
    }
}

// Eight channels on the 8-channel chip: the chip has channels 4 and 5 where 6 and 7 belong, so
// the stream exchanges the pairs; the register product wires them right and gets them as played.
TEST_F(FamilyAEndToEndTest, EightChannelsReachTheChipWithTheSwappedPairsExchanged)
{
    struct Case {
        uint16_t product;
        bool swapped;
    };
    const Case cases[] = {{0x0700, true}, {BuildConfig::ProductFamilyARegister, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        Start(c.product, 0x00);
        // Each sample names its frame and channel.
        const AudioClip clip =
            Clip(48000, 8, 0.1, [](ULONG k, USHORT channel) { return int16_t((k % 4096) * 8 + channel); });
        PlayRecordResult result;
        usbsim::Bytes received = Play(clip, &result);
        ASSERT_TRUE(result.render.pin.pin) << result.error;
        ASSERT_GE(received.size(), clip.data.size());
        const USHORT exchanged[8] = {0, 1, 2, 3, 6, 7, 4, 5};
        size_t wrong = 0;
        for (size_t i = 0; i < clip.data.size() / 2; i++) {
            const size_t frame = i / 8, channel = i % 8;
            const size_t source = frame * 8 + (c.swapped ? exchanged[channel] : channel);
            wrong += SampleAt(received, i) != SampleAt(clip.data, source) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        m_session.reset();
        EXPECT_EQ(host::portcls::LiveObjectCount(), 0u);
        RestartSystem();
    }
}

// Headphones offer 96 kHz on alternate setting 5: a 2-channel 96 kHz client selects it and the
// chip plays what it receives at 96 kHz. The engine named for the speakers does not offer it.
TEST_F(FamilyAEndToEndTest, HeadphonesPlayAt96kOnTheirAlternateSetting)
{
    Start(0x0700, 0x03);
    const AudioClip clip = usbaudio_sim::ToneClip(96000, 2, 16, 0.1);
    PlayRecordResult result;
    Play(clip, &result);
    EXPECT_FALSE(result.ran);
    EXPECT_TRUE(result.formatRefused) << result.error;

    ASSERT_EQ(SwitchMode(TerminalCategoryHeadphones), STATUS_SUCCESS);
    m_session->Device().ClearLog();
    usbsim::Bytes received = Play(clip, &result);
    EXPECT_TRUE(result.render.comparison.Equal()) << usbaudio_sim::FormatPlayRecord(result, "tone", "-");
    EXPECT_EQ(Chip().Sink(usbsim::FamilyADevice::kRenderEndpoint).Format().rate, 96000u);
    EXPECT_EQ(Chip().Sink(usbsim::FamilyADevice::kRenderEndpoint).Oversized(), 0u);
    std::vector<unsigned> alternates;
    for (const usbsim::RequestRecord &r : Chip().Log()) {
        if (r.setup.bmRequestType == 0x01 && r.setup.bRequest == USB_REQUEST_SET_INTERFACE && r.setup.wIndex == 1 &&
            r.setup.wValue != 0) {
            alternates.push_back(r.setup.wValue);
        }
    }
    EXPECT_EQ(alternates, std::vector<unsigned>{5});
    EXPECT_EQ(Chip().Register(0) & 0x7000, 0x6000);   // the chip told the rate
}

// The simulated headset plugged and pulled: the audio reaches the chip at full scale, then at a
// quarter while the headset is being decided, then silent once it is, and at full scale again
// once it is gone; unit 11 (the line monitor) is muted exactly while no headset is plugged.
TEST_F(FamilyAEndToEndTest, TheHeadsetSetsTheLevelOfTheAudioAndUnit11sMute)
{
    Start(BuildConfig::ProductFamilyAHeadset, 0x00, [](usbsim::FamilyADevice &chip) {
        chip.Cell(11, 1, 0).onSet = usbsim::ControlCell::SetPolicy::Any;
        chip.SetHeadsetBitSequence({true});   // nothing plugged
    });
    constexpr host::Ticks kPlug = host::Milliseconds(200), kPull = host::Milliseconds(1900);
    const AudioClip clip = usbaudio_sim::ToneClip(48000, 2, 16, 3.6);
    struct Change {
        host::Ticks at;
        int32_t mute;
    };
    std::vector<Change> mutes;
    bool plugged = false, pulled = false;
    usbsim::Bytes received = Play(clip, nullptr, [&](host::Ticks elapsed) {
        if (!plugged && elapsed >= kPlug) {
            plugged = true;
            Chip().SetHeadsetBitSequence({false});
        }
        if (!pulled && elapsed >= kPull) {
            pulled = true;
            Chip().SetHeadsetBitSequence({true});
        }
        int32_t mute = Chip().Cell(11, 1, 0).cur;
        if (mutes.empty() || mutes.back().mute != mute) {
            mutes.push_back({elapsed, mute});
        }
    });
    ASSERT_TRUE(plugged && pulled);
    ASSERT_GE(received.size(), clip.data.size());

    // Each 1 ms packet's level against the played audio.
    enum Level { Full, Quarter, Silent, Other };
    const size_t packetSamples = 48 * 2;
    std::vector<Level> levels;
    for (size_t start = 0; start + packetSamples <= clip.data.size() / 2; start += packetSamples) {
        bool full = true, quarter = true, silent = true;
        for (size_t i = start; i < start + packetSamples; i++) {
            const int played = SampleAt(clip.data, i), got = SampleAt(received, i);
            full = full && got == played;
            quarter = quarter && std::abs(got * 4 - played) <= 4;
            silent = silent && got == 0;
        }
        Level level = full ? Full : silent ? Silent : quarter ? Quarter : Other;
        if (levels.empty() || levels.back() != level) {
            levels.push_back(level);
        }
    }
    EXPECT_EQ(levels, (std::vector<Level>{Full, Quarter, Silent, Full}));

    ASSERT_EQ(mutes.size(), 3u);
    EXPECT_EQ(mutes[0].mute, 1);
    EXPECT_EQ(mutes[1].mute, 0);
    EXPECT_GE(mutes[1].at, kPlug);
    EXPECT_LE(mutes[1].at, kPlug + host::Milliseconds(100));
    EXPECT_EQ(mutes[2].mute, 1);
    EXPECT_GE(mutes[2].at, kPull + host::Milliseconds(1400));
}

}  // namespace

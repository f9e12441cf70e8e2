//
// The class 2.0 DAC started by the driver, end to end: its wave filters play and record with
// explicit feedback at high and at full speed, also with the device's clock off nominal, and a
// switch of the output type through the render engine's node renames and re-installs its filter.
//
#include <support/KernelTest.h>

#include "tools/DeviceCatalog.h"
#include "tools/PlayRecord.h"
#include "tools/Session.h"

#include "config/Settings.h"
#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/ITopoEntity.h"
#include "model/TerminalCategory.h"
#include "sim/usb/Fixtures.h"
#include "usb/stream/UsbAudioStream.h"

#include <host/Clock.h>
#include <host/Pool.h>
#include <host/PortCls.h>

#include <algorithm>

namespace fx = usbsim::fixtures;
using usbaudio_sim::PlayRecordResult;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSeconds = 0.5;
#else
constexpr double kSeconds = 1.5;
#endif

class Uac2DacEndToEndTest : public KernelTest {
protected:
    void TearDown() override
    {
        m_session.reset();
        EXPECT_EQ(host::portcls::LiveObjectCount(), 0u);
        KernelTest::TearDown();
    }

    usbaudio_sim::Session &Start(const usbsim::Fixture &fixture)
    {
        m_session = std::make_unique<usbaudio_sim::Session>(fixture);
        EXPECT_EQ(m_session->Run(), STATUS_SUCCESS);
        return *m_session;
    }

    std::vector<std::u16string> Subdevices()
    {
        std::vector<std::u16string> names = host::portcls::Subdevices(m_session->Fdo());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string Names(const std::vector<std::u16string> &names)
    {
        std::string text;
        for (const std::u16string &name : names) {
            text += " " + std::string(name.begin(), name.end());
        }
        return text;
    }

    std::unique_ptr<usbaudio_sim::Session> m_session;
};

struct DacRow {
    const char *name;
    const char *device;        // the tool's name of the fixture
    ULONG rate;
    int32_t ppm;
};

void PrintTo(const DacRow &row, std::ostream *os)
{
    *os << row.name;
}

const DacRow kDacRows[] = {
    {"HighSpeed48k", "uac2-dac", 48000, 0},
    {"HighSpeed96k", "uac2-dac", 96000, 0},
    {"FullSpeed44k1", "uac2-dac-fs", 44100, 0},
    {"FullSpeed48kDeviceSlow", "uac2-dac-fs", 48000, -300},
};

class DacPlaysAndRecords : public Uac2DacEndToEndTest, public ::testing::WithParamInterface<DacRow> {};

// The device receives exactly the played audio and plays it from its FIFO at its own clock
// without running dry or over; the driver measures that clock through the feedback; the recording
// is what the device sent, its loopback the played audio's first channel; Notify comes once per
// completed transfer of each data endpoint (the feedback endpoint's transfers count for neither).
TEST_P(DacPlaysAndRecords, BitExactlyWithFeedback)
{
    const DacRow &row = GetParam();
    std::string error;
    std::optional<usbaudio_sim::DeviceChoice> choice = usbaudio_sim::ResolveDevice({row.device}, &error);
    ASSERT_TRUE(choice) << error;
    usbaudio_sim::Session &session = Start(choice->fixture);
    usbaudio_sim::PlayRecordOptions options;
    options.play = usbaudio_sim::ToneClip(row.rate, 2, 16, kSeconds);
    options.devicePpm = row.ppm;
    PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
    std::string report = usbaudio_sim::FormatPlayRecord(r, "tone", "-");
    ASSERT_TRUE(r.ran) << report;

    EXPECT_TRUE(r.render.comparison.Equal()) << report;
    EXPECT_GT(r.render.completedTransfers, 0u);
    EXPECT_EQ(r.render.counters.notifies, r.render.completedTransfers) << report;
    EXPECT_TRUE(r.capture.comparison.Equal(true)) << report;
    EXPECT_EQ(r.capture.counters.notifies, r.capture.completedTransfers) << report;
    EXPECT_EQ(r.capture.pin.format.channels, 1u);
    ASSERT_TRUE(r.loopbackChecked) << report;
    EXPECT_TRUE(r.loopbackComparison.Equal()) << report;

    const usbaudio_sim::FeedbackRun &f = r.feedback;
    EXPECT_NE(f.endpoint, 0u);
    EXPECT_TRUE(f.played) << report;
    EXPECT_EQ(f.underruns, 0u) << report;
    EXPECT_EQ(f.overruns, 0u) << report;
    EXPECT_GT(f.fifoMin, 0) << report;
    EXPECT_LT(f.fifoMax, int64_t(f.fifoDepth)) << report;
    // The FIFO fills at the start with the device asking a little more; then the device's rate.
    const double deviceRate = row.rate * (1 + row.ppm / 1e6);
    EXPECT_NEAR(f.rateMin, deviceRate, 2.0) << report;
    EXPECT_LE(f.rateMax, LONG(row.rate * (1 + 2e-3))) << report;
    EXPECT_NE(report.find("    feedback endpoint 0x"), std::string::npos) << report;
    EXPECT_TRUE(usbaudio_sim::PlayRecordHolds(r)) << report;
}

INSTANTIATE_TEST_SUITE_P(Rows, DacPlaysAndRecords, ::testing::ValuesIn(kDacRows),
                         [](const ::testing::TestParamInfo<DacRow> &info) { return info.param.name; });

// The output-type node of the render engine switches the DAC's output terminal to its other type:
// the engine follows the new category, its wave filter goes and comes back under the new name
// after the configured pause, and the new filter plays.
TEST_F(Uac2DacEndToEndTest, AnOutputTypeSwitchRenamesAndReinstallsTheRenderFilter)
{
    usbaudio_sim::Session &session = Start(fx::Uac2Dac());
    ULONG delay = 250;
    ASSERT_EQ(AccessBinarySetting(session.Fdo(), SETTINGS_WRITE, &delay, sizeof(delay), TEXT("UpdateMiniportDelay")),
              STATUS_SUCCESS);

    PADAPTERPOWERMANAGEMENT power = host::portcls::AdapterPowerManagement(session.Fdo());
    CUac2RenderStream *engine = usbaudio_sim::FindUac2RenderStream(power, 1);
    if (power) {
        power->Release();
    }
    ASSERT_NE(engine, nullptr);
    IOutputType *outputType = nullptr;
    for (ULONG t = 0; t < engine->GetTerminalCount() && !outputType; t++) {
        ITopoEntity *entity = nullptr;
        if (NT_SUCCESS(engine->GetTerminal(t, &entity)) && entity->GetKind() == EntityKindOutputType) {
            ASSERT_EQ(entity->QueryInterface(IID_IOutputType, (PVOID *)&outputType), STATUS_SUCCESS);
        }
    }
    ASSERT_NE(outputType, nullptr);

    ULONG current = 0, count = 0;
    ASSERT_EQ(outputType->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, ULONG(TerminalCategoryHeadphones));
    ASSERT_EQ(outputType->GetValueCount(&count), STATUS_SUCCESS);
    std::vector<ULONG> values(count);
    ASSERT_EQ(outputType->GetValues(values.data()), STATUS_SUCCESS);
    auto other = std::find_if(values.begin(), values.end(), [&](ULONG v) { return v != current; });
    ASSERT_NE(other, values.end());
    std::vector<std::u16string> before = Subdevices();
    ASSERT_EQ(before, (std::vector<std::u16string>{u"Ardelvane", u"HPOut00Wave", u"MicIn00Wave"})) << Names(before);

    const host::Ticks start = host::clock::Now();
    EXPECT_EQ(outputType->SetValue(*other), STATUS_SUCCESS);
    EXPECT_GE(host::clock::Now() - start, host::Milliseconds(250));
    outputType->Release();

    EXPECT_EQ(engine->GetKind(), *other);
    EXPECT_EQ(*other, ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"Ardelvane", u"MicIn00Wave", u"SPKOut00Wave"}))
        << Names(Subdevices());

    usbaudio_sim::PlayRecordOptions options;
    options.play = usbaudio_sim::ToneClip(48000, 2, 16, 0.3);
    PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
    std::string report = usbaudio_sim::FormatPlayRecord(r, "tone", "-");
    EXPECT_TRUE(usbaudio_sim::PlayRecordHolds(r)) << report;
}

} // namespace

//
// Status interrupts through the whole driver: a control changed on the device reaches the cache,
// "Settings" and a KS client's control-change event; a jack pulled and plugged takes the wave
// filter away and brings it back; a jack change that meets an output-type change, and devices
// that answer every poll.
//
#include "UsbFunctionTest.h"
#include "MessageRecorder.h"

#include "driver/AdapterExtension.h"
#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/TerminalCategory.h"
#include "usb/device/UsbAudioDevice.h"

#include "sim/ksclient/ControlReader.h"
#include "sim/ksclient/KsClient.h"
#include "sim/ksclient/TopologyReader.h"

#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Time.h>

#include <ksmedia.h>

#include <algorithm>
#include <set>

namespace fx = usbsim::fixtures;

namespace {

class StatusMonitorRunTest : public UsbFunctionTest {
protected:
    // Releases the KS client and its filter handles before the base teardown runs.
    void TearDown() override
    {
        m_client.reset();
        UsbFunctionTest::TearDown();
    }

    void StartDriver(const usbsim::Fixture &fixture)
    {
        ASSERT_EQ(StartWithDriver(fixture), STATUS_SUCCESS);
        RunFor(host::Milliseconds(20));
    }

    usbsim::SimUacDevice &Device() { return m_session->Device(); }

    CUsbAudioFunction &DriverFunction()
    {
        // AudioFunction holds a CUsbAudioDevice reached through its CAudioHal base;
        // DeviceState::Function gives the function that device holds, cast down the same way to
        // CUsbAudioFunction.
        PAUDIOFUNCTION adapter = GetAdapterExtension(m_session->Fdo())->AudioFunction;
        auto *device = static_cast<CUsbAudioDevice *>(static_cast<CAudioHal *>(adapter));
        return *static_cast<CUsbAudioFunction *>(static_cast<CAudioHal *>(DeviceState::Function(*device)));
    }

    std::vector<std::u16string> WaveFilters()
    {
        std::vector<std::u16string> waves;
        for (const std::u16string &name : host::portcls::Subdevices(m_session->Fdo())) {
            // Keeps names longer than four characters that end in "Wave": "HPOut00Wave" is kept,
            // while a bare "Wave" or "HPOut00Topo" is not.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, u"Wave") == 0) {
                waves.push_back(name);
            }
        }
        // Sorted, so the tests compare lists without depending on registration order.
        std::sort(waves.begin(), waves.end());
        return waves;
    }

    // No name registered while it already was.
    static void ExpectNoDoubleRegistration()
    {
        // Replays the registration log in order: an unregistration erases the name, so registering
        // again after a removal passes, while a second registration with no removal in between
        // makes insert fail.
        std::set<std::u16string> registered;
        for (const host::portcls::RegistrationEvent &e : host::portcls::RegistrationLog()) {
            if (e.registered) {
                EXPECT_TRUE(registered.insert(e.name).second) << std::string(e.name.begin(), e.name.end());
            } else {
                registered.erase(e.name);
            }
        }
    }

    std::unique_ptr<sim::ks::Client> m_client;
};

TEST_F(StatusMonitorRunTest, AControlChangedOnTheDeviceReachesTheCacheSettingsAndTheClient)
{
    StartDriver(fx::Uac1Headset());
    // The client is created only after the start, so the topology filter it enumerates is already
    // registered.
    m_client = std::make_unique<sim::ks::Client>();
    std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(links.size(), 1u);
    HANDLE filter = m_client->Open(links[0]);
    sim::ks::TopologyView view;
    ASSERT_EQ(sim::ks::ReadTopology(*m_client, filter, &view), STATUS_SUCCESS);
    auto read = [&] {
        std::vector<sim::ks::ControlView> controls;
        std::vector<sim::ks::JackView> jacks;
        sim::ks::ReadControls(*m_client, filter, view, &controls, &jacks);
        return controls;
    };
    // The baseline read; one control-change event is then enabled on each control's node, in the
    // same order as `before`, so events[i] belongs to before[i].
    std::vector<sim::ks::ControlView> before = read();
    std::vector<int> events;
    for (const sim::ks::ControlView &c : before) {
        events.push_back(m_client->EnableEvent(filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                               c.node, true));
    }

    // The render path's mute (feature unit 2, master channel) changes on the device.
    host::registry::ClearWrites();
    // A reference into the simulated device's own state, so the flip changes the device's value
    // without the driver seeing it until the status word arrives.
    int32_t &mute = Device().Cell(2, USB_AUDIO_FU_MUTE_CONTROL, 0).cur;
    mute ^= 1;
    // The status word's second byte, 2, names feature unit 2, the same word the flood case uses
    // for its feature-unit run.
    Device().PostStatus({0x80, 2});
    RunFor(host::Milliseconds(50));

    // Exactly that control reads back the device's value, and only its node was signalled: the
    // volume read back unchanged.
    std::vector<sim::ks::ControlView> after = read();
    ASSERT_EQ(after.size(), before.size());
    // Controls are compared position by position; any whose values differ from the baseline are
    // collected here.
    std::vector<ULONG> changed;
    for (size_t i = 0; i < after.size(); i++) {
        if (after[i].values != before[i].values) {
            changed.push_back(after[i].node);
            EXPECT_EQ(after[i].kind, "mute");
            EXPECT_EQ(after[i].values, std::vector<LONG>{mute});
        }
    }
    ASSERT_EQ(changed.size(), 1u);
    for (size_t i = 0; i < before.size(); i++) {
        // Each event is signalled once if its node is the changed one and never otherwise.
        EXPECT_EQ(m_client->Signals(events[i]), before[i].node == changed[0] ? 1u : 0u) << before[i].node;
    }
    // ClearWrites above means only writes made after the change are counted; exactly one of them
    // goes under a "\Settings" path, holding the new mute value as one byte.
    std::vector<host::registry::Write> settings;
    for (const host::registry::Write &w : host::registry::Writes()) {
        if (w.path.find(u"\\Settings") != std::u16string::npos) {
            settings.push_back(w);
        }
    }
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].data, std::vector<uint8_t>{uint8_t(mute)});
    for (int event : events) {
        m_client->DisableEvent(event);
    }
    m_client->Close(filter);
}

TEST_F(StatusMonitorRunTest, APulledJackTakesTheWaveFilterAwayAndPluggingBringsItBack)
{
    StartDriver(fx::Uac1Headset());
    const std::vector<std::u16string> started = WaveFilters();
    ASSERT_EQ(started, (std::vector<std::u16string>{u"HPOut00Wave", u"MicIn00Wave"}));

    // Disconnecting terminal 3's jack removes the render wave filter and leaves the capture one.
    Device().SetJackConnection(3, 0);
    RunFor(host::Milliseconds(50));
    EXPECT_EQ(WaveFilters(), std::vector<std::u16string>{u"MicIn00Wave"});

    Device().SetJackConnection(3, 0x3);
    RunFor(host::Milliseconds(50));
    EXPECT_EQ(WaveFilters(), started);
    // Plugging back must have registered HPOut00Wave again only after its earlier unregistration.
    ExpectNoDoubleRegistration();
}

// The 7.1 device reports a jack change of the output terminal the moment it receives the request
// that switches that terminal's type, while the switch re-installs the same engine.
TEST_F(StatusMonitorRunTest, AJackChangeDuringAnOutputTypeChangeLeavesOneWaveFilter)
{
    StartDriver(fx::Uac1MixSel71());
    ITopoEntity *outputType = nullptr;
    // The loop keeps the last entity of output-type kind that it finds.
    for (ULONG i = 0; i < DriverFunction().GetEntityCount(); i++) {
        ITopoEntity *entity;
        if (NT_SUCCESS(DriverFunction().GetEntity(i, &entity)) && entity->GetKind() == EntityKindOutputType) {
            outputType = entity;
        }
    }
    ASSERT_NE(outputType, nullptr);
    POUTPUTTYPE type;
    ASSERT_EQ(outputType->QueryInterface(IID_IOutputType, (PVOID *)&type), STATUS_SUCCESS);

    // Render wave filters are those whose names contain "Out".
    auto renderWaves = [this] {
        std::vector<std::u16string> render;
        for (const std::u16string &name : WaveFilters()) {
            if (name.find(u"Out") != std::u16string::npos) {
                render.push_back(name);
            }
        }
        return render;
    };
    ASSERT_EQ(renderWaves().size(), 2u);   // the speakers' and the S/PDIF output's

    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ULONG current = 0;
        ASSERT_EQ(type->GetCurrent(&current), STATUS_SUCCESS);
        // Toggles the category on each pass: speaker becomes headphones, and any other category
        // becomes speaker. Four passes therefore alternate between the two.
        ULONG next = current == TerminalCategorySpeaker ? TerminalCategoryHeadphones : TerminalCategorySpeaker;
        // The hook is registered again on each pass, before SetValue sends the matching request.
        Device().OnRequest(usbsim::ControlMatch{0x41, 0x81, 0x0800, 0x0300},
                           [this] { Device().SetJackConnection(3, 0x03); });
        size_t polls = Device().StatusPolls();
        EXPECT_EQ(type->SetValue(next), STATUS_SUCCESS);
        RunFor(host::Milliseconds(50));
        // The jack change must cost exactly one extra status poll within the 50 ms.
        EXPECT_EQ(Device().StatusPolls(), polls + 1);

        std::u16string text;
        // Copies the category text into a u16string so the expected name can be built, e.g. that
        // text followed by "Out00Wave".
        for (PCWSTR c = TerminalCategoryText(next); *c; c++) {
            text.push_back(char16_t(*c));
        }
        std::vector<std::u16string> render = renderWaves();
        EXPECT_EQ(render.size(), 2u);
        // Exactly one render filter carries the new type's name, and the count of two shows the
        // old one did not survive beside it.
        EXPECT_EQ(std::count(render.begin(), render.end(), text + u"Out00Wave"), 1);
    }
    type->Release();
    ExpectNoDoubleRegistration();
}

// Devices that answer every poll of their status endpoint: one refresh per answer, nothing
// queued, nothing growing, and Stop still wins.
TEST_F(StatusMonitorRunTest, StopWinsOverAFlood)
{
    struct Case {
        std::string name;
        usbsim::Bytes word;
    };
    for (const Case &c : std::vector<Case>{{"feature unit", {0x80, 2}}, {"terminal", {0x80, 3}}}) {
        SCOPED_TRACE(c.name);
        StartDriver(fx::Uac1Headset());
        MessageRecorder messages;
        messages.Attach(static_cast<IAudioFunction *>(&DriverFunction()));
        const std::vector<std::u16string> started = WaveFilters();

        Device().FloodStatus(c.word);
        RunFor(host::Milliseconds(30));
        // Live block counts for three pool tags; equal counts before and after 100 ms of flood
        // show nothing accumulates.
        auto live = [] {
            return std::vector<uint64_t>{host::pool::StatsOf(host::pool::Tag("UAC1")).liveBlocks,
                                         host::pool::StatsOf(host::pool::Tag("URB ")).liveBlocks,
                                         host::pool::StatsOf(host::pool::Tag("Irp ")).liveBlocks};
        };
        const std::vector<uint64_t> early = live();
        size_t polls = Device().StatusPolls();
        // Discards messages from the first 30 ms, so only those that arrive during the measured
        // window are counted.
        messages.Take();
        RunFor(host::Milliseconds(100));
        EXPECT_EQ(live(), early);
        const size_t answered = Device().StatusPolls() - polls;
        // Over 20 answered polls in 100 ms confirm the device really floods.
        EXPECT_GT(answered, 20u);
        std::vector<ULONG> ids = messages.Take();
        // Feature-unit case: roughly one message per answered poll, each with id 1. The terminal
        // word posts no messages at all.
        if (c.word[1] == 2) {
            // The mute reads back on every answer; the volume, never changed, posts nothing.
            EXPECT_NEAR(double(ids.size()), double(answered), 1.0);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), 1u), ptrdiff_t(ids.size()));
        } else {
            EXPECT_TRUE(ids.empty());
        }
        EXPECT_EQ(WaveFilters(), started);

        polls = Device().StatusPolls();
        EXPECT_EQ(DriverFunction().Stop(), STATUS_SUCCESS);
        // After Stop at most one more poll and one more message may arrive, which allows for one
        // already under way.
        EXPECT_LE(Device().StatusPolls(), polls + 1);
        EXPECT_LE(messages.Take().size(), 1u);
        // The flood is turned off before the session ends.
        Device().FloodStatus(std::nullopt);
        ExpectNoDoubleRegistration();
        messages.Detach();
        // Ends this case's session and system so the next case starts fresh.
        EndSession();
        RestartSystem();
    }
}

} // namespace

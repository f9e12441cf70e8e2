//
// The class 1.0 status thread: status words from the simulated device's interrupt endpoint, the
// re-read of the unit each names, and the end of the thread in every state Stop may find it in.
//
#include "UsbFunctionTest.h"
#include "MessageRecorder.h"

#include "driver/AdapterExtension.h"
#include "model/ControlChangeMessage.h"
#include "usb/device/UsbAudioDevice.h"
#include "model/BoolControl.h"
#include "model/LevelControl.h"
#include "usb/units/UacUnit.h"

#include <host/Pool.h>
#include <host/Time.h>

#include <functional>
#include <mutex>

namespace fx = usbsim::fixtures;

namespace {

class StatusMonitorTest : public UsbFunctionTest {
protected:
    void TearDown() override
    {
        m_messages.Detach();
        UsbFunctionTest::TearDown();
    }

    // The test driver's start (no thread yet), the recorder on the function, then Start.
    void StartMonitor(const usbsim::Fixture &fixture)
    {
        ASSERT_EQ(Start(fixture), STATUS_SUCCESS);
        m_messages.Attach(static_cast<IAudioFunction *>(&Function()));
        ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
        ASSERT_NE(FunctionState::StatusThread(Function()), nullptr);
        RunFor(host::Milliseconds(20));
    }

    usbsim::SimUacDevice &Device() { return m_session->Device(); }

    // The device's message, and the time the bus and the thread need to act on it.
    void Post(const usbsim::Bytes &message)
    {
        Device().PostStatus(message);
        RunFor(host::Milliseconds(20));
    }

    CUacUnit &Unit(ULONG id)
    {
        ITopoEntity *unit = nullptr;
        EXPECT_EQ(Function().FindEntityById(id, &unit), STATUS_SUCCESS);
        return *static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit));
    }

    std::vector<ULONG> NodeIds(ULONG unitId)
    {
        CUacUnit &unit = Unit(unitId);
        ULONG count = 0;
        unit.GetNodeCount(&count);
        std::vector<ULONG> ids;
        for (ULONG i = 0; i < count; i++) {
            ITopoEntity *node;
            EXPECT_EQ(unit.GetNode(i, &node), STATUS_SUCCESS);
            ids.push_back(node->GetId());
        }
        return ids;
    }

    // Class requests the device received for one entity since the log was cleared.
    size_t RequestsTo(uint8_t entity)
    {
        size_t n = 0;
        for (const usbsim::RequestRecord &r : Device().Log()) {
            if ((r.setup.bmRequestType & 0x60) == 0x20 && (r.setup.wIndex >> 8) == entity) {
                n++;
            }
        }
        return n;
    }

    static uint64_t LiveBlocks(const char (&tag)[5]) { return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks; }

    MessageRecorder m_messages;
};

// Feature unit 2 of the headset: node 1 mute (master), node 2 volume (channels 1 and 2).
constexpr uint8_t kFeatureUnit = 2;
constexpr ULONG kMuteNode = 1, kVolumeNode = 2;

TEST_F(StatusMonitorTest, EachStatusWordChangesWhatItNamesAndTheTransferIsArmedAgain)
{
    StartMonitor(fx::Uac1Headset());
    // At start every unit was refreshed once: the feature units' nodes that read back a change.
    // (Volumes read back as the driver set them, so only the mutes and the level nodes of the
    // microphone's unit report.)
    std::vector<ULONG> atStart = m_messages.Take();
    std::vector<ULONG> expectedAtStart = {kMuteNode};
    for (ULONG id : NodeIds(5)) {
        if (id != 6) {   // the microphone's volume
            expectedAtStart.push_back(id);
        }
    }
    EXPECT_EQ(atStart, expectedAtStart);

    struct Case {
        std::string name;
        usbsim::Bytes word;
        bool muteChanges;     // the device's mute changed before the word
        bool volumeChanges;   // and its volume, on both channels
        std::vector<ULONG> messages;
    };
    const std::vector<Case> cases = {
        {"originator 1 (a streaming interface)", {0x81, kFeatureUnit}, true, false, {}},
        {"feature unit, mute changed", {0x80, kFeatureUnit}, true, false, {kMuteNode}},
        {"feature unit, mute and volume changed", {0x80, kFeatureUnit}, true, true, {kMuteNode, kVolumeNode}},
        {"feature unit, nothing changed", {0x80, kFeatureUnit}, false, false, {kMuteNode}},
        {"unknown id", {0x80, 99}, true, false, {}},
        {"zero-length completion", {}, true, false, {}},
        {"one-byte completion", {0x80}, true, false, {}},
        {"interrupt pending and memory changed bits", {0xC0, kFeatureUnit}, true, false, {kMuteNode}},
    };
    int32_t volume = Device().Cell(kFeatureUnit, 2, 1).cur;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device().ClearLog();
        if (c.muteChanges) {
            Device().Cell(kFeatureUnit, 1, 0).cur ^= 1;
        }
        if (c.volumeChanges) {
            volume -= 256;
            Device().Cell(kFeatureUnit, 2, 1).cur = volume;
            Device().Cell(kFeatureUnit, 2, 2).cur = volume;
        }
        size_t polls = Device().StatusPolls();
        Post(c.word);
        EXPECT_EQ(Device().StatusPolls(), polls + 1);
        EXPECT_EQ(m_messages.Take(), c.messages);
        EXPECT_EQ(RequestsTo(kFeatureUnit) != 0, !c.messages.empty());

        // The cache follows the device for every node that reported.
        if (!c.messages.empty()) {
            BYTE mute = 0xFF;
            ITopoEntity *node = nullptr;
            ASSERT_EQ(Unit(kFeatureUnit).GetNode(0, &node), STATUS_SUCCESS);
            static_cast<CBoolControl *>(static_cast<CTopoEntity *>(node))->CBoolControl::GetValue(0, &mute);
            EXPECT_EQ(mute, BYTE(Device().Cell(kFeatureUnit, 1, 0).cur));
        }
        if (c.volumeChanges) {
            ITopoEntity *node = nullptr;
            ASSERT_EQ(Unit(kFeatureUnit).GetNode(1, &node), STATUS_SUCCESS);
            for (ULONG channel : {0u, 1u}) {
                LONG level = 0;
                static_cast<CLevelControl *>(static_cast<CTopoEntity *>(node))->CLevelControl::GetLevel(channel, &level);
                EXPECT_EQ(level, volume * 256);
            }
        }
    }
    EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
}

// A real device's 2-byte status endpoint (its identified twin, which the function serves): its
// feature unit 4 has a master mute and volume.
TEST_F(StatusMonitorTest, ARealDevicesStatusWordsReachItsFeatureUnit)
{
    StartMonitor(fx::IdentifiedTwin(fx::Real("08-rode-ai-1")));
    m_messages.Take();
    const std::vector<ULONG> nodes = NodeIds(4);
    ASSERT_EQ(nodes.size(), 2u);

    Device().Cell(4, 1, 0).cur ^= 1;
    Device().Cell(4, 2, 0).cur -= 256;
    Post({0x81, 4});
    EXPECT_TRUE(m_messages.Take().empty());
    Post({0x80, 4});
    EXPECT_EQ(m_messages.Take(), nodes);
    EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
}

TEST_F(StatusMonitorTest, StopAbortsThePendingTransfer)
{
    StartMonitor(fx::Uac1Headset());
    PKTHREAD thread = FunctionState::StatusThread(Function());
    ObReferenceObject(thread);
    m_session->Port().Controller().ClearLog();

    EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
    LARGE_INTEGER zero = {};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    ObDereferenceObject(thread);

    std::vector<uint16_t> functions;
    for (const host::usb::UrbRecord &urb : m_session->Port().Controller().Log()) {
        functions.push_back(urb.function);
    }
    EXPECT_EQ(functions, std::vector<uint16_t>{URB_FUNCTION_ABORT_PIPE});
    EXPECT_EQ(m_session->Port().Controller().PendingCount(), 0u);
    EXPECT_EQ(LiveBlocks("URB "), 0u);
}

// Stop returns, whatever state the thread is in, and leaves nothing behind it.
TEST_F(StatusMonitorTest, StopReturnsWhereverTheThreadStands)
{
    struct Case {
        std::string name;
        std::function<void()> before;
    };
    const std::vector<Case> cases = {
        {"the thread ended on a stalled transfer",
         [this]() {
             Device().StallStatus();
             RunFor(host::Milliseconds(20));
             size_t polls = Device().StatusPolls();
             Post({0x80, kFeatureUnit});
             EXPECT_EQ(Device().StatusPolls(), polls);   // nobody polls any more
         }},
        {"the device counts as gone after a failed port check",
         [this]() { Adapter().SetPresent(FALSE); }},
        {"the re-arm failed before it was sent",
         [this]() {
             Adapter().refuseDeviceQueriesOn = FunctionState::StatusThread(Function());
             Post({0x80, 99});
             size_t polls = Device().StatusPolls();
             Post({0x80, 99});
             EXPECT_EQ(Device().StatusPolls(), polls);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartMonitor(fx::Uac1Headset());
        c.before();
        EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
        EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);
        EXPECT_EQ(m_session->Port().Controller().PendingCount(), 0u);
        EXPECT_EQ(LiveBlocks("URB "), 0u);
        Adapter().refuseDeviceQueriesOn = nullptr;
        Adapter().SetPresent(TRUE);
        m_messages.Detach();
        EndSession();
        RestartSystem();
    }
}

TEST_F(StatusMonitorTest, AllocationFailuresOfTheThreadLeaveNothing)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
    SweepStatusThreadAllocations(static_cast<IAudioFunction &>(Function()), host::pool::Tag("UAC1"));
}

TEST_F(StatusMonitorTest, PowerCyclesEndAndRecreateTheThread)
{
    StartMonitor(fx::Uac1Headset());
    for (int cycle = 0; cycle < 3; cycle++) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        Function().PowerChangeState(state);
        EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);
        EXPECT_EQ(LiveBlocks("URB "), 0u);
        state.DeviceState = PowerDeviceD0;
        Function().PowerChangeState(state);
        RunFor(host::Milliseconds(20));
        ASSERT_NE(FunctionState::StatusThread(Function()), nullptr);
        m_messages.Take();
        Device().Cell(kFeatureUnit, 1, 0).cur ^= 1;
        Post({0x80, kFeatureUnit});
        EXPECT_EQ(m_messages.Take(), std::vector<ULONG>{kMuteNode});
    }
    EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
}

} // namespace

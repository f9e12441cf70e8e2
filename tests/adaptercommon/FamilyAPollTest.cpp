//
// The family-A HID poll thread on the simulated chip: where it runs, the headset states it moves
// through on the virtual clock, the mute override of unit 11, what it makes of hostile reports,
// and its end in every state Stop, power-down or destruction may find it in.
//
#include "FamilyAFunctionTest.h"

#include "usb/units/MuteOverride.h"
#include "usb/units/UacUnit.h"

#include <host/Threads.h>
#include <host/Time.h>
#include <host/UsbHost.h>

namespace fx = usbsim::fixtures;

namespace {

const usbsim::ControlMatch kInputReport{0xA1, 0x01, 0x0100, 3};

// A line-monitoring unit with an override, which logs every override it is given.
class COverrideUnit : public IMuteOverride, public CUacUnit {
public:
    explicit COverrideUnit(std::vector<BYTE> *log)
        : CUacUnit(nullptr, 11, UAC_VERSION_1, UacUnitKindFeature, UAC1_OBJECT_TAG), m_log(log)
    {
        m_Id = 11;
        m_Kind = UacUnitKindFeature;
    }
    DECLARE_STD_UNKNOWN();
    STDMETHODIMP_(NTSTATUS) SetMuteOverride(BYTE override) override
    {
        m_log->push_back(override);
        return STATUS_SUCCESS;
    }

private:
    std::vector<BYTE> *m_log;
};

STDMETHODIMP_(NTSTATUS) COverrideUnit::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IMuteOverride)) {
        *object = PVOID(static_cast<IMuteOverride *>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUacUnit::NonDelegatingQueryInterface(iid, object);
}

// A unit 11 of another class.
class CPlainUnit : public CUacUnit {
public:
    CPlainUnit() : CUacUnit(nullptr, 11, UAC_VERSION_1, UacUnitKindFeature, UAC1_OBJECT_TAG)
    {
        m_Id = 11;
        m_Kind = UacUnitKindFeature;
    }
};

class FamilyAPollTest : public FamilyAFunctionTest {
protected:
    void TearDown() override
    {
        if (m_processor) {
            m_processor->Release();
        }
        FamilyAFunctionTest::TearDown();
    }

    // The headset chip started, with unit 11 answering the override when asked, a processor
    // handed over, and the headset bit sequence given; then Start.
    void StartPolling(std::vector<bool> bits, bool processor = true, bool overrideUnit = true)
    {
        ASSERT_EQ(StartChip(fx::FamilyA(BuildConfig::ProductFamilyAHeadset, 0x03)), STATUS_SUCCESS);
        ITopoEntity *unit = overrideUnit ? static_cast<CTopoEntity *>(new (NonPagedPoolNx, UAC1_OBJECT_TAG) COverrideUnit(&m_overrides))
                                         : static_cast<CTopoEntity *>(new (NonPagedPoolNx, UAC1_OBJECT_TAG) CPlainUnit());
        Handed(unit, [&](ITopoEntity *e) { return FamilyA().AddEntity(e); });
        if (processor) {
            m_processor = HandProcessor();
        } else {
            FamilyA().SetHeadsetProcessor(nullptr);   // the one the parse handed over
        }
        m_functionBlocks = LiveBlocks("FMLA");
        Chip().SetHeadsetBitSequence(std::move(bits));
        m_started = Now();
        ASSERT_EQ(FamilyA().Start(), STATUS_SUCCESS);
        ASSERT_NE(FamilyAState::Thread(FamilyA()), nullptr);
        // The first reading, before the thread waits for its timer.
        Settle();
        ASSERT_EQ(Now(), m_started);
    }

    // Runs the virtual clock to `ms` milliseconds after the start.
    void RunTo(int64_t ms) { RunFor(m_started + host::Milliseconds(ms) - Now()); }

    ULONG State() { return HeadsetState::Of(*m_processor); }

    // The thread has ended (its object is signalled).
    bool ThreadEnded()
    {
        LARGE_INTEGER zero = {};
        return KeWaitForSingleObject(FamilyAState::Thread(FamilyA()), Executive, KernelMode, FALSE, &zero) ==
               STATUS_SUCCESS;
    }

    // Nothing of the thread is left: no thread object, no armed timer, no request of its own.
    void ExpectNoThread()
    {
        EXPECT_EQ(FamilyAState::Thread(FamilyA()), nullptr);
        EXPECT_FALSE(KeCancelTimer(FamilyAState::Timer(FamilyA())));
        EXPECT_EQ(LiveBlocks("FMLA"), m_functionBlocks);   // the function and its units alone
    }

    CHeadsetStateProcessor *m_processor = nullptr;
    std::vector<BYTE> m_overrides;
    host::Ticks m_started = 0;
    uint64_t m_functionBlocks = 0;
};

TEST_F(FamilyAPollTest, OnlyTheHeadsetRunsAThreadAtPriority16)
{
    for (uint16_t product : {uint16_t(0x0700), uint16_t(0x0701), uint16_t(0x0702), uint16_t(0x0704)}) {
        SCOPED_TRACE(product);
        ASSERT_EQ(StartChip(fx::FamilyA(product, 0x03)), STATUS_SUCCESS);
        Chip().ClearLog();
        EXPECT_EQ(FamilyA().Start(), STATUS_SUCCESS);
        EXPECT_EQ(FamilyAState::Thread(FamilyA()), nullptr);
        RunFor(host::Milliseconds(200));
        EXPECT_EQ(Chip().InputReportsRead(), 0u);
        EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
        EXPECT_TRUE(Chip().Log().empty());
        EndSession();
        RestartSystem();
    }

    StartPolling({true});
    EXPECT_EQ(host::threads::Priority(FamilyAState::Thread(FamilyA())), FAMILY_A_POLL_PRIORITY);
    // A second Start keeps the one thread.
    PKTHREAD thread = FamilyAState::Thread(FamilyA());
    EXPECT_EQ(FamilyA().Start(), STATUS_SUCCESS);
    EXPECT_EQ(FamilyAState::Thread(FamilyA()), thread);
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
    ExpectNoThread();
}

// Bit 4 clear means a headset is plugged. The window of 30 readings, one per 50 ms tick after
// the first, decides.
TEST_F(FamilyAPollTest, HeadsetTimelineOnTheVirtualClock)
{
    StartPolling({false});
    EXPECT_EQ(m_overrides, std::vector<BYTE>{1});      // the first reading: pass, line monitor muted
    RunTo(25);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_PASS));
    RunTo(75);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_ATTENUATE));  // a mixed window from state 0
    RunTo(1425);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_ATTENUATE));
    RunTo(1475);                                          // the 29th tick fills the window
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_SILENT));
    EXPECT_EQ(m_overrides, (std::vector<BYTE>{1, 0, 0}));

    // Unplugged: 30 readings of the bit set bring state 0 back, none before.
    Chip().SetHeadsetBitSequence({true});
    RunTo(2925);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_SILENT));
    RunTo(2975);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_PASS));
    EXPECT_EQ(m_overrides, (std::vector<BYTE>{1, 0, 0, 1}));

    // Alternating readings attenuate from state 0...
    Chip().SetHeadsetBitSequence({false, true});
    RunTo(3025);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_ATTENUATE));
    // ...and leave state 2 where it is.
    Chip().SetHeadsetBitSequence({false});
    RunTo(4525);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_SILENT));
    Chip().SetHeadsetBitSequence({true, false});
    RunTo(7025);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_SILENT));
    EXPECT_EQ(m_overrides, (std::vector<BYTE>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
}

TEST_F(FamilyAPollTest, WithoutAProcessorNothingChanges)
{
    StartPolling({false}, false);
    RunTo(2025);
    EXPECT_TRUE(m_overrides.empty());
    EXPECT_EQ(Chip().InputReportsRead(), 41u);
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
}

TEST_F(FamilyAPollTest, AUnit11WithoutOverrideIsLeftAlone)
{
    StartPolling({false}, true, false);
    Chip().ClearLog();
    RunTo(1525);
    EXPECT_EQ(State(), ULONG(HEADSET_STATE_SILENT));
    for (const usbsim::RequestRecord &record : Chip().Log()) {
        EXPECT_EQ(record.setup.bmRequestType, 0xA1);    // the reports alone
    }
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
}

TEST_F(FamilyAPollTest, OneReportPerTickOverAMinute)
{
    StartPolling({true});
    RunTo(60025);
    EXPECT_EQ(Chip().InputReportsRead(), 1u + 1200u);
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
}

TEST_F(FamilyAPollTest, OnlyBit4OfByte0Counts)
{
    struct Case {
        std::string name;
        usbsim::Bytes report;
        ULONG state;
    };
    const std::vector<Case> cases = {
        {"every other bit set", {0xEF, 0xFF, 0xFF}, HEADSET_STATE_SILENT},
        {"bit 4 alone, bytes 1 and 2 random", {0x10, 0x5A, 0xC3}, HEADSET_STATE_PASS},
        {"every bit set", {0xFF, 0x00, 0x10}, HEADSET_STATE_PASS},
        {"one byte, bit 4 clear", {0x6F}, HEADSET_STATE_SILENT},
        {"one byte, bit 4 set", {0x10}, HEADSET_STATE_PASS},
        {"two bytes", {0x00, 0x10}, HEADSET_STATE_SILENT},
        {"longer than asked for", {0x00, 0x00, 0x00, 0x10, 0x10, 0x10}, HEADSET_STATE_SILENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartPolling({true});
        Chip().AddControlFault(kInputReport, usbsim::ControlFault::Replaced(c.report));
        RunTo(1575);
        EXPECT_EQ(State(), c.state);
        EXPECT_FALSE(ThreadEnded());
        EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
        m_processor->Release();
        m_processor = nullptr;
        EndSession();
        RestartSystem();
    }
}

TEST_F(FamilyAPollTest, AFailedReadEndsTheThreadWithTheStateKept)
{
    struct Case {
        std::string name;
        usbsim::ControlFault fault;
        int64_t ends;       // ms after the fault by which the thread has ended
    };
    const std::vector<Case> cases = {
        {"no byte", usbsim::ControlFault::Short(0), 50},
        {"stalled", usbsim::ControlFault::Stalled(), 50},
        {"never answered: cancelled after 500 ms", usbsim::ControlFault::Unanswered(), 550},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartPolling({false});
        RunTo(1525);
        ASSERT_EQ(State(), ULONG(HEADSET_STATE_SILENT));
        std::vector<BYTE> overrides = m_overrides;
        Chip().AddControlFault(kInputReport, c.fault);
        // The window would now go back to state 0 if anything were taken.
        Chip().SetHeadsetBitSequence({true});
        RunTo(1525 + c.ends);
        EXPECT_TRUE(ThreadEnded());
        const uint32_t reads = Chip().InputReportsRead();
        EXPECT_LE(reads, 1u);
        RunTo(4000);
        EXPECT_EQ(State(), ULONG(HEADSET_STATE_SILENT));
        EXPECT_EQ(m_overrides, overrides);
        EXPECT_EQ(Chip().InputReportsRead(), reads);
        EXPECT_FALSE(KeCancelTimer(FamilyAState::Timer(FamilyA())));
        // The next Stop lets the ended thread go; the next Start polls again.
        EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
        ExpectNoThread();
        Chip().ClearFaults();
        EXPECT_EQ(FamilyA().Start(), STATUS_SUCCESS);
        RunFor(host::Milliseconds(120));
        EXPECT_EQ(Chip().InputReportsRead(), reads + 3);
        EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
        m_processor->Release();
        m_processor = nullptr;
        EndSession();
        RestartSystem();
    }
}

// Each reading takes 80 ms: the timer is due again at every wait, and Stop still returns as soon
// as the reading in flight is over.
TEST_F(FamilyAPollTest, StopIsNotStarvedByASlowDevice)
{
    StartPolling({true});
    m_session->Port().Controller().Policy().controlDelayFrames = 80;
    RunTo(1000);
    const host::Ticks before = Now();
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
    EXPECT_LE(Now() - before, host::Milliseconds(81));
    ExpectNoThread();
}

TEST_F(FamilyAPollTest, PowerCyclesEndAndRecreateTheThread)
{
    StartPolling({true});
    for (int cycle = 0; cycle < 3; cycle++) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        FamilyA().PowerChangeState(state);
        ExpectNoThread();
        uint32_t reads = Chip().InputReportsRead();
        RunFor(host::Milliseconds(200));
        EXPECT_EQ(Chip().InputReportsRead(), reads);

        state.DeviceState = PowerDeviceD0;
        FamilyA().PowerChangeState(state);
        ASSERT_NE(FamilyAState::Thread(FamilyA()), nullptr);
        RunFor(host::Milliseconds(120));
        EXPECT_EQ(Chip().InputReportsRead(), reads + 3);
    }
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
    ExpectNoThread();
}

// The device's power changes as Windows makes them: the Plug and Play manager's device power
// requests reach the adapter through PortCls (going down before the port, coming up after it),
// and the adapter hands each to the function. D3 ends the poll thread and writes nothing; D0
// programs the chip again from the cache (register 5 pulsed, then registers 0 to 4, register 4
// as it was last set), the output-type node restores the mode's registers, and the thread polls
// again.
TEST_F(FamilyAPollTest, DevicePowerChangesEndAndRestoreThePollingAndTheChip)
{
    testdriver::Current().registerPower = true;
    StartPolling({true});
    ASSERT_EQ(FamilyA().WriteChipRegister(4, 0x0123, 0xFFFF), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = m_session->Fdo();
    auto setPower = [this](DEVICE_POWER_STATE state) {
        return m_session->Pnp().SetDevicePower(m_session->Pdo(), state);
    };

    for (int cycle = 0; cycle < 2; cycle++) {
        SCOPED_TRACE(cycle);
        const size_t writes = Chip().RegisterWrites().size();
        ASSERT_EQ(setPower(PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(host::io::PowerStateOf(fdo), PowerDeviceD3);
        EXPECT_EQ(m_session->Port().PowerRequests().back(), PowerDeviceD3);
        ExpectNoThread();
        const uint32_t reads = Chip().InputReportsRead();
        RunFor(host::Milliseconds(200));
        EXPECT_EQ(Chip().InputReportsRead(), reads);
        EXPECT_EQ(Chip().RegisterWrites().size(), writes);

        ASSERT_EQ(setPower(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(host::io::PowerStateOf(fdo), PowerDeviceD0);
        EXPECT_EQ(m_session->Port().PowerRequests().back(), PowerDeviceD0);
        std::vector<std::pair<uint8_t, uint16_t>> expected = {{5, 0x0000}, {5, 0x3000}};
        for (uint8_t reg = 0; reg <= 4; reg++) {
            expected.push_back({reg, FamilyAState::Cached(FamilyA(), reg).Value});
        }
        EXPECT_EQ(expected[6].second, 0x0123);
        for (uint8_t reg : {2, 1, 0}) {
            expected.push_back({reg, FamilyAState::Cached(FamilyA(), reg).Value});
        }
        std::vector<std::pair<uint8_t, uint16_t>> all = RegisterWrites();
        all.erase(all.begin(), all.begin() + writes);
        EXPECT_EQ(all, expected);
        for (uint8_t reg = 0; reg <= 5; reg++) {
            EXPECT_EQ(Chip().Register(reg), FamilyAState::Cached(FamilyA(), reg).Value) << int(reg);
        }
        ASSERT_NE(FamilyAState::Thread(FamilyA()), nullptr);
        const uint32_t resumed = Chip().InputReportsRead();
        RunFor(host::Milliseconds(120));
        EXPECT_GE(Chip().InputReportsRead(), resumed + 2);
    }
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
    ExpectNoThread();
}

// The function goes with the adapter while the thread polls, after the device was pulled, and
// after the thread ended on its own: the fixture's end checks that nothing is left.
TEST_F(FamilyAPollTest, DestructionLetsTheThreadGoInEveryState)
{
    struct Case {
        std::string name;
        std::function<void()> before;
    };
    const std::vector<Case> cases = {
        {"polling", [] {}},
        {"the device pulled", [this] { m_session->Port().Controller().Unplug(); }},
        {"ended on a stall", [this] { Chip().AddControlFault(kInputReport, usbsim::ControlFault::Stalled()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartPolling({false});
        RunTo(500);
        c.before();
        RunTo(1000);
        m_processor->Release();
        m_processor = nullptr;
        EndSession();
        EXPECT_EQ(LiveBlocks("FMLA"), 0u);
        RestartSystem();
    }
}

// The driver's own start fails after the function started (no device interface could be
// registered), while the poll thread waits in a reading the chip never answers, holding the
// reference it took for it. The removal then lets go of every other reference; the reading is
// cancelled only afterwards. The thread must not be the one that destroys the device: the failed
// start stops it first.
TEST_F(FamilyAPollTest, AFailedStartLeavesNoReadingToDropTheLastReference)
{
    m_session = std::make_unique<usbaudio_sim::Session>(fx::FamilyA(BuildConfig::ProductFamilyAHeadset, 0x03));
    ASSERT_EQ(m_session->Load(), STATUS_SUCCESS);
    host::pool::FailNthOfTag(host::pool::Tag("IoIn"), 1);
    ASSERT_EQ(m_session->Add(), STATUS_SUCCESS);
    host::pool::ClearFailures();
    Chip().AddControlFault(kInputReport, usbsim::ControlFault::Hanging());

    EXPECT_EQ(m_session->Start(), STATUS_UNSUCCESSFUL);
    Settle();
    m_session->Remove();
    RunFor(host::Milliseconds(1000));
    EXPECT_EQ(LiveBlocks("FMLA"), 0u);
    EndSession();
}

TEST_F(FamilyAPollTest, AllocationFailuresOfTheThreadLeaveNothing)
{
    ASSERT_EQ(StartChip(fx::FamilyA(BuildConfig::ProductFamilyAHeadset, 0x03)), STATUS_SUCCESS);
    SweepStatusThreadAllocations(static_cast<IAudioFunction &>(FamilyA()), host::pool::Tag("FMLA"));
}

} // namespace

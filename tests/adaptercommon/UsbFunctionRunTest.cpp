//
// The class 1.0 audio function while it runs: the status-interrupt thread between Start and Stop,
// power changes, and the re-installation of engines whose output type changed.
//
#include "UsbFunctionTest.h"
#include "ReinstallFixture.h"

#include "driver/AdapterExtension.h"
#include "model/TerminalCategory.h"

#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Threads.h>

#include <algorithm>

namespace fx = usbsim::fixtures;

namespace {

class UsbFunctionRunTest : public UsbFunctionTest {
protected:
    // SELECT_INTERFACE requests the bus saw, by interface number.
    std::vector<uint8_t> InterfacesSelected()
    {
        std::vector<uint8_t> numbers;
        for (const usbsim::RequestRecord &record : m_session->Device().Log()) {
            if (record.setup.bmRequestType == 0x01 && record.setup.bRequest == 0x0B) {
                numbers.push_back(uint8_t(record.setup.wIndex));
            }
        }
        return numbers;
    }

    std::vector<std::string> m_log;

    // A unit in the function's entity list that logs its start, stop and restore.
    void AddLoggingEntity(ULONG id)
    {
        auto *entity = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CLoggingEntity(id, &m_log);
        Handed(static_cast<CTopoEntity *>(entity),
               [&](ITopoEntity *e) { return Function().CAudioHal::AddEntity(e); });
    }

    static uint64_t LiveBlocks(const char (&tag)[5]) { return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks; }
};

TEST_F(UsbFunctionRunTest, StatusThreadRunsOnlyForATwoByteInterruptInPipe)
{
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        bool selects;
        bool thread;
    };
    fx::Uac1HeadsetOptions shifted;
    shifted.shiftedInterfaces = true;
    fx::Uac1HeadsetOptions none;
    none.statusPacketSize = 0;
    fx::Uac1HeadsetOptions wider;
    wider.statusPacketSize = 4;
    std::vector<Case> cases = {
        {"2-byte interrupt IN", fx::Uac1Headset(), true, true},
        {"behind a vendor interface", fx::Uac1Headset(shifted), true, true},
        {"no endpoint", fx::Uac1Headset(none), false, false},
        {"4-byte interrupt IN", fx::Uac1Headset(wider), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(c.fixture), STATUS_SUCCESS);
        AddLoggingEntity(1);
        m_session->Device().ClearLog();

        // Start and Stop cycles, and the function released right after the last Stop.
        for (int cycle = 0; cycle < 3; cycle++) {
            m_log.clear();
            ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
            PKTHREAD thread = FunctionState::StatusThread(Function());
            EXPECT_EQ(thread != nullptr, c.thread);
            if (thread) {
                EXPECT_EQ(host::threads::Priority(thread), 24);
                // The interface's information, and the thread's transfer and abort requests.
                Settle();
                EXPECT_EQ(LiveBlocks("URB "), 3u);
            } else {
                EXPECT_EQ(FunctionState::StatusPipeIndex(Function()), 0xFF);
                EXPECT_EQ(LiveBlocks("URB "), 0u);
            }
            EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
            EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);
            EXPECT_EQ(FunctionState::StatusPipeIndex(Function()), 0xFF);
            EXPECT_EQ(LiveBlocks("URB "), 0u);
            EXPECT_EQ(m_log, (std::vector<std::string>{"start 1", "stop 1"}));
        }
        uint8_t control = m_session->Device().AudioControlInterface();
        EXPECT_EQ(InterfacesSelected(),
                  c.selects ? std::vector<uint8_t>(3, control) : std::vector<uint8_t>{});
        EndSession();
        RestartSystem();
    }
}

TEST_F(UsbFunctionRunTest, StopWaitsForTheThreadToEnd)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
    ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
    PKTHREAD thread = FunctionState::StatusThread(Function());
    ASSERT_NE(thread, nullptr);
    ObReferenceObject(thread);

    Function().Stop();
    // Signalled only once the thread has ended.
    LARGE_INTEGER zero = {};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

TEST_F(UsbFunctionRunTest, FailedSelectionStartsNothing)
{
    usbsim::Fixture fixture = fx::Uac1Headset();
    ASSERT_EQ(Start(fixture), STATUS_SUCCESS);
    AddLoggingEntity(1);
    m_session->Device().AddControlFault(
        usbsim::ControlMatch{0x01, 0x0B, std::nullopt, m_session->Device().AudioControlInterface()},
        usbsim::ControlFault::Stalled());

    EXPECT_EQ(Function().Start(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);
    EXPECT_EQ(LiveBlocks("URB "), 0u);
}

TEST_F(UsbFunctionRunTest, PowerChangesStopRestoreReinstallAndStart)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
    AddLoggingEntity(1);
    ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
    m_log.clear();

    PADAPTERPOWERMANAGEMENT power = static_cast<IAdapterPowerManagement *>(&Function());
    auto change = [&](ULONG state) {
        POWER_STATE value;
        value.DeviceState = DEVICE_POWER_STATE(state);
        power->PowerChangeState(value);
    };

    // Nothing for the state the function is in, nor for a value that is no state.
    for (ULONG state : {ULONG(PowerDeviceD0), ULONG(PowerDeviceUnspecified), ULONG(PowerDeviceMaximum)}) {
        change(state);
        EXPECT_TRUE(m_log.empty()) << state;
        EXPECT_NE(FunctionState::StatusThread(Function()), nullptr);
    }

    change(PowerDeviceD3);
    EXPECT_EQ(m_log, (std::vector<std::string>{"stop 1"}));
    EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);

    m_log.clear();
    change(PowerDeviceD0);
    EXPECT_EQ(m_log, (std::vector<std::string>{"restore 1", "start 1"}));
    EXPECT_NE(FunctionState::StatusThread(Function()), nullptr);
    Function().Stop();
}

//
// Re-installation after an output-type change, on the PortCls stand-in with the tests' own
// miniports.
//
class UsbFunctionRenameTest : public ReinstallFixture<UsbFunctionRunTest> {
protected:
    void SetUp() override
    {
        ReinstallFixture::SetUp();
        ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
        InstallTopology();
    }

    PADAPTER_EXTENSION Extension() { return GetAdapterExtension(Fdo()); }
};

TEST_F(UsbFunctionRenameTest, EnginesWithoutAChangeAreNotReinstalled)
{
    // The headset's start created its two engines; no output type of theirs changed.
    EXPECT_EQ(Function().GetEngineCount(), 2u);
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), std::vector<std::u16string>{u"Topology"});
}

TEST_F(UsbFunctionRenameTest, FlaggedEnginesGetUniqueNamesOfTheirNewCategory)
{
    // The device start numbered two microphone engines and one headphone engine.
    Extension()->CaptureNameCounters[TerminalCategoryMicrophone] = 2;
    Extension()->RenderNameCounters[TerminalCategoryHeadphones] = 1;
    Extension()->RenderNameCounters[TerminalCategorySpeaker] = 2;

    COutputTypeEntity *micA, *micB, *hp;
    CStreamEngine *a = Installed(true, TerminalCategoryMicrophone, u"LineIn00", &micA);
    CStreamEngine *b = Installed(true, TerminalCategoryMicrophone, u"MicIn00", &micB);
    CStreamEngine *c = Installed(false, TerminalCategoryHeadphones, u"HPOut00", &hp);

    // Nothing flagged: nothing touched.
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"HPOut00", u"LineIn00", u"MicIn00", u"Topology"}));

    // The number one below the counter, when no other engine bears the name.
    ASSERT_EQ(micA->SetValue(TerminalCategoryLine), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(Name(a), u"MicIn01");
    EXPECT_EQ(Name(b), u"MicIn00");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"HPOut00", u"MicIn00", u"MicIn01", u"Topology"}));
    EXPECT_EQ(micA->GetChanged(), 0u);

    // Otherwise the lowest number no other engine bears; the engine's own name does not count.
    ASSERT_EQ(micB->SetValue(TerminalCategoryLine), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(Name(b), u"MicIn00");
    EXPECT_EQ(Name(a), u"MicIn01");

    // A render engine switched to the speakers: the counter's number is taken by nobody.
    ASSERT_EQ(hp->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(Name(c), u"SPKOut01");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"MicIn00", u"MicIn01", u"SPKOut01", u"Topology"}));
}

TEST_F(UsbFunctionRenameTest, EnginesSwitchedToOneCategoryDoNotCollide)
{
    Extension()->RenderNameCounters[TerminalCategorySpeaker] = 2;

    COutputTypeEntity *first, *second;
    CStreamEngine *a = Installed(false, TerminalCategorySpeaker, u"SPKOut00", &first);
    CStreamEngine *b = Installed(false, TerminalCategorySpeaker, u"SPKOut01", &second);

    // Both switched to headphones: the counter of headphones is 0.
    ASSERT_EQ(first->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    ASSERT_EQ(second->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(Name(a), u"HPOut00");
    EXPECT_EQ(Name(b), u"HPOut01");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"HPOut00", u"HPOut01", u"Topology"}));

    // One back to the speakers: the counter gives 01, which no other engine bears.
    ASSERT_EQ(first->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(Name(a), u"SPKOut01");

    // The other back as well while the first holds 01.
    ASSERT_EQ(second->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(Name(b), u"SPKOut00");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"SPKOut01", u"Topology"}));
}

TEST_F(UsbFunctionRenameTest, NoNameBufferRemovesNothing)
{
    COutputTypeEntity *type;
    CStreamEngine *engine = Installed(false, TerminalCategorySpeaker, u"SPKOut00", &type);
    ASSERT_EQ(type->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);

    host::pool::FailNthOfTag(host::pool::Tag("Temp"), 1);
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_UNSUCCESSFUL);
    host::pool::ClearFailures();
    EXPECT_EQ(Name(engine), u"SPKOut00");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"Topology"}));
}

TEST_F(UsbFunctionRenameTest, CategoryWithoutTextKeepsTheEngineInstalled)
{
    // An output type whose value is no category has no text to name the engine with.
    const ULONG noCategory = TerminalCategoryCount + 6;
    COutputTypeEntity *type;
    CStreamEngine *engine = Installed(false, noCategory, u"SPKOut00", &type);
    ASSERT_EQ(type->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    ASSERT_EQ(type->SetValue(noCategory), STATUS_SUCCESS);

    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Name(engine), u"SPKOut00");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"Topology"}));
}

TEST_F(UsbFunctionRenameTest, PowerReturnReinstallsEveryEngine)
{
    COutputTypeEntity *type;
    CStreamEngine *engine = Installed(false, TerminalCategorySpeaker, u"SPKOut00", &type);
    PAUDIOFUNCTION function = static_cast<IAudioFunction *>(&Function());
    ASSERT_EQ(engine->RemoveMiniport(Fdo(), nullptr, function), STATUS_SUCCESS);

    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    Function().PowerChangeState(state);
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"Topology"}));
    state.DeviceState = PowerDeviceD0;
    Function().PowerChangeState(state);
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"Topology"}));
    Function().Stop();
}

} // namespace

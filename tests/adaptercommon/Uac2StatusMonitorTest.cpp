//
// The class 2.0 status thread over the simulated class 2.0 DAC's 6-byte interrupt endpoint and
// bulk IN endpoint, with a function of the test's own: units that answer OnControlChange from a
// script and engines that count their installs.
//
#include "UsbFunctionTest.h"

#include "support/seams/FunctionFactorySeam.h"
#include "model/ControlChangeMessage.h"
#include "usb/function/Uac2AudioFunction.h"
#include "usb/units/UacUnit.h"

#include <host/Pool.h>
#include <host/Threads.h>
#include <host/Time.h>

#include <atomic>
#include <map>
#include <mutex>

namespace fx = usbsim::fixtures;

namespace {

// A unit with the device's id and kind whose OnControlChange logs what it is told and names a
// node; selectors it refuses fail.
class CScriptedUnit : public CUacUnit {
public:
    // The body assigns m_Id and m_Kind from the arguments as well as passing them to CUacUnit, so
    // the id printed in each log line is the id given here. The log vector is not owned; it points
    // to the fixture's m_log through s_log.
    CScriptedUnit(ULONG id, ULONG kind, ULONG nodeId, std::vector<ULONG> refused, std::vector<std::string> *log)
        : CUacUnit(nullptr, id, UAC_VERSION_2, UCHAR(kind), UAC2_OBJECT_TAG),
          m_nodeId(nodeId), m_refused(std::move(refused)), m_log(log)
    {
        m_Id = id;
        m_Kind = kind;
    }
    // The call is logged before the refusal check, so a refused selector still leaves a line. For
    // example, selector 5 on unit 2 and channel 0 logs "2 cs 5 cn 0", returns
    // STATUS_INVALID_PARAMETER and leaves *nodeId unwritten.
    NTSTATUS OnControlChange(ULONG selector, ULONG channel, PULONG nodeId) override
    {
        m_log->push_back(std::to_string(m_Id) + " cs " + std::to_string(selector) + " cn " + std::to_string(channel));
        if (std::find(m_refused.begin(), m_refused.end(), selector) != m_refused.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        *nodeId = m_nodeId;
        return STATUS_SUCCESS;
    }

private:
    // The node reported on success. PrepareDevice gives kUac2FeatureNode (40) to both units, so an
    // accepted message records 40 whichever unit it names.
    ULONG m_nodeId;
    std::vector<ULONG> m_refused;
    std::vector<std::string> *m_log;
};

// Install only counts and succeeds. The connector case expects 2 installs, one for each engine
// PrepareDevice adds.
class CCountingEngine : public CStreamEngine {
public:
    CCountingEngine(std::atomic<int> *installs) : CStreamEngine(nullptr, 0), m_installs(installs) {}
    STDMETHODIMP_(NTSTATUS) Install(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        (*m_installs)++;
        return STATUS_SUCCESS;
    }

private:
    std::atomic<int> *m_installs;
};

// The DAC's ids: terminal 3 (output), feature unit 2.
constexpr ULONG kUac2Terminal = 3, kUac2FeatureUnit = 2, kUac2FeatureNode = 40;

// Stands in for the class 2.0 function through the factory seam. The statics carry the fixture's
// log and counter into instances the factory builds, and let the test reach the instance built
// last.
class CTestUac2Function : public CUac2AudioFunction {
public:
    using CUac2AudioFunction::CUac2AudioFunction;

    static inline std::vector<std::string> *s_log = nullptr;
    static inline std::atomic<int> *s_installs = nullptr;
    static inline CTestUac2Function *s_current = nullptr;

    // Allocates from nonpaged pool under UAC2_FUNCTION_TAG and records the instance in s_current.
    // It hands out the nondelegating unknown with one added reference. If the allocation fails it
    // returns STATUS_INSUFFICIENT_RESOURCES and leaves s_current as it was.
    static NTSTATUS Create(PUNKNOWN *unknown, PUNKNOWN outer, USHORT vendorId, USHORT productId)
    {
        auto *function = new (NonPagedPoolNx, UAC2_FUNCTION_TAG) CTestUac2Function(outer, vendorId, productId);
        if (function == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        s_current = function;
        *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
        (*unknown)->AddRef();
        return STATUS_SUCCESS;
    }

    // Adds feature unit 2 and output terminal 3, each refusing selector 0x05, then two counting
    // engines initialized with 0 and 1. Each local reference is released after AddEntity or
    // AddEngine, whatever the outcome. The first failing status is returned, and anything added
    // before it stays added.
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override
    {
        m_ControlInterfaceNumber = 0;
        const std::pair<ULONG, ULONG> units[] = {{kUac2FeatureUnit, UacUnitKindFeature}, {kUac2Terminal, UacUnitKindOutputTerminal}};
        for (auto [id, kind] : units) {
            auto *unit = new (NonPagedPoolNx, UAC2_OBJECT_TAG) CScriptedUnit(id, kind, kUac2FeatureNode, {0x05}, s_log);
            unit->AddRef();
            NTSTATUS status = AddEntity(unit);
            unit->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        for (int i = 0; i < 2; i++) {
            auto *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CCountingEngine(s_installs);
            engine->AddRef();
            engine->Init(i);
            NTSTATUS status = AddEngine(engine);
            engine->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    // Start and Stop only drive the status monitor, and Stop always reports success. The
    // destructor also calls StopStatusMonitor, so instances that were never stopped stop their
    // thread too.
    STDMETHODIMP_(NTSTATUS) Start() override { return StartStatusMonitor(); }
    STDMETHODIMP_(NTSTATUS) Stop() override
    {
        StopStatusMonitor();
        return STATUS_SUCCESS;
    }
    ~CTestUac2Function() override { StopStatusMonitor(); }

    // The Stop test expects Thread() to return nullptr once Stop has returned.
    PKTHREAD Thread() const { return m_StatusThread; }
    UCHAR BulkPipe() const { return m_BulkPipeIndex; }
};

class Uac2StatusMonitorTest : public UsbFunctionTest {
protected:
    // The base SetUp runs first. The statics and the factory swap follow, so the session started
    // later builds a CTestUac2Function that logs into this fixture.
    void SetUp() override
    {
        UsbFunctionTest::SetUp();
        CTestUac2Function::s_log = &m_log;
        CTestUac2Function::s_installs = &m_installs;
        testseam::ReplaceFunctionFactory(AudioFunctionUac2, CTestUac2Function::Create);
    }
    // Unregisters any callback still held, then tears down the base, then restores the factories.
    // s_current is cleared last so no later test reaches a freed function.
    void TearDown() override
    {
        if (m_registration) {
            Function().UnregisterCallback(m_registration);
        }
        UsbFunctionTest::TearDown();
        testseam::RestoreFunctionFactories();
        CTestUac2Function::s_current = nullptr;
    }

    // Dereferences s_current, so it is valid only after Start has run the factory.
    CTestUac2Function &Function() { return *CTestUac2Function::s_current; }
    usbsim::SimUacDevice &Device() { return m_session->Device(); }

    // The callback is registered before Function().Start(), so messages posted after the thread
    // starts are recorded. The final 20 ms lets the thread arm its transfers. A failing ASSERT
    // returns only from this helper.
    void StartMonitor(const usbsim::Fixture &fixture)
    {
        ASSERT_EQ(Start(fixture), STATUS_SUCCESS);
        ASSERT_NE(CTestUac2Function::s_current, nullptr);
        ASSERT_EQ(Function().RegisterCallback(Record, this, &m_registration), STATUS_SUCCESS);
        ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
        ASSERT_NE(Function().Thread(), nullptr);
        RunFor(host::Milliseconds(20));
    }

    // The 20 ms run lets the thread complete the message and re-arm before the checks.
    void Post(const usbsim::Bytes &message)
    {
        Device().PostStatus(message);
        RunFor(host::Milliseconds(20));
    }

    // Swaps the list out under m_lock, so each call returns only the ids recorded since the last
    // one.
    std::vector<ULONG> TakeMessages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_messages, {});
    }

    // Runs on the status thread, hence the lock. It records EntityId, which for accepted messages
    // equals the node the unit named.
    static VOID Record(PVOID context, PVOID argument1, PVOID)
    {
        auto *self = static_cast<Uac2StatusMonitorTest *>(context);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_messages.push_back(static_cast<ControlChangeMessage *>(argument1)->EntityId);
    }

    // The tag array holds four characters plus the terminator.
    static uint64_t LiveBlocks(const char (&tag)[5]) { return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks; }

    std::vector<std::string> m_log;
    std::atomic<int> m_installs{0};
    PVOID m_registration = nullptr;
    std::mutex m_lock;
    std::vector<ULONG> m_messages;
};

TEST_F(Uac2StatusMonitorTest, EachMessageReachesTheUnitItNamesOrNothing)
{
    StartMonitor(fx::Uac2Dac());
    EXPECT_EQ(host::threads::Priority(Function().Thread()), UAC2_STATUS_PRIORITY);
    EXPECT_NE(Function().BulkPipe(), USB_AUDIO_NO_STATUS_PIPE);
    const uint8_t ac = Device().AudioControlInterface();

    // calls are the expected log lines, messages the expected recorded ids, installs the expected
    // engine installs.
    struct Case {
        std::string name;
        usbsim::Bytes message;
        std::vector<std::string> calls;
        std::vector<ULONG> messages;
        int installs;
    };
    // From the cases, byte 0 marks vendor-specific (0x01) or endpoint (0x02) messages, byte 1 the
    // attribute (0x02 is RANGE), bytes 2 and 3 the channel and selector, byte 4 the interface and
    // byte 5 the id. For example 0xFF, 0xFE logs "cs 254 cn 255".
    const std::vector<Case> cases = {
        {"a unit's control", {0x00, 0x01, 0x02, 0x01, ac, kUac2FeatureUnit}, {"2 cs 1 cn 2"}, {kUac2FeatureNode}, 0},
        {"a terminal's connector", {0x00, 0x01, 0x00, 0x02, ac, kUac2Terminal}, {"3 cs 2 cn 0"}, {}, 2},
        {"a terminal's other control", {0x00, 0x01, 0x00, 0x01, ac, kUac2Terminal}, {"3 cs 1 cn 0"}, {}, 0},
        {"a selector the unit refuses", {0x00, 0x01, 0x00, 0x05, ac, kUac2FeatureUnit}, {"2 cs 5 cn 0"}, {}, 0},
        {"a channel and selector as sent", {0x00, 0x01, 0xFF, 0xFE, ac, kUac2FeatureUnit}, {"2 cs 254 cn 255"}, {kUac2FeatureNode}, 0},
        {"an unknown id", {0x00, 0x01, 0x00, 0x01, ac, 99}, {}, {}, 0},
        {"vendor-specific", {0x01, 0x01, 0x00, 0x01, ac, kUac2FeatureUnit}, {}, {}, 0},
        {"about an endpoint", {0x02, 0x01, 0x00, 0x01, ac, kUac2FeatureUnit}, {}, {}, 0},
        {"attribute RANGE", {0x00, 0x02, 0x00, 0x01, ac, kUac2FeatureUnit}, {}, {}, 0},
        {"another interface", {0x00, 0x01, 0x00, 0x01, uint8_t(ac + 1), kUac2FeatureUnit}, {}, {}, 0},
        {"five bytes", {0x00, 0x01, 0x00, 0x01, ac}, {}, {}, 0},
        {"zero bytes", {}, {}, {}, 0},
    };
    // The log and the counter are reset per case. Every message, whether dropped or delivered,
    // must cause exactly one more status poll.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        m_installs = 0;
        size_t polls = Device().StatusPolls();
        Post(c.message);
        EXPECT_EQ(Device().StatusPolls(), polls + 1);
        EXPECT_EQ(m_log, c.calls);
        EXPECT_EQ(TakeMessages(), c.messages);
        EXPECT_EQ(m_installs.load(), c.installs);
    }

    // The bulk read stays pending and is read again; its data changes nothing.
    for (int i = 0; i < 3; i++) {
        // Three 64-byte reads give three bulk polls and no messages. Two pending transfers means
        // the interrupt and bulk transfers are both outstanding again.
        Device().PostBulkIn(usbsim::Bytes(64, 0xA5));
        RunFor(host::Milliseconds(20));
    }
    EXPECT_EQ(Device().BulkPolls(), 3u);
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(m_session->Port().Controller().PendingCount(), 2u);

    // Stop must cancel both pending transfers and leave no blocks tagged "URB ".
    EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
    EXPECT_EQ(m_session->Port().Controller().PendingCount(), 0u);
    EXPECT_EQ(LiveBlocks("URB "), 0u);
}

// Each case starts a fresh monitor, brings the thread to a state, then stops. Stop must allow at
// most one more poll and one more message.
TEST_F(Uac2StatusMonitorTest, StopReturnsWhereverTheThreadStands)
{
    struct Case {
        std::string name;
        std::function<void()> before;
    };
    const std::vector<Case> cases = {
        {"both transfers pending", [] {}},
        {"the interrupt transfer stalled (the bulk read still pending)",
         [this] {
             // After the stall the controller holds no pending transfer.
             Device().StallStatus();
             RunFor(host::Milliseconds(20));
             EXPECT_EQ(m_session->Port().Controller().PendingCount(), 0u);
         }},
        {"the re-arm failed before it was sent",
         [this] {
             // Refusing device queries on the status thread makes the re-arm after the id-99
             // message fail before it is sent.
             Adapter().refuseDeviceQueriesOn = Function().Thread();
             Post({0x00, 0x01, 0x00, 0x01, Device().AudioControlInterface(), 99});
         }},
        {"a flood of messages",
         [this] {
             // A flood must deliver more than 20 messages in 50 ms, so Stop meets a busy thread.
             Device().FloodStatus(usbsim::Bytes{0x00, 0x01, 0x02, 0x01, Device().AudioControlInterface(), kUac2FeatureUnit});
             RunFor(host::Milliseconds(50));
             EXPECT_GT(TakeMessages().size(), 20u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartMonitor(fx::Uac2Dac());
        c.before();
        size_t polls = Device().StatusPolls();
        EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
        EXPECT_LE(Device().StatusPolls(), polls + 1);
        EXPECT_LE(TakeMessages().size(), 1u);
        EXPECT_EQ(Function().Thread(), nullptr);
        EXPECT_EQ(m_session->Port().Controller().PendingCount(), 0u);
        EXPECT_EQ(LiveBlocks("URB "), 0u);
        // Device and adapter overrides are cleared and the callback is dropped before the session
        // ends. The factory is replaced again after the restart so the next case's Start builds
        // the test function.
        Device().FloodStatus(std::nullopt);
        Adapter().refuseDeviceQueriesOn = nullptr;
        Function().UnregisterCallback(m_registration);
        m_registration = nullptr;
        EndSession();
        RestartSystem();
        testseam::ReplaceFunctionFactory(AudioFunctionUac2, CTestUac2Function::Create);
    }
}

// The sweep is given the "UAC2" pool tag for the status thread's allocations.
TEST_F(Uac2StatusMonitorTest, AllocationFailuresOfTheThreadLeaveNothing)
{
    ASSERT_EQ(Start(fx::Uac2Dac()), STATUS_SUCCESS);
    SweepStatusThreadAllocations(static_cast<IAudioFunction &>(Function()), host::pool::Tag("UAC2"));
}

} // namespace

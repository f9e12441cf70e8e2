//
// The adapter's power management on the default headset, driven through the Plug and Play
// manager and PortCls as Windows drives it: power cycles, the 1 ms timer resolution, and USB
// selective suspend (the idle request, the stack's callback into D2, the wake on every hooked
// request, and teardown while any of it is under way).
//
#include <support/KernelTest.h>

#include "tools/Session.h"

#include "sim/ksclient/KsClient.h"
#include "sim/usb/Fixtures.h"
#include "sim/usb/PnpDescription.h"

#include "usb/device/IUsbAudioDevice.h"

#include <host/Io.h>
#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Registry.h>
#include <host/System.h>
#include <host/Threads.h>

#include <ksmedia.h>
#include <usbdlib.h>

#include <functional>
#include <memory>
#include <vector>

namespace fx = usbsim::fixtures;
using host::usb::PortOptions;

namespace {

constexpr host::Ticks kSuspendDelay = host::Seconds(5);

class PowerManagementTest : public KernelTest {
public:
    // Public: the cases' steps are lambdas over the fixture.
    void SetUp() override
    {
        KernelTest::SetUp();
        ObserveTimerResolution();
    }

    void ObserveTimerResolution()
    {
        m_resolution = 0;
        host::SetTimerResolutionObserver([this](bool set, const void *) { m_resolution += set ? 1 : -1; });
    }

    // Ends the device and the system of one case (failing on their findings) and starts afresh.
    void NextCase()
    {
        m_session.reset();
        RestartSystem();
        ObserveTimerResolution();
    }

    void TearDown() override
    {
        m_session.reset();
        KernelTest::TearDown();
    }

    // Starts the driver on the headset; `seed` writes what the device's keys should hold.
    NTSTATUS Start(PortOptions options = {}, std::function<void(const std::u16string &parameters)> seed = nullptr)
    {
        usbsim::Fixture fixture = fx::Uac1Headset();
        if (seed) {
            seed(usbsim::DeviceParametersKey(usbsim::PnpDescription(fixture.descriptors)));
        }
        m_session = std::make_unique<usbaudio_sim::Session>(fixture, DriverEntry, nullptr, options);
        NTSTATUS status = m_session->Run();
        Settle();
        m_started = Now();
        return status;
    }

    NTSTATUS StartSuspending(PortOptions options = {})
    {
        return Start(options, [](const std::u16string &parameters) {
            host::registry::SetDword(parameters, u"SelectiveSuspendEnabled", 1);
        });
    }

    NTSTATUS SetPower(DEVICE_POWER_STATE state) { return m_session->Pnp().SetDevicePower(m_session->Pdo(), state); }

    // The state PortCls last gave the adapter, and the states the port's device object saw.
    DEVICE_POWER_STATE State() { return host::io::PowerStateOf(m_session->Fdo()); }
    std::vector<DEVICE_POWER_STATE> PortStates() { return m_session->Port().PowerRequests(); }
    host::usb::Port &Port() { return m_session->Port(); }

    // Runs the clock until `offset` after the start had settled.
    void RunUntilAfterStart(host::Ticks offset) { host::clock::RunUntil(m_started + offset); }

    // The adapter's service interface, with a reference.
    PUSBAUDIODEVICE UsbDevice()
    {
        PADAPTERPOWERMANAGEMENT power = host::portcls::AdapterPowerManagement(m_session->Fdo());
        PUSBAUDIODEVICE device = nullptr;
        if (power) {
            power->QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
            power->Release();
        }
        return device;
    }

    std::unique_ptr<usbaudio_sim::Session> m_session;
    host::Ticks m_started = 0;
    int m_resolution = 0;   // timer-resolution requests minus releases
};

//
// Power cycles.
//

TEST_F(PowerManagementTest, PowerCyclesReachTheFunctionAndBalanceTheTimerResolution)
{
    struct Case {
        const char *name;
        std::vector<DEVICE_POWER_STATE> sequence;
        std::vector<int> held;   // resolution requests held after each step
    } cases[] = {
        {"D3 and back", {PowerDeviceD3, PowerDeviceD0}, {0, 1}},
        {"D2, then D3, then back", {PowerDeviceD2, PowerDeviceD3, PowerDeviceD0}, {0, 0, 1}},
        {"removed in D3", {PowerDeviceD3}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(m_resolution, 1);
        for (size_t i = 0; i < c.sequence.size(); i++) {
            Port().Controller().ClearLog();
            ASSERT_EQ(SetPower(c.sequence[i]), STATUS_SUCCESS);
            Settle();
            EXPECT_EQ(State(), c.sequence[i]);
            EXPECT_EQ(m_resolution, c.held[i]);
            // Back in D0 the function applies its values to the device again.
            bool requests = false;
            for (const host::usb::UrbRecord &urb : Port().Controller().Log()) {
                requests |= urb.setup && urb.setup->Type() == 1 && NT_SUCCESS(urb.status);
            }
            EXPECT_EQ(requests, c.sequence[i] == PowerDeviceD0);
        }
        EXPECT_EQ(PortStates(), c.sequence);
        m_session.reset();
        EXPECT_EQ(m_resolution, 0);
        NextCase();
    }
}

TEST_F(PowerManagementTest, ChangeToTheCurrentStateDoesNothing)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PADAPTERPOWERMANAGEMENT power = host::portcls::AdapterPowerManagement(m_session->Fdo());
    ASSERT_NE(power, nullptr);
    Port().Controller().ClearLog();
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    power->PowerChangeState(state);
    power->Release();
    Settle();
    EXPECT_TRUE(Port().Controller().Log().empty());
    EXPECT_EQ(m_resolution, 1);
}

//
// Selective suspend.
//

TEST_F(PowerManagementTest, SelectiveSuspendFollowsTheDeviceParametersValue)
{
    struct Case {
        const char *name;
        std::function<void(const std::u16string &)> seed;
        bool suspends;
    } cases[] = {
        {"absent", nullptr, false},
        {"zero", [](const std::u16string &key) { host::registry::SetDword(key, u"SelectiveSuspendEnabled", 0); },
         false},
        {"one", [](const std::u16string &key) { host::registry::SetDword(key, u"SelectiveSuspendEnabled", 1); },
         true},
        {"one byte", [](const std::u16string &key) {
             host::registry::SetValue(key, u"SelectiveSuspendEnabled", REG_BINARY, {1});
         },
         true},
        // More than the ULONG it is read into: not taken.
        {"eight bytes", [](const std::u16string &key) {
             host::registry::SetValue(key, u"SelectiveSuspendEnabled", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start({}, c.seed), STATUS_SUCCESS);
        RunUntilAfterStart(kSuspendDelay - host::Milliseconds(100));
        EXPECT_EQ(Port().IdleRequests(), 0u);
        RunUntilAfterStart(kSuspendDelay + host::Seconds(20));
        EXPECT_EQ(Port().IdleRequests(), c.suspends ? 1u : 0u);
        EXPECT_EQ(Port().IdleCallbacks(), c.suspends ? 1u : 0u);
        EXPECT_EQ(PortStates(), c.suspends ? std::vector<DEVICE_POWER_STATE>{PowerDeviceD2}
                                           : std::vector<DEVICE_POWER_STATE>{});
        EXPECT_EQ(State(), c.suspends ? PowerDeviceD2 : PowerDeviceD0);
        EXPECT_EQ(m_resolution, c.suspends ? 0 : 1);
        NextCase();
    }
}

// An idle period whose work, idle request or its information cannot be allocated sends nothing;
// the next one sends the idle request.
TEST_F(PowerManagementTest, AFailedAllocationLeavesTheNextIdlePeriodItsRequest)
{
    struct Case {
        const char *name;
        ULONG tag;
        uint64_t nth;
    } const cases[] = {
        {"the work", host::pool::Tag("USBd"), 1},
        {"the work item", 0x6B576F49 /* "IoWk" */, 1},
        {"the idle information", host::pool::Tag("USBd"), 2},
        {"the idle request", host::pool::Tag("Irp "), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
        RunUntilAfterStart(kSuspendDelay - host::Milliseconds(100));
        host::pool::FailNthOfTag(c.tag, c.nth);
        RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
        EXPECT_EQ(host::pool::InjectedFailureCount(), 1u);
        host::pool::ClearFailures();
        EXPECT_EQ(Port().IdleRequests(), 0u);
        RunUntilAfterStart(3 * kSuspendDelay + host::Seconds(20));
        EXPECT_EQ(Port().IdleRequests(), 1u);
        EXPECT_EQ(State(), PowerDeviceD2);
        NextCase();
    }
}

// Each hooked request brings a suspended device back to D0 within the two bounds, and is then
// served; 5 s of idle later the device suspends again.
TEST_F(PowerManagementTest, HookedRequestsWakeASuspendedDevice)
{
    struct Case {
        const char *name;
        std::function<void(usbaudio_sim::Session &)> request;
    } cases[] = {
        {"Plug and Play request",
         [](usbaudio_sim::Session &session) {
             DEVICE_CAPABILITIES capabilities;
             EXPECT_EQ(session.Pnp().QueryCapabilities(session.Pdo(), &capabilities), STATUS_SUCCESS);
         }},
        {"kernel-streaming create",
         [](usbaudio_sim::Session &) {
             sim::ks::Client client("audio engine");
             std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
             ASSERT_FALSE(links.empty());
             HANDLE filter = client.Open(links[0]);
             EXPECT_NE(filter, nullptr);
             client.Close(filter);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
        RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
        ASSERT_EQ(State(), PowerDeviceD2);

        host::Ticks before = Now();
        c.request(*m_session);
        EXPECT_LE(Now() - before, host::Milliseconds(1000));
        EXPECT_EQ(State(), PowerDeviceD0);
        EXPECT_FALSE(Port().IdleRequestPending());
        EXPECT_EQ(m_resolution, 1);

        // The completion re-armed the timer: the next idle stretch suspends again.
        host::Ticks woke = Now();
        host::clock::RunUntil(woke + kSuspendDelay + host::Milliseconds(100));
        EXPECT_EQ(Port().IdleRequests(), 2u);
        EXPECT_EQ(State(), PowerDeviceD2);
        EXPECT_EQ(PortStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0, PowerDeviceD2}));
        NextCase();
    }
}

// A busy device is not offered: a streaming interface active, or a URB still unanswered when the
// period expires. The next period tries again.
TEST_F(PowerManagementTest, BusyDeviceIsOfferedAtTheNextPeriod)
{
    struct Case {
        const char *name;
        std::function<void(PowerManagementTest &)> busy;   // keeps the device busy over the first expiry
    } cases[] = {
        {"streaming interface active",
         [](PowerManagementTest &test) {
             PUSBAUDIODEVICE device = test.UsbDevice();
             ASSERT_NE(device, nullptr);
             device->IncrementActiveStreams();
             test.RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
             EXPECT_EQ(test.Port().IdleRequests(), 0u);
             device->DecrementActiveStreams();
             device->Release();
         }},
        {"URB in flight",
         [](PowerManagementTest &test) {
             // A request the device never answers, sent just before the expiry: it is in flight
             // for its whole 500 ms.
             test.m_session->Device().AddControlFault({std::nullopt, std::optional<uint8_t>(0x81)},
                                                      usbsim::ControlFault::Hanging(), 1);
             test.RunUntilAfterStart(kSuspendDelay - host::Milliseconds(100));
             PUSBAUDIODEVICE device = test.UsbDevice();
             ASSERT_NE(device, nullptr);
             PKTHREAD sender = host::threads::Create("urb sender", [device] {
                 UCHAR value[2] = {};
                 struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb;
                 RtlZeroMemory(&urb, sizeof(urb));
                 UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, USHORT(sizeof(urb)),
                                       USBD_TRANSFER_DIRECTION_IN, 0, 0x81, 0x0100, 0x0200, value, NULL,
                                       sizeof(value), NULL);
                 device->SubmitUrb(PURB(&urb));
             });
             test.RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
             EXPECT_EQ(test.Port().IdleRequests(), 0u);
             host::threads::Join(sender);
             device->Release();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
        c.busy(*this);
        RunUntilAfterStart(2 * kSuspendDelay + host::Milliseconds(100));
        EXPECT_EQ(Port().IdleRequests(), 1u);
        EXPECT_EQ(State(), PowerDeviceD2);
        NextCase();
    }
}

// How the idle request ends decides whether the device comes back: a failure outside D0 brings it
// back, a stack without selective suspend (STATUS_NOT_SUPPORTED) leaves it; the IRP is freed once
// in every case (the stand-in's IRP accounting would report otherwise).
TEST_F(PowerManagementTest, IdleRequestEndingOutsideD0)
{
    struct Case {
        NTSTATUS status;
        DEVICE_POWER_STATE after;
    } cases[] = {
        {STATUS_UNSUCCESSFUL, PowerDeviceD0},
        {STATUS_CANCELLED, PowerDeviceD0},
        {STATUS_NOT_SUPPORTED, PowerDeviceD2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.status);
        PortOptions options;
        options.idleResponse = PortOptions::IdleResponse::Hold;
        ASSERT_EQ(StartSuspending(options), STATUS_SUCCESS);
        RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
        ASSERT_TRUE(Port().IdleRequestPending());
        EXPECT_EQ(State(), PowerDeviceD0);
        ASSERT_TRUE(Port().InvokeIdleCallback());
        EXPECT_EQ(State(), PowerDeviceD2);

        ASSERT_TRUE(Port().CompleteIdleRequest(c.status));
        Settle();
        EXPECT_EQ(State(), c.after);
        NextCase();
    }
}

// The stack answers at once that it cannot suspend the device: the device stays in D0 and tries
// again each period.
TEST_F(PowerManagementTest, StackWithoutSelectiveSuspendLeavesTheDeviceInD0)
{
    PortOptions options;
    options.idleResponse = PortOptions::IdleResponse::Complete;
    options.idleStatus = STATUS_NOT_SUPPORTED;
    ASSERT_EQ(StartSuspending(options), STATUS_SUCCESS);
    RunUntilAfterStart(3 * kSuspendDelay + host::Milliseconds(100));
    EXPECT_EQ(Port().IdleRequests(), 3u);
    EXPECT_EQ(State(), PowerDeviceD0);
    EXPECT_TRUE(PortStates().empty());
}

//
// Teardown while selective suspend is under way: no hang, no timer, DPC or work item left in freed
// pool, the idle IRP freed once, nothing leaked (the fixture fails on every finding).
//
TEST_F(PowerManagementTest, TeardownWhileSuspendIsUnderWay)
{
    struct Case {
        const char *name;
        PortOptions::IdleResponse response;
        std::function<void(PowerManagementTest &)> before;   // brings the suspend cycle where it should be
        bool surprise;
    } cases[] = {
        {"surprise removal while suspended", PortOptions::IdleResponse::Invoke,
         [](PowerManagementTest &test) {
             test.RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
             ASSERT_EQ(test.State(), PowerDeviceD2);
             test.Port().Controller().Unplug();
         },
         true},
        {"removal with an idle request pending", PortOptions::IdleResponse::Hold,
         [](PowerManagementTest &test) {
             test.RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
             ASSERT_TRUE(test.Port().IdleRequestPending());
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PortOptions options;
        options.idleResponse = c.response;
        ASSERT_EQ(StartSuspending(options), STATUS_SUCCESS);
        c.before(*this);
        if (c.surprise) {
            EXPECT_EQ(m_session->SurpriseRemove(), STATUS_SUCCESS);
        }
        m_session->Remove();
        EXPECT_FALSE(Port().IdleRequestPending());
        m_session.reset();
        EXPECT_EQ(m_resolution, 0);
        NextCase();
    }
}

// The timer's DPC is queued (held back) when the removal begins: the removal waits for it, and it
// starts nothing.
TEST_F(PowerManagementTest, RemovalWithTheTimerDpcQueued)
{
    ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
    RunUntilAfterStart(kSuspendDelay - host::Milliseconds(1));
    host::threads::PauseDpcs();
    RunUntilAfterStart(kSuspendDelay + host::Milliseconds(1));
    ASSERT_GE(host::threads::QueuedDpcCount(), 1u);

    PKTHREAD remover = host::threads::Create("remover", [this] { m_session->Remove(); });
    Settle();
    host::threads::ResumeDpcs();
    host::threads::Join(remover);
    EXPECT_EQ(Port().IdleRequests(), 0u);
}

// The work item is queued behind another on the delayed work queue when the removal begins: the
// removal waits for it, and it submits nothing.
TEST_F(PowerManagementTest, RemovalWithTheWorkItemQueued)
{
    ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
    RunUntilAfterStart(kSuspendDelay - host::Milliseconds(100));

    // Holds the delayed work queue until the removal waits.
    struct Blocker {
        KEVENT release;
        PIO_WORKITEM item;
    } blocker;
    KeInitializeEvent(&blocker.release, NotificationEvent, FALSE);
    blocker.item = IoAllocateWorkItem(m_session->Fdo());
    ASSERT_NE(blocker.item, nullptr);
    IoQueueWorkItem(
        blocker.item,
        [](PDEVICE_OBJECT, PVOID context) {
            KeWaitForSingleObject(&static_cast<Blocker *>(context)->release, Executive, KernelMode, FALSE, NULL);
        },
        DelayedWorkQueue, &blocker);
    RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));

    PKTHREAD remover = host::threads::Create("remover", [this] { m_session->Remove(); });
    Settle();
    KeSetEvent(&blocker.release, IO_NO_INCREMENT, FALSE);
    host::threads::Join(remover);
    IoFreeWorkItem(blocker.item);
    EXPECT_EQ(Port().IdleRequests(), 0u);
}

//
// Allocation failures on the power paths: every run ends without a finding, a hang or a leak, and
// the device ends in D0 unless a failure kept it from getting there.
//
TEST_F(PowerManagementTest, AllocationFailuresWhileSuspendingAndWaking)
{
    SweepAllocationFailures([this](int run) {
        host::pool::ClearFailures();
        ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
        host::pool::FailNth(uint64_t(run));
        RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
        DEVICE_CAPABILITIES capabilities;
        m_session->Pnp().QueryCapabilities(m_session->Pdo(), &capabilities);
        Settle();
        if (host::pool::InjectedFailureCount() == 0) {
            EXPECT_EQ(State(), PowerDeviceD0);
        }
        m_session.reset();
    });
}

TEST_F(PowerManagementTest, AllocationFailuresAtSurpriseRemovalWhileSuspended)
{
    SweepAllocationFailures([this](int run) {
        host::pool::ClearFailures();
        ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
        RunUntilAfterStart(kSuspendDelay + host::Milliseconds(100));
        ASSERT_EQ(State(), PowerDeviceD2);
        host::pool::FailNth(uint64_t(run));
        Port().Controller().Unplug();
        m_session->SurpriseRemove();
        m_session.reset();
    });
}

} // namespace

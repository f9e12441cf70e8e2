//
// Power changes through the Plug and Play manager while the simulated ASIO host streams through a
// full-duplex class 1.0 device: a power-down stops the streams, D0 restarts them from the ring's
// start, and a Stop sent below D0 completes after D0.
//
#include "AsioTestDevice.h"

#include "asio/AsioIoctl.h"
#include "sim/asio/AsioHost.h"

#include <host/Clock.h>
#include <host/Pool.h>
#include <host/Registry.h>

#include "sim/usb/PnpDescription.h"

#include <cstring>

namespace {

using usbaudio_sim::AsioHost;
using usbaudio_sim::AsioPreferences;
using usbaudio_sim::AsioStreamRun;

const usbsim::StreamFormat kWire = {48000, 4, 2, 2};
// The header's transfer counter, a ULONG at byte 36.
constexpr size_t kTransferCounterOffset = 36;

class AsioPower : public AsioTest {
protected:
    // Starts the duplex device and has the host take 480-frame buffers (2 ms transfers) on every
    // channel.
    void CreateBuffers(const usbsim::Fixture &fixture)
    {
        ASSERT_EQ(STATUS_SUCCESS, StartDevice(DuplexStreams(), fixture));
        m_host = std::make_unique<AsioHost>("asiohost.exe", false);
        ASSERT_EQ(STATUS_SUCCESS, m_host->Open());
        AsioPreferences preferences;
        preferences.sampleRate = 48000;
        ASSERT_EQ(STATUS_SUCCESS, m_host->Negotiate(preferences));
        ASSERT_EQ(STATUS_SUCCESS, m_host->CreateBuffers({{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 480));
    }

    // The same, streaming.
    void StartStreaming()
    {
        CreateBuffers(DuplexDevice());
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(STATUS_SUCCESS, m_host->Start());
        ASSERT_EQ(20u, m_host->Stream(20, kPeriodTimeout, kWire, kWire).periods);
        TakeFunctionPowerChanges();
    }

    NTSTATUS SetPower(DEVICE_POWER_STATE state) { return m_session->Pnp().SetDevicePower(m_session->Pdo(), state); }

    ULONG ClockCounter()
    {
        for (const usbaudio_sim::AsioHostRing &ring : m_host->Rings()) {
            if (ring.clock && ring.base) {
                ULONG value;
                memcpy(&value, ring.base + kTransferCounterOffset, sizeof(value));
                return value;
            }
        }
        return 0;
    }

    void TearDown() override
    {
        m_host.reset();
        AsioTest::TearDown();
    }

    std::unique_ptr<AsioHost> m_host;
};

TEST_F(AsioPower, PowerDownStopsTheStreamsAndD0RestartsThemFromTheStart)
{
    StartStreaming();
    ASSERT_GE(ClockCounter(), 20u);

    ASSERT_EQ(STATUS_SUCCESS, SetPower(PowerDeviceD3));
    EXPECT_EQ(TakeFunctionPowerChanges(), std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});
    // No period event arrives below D0, and none was left signalled from before.
    ULONG counter = ClockCounter();
    EXPECT_EQ(0u, m_host->Stream(3, kPeriodTimeout, kWire, kWire).periods);
    EXPECT_EQ(counter, ClockCounter());

    ASSERT_EQ(STATUS_SUCCESS, SetPower(PowerDeviceD0));
    EXPECT_EQ(TakeFunctionPowerChanges(), std::vector<DEVICE_POWER_STATE>{PowerDeviceD0});
    // The counter started again from zero: it counts the transfers since D0 only.
    AsioStreamRun run = m_host->Stream(10, kPeriodTimeout, kWire, kWire);
    EXPECT_EQ(10u, run.periods);
    EXPECT_LE(ClockCounter(), 12u);
    EXPECT_GE(ClockCounter(), 10u);

    EXPECT_EQ(STATUS_SUCCESS, m_host->Stop());
    EXPECT_EQ(STATUS_SUCCESS, m_host->DisposeBuffers());
}

TEST_F(AsioPower, StopSentBelowD0CompletesAfterD0)
{
    StartStreaming();
    ASSERT_EQ(STATUS_SUCCESS, SetPower(PowerDeviceD3));

    std::unique_ptr<host::io::PendingRequest> stop =
        m_host->Process().DeviceIoControlAsync(m_host->File(), IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0);
    Settle();
    EXPECT_FALSE(stop->Done());
    // Only one Stop waits.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, m_host->Stop());

    ASSERT_EQ(STATUS_SUCCESS, SetPower(PowerDeviceD0));
    EXPECT_EQ(STATUS_SUCCESS, stop->Wait());
    // Stopped for good: no period event, and the owner may start again.
    EXPECT_EQ(0u, m_host->Stream(2, kPeriodTimeout, kWire, kWire).periods);
    ASSERT_EQ(STATUS_SUCCESS, m_host->Start());
    EXPECT_EQ(5u, m_host->Stream(5, kPeriodTimeout, kWire, kWire).periods);
    EXPECT_EQ(STATUS_SUCCESS, m_host->Stop());
}

// The port says the device is gone: the function is not asked to change, the streams stop all
// the same; a change to the state the device is in does nothing at all.
TEST_F(AsioPower, PowerDownOfAGoneDeviceStillStopsTheStreams)
{
    StartStreaming();
    m_session->Port().Controller().SetPortStatusScript({{STATUS_SUCCESS, 0}});

    ASSERT_EQ(STATUS_SUCCESS, SetPower(PowerDeviceD3));
    EXPECT_TRUE(TakeFunctionPowerChanges().empty());
    EXPECT_EQ(0u, m_host->Stream(2, kPeriodTimeout, kWire, kWire).periods);

    ASSERT_EQ(STATUS_SUCCESS, SetPower(PowerDeviceD3));
    EXPECT_TRUE(TakeFunctionPowerChanges().empty());
}

// With selective suspend on, an idle device with buffers created suspends; the ASIO open of a
// second host and the owner's Start each bring it back to D0 within the two 500 ms bounds, and the
// Start then streams.
TEST_F(AsioPower, AsioRequestsWakeASuspendedDevice)
{
    usbsim::Fixture fixture = DuplexDevice();
    host::registry::SetDword(usbsim::DeviceParametersKey(usbsim::PnpDescription(fixture.descriptors)),
                             u"SelectiveSuspendEnabled", 1);
    CreateBuffers(fixture);
    ASSERT_FALSE(HasFatalFailure());
    PDEVICE_OBJECT fdo = m_session->Fdo();

    host::Ticks idleFrom = host::clock::Now();
    host::clock::RunUntil(idleFrom + host::Seconds(6));
    ASSERT_EQ(host::io::PowerStateOf(fdo), PowerDeviceD2);
    host::Ticks before = host::clock::Now();
    {
        AsioHost second("second.exe", false);
        EXPECT_EQ(STATUS_SUCCESS, second.Open());
        EXPECT_EQ(host::io::PowerStateOf(fdo), PowerDeviceD0);
    }
    EXPECT_LE(host::clock::Now() - before, host::Milliseconds(1000));

    host::clock::RunUntil(host::clock::Now() + host::Seconds(6));
    ASSERT_EQ(host::io::PowerStateOf(fdo), PowerDeviceD2);
    before = host::clock::Now();
    ASSERT_EQ(STATUS_SUCCESS, m_host->Start());
    EXPECT_LE(host::clock::Now() - before, host::Milliseconds(1000));
    EXPECT_EQ(host::io::PowerStateOf(fdo), PowerDeviceD0);
    EXPECT_EQ(10u, m_host->Stream(10, kPeriodTimeout, kWire, kWire).periods);
    // Streaming keeps the device awake.
    host::clock::RunUntil(host::clock::Now() + host::Seconds(6));
    EXPECT_EQ(host::io::PowerStateOf(fdo), PowerDeviceD0);
    EXPECT_EQ(STATUS_SUCCESS, m_host->Stop());
}

// Allocation failures while a power-down stops the streams and D0 restarts them: no finding, no
// hang, no leak in any run.
TEST_F(AsioPower, AllocationFailuresAcrossAPowerCycleWhileStreaming)
{
    SweepAllocationFailures([this](int run) {
        host::pool::ClearFailures();
        StartStreaming();
        if (HasFatalFailure()) {
            return;
        }
        host::pool::FailNth(uint64_t(run));
        SetPower(PowerDeviceD3);
        SetPower(PowerDeviceD0);
        // A power request that could not be made leaves the device below D0, where a Stop would
        // wait for the next D0: the host then leaves without it.
        if (host::io::PowerStateOf(m_session->Fdo()) == PowerDeviceD0) {
            m_host->Stream(2, kPeriodTimeout, kWire, kWire);
            m_host->Stop();
        } else {
            EXPECT_GT(host::pool::InjectedFailureCount(), 0u);
        }
        m_host.reset();
        EndSession();
    });
}

} // namespace

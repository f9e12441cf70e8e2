//
// Port status, reset and cycle: the sequences CheckPortAndReset follows for each answer of the
// port, and the single cycle in an object's life.
//
#include "UsbDeviceFixture.h"

#include <usbioctl.h>

namespace {

using host::usb::PortResult;

// The audio function's power interface: records each state it is told, with the number of port
// resets made by then.
class PowerRecorder : public IAdapterPowerManagement {
public:
    // resetsBefore is the reset count at the moment of the call: {PowerDeviceD3, 1} means D3 was
    // told after one reset had been made.
    struct Call {
        DEVICE_POWER_STATE state;
        uint32_t resetsBefore;
        bool operator==(const Call &o) const { return state == o.state && resetsBefore == o.resetsBefore; }
    };

    explicit PowerRecorder(host::usb::HostController &controller) : m_controller(controller) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Fixed counts: the recorder lives on the stack and is never freed through Release.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override
    {
        calls.push_back({state.DeviceState, m_controller.ResetCount()});
    }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

    std::vector<Call> calls;

private:
    host::usb::HostController &m_controller;
};

class PortTest : public UsbDeviceTest {};

// Status bits of a port that is both enabled and connected.
constexpr ULONG kConnected = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;

TEST_F(PortTest, CheckPortAndResetFollowsThePortsAnswers)
{
    using Call = PowerRecorder::Call;
    // Each status query takes the next scripted answer. A first NO_SUCH_DEVICE costs a 100 ms
    // pause and a second query. If the second says connected, there is one reset and D3 and D0 are
    // told after it. If it says not connected, the device is gone with no reset. Another failure
    // cycles the port once and reports gone. Any other first failure means gone at once, with the
    // second answer unused.
    struct Case {
        const char *what;
        std::vector<PortResult> script;
        BOOLEAN gone;
        uint32_t resets, cycles;
        std::vector<Call> functionCalls;
        host::Ticks elapsed;
    } cases[] = {
        {"connected", {{STATUS_SUCCESS, kConnected}}, FALSE, 0, 0, {}, 0},
        {"not connected", {{STATUS_SUCCESS, USBD_PORT_ENABLED}}, TRUE, 0, 0, {}, 0},
        {"no such device, then connected",
         {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, kConnected}},
         FALSE, 1, 0, {{PowerDeviceD3, 1}, {PowerDeviceD0, 1}}, host::Milliseconds(100)},
        {"no such device, then not connected",
         {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, 0}},
         TRUE, 0, 0, {}, host::Milliseconds(100)},
        {"no such device twice", {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_NO_SUCH_DEVICE, 0}},
         TRUE, 0, 1, {}, host::Milliseconds(100)},
        {"no such device, then another failure",
         {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_UNSUCCESSFUL, 0}},
         TRUE, 0, 1, {}, host::Milliseconds(100)},
        {"another failure", {{STATUS_UNSUCCESSFUL, 0}, {STATUS_SUCCESS, kConnected}},
         TRUE, 0, 0, {}, 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Plug(usbsim::fixtures::Uac1Headset());
        PowerRecorder function(Controller());
        Device().SetFunction(nullptr, &function, nullptr);
        Controller().SetPortStatusScript(c.script);
        host::Ticks start = Now();

        // The return says whether the device is gone, and the present flag must agree.
        EXPECT_EQ(Device().CheckPortAndReset(), c.gone);

        EXPECT_EQ(bool(Device().IsPresent()), !c.gone);
        EXPECT_EQ(Controller().ResetCount(), c.resets);
        EXPECT_EQ(Controller().CycleCount(), c.cycles);
        EXPECT_EQ(function.calls, c.functionCalls);
        EXPECT_EQ(Now() - start, c.elapsed);

        Device().SetFunction(nullptr, nullptr, nullptr);
        Unplug();
    }
}

TEST_F(PortTest, AbsentDeviceIsGoneWithoutAskingThePort)
{
    Plug(usbsim::fixtures::Uac1Headset());
    Controller().SetPortStatusScript({{STATUS_NO_SUCH_DEVICE, 0}});
    Device().SetPresent(FALSE);

    // An absent device is reported gone before the port is queried.
    EXPECT_TRUE(Device().CheckPortAndReset());

    // The scripted answer is still waiting for its question.
    ULONG bits = 0;
    // The scripted answer is still unconsumed, which shows no query was made.
    EXPECT_EQ(Controller().GetPortStatus(&bits), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Controller().ResetCount(), 0u);
    EXPECT_EQ(Controller().CycleCount(), 0u);
}

TEST_F(PortTest, PortIsCycledOnceInTheObjectsLife)
{
    Plug(usbsim::fixtures::Uac1Headset());

    // The first cycle is sent, clears present and reports gone.
    EXPECT_TRUE(Device().CyclePort());
    EXPECT_FALSE(Device().IsPresent());
    EXPECT_EQ(Controller().CycleCount(), 1u);

    // A second cycle sends nothing and reports what the present flag says.
    EXPECT_TRUE(Device().CyclePort());
    Device().SetPresent(TRUE);
    // After the one cycle, further calls send nothing and return the inverse of the present flag:
    // gone while absent, not gone once present is set again.
    EXPECT_FALSE(Device().CyclePort());
    EXPECT_EQ(Controller().CycleCount(), 1u);

    // Nor does a port check whose second status query fails.
    Controller().SetPortStatusScript({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_UNSUCCESSFUL, 0}});
    // The path that cycled the port in the status test now sends nothing and, with present set,
    // reports not gone.
    EXPECT_FALSE(Device().CheckPortAndReset());
    EXPECT_EQ(Controller().CycleCount(), 1u);
}

TEST_F(PortTest, PortChecksTakeTurns)
{
    Plug(usbsim::fixtures::Uac1Headset());
    PowerRecorder function(Controller());
    Device().SetFunction(nullptr, &function, nullptr);
    Controller().SetPortStatusScript(
        {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, kConnected}, {STATUS_SUCCESS, kConnected}});

    // The first check pauses 100 ms between its two queries; the second waits for it.
    host::Ticks secondDone = -1;
    // Settle lets the first check reach its 100 ms pause before the second starts.
    PKTHREAD first = Spawn("first check", [&] { EXPECT_FALSE(Device().CheckPortAndReset()); });
    Settle();
    host::Ticks start = Now();
    PKTHREAD second = Spawn("second check", [&] {
        EXPECT_FALSE(Device().CheckPortAndReset());
        secondDone = Now();
    });
    Join(first);
    Join(second);

    // The second check finishes when the first does, 100 ms after it started, and takes the third,
    // connected answer without a reset. Only the first check resets, once, and tells the function
    // D3 and D0.
    EXPECT_EQ(secondDone - start, host::Milliseconds(100));
    EXPECT_EQ(Controller().ResetCount(), 1u);
    EXPECT_EQ(function.calls.size(), 2u);
    Device().SetFunction(nullptr, nullptr, nullptr);
}

} // namespace

//
// Synchronous URB submission: the 500 ms wait and cancel, the in-flight counter, and the present
// flag that a vanished device clears.
//
#include "UsbDeviceFixture.h"

#include <cstring>

namespace {

using usbsim::ControlFault;
using usbsim::ControlMatch;

// GET_DESCRIPTOR of a string descriptor.
const ControlMatch kStringRequests{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0300, std::nullopt};

class SubmitUrbTest : public UsbDeviceTest {};

// The model never answers a string GET_DESCRIPTOR, so only the timeout ends the wait; the clock is
// simulated, so the elapsed time can be compared exactly.
TEST_F(SubmitUrbTest, UnansweredUrbIsCancelledAfterExactly500Milliseconds)
{
    Plug(usbsim::fixtures::Uac1Headset());
    Model().AddControlFault(kStringRequests, ControlFault::Hanging());

    StringRequest request;
    host::Ticks start = Now();

    EXPECT_EQ(Device().SubmitUrb(request.urb), STATUS_CANCELLED);

    EXPECT_EQ(Now() - start, host::Milliseconds(500));
    EXPECT_EQ(request.urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    // No pending URBs left on the controller means the cancel reached the bus and completed there.
    EXPECT_EQ(Controller().PendingCount(), 0u);
    // Attach leaves the counter at 1, so a count of 1 shows the submission raised it and lowered
    // it again.
    EXPECT_EQ(Device().GetRequestsInFlight(), 1);
    // A cancel after a timeout leaves the device counted as present.
    EXPECT_TRUE(Device().IsPresent());
}

TEST_F(SubmitUrbTest, AnsweredUrbReturnsAtOnce)
{
    Plug(usbsim::fixtures::Uac1Headset());

    StringRequest request;
    host::Ticks start = Now();

    EXPECT_EQ(Device().SubmitUrb(request.urb), STATUS_SUCCESS);

    // An answered URB completes without advancing the simulated clock.
    EXPECT_EQ(Now() - start, 0);
    EXPECT_EQ(request.urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // The model filled the descriptor buffer, so the length is no longer zero.
    EXPECT_GT(request.urb->UrbControlDescriptorRequest.TransferBufferLength, 0u);
    EXPECT_EQ(Device().GetRequestsInFlight(), 1);
}

TEST_F(SubmitUrbTest, ConcurrentSubmissionsEachCountAndEachWaitTheirOwn)
{
    Plug(usbsim::fixtures::Uac1Headset());
    Model().AddControlFault(kStringRequests, ControlFault::Hanging());

    constexpr int kThreads = 4;
    StringRequest requests[kThreads];
    NTSTATUS results[kThreads];
    PKTHREAD threads[kThreads];
    host::Ticks start = Now();

    for (int i = 0; i < kThreads; i++) {
        threads[i] = Spawn("submitter", [&, i] { results[i] = Device().SubmitUrb(requests[i].urb); });
    }
    // Settle lets the four threads run until they block in their waits, so the count is read while
    // every one is in flight.
    Settle();
    EXPECT_EQ(Device().GetRequestsInFlight(), 1 + kThreads);

    for (PKTHREAD thread : threads) {
        Join(thread);
    }

    for (NTSTATUS result : results) {
        EXPECT_EQ(result, STATUS_CANCELLED);
    }
    // The total is 500 ms, not 2000, so the waits overlap and each one times its own URB.
    EXPECT_EQ(Now() - start, host::Milliseconds(500));
    EXPECT_EQ(Device().GetRequestsInFlight(), 1);
    EXPECT_EQ(Controller().PendingCount(), 0u);
}

TEST_F(SubmitUrbTest, AbsentDeviceRefusesWithoutTouchingTheUrbOrTheBus)
{
    Plug(usbsim::fixtures::Uac1Headset());
    Device().SetPresent(FALSE);

    StringRequest request;
    // A snapshot of the URB's bytes before the call, to prove the refusal writes nothing into it.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(request.urb),
                                reinterpret_cast<uint8_t *>(request.urb) +
                                    sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));

    EXPECT_EQ(Device().SubmitUrb(request.urb), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(std::memcmp(before.data(), request.urb, before.size()), 0);
    EXPECT_TRUE(Controller().Log().empty());
    // A refused submission never touches the counter.
    EXPECT_EQ(Device().GetRequestsInFlight(), 1);
}

TEST_F(SubmitUrbTest, OnlyDeviceNotConnectedClearsThePresentFlag)
{
    struct Case {
        NTSTATUS removal;
        bool staysPresent;
    } cases[] = {
        {STATUS_DEVICE_NOT_CONNECTED, false},
        {STATUS_NO_SUCH_DEVICE, true},
        {STATUS_DEVICE_REMOVED, true},
        {STATUS_UNSUCCESSFUL, true},
    };

    for (const Case &c : cases) {
        // The status is printed in hex so a failing case can be told apart.
        SCOPED_TRACE(testing::Message() << std::hex << "removal status 0x" << ULONG(c.removal));
        Plug(usbsim::fixtures::Uac1Headset());
        Model().AddControlFault(kStringRequests, ControlFault::Hanging());

        // The device goes away 100 ms into a request.
        StringRequest request;
        NTSTATUS result = STATUS_SUCCESS;
        host::Ticks start = Now();
        PKTHREAD submitter = Spawn("submitter", [&] { result = Device().SubmitUrb(request.urb); });
        RunFor(host::Milliseconds(100));
        // The unplug completes the hanging URB with this case's removal status.
        Controller().Unplug(c.removal);
        Join(submitter);

        // SubmitUrb passes the removal status through and returns at 100 ms, not at the timeout.
        EXPECT_EQ(result, c.removal);
        EXPECT_EQ(Now() - start, host::Milliseconds(100));
        EXPECT_EQ(bool(Device().IsPresent()), c.staysPresent);
        EXPECT_EQ(Device().GetRequestsInFlight(), 1);

        // Later requests reach the bus only while the device still counts as present.
        size_t seen = Controller().Log().size();
        StringRequest later;
        // While the device still counts as present, a later URB reaches the bus and fails with the
        // same status; once absent, it is refused at once and the log stays unchanged.
        EXPECT_EQ(Device().SubmitUrb(later.urb), c.staysPresent ? c.removal : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Controller().Log().size(), seen + (c.staysPresent ? 1 : 0));

        // Each case ends by unplugging, so the next Plug builds a fresh model, port and device.
        Unplug();
    }
}

} // namespace

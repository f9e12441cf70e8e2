//
// Requests of simulated user processes: opening an interface link, device controls and their
// access bits, buffered copy-back, cleanup and close.
//
#include "TestDevice.h"

namespace {

DEFINE_GUID(kTestInterface, 0x1D1C5B3A, 0x0F3E, 0x4C84, 0x9B, 0x0E, 0x4F, 0x1E, 0x7A, 0x20, 0x55, 0x01);

class UserIo : public KernelTest {
protected:
    void SetUp() override
    {
        // The device is made a physical device before its interface is registered, and the
        // interface is enabled so that its symbolic link can be opened by name.
        KernelTest::SetUp();
        m_device = std::make_unique<TestDevice>();
        m_device->MakePhysical();
        UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Control");
        ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(m_device->Device(), &kTestInterface, &reference, &m_link));
        ASSERT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&m_link, TRUE));
        // Length counts bytes, not characters, so it is divided by sizeof(WCHAR) to copy the link
        // text without relying on a terminator.
        m_linkText.assign(m_link.Buffer, m_link.Length / sizeof(WCHAR));
    }

    void TearDown() override
    {
        // Tears down in the reverse of the SetUp order: the link is disabled before its buffer is
        // freed, and the device is deleted only after that.
        IoSetDeviceInterfaceState(&m_link, FALSE);
        ExFreePool(m_link.Buffer);
        m_device.reset();
        KernelTest::TearDown();
    }

    std::unique_ptr<TestDevice> m_device;
    UNICODE_STRING m_link{};
    std::u16string m_linkText;
};

class UserIoDeathTest : public UserIo {};

// Records what the Recorder dispatch saw: the order of major functions, the create's file name,
// desired access and requesting process, and how many device controls reached the driver.
struct SeenByDevice {
    std::vector<UCHAR> majors;
    std::u16string createName;
    ACCESS_MASK createAccess = 0;
    PEPROCESS createProcess = nullptr;
    int controls = 0;
};

// The returned routine keeps a reference to seen, so seen must stay alive as long as the device
// can still receive requests. This is why each test declares it before the process whose exit
// sends them. Only device controls are completed with the given Information; every other request
// gets 0.
TestDevice::Dispatch Recorder(SeenByDevice &seen, ULONG_PTR information = 0)
{
    return [&seen, information](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        seen.majors.push_back(stack->MajorFunction);
        if (stack->MajorFunction == IRP_MJ_CREATE) {
            seen.createName.assign(stack->FileObject->FileName.Buffer,
                                   stack->FileObject->FileName.Length / sizeof(WCHAR));
            seen.createAccess = stack->Parameters.Create.SecurityContext->DesiredAccess;
            seen.createProcess = IoGetRequestorProcess(irp);
        }
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            seen.controls++;
            return TestDevice::Complete(irp, STATUS_SUCCESS, information);
        }
        return TestDevice::Complete(irp, STATUS_SUCCESS);
    };
}

TEST_F(UserIo, OpeningALinkReachesTheDeviceWithTheReferenceStringAndClosingCleansUpThenCloses)
{
    SeenByDevice seen;
    m_device->OnRequest(Recorder(seen));
    host::io::UserProcess process("client", false);
    NTSTATUS status;
    HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ | GENERIC_WRITE, &status);
    ASSERT_EQ(STATUS_SUCCESS, status);
    ASSERT_NE(nullptr, handle);
    // The device sees the interface's reference string, with a leading backslash, as the file
    // name.
    EXPECT_EQ(u"\\Control", seen.createName);
    EXPECT_EQ((ACCESS_MASK)(GENERIC_READ | GENERIC_WRITE), seen.createAccess);
    EXPECT_EQ(process.Process(), seen.createProcess);
    EXPECT_EQ(std::vector<UCHAR>{IRP_MJ_CREATE}, seen.majors);

    EXPECT_EQ(STATUS_SUCCESS, process.CloseHandle(handle));
    // Closing the only handle sends the cleanup and then the close, with nothing in between.
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}), seen.majors);
}

TEST_F(UserIo, LinksThatAreDisabledOrUnknownCannotBeOpened)
{
    host::io::UserProcess process("client", false);
    NTSTATUS status;
    // Appending a character gives a name that no interface registered, so the open fails without
    // reaching the device.
    EXPECT_EQ(nullptr, process.CreateFile(m_linkText + u"x", GENERIC_READ, &status));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status);
    ASSERT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&m_link, FALSE));
    // A link that is registered but disabled fails with the same status as an unknown one.
    EXPECT_EQ(nullptr, process.CreateFile(m_linkText, GENERIC_READ, &status));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status);
    // Leaves the link enabled, as SetUp left it.
    ASSERT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&m_link, TRUE));
}

TEST_F(UserIo, DeviceControlAccessBitsAreCheckedAgainstTheHandleBeforeTheDriver)
{
    struct Case {
        ULONG codeAccess;
        ACCESS_MASK handleAccess;
        NTSTATUS expected;
    };
    // Each access bit in the code must be granted to the handle: FILE_READ_ACCESS needs read and
    // FILE_WRITE_ACCESS needs write. For example, read plus write against a GENERIC_READ handle is
    // denied because write is missing.
    const Case cases[] = {
        {FILE_ANY_ACCESS, GENERIC_READ, STATUS_SUCCESS},
        {FILE_READ_ACCESS, GENERIC_READ, STATUS_SUCCESS},
        {FILE_WRITE_ACCESS, GENERIC_READ, STATUS_ACCESS_DENIED},
        {FILE_READ_ACCESS | FILE_WRITE_ACCESS, GENERIC_READ, STATUS_ACCESS_DENIED},
        {FILE_READ_ACCESS, GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {FILE_WRITE_ACCESS, GENERIC_WRITE, STATUS_SUCCESS},
        {FILE_READ_ACCESS | FILE_WRITE_ACCESS, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
    };
    SeenByDevice seen;
    m_device->OnRequest(Recorder(seen));
    host::io::UserProcess process("client", false);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code access " << c.codeAccess << ", handle access " << std::hex
                                        << c.handleAccess);
        HANDLE handle = process.CreateFile(m_linkText, c.handleAccess);
        ASSERT_NE(nullptr, handle);
        int before = seen.controls;
        ULONG code = CTL_CODE(FILE_DEVICE_SOUND, 0x800, METHOD_BUFFERED, c.codeAccess);
        ULONG value = 7;
        EXPECT_EQ(c.expected, process.DeviceIoControl(handle, code, &value, sizeof(value), nullptr, 0));
        // A denied control leaves the count unchanged, which shows the check happens before the
        // driver is called.
        EXPECT_EQ(c.expected == STATUS_SUCCESS ? before + 1 : before, seen.controls);
        EXPECT_EQ(STATUS_SUCCESS, process.CloseHandle(handle));
    }
}

TEST_F(UserIo, BufferedDeviceControlSeesTheInputAndReturnsOnlyInformationBytes)
{
    m_device->OnRequest([](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            return TestDevice::Complete(irp, STATUS_SUCCESS);
        }
        // The system buffer holds the larger of the two lengths, 16 bytes here: the 4 input bytes
        // come first.
        EXPECT_EQ(4u, stack->Parameters.DeviceIoControl.InputBufferLength);
        EXPECT_EQ(16u, stack->Parameters.DeviceIoControl.OutputBufferLength);
        // The process was created as 32-bit, so the request reports that.
        EXPECT_TRUE(IoIs32bitProcess(irp));
        auto *buffer = static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_EQ(0x01020304u, buffer[0]);
        EXPECT_NE(0u, buffer[1]);  // beyond the input: not zeroed
        buffer[0] = 0xCAFE;
        buffer[1] = 0xF00D;
        // Information 8 copies back only the two ULONGs written here. output[2] keeps 3 and
        // output[3] keeps 4, even though the caller offered 16 bytes.
        return TestDevice::Complete(irp, STATUS_SUCCESS, 8);
    });
    host::io::UserProcess process("client", true);
    HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(nullptr, handle);
    ULONG input = 0x01020304;
    ULONG output[4] = {1, 2, 3, 4};
    ULONG returned = 0;
    ULONG code = CTL_CODE(FILE_DEVICE_SOUND, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
    EXPECT_EQ(STATUS_SUCCESS, process.DeviceIoControl(handle, code, &input, sizeof(input), output, sizeof(output),
                                                      &returned));
    EXPECT_EQ(8u, returned);
    EXPECT_EQ(0xCAFEu, output[0]);
    EXPECT_EQ(0xF00Du, output[1]);
    EXPECT_EQ(3u, output[2]);
    EXPECT_EQ(STATUS_SUCCESS, process.CloseHandle(handle));
}

TEST_F(UserIo, SizeQueryWithoutOutputReportsInformationAndCopiesNothing)
{
    m_device->OnRequest([](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            // The device answers a size query with a warning status and the size it needs in
            // Information.
            return TestDevice::Complete(irp, STATUS_BUFFER_OVERFLOW, 40);
        }
        return TestDevice::Complete(irp, STATUS_SUCCESS);
    });
    host::io::UserProcess process("client", false);
    HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ | GENERIC_WRITE);
    ULONG code = CTL_CODE(FILE_DEVICE_SOUND, 0x804, METHOD_BUFFERED, FILE_READ_ACCESS);
    // With no output buffer, Information still reaches the caller and nothing is copied back, with
    // or without input.
    for (ULONG inputLength : {0u, 4u}) {
        ULONG input = 7;
        ULONG returned = 0;
        EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
                  process.DeviceIoControl(handle, code, &input, inputLength, nullptr, 0, &returned));
        EXPECT_EQ(40u, returned) << inputLength;
    }
}

class UserIoFill : public UserIo {
protected:
    // Builds on the base options and changes only the two fill bytes that the test below reads
    // back.
    host::SystemOptions Options() override
    {
        host::SystemOptions options = UserIo::Options();
        options.poolFill = 0x5A;
        options.systemBufferFill = 0xA5;
        return options;
    }
};

TEST_F(UserIoFill, TheSystemChoosesTheFillOfNewPoolAndOfSystemBuffersBeyondTheInput)
{
    auto *block = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, 8, host::pool::Tag("Test")));
    ASSERT_NE(nullptr, block);
    // The last byte of a fresh 8-byte block holds the configured pool fill.
    EXPECT_EQ(0x5A, block[7]);
    ExFreePoolWithTag(block, host::pool::Tag("Test"));

    m_device->OnRequest([](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            return TestDevice::Complete(irp, STATUS_SUCCESS, 4);
        }
        return TestDevice::Complete(irp, STATUS_SUCCESS);
    });
    host::io::UserProcess process("client", false);
    HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ | GENERIC_WRITE);
    UCHAR input[2] = {1, 2};
    UCHAR output[4] = {};
    // The 4-byte system buffer takes the 2 input bytes followed by 2 fill bytes. With Information
    // 4 all four are copied back: output[0] is the first input byte, and output[2] and output[3]
    // hold the system-buffer fill.
    process.DeviceIoControl(handle, CTL_CODE(FILE_DEVICE_SOUND, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS), input,
                            sizeof(input), output, sizeof(output));
    EXPECT_EQ(1, output[0]);
    EXPECT_EQ(0xA5, output[2]);
    EXPECT_EQ(0xA5, output[3]);
}

TEST_F(UserIoDeathTest, InformationBeyondTheOutputBufferIsABugCheck)
{
    auto overrun = [this] {
        m_device->OnRequest([](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                // Information 5 is more than the caller's 4-byte output buffer.
                return TestDevice::Complete(irp, STATUS_SUCCESS, 5);
            }
            return TestDevice::Complete(irp, STATUS_SUCCESS);
        });
        host::io::UserProcess process("client", false);
        HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ | GENERIC_WRITE);
        ULONG output = 0;
        // The process dies in the bug check, so the handle is never closed.
        process.DeviceIoControl(handle, CTL_CODE(FILE_DEVICE_SOUND, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                nullptr, 0, &output, sizeof(output));
    };
    EXPECT_DEATH(overrun(), "IO_BUFFER_OVERRUN: device control .* completed with Information 5 for an output "
                            "buffer of 4 bytes");
}

TEST_F(UserIo, AParkedDeviceControlCompletesLaterAndOneLeftPendingAtExitIsReported)
{
    PIRP parked = nullptr;
    // The routine marks the request pending, keeps the IRP in parked and returns STATUS_PENDING.
    // The test completes the IRP later.
    m_device->OnRequest([&parked](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            return TestDevice::Complete(irp, STATUS_SUCCESS);
        }
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    });
    const ULONG code = CTL_CODE(FILE_DEVICE_SOUND, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
    ULONG output = 0;
    // forgotten and output live outside the block because the second request is completed and
    // waited on after its process has exited.
    std::unique_ptr<host::io::PendingRequest> forgotten;
    {
        host::io::UserProcess process("client", false);
        HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ);
        auto request = process.DeviceIoControlAsync(handle, code, nullptr, 0, &output, sizeof(output));
        ASSERT_NE(nullptr, parked);
        EXPECT_FALSE(request->Done());
        *static_cast<ULONG *>(parked->AssociatedIrp.SystemBuffer) = 42;
        // Information 4 copies the 42 written into the system buffer back to output when the
        // request completes, which can be after dispatch has returned.
        TestDevice::Complete(parked, STATUS_SUCCESS, sizeof(ULONG));
        ULONG returned = 0;
        EXPECT_EQ(STATUS_SUCCESS, request->Wait(&returned));
        EXPECT_EQ(4u, returned);
        EXPECT_EQ(42u, output);

        // Parked again, and the process exits without waiting for it.
        parked = nullptr;
        forgotten = process.DeviceIoControlAsync(handle, code, nullptr, 0, &output, sizeof(output));
        ASSERT_NE(nullptr, parked);
        // The handle is closed and the process exits while the second request is still pending.
        process.CloseHandle(handle);
    }
    std::vector<host::verifier::Finding> findings = host::verifier::TakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::io::kIrpLeak, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("still pending")) << findings[0].text;
    // With no cancel routine, the test itself completes the leftover IRP so that the waiter can
    // finish.
    TestDevice::Complete(parked, STATUS_CANCELLED);
    EXPECT_EQ(STATUS_CANCELLED, forgotten->Wait());
}

// A parked request completed at DISPATCH_LEVEL lets its file go there unless that is the file's
// last reference: with the handle closed meanwhile, the close follows the completion at
// PASSIVE_LEVEL.
TEST_F(UserIo, ARequestCompletedAtDispatchLevelLeavesTheFilesCloseToPassiveLevel)
{
    PIRP parked = nullptr;
    std::vector<KIRQL> closedAt;
    m_device->OnRequest([&](PDEVICE_OBJECT, PIRP irp) {
        UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        if (major == IRP_MJ_CLOSE) {
            // Records the IRQL at which each close reaches the driver. The cleanup and the create
            // are not recorded.
            closedAt.push_back(KeGetCurrentIrql());
        }
        if (major != IRP_MJ_DEVICE_CONTROL) {
            return TestDevice::Complete(irp, STATUS_SUCCESS);
        }
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    });
    const ULONG code = CTL_CODE(FILE_DEVICE_SOUND, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
    // In the first pass the completion leaves the file still referenced by its open handle. In the
    // second, the completion drops the last reference, and the close must still arrive at
    // PASSIVE_LEVEL.
    for (bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "handle closed before the completion" : "handle open at the completion");
        closedAt.clear();
        host::io::UserProcess process("client", false);
        HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ);
        ULONG output = 0;
        auto request = process.DeviceIoControlAsync(handle, code, nullptr, 0, &output, sizeof(output));
        // parked is reset after each completion, so this checks that this pass's request was
        // parked.
        ASSERT_NE(nullptr, parked);
        if (closedFirst) {
            process.CloseHandle(handle);
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        TestDevice::Complete(parked, STATUS_SUCCESS, sizeof(ULONG));
        // The IRQL is lowered back before the wait, so any close that was deferred from the
        // completion runs at PASSIVE_LEVEL.
        KeLowerIrql(irql);
        parked = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, request->Wait());
        EXPECT_EQ(closedFirst ? std::vector<KIRQL>{PASSIVE_LEVEL} : std::vector<KIRQL>{}, closedAt);
        if (!closedFirst) {
            process.CloseHandle(handle);
            EXPECT_EQ(std::vector<KIRQL>{PASSIVE_LEVEL}, closedAt);
        }
    }
}

// A parked request that can be cancelled: by its caller, or by the exit of its process.
TEST_F(UserIo, CancellableRequestsAreCancelledByTheCallerAndAtProcessExit)
{
    // The cancel routine is a lambda with no captures, turned into a function pointer, so it
    // reaches parked through static storage. It is reset here in case an earlier run left a value.
    static PIRP parked;
    parked = nullptr;
    m_device->OnRequest([](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            return TestDevice::Complete(irp, STATUS_SUCCESS);
        }
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
            // The cancel routine is entered holding the cancel spin lock and must release it at
            // the saved IRQL before completing the IRP.
            IoReleaseCancelSpinLock(cancelled->CancelIrql);
            parked = nullptr;
            TestDevice::Complete(cancelled, STATUS_CANCELLED);
        });
        parked = irp;
        return STATUS_PENDING;
    });
    const ULONG code = CTL_CODE(FILE_DEVICE_SOUND, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
    ULONG output = 0;
    std::unique_ptr<host::io::PendingRequest> atExit;
    {
        host::io::UserProcess process("client", false);
        HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ);
        auto request = process.DeviceIoControlAsync(handle, code, nullptr, 0, &output, sizeof(output));
        ASSERT_NE(nullptr, parked);
        // Cancelling through the caller runs the device's cancel routine, which completes the
        // request with STATUS_CANCELLED and clears parked.
        request->Cancel();
        EXPECT_EQ(STATUS_CANCELLED, request->Wait());
        EXPECT_EQ(nullptr, parked);
        request->Cancel();  // done: nothing happens

        // This request is left parked when the process exits. Unlike the test above it has a
        // cancel routine, so the exit cancels it and nothing is reported.
        atExit = process.DeviceIoControlAsync(handle, code, nullptr, 0, &output, sizeof(output));
        ASSERT_NE(nullptr, parked);
    }
    EXPECT_TRUE(host::verifier::TakeFindings().empty());
    EXPECT_EQ(STATUS_CANCELLED, atExit->Wait());
}

TEST_F(UserIo, ADispatchRoutineThatReturnsAnotherStatusThanItCompletedWithIsReported)
{
    m_device->OnRequest([](PDEVICE_OBJECT, PIRP irp) {
        bool create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
        TestDevice::Complete(irp, STATUS_SUCCESS);
        // Every request is completed with success, but the create returns a different status from
        // dispatch.
        return create ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    });
    host::io::UserProcess process("client", false);
    HANDLE handle = process.CreateFile(m_linkText, GENERIC_READ);
    ASSERT_NE(nullptr, handle);  // what counts is the status the request was completed with
    std::vector<host::verifier::Finding> findings = host::verifier::TakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::verifier::kMisuse, findings[0].category);
    // The finding names the major function (IRP_MJ_CREATE is 0x00), the status the request was
    // completed with, and the STATUS_UNSUCCESSFUL that was returned.
    EXPECT_NE(std::string::npos, findings[0].text.find("completed request 0x00 with 0x00000000 but returned 0xC0000001"))
        << findings[0].text;
    process.CloseHandle(handle);
}

TEST_F(UserIo, InterfaceStateChangesGiveTheDocumentedStatuses)
{
    UNICODE_STRING link;
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Second");
    ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(m_device->Device(), &kTestInterface, &reference, &link));
    std::u16string text(link.Buffer, link.Length / sizeof(WCHAR));
    EXPECT_EQ(u"\\??\\ROOT#TESTDEVICE#0000#{1D1C5B3A-0F3E-4C84-9B0E-4F1E7A205501}\\Second", text);

    struct Step {
        BOOLEAN enable;
        NTSTATUS expected;
        size_t enabledLinks;
    };
    // A new registration starts disabled, next to SetUp's enabled link. Disabling twice or
    // enabling twice reports the state is already that way and leaves the count of enabled links
    // unchanged.
    const Step steps[] = {
        {FALSE, STATUS_OBJECT_NAME_NOT_FOUND, 1},
        {TRUE, STATUS_SUCCESS, 2},
        {TRUE, STATUS_OBJECT_NAME_EXISTS, 2},
        {FALSE, STATUS_SUCCESS, 1},
        {FALSE, STATUS_OBJECT_NAME_NOT_FOUND, 1},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(step.expected, IoSetDeviceInterfaceState(&link, step.enable));
        EXPECT_EQ(step.enabledLinks, host::io::EnabledInterfaces(kTestInterface).size());
    }
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"\\??\\ROOT#NOTHING#0000#{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoSetDeviceInterfaceState(&unknown, TRUE));
    // Registering again gives the same link.
    UNICODE_STRING again;
    ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(m_device->Device(), &kTestInterface, &reference, &again));
    EXPECT_EQ(text, std::u16string(again.Buffer, again.Length / sizeof(WCHAR)));
    // Each registration returns a buffer of its own, and the caller frees both.
    ExFreePool(again.Buffer);
    ExFreePool(link.Buffer);
}

} // namespace

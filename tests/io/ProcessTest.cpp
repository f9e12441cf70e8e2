//
// User processes sharing a file and the driver's view of their lives: handles duplicated into
// another process or inherited by a child, the cleanup that follows the last handle in the
// process that closed it, and process-notify routines.
//
#include "TestDevice.h"

#include <host/Io.h>
#include <host/Object.h>

namespace {

DEFINE_GUID(kProcessInterface, 0x6A0E2C51, 0x33B4, 0x4E0D, 0x8A, 0x61, 0x0C, 0x4B, 0x95, 0x1E, 0x27, 0x02);

// What the device saw of each request on its files: the major function and the process it ran in.
struct Seen {
    std::vector<std::pair<UCHAR, PEPROCESS>> requests;
};

class Processes : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        m_device = std::make_unique<TestDevice>();
        m_device->MakePhysical();
        UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Shared");
        ASSERT_EQ(STATUS_SUCCESS,
                  IoRegisterDeviceInterface(m_device->Device(), &kProcessInterface, &reference, &m_link));
        ASSERT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&m_link, TRUE));
        m_linkText.assign(m_link.Buffer, m_link.Length / sizeof(WCHAR));
        m_device->OnRequest([this](PDEVICE_OBJECT, PIRP irp) {
            m_seen.requests.push_back({IoGetCurrentIrpStackLocation(irp)->MajorFunction, PsGetCurrentProcess()});
            return TestDevice::Complete(irp, STATUS_SUCCESS);
        });
    }

    void TearDown() override
    {
        IoSetDeviceInterfaceState(&m_link, FALSE);
        ExFreePool(m_link.Buffer);
        m_device.reset();
        KernelTest::TearDown();
    }

    std::vector<UCHAR> Majors() const
    {
        std::vector<UCHAR> majors;
        for (auto &request : m_seen.requests) {
            majors.push_back(request.first);
        }
        return majors;
    }

    std::unique_ptr<TestDevice> m_device;
    UNICODE_STRING m_link{};
    std::u16string m_linkText;
    Seen m_seen;
};

// A duplicated or inherited handle keeps the file open: the cleanup follows the last handle, in
// whichever process closed it, and a control through the second handle reaches the driver in
// the second process.
TEST_F(Processes, TheCleanupFollowsTheLastHandleInTheProcessThatClosedIt)
{
    for (bool inherit : {false, true}) {
        SCOPED_TRACE(inherit);
        m_seen.requests.clear();
        auto opener = std::make_unique<host::io::UserProcess>("opener", false);
        HANDLE file = opener->CreateFile(m_linkText, GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(nullptr, file);
        std::unique_ptr<host::io::UserProcess> second;
        HANDLE shared;
        if (inherit) {
            EXPECT_TRUE(opener->SetHandleInheritance(file, true));
            second = std::make_unique<host::io::UserProcess>("child", false, opener.get());
            shared = file;
        } else {
            second = std::make_unique<host::io::UserProcess>("second", false);
            shared = opener->DuplicateHandle(file, *second);
        }
        ASSERT_NE(nullptr, shared);
        EXPECT_EQ(opener->FileObject(file), second->FileObject(shared));

        PEPROCESS secondProcess = second->Process();
        ObReferenceObject(secondProcess);
        EXPECT_EQ(STATUS_SUCCESS, second->DeviceIoControl(shared, CTL_CODE(FILE_DEVICE_SOUND, 0x800, METHOD_BUFFERED,
                                                                           FILE_ANY_ACCESS),
                                                          nullptr, 0, nullptr, 0));
        opener.reset();  // closes its handle and exits: the file stays open
        EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL}), Majors());
        EXPECT_EQ(secondProcess, m_seen.requests[1].second);
        EXPECT_EQ(STATUS_SUCCESS, second->CloseHandle(shared));
        EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}), Majors());
        EXPECT_EQ(secondProcess, m_seen.requests[2].second);
        second.reset();
        ObDereferenceObject(secondProcess);
    }

    // A handle not marked for inheritance stays with its process.
    host::io::UserProcess parent("parent", false);
    HANDLE file = parent.CreateFile(m_linkText, GENERIC_READ);
    host::io::UserProcess child("child", false, &parent);
    EXPECT_EQ(nullptr, child.FileObject(file));
    EXPECT_EQ(nullptr, parent.DuplicateHandle(HANDLE(0x7FF0), child));
}

//
// Process-notify routines.
//
struct Notified {
    PEPROCESS process;
    bool created;
    PEPROCESS current;
    KIRQL irql;
    size_t handles;  // of the process, when told
};
std::vector<Notified> g_notified;

VOID RecordProcess(PEPROCESS Process, HANDLE, PPS_CREATE_NOTIFY_INFO CreateInfo)
{
    g_notified.push_back({Process, CreateInfo != nullptr, PsGetCurrentProcess(), KeGetCurrentIrql(),
                          host::ob::HandleCount(Process)});
}

// Only an image linked with /INTEGRITYCHECK registers a routine; it hears of each process's
// creation and, at PASSIVE_LEVEL in the process's own context, of its exit before its handles
// close; it must be removed before the driver unloads.
TEST_F(Processes, NotifyRoutinesNeedAnIntegrityCheckedImageAndHearExitsInTheProcess)
{
    EXPECT_EQ(STATUS_ACCESS_DENIED, PsSetCreateProcessNotifyRoutineEx(RecordProcess, FALSE));

    PDRIVER_INITIALIZE entry = [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; };
    host::io::DriverImage image;
    image.forceIntegrity = true;
    PDRIVER_OBJECT driver = host::io::LoadDriver(entry, u"watcher", nullptr, image);
    ASSERT_NE(nullptr, driver);
    ASSERT_EQ(STATUS_SUCCESS, PsSetCreateProcessNotifyRoutineEx(RecordProcess, FALSE));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PsSetCreateProcessNotifyRoutineEx(RecordProcess, FALSE));

    g_notified.clear();
    PEPROCESS process;
    {
        host::io::UserProcess user("user", false);
        process = user.Process();
        ObReferenceObject(process);
        ASSERT_NE(nullptr, user.CreateFile(m_linkText, GENERIC_READ));
    }
    ASSERT_EQ(2u, g_notified.size());
    EXPECT_TRUE(g_notified[0].created);
    EXPECT_EQ(process, g_notified[1].process);
    EXPECT_FALSE(g_notified[1].created);
    EXPECT_EQ(process, g_notified[1].current);
    EXPECT_EQ(PASSIVE_LEVEL, g_notified[1].irql);
    EXPECT_EQ(1u, g_notified[1].handles);
    ObDereferenceObject(process);

    EXPECT_EQ(STATUS_SUCCESS, PsSetCreateProcessNotifyRoutineEx(RecordProcess, TRUE));
    EXPECT_EQ(STATUS_PROCEDURE_NOT_FOUND, PsSetCreateProcessNotifyRoutineEx(RecordProcess, TRUE));
    host::io::UnloadDriver(driver);
}

class ProcessesDeathTest : public Processes {};

TEST_F(ProcessesDeathTest, UnloadingWithARoutineLeftIsABugCheck)
{
    auto unload = [] {
        PDRIVER_INITIALIZE entry = [](PDRIVER_OBJECT, PUNICODE_STRING) {
            return PsSetCreateProcessNotifyRoutineEx(RecordProcess, FALSE);
        };
        host::io::DriverImage image;
        image.forceIntegrity = true;
        host::io::UnloadDriver(host::io::LoadDriver(entry, u"forgetful", nullptr, image));
    };
    EXPECT_DEATH(unload(), "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS");
}

} // namespace

//
// A fake adapter driver through its whole life on the stand-in: load, add, start with a
// subdevice, D3 and D0, surprise removal, removal, unload; then the leak report.
//
#include "FakeAdapter.h"

#include "support/KernelTest.h"
#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/PortCls.h>

namespace {

using Log = std::vector<std::string>;

class AdapterScenario : public KernelTest {
protected:
    // Runs the whole life of one device; returns after the driver is unloaded.
    void Run(const fake::Options &options)
    {
        fake::Reset(options);
        fake::State &state = fake::Current();
        sim::pnp::SimpleBus bus;
        sim::pnp::PnpManager pnp;
        struct Notification {
            bool arrived;
            std::string thread;
        };
        std::vector<Notification> notifications;
        int listener = host::io::AddInterfaceListener([&notifications](const host::io::InterfaceInfo &info,
                                                                       bool arrived) {
            if (IsEqualGUID(info.interfaceClass, KSCATEGORY_TOPOLOGY)) {
                notifications.push_back({arrived, host::threads::Name(host::threads::Current())});
            }
        });

        ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(fake::DriverEntry, u"FakeAudio"));
        PDEVICE_OBJECT pdo = bus.CreatePdo();
        ASSERT_EQ(STATUS_SUCCESS, pnp.AddDevice(pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)));
        PDEVICE_OBJECT fdo = host::io::TopOfStack(pdo);
        ASSERT_EQ(state.fdo, fdo);
        EXPECT_EQ(pnp.Driver(), fdo->DriverObject);
        EXPECT_EQ(pdo->StackSize + 1, fdo->StackSize);

        ASSERT_EQ(STATUS_SUCCESS, pnp.StartDevice(pdo));
        EXPECT_EQ((Log{"start", "miniport init"}), state.log);
        EXPECT_EQ(std::vector<std::u16string>{fake::kSubdeviceName}, host::portcls::Subdevices(fdo));
        EXPECT_TRUE(host::portcls::PowerManagementRegistered(fdo));
        std::vector<std::u16string> links = host::io::EnabledInterfaces(KSCATEGORY_TOPOLOGY);
        ASSERT_EQ(1u, links.size());
        EXPECT_EQ(1u, host::io::EnabledInterfaces(KSCATEGORY_AUDIO).size());
        Settle();
        ASSERT_EQ(1u, notifications.size());
        EXPECT_TRUE(notifications[0].arrived);
        EXPECT_EQ("pnp-notification", notifications[0].thread);

        // A client opens the filter by its link: PortCls gets the create with the subdevice name.
        {
            host::io::UserProcess client("audio engine", false);
            HANDLE filter = client.CreateFile(links[0], GENERIC_READ | GENERIC_WRITE);
            ASSERT_NE(nullptr, filter);
            EXPECT_EQ(STATUS_SUCCESS, client.CloseHandle(filter));
            auto trace = host::portcls::IrpTrace();
            ASSERT_GE(trace.size(), 3u);
            EXPECT_EQ(IRP_MJ_CREATE, trace[trace.size() - 3].majorFunction);
            EXPECT_EQ(std::u16string(u"\\") + fake::kSubdeviceName, trace[trace.size() - 3].fileName);
            EXPECT_EQ(STATUS_SUCCESS, trace[trace.size() - 3].status);
        }

        DEVICE_CAPABILITIES capabilities;
        EXPECT_EQ(STATUS_SUCCESS, pnp.QueryCapabilities(pdo, &capabilities));
        EXPECT_TRUE(capabilities.SurpriseRemovalOK);

        // Power: the miniport and the adapter hear of D3 before the bus; of D0 after it.
        state.log.clear();
        EXPECT_EQ(STATUS_SUCCESS, pnp.SetDevicePower(pdo, PowerDeviceD3));
        EXPECT_EQ(STATUS_SUCCESS, pnp.SetDevicePower(pdo, PowerDeviceD0));
        EXPECT_EQ((Log{"miniport D3", "adapter D3", "adapter D0", "miniport D0"}), state.log);
        EXPECT_EQ((std::vector<KIRQL>{PASSIVE_LEVEL, PASSIVE_LEVEL, PASSIVE_LEVEL, PASSIVE_LEVEL}), state.powerIrqls);
        EXPECT_EQ((std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}), bus.PowerRequests(pdo));
        EXPECT_EQ(PowerDeviceD0, host::io::PowerStateOf(fdo));

        // The device is pulled out: its filters disappear, then it is removed.
        bus.Unplug(pdo);
        EXPECT_EQ(STATUS_SUCCESS, pnp.SurpriseRemove(pdo));
        EXPECT_TRUE(host::io::EnabledInterfaces(KSCATEGORY_TOPOLOGY).empty());
        Settle();
        ASSERT_EQ(2u, notifications.size());
        EXPECT_FALSE(notifications[1].arrived);
        host::io::RemoveInterfaceListener(listener);
        EXPECT_EQ(1, state.adapters);
        EXPECT_EQ(STATUS_SUCCESS, pnp.RemoveDevice(pdo));

        // PortCls let go of the subdevice and the power registration: the adapter and the
        // miniport are gone.
        EXPECT_EQ(0, state.adapters);
        EXPECT_EQ(0, state.miniports);
        EXPECT_EQ(0u, host::portcls::LiveObjectCount());
        pnp.UnloadDriver();
    }
};

TEST_F(AdapterScenario, LivesThroughStartPowerAndRemovalWithAnEmptyLeakReport)
{
    Run(fake::Options());
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    for (const auto &finding : findings) {
        ADD_FAILURE() << "[" << finding.category << "] " << finding.text;
    }
}

TEST_F(AdapterScenario, ALeakedDeviceReferenceFailsTheScenario)
{
    fake::Options options;
    options.leakLowerDeviceReference = true;
    Run(options);
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::verifier::kReferenceLeak, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("Device")) << findings[0].text;
}

TEST_F(AdapterScenario, AFailedStartIsFollowedByRemovalThatReleasesEverything)
{
    fake::Options options;
    options.failStart = true;
    fake::Reset(options);
    {
        sim::pnp::SimpleBus bus;
        sim::pnp::PnpManager pnp;
        ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(fake::DriverEntry, u"FakeAudio"));
        PDEVICE_OBJECT pdo = bus.CreatePdo();
        ASSERT_EQ(STATUS_SUCCESS, pnp.AddDevice(pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)));
        EXPECT_EQ(STATUS_UNSUCCESSFUL, pnp.StartDevice(pdo));
        EXPECT_EQ((std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}), bus.PnpRequests(pdo));
        EXPECT_EQ(0, fake::Current().adapters);
        EXPECT_EQ(0, fake::Current().miniports);
        EXPECT_TRUE(host::io::EnabledInterfaces(KSCATEGORY_TOPOLOGY).empty());
        pnp.UnloadDriver();
    }
}

TEST_F(AdapterScenario, RemovalAfterSurpriseRemovalWaitsUntilTheLastFileIsClosed)
{
    fake::Reset(fake::Options());
    sim::pnp::SimpleBus bus;
    sim::pnp::PnpManager pnp;
    ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(fake::DriverEntry, u"FakeAudio"));
    PDEVICE_OBJECT pdo = bus.CreatePdo();
    ASSERT_EQ(STATUS_SUCCESS, pnp.AddDevice(pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)));
    ASSERT_EQ(STATUS_SUCCESS, pnp.StartDevice(pdo));
    {
        host::io::UserProcess client("audio engine", false);
        HANDLE filter = client.CreateFile(host::io::EnabledInterfaces(KSCATEGORY_TOPOLOGY).at(0), GENERIC_READ);
        ASSERT_NE(nullptr, filter);
        bus.Unplug(pdo);
        EXPECT_EQ(STATUS_SUCCESS, pnp.SurpriseRemove(pdo));

        // The client closes its filter a second later, on a thread of its own.
        host::Ticks closed = 0;
        PKTHREAD closer = host::threads::Create("client", [&] {
            LARGE_INTEGER second = RelativeTime(host::Seconds(1));
            KeDelayExecutionThread(KernelMode, FALSE, &second);
            client.CloseHandle(filter);
            closed = Now();
        });
        host::Ticks start = Now();
        EXPECT_EQ(STATUS_SUCCESS, pnp.RemoveDevice(pdo));
        host::Ticks removed = Now();
        host::threads::Join(closer);
        EXPECT_EQ(start + host::Seconds(1), closed);
        EXPECT_EQ(closed, removed);

        std::vector<UCHAR> majors;
        for (const auto &entry : host::portcls::IrpTrace()) {
            if (entry.majorFunction == IRP_MJ_CLOSE || entry.minorFunction == IRP_MN_REMOVE_DEVICE) {
                majors.push_back(entry.majorFunction);
            }
        }
        EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CLOSE, IRP_MJ_PNP}), majors);
    }
    EXPECT_EQ(0, fake::Current().adapters);
    pnp.UnloadDriver();
}

} // namespace

//
// A failed AddDevice gets no removal request: an adapter driver takes back the device object
// PortCls created by detaching and deleting it, and PortCls lets go of its state of the device
// with it. One that keeps it is reported at once.
//
TEST_F(AdapterScenario, AFailedAddMustTakeBackItsDeviceObject)
{
    for (bool undo : {true, false}) {
        SCOPED_TRACE(undo ? "device object taken back" : "device object kept");
        fake::Options options;
        options.failAdd = true;
        options.undoFailedAdd = undo;
        fake::Reset(options);
        {
            sim::pnp::SimpleBus bus;
            sim::pnp::PnpManager pnp;
            ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(fake::DriverEntry, u"FakeAudio"));
            PDEVICE_OBJECT pdo = bus.CreatePdo();
            EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
                      pnp.AddDevice(pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)));
            EXPECT_EQ(undo, host::io::TopOfStack(pdo) == pdo);
            EXPECT_EQ(undo, pnp.Driver()->DeviceObject == nullptr);
            if (!undo) {
                // What a removal would have done, so that only the report of the add remains.
                EXPECT_EQ(STATUS_SUCCESS, pnp.RemoveDevice(pdo));
            }
            pnp.UnloadDriver();
        }
        std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
        if (undo) {
            for (const auto &finding : findings) {
                ADD_FAILURE() << "[" << finding.category << "] " << finding.text;
            }
        } else {
            ASSERT_EQ(1u, findings.size());
            EXPECT_EQ(host::verifier::kMisuse, findings[0].category);
            EXPECT_NE(std::string::npos, findings[0].text.find("AddDevice failed")) << findings[0].text;
        }
        RestartSystem();
    }
}

//
// A run of an allocation sweep that ends early leaves its bus and manager to be destroyed after
// its system stopped, in the system of the next run. The stopped system reported what was left;
// the harness objects must not reach into the new one (a bug check or worse).
//
TEST_F(AdapterScenario, HarnessObjectsMayOutliveTheirSystem)
{
    fake::Reset(fake::Options());
    auto bus = std::make_unique<sim::pnp::SimpleBus>();
    auto pnp = std::make_unique<sim::pnp::PnpManager>();
    ASSERT_EQ(STATUS_SUCCESS, pnp->LoadDriver(fake::DriverEntry, u"FakeAudio"));
    ASSERT_NE(nullptr, bus->CreatePdo());

    // The run ends here; its system reports the driver left loaded.
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    EXPECT_FALSE(findings.empty());

    RestartSystem();
    pnp.reset();
    bus.reset();

    // The next run's harness works as ever.
    sim::pnp::SimpleBus nextBus;
    sim::pnp::PnpManager nextPnp;
    ASSERT_EQ(STATUS_SUCCESS, nextPnp.LoadDriver(fake::DriverEntry, u"FakeAudio"));
    PDEVICE_OBJECT pdo = nextBus.CreatePdo();
    ASSERT_EQ(STATUS_SUCCESS, nextPnp.AddDevice(pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)));
    ASSERT_EQ(STATUS_SUCCESS, nextPnp.StartDevice(pdo));
    EXPECT_EQ(STATUS_SUCCESS, nextPnp.RemoveDevice(pdo));
    nextPnp.UnloadDriver();
}

//
// PortCls objects left alive are reported by the system they lived in, and only by it.
//
TEST_F(AdapterScenario, LeftPortClsObjectsAreReportedOnce)
{
    PPORT port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortTopology));
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::portcls::kLeak, findings[0].category);

    RestartSystem();
    findings = StopSystemAndTakeFindings();
    for (const auto &finding : findings) {
        ADD_FAILURE() << "[" << finding.category << "] " << finding.text;
    }
    // No system runs: this only gives back the host's memory.
    port->Release();
}

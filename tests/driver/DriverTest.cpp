//
// The adapter driver under the Plug and Play harness: entry, add, start, the IRP hooks, removal
// and unload, with test doubles behind the adapter object and the topology miniport.
//
#include "support/KernelTest.h"
#include "FakeAdapter.h"

#include "driver/Adapter.h"
#include "driver/AdapterExtension.h"
#include "driver/DeviceInterfaces.h"

#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/Io.h>
#include <host/Object.h>
#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Verifier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace {

// Engine info flag that offers an engine to ASIO; the start enables the ASIO interface only when
// at least one engine carries it, as InterfacesAreEnabledAsTheEnginesAsk checks.
const ULONG ASIO_FLAG = ENGINE_INFO_FLAG_ASIO;

// Both helpers copy Kind and InfoFlags, and only Capture sets Capture to true; the expected names
// show that the direction picks the word: Render(1) is named SPKOut00 and Capture(1) is named
// SPKIn00.
EngineSetup Render(ULONG Kind, ULONG Flags = 0) { EngineSetup s; s.Kind = Kind; s.InfoFlags = Flags; return s; }
EngineSetup Capture(ULONG Kind, ULONG Flags = 0) { EngineSetup s; s.Capture = true; s.Kind = Kind; s.InfoFlags = Flags; return s; }

// Each test gets a freshly reset global adapter factory pointed at its own world, an interface
// listener, and a new bus and Plug and Play manager. TearDown removes or unloads whatever the test
// left behind, then checks that no reference on a world object survived.
class DriverTest : public KernelTest
{
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Resetting the global factory drops any Setup, Status or Created pointer left by the
        // previous test before World is pointed at this test's world.
        g_AdapterFactory = AdapterFactory();
        g_AdapterFactory.World = &m_World;
        // With synchronous notifications the listener runs inside the enable or disable call
        // itself, so m_Enabled and m_Disabled are already current when StartDevice or RemoveDevice
        // returns.
        host::io::SetSynchronousInterfaceNotifications(true);
        // Arrivals are counted into m_Enabled and departures into m_Disabled, keyed "asio" or
        // "enum" by Which.
        m_ListenerId = host::io::AddInterfaceListener([this](const host::io::InterfaceInfo &info, bool arrived) {
            (arrived ? m_Enabled : m_Disabled)[Which(info.interfaceClass)]++;
        });
        m_Bus = std::make_unique<sim::pnp::SimpleBus>();
        m_Pnp = std::make_unique<sim::pnp::PnpManager>();
    }

    void TearDown() override
    {
        // A device is removed here only if it was added and not yet removed. Tests that remove it
        // themselves set m_Removed, or clear m_Added after their own unload, so the removal is
        // never sent twice.
        if (m_Pdo && m_Added && !m_Removed) {
            m_Pnp->RemoveDevice(m_Pdo);
        }
        // Tests that unload inside a loop leave Driver() null, and then nothing is unloaded here.
        if (m_Pnp->Driver()) {
            m_Pnp->UnloadDriver();
        }
        // The manager and the bus go before the listener is removed, so any departures during
        // teardown are still counted. The live-object check comes after everything that could
        // release a reference.
        m_Pnp.reset();
        m_Bus.reset();
        host::io::RemoveInterfaceListener(m_ListenerId);
        EXPECT_EQ(m_World.LiveObjects, 0) << "a reference on a fake was leaked";
        KernelTest::TearDown();
    }

    static std::string Which(const GUID &InterfaceClass)
    {
        // Every class other than the ASIO GUID is counted as "enum".
        return IsEqualGUID(InterfaceClass, GUID_TXASIOPrivateInterface) ? "asio" : "enum";
    }

    // Loads the driver and adds one new PDO under a fresh instance id. m_Added and the FDO at the
    // top of the stack are recorded only on success, and a failed load returns before any PDO is
    // created.
    NTSTATUS LoadAndAdd()
    {
        NTSTATUS status = m_Pnp->LoadDriver(DriverEntry, u"usbaudio");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Every device of a test is another instance: its interface links are its own.
        m_Pdo = m_Bus->CreatePdo();
        // The suffix is a single character counting up from '1', so the first device of a test
        // ends in "&0&1" and the second in "&0&2".
        std::u16string instance = u"5&1A2B3C4D&0&" + std::u16string(1, char16_t(u'1' + m_Instances++));
        status = m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678, instance));
        m_Added = NT_SUCCESS(status);
        if (m_Added) {
            m_Fdo = host::io::TopOfStack(m_Pdo);
        }
        return status;
    }

    // Adds a device whose adapter object is described by Setup and starts it. A failed start is
    // followed by the removal, as Plug and Play does.
    NTSTATUS AddAndStart(const AdapterSetup &Setup)
    {
        // Setup is stored in the global factory before the load, so the adapter object made during
        // the start is built from it.
        g_AdapterFactory.Setup = Setup;
        NTSTATUS status = LoadAndAdd();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = m_Pnp->StartDevice(m_Pdo);
        if (!NT_SUCCESS(status)) {
            // The harness has already removed a device whose start failed, so m_Removed keeps
            // TearDown from removing it again.
            m_Removed = true;
        }
        return status;
    }

    // The extension of the FDO recorded by LoadAndAdd; it is only meaningful after a successful
    // add.
    PADAPTER_EXTENSION Extension() const { return GetAdapterExtension(m_Fdo); }

    // Matching is by substring and keeps log order, so "Stop" also matches "function Stop" and
    // "engine 2" matches every line of that engine.
    std::vector<std::string> LogWith(const std::string &Part) const
    {
        std::vector<std::string> lines;
        for (const std::string &line : m_World.Log) {
            if (line.find(Part) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::vector<std::string> EngineNames() const
    {
        std::vector<std::string> names;
        for (const std::string &line : LogWith("SetName")) {
            // The name is whatever follows the last space of the line: "engine 0 SetName SPKOut00"
            // yields "SPKOut00".
            names.push_back(line.substr(line.rfind(' ') + 1));
        }
        return names;
    }

    std::vector<UCHAR> PortClsMinors(UCHAR Major) const
    {
        std::vector<UCHAR> minors;
        // The PortCls trace accumulates until ClearIrpTrace, so the result covers every request
        // since the last clear.
        for (const auto &entry : host::portcls::IrpTrace()) {
            if (entry.majorFunction == Major) {
                minors.push_back(entry.minorFunction);
            }
        }
        return minors;
    }

    // Collects the adapter object's call log and its count of live objects, which every teardown
    // expects to be zero.
    FakeWorld m_World;
    std::unique_ptr<sim::pnp::SimpleBus> m_Bus;
    std::unique_ptr<sim::pnp::PnpManager> m_Pnp;
    PDEVICE_OBJECT m_Pdo = NULL;
    PDEVICE_OBJECT m_Fdo = NULL;
    bool m_Added = false;
    bool m_Removed = false;
    int m_ListenerId = 0;
    // Counts the devices added in this test, so each one gets its own instance id.
    int m_Instances = 0;
    std::map<std::string, int> m_Enabled;
    std::map<std::string, int> m_Disabled;
};

//
// Entry and add.
//

TEST_F(DriverTest, EntryRefusesOldSystemsAndHooksOnlyAnInitialisedDriver)
{
    // The first version set here is refused with STATUS_UNSUCCESSFUL. The second is set straight
    // back so the later loads pass the check.
    host::SetOsVersion(0x05000000);
    EXPECT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_UNSUCCESSFUL);
    host::SetOsVersion(0x05010000);

    // PortCls refusing the driver: the hooks stay what they were, its status is returned.
    PDRIVER_DISPATCH original = NULL;
    // The creation callback records the PnP slot's initial value, which the loop later compares
    // against all five majors that a successful entry hooks.
    PDRIVER_OBJECT driver = host::io::CreateSystemDriver(u"\\Driver\\usbaudio", [&](PDRIVER_OBJECT d) {
        original = d->MajorFunction[IRP_MJ_PNP];
    });
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\usbaudio");
    // With PcInitializeAdapterDriver failing, DriverEntry returns that call's status unchanged.
    host::portcls::FailCall("PcInitializeAdapterDriver", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DriverEntry(driver, &path), STATUS_INSUFFICIENT_RESOURCES);
    for (UCHAR major : {IRP_MJ_PNP, IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
        EXPECT_EQ(driver->MajorFunction[major], original) << int(major);
    }
    // The strings are built anyway.
    EXPECT_EQ(g_AsioFileName.Length, sizeof(u"\\TXASIOPrivateInterface") - sizeof(WCHAR));
    host::io::DeleteSystemDriver(driver);

    // Loaded through the manager with nothing failing, every hooked major points at the driver's
    // own dispatch routine.
    EXPECT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
    EXPECT_EQ(m_Pnp->Driver()->MajorFunction[IRP_MJ_PNP], DispatchPnp);
    EXPECT_EQ(m_Pnp->Driver()->MajorFunction[IRP_MJ_CREATE], DispatchCreate);
    EXPECT_EQ(m_Pnp->Driver()->MajorFunction[IRP_MJ_CLEANUP], DispatchCleanup);
    EXPECT_EQ(m_Pnp->Driver()->MajorFunction[IRP_MJ_CLOSE], DispatchClose);
    EXPECT_EQ(m_Pnp->Driver()->MajorFunction[IRP_MJ_DEVICE_CONTROL], DispatchDeviceControl);
}

// The driver watches process exits for the ASIO interface: an image not linked with
// /INTEGRITYCHECK may not, and does not load; the image as built loads, and its unload removes
// the watch (the stand-in bug-checks an unload that leaves it).
TEST_F(DriverTest, EntryNeedsAnImageLinkedWithIntegrityCheck)
{
    // A default-constructed DriverImage is refused with STATUS_ACCESS_DENIED and leaves no driver
    // loaded.
    EXPECT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio", host::io::DriverImage()), STATUS_ACCESS_DENIED);
    EXPECT_EQ(m_Pnp->Driver(), nullptr);
    ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
    // Loading again after the unload checks that the unload removed the process-exit watch, since
    // an unload that leaves it bug-checks.
    m_Pnp->UnloadDriver();
    ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
}

TEST_F(DriverTest, AddRegistersBothInterfacesAndKeepsTheStack)
{
    ASSERT_EQ(LoadAndAdd(), STATUS_SUCCESS);

    PADAPTER_EXTENSION extension = Extension();
    // The FDO sits directly on the PDO, so the lower device is the PDO itself. AudioFunction stays
    // null until a start.
    EXPECT_EQ(extension->FunctionalDeviceObject, m_Fdo);
    EXPECT_EQ(extension->PhysicalDeviceObject, m_Pdo);
    EXPECT_EQ(extension->LowerDeviceObject, m_Pdo);
    EXPECT_EQ(extension->AudioFunction, nullptr);
    EXPECT_TRUE(extension->AsioLinkRegistered);
    EXPECT_TRUE(extension->EnumLinkRegistered);

    // Only interfaces of this PDO are kept, since the listing may also hold those of other
    // devices.
    std::map<std::string, std::u16string> references;
    for (const auto &info : host::io::Interfaces()) {
        if (info.pdo == m_Pdo) {
            references[Which(info.interfaceClass)] = info.referenceString;
        }
    }
    EXPECT_EQ(references["asio"], u"TXASIOPrivateInterface");
    EXPECT_EQ(references["enum"], u"TXEnumPrivateInterface");
    // Registration enables nothing; enabling waits for the start.
    EXPECT_TRUE(m_Enabled.empty());
}

TEST_F(DriverTest, AFailedAddKeepsNoReferenceOnTheLowerDevice)
{
    ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
    m_Pdo = m_Bus->CreatePdo();
    // A failed add must leave the PDO's reference count exactly at this value.
    LONG_PTR references = host::ob::ReferenceCount(m_Pdo);

    host::portcls::FailCall("PcAddAdapterDevice", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host::ob::ReferenceCount(m_Pdo), references);
}

//
// The ASIO interface's registration decides the add. When it fails, the device object PortCls
// created is detached and deleted, and nothing the add took stays held: no link string, no
// reference on the stack below, no PortCls state of the device.
//
TEST_F(DriverTest, AFailedAsioRegistrationUndoesTheAdd)
{
    struct Case {
        const char *Name;
        // Zero makes every "IoIn" allocation fail; 2 fails only the second. The enumeration
        // interface registers first, so the second allocation is the ASIO link.
        uint64_t FailingLink;       // the registration whose link cannot be allocated
    } cases[] = {
        {"only the ASIO link", 2},
        {"both links", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Each pass loads the driver anew and unloads it at the end, so the cases share no driver
        // object.
        ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
        m_Pdo = m_Bus->CreatePdo();
        LONG_PTR references = host::ob::ReferenceCount(m_Pdo);
        if (c.FailingLink) {
            host::pool::FailNthOfTag(host::pool::Tag("IoIn"), c.FailingLink);
        } else {
            host::pool::FailAllOfTag(host::pool::Tag("IoIn"));
        }

        std::u16string instance = u"5&1A2B3C4D&0&" + std::u16string(1, char16_t(u'1' + m_Instances++));
        EXPECT_EQ(m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678, instance)),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Failures are cleared right after the add, so the checks and the unload allocate
        // normally.
        host::pool::ClearFailures();

        // The PDO is its own top of stack again, so the FDO was detached; the next check shows it
        // was also deleted.
        EXPECT_EQ(host::io::TopOfStack(m_Pdo), m_Pdo);
        EXPECT_EQ(m_Pnp->Driver()->DeviceObject, nullptr);
        EXPECT_EQ(host::ob::ReferenceCount(m_Pdo), references);
        // No block tagged "IoIn" is still allocated, so a link string from the first registration,
        // if any, was freed.
        EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("IoIn")).liveBlocks, 0u);
        EXPECT_EQ(host::portcls::LiveObjectCount(), 0u);

        // The unload finds no device object of the driver left.
        m_Pnp->UnloadDriver();
        EXPECT_TRUE(host::verifier::Findings().empty());
    }
}

//
// Start.
//

TEST_F(DriverTest, EnginesAreNamedPerDirectionAndCategory)
{
    // Names are the category's prefix, then "Out" or "In", then a two-digit counter kept per
    // category and direction. Two Render(1) engines give SPKOut00 and SPKOut01, while Capture(1)
    // starts again at SPKIn00. Kinds 0 and 18 are accepted, and 19 is refused by the next test.
    struct Case {
        const char *Name;
        std::vector<EngineSetup> Engines;
        std::vector<std::string> Expected;
    } cases[] = {
        {"two speaker renders and a speaker capture", {Render(1), Render(1), Capture(1)},
         {"SPKOut00", "SPKOut01", "SPKIn00"}},
        {"headphones and microphone", {Render(2), Capture(7)}, {"HPOut00", "MicIn00"}},
        {"first and last categories", {Render(0), Capture(18), Capture(18), Render(17)},
         {"StreamOut00", "RecIn00", "RecIn01", "FHPOut00"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The log is cleared for each case, so the names come from this device's start alone.
        m_World.Log.clear();
        AdapterSetup setup;
        setup.Engines = c.Engines;
        ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);
        EXPECT_EQ(EngineNames(), c.Expected);

        // Every engine is handed the create routine and the topology, and installed, in order.
        EXPECT_EQ(LogWith("engine 0"), (std::vector<std::string>{
                      "engine 0 SetName " + c.Expected[0], "engine 0 SetMiniportCreate",
                      "engine 0 SetTopology", "engine 0 Install"}));

        // Each case removes and unloads its own device and clears m_Added, so TearDown does
        // nothing for it. LiveObjects at zero shows that the removal released every reference the
        // start took.
        ASSERT_EQ(m_Pnp->RemoveDevice(m_Pdo), STATUS_SUCCESS);
        m_Pnp->UnloadDriver();
        m_Added = false;
        EXPECT_EQ(m_World.LiveObjects, 0);
    }
}

TEST_F(DriverTest, StartRunsItsStepsInOrderAndKeepsTheAudioFunction)
{
    AdapterSetup setup;
    setup.Engines = {Render(1, ASIO_FLAG)};
    ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);

    // The exact order is function Init, then topology Init, then the four steps of each engine,
    // with function Start last.
    EXPECT_EQ(m_World.Log, (std::vector<std::string>{
                  "function Init", "topology Init", "engine 0 SetName SPKOut00", "engine 0 SetMiniportCreate",
                  "engine 0 SetTopology", "engine 0 Install", "function Start"}));
    // A single subdevice is registered with PortCls for the FDO, under this name.
    EXPECT_EQ(host::portcls::Subdevices(m_Fdo), std::vector<std::u16string>{u"Ardelvane"});
    EXPECT_TRUE(host::portcls::PowerManagementRegistered(m_Fdo));

    // The extension holds the one reference that outlives the start; PortCls holds its own.
    EXPECT_EQ(Extension()->AudioFunction, static_cast<IAudioFunction *>(g_AdapterFactory.Created));
    EXPECT_TRUE(Extension()->AsioEnabled);
    EXPECT_TRUE(Extension()->EnumEnabled);
    EXPECT_EQ(m_Enabled, (std::map<std::string, int>{{"asio", 1}, {"enum", 1}}));
}

TEST_F(DriverTest, AFailingEngineStepEndsTheStartAndLeavesLaterEnginesAlone)
{
    // Each case fails a different one of the four steps of engine 1, the middle engine, with its
    // own status, so the start's status shows which step ended it.
    struct Case { EngineStep Step; NTSTATUS Status; } cases[] = {
        {EngineStep::SetName, STATUS_INVALID_PARAMETER},
        {EngineStep::SetMiniportCreate, STATUS_NO_SUCH_DEVICE},
        {EngineStep::SetTopology, STATUS_INSUFFICIENT_RESOURCES},
        {EngineStep::Install, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.Step));
        m_World.Log.clear();
        EngineSetup failing = Render(1, ASIO_FLAG);
        failing.FailStep = c.Step;
        failing.FailStatus = c.Status;
        AdapterSetup setup;
        setup.Engines = {Render(2), failing, Capture(7)};

        EXPECT_EQ(AddAndStart(setup), c.Status);
        // Engine 2 appears either not at all or only for RemoveMiniport during the removal that
        // follows the failed start; none of its start steps runs.
        EXPECT_TRUE(LogWith("engine 2").empty() || LogWith("engine 2") == std::vector<std::string>{"engine 2 RemoveMiniport"});
        EXPECT_TRUE(LogWith("function Start").empty());
        // Nothing of the failed start stays enabled, and the failed engine's ASIO wish is not heard.
        EXPECT_EQ(m_Enabled.count("asio"), 0u);
        EXPECT_EQ(m_Enabled.count("enum"), 0u);
        // AddAndStart has already removed the device, so only the unload is left; clearing m_Added
        // keeps TearDown from removing it.
        m_Pnp->UnloadDriver();
        m_Added = false;
        EXPECT_EQ(m_World.LiveObjects, 0);
    }
}

TEST_F(DriverTest, ACategoryOutsideTheTableFailsItsEngine)
{
    // 19 is the first kind past the last accepted one (18), 22 lies further out, and 0xFFFFFFFF is
    // the top of the ULONG range.
    for (ULONG kind : {19u, 22u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(kind);
        m_World.Log.clear();
        AdapterSetup setup;
        setup.Engines = {Render(kind), Render(1)};
        EXPECT_EQ(AddAndStart(setup), STATUS_INVALID_PARAMETER);
        // Not even the valid second engine is named: the bad first engine ends the start before
        // any SetName.
        EXPECT_TRUE(LogWith("SetName").empty());
        m_Pnp->UnloadDriver();
        m_Added = false;
    }
}

TEST_F(DriverTest, TheTopologyDecidesOnlyWithoutEngines)
{
    struct Case {
        const char *Name;
        std::vector<EngineSetup> Engines;
        bool FailTopology;
        NTSTATUS Expected;
    } cases[] = {
        {"no engine, topology installed", {}, false, STATUS_SUCCESS},
        {"no engine, registration fails", {}, true, STATUS_DEVICE_CONFIGURATION_ERROR},
        // An engine's step replaces the topology's status; without a topology it cannot connect.
        {"an engine without topology", {Render(1)}, true, STATUS_NO_SUCH_DEVICE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_World.Log.clear();
        if (c.FailTopology) {
            // Makes topology registration fail with a status that no engine step uses, so the case
            // shows whose status the start returns.
            host::portcls::FailCall("PcRegisterSubdevice", STATUS_DEVICE_CONFIGURATION_ERROR);
        }
        AdapterSetup setup;
        setup.Engines = c.Engines;
        EXPECT_EQ(AddAndStart(setup), c.Expected);
        // Only a successful start leaves a device for this loop to remove, because AddAndStart has
        // already marked a failed one removed.
        if (!m_Removed) {
            EXPECT_EQ(m_Pnp->RemoveDevice(m_Pdo), STATUS_SUCCESS);
        }
        m_Pnp->UnloadDriver();
        m_Added = false;
        m_Removed = false;
        // A port whose subdevice was not registered is not kept.
        EXPECT_EQ(host::portcls::LivePortCount(), 0u);
        // Clears the armed failure so the next case registers its topology normally.
        host::portcls::ClearFailures();
    }
}

TEST_F(DriverTest, PortClsOlderThanElevenIsRefused)
{
    // Version 10 is refused even when IPortClsVersion is offered, and 11 is refused when it is not
    // offered; only 11 with the interface passes.
    struct Case { DWORD Version; bool Offered; NTSTATUS Expected; } cases[] = {
        {10, true, STATUS_UNSUCCESSFUL},
        {11, false, STATUS_UNSUCCESSFUL},
        {11, true, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Version << (c.Offered ? "" : " without IPortClsVersion"));
        m_World.Log.clear();
        host::portcls::SetVersion(c.Version);
        host::portcls::SetVersionInterfaceOffered(c.Offered);
        // A default-constructed AdapterSetup is used, because only the version check matters here.
        EXPECT_EQ(AddAndStart({}), c.Expected);
        if (!NT_SUCCESS(c.Expected)) {
            // Refused before the adapter object exists.
            EXPECT_TRUE(m_World.Log.empty());
        } else {
            EXPECT_EQ(m_Pnp->RemoveDevice(m_Pdo), STATUS_SUCCESS);
        }
        m_Pnp->UnloadDriver();
        m_Added = false;
        m_Removed = false;
    }
}

TEST_F(DriverTest, AdapterFailuresEndTheStartWithTheirStatus)
{
    struct Case {
        const char *Name;
        // Arrange either edits this case's setup or arms a failure in the global factory, PortCls
        // or the pool before the start.
        std::function<void(AdapterSetup &)> Arrange;
        NTSTATUS Expected;
    } cases[] = {
        {"no adapter object", [](AdapterSetup &) { g_AdapterFactory.Status = STATUS_INSUFFICIENT_RESOURCES; },
         STATUS_INSUFFICIENT_RESOURCES},
        {"device start", [](AdapterSetup &s) { s.InitStatus = STATUS_DEVICE_NOT_CONNECTED; },
         STATUS_DEVICE_NOT_CONNECTED},
        {"power management", [](AdapterSetup &) {
             host::portcls::FailCall("PcRegisterAdapterPowerManagement", STATUS_INVALID_DEVICE_REQUEST); },
         STATUS_INVALID_DEVICE_REQUEST},
        {"name buffer", [](AdapterSetup &) { host::pool::FailNthOfTag(host::pool::Tag("Temp"), 1); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"function start", [](AdapterSetup &s) { s.StartStatus = STATUS_IO_TIMEOUT; }, STATUS_IO_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The first case leaves the global factory failing, so every pass resets Status before the
        // start.
        g_AdapterFactory.Status = STATUS_SUCCESS;
        AdapterSetup setup;
        setup.Engines = {Render(1, ASIO_FLAG)};
        c.Arrange(setup);
        EXPECT_EQ(AddAndStart(setup), c.Expected);
        // None of these failures leaves the enumeration interface enabled.
        EXPECT_EQ(m_Enabled.count("enum"), 0u);
        m_Pnp->UnloadDriver();
        m_Added = false;
        EXPECT_EQ(m_World.LiveObjects, 0);
        // Failures that were armed but not consumed are cleared, so they do not carry into the
        // next case.
        host::portcls::ClearFailures();
        host::pool::ClearFailures();
    }
}

//
// The interfaces: ASIO only when an engine offers it, and its failure does not matter; the
// enumeration interface always, and its failure fails the start. A link the I/O manager does not
// know (one character changed) makes its enabling fail.
//
TEST_F(DriverTest, InterfacesAreEnabledAsTheEnginesAsk)
{
    struct Case {
        const char *Name;
        std::vector<EngineSetup> Engines;
        bool BreakAsioLink;
        bool BreakEnumLink;
        bool FailEnumRegistration;
        NTSTATUS Expected;
        bool AsioEnabled;
    } cases[] = {
        {"no engine offered to ASIO", {Render(1, 0x1), Capture(7, 0x4)}, false, false, false, STATUS_SUCCESS, false},
        {"an engine offered to ASIO", {Render(1), Capture(7, ASIO_FLAG)}, false, false, false, STATUS_SUCCESS, true},
        {"ASIO enabling fails", {Render(1, ASIO_FLAG)}, true, false, false, STATUS_SUCCESS, false},
        {"enumeration enabling fails", {Render(1, ASIO_FLAG)}, false, true, false, STATUS_OBJECT_NAME_NOT_FOUND, true},
        {"enumeration never registered", {Render(1, ASIO_FLAG)}, false, false, true, STATUS_UNSUCCESSFUL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Enabled.clear();
        m_Disabled.clear();
        // Only Engines is set here; the other fields keep the values the factory was reset to in
        // SetUp.
        g_AdapterFactory.Setup.Engines = c.Engines;
        if (c.FailEnumRegistration) {
            // The enumeration interface is registered first; its link cannot be allocated.
            host::pool::FailNthOfTag(host::pool::Tag("IoIn"), 1);
        }
        ASSERT_EQ(LoadAndAdd(), STATUS_SUCCESS);
        EXPECT_EQ(Extension()->EnumLinkRegistered, !c.FailEnumRegistration);
        // The raw link buffers from the add are taken here. Flipping the low bit of character 1
        // makes a link the I/O manager does not know, and a second flip restores it.
        PWCH asio = Extension()->AsioLink.Buffer;
        PWCH enumeration = Extension()->EnumLink.Buffer;
        if (c.BreakAsioLink) {
            asio[1] ^= 1;
        }
        if (c.BreakEnumLink) {
            enumeration[1] ^= 1;
        }

        EXPECT_EQ(m_Pnp->StartDevice(m_Pdo), c.Expected);
        EXPECT_EQ(m_Enabled["asio"], c.AsioEnabled ? 1 : 0);
        // The enumeration interface is enabled exactly when the start succeeds.
        EXPECT_EQ(m_Enabled["enum"], NT_SUCCESS(c.Expected) ? 1 : 0);

        if (NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(Extension()->AsioEnabled, c.AsioEnabled);
            if (c.BreakAsioLink) {
                // The ASIO link is restored before the removal, so the removal sees the string the
                // I/O manager registered.
                asio[1] ^= 1;
            }
            EXPECT_EQ(m_Pnp->RemoveDevice(m_Pdo), STATUS_SUCCESS);
        }
        // Whatever was enabled is disabled by the removal.
        EXPECT_EQ(m_Disabled["asio"], m_Enabled["asio"]);
        EXPECT_EQ(m_Disabled["enum"], m_Enabled["enum"]);
        m_Pnp->UnloadDriver();
        m_Added = false;
    }
}

//
// Removal.
//

TEST_F(DriverTest, SurpriseRemovalThenRemovalDisablesAndFreesEachLinkOnce)
{
    AdapterSetup setup;
    setup.Engines = {Render(1, ASIO_FLAG), Capture(7)};
    ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);
    m_World.Log.clear();
    // Log and trace are cleared so that only the removal steps are recorded.
    host::portcls::ClearIrpTrace();

    EXPECT_EQ(m_Pnp->SurpriseRemove(m_Pdo), STATUS_SUCCESS);
    // On surprise removal the adapter object is told of the request, stops, and has each engine's
    // miniport removed in order.
    EXPECT_EQ(m_World.Log, (std::vector<std::string>{
                  "function OnIrp", "function Stop", "engine 0 RemoveMiniport", "engine 1 RemoveMiniport"}));
    EXPECT_EQ(m_Disabled, (std::map<std::string, int>{{"asio", 1}, {"enum", 1}}));
    // Both links stay registered after surprise removal; they are only disabled.
    EXPECT_TRUE(Extension()->AsioLinkRegistered);
    EXPECT_TRUE(Extension()->EnumLinkRegistered);

    m_World.Log.clear();
    // The removal repeats the stop and the miniport walk, then destroys the topology before the
    // function.
    EXPECT_EQ(m_Pnp->RemoveDevice(m_Pdo), STATUS_SUCCESS);
    m_Removed = true;
    EXPECT_EQ(m_World.Log, (std::vector<std::string>{
                  "function OnIrp", "function Stop", "engine 0 RemoveMiniport", "engine 1 RemoveMiniport",
                  "topology destroyed", "function destroyed"}));
    // The counts stay at one each, so the removal does not disable a link a second time.
    EXPECT_EQ(m_Disabled, (std::map<std::string, int>{{"asio", 1}, {"enum", 1}}));
    EXPECT_EQ(PortClsMinors(IRP_MJ_PNP), (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    // No "IoIn" block remains, so both link strings were freed.
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("IoIn")).liveBlocks, 0u);
    EXPECT_TRUE(DebugOutput().empty());
}

TEST_F(DriverTest, AFailingMiniportRemovalIsReportedAndEndsTheWalk)
{
    AdapterSetup setup;
    setup.Engines = {Render(1), Render(2), Capture(7)};
    ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);
    // Only engine 1's miniport removal fails, and it fails with STATUS_UNSUCCESSFUL.
    g_AdapterFactory.Created->Engine(1)->SetRemoveStatus(STATUS_UNSUCCESSFUL);

    // Silent at surprise removal, reported at removal; engine 2 is never visited.
    m_World.Log.clear();
    EXPECT_EQ(m_Pnp->SurpriseRemove(m_Pdo), STATUS_SUCCESS);
    EXPECT_TRUE(DebugOutput().empty());
    EXPECT_EQ(m_Pnp->RemoveDevice(m_Pdo), STATUS_SUCCESS);
    m_Removed = true;

    // The message names the index of the failed engine, 1.
    EXPECT_EQ(DebugOutput(), std::vector<std::string>{"Remove Miniport Failed StreamEngine ulIdx = 1\n"});
    // Both walks stop after engine 1, so engine 2's RemoveMiniport never appears.
    EXPECT_EQ(LogWith("RemoveMiniport"), (std::vector<std::string>{
                  "engine 0 RemoveMiniport", "engine 1 RemoveMiniport",
                  "engine 0 RemoveMiniport", "engine 1 RemoveMiniport"}));
}

TEST_F(DriverTest, AfterAFailedStartRequestsGoToPortClsAlone)
{
    AdapterSetup setup;
    // Failing the adapter's device start ends the start before the adapter object is kept.
    setup.InitStatus = STATUS_DEVICE_NOT_CONNECTED;
    host::portcls::ClearIrpTrace();
    EXPECT_EQ(AddAndStart(setup), STATUS_DEVICE_NOT_CONNECTED);

    // The harness removed the device after the failed start: PortCls saw the removal, the
    // adapter object never heard of it.
    EXPECT_EQ(PortClsMinors(IRP_MJ_PNP), (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
    // Neither the removal's OnIrp nor a Stop reaches the adapter object.
    EXPECT_TRUE(LogWith("OnIrp").empty());
    EXPECT_TRUE(LogWith("Stop").empty());
}

//
// Files: the ASIO file is served by IAsioPrivate, every other file by PortCls.
//

//
// Sends a create or close for FileObject straight to the adapter's device object.
//
IO_STATUS_BLOCK SendFileRequest(PDEVICE_OBJECT Device, UCHAR Major, PFILE_OBJECT FileObject)
{
    // The event lets the caller wait when the driver returns STATUS_PENDING; when the driver
    // completes at once, the completion routine has already set it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The IRP has as many stack locations as Device needs, and the request is placed in the next
    // one, which is the one Device receives.
    PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;     // what a status block holds before
    // 0x55 shows whether completion overwrote Information; the ASIO cases expect 0.
    irp->IoStatus.Information = 0x55;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = Major;
    stack->FileObject = FileObject;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID Context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
            // Returning STATUS_MORE_PROCESSING_REQUIRED keeps the completed IRP with this
            // function, so its IoStatus can be read and IoFreeIrp called here.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    IO_STATUS_BLOCK status = irp->IoStatus;
    IoFreeIrp(irp);
    return status;
}

TEST_F(DriverTest, TheAsioFileNameIsComparedWithoutCase)
{
    AdapterSetup setup;
    setup.Engines = {Render(1, ASIO_FLAG)};
    ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);

    // A name matches only with the leading backslash and the exact length; only letter case is
    // ignored. A trailing "2", the enumeration name, and a name without the backslash all go to
    // PortCls.
    struct Case { const char16_t *FileName; bool Asio; } cases[] = {
        {u"\\TXASIOPrivateInterface", true},
        {u"\\txasioprivateinterface", true},
        {u"\\TxAsioPRIVATEInterface", true},
        {u"\\TXASIOPrivateInterface2", false},
        {u"\\TXEnumPrivateInterface", false},
        {u"TXASIOPrivateInterface", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(Narrow(c.FileName)));
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
            m_World.Log.clear();
            host::portcls::ClearIrpTrace();
            // A zeroed file object with only its name set is enough for the dispatch to choose a
            // path.
            FILE_OBJECT file = {};
            RtlInitUnicodeString(&file.FileName, c.FileName);

            IO_STATUS_BLOCK status = SendFileRequest(m_Fdo, major, &file);
            std::string operation = major == IRP_MJ_CREATE    ? "asio Open"
                                    : major == IRP_MJ_CLEANUP ? "asio Cleanup"
                                                              : "asio Close";
            if (c.Asio) {
                // An ASIO file is first shown to the adapter object through OnIrp and then served
                // as an ASIO operation; PortCls sees nothing of it.
                EXPECT_EQ(m_World.Log, (std::vector<std::string>{"function OnIrp", operation}));
                EXPECT_TRUE(host::portcls::IrpTrace().empty());
                // The status block tells what happened.
                EXPECT_EQ(status.Status, STATUS_SUCCESS);
                EXPECT_EQ(status.Information, 0u);
            } else {
                // Any other name is still shown to the adapter object, and PortCls then receives
                // exactly one request of that major.
                EXPECT_EQ(m_World.Log, std::vector<std::string>{"function OnIrp"});
                EXPECT_EQ(PortClsMinors(major).size(), 1u);
            }
        }
    }

    // A request without a file object goes to PortCls as it is.
    m_World.Log.clear();
    host::portcls::ClearIrpTrace();
    // Without a file object, not even OnIrp is called.
    SendFileRequest(m_Fdo, IRP_MJ_CREATE, NULL);
    EXPECT_TRUE(m_World.Log.empty());
    EXPECT_EQ(PortClsMinors(IRP_MJ_CREATE).size(), 1u);
}

TEST_F(DriverTest, AsioOpenAndCloseFailuresCompleteUnsuccessfully)
{
    struct Case {
        const char *Name;
        bool Offered;
        NTSTATUS Open;
        NTSTATUS Close;
    } cases[] = {
        {"open refused", true, STATUS_DEVICE_BUSY, STATUS_SUCCESS},
        {"close refused", true, STATUS_SUCCESS, STATUS_INVALID_HANDLE},
        {"no ASIO interface", false, STATUS_SUCCESS, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        AdapterSetup setup;
        setup.Engines = {Render(1, ASIO_FLAG)};
        setup.OffersAsio = c.Offered;
        setup.OpenStatus = c.Open;
        setup.CloseStatus = c.Close;
        ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);

        FILE_OBJECT file = {};
        RtlInitUnicodeString(&file.FileName, u"\\TXASIOPrivateInterface");
        // Without the ASIO interface both requests fail. The adapter's own status, such as
        // STATUS_DEVICE_BUSY or STATUS_INVALID_HANDLE, is not passed on: every failure completes
        // as STATUS_UNSUCCESSFUL.
        bool openFails = !c.Offered || !NT_SUCCESS(c.Open);
        bool closeFails = !c.Offered || !NT_SUCCESS(c.Close);
        EXPECT_EQ(SendFileRequest(m_Fdo, IRP_MJ_CREATE, &file).Status, openFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        EXPECT_EQ(SendFileRequest(m_Fdo, IRP_MJ_CLOSE, &file).Status, closeFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);

        EXPECT_EQ(m_Pnp->RemoveDevice(m_Pdo), STATUS_SUCCESS);
        m_Pnp->UnloadDriver();
        m_Added = false;
    }
}

TEST_F(DriverTest, AnAsioClientOpensControlsAndClosesWithoutPortCls)
{
    AdapterSetup setup;
    setup.Engines = {Render(1, ASIO_FLAG)};
    ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);
    std::vector<std::u16string> links = host::io::EnabledInterfaces(GUID_TXASIOPrivateInterface);
    ASSERT_EQ(links.size(), 1u);
    m_World.Log.clear();
    host::portcls::ClearIrpTrace();

    {
        host::io::UserProcess client("asioclient.exe", false);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // The handle is opened through the one enabled ASIO link, as a client would find it.
        HANDLE handle = client.CreateFile(links[0], GENERIC_READ | GENERIC_WRITE, &status);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);

        // The fake adapter answers; the request completes here, once.
        ULONG state = 0, returned = 7;
        EXPECT_EQ(client.DeviceIoControl(handle, 0x001D6018, NULL, 0, &state, sizeof(state), &returned),
                  STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(returned, 0u);

        // A setting needs write access: a handle opened for reading never reaches the driver.
        HANDLE reader = client.CreateFile(links[0], GENERIC_READ);
        ASSERT_NE(reader, nullptr);
        // A log size unchanged after the call shows that the driver was never reached.
        size_t irpsSeen = m_World.Log.size();
        ULONG sampleType = 18;
        EXPECT_EQ(client.DeviceIoControl(reader, 0x001DA01C, &sampleType, sizeof(sampleType), NULL, 0),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(m_World.Log.size(), irpsSeen);

        EXPECT_EQ(client.CloseHandle(reader), STATUS_SUCCESS);
        EXPECT_EQ(client.CloseHandle(handle), STATUS_SUCCESS);
    }

    // There are two opens, then each close gives Cleanup and then Close, the reader's first.
    EXPECT_EQ(LogWith("asio"), (std::vector<std::string>{"asio Open", "asio Open", "asio Cleanup", "asio Close",
                                                         "asio Cleanup", "asio Close"}));
    // Nothing of an ASIO file reaches PortCls, its cleanup included.
    EXPECT_TRUE(host::portcls::IrpTrace().empty());
}

TEST_F(DriverTest, DeviceControlWithoutAsioInterfaceIsAnInvalidParameter)
{
    AdapterSetup setup;
    setup.Engines = {Render(1, ASIO_FLAG)};
    ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);
    std::vector<std::u16string> links = host::io::EnabledInterfaces(GUID_TXASIOPrivateInterface);
    ASSERT_EQ(links.size(), 1u);

    host::io::UserProcess client("asioclient.exe", false);
    HANDLE handle = client.CreateFile(links[0], GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(handle, nullptr);
    // Offering is switched off only after the open, and switched back on before the close, so only
    // the control request takes the path without an interface.
    g_AdapterFactory.Created->SetOffersAsio(false);
    ULONG state = 0, returned = 7;
    EXPECT_EQ(client.DeviceIoControl(handle, 0x001D6018, NULL, 0, &state, sizeof(state), &returned),
              STATUS_INVALID_PARAMETER);
    // Even on this failure the returned count is set to 0.
    EXPECT_EQ(returned, 0u);
    g_AdapterFactory.Created->SetOffersAsio(true);
    client.CloseHandle(handle);
}

TEST_F(DriverTest, OtherFilesReachPortClsAfterTheAdapterHeardOfThem)
{
    AdapterSetup setup;
    setup.Engines = {Render(1, ASIO_FLAG)};
    ASSERT_EQ(AddAndStart(setup), STATUS_SUCCESS);
    std::vector<std::u16string> links = host::io::EnabledInterfaces(GUID_TXEnumPrivateInterface);
    ASSERT_EQ(links.size(), 1u);
    m_World.Log.clear();
    host::portcls::ClearIrpTrace();

    host::io::UserProcess client("control.exe", false);
    // Opening the enumeration link shows the adapter object only OnIrp.
    client.CreateFile(links[0], GENERIC_READ);

    EXPECT_EQ(m_World.Log, std::vector<std::string>{"function OnIrp"});
    ASSERT_EQ(PortClsMinors(IRP_MJ_CREATE).size(), 1u);
    // PortCls receives the create with the file name unchanged.
    EXPECT_EQ(host::portcls::IrpTrace()[0].fileName, u"\\TXEnumPrivateInterface");
}

} // namespace

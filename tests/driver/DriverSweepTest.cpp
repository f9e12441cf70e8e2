//
// The adapter driver's whole life under the Plug and Play harness with every allocation failing in
// turn: load, add, start, (surprise) removal and unload. Every run must end without a bug check
// and without anything left behind, and each step during which an allocation failed must report
// a failure, but for the failures the driver deliberately lets pass.
//
#include "support/KernelTest.h"
#include "FakeAdapter.h"

#include "driver/Adapter.h"
#include "driver/AdapterExtension.h"

#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/Io.h>
#include <host/Pool.h>

#include <gtest/gtest.h>

namespace {

// Runs Step and tells whether an allocation failed while it ran.
template <typename F>
auto Observed(bool *Injected, F Step)
{
    uint64_t before = host::pool::InjectedFailureCount();
    auto result = Step();
    *Injected = host::pool::InjectedFailureCount() != before;
    return result;
}

// How the device leaves.
enum class Ending {
    Removal,            // an orderly removal of the started device
    SurpriseRemoval,    // pulled out while started: surprise removal, then removal
    PulledWhileStarting // pulled out before the start ran
};

class DriverSweepTest : public KernelTest
{
protected:
    //
    // One life of the driver with one device whose adapter object is Setup. A failed step ends
    // the life there, as Plug and Play would go on: a failed add leaves no device to remove, a
    // failed start is followed by the removal (the harness does it).
    //
    void Life(const AdapterSetup &Setup, Ending End)
    {
        FakeWorld world;
        g_AdapterFactory = AdapterFactory();
        g_AdapterFactory.World = &world;
        g_AdapterFactory.Setup = Setup;
        g_AdapterFactory.TopologyInterfaces = true;
        {
            sim::pnp::SimpleBus bus;
            sim::pnp::PnpManager pnp;
            LiveSteps(bus, pnp, End);
        }
        EXPECT_EQ(world.LiveObjects, 0) << "a reference on a fake was leaked";
        g_AdapterFactory = AdapterFactory();
    }

    void LiveSteps(sim::pnp::SimpleBus &Bus, sim::pnp::PnpManager &Pnp, Ending End)
    {
        bool injected;
        NTSTATUS status = Observed(&injected, [&] { return Pnp.LoadDriver(DriverEntry, u"usbaudio"); });
        EXPECT_EQ(NT_SUCCESS(status), !injected) << "load " << std::hex << status;
        if (!NT_SUCCESS(status)) {
            return;
        }

        PDEVICE_OBJECT pdo = Observed(&injected, [&] { return Bus.CreatePdo(); });
        if (!pdo) {
            EXPECT_TRUE(injected);
            Pnp.UnloadDriver();
            return;
        }

        status = Observed(&injected, [&] {
            return Pnp.AddDevice(pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678));
        });
        bool mustFailStart = false;
        if (NT_SUCCESS(status) && injected) {
            // Only the enumeration interface's registration may fail here; the start fails then.
            PADAPTER_EXTENSION extension = GetAdapterExtension(host::io::TopOfStack(pdo));
            EXPECT_FALSE(extension->EnumLinkRegistered) << "add succeeded over a failure";
            mustFailStart = true;
        }
        EXPECT_TRUE(NT_SUCCESS(status) || injected) << "add " << std::hex << status;
        if (!NT_SUCCESS(status)) {
            // Nothing of the driver stays on the device's stack.
            EXPECT_EQ(host::io::TopOfStack(pdo), pdo);
            Pnp.UnloadDriver();
            return;
        }

        // Held, so that it can be asked whether it was deleted.
        PDEVICE_OBJECT fdo = host::io::TopOfStack(pdo);
        ObReferenceObject(fdo);
        if (End == Ending::PulledWhileStarting) {
            Bus.Unplug(pdo);
        }
        status = Observed(&injected, [&] { return Pnp.StartDevice(pdo); });
        if (NT_SUCCESS(status)) {
            EXPECT_FALSE(mustFailStart) << "the start succeeded without the enumeration interface";
            if (injected) {
                // Only the ASIO interface's enabling may fail and be let pass.
                EXPECT_FALSE(GetAdapterExtension(fdo)->AsioEnabled) << "start succeeded over a failure";
            }
            if (End != Ending::Removal) {
                Bus.Unplug(pdo);
                EXPECT_EQ(Pnp.SurpriseRemove(pdo), STATUS_SUCCESS);
            }
            EXPECT_EQ(Pnp.RemoveDevice(pdo), STATUS_SUCCESS);
        } else {
            EXPECT_TRUE(injected || mustFailStart) << "start " << std::hex << status;
        }
        EXPECT_TRUE(host::io::IsDeviceObjectDeleted(fdo));
        ObDereferenceObject(fdo);

        Pnp.UnloadDriver();
    }
};

TEST_F(DriverSweepTest, EveryAllocationFailureOfALifeIsSurvived)
{
    EngineSetup render;
    render.Kind = 1;
    render.InfoFlags = ENGINE_INFO_FLAG_ASIO;
    EngineSetup capture;
    capture.Capture = true;
    capture.Kind = 7;

    struct Case {
        const char *Name;
        std::vector<EngineSetup> Engines;
    } cases[] = {
        {"a render engine offered to ASIO and a capture engine", {render, capture}},
        // Without engines the topology's own status decides the start.
        {"no engine", {}},
    };
    for (const Case &c : cases) {
        AdapterSetup setup;
        setup.Engines = c.Engines;
        for (Ending end : {Ending::Removal, Ending::SurpriseRemoval, Ending::PulledWhileStarting}) {
            SCOPED_TRACE(testing::Message() << c.Name << ", ending " << int(end));
            int runs = SweepAllocationFailures([&](int run) {
                SCOPED_TRACE(testing::Message() << "allocation " << run << " fails");
                Life(setup, end);
            });
            // The life allocates: at least one run failed an allocation.
            EXPECT_GT(runs, 1);
        }
    }
}

} // namespace

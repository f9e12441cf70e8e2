//
// TopologyFixture: the topology miniport on the port harness of the PortCls stand-in, over a
// fake audio function whose entities come from a TopologyGraph. Build the graph, then Start().
//
#pragma once

#include "support/FakeAudioFunction.h"
#include "support/KernelTest.h"
#include "support/TopologyGraph.h"

#include "driver/Adapter.h"
#include "ks/MiniportCreate.h"
#include "ks/MiniportTopology.h"

#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Registry.h>
#include <host/System.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Gives each test a loaded driver and an added device. The fake audio function and the topology
// miniport are made only by Start, after the test has filled m_Graph. They are torn down by Stop,
// which TearDown also calls.
class TopologyFixture : public KernelTest
{
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        m_Bus = std::make_unique<sim::pnp::SimpleBus>();
        m_Pnp = std::make_unique<sim::pnp::PnpManager>();
        // An ASSERT_EQ failure returns from SetUp early, leaving the later members unset; the FDO
        // is read from the top of the PDO's stack only after AddDevice has built that stack.
        ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
        m_Pdo = m_Bus->CreatePdo();
        ASSERT_EQ(m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)), STATUS_SUCCESS);
        m_Fdo = host::io::TopOfStack(m_Pdo);
        m_Graph = std::make_unique<TopologyGraph>();
    }

    void TearDown() override
    {
        // Teardown runs in reverse order: miniport and function, then the graph, the device and
        // the driver. The pool check afterwards fails the test if any block tagged TOPO is still
        // live.
        Stop();
        m_Graph.reset();
        if (m_Pdo) {
            m_Pnp->RemoveDevice(m_Pdo);
        }
        m_Pnp->UnloadDriver();
        m_Pnp.reset();
        m_Bus.reset();
        EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("TOPO")).liveBlocks, 0u);
        KernelTest::TearDown();
    }

    // The audio function with the graph's entities, and the miniport on a harness port: the
    // miniport's Init status.
    NTSTATUS Start()
    {
        m_Hal = FakeAudioFunction::Create();
        EXPECT_NE(m_Hal, nullptr);
        // The lambda reads m_Graph when PrepareDevice runs, not when Start is called, so the
        // function gets whatever entities the graph holds at that moment.
        m_Hal->On.PrepareDevice = [this]() { return m_Graph->AddTo(m_Hal); };
        EXPECT_EQ(m_Hal->Init(NULL, m_Fdo, m_Pdo, m_Pdo), STATUS_SUCCESS);
        return StartMiniport();
    }

    NTSTATUS StartMiniport()
    {
        // The function itself is passed as the adapter's unknown, and the miniport's Init status
        // comes back through the harness.
        m_Harness = std::make_unique<host::portcls::PortHarness>(CreateMiniportTopology, GUID_NULL,
                                                                 CLSID_PortTopology, m_Fdo, Adapter());
        return m_Harness->InitStatus();
    }

    // The miniport first, then the function; the graph keeps its entities.
    void Stop()
    {
        // The harness goes first, so the miniport is gone before the function it uses is released.
        // A second Stop does nothing, because resetting an empty harness and the NULL check are
        // both no-ops.
        m_Harness.reset();
        if (m_Hal) {
            m_Hal->Release();
            m_Hal = NULL;
        }
    }

    // Casting to IAudioFunction first makes the PUNKNOWN point at that interface of the function.
    PUNKNOWN Adapter() { return PUNKNOWN(static_cast<IAudioFunction *>(m_Hal)); }
    const PCFILTER_DESCRIPTOR &Filter() { return *m_Harness->Descriptor(); }
    CMiniportTopology *Miniport()
    {
        return static_cast<CMiniportTopology *>(PMINIPORTTOPOLOGY(m_Harness->Miniport()));
    }

    // Stores the GUID's 16 raw bytes as REG_BINARY under the device's driver key, in the subkey
    // Settings.
    void StoreSetting(const std::u16string &Name, const GUID &Value)
    {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&Value);
        host::registry::SetValue(host::io::DriverKeyPath(m_Pdo) + u"\\Settings", Name, REG_BINARY,
                                 std::vector<uint8_t>(bytes, bytes + sizeof(GUID)));
    }

    std::unique_ptr<sim::pnp::SimpleBus> m_Bus;
    std::unique_ptr<sim::pnp::PnpManager> m_Pnp;
    PDEVICE_OBJECT m_Pdo = NULL;
    PDEVICE_OBJECT m_Fdo = NULL;
    std::unique_ptr<TopologyGraph> m_Graph;
    FakeAudioFunction *m_Hal = NULL;
    std::unique_ptr<host::portcls::PortHarness> m_Harness;
};

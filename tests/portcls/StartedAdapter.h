//
// StartedAdapter: a test fixture with the fake adapter driver loaded and its device started;
// at the end the device is pulled out, removed and the driver unloaded, so that the fixture's
// leak report covers what PortCls and the driver left.
//
#pragma once

#include "FakeAdapter.h"

#include "support/KernelTest.h"
#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/Io.h>
#include <host/PortCls.h>

#include <memory>

class StartedAdapter : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        fake::Reset(fake::Options());
        m_bus = std::make_unique<sim::pnp::SimpleBus>();
        m_pnp = std::make_unique<sim::pnp::PnpManager>();
        ASSERT_EQ(STATUS_SUCCESS, m_pnp->LoadDriver(fake::DriverEntry, u"FakeAudio"));
        m_pdo = m_bus->CreatePdo();
        ASSERT_EQ(STATUS_SUCCESS, m_pnp->AddDevice(m_pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)));
        ASSERT_EQ(STATUS_SUCCESS, m_pnp->StartDevice(m_pdo));
        m_fdo = fake::Current().fdo;
    }

    void TearDown() override
    {
        if (m_pnp) {
            m_bus->Unplug(m_pdo);
            m_pnp->SurpriseRemove(m_pdo);
            m_pnp->RemoveDevice(m_pdo);
            m_pnp->UnloadDriver();
            EXPECT_EQ(0, fake::Current().miniports);
            EXPECT_EQ(0, fake::Current().adapters);
        }
        m_pnp.reset();
        m_bus.reset();
        KernelTest::TearDown();
    }

    PPORT NewPort(bool initialise = true)
    {
        PPORT port = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, fake::NewTopologyPort(m_fdo, &port, initialise));
        return port;
    }

    NTSTATUS Register(const std::u16string &name, PPORT port)
    {
        return PcRegisterSubdevice(m_fdo, const_cast<PWSTR>(name.c_str()), port);
    }

    template <class Interface>
    Interface *Query(PUNKNOWN port, REFIID iid)
    {
        Interface *result = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, port->QueryInterface(iid, (PVOID *)&result));
        return result;
    }

    std::unique_ptr<sim::pnp::SimpleBus> m_bus;
    std::unique_ptr<sim::pnp::PnpManager> m_pnp;
    PDEVICE_OBJECT m_pdo = nullptr;
    PDEVICE_OBJECT m_fdo = nullptr;
};

//
// TestDevice: a one-driver device stack for the I/O manager's tests. Every request goes to the
// routine the test sets; the device can be made a physical device object known to Plug and Play.
//
#pragma once

#include "support/KernelTest.h"

#include <host/Io.h>

#include <functional>

class TestDevice {
public:
    using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

    TestDevice()
    {
        m_driver = host::io::CreateSystemDriver(u"TestDriver", [](PDRIVER_OBJECT driver) {
            for (auto &entry : driver->MajorFunction) {
                entry = Trampoline;
            }
        });
        IoCreateDevice(m_driver, sizeof(TestDevice *), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_device);
        *static_cast<TestDevice **>(m_device->DeviceExtension) = this;
        m_device->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    ~TestDevice()
    {
        IoDeleteDevice(m_device);
        host::io::DeleteSystemDriver(m_driver);
    }

    PDEVICE_OBJECT Device() const { return m_device; }
    void OnRequest(Dispatch dispatch) { m_dispatch = std::move(dispatch); }

    // Makes the device a started physical device object.
    void MakePhysical()
    {
        host::io::DeviceDescription d;
        d.deviceId = u"ROOT\\TESTDEVICE";
        d.instanceId = u"0000";
        d.hardwareIds = {u"ROOT\\TESTDEVICE"};
        host::io::RegisterPhysicalDevice(m_device, d);
        host::io::SetDeviceStarted(m_device, true);
    }

    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
    {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

private:
    static NTSTATUS Trampoline(PDEVICE_OBJECT device, PIRP irp)
    {
        TestDevice *self = *static_cast<TestDevice **>(device->DeviceExtension);
        if (self->m_dispatch) {
            return self->m_dispatch(device, irp);
        }
        return Complete(irp, STATUS_SUCCESS);
    }

    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_device = nullptr;
    Dispatch m_dispatch;
};

//
// DescParseCase.cpp: the adapter object's start on a fuzzed device plugged into the kept system.
//
#include "DescParseCase.h"

#include "common/KeptSystem.h"
#include "descriptors/DescriptorCase.h"

#include "sim/usb/PnpDescription.h"

#include "usb/device/AdapterCommon.h"

#include <host/Io.h>
#include <host/UsbPort.h>

namespace descparsefuzz {

std::string RunCase(const uint8_t *data, size_t size)
{
    const usbsim::Fixture fixture = descriptorfuzz::FixtureOf(data, size);
    return fuzzcase::InKeptSystem([&] {
        std::unique_ptr<usbsim::SimUacDevice> model = fixture.Make();
        host::usb::Port port(*model);
        host::io::RegisterPhysicalDevice(port.Pdo(), usbsim::PnpDescription(model->Descriptors()));

        PDRIVER_OBJECT driver = host::io::CreateSystemDriver(u"usbaudio", [](PDRIVER_OBJECT) {});
        PDEVICE_OBJECT fdo = nullptr;
        if (!NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo))) {
            host::io::DeleteSystemDriver(driver);
            return std::string("no functional device object");
        }
        fdo->StackSize = CCHAR(port.Pdo()->StackSize + 1);
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;

        PAUDIOFUNCTION adapter = nullptr;
        if (NT_SUCCESS(NewAdapterCommon(&adapter))) {
            adapter->Init(nullptr, fdo, port.Pdo(), port.Pdo());
            adapter->Release();
        }
        IoDeleteDevice(fdo);
        host::io::DeleteSystemDriver(driver);
        return std::string();
    });
}

} // namespace descparsefuzz

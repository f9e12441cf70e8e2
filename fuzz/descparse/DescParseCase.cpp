//
// DescParseCase.cpp: the adapter object's start on a fuzzed device plugged into the kept system.
//
#include "DescParseCase.h"

#include "common/KeptSystem.h"
#include "common/PluggedDevice.h"
#include "descriptors/DescriptorCase.h"

#include "usb/device/AdapterCommon.h"

namespace descparsefuzz {

// Decodes the input exactly as the descriptors harness does, then runs only the adapter object's
// Init on the plugged device; a device that yields no functional device object ends the run with
// that text as its failure.
std::string RunCase(const uint8_t *data, size_t size)
{
    const usbsim::Fixture fixture = descriptorfuzz::FixtureOf(data, size);
    return fuzzcase::InKeptSystem([&] {
        std::unique_ptr<usbsim::SimUacDevice> model = fixture.Make();
        fuzzcase::PluggedDevice plugged(*model);
        if (plugged.Fdo() == nullptr) {
            return std::string("no functional device object");
        }
        PAUDIOFUNCTION adapter = nullptr;
        if (NT_SUCCESS(NewAdapterCommon(&adapter))) {
            // The PDO goes in both last arguments; Release drops the reference NewAdapterCommon
            // handed out before plugged leaves scope.
            adapter->Init(nullptr, plugged.Fdo(), plugged.Pdo(), plugged.Pdo());
            adapter->Release();
        }
        return std::string();
    });
}

} // namespace descparsefuzz

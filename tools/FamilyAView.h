//
// FamilyAView.h: what the family-A function made of the chip at the device start.
//
// The driver's own rule (ResolveFamilyASettings) is replayed over the device's answers to the
// identity reads and the values under "Settings", so that the report gives each switch with
// where its value came from; the register writes are the ones the device received, and the cache
// follows the writes it took, as the driver's does.
//
#pragma once

#include "usb/function/FamilyADescriptorRebuild.h"
#include "usb/function/FamilyASettings.h"

#include <wdm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {
class SimUacDevice;
}

namespace usbaudio_sim {

struct FamilyAView {
    bool ran = false;                           // the identity reads were seen
    std::optional<uint8_t> register9;           // as answered; none: failed or empty
    std::optional<uint8_t> register8;
    bool decided = false;                       // register 8 was read: the settings were decided
    FAMILY_A_SETTINGS settings = {};
    struct Write {
        uint8_t reg;
        uint16_t value;
        bool taken;
    };
    std::vector<Write> writes;                  // in the order the device received them
    uint16_t cache[6] = {};
    uint32_t inputReports = 0;                  // HID input reports the device answered
    // The descriptor rewrite, replayed on the bytes the device object held.
    bool rebuilt = false;                       // the settings were decided: the rewrite ran
    NTSTATUS rebuildStatus = STATUS_PENDING;
    FAMILY_A_REBUILD rebuild = {};
    uint16_t heldLength = 0;                    // the descriptor's wTotalLength before it
    uint16_t heldControlLength = 0;             // and its AudioControl header's
};

FamilyAView CollectFamilyA(const usbsim::SimUacDevice &device, PDEVICE_OBJECT pdo, uint16_t vendorId,
                           uint16_t productId);

// Why the rewrite refused the descriptor, in plain words; empty when it did not.
std::string FamilyARebuildRefusal(const FamilyAView &v);

// The report's lines; started: the device start succeeded (the function was started).
std::vector<std::string> FamilyALines(const FamilyAView &v, bool started);

} // namespace usbaudio_sim

//
// DeviceDescriptors: everything a simulated USB device presents when it is enumerated.
//
#pragma once

#include <host/UsbDeviceModel.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace usbsim {

using Bytes = std::vector<uint8_t>;
using host::usb::Speed;

struct DeviceDescriptors {
    Bytes device;                         // 18-byte device descriptor
    std::vector<Bytes> configurations;    // each exactly wTotalLength bytes
    std::map<uint8_t, Bytes> strings;     // index -> whole string descriptor (bLength, 3, text)
    Speed speed = Speed::Full;
    // String 0x50 is the generic chip's identification string, added by the simulation to a
    // device that does not have it (an identified twin, fixtures::IdentifiedTwin).
    bool identificationAddedBySimulation = false;
    // String 0x50 is the family-A chip's identification, and the chip's identity reads are
    // answered, added by the simulation to a device that is not the chip
    // (fixtures::FamilyAIdentifiedTwin).
    bool familyAIdentityAddedBySimulation = false;

    uint16_t VendorId() const { return uint16_t(device[8] | device[9] << 8); }
    uint16_t ProductId() const { return uint16_t(device[10] | device[11] << 8); }

    // Overwrites bytes of configuration 0 at offset (for malformed twins of a fixture).
    DeviceDescriptors &Patch(size_t offset, const Bytes &bytes);
};

// A string descriptor holding text as UTF-16.
Bytes StringDescriptor(const std::u16string &text);
// A string descriptor with raw content after the two header bytes.
Bytes RawStringDescriptor(const Bytes &content);

} // namespace usbsim

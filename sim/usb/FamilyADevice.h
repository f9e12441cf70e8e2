//
// FamilyADevice: the family-A chip. A class 1.0 device with a fixed configuration layout, chip
// registers written through HID output reports on interface 3 and read (identity registers 8
// and 9) through a vendor request, and a 3-byte HID input report whose bit 4 of byte 0 tells
// whether a headset is plugged. The render sink plays at the rate register 0's rate code
// (bits 12-14) tells the chip, whatever the endpoint's sampling-frequency control says.
//
#pragma once

#include "SimUacDevice.h"

namespace usbsim {

class FamilyADevice : public SimUacDevice {
public:
    static constexpr uint8_t kHidInterface = 3;
    static constexpr uint8_t kRenderEndpoint = 0x01;

    struct RegisterWrite {
        uint8_t reg;
        uint16_t value;
    };

    FamilyADevice(DeviceDescriptors descriptors, uint8_t register8, uint8_t register9 = 0x9F);

    FamilyADevice *AsFamilyA() override { return this; }
    uint16_t Register(uint8_t reg) const { return m_registers.at(reg); }
    const std::vector<RegisterWrite> &RegisterWrites() const { return m_writes; }
    // Bit 4 of byte 0 of successive input reports; the last value repeats.
    void SetHeadsetBitSequence(std::vector<bool> bits);
    uint32_t InputReportsRead() const;

protected:
    bool OnControl(const SetupPacket &setup, const Bytes &out, ControlReply &reply) override;
    uint32_t SinkRate(uint8_t ep, uint32_t endpointRate) const override;

private:
    std::array<uint16_t, 16> m_registers{};
    std::vector<RegisterWrite> m_writes;
    std::vector<bool> m_headsetBits{false};
    uint32_t m_reportsRead = 0;
};

} // namespace usbsim

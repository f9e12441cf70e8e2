#include "FamilyADevice.h"

namespace usbsim {

FamilyADevice::FamilyADevice(DeviceDescriptors descriptors, uint8_t register8, uint8_t register9)
    : SimUacDevice(std::move(descriptors))
{
    // Power-on values of the six writable registers, then the identity registers.
    const uint16_t defaults[6] = {0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000};
    for (int i = 0; i < 6; i++) {
        m_registers[i] = defaults[i];
    }
    m_registers[8] = register8;
    m_registers[9] = register9;
}

// The test's thread sets the sequence and counts the reports while the bus thread answers them:
// both take the device's lock.
void FamilyADevice::SetHeadsetBitSequence(std::vector<bool> bits)
{
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    m_headsetBits = bits.empty() ? std::vector<bool>{false} : std::move(bits);
    m_reportsRead = 0;
}

uint32_t FamilyADevice::InputReportsRead() const
{
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    return m_reportsRead;
}

// Register 0's rate code: 44.1 kHz (0), 48 kHz (0x2000) or 96 kHz (0x6000); another code leaves
// the endpoint's rate.
uint32_t FamilyADevice::SinkRate(uint8_t ep, uint32_t endpointRate) const
{
    if (ep != kRenderEndpoint) {
        return endpointRate;
    }
    switch (m_registers[0] & 0x7000) {
    case 0x0000:
        return 44100;
    case 0x2000:
        return 48000;
    case 0x6000:
        return 96000;
    default:
        return endpointRate;
    }
}

bool FamilyADevice::OnControl(const SetupPacket &s, const Bytes &out, ControlReply &reply)
{
    // Register read: VENDOR_OTHER, bRequest 0x81, wIndex = register.
    if (s.bmRequestType == 0xC3 && s.bRequest == 0x81 && s.wValue == 0 && s.wIndex < 16) {
        reply = Ack({uint8_t(m_registers[s.wIndex])});
        return true;
    }
    if (s.Type() != BMREQUEST_CLASS || s.Recipient() != BMREQUEST_TO_INTERFACE ||
        uint8_t(s.wIndex) != kHidInterface) {
        return false;
    }
    // SET_REPORT (output report 0): {0x20, value low, value high, register}.
    if (!s.IsIn() && s.bRequest == 0x09 && s.wValue == 0x0200) {
        if (out.size() < 4 || out[0] != 0x20 || out[3] >= 16 || out[3] == 8 || out[3] == 9) {
            reply = Stall();
            return true;
        }
        uint16_t value = uint16_t(out[1] | out[2] << 8);
        m_registers[out[3]] = value;
        m_writes.push_back({out[3], value});
        if (out[3] == 0) {
            Sink(kRenderEndpoint).SetRate(SinkRate(kRenderEndpoint, Sink(kRenderEndpoint).Format().rate));
        }
        reply = Ack();
        return true;
    }
    // GET_REPORT (input report 0): byte 0 bit 4 set while no headset is plugged.
    if (s.IsIn() && s.bRequest == 0x01 && s.wValue == 0x0100) {
        bool bit = m_headsetBits[std::min<size_t>(m_reportsRead, m_headsetBits.size() - 1)];
        m_reportsRead++;
        reply = Ack({uint8_t(bit ? 0x10 : 0x00), 0x00, 0x00});
        return true;
    }
    reply = Stall();
    return true;
}

} // namespace usbsim

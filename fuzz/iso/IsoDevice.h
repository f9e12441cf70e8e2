//
// IsoDevice.h: a device whose isochronous packets and feedback values come from the fuzzer's
// bytes, and the duplex run that streams through it, for the whole-system and the kept-stream
// harnesses (IsoCase.h gives the bytes' meaning).
//
#pragma once

#include "common/FuzzCase.h"

#include "sim/ksclient/KsClient.h"
#include "sim/usb/Fixtures.h"
#include "tools/Session.h"
#include "tools/WavePin.h"

#include <mutex>

namespace isofuzz {

// The packet bytes, shared by the endpoints whatever thread asks.
class PacketSource {
public:
    PacketSource(const uint8_t *data, size_t size) : m_input(data, size) {}

    // The bytes from now on (none: the device answers as it would).
    void Reset(const uint8_t *data, size_t size)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_input = fuzzcase::Input(data, size);
    }

    // False when the device answers as it would; otherwise the choice byte.
    bool Next(uint8_t *choice)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_input.Empty()) {
            return false;
        }
        *choice = m_input.Byte();
        return true;
    }
    uint8_t Byte()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_input.Byte();
    }
    usbsim::Bytes Take(size_t count)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_input.Take(count);
    }

private:
    std::mutex m_lock;
    fuzzcase::Input m_input;
};

// Answers isochronous packets from a PacketSource, as IsoCase.h describes.
class IsoDevice : public usbsim::SimUacDevice {
public:
    IsoDevice(const usbsim::DeviceDescriptors &descriptors, const usbsim::DevicePolicy &policy, PacketSource &source)
        : SimUacDevice(descriptors, policy), m_source(source)
    {
    }

    USBD_STATUS IsoOut(uint8_t ep, usbsim::BusTime when, const uint8_t *data, size_t length) override;
    void IsoIn(uint8_t ep, usbsim::BusTime when, size_t room, host::usb::IsoInPacket &packet) override;

private:
    bool IsFeedback(uint8_t ep) const;
    // The little-endian value moved by delta * 2^shift.
    static void Move(usbsim::Bytes &value, int8_t delta, unsigned shift);

    PacketSource &m_source;
};

// The fixture whose device answers from source.
usbsim::Fixture WithPackets(usbsim::Fixture fixture, PacketSource &source);

// The port the streams run on: it keeps no record of isochronous transfers (a stream's run would
// fill its log, and nothing here reads them).
host::usb::PortOptions StreamingPort();

// The audio engine's render pin and mono capture pin on the started device, open while the
// object lives (its process closes them as it exits, or as the device goes).
class StreamPins {
public:
    StreamPins();
    StreamPins(const StreamPins &) = delete;
    StreamPins &operator=(const StreamPins &) = delete;

    // Both streams run from a stop to a stop for at most length of virtual time, with the steps
    // from the bytes; removable: step 5 removes the device (otherwise it does nothing). Empty
    // when the run was clean; otherwise what went wrong.
    std::string Run(usbaudio_sim::Session &session, fuzzcase::Input &steps, host::Ticks length, bool removable);

private:
    sim::ks::Client m_client;
    usbaudio_sim::OpenedPin m_render, m_capture;
};

} // namespace isofuzz

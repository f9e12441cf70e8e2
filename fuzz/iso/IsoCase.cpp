//
// IsoCase.cpp: a duplex stream whose packets and feedback values come from the fuzzer's bytes.
//
#include "IsoCase.h"

#include "common/FuzzCase.h"

#include "tools/Session.h"
#include "tools/WavePin.h"

#include "sim/ksclient/KsClient.h"

#include <host/Clock.h>

#include <memory>
#include <mutex>

namespace isofuzz {

namespace {

const USBD_STATUS kStatuses[] = {
    USBD_STATUS_XACT_ERROR,       USBD_STATUS_BABBLE_DETECTED,    USBD_STATUS_DATA_BUFFER_ERROR,
    USBD_STATUS_CRC,              USBD_STATUS_DATA_OVERRUN,       USBD_STATUS_DATA_UNDERRUN,
    USBD_STATUS_BUFFER_OVERRUN,   USBD_STATUS_NOT_ACCESSED,       USBD_STATUS_ISO_NOT_ACCESSED_BY_HW,
    USBD_STATUS_STALL_PID,        USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_ENDPOINT_HALTED,
    USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_BAD_START_FRAME, USBD_STATUS_TIMEOUT,
};

USBD_STATUS StatusOf(uint8_t choice) { return kStatuses[(choice >> 3) % (sizeof(kStatuses) / sizeof(kStatuses[0]))]; }

// The packet bytes, shared by the endpoints whatever thread asks.
class PacketSource {
public:
    PacketSource(const uint8_t *data, size_t size) : m_input(data, size) {}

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

class IsoDevice : public usbsim::SimUacDevice {
public:
    IsoDevice(const usbsim::DeviceDescriptors &descriptors, const usbsim::DevicePolicy &policy, PacketSource &source)
        : SimUacDevice(descriptors, policy), m_source(source)
    {
    }

    USBD_STATUS IsoOut(uint8_t ep, usbsim::BusTime when, const uint8_t *data, size_t length) override
    {
        uint8_t choice = 0;
        if (!m_source.Next(&choice)) {
            return SimUacDevice::IsoOut(ep, when, data, length);
        }
        switch (choice & 7) {
        case 5:
            SimUacDevice::IsoOut(ep, when, data, length);
            return StatusOf(choice);
        case 6:
            return StatusOf(choice);
        case 7:
            return USBD_STATUS_XACT_ERROR;
        default:
            return SimUacDevice::IsoOut(ep, when, data, length);
        }
    }

    host::usb::IsoInPacket IsoIn(uint8_t ep, usbsim::BusTime when, size_t room) override
    {
        host::usb::IsoInPacket packet = SimUacDevice::IsoIn(ep, when, room);
        uint8_t choice = 0;
        if (!m_source.Next(&choice)) {
            return packet;
        }
        switch (choice & 7) {
        case 4:
            packet.status = StatusOf(choice);
            packet.data.clear();
            break;
        case 5:
            packet.data.clear();
            break;
        case 6:
            if (IsFeedback(ep)) {
                packet.data = m_source.Take(m_source.Byte() % 6);
            } else {
                packet.data.resize(size_t(m_source.Byte()) * 4);
            }
            break;
        case 7:
            if (IsFeedback(ep)) {
                Move(packet.data, int8_t(m_source.Byte()), (choice >> 3) % 20);
            } else {
                packet.status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
                packet.data.clear();
            }
            break;
        default:
            break;
        }
        return packet;
    }

private:
    bool IsFeedback(uint8_t ep) const
    {
        for (const usbsim::EndpointInfo &info : Endpoints()) {
            if (info.address == ep && info.IsFeedback()) {
                return true;
            }
        }
        return false;
    }

    // The little-endian value moved by delta * 2^shift.
    static void Move(usbsim::Bytes &value, int8_t delta, unsigned shift)
    {
        uint64_t number = 0;
        for (size_t i = 0; i < value.size() && i < 8; i++) {
            number |= uint64_t(value[i]) << (8 * i);
        }
        number += uint64_t(int64_t(delta) * (int64_t(1) << shift));
        for (size_t i = 0; i < value.size() && i < 8; i++) {
            value[i] = uint8_t(number >> (8 * i));
        }
    }

    PacketSource &m_source;
};

usbsim::Fixture DeviceOf(uint8_t choice)
{
    bool otherSpeed = (choice & 2) != 0;
    if (choice & 1) {
        return usbsim::fixtures::Uac2Dac({.highSpeed = !otherSpeed});
    }
    return usbsim::fixtures::Uac1Headset({.highSpeed = otherSpeed});
}

std::string Stream(usbaudio_sim::Session &session, fuzzcase::Input &steps)
{
    sim::ks::Client client("audio engine");
    usbaudio_sim::AudioClip wanted;
    usbaudio_sim::OpenedPin render = usbaudio_sim::OpenWavePin(client, KSCATEGORY_RENDER, wanted, false);
    wanted.channels = 1;
    usbaudio_sim::OpenedPin capture = usbaudio_sim::OpenWavePin(client, KSCATEGORY_CAPTURE, wanted, false);
    if (!render.pin && !capture.pin) {
        return std::string();
    }
    sim::ks::Bytes data(size_t(render.format.rate) * render.format.BlockAlign() * 2 / 5, 0x5A);  // 400 ms
    sim::ks::Bytes captured;
    sim::ks::DuplexOptions options;
    options.length = host::Milliseconds(400);
    bool removed = false;
    int stepCount = 0;
    options.onWake = [&](const sim::ks::DuplexProgress &) {
        if (steps.Empty() || removed || stepCount++ >= 64) {
            return;
        }
        uint8_t op = steps.Byte() % 8;
        switch (op) {
        case 1:
            host::clock::RunFor(host::Milliseconds(steps.Byte()));
            break;
        case 2:
        case 3: {
            HANDLE pin = op == 2 ? render.pin : capture.pin;
            if (pin && client.SetState(pin, KSSTATE_PAUSE) == STATUS_SUCCESS) {
                client.SetState(pin, KSSTATE_RUN);
            }
            break;
        }
        case 4:
            if (NT_SUCCESS(session.Pnp().SetDevicePower(session.Pdo(), PowerDeviceD3))) {
                session.Pnp().SetDevicePower(session.Pdo(), PowerDeviceD0);
            }
            break;
        case 5:
            session.SurpriseRemove();
            removed = true;
            break;
        default:
            break;
        }
    };
    sim::ks::DuplexResult result = client.Duplex(render.pin, data, capture.pin, &captured, options);
    for (const KSAUDIO_POSITION &position : result.render.positions) {
        if (position.PlayOffset > position.WriteOffset) {
            return "render played to " + std::to_string(position.PlayOffset) + " of " +
                   std::to_string(position.WriteOffset) + " bytes written";
        }
    }
    return std::string();
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    uint8_t device = in.Byte();
    size_t packets = std::min<size_t>(in.Word(), in.Left());
    std::vector<uint8_t> packetBytes = in.Take(packets);
    PacketSource source(packetBytes.data(), packetBytes.size());

    usbsim::Fixture fixture = DeviceOf(device);
    fixture.factory = [&source](const usbsim::DeviceDescriptors &d, const usbsim::DevicePolicy &p) {
        return std::make_unique<IsoDevice>(d, p, source);
    };
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(fixture);
        if (!NT_SUCCESS(session.Run())) {
            return std::string("the device did not start");
        }
        return Stream(session, in);
    });
}

} // namespace isofuzz

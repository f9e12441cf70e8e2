//
// IsoDevice.cpp: isochronous packets and feedback values from the fuzzer's bytes, and the duplex
// run through them.
//
#include "IsoDevice.h"

#include <host/Clock.h>

namespace isofuzz {

namespace {

const USBD_STATUS kStatuses[] = {
    USBD_STATUS_XACT_ERROR,       USBD_STATUS_BABBLE_DETECTED,    USBD_STATUS_DATA_BUFFER_ERROR,
    USBD_STATUS_CRC,              USBD_STATUS_DATA_OVERRUN,       USBD_STATUS_DATA_UNDERRUN,
    USBD_STATUS_BUFFER_OVERRUN,   USBD_STATUS_NOT_ACCESSED,       USBD_STATUS_ISO_NOT_ACCESSED_BY_HW,
    USBD_STATUS_STALL_PID,        USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_ENDPOINT_HALTED,
    USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_BAD_START_FRAME, USBD_STATUS_TIMEOUT,
};

// Bits 3 to 7 give 0 to 31, taken modulo the 15 statuses. Choice 0x7D has 15 there and picks
// USBD_STATUS_XACT_ERROR.
USBD_STATUS StatusOf(uint8_t choice) { return kStatuses[(choice >> 3) % (sizeof(kStatuses) / sizeof(kStatuses[0]))]; }

} // namespace

USBD_STATUS IsoDevice::IsoOut(uint8_t ep, usbsim::BusTime when, const uint8_t *data, size_t length)
{
    uint8_t choice = 0;
    // Once the packet bytes run out, every packet is answered as the device would answer it.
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

void IsoDevice::IsoIn(uint8_t ep, usbsim::BusTime when, size_t room, host::usb::IsoInPacket &packet)
{
    // The device fills the packet first, so each case below edits what it would have sent.
    SimUacDevice::IsoIn(ep, when, room, packet);
    uint8_t choice = 0;
    if (!m_source.Next(&choice)) {
        return;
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
            // Between 0 and 5 raw bytes replace the feedback value.
            packet.data = m_source.Take(m_source.Byte() % 6);
        } else {
            // Keeps what the device wrote and pads with zeros. A byte of 255 gives 1020 bytes,
            // which can exceed room.
            packet.data.resize(size_t(m_source.Byte()) * 4);
        }
        break;
    case 7:
        if (IsFeedback(ep)) {
            // The shift is bits 3 to 7 modulo 20, so the signed byte is scaled by at most 2^19.
            Move(packet.data, int8_t(m_source.Byte()), (choice >> 3) % 20);
        } else {
            packet.status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            packet.data.clear();
        }
        break;
    default:
        break;
    }
}

bool IsoDevice::IsFeedback(uint8_t ep) const
{
    // An endpoint counts as feedback only when a listed endpoint has this address and reports
    // itself as feedback. An unknown address counts as data.
    for (const usbsim::EndpointInfo &info : Endpoints()) {
        if (info.address == ep && info.IsFeedback()) {
            return true;
        }
    }
    return false;
}

void IsoDevice::Move(usbsim::Bytes &value, int8_t delta, unsigned shift)
{
    uint64_t number = 0;
    // Only the first 8 bytes at most are read, little-endian. An empty value stays unchanged.
    for (size_t i = 0; i < value.size() && i < 8; i++) {
        number |= uint64_t(value[i]) << (8 * i);
    }
    // The addition wraps as unsigned, and carries past the value's width are dropped on
    // write-back. For example, bytes 00 00 0C with delta -1 and shift 4: 0x0C0000 - 16 = 0x0BFFF0,
    // written back as F0 FF 0B.
    number += uint64_t(int64_t(delta) * (int64_t(1) << shift));
    for (size_t i = 0; i < value.size() && i < 8; i++) {
        value[i] = uint8_t(number >> (8 * i));
    }
}


usbsim::Fixture WithPackets(usbsim::Fixture fixture, PacketSource &source)
{
    // The factory keeps a reference to source, which must outlive every device this fixture
    // builds.
    fixture.factory = [&source](const usbsim::DeviceDescriptors &d, const usbsim::DevicePolicy &p) {
        return std::make_unique<IsoDevice>(d, p, source);
    };
    return fixture;
}

host::usb::PortOptions StreamingPort()
{
    host::usb::PortOptions options;
    options.policy.logIsochronous = false;
    return options;
}

StreamPins::StreamPins() : m_client("audio engine")
{
    usbaudio_sim::AudioClip wanted;
    m_render = usbaudio_sim::OpenWavePin(m_client, KSCATEGORY_RENDER, wanted, false);
    // Render opens with the default clip, and capture asks for one channel.
    wanted.channels = 1;
    m_capture = usbaudio_sim::OpenWavePin(m_client, KSCATEGORY_CAPTURE, wanted, false);
}

std::string StreamPins::Run(usbaudio_sim::Session &session, fuzzcase::Input &steps, host::Ticks length, bool removable)
{
    sim::ks::Client &client = m_client;
    const usbaudio_sim::OpenedPin &render = m_render, &capture = m_capture;
    // With neither pin open there is nothing to stream, which counts as a clean run.
    if (!render.pin && !capture.pin) {
        return std::string();
    }
    const size_t milliseconds = size_t(length / host::Milliseconds(1));
    // The render buffer covers the whole run. For example, 48000 Hz with 4-byte blocks over 400 ms
    // gives 76800 bytes, all 0x5A.
    sim::ks::Bytes data(size_t(render.format.rate) * render.format.BlockAlign() * milliseconds / 1000, 0x5A);
    sim::ks::Bytes captured;
    sim::ks::DuplexOptions options;
    options.length = length;
    // The tail may not exceed half the run, so a 20 ms run gets at most 10 ms of tail.
    options.tail = std::min(options.tail, length / 2);
    bool removed = false;
    int stepCount = 0;
    options.onWake = [&](const sim::ks::DuplexProgress &) {
        // Steps stop when the bytes end, after a removal, or after 64 steps, because the count is
        // incremented after the test.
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
            // The pin is set back to run only when the pause succeeded.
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
            if (removable) {
                session.SurpriseRemove();
                removed = true;
            }
            break;
        default:
            break;
        }
    };
    sim::ks::DuplexResult result = client.Duplex(render.pin, data, capture.pin, &captured, options);
    std::string failure;
    for (const KSAUDIO_POSITION &position : result.render.positions) {
        // Only the first position played past what was written is reported.
        if (failure.empty() && position.PlayOffset > position.WriteOffset) {
            failure = "render played to " + std::to_string(position.PlayOffset) + " of " +
                      std::to_string(position.WriteOffset) + " bytes written";
        }
    }
    return failure;
}

} // namespace isofuzz

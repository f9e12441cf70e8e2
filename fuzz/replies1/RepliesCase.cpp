//
// RepliesCase.cpp: the class 1.0 headset answering from the fuzzer's bytes through start, status
// messages, control changes, a power cycle and removal.
//
#include "RepliesCase.h"

#include "common/FuzzCase.h"

#include "tools/Session.h"

#include <host/Clock.h>

#include <memory>
#include <mutex>

namespace repliesfuzz {

namespace {

// The replies, shared by the device's requests whatever thread sends them.
class ReplySource {
public:
    ReplySource(const uint8_t *data, size_t size) : m_input(data, size) {}

    // False when the device answers as it would.
    bool Answer(const usbsim::SetupPacket &setup, usbsim::ControlReply &reply)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_input.Empty()) {
            return false;
        }
        const bool in = (setup.bmRequestType & 0x80) != 0;
        switch (m_input.Byte() & 7) {
        case 1:
            reply = {usbsim::ControlOutcome::Stall, {}};
            return true;
        case 2:
            reply = {usbsim::ControlOutcome::NoResponse, {}};
            return true;
        case 3:
            reply = {usbsim::ControlOutcome::Ack, in ? m_input.Take(m_input.Byte() % (setup.wLength + 2u)) : usbsim::Bytes()};
            return true;
        case 4:
            reply = {usbsim::ControlOutcome::Ack, in ? m_input.Take(setup.wLength) : usbsim::Bytes()};
            return true;
        default:
            return false;
        }
    }

private:
    std::mutex m_lock;
    fuzzcase::Input m_input;
};

class RepliesDevice : public usbsim::SimUacDevice {
public:
    RepliesDevice(const usbsim::DeviceDescriptors &descriptors, const usbsim::DevicePolicy &policy,
                  ReplySource &source)
        : SimUacDevice(descriptors, policy), m_source(source)
    {
    }

protected:
    bool OnControl(const usbsim::SetupPacket &setup, const usbsim::Bytes &out, usbsim::ControlReply &reply) override
    {
        const unsigned type = (setup.bmRequestType >> 5) & 3;  // 1 class, 2 vendor
        return (type == 1 || type == 2) && m_source.Answer(setup, reply);
    }

private:
    ReplySource &m_source;
};

// Controls the headset declares: {entity, selector, channel}.
const uint8_t kCells[][3] = {{2, 1, 0}, {2, 2, 1}, {2, 2, 2}, {5, 1, 0}, {5, 2, 0}, {5, 7, 0}, {5, 10, 0}};
const char *const kValues[] = {"on", "off", "0", "-6.5", "-200", "40", "1", "0x7FFFFFFF"};

void Steps(usbaudio_sim::Session &session, fuzzcase::Input &in)
{
    usbsim::SimUacDevice &device = session.Device();
    for (int step = 0; step < 64 && !in.Empty(); step++) {
        switch (in.Byte() % 7) {
        case 0:
            device.PostStatus(in.Take(in.Byte() % 9));
            host::clock::RunFor(host::Milliseconds(2));
            break;
        case 1:
            host::clock::RunFor(host::Milliseconds(in.Byte()));
            break;
        case 2: {
            ULONG node = in.Byte() % 24, channel = in.Byte() % 3;
            session.SetControl(node, channel, kValues[in.Byte() % 8]);
            break;
        }
        case 3: {
            const uint8_t *cell = kCells[in.Byte() % 7];
            int16_t value = int16_t(in.Word());
            if (device.HasCell(cell[0], cell[1], cell[2])) {
                device.ChangeAndNotify(cell[0], cell[1], cell[2], value);
            }
            host::clock::RunFor(host::Milliseconds(2));
            break;
        }
        case 4:
            device.StallStatus();
            host::clock::RunFor(host::Milliseconds(2));
            break;
        case 5:
            device.FloodStatus(in.Take(in.Byte() % 9));
            host::clock::RunFor(host::Milliseconds(5));
            device.FloodStatus(std::nullopt);
            break;
        default:
            if (NT_SUCCESS(session.Pnp().SetDevicePower(session.Pdo(), PowerDeviceD3))) {
                session.Pnp().SetDevicePower(session.Pdo(), PowerDeviceD0);
            }
            break;
        }
    }
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    size_t replies = std::min<size_t>(in.Word(), in.Left());
    std::vector<uint8_t> replyBytes = in.Take(replies);
    ReplySource source(replyBytes.data(), replyBytes.size());

    usbsim::Fixture fixture = usbsim::fixtures::Uac1Headset();
    fixture.factory = [&source](const usbsim::DeviceDescriptors &d, const usbsim::DevicePolicy &p) {
        return std::make_unique<RepliesDevice>(d, p, source);
    };
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(fixture);
        if (NT_SUCCESS(session.Run())) {
            Steps(session, in);
        }
        return std::string();
    });
}

} // namespace repliesfuzz

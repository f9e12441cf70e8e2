//
// ReplyDevice.cpp: replies to class and vendor requests from the fuzzer's bytes.
//
#include "ReplyDevice.h"

namespace fuzzcase {

// Each request uses one byte whose low three bits choose: 1 stall, 2 no response, 3 and 4 an
// acknowledgement with bytes from the input, 5 the device's own reply with bytes patched. Choices
// 0, 6 and 7, or an input already empty, return false without setting reply.
bool ReplySource::Answer(const usbsim::SetupPacket &setup, const std::function<usbsim::ControlReply()> &model,
                         usbsim::ControlReply &reply)
{
    uint8_t choice = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_input.Empty()) {
            return false;
        }
        choice = m_input.Byte() & 7;
    }
    const bool in = (setup.bmRequestType & 0x80) != 0;
    if (choice == 5 && in) {
        reply = model();  // outside the lock: the device's own answer may send nothing further
    }
    std::lock_guard<std::mutex> guard(m_lock);
    switch (choice) {
    case 1:
        reply = {usbsim::ControlOutcome::Stall, {}};
        return true;
    case 2:
        reply = {usbsim::ControlOutcome::NoResponse, {}};
        return true;
    case 3:
        // With wLength 4, a byte of 11 takes 11 % 6 = 5 bytes, one more than the request asked
        // for.
        reply = {usbsim::ControlOutcome::Ack, in ? m_input.Take(m_input.Byte() % (setup.wLength + 2u)) : usbsim::Bytes()};
        return true;
    case 4:
        reply = {usbsim::ControlOutcome::Ack, in ? m_input.Take(setup.wLength) : usbsim::Bytes()};
        return true;
    case 5:
        if (!in) {
            reply = {usbsim::ControlOutcome::Ack, {}};
        } else {
            uint16_t count = m_input.Word();
            // Only the first two bytes, low byte first, and fewer when the device's own reply is
            // shorter.
            for (size_t i = 0; i < 2 && i < reply.data.size(); i++) {
                reply.data[i] = uint8_t(count >> (8 * i));
            }
        }
        return true;
    default:
        return false;
    }
}

bool ReplyDevice::OnControl(const usbsim::SetupPacket &setup, const usbsim::Bytes &out, usbsim::ControlReply &reply)
{
    const unsigned type = (setup.bmRequestType >> 5) & 3;  // 1 class, 2 vendor
    // m_asking is set while model runs the device's own Control, so a request that reaches here
    // meanwhile is left to the device.
    if (m_asking || (type != 1 && type != 2)) {
        return false;
    }
    auto model = [&]() {
        m_asking = true;
        usbsim::ControlReply own = Control(setup, out);
        m_asking = false;
        return own;
    };
    return m_source.Answer(setup, model, reply);
}

usbsim::Fixture WithReplies(usbsim::Fixture fixture, ReplySource &source)
{
    // The factory keeps source by reference: source must outlive every device the fixture makes.
    fixture.factory = [&source](const usbsim::DeviceDescriptors &d, const usbsim::DevicePolicy &p) {
        return std::make_unique<ReplyDevice>(d, p, source);
    };
    return fixture;
}

} // namespace fuzzcase

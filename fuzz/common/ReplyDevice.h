//
// ReplyDevice.h: a simulated device whose replies to class and vendor requests come from the
// fuzzer's bytes, for the device-replies harnesses of both class versions.
//
// Each class or vendor request the device receives takes one byte (bits 0-2): 0 the device
// answers as it would, 1 it stalls, 2 it does not answer, 3 (IN) the next byte modulo wLength + 2
// gives how many of the following bytes it returns, 4 (IN) it returns the next wLength bytes,
// 5 (IN) it answers as it would with the first two bytes (a range's subrange count) replaced by
// the next two; an OUT request it acknowledges at 3, 4 and 5 without taking the value. When the
// replies run out the device answers as it would.
//
#pragma once

#include "FuzzCase.h"

#include "sim/usb/Fixtures.h"

#include <mutex>

namespace fuzzcase {

// The replies, shared by the device's requests whatever thread sends them.
class ReplySource {
public:
    ReplySource(const uint8_t *data, size_t size) : m_input(data, size) {}

    // False when the device answers as it would; otherwise the reply. model gives the device's
    // own answer.
    bool Answer(const usbsim::SetupPacket &setup, const std::function<usbsim::ControlReply()> &model,
                usbsim::ControlReply &reply);

private:
    std::mutex m_lock;
    Input m_input;
};

class ReplyDevice : public usbsim::SimUacDevice {
public:
    ReplyDevice(const usbsim::DeviceDescriptors &descriptors, const usbsim::DevicePolicy &policy,
                ReplySource &source)
        : SimUacDevice(descriptors, policy), m_source(source)
    {
    }

protected:
    bool OnControl(const usbsim::SetupPacket &setup, const usbsim::Bytes &out, usbsim::ControlReply &reply) override;

private:
    ReplySource &m_source;
    bool m_asking = false;  // the device's own answer is being made
};

// The fixture whose device answers from source.
usbsim::Fixture WithReplies(usbsim::Fixture fixture, ReplySource &source);

} // namespace fuzzcase

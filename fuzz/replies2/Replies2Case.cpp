//
// Replies2Case.cpp: the class 2.0 DAC answering from the fuzzer's bytes through start, status
// messages on both status endpoints, control, jack, type and clock changes, a power cycle and
// removal.
//
#include "Replies2Case.h"

#include "common/ReplyCase.h"

#include <host/Clock.h>

namespace replies2fuzz {

namespace {

constexpr uint8_t kOutput = 3, kMicrophone = 4, kClock = 41;
const uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 8000};

void OwnStep(unsigned op, usbsim::SimUacDevice &device, fuzzcase::Input &in)
{
    switch (op) {
    case 0:
        device.PostBulkIn(in.Take(in.Byte() % 64));
        break;
    case 1: {
        uint8_t terminal = in.Byte() & 1 ? kMicrophone : kOutput;
        device.SetJackConnection(terminal, in.Byte());
        break;
    }
    case 2: {
        uint8_t choice = in.Byte() % 3;
        uint16_t type = choice == 0 ? USB_AUDIO_TERMINAL_SPEAKER
                        : choice == 1 ? USB_AUDIO_TERMINAL_HEADPHONES
                                      : in.Word();
        device.SetActiveType(kOutput, type);
        break;
    }
    default: {
        uint8_t choice = in.Byte();
        device.Clock(kClock).cur = choice < sizeof(kRates) / sizeof(kRates[0]) ? kRates[choice] : in.Dword();
        device.PostStatus({0x00, USB_AUDIO2_INTERRUPT_ATTRIBUTE_CUR, 0x00, USB_AUDIO2_CS_SAM_FREQ_CONTROL,
                           device.AudioControlInterface(), kClock});
        break;
    }
    }
    host::clock::RunFor(host::Milliseconds(2));
}

} // namespace

fuzzcase::ReplySteps Steps()
{
    fuzzcase::ReplySteps steps;
    // Controls the DAC declares: the output unit's mute and channel volumes, the microphone
    // unit's mute and volume, its vendor volume and switch.
    steps.cells = {{2, 1, 0}, {2, 2, 1}, {2, 2, 2}, {5, 1, 0}, {5, 2, 0}, {5, 0x82, 0}, {5, 0x90, 0}};
    steps.ownOps = 4;
    steps.own = OwnStep;
    return steps;
}

std::string RunCase(const uint8_t *data, size_t size)
{
    return fuzzcase::RunReplyCase(data, size, usbsim::fixtures::Uac2Dac(), Steps());
}

} // namespace replies2fuzz

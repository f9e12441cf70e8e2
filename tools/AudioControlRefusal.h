//
// AudioControlRefusal.h: why the AudioControl parse of a class 1.0 or 2.0 function refuses a
// device, in plain words.
//
// The class-specific descriptors are walked as the driver walks them, and each one is judged by
// the driver's own rules: the parser's table of the subtypes it serves, the units' minimum
// lengths, the feature unit's need of a mute control (asked of the class's own feature-unit
// rule), and, for class 2.0, what the device answered the start's requests against what the
// unit's nodes take: a clock source's rates, a feature unit's level RANGEs (one subrange each),
// a terminal's jack list and an output terminal's selectable types. The first descriptor that
// breaks one gives the reason.
//
#pragma once

#include <usbaudio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usbsim {
class SimUacDevice;
}

namespace usbaudio_sim {

struct AudioControlRefusal {
    std::string line;       // the AudioControl section's line; empty: nothing found
    std::string verdict;    // the verdict's clause
};

//
// The first descriptor of the configuration's AudioControl interface of the class the protocol
// names (0x00: class 1.0, 0x20: class 2.0) that the driver refuses, and why.
//
AudioControlRefusal FindAudioControlRefusal(const std::vector<uint8_t> &configuration,
                                            usbsim::SimUacDevice &device,
                                            uint8_t protocol = USB_AUDIO_PROTOCOL_2_0);

} // namespace usbaudio_sim

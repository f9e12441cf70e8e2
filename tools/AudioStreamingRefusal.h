//
// AudioStreamingRefusal.h: why the AudioStreaming parse of a class 1.0 or 2.0 function refuses a
// device, in plain words.
//
// The streaming interfaces are walked as the driver walks them (each interface number once, from
// its interface descriptor through its alternate settings), and each descriptor is judged by the
// driver's own rules: the walk's length rules, the minimum lengths of AS_GENERAL and FORMAT_TYPE,
// the terminal an AS_GENERAL links to, (class 2.0) that terminal's clock source and (a render
// stream) a physical output terminal its audio reaches, and the fields a format is made of
// (class 1.0: its rates too). The first descriptor that breaks one gives the reason.
//
#pragma once

#include "tools/AudioControlRefusal.h"

#include <usbaudio.h>

#include <cstdint>
#include <vector>

namespace usbaudio_sim {

//
// The first descriptor of the configuration's AudioStreaming interfaces of the class the protocol
// names (0x00: class 1.0, 0x20: class 2.0) that the driver refuses, and why.
//
AudioControlRefusal FindAudioStreamingRefusal(const std::vector<uint8_t> &c,
                                              uint8_t protocol = USB_AUDIO_PROTOCOL_2_0);

} // namespace usbaudio_sim

//
// WaveFilterView.h: the wave filters as the audio engine reads them, for the report: each
// filter's streaming pin with its data ranges, and the format the filter proposes for 48000 Hz,
// 16-bit stereo PCM.
//
#pragma once

#include "sim/ksclient/KsClient.h"

#include <ksmedia.h>

#include <string>
#include <vector>

namespace usbaudio_sim {

// The ranges of a KSPROPERTY_PIN_DATARANGES answer, one line each.
std::string FormatWaveRanges(const sim::ks::Answer &answer);

// The audio ranges of a KSPROPERTY_PIN_DATARANGES answer.
std::vector<KSDATARANGE_AUDIO> AudioRanges(const sim::ks::Answer &answer);

// The render and capture filters enabled in the system: indented lines, empty when there is none.
std::string DescribeWaveFilters();

} // namespace usbaudio_sim

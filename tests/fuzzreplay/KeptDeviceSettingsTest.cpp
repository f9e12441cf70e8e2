//
// The lighter harnesses that keep a started device keep its settings as the device's start left
// them: what one input sets (a level, a mute, the ASIO sample rate, latency and sample type) is
// put back before the next, so an input that reads those settings answers the same before and
// after one that changed them.
//
#include "common/KeptSystem.h"
#include "asiocontrols/AsioControlsCase.h"
#include "ksrequests/KsRequestsCase.h"

#include "asio/AsioIoctl.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using RunCase = std::string (*)(const uint8_t *, size_t);

Bytes Join(std::initializer_list<Bytes> steps)
{
    Bytes all;
    for (const Bytes &step : steps) {
        all.insert(all.end(), step.begin(), step.end());
    }
    return all;
}

// A ks step (ks/KsCase.h): a node property of channel 0 on the topology filter, with the value's
// size and its bytes.
enum : uint8_t { AudioSet = 4, NodeGet = 3, NodeSet = 4, NodeShape = 2 };
Bytes NodeProperty(uint8_t id, uint8_t verbs, uint8_t node, const Bytes &value = {})
{
    Bytes step = {0x00, 0x00, AudioSet, id, verbs, uint8_t(NodeShape | 8 << 2), node};
    step.insert(step.end(), 8, 0x00);  // channel 0, reserved
    step.insert(step.end(), {0x00, 0x04, 0x00, uint8_t(value.size())});
    step.insert(step.end(), value.begin(), value.end());
    return step;
}

// An asio step (asio/AsioCase.h): the first process's control on its first file, by the code's
// index in the harness's list, with a ULONG input (or none) and room for the reply.
enum : uint8_t { SampleTypes = 3, SetSampleType = 7, SetLatency = 8, Latencies = 9, SampleRate = 10, SetSampleRate = 12 };
Bytes AsioControl(uint8_t code, const Bytes &input, uint16_t replyRoom)
{
    Bytes step = {0x03, 0x00, code, 0x00, uint8_t(input.size()), 0x00};
    step.insert(step.end(), input.begin(), input.end());
    step.insert(step.end(), {uint8_t(replyRoom), uint8_t(replyRoom >> 8)});
    return step;
}
const uint8_t kOpen = 0x01;

struct SettingsCase {
    const char *name;
    RunCase run;
    Bytes change;  // an input that changes settings of the device
    Bytes read;    // an input whose answers show them
};

const SettingsCase kCases[] = {
    {"ksrequests_level_and_mute", ksrequestsfuzz::RunCase,
     Join({NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, NodeSet, 2, {0x00, 0x80, 0xF9, 0xFF}),
           NodeProperty(KSPROPERTY_AUDIO_MUTE, NodeSet, 1, {1, 0, 0, 0})}),
     Join({NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, NodeGet, 2), NodeProperty(KSPROPERTY_AUDIO_MUTE, NodeGet, 1)})},
    {"asiocontrols_rate_latency_type", asiocontrolsfuzz::RunCase,
     Join({{kOpen}, AsioControl(SetSampleRate, {0x44, 0xAC, 0x00, 0x00}, 0), AsioControl(SetLatency, {1, 0, 0, 0}, 0),
           AsioControl(SetSampleType, {0x12, 0, 0, 0}, 0)}),
     Join({{kOpen}, AsioControl(SampleRate, {}, 4), AsioControl(Latencies, {}, 64), AsioControl(SampleTypes, {}, 64)})},
};

class KeptDeviceSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(KeptDeviceSettings, AnInputThatChangesThemLeavesTheNextAsTheStartDid)
{
    const SettingsCase &c = GetParam();
    ASSERT_EQ(c.run(c.read.data(), c.read.size()), "");
    const std::string before = fuzzcase::LastInputReport();
    ASSERT_EQ(c.run(c.change.data(), c.change.size()), "");
    const std::string changing = fuzzcase::LastInputReport();
    ASSERT_EQ(c.run(c.read.data(), c.read.size()), "");
    EXPECT_EQ(fuzzcase::LastInputReport(), before);
    // The change did write the settings it changed, so the reads above had something to show.
    EXPECT_NE(changing.find("registry "), std::string::npos) << changing;
}

INSTANTIATE_TEST_SUITE_P(Harnesses, KeptDeviceSettings, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SettingsCase> &info) { return std::string(info.param.name); });

} // namespace

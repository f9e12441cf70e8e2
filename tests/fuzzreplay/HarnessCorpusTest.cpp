//
// The corpus of every harness beside the INI import's, and every input that once made one fail:
// each input runs clean through its harness's case (its checks and the verifier's). A harness's
// inputs share one process, one after another, as under its fuzzer.
//
#include "CorpusReplay.h"

#include "asio/AsioCase.h"
#include "asiocontrols/AsioControlsCase.h"
#include "descparse/DescParseCase.h"
#include "descriptors/DescriptorCase.h"
#include "descwalk/DescWalkCase.h"
#include "iniparse/IniParseCase.h"
#include "iso/IsoCase.h"
#include "isostream/IsoStreamCase.h"
#include "ks/KsCase.h"
#include "ksrequests/KsRequestsCase.h"
#include "replies1/RepliesCase.h"
#include "replies2/Replies2Case.h"
#include "replyunits1/ReplyUnits1Case.h"
#include "replyunits2/ReplyUnits2Case.h"

#include <gtest/gtest.h>

namespace {

struct HarnessInput {
    std::string harness;
    std::string (*run)(const uint8_t *, size_t);
    fuzzreplay::CorpusInput input;
};

std::vector<HarnessInput> AllInputs()
{
    const std::pair<const char *, std::string (*)(const uint8_t *, size_t)> harnesses[] = {
        {"descriptors", descriptorfuzz::RunCase},
        {"asio", asiofuzz::RunCase},
        {"replies1", repliesfuzz::RunCase},
        {"ks", ksfuzz_case::RunCase},
        {"iso", isofuzz::RunCase},
        {"replies2", replies2fuzz::RunCase},
        // The lighter harnesses, on the system they keep from input to input.
        {"descwalk", descwalkfuzz::RunCase},
        {"descparse", descparsefuzz::RunCase},
        {"iniparse", iniparsefuzz::RunCase},
        {"ksrequests", ksrequestsfuzz::RunCase},
        {"asiocontrols", asiocontrolsfuzz::RunCase},
        {"replyunits1", replyunits1fuzz::RunCase},
        {"replyunits2", replyunits2fuzz::RunCase},
        {"isostream", isostreamfuzz::RunCase},
    };
    std::vector<HarnessInput> all;
    for (const auto &[name, run] : harnesses) {
        for (fuzzreplay::CorpusInput &input : fuzzreplay::Inputs(name)) {
            all.push_back({name, run, std::move(input)});
        }
    }
    return all;
}

void PrintTo(const HarnessInput &input, std::ostream *out) { *out << input.input.path.string(); }

class HarnessCorpus : public testing::TestWithParam<HarnessInput> {};

TEST_P(HarnessCorpus, RunsClean)
{
    const std::vector<uint8_t> &bytes = GetParam().input.bytes;
    EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, HarnessCorpus, testing::ValuesIn(AllInputs()),
                         [](const testing::TestParamInfo<HarnessInput> &info) {
                             return info.param.harness + "_" + fuzzreplay::InputTestName(info.param.input);
                         });

} // namespace

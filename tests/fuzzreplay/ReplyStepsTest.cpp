//
// The device-replies steps a harness runs fewer of than the input asks still take their bytes, so
// that the steps after them read the same as in a harness that runs them all.
//
#include "common/FuzzCase.h"
#include "common/ReplyCase.h"
#include "replies1/RepliesCase.h"

#include <gtest/gtest.h>

namespace {

TEST(ReplySteps, FloodsAndPowerCyclesPastTheLimitAreSkippedWithTheirBytes)
{
    // Three floods of a two-byte message, three power cycles, then a control set on node 5.
    const uint8_t bytes[] = {5, 2, 0x80, 5, 5, 2, 0x80, 5, 5, 2, 0x80, 5, 6, 6, 6, 2, 5, 1, 0};
    for (size_t limit : {size_t(2), SIZE_MAX}) {
        std::string failure = fuzzcase::InFreshSystem([&] {
            std::unique_ptr<usbsim::SimUacDevice> device = usbsim::fixtures::Uac1Headset().Make();
            size_t powerCycles = 0;
            std::vector<ULONG> nodes;
            fuzzcase::ReplyTarget target{*device,
                                         [&](ULONG node, ULONG, const char *) { nodes.push_back(node); },
                                         [&] { powerCycles++; }};
            fuzzcase::ReplySteps steps = repliesfuzz::Steps();
            steps.longStepLimit = limit;
            fuzzcase::Input in(bytes, sizeof bytes);
            fuzzcase::RunReplySteps(target, in, steps);
            EXPECT_EQ(powerCycles, std::min<size_t>(3, limit));
            EXPECT_EQ(nodes, std::vector<ULONG>{5});
            EXPECT_TRUE(in.Empty());
            return std::string();
        });
        EXPECT_EQ(failure, "") << "limit " << limit;
    }
}

} // namespace

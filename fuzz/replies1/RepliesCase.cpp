//
// RepliesCase.cpp: the class 1.0 headset answering from the fuzzer's bytes through start, status
// messages, control changes, a power cycle and removal.
//
#include "RepliesCase.h"

#include "common/ReplyCase.h"

namespace repliesfuzz {

fuzzcase::ReplySteps Steps()
{
    fuzzcase::ReplySteps steps;
    // Controls the headset declares.
    steps.cells = {{2, 1, 0}, {2, 2, 1}, {2, 2, 2}, {5, 1, 0}, {5, 2, 0}, {5, 7, 0}, {5, 10, 0}};
    return steps;
}

std::string RunCase(const uint8_t *data, size_t size)
{
    return fuzzcase::RunReplyCase(data, size, usbsim::fixtures::Uac1Headset(), Steps());
}

} // namespace repliesfuzz

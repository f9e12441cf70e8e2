//
// ReplyUnits1Case.cpp: the class 1.0 headset's replies on the kept system.
//
#include "ReplyUnits1Case.h"

#include "KeptReplyCase.h"

#include "replies1/RepliesCase.h"

namespace replyunits1fuzz {

std::string RunCase(const uint8_t *data, size_t size)
{
    static const usbsim::Fixture device = usbsim::fixtures::Uac1Headset();
    static const fuzzcase::ReplySteps steps = fuzzcase::LighterSteps(repliesfuzz::Steps());
    return fuzzcase::RunKeptReplyCase(data, size, device, steps);
}

} // namespace replyunits1fuzz

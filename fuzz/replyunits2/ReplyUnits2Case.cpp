//
// ReplyUnits2Case.cpp: the class 2.0 DAC's replies on the kept system.
//
#include "ReplyUnits2Case.h"

#include "replies2/Replies2Case.h"
#include "replyunits1/KeptReplyCase.h"

namespace replyunits2fuzz {

std::string RunCase(const uint8_t *data, size_t size)
{
    static const usbsim::Fixture device = usbsim::fixtures::Uac2Dac();
    static const fuzzcase::ReplySteps steps = fuzzcase::LighterSteps(replies2fuzz::Steps());
    return fuzzcase::RunKeptReplyCase(data, size, device, steps);
}

} // namespace replyunits2fuzz

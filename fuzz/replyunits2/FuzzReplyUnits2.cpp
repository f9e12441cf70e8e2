//
// FuzzReplyUnits2.cpp: libFuzzer harness of a class 2.0 device's replies and status messages on
// the kept system; see ReplyUnits2Case.h.
//
#include "ReplyUnits2Case.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("replyunits2", replyunits2fuzz::RunCase(data, size));
}

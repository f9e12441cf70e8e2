//
// FuzzReplyUnits1.cpp: libFuzzer harness of a class 1.0 device's replies and status messages on
// the kept system; see ReplyUnits1Case.h.
//
#include "ReplyUnits1Case.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("replyunits1", replyunits1fuzz::RunCase(data, size));
}

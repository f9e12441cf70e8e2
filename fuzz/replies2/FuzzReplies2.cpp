//
// FuzzReplies2.cpp: libFuzzer harness of a class 2.0 device's replies and status messages; see
// Replies2Case.h.
//
#include "Replies2Case.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("replies2", replies2fuzz::RunCase(data, size));
}

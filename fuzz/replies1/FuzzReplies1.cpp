//
// FuzzReplies1.cpp: libFuzzer harness of a class 1.0 device's replies and status messages; see
// RepliesCase.h.
//
#include "RepliesCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("replies1", repliesfuzz::RunCase(data, size));
}

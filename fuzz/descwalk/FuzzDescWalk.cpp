//
// FuzzDescWalk.cpp: libFuzzer harness of the configuration descriptor's checks and walks on
// their own; see DescWalkCase.h.
//
#include "DescWalkCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("descwalk", descwalkfuzz::RunCase(data, size));
}

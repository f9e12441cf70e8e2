//
// FuzzDescriptors.cpp: libFuzzer harness of everything the driver reads from a device's
// descriptors; see DescriptorCase.h for the input and the checks.
//
#include "DescriptorCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("descriptors", descriptorfuzz::RunCase(data, size));
}

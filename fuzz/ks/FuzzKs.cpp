//
// FuzzKs.cpp: libFuzzer harness of kernel-streaming property, event and pin-create requests; see
// KsCase.h.
//
#include "KsCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("ks", ksfuzz_case::RunCase(data, size));
}

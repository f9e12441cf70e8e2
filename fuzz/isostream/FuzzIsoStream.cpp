//
// FuzzIsoStream.cpp: libFuzzer harness of isochronous packets and feedback values on a kept,
// started device; see IsoStreamCase.h.
//
#include "IsoStreamCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("isostream", isostreamfuzz::RunCase(data, size));
}

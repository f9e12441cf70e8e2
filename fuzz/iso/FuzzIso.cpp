//
// FuzzIso.cpp: libFuzzer harness of isochronous packets and feedback values; see IsoCase.h.
//
#include "IsoCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("iso", isofuzz::RunCase(data, size));
}

//
// FuzzAsio.cpp: libFuzzer harness of the ASIO interface's device controls; see AsioCase.h.
//
#include "AsioCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("asio", asiofuzz::RunCase(data, size));
}

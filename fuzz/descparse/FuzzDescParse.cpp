//
// FuzzDescParse.cpp: libFuzzer harness of the device object's descriptor checks, walks and
// parses on the kept system; see DescParseCase.h.
//
#include "DescParseCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("descparse", descparsefuzz::RunCase(data, size));
}

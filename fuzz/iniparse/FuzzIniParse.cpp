//
// FuzzIniParse.cpp: libFuzzer harness of the INI reader on its own; see IniParseCase.h.
//
#include "IniParseCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("iniparse", iniparsefuzz::RunCase(data, size));
}

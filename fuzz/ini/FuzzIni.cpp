//
// FuzzIni.cpp: libFuzzer harness of the INI import. Each input is one INI file (after a byte that
// chooses the stored version) on a fresh simulated system; see IniImportCase.h for the checks.
//
#include "IniImportCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("INI import", inifuzz::RunCase(data, size));
}

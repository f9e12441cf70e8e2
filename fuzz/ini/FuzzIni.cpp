//
// FuzzIni.cpp: libFuzzer harness of the INI import. Each input is one INI file (after a byte that
// chooses the stored version) on a fresh simulated system; see IniImportCase.h for the checks.
//
#include "IniImportCase.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string failure = inifuzz::RunCase(data, size);
    if (!failure.empty()) {
        fprintf(stderr, "INI import: %s\n", failure.c_str());
        abort();
    }
    return 0;
}

//
// FuzzAsioControls.cpp: libFuzzer harness of the ASIO interface on a device kept started; see
// AsioControlsCase.h.
//
#include "AsioControlsCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("asiocontrols", asiocontrolsfuzz::RunCase(data, size));
}

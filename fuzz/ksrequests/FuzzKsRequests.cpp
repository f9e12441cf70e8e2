//
// FuzzKsRequests.cpp: libFuzzer harness of kernel-streaming requests on filters kept open; see
// KsRequestsCase.h.
//
#include "KsRequestsCase.h"

#include "common/FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzcase::Verdict("ksrequests", ksrequestsfuzz::RunCase(data, size));
}

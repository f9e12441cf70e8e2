//
// KsCase.cpp: property, event and pin-create requests from the fuzzer's bytes against the
// started device's filters, on a fresh system.
//
#include "KsCase.h"
#include "KsSteps.h"

#include "common/FuzzCase.h"

#include "tools/Session.h"

namespace ksfuzz_case {

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(Devices()[DeviceFrom(in)]);
        if (!NT_SUCCESS(session.Run())) {
            return std::string("the device did not start");
        }
        std::string failure;
        {
            sim::ks::Client client("audio engine");
            std::vector<HANDLE> filters = OpenFilters(client);
            if (filters.empty()) {
                return std::string("the device installed no filter");
            }
            Steps steps(client, filters, session.Device());
            failure = steps.Run(in);
        }
        return failure;
    });
}

} // namespace ksfuzz_case

//
// AsioCase.cpp: the ASIO interface's steps on a device started in a fresh system.
//
#include "AsioCase.h"
#include "AsioSteps.h"

#include "common/FuzzCase.h"

#include "tools/Session.h"
#include "tools/StatusNames.h"

namespace asiofuzz {

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input input(data, size);
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(AsioDevice());
        NTSTATUS status = session.Run();
        if (!NT_SUCCESS(status)) {
            return "the device did not start: " + usbaudio_sim::StatusText(status);
        }
        return RunSteps(input);
    }, AsioSystemOptions());
}

} // namespace asiofuzz

//
// AsioControlsCase.cpp: the asio harness's steps on the kept system's started device.
//
#include "AsioControlsCase.h"

#include "asio/AsioSteps.h"
#include "common/KeptSystem.h"

#include "tools/Session.h"

#include <host/Io.h>
#include <host/Object.h>
#include <host/Registry.h>

#include <cstdlib>
#include <memory>

namespace asiocontrolsfuzz {

namespace {

// The driver loaded and the device started; removed and unloaded at exit, before the system stops.
std::unique_ptr<usbaudio_sim::Session> g_session;
// The registry as the start left it: the device's ASIO settings among it.
std::string g_started;

void StartDevice()
{
    g_session = std::make_unique<usbaudio_sim::Session>(asiofuzz::AsioDevice());
    g_session->Run();
    g_started = host::registry::ToText();
    atexit([] { g_session.reset(); });
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input input(data, size);
    return fuzzcase::InKeptSystem([&] {
        const size_t kernelHandles = host::ob::HandleCount(nullptr);
        const size_t irps = host::io::OutstandingIrpCount();
        std::string answers;
        std::string failure = asiofuzz::RunSteps(input, &answers);
        fuzzcase::AddToReport(answers);
        if (failure.empty() && (host::ob::HandleCount(nullptr) != kernelHandles ||
                                host::io::OutstandingIrpCount() != irps)) {
            failure = "left open after the input: kernel handles " + std::to_string(kernelHandles) + " -> " +
                      std::to_string(host::ob::HandleCount(nullptr)) + ", requests " + std::to_string(irps) +
                      " -> " + std::to_string(host::io::OutstandingIrpCount());
        }
        if (!host::registry::Writes().empty() && host::registry::ToText() != g_started) {
            // Settings the device's next clients would start from: the device starts afresh.
            g_session.reset();
            g_session = std::make_unique<usbaudio_sim::Session>(asiofuzz::AsioDevice());
            g_session->Run();
        }
        return failure;
    }, host::SystemOptions(), StartDevice);
}

} // namespace asiocontrolsfuzz

//
// AsioControlsCase.cpp: the asio harness's steps on the kept system's started device.
//
#include "AsioControlsCase.h"

#include "asio/AsioSteps.h"
#include "common/KeptSystem.h"
#include "common/PluggedDevice.h"

#include "sim/asio/AsioHost.h"
#include "tools/Session.h"

#include "asio/AsioIoctl.h"
#include "usb/device/AsioStreamEntry.h"

#include <host/Io.h>
#include <host/Object.h>
#include <host/Registry.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace asiocontrolsfuzz {

namespace {

// The driver loaded and the device started; removed and unloaded at exit, before the system stops.
std::unique_ptr<usbaudio_sim::Session> g_session;
// The registry as the start and its first client left it, key by key (by upcased path, as
// host::registry::KeyTexts gives them): the device's ASIO settings among it.
std::map<std::u16string, std::string> g_started;
// The device's sample rate and sample type as a client first sees them.
ULONG g_rate = 0, g_sampleType = 0;

ULONG ReplyUlong(usbaudio_sim::AsioHost &host, ULONG code)
{
    std::vector<uint8_t> reply;
    ULONG value = 0;
    if (NT_SUCCESS(host.Control(code, nullptr, 0, 64, &reply)) && reply.size() >= sizeof(value)) {
        memcpy(&value, reply.data(), sizeof(value));
    }
    return value;
}

// Sets the ASIO settings to the start's through a client of its own, as a host would (its close
// stores the sample type).
void SetStartSettings()
{
    usbaudio_sim::AsioHost client("asiosettings.exe", false);
    if (NT_SUCCESS(client.Open())) {
        ULONG rate = g_rate, latency = ASIO_DEFAULT_LATENCY_INDEX, sampleType = g_sampleType;
        client.Control(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), 0);
        client.Control(IOCTL_ASIO_SET_LATENCY, &latency, sizeof(latency), 0);
        client.Control(IOCTL_ASIO_SET_SAMPLE_TYPE, &sampleType, sizeof(sampleType), 0);
    }
}

// The device started, its settings read by a first client and stored as they are (as a host's
// first use stores them), so that every input starts from settings a client can set back.
void StartSession()
{
    g_session = std::make_unique<usbaudio_sim::Session>(asiofuzz::AsioDevice());
    fuzzcase::KeepNoRecords(g_session->Device(), g_session->Port());
    g_session->Run();
}

void StartDevice()
{
    StartSession();
    {
        usbaudio_sim::AsioHost probe("asiosettings.exe", false);
        if (NT_SUCCESS(probe.Open())) {
            g_rate = ReplyUlong(probe, IOCTL_ASIO_GET_SAMPLE_RATE);
            g_sampleType = ReplyUlong(probe, IOCTL_ASIO_GET_SAMPLE_TYPES);
        }
    }
    SetStartSettings();
    g_started = host::registry::KeyTexts();
    atexit([] { g_session.reset(); });
}

// Whether every key the input wrote to is as the start left it.
bool WrittenKeysAsStarted()
{
    for (const host::registry::Write &write : host::registry::Writes()) {
        auto started = g_started.find(fuzzcase::Upcased(write.path));
        if (host::registry::KeyText(write.path) != (started != g_started.end() ? started->second : std::string())) {
            return false;
        }
    }
    return true;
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
        if (!WrittenKeysAsStarted()) {
            SetStartSettings();
            if (!WrittenKeysAsStarted()) {
                // Settings the device's next clients would start from and a client cannot set
                // back: the device starts afresh.
                g_session.reset();
                StartSession();
                SetStartSettings();
            }
        }
        return failure;
    }, asiofuzz::AsioSystemOptions(), StartDevice);
}

} // namespace asiocontrolsfuzz

//
// KsSteps.h: the kernel-streaming requests of one input, decoded from the fuzzer's bytes as
// KsCase.h describes them (the device choice, then at most 64 steps), and sent by a client to a
// started device's filters. The ks harness runs them on a fresh system per input; the ksrequests
// harness on filters it keeps open from input to input.
//
#pragma once

#include "common/FuzzCase.h"

#include "sim/ksclient/KsClient.h"
#include "sim/usb/Fixtures.h"

#include <string>
#include <vector>

namespace ksfuzz_case {

// The devices a run can pick: the class 1.0 headset, the family-A chip, the family-D chip, the
// class 2.0 DAC.
const std::vector<usbsim::Fixture> &Devices();

// The device the input picks (its first byte, used up when it picks one); the headset otherwise.
size_t DeviceFrom(fuzzcase::Input &in);

// Every topology and audio filter of the device on `pdo` (null: of every device), opened.
std::vector<HANDLE> OpenFilters(sim::ks::Client &client, PDEVICE_OBJECT pdo = nullptr);

// The steps of one input on the client's open filters and the pins and events they make.
class Steps {
public:
    Steps(sim::ks::Client &client, std::vector<HANDLE> filters, usbsim::SimUacDevice &device)
        : m_client(client), m_filters(std::move(filters)), m_device(device)
    {
    }

    // Runs the input's steps; empty while every answer is clear, else what went wrong.
    std::string Run(fuzzcase::Input &in);

    // The most virtual time the input's device changes (op 7) run, all together.
    void LimitTime(ULONG milliseconds) { m_timeLeft = milliseconds; }

    // Disables the events the steps enabled and closes the pins they created (a step may have
    // closed some already).
    void CloseAll();

    // One line per request sent: its kind, status and the answer's length and bytes (hashed).
    const std::string &Answers() const { return m_answers; }

private:
    std::string Step(fuzzcase::Input &in);
    HANDLE TargetFrom(fuzzcase::Input &in);
    HANDLE PinFrom(fuzzcase::Input &in);
    std::string Check(const char *what, ULONG flags, const sim::ks::Bytes &output, const sim::ks::Answer &answer);
    std::string Property(fuzzcase::Input &in);
    std::string EnableEvent(fuzzcase::Input &in);
    std::string DisableEvent(fuzzcase::Input &in);
    std::string CreatePin(fuzzcase::Input &in);
    void Note(const char *what, NTSTATUS status, const sim::ks::Bytes &value, ULONG bytes);

    sim::ks::Client &m_client;
    std::vector<HANDLE> m_filters;
    usbsim::SimUacDevice &m_device;
    std::vector<HANDLE> m_pins;
    std::vector<int> m_events;
    std::string m_answers;
    ULONG m_timeLeft = MAXULONG;
};

} // namespace ksfuzz_case

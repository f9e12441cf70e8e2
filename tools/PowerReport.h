//
// PowerReport.h: the device's power states under selective suspend, for the tool's report.
//
// With "SelectiveSuspendEnabled" set under the device's "Device Parameters" before the start, the
// driver offers an idle device to the USB stack every 5 s; the stack's callback puts it into D2,
// and the next request that reaches the driver's hooks (an ASIO open, a kernel-streaming create, a
// Plug and Play request) brings it back to D0. The recorder names the power states the device's
// port saw during each step of the run.
//
#pragma once

#include <wdm.h>

#include <host/Time.h>

#include <string>

namespace usbaudio_sim {

class Session;

// Before the start: the device's "Device Parameters" ask for selective suspend.
void EnableSelectiveSuspend(Session &session);

const char *PowerStateName(DEVICE_POWER_STATE state);

class PowerRecorder {
public:
    explicit PowerRecorder(Session &session) : m_session(session) {}

    // The states the port saw since the last step, under `step`.
    void Step(const std::string &step);

    // Leaves the device alone for `span` of virtual time, then records the step.
    void Idle(host::Ticks span);

    std::string Format() const;

private:
    Session &m_session;
    size_t m_seen = 0;
    std::string m_steps;
};

} // namespace usbaudio_sim

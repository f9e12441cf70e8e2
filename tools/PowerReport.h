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

#include "tools/Session.h"

#include "sim/usb/PnpDescription.h"

#include <host/Registry.h>
#include <host/Time.h>

#include <string>
#include <vector>

namespace usbaudio_sim {

// Before the start: the device's "Device Parameters" ask for selective suspend.
inline void EnableSelectiveSuspend(Session &session)
{
    host::registry::SetDword(usbsim::DeviceParametersKey(session.Description()), u"SelectiveSuspendEnabled", 1);
}

inline const char *PowerStateName(DEVICE_POWER_STATE state)
{
    switch (state) {
    case PowerDeviceD0: return "D0";
    case PowerDeviceD1: return "D1";
    case PowerDeviceD2: return "D2";
    case PowerDeviceD3: return "D3";
    default: return "?";
    }
}

class PowerRecorder {
public:
    explicit PowerRecorder(Session &session) : m_session(session) {}

    // The states the port saw since the last step, under `step`.
    void Step(const std::string &step)
    {
        std::vector<DEVICE_POWER_STATE> states = m_session.Port().PowerRequests();
        std::string seen;
        for (size_t i = m_seen; i < states.size(); i++) {
            seen += std::string(seen.empty() ? "" : ", ") + PowerStateName(states[i]);
        }
        m_seen = states.size();
        m_steps += "  " + step + ": " + (seen.empty() ? std::string("no change") : seen) + "\n";
    }

    // Leaves the device alone for `span` of virtual time, then records the step.
    void Idle(host::Ticks span)
    {
        LARGE_INTEGER interval;
        interval.QuadPart = -span;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        Step("after " + std::to_string(span / host::Seconds(1)) + " s of idle");
    }

    std::string Format() const
    {
        return "  selective suspend on (\"SelectiveSuspendEnabled\" = 1 under \"Device Parameters\"): " +
               std::to_string(m_session.Port().IdleRequests()) + " idle request(s), " +
               std::to_string(m_session.Port().IdleCallbacks()) + " callback(s) into D2\n" + m_steps;
    }

private:
    Session &m_session;
    size_t m_seen = 0;
    std::string m_steps;
};

} // namespace usbaudio_sim

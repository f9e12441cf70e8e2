//
// PowerReport.cpp: the device's power states under selective suspend, for the tool's report.
//
#include "tools/PowerReport.h"

#include "tools/Session.h"

#include "sim/usb/PnpDescription.h"

#include <host/Registry.h>
#include <host/Time.h>
#include <host/UsbPort.h>

#include <string>
#include <vector>

namespace usbaudio_sim {

// Writes the DWORD 1 under the device's "Device Parameters" key. The key is derived from the
// session's description, so this must run before the device starts.
void EnableSelectiveSuspend(Session &session)
{
    host::registry::SetDword(usbsim::DeviceParametersKey(session.Description()), u"SelectiveSuspendEnabled", 1);
}

const char *PowerStateName(DEVICE_POWER_STATE state)
{
    // Any state outside D0 to D3 prints as "?".
    switch (state) {
    case PowerDeviceD0: return "D0";
    case PowerDeviceD1: return "D1";
    case PowerDeviceD2: return "D2";
    case PowerDeviceD3: return "D3";
    default: return "?";
    }
}

void PowerRecorder::Step(const std::string &step)
{
    // PowerRequests holds every state the port has seen since the start. m_seen marks how many of
    // them earlier steps have already reported.
    std::vector<DEVICE_POWER_STATE> states = m_session.Port().PowerRequests();
    std::string seen;
    // Lists only the entries after m_seen. Example: if the port holds [D2, D0] and m_seen is 1,
    // this step reads "D0" and m_seen becomes 2. With no new entries the step reads "no change".
    for (size_t i = m_seen; i < states.size(); i++) {
        seen += std::string(seen.empty() ? "" : ", ") + PowerStateName(states[i]);
    }
    m_seen = states.size();
    m_steps += "  " + step + ": " + (seen.empty() ? std::string("no change") : seen) + "\n";
}

void PowerRecorder::Idle(host::Ticks span)
{
    LARGE_INTEGER interval;
    // A negative interval makes KeDelayExecutionThread wait for a relative span of time. That wait
    // is what lets the idle timer and the callback into D2 run before the step is recorded.
    interval.QuadPart = -span;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    // The span is printed in whole seconds, so integer division drops any fraction of a second.
    Step("after " + std::to_string(span / host::Seconds(1)) + " s of idle");
}

std::string PowerRecorder::Format() const
{
    // The idle-request and callback counts cover the whole run, not one step. The per-step lines
    // from m_steps follow them.
    return "  selective suspend on (\"SelectiveSuspendEnabled\" = 1 under \"Device Parameters\"): " +
           std::to_string(m_session.Port().IdleRequests()) + " idle request(s), " +
           std::to_string(m_session.Port().IdleCallbacks()) + " callback(s) into D2\n" + m_steps;
}

} // namespace usbaudio_sim

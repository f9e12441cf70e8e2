//
// KeptReplyCase.cpp: the adapter object's start, steps and stop on a device answering from the
// fuzzer's bytes, on the kept system.
//
#include "KeptReplyCase.h"

#include "common/KeptSystem.h"
#include "common/PluggedDevice.h"

#include "model/IBoolControl.h"
#include "model/ILevelControl.h"
#include "model/ITopoEntity.h"
#include "usb/device/AdapterCommon.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace fuzzcase {

namespace {

// Sets entity Node's level or switch on Channel as the topology filter's handlers do: Value in
// dB for a level (held at the ends of a LONG), "on" or "off" (or a number) for a switch.
void SetControl(PAUDIOFUNCTION adapter, ULONG node, ULONG channel, const char *value)
{
    ULONG count = adapter->GetEntityCount();
    ITopoEntity *entity = nullptr;
    if (count == 0 || !NT_SUCCESS(adapter->GetEntity(node % count, &entity))) {
        return;
    }
    const bool on = strcmp(value, "on") == 0, off = strcmp(value, "off") == 0;
    PLEVELCONTROL level = nullptr;
    PBOOLCONTROL control = nullptr;
    if (!on && !off && NT_SUCCESS(entity->QueryInterface(IID_ILevelControl, (PVOID *)&level))) {
        double dB = std::strtod(value, nullptr) * 65536.0;
        level->SetLevel(channel, LONG(std::fmax(std::fmin(dB, 2147483647.0), -2147483648.0)));
        level->Release();
    } else if (NT_SUCCESS(entity->QueryInterface(IID_IBoolControl, (PVOID *)&control))) {
        control->SetValue(channel, BYTE(on || (!off && std::strtod(value, nullptr) != 0)));
        control->Release();
    }
}

void PowerCycle(PAUDIOFUNCTION adapter)
{
    PADAPTERPOWERMANAGEMENT power = nullptr;
    if (!NT_SUCCESS(adapter->QueryInterface(IID_IAdapterPowerManagement, (PVOID *)&power))) {
        return;
    }
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    power->PowerChangeState(state);
    state.DeviceState = PowerDeviceD0;
    power->PowerChangeState(state);
    power->Release();
}

// The adapter object's start, steps and stop on a device of fixture plugged in for the run.
std::string RunAdapter(const usbsim::Fixture &fixture, Input &in, const ReplySteps &steps)
{
    std::unique_ptr<usbsim::SimUacDevice> model = fixture.Make();
    PluggedDevice plugged(*model);
    if (plugged.Fdo() == nullptr) {
        return std::string("no functional device object");
    }
    PAUDIOFUNCTION adapter = nullptr;
    if (NT_SUCCESS(NewAdapterCommon(&adapter))) {
        if (NT_SUCCESS(adapter->Init(nullptr, plugged.Fdo(), plugged.Pdo(), plugged.Pdo())) && NT_SUCCESS(adapter->Start())) {
            ReplyTarget target{*model,
                               [&](ULONG node, ULONG channel, const char *value) {
                                   SetControl(adapter, node, channel, value);
                               },
                               [&] { PowerCycle(adapter); }};
            RunReplySteps(target, in, steps);
        }
        adapter->Stop();
        adapter->Release();
    }
    return std::string();
}

} // namespace

ReplySteps LighterSteps(ReplySteps steps)
{
    steps.longStepLimit = 2;
    return steps;
}

std::string RunKeptReplyCase(const uint8_t *data, size_t size, const usbsim::Fixture &device,
                             const ReplySteps &steps)
{
    Input in(data, size);
    size_t replies = std::min<size_t>(in.Word(), in.Left());
    std::vector<uint8_t> replyBytes = in.Take(replies);
    ReplySource source(replyBytes.data(), replyBytes.size());
    const usbsim::Fixture fixture = WithReplies(device, source);
    // What every start leaves in the registry (the device's keys, its friendly name) is there
    // before the first input: an input that writes the same leaves nothing to put back.
    auto setup = [&] {
        Input none(nullptr, 0);
        RunAdapter(device, none, steps);
    };
    return InKeptSystem([&] { return RunAdapter(fixture, in, steps); }, host::SystemOptions(), setup);
}

} // namespace fuzzcase

//
// StartedDeviceTest: the driver started on a simulated device with its own audio function, and a
// client acting as the audio engine that opens the filters the start installed.
//
#pragma once

#include <support/KernelTest.h>

#include "tools/Session.h"

#include "sim/ksclient/KsClient.h"
#include "sim/usb/Fixtures.h"

#include <map>
#include <memory>
#include <string>

class StartedDeviceTest : public KernelTest
{
protected:
    void TearDown() override;

    // Loads, adds and starts the driver on the device; the status of the first step that failed.
    NTSTATUS Start(const usbsim::Fixture &fixture);

    // The `index`-th filter of the category (the last when there are fewer), opened once and
    // again after an output-type change re-installed it; null when there is none.
    HANDLE Filter(const GUID &category, size_t index = 0);

    std::unique_ptr<usbaudio_sim::Session> m_session;
    std::unique_ptr<sim::ks::Client> m_client;

private:
    std::map<std::u16string, HANDLE> m_open;
};

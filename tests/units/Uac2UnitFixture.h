//
// Uac2UnitFixture: class 2.0 units built on the simulated class 2.0 DAC.
//
// The DAC has its AudioControl interface at 0, clock source 41, feature unit 2 (mute on the
// master, volume on channels 1 and 2) and feature unit 5 with a vendor block. Until the driver
// has a class 2.0 function, the class 1.0 function is the units' owner and audio function.
//
#pragma once

#include "UnitFixture.h"

#include <functional>
#include <string>

namespace unit_test {

class Uac2UnitTest : public UnitTest {
protected:
    // Answering the identification string, so that the class 1.0 function serves it.
    usbsim::Fixture DeviceUnderTest() override
    {
        return usbsim::fixtures::IdentifiedTwin(usbsim::fixtures::Uac2Dac());
    }

    // The device state of one of the DAC's malformed twins, to apply to the device under test.
    static std::function<void(usbsim::SimUacDevice &)> Malformed(const std::string &name)
    {
        return usbsim::fixtures::MalformedByName(name).configure;
    }
};

} // namespace unit_test

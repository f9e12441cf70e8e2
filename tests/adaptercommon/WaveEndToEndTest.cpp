#include <support/KernelTest.h>

#include "tools/PlayRecord.h"
#include "tools/Session.h"

#include "sim/usb/Fixtures.h"

namespace fx = usbsim::fixtures;

namespace {

class WaveEndToEndTest : public KernelTest {};

TEST_F(WaveEndToEndTest, Experiment)
{
    usbaudio_sim::Session session(fx::Uac1Headset());
    ASSERT_EQ(session.Run(), STATUS_SUCCESS);
    usbaudio_sim::PlayRecordOptions options;
    options.play = usbaudio_sim::ToneClip(48000, 2, 16, 0.5);
    usbaudio_sim::PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
    printf("%s", usbaudio_sim::FormatPlayRecord(r, "tone", "none").c_str());
    for (const auto &record : session.Device().Log()) {
        printf("req %02x %02x %04x %04x\n", record.setup.bmRequestType, record.setup.bRequest, record.setup.wValue, record.setup.wIndex);
    }
}

} // namespace

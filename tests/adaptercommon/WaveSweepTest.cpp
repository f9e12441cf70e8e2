//
// Every allocation of a kernel-streaming render's life failed in turn, one phase at a time: the
// pin's creation with a format change, the run with a failed packet and its recovery, and the
// power-down and -up before the close. The phases before the swept one run without a failure;
// each run ends with the device removed, and the verifier and the leak report are checked as its
// system stops.
//
#include <support/KernelTest.h>

#include "tools/PlayRecord.h"
#include "tools/Session.h"

#include "sim/usb/Fixtures.h"

#include <host/Pool.h>

#include <memory>

namespace fx = usbsim::fixtures;

namespace {

enum class Phase { OpenAndFormat, RunAndRecover, PowerAndClose };

struct SweepRow {
    const char *name;
    std::function<usbsim::Fixture()> fixture;
    uint8_t renderEndpoint;
    Phase phase;
};

void PrintTo(const SweepRow &row, std::ostream *os)
{
    *os << row.name;
}

class WaveSweepTest : public KernelTest, public ::testing::WithParamInterface<SweepRow> {
protected:
    void TearDown() override
    {
        End();
        KernelTest::TearDown();
    }

    void StartDevice()
    {
        m_session = std::make_unique<usbaudio_sim::Session>(GetParam().fixture());
        ASSERT_EQ(m_session->Run(), STATUS_SUCCESS);
        m_client = std::make_unique<sim::ks::Client>();
    }

    // The render pin at 48 kHz, 16 bits; false when a failure refused it.
    bool Open()
    {
        m_opened = usbaudio_sim::OpenWavePin(*m_client, KSCATEGORY_RENDER, usbaudio_sim::ToneClip(48000, 2, 16, 0),
                                             true);
        return m_opened.pin != nullptr;
    }

    // A format change in STOP: 24 bits, then 16 again. Refused or taken, the pin stays usable.
    void ChangeFormat()
    {
        const sim::ks::Bytes setFormat =
            sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET);
        for (USHORT bits : {24, 16}) {
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE agreed;
            if (!NT_SUCCESS(usbaudio_sim::IntersectFormat(*m_client, m_opened.filter,
                                                          usbaudio_sim::ToneClip(48000, 2, bits, 0), false, &agreed))) {
                continue;
            }
            sim::ks::Bytes bytes(sizeof(agreed));
            memcpy(bytes.data(), &agreed, sizeof(agreed));
            m_client->Set(m_opened.pin, setFormat, bytes);
        }
    }

    // 150 ms of a tone; 30 ms in, one packet of the render endpoint fails and the stream
    // recovers.
    void Play()
    {
        usbaudio_sim::AudioClip tone = usbaudio_sim::ToneClip(48000, 2, 16, 0.15);
        sim::ks::DuplexOptions options;
        options.length = host::Milliseconds(80);
        bool injected = false;
        options.onWake = [&](const sim::ks::DuplexProgress &progress) {
            if (!injected && progress.elapsed >= host::Milliseconds(30)) {
                injected = true;
                usbsim::SimUacDevice &device = m_session->Device();
                device.AddIsoFault(GetParam().renderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC},
                                   device.IsoPacketCount(GetParam().renderEndpoint) + 1);
            }
        };
        m_client->Duplex(m_opened.pin, tone.data, nullptr, nullptr, options);
    }

    void PowerCycle()
    {
        m_session->Pnp().SetDevicePower(m_session->Pdo(), PowerDeviceD3);
        m_session->Pnp().SetDevicePower(m_session->Pdo(), PowerDeviceD0);
    }

    // Closes what is open and removes the device. The client's process closes its handles as it
    // exits: those a failed power-up's removal closed already are no longer among them.
    void End()
    {
        m_opened = {};
        m_client.reset();
        if (m_session) {
            m_session->Remove();
        }
        m_session.reset();
    }

    std::unique_ptr<usbaudio_sim::Session> m_session;
    std::unique_ptr<sim::ks::Client> m_client;
    usbaudio_sim::OpenedPin m_opened;
};

TEST_P(WaveSweepTest, EveryAllocationFailureOfThePhaseIsSurvived)
{
    const Phase phase = GetParam().phase;
    auto prepare = [&] {
        StartDevice();
        if (phase == Phase::OpenAndFormat) {
            return;
        }
        ASSERT_TRUE(Open());
        ChangeFormat();
        if (phase == Phase::PowerAndClose) {
            Play();
        }
    };
    int runs = SweepAllocationFailures(prepare, [&](int run) {
        SCOPED_TRACE(testing::Message() << "allocation " << run << " fails");
        switch (phase) {
        case Phase::OpenAndFormat:
            if (Open()) {
                ChangeFormat();
            }
            break;
        case Phase::RunAndRecover:
            Play();
            break;
        case Phase::PowerAndClose:
            PowerCycle();
            break;
        }
        End();
    });
    // The phase allocates: at least one run failed an allocation.
    EXPECT_GT(runs, 1);
}

const SweepRow kSweepRows[] = {
    {"OpenAndFormat", [] { return fx::Uac1Headset(); }, 0x01, Phase::OpenAndFormat},
    {"Uac1RunAndRecover", [] { return fx::Uac1Headset(); }, 0x01, Phase::RunAndRecover},
    {"Uac2RunAndRecover", [] { return fx::Uac2Dac(); }, 0x01, Phase::RunAndRecover},
    {"PowerAndClose", [] { return fx::Uac1Headset(); }, 0x01, Phase::PowerAndClose},
};

INSTANTIATE_TEST_SUITE_P(Phases, WaveSweepTest, ::testing::ValuesIn(kSweepRows),
                         [](const ::testing::TestParamInfo<SweepRow> &info) { return info.param.name; });

} // namespace

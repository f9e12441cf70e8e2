//
// The fixture of the kernel-streaming tests: the started fake adapter with a fake topology
// subdevice and a fake wave subdevice, physically connected, both filters open in a client.
//
#pragma once

#include "FakeMiniports.h"
#include "StartedAdapter.h"

#include "sim/ksclient/KsClient.h"

#include <cstring>
#include <memory>

// Copies sizeof(T) bytes from the answer's value at the given offset with memcpy, so reads at
// unaligned places in a serialised KS list (such as 8 + 32) are fine. The caller must make sure
// offset + sizeof(T) lies inside value, because nothing here checks it.
template <class T>
T ValueAs(const sim::ks::Answer &answer, size_t offset = 0)
{
    T value;
    memcpy(&value, answer.value.data() + offset, sizeof(T));
    return value;
}

class KernelStreaming : public StartedAdapter {
protected:
    // The order matters. ResetKs runs before the miniports are created, so their alive counters
    // start from zero. The physical connection (wave bridge pin to topology pin 0) needs both
    // ports registered. The seeded category names must exist before clients ask for pin and node
    // names.
    void SetUp() override
    {
        StartedAdapter::SetUp();
        fake::ResetKs();
        m_topology = RegisterFake(fake::CreateKsTopology, CLSID_PortTopology, u"KsTopo");
        m_wave = RegisterFake(fake::CreateKsWave, CLSID_PortWaveCyclic, u"KsWave");
        ASSERT_EQ(STATUS_SUCCESS, PcRegisterPhysicalConnection(m_fdo, m_wave, fake::kBridgePin, m_topology, 0));
        host::portcls::SeedMediaCategoryName(KSNODETYPE_HEADPHONES, u"Headphones");
        host::portcls::SeedMediaCategoryName(KSAUDFNAME_BASS, u"Bass");
        m_client = std::make_unique<sim::ks::Client>();
        m_topologyFilter = m_client->Open(LinkOf(u"KsTopo"));
        m_waveFilter = m_client->Open(LinkOf(u"KsWave"));
        ASSERT_NE(nullptr, m_topologyFilter);
        ASSERT_NE(nullptr, m_waveFilter);
    }

    // The client is reset first so its handles close before the ports lose their last test
    // reference. Once the adapter is torn down, no fake stream, wave miniport or topology miniport
    // may still be alive.
    void TearDown() override
    {
        m_client.reset();
        if (m_topology) {
            m_topology->Release();
            m_wave->Release();
        }
        StartedAdapter::TearDown();
        EXPECT_EQ(0, fake::Ks().streams);
        EXPECT_EQ(0, fake::Ks().waveMiniports);
        EXPECT_EQ(0, fake::Ks().topologyMiniports);
    }

    // Creates the miniport and the port, initialises the port with the miniport and registers it
    // under name. The local miniport reference is then dropped and the port keeps its own.
    // Failures are EXPECTs, so a bad step is reported and the rest still runs. The returned port
    // carries a reference the caller must release.
    PPORT RegisterFake(PFNCREATEINSTANCE create, REFCLSID portClass, const std::u16string &name)
    {
        PUNKNOWN miniport = nullptr;
        PPORT port = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, create(&miniport, GUID_NULL, nullptr, NonPagedPoolNx));
        EXPECT_EQ(STATUS_SUCCESS, PcNewPort(&port, portClass));
        EXPECT_EQ(STATUS_SUCCESS, port->Init(m_fdo, nullptr, miniport, nullptr, nullptr));
        EXPECT_EQ(STATUS_SUCCESS, Register(name, port));
        miniport->Release();
        return port;
    }

    // Returns the symbolic link of the first enabled KSCATEGORY_AUDIO interface whose reference
    // string matches. If none matches it returns an empty string, which a later Open cannot use.
    static std::u16string LinkOf(const std::u16string &reference)
    {
        for (const auto &info : host::io::Interfaces()) {
            if (info.enabled && info.referenceString == reference && IsEqualGUID(info.interfaceClass, KSCATEGORY_AUDIO)) {
                return info.symbolicLink;
            }
        }
        return u"";
    }

    // Opens the render pin for writing with 2-channel, 16-bit, 48 kHz PCM. status is optional and
    // receives the create status.
    HANDLE CreateRenderPin(NTSTATUS *status = nullptr)
    {
        return m_client->CreatePin(m_waveFilter, sim::ks::PinConnect(fake::kRenderPin, sim::ks::WaveFormat(2, 16, 48000)),
                                   GENERIC_WRITE, status);
    }

    PPORT m_topology = nullptr;
    PPORT m_wave = nullptr;
    std::unique_ptr<sim::ks::Client> m_client;
    HANDLE m_topologyFilter = nullptr;
    HANDLE m_waveFilter = nullptr;
};

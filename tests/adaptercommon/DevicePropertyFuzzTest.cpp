//
// Malformed and mutated property requests through kernel streaming to the filters the driver
// installs for simulated devices: the topology filter and the wave filters' private properties.
// Every answer is clear, no byte outside the caller's buffers changes, nothing is left behind,
// and the filters still answer well-formed requests afterwards.
//
#include "StartedDeviceTest.h"

#include "support/KsPropertyFuzz.h"

#include "ks/TopologyGuids.h"
#include "model/EngineInfo.h"
#include "sim/ksclient/KsClient.h"
#include "sim/ksclient/TopologyReader.h"
#include "sim/usb/Fixtures.h"

#include <host/Pool.h>

#include <ksmedia.h>

#include <cstring>

namespace fx = usbsim::fixtures;

namespace {

class DevicePropertyFuzzTest : public StartedDeviceTest
{
protected:
    static sim::ks::Bytes Extensible(ULONG channels, ULONG rate, USHORT bits, ULONG mask)
    {
        WAVEFORMATEXTENSIBLE format = {};
        format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format.Format.nChannels = USHORT(channels);
        format.Format.nSamplesPerSec = rate;
        format.Format.wBitsPerSample = bits;
        format.Format.nBlockAlign = USHORT(channels * bits / 8);
        format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
        format.Format.cbSize = sizeof(format) - sizeof(WAVEFORMATEX);
        format.Samples.wValidBitsPerSample = bits;
        format.dwChannelMask = mask;
        format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        sim::ks::Bytes bytes(sizeof(format));
        memcpy(bytes.data(), &format, sizeof(format));
        return bytes;
    }

};

//
// The two private properties of each wave filter: the engine's feature record (GET, 32 bytes)
// and whether the engine lists a format (SET, a 40-byte WAVEFORMATEXTENSIBLE).
//
TEST_F(DevicePropertyFuzzTest, TheWaveFiltersPrivatePropertiesRefuseMalformedBuffers)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);

    struct WaveFilter {
        const GUID *category;
        sim::ks::Bytes listed, unlisted;
    } filters[] = {
        {&KSCATEGORY_RENDER, Extensible(2, 48000, 16, 0x3), Extensible(2, 96000, 16, 0x3)},
        {&KSCATEGORY_CAPTURE, Extensible(1, 48000, 16, 0x4), Extensible(2, 48000, 16, 0x3)},
    };
    const sim::ks::Bytes noise(64, 0xFF);
    auto cut = [](sim::ks::Bytes bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };

    const ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, B = KSPROPERTY_TYPE_BASICSUPPORT;
    const ULONG info = KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO, format = KSPROPERTY_DRIVERPRIVATE_FORMAT_SUPPORTED;
    for (const WaveFilter &f : filters) {
        HANDLE filter = Filter(*f.category);
        ASSERT_NE(filter, nullptr);
        struct Case {
            const char *name;
            ULONG id, flags;
            size_t instance;           // bytes after the KSPROPERTY; odd ones included
            size_t header;             // the KSPROPERTY cut to this size (0: whole)
            sim::ks::Bytes value;      // its size is the value buffer's
            NTSTATUS status;
            ULONG bytes;               // returned: a SET returns its value size
        } cases[] = {
            {"record", info, G, 0, 0, sim::ks::Bytes(32), STATUS_SUCCESS, 32},
            {"record, larger buffer", info, G, 0, 0, sim::ks::Bytes(64), STATUS_SUCCESS, 32},
            {"record, odd instance", info, G, 3, 0, sim::ks::Bytes(32), STATUS_SUCCESS, 32},
            {"record, one short", info, G, 0, 0, sim::ks::Bytes(31), STATUS_INVALID_DEVICE_REQUEST, 0},
            {"record, no buffer", info, G, 0, 0, {}, STATUS_INVALID_DEVICE_REQUEST, 0},
            {"record, set", info, S, 0, 0, sim::ks::Bytes(32), STATUS_INVALID_DEVICE_REQUEST, 0},
            {"record, get and set", info, G | S, 0, 0, sim::ks::Bytes(32), STATUS_INVALID_PARAMETER, 0},
            {"record, header cut", info, G, 0, 20, sim::ks::Bytes(32), STATUS_INVALID_PARAMETER, 0},
            {"listed format", format, S, 0, 0, f.listed, STATUS_SUCCESS, 40},
            {"listed format, larger buffer", format, S, 0, 0, cut(f.listed, 41), STATUS_SUCCESS, 41},
            {"listed format, odd instance", format, S, 5, 0, f.listed, STATUS_SUCCESS, 40},
            {"format one short", format, S, 0, 0, cut(f.listed, 39), STATUS_INVALID_PARAMETER, 0},
            {"format, no buffer", format, S, 0, 0, {}, STATUS_INVALID_PARAMETER, 0},
            {"unlisted format", format, S, 0, 0, f.unlisted, STATUS_INVALID_PARAMETER, 0},
            {"noise", format, S, 0, 0, noise, STATUS_INVALID_PARAMETER, 0},
            {"format, get", format, G, 0, 0, f.listed, STATUS_INVALID_DEVICE_REQUEST, 0},
            // Basic support of an item that serves none is answered by the port: access only.
            {"format, basic support", format, B, 0, 0, sim::ks::Bytes(40), STATUS_SUCCESS, 40},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            sim::ks::Bytes input = sim::ks::Property(KSPROPSETID_DriverPrivate, c.id, c.flags);
            input.resize(input.size() + c.instance, 0xA5);
            if (c.header) {
                input.resize(c.header);
            }
            sim::ks::Answer answer = m_client->Raw(filter, IOCTL_KS_PROPERTY, input, c.value);
            EXPECT_TRUE(answer.guardsIntact);
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.bytes, c.bytes);
        }
    }
}

//
// Seeded mutations of requests to every filter of the device, started by the driver's own
// function. PROPERTY_FUZZ_SEED and PROPERTY_FUZZ_STEPS give a longer run (ctest -L soak).
//
class DevicePropertyFuzzRun : public DevicePropertyFuzzTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(DevicePropertyFuzzRun, MutatedRequestsToEveryFilterGetClearAnswers)
{
    const std::string name = GetParam();
    ASSERT_EQ(Start(name == "headset" ? fx::Uac1Headset() : fx::Uac1MixSel71()), STATUS_SUCCESS);

    // The items each node of the topology filter serves, by its type; the pins' and the filters'.
    using ksfuzz::Target;
    const int topology = 0, render = 1, capture = 2;
    sim::ks::TopologyView view;
    ASSERT_EQ(sim::ks::ReadTopology(*m_client, Filter(KSCATEGORY_TOPOLOGY), &view), STATUS_SUCCESS);
    ksfuzz::Space space;
    for (ULONG node = 0; node < view.nodes.size(); node++) {
        const GUID &type = view.nodes[node].type;
        std::vector<std::pair<const GUID *, ULONG>> served;
        if (IsEqualGUID(type, KSNODETYPE_VOLUME)) {
            served = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL},
                      {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_LEVEL_WITH_EVENT}};
        } else if (IsEqualGUID(type, KSNODETYPE_TONE)) {
            served = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS},
                      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID},
                      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE}};
        } else if (IsEqualGUID(type, KSNODETYPE_MUTE)) {
            served = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE}};
        } else if (IsEqualGUID(type, KSNODETYPE_AGC)) {
            served = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC}};
        } else if (IsEqualGUID(type, KSNODETYPE_LOUDNESS)) {
            served = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS}};
        } else if (IsEqualGUID(type, KSNODETYPE_MUX)) {
            served = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE}};
        } else if (IsEqualGUID(type, KSNODETYPE_DEV_SPECIFIC)) {
            served = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC},
                      {&KSPROPSETID_NodeClass, KSPROPERTY_NODECLASS_CLASS},
                      {&KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_VALUES},
                      {&KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_CURRENT}};
        }
        for (const auto &[set, id] : served) {
            space.items.push_back({set, id, Target::Node, node, topology});
        }
        space.nodes.push_back(node);
    }
    for (ULONG pin = 0; pin < view.pins.size(); pin++) {
        space.pins.push_back(pin);
    }
    ASSERT_FALSE(space.items.empty());
    const ksfuzz::Item others[] = {
        {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, Target::Pin, 0xFFFFFFFF, topology},
        {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, Target::Pin, 0xFFFFFFFF, topology},
        {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_JACKS, Target::Pin, 0xFFFFFFFF, topology},
        {&KSPROPSETID_PinFeatureRecord, KSPROPERTY_PINFEATURERECORD_ENGINE_INFO, Target::Pin, 0xFFFFFFFF, topology},
        {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_VERSION, Target::Filter, 0xFFFFFFFF, topology},
    };
    // The pins' items as often as the nodes'; the wave filters' two properties as often again.
    for (size_t i = 0, n = space.items.size(); i < n; i++) {
        space.items.push_back(others[i % SIZEOF_ARRAY(others)]);
    }
    for (size_t i = 0, n = space.items.size() / 2; i < n; i++) {
        space.items.push_back({&KSPROPSETID_DriverPrivate,
                               ULONG(i % 2 ? KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO : KSPROPERTY_DRIVERPRIVATE_FORMAT_SUPPORTED),
                               Target::Filter, 0xFFFFFFFF, i % 4 < 2 ? render : capture});
    }
    space.otherSets = {&KSPROPSETID_Audio,     &KSPROPSETID_Jack,      &KSPROPSETID_DriverPrivate,
                       &KSPROPSETID_EffectNode, &KSPROPSETID_ParamNode, &KSPROPSETID_NodeEnable,
                       &KSPROPSETID_OutputType, &KSPROPSETID_NodeClass};
    space.nodes.push_back(ULONG(view.nodes.size()));
    space.pins.push_back(ULONG(view.pins.size()));
    // Levels and switches, values records, jack lists of one to five, feature records, formats.
    space.neededSizes = {1, 4, 8, 16, 24, 32, 36, 40, 48, 56, 64, 72, 80, 88, 92, 120, 148};

    const uint32_t seed = ksfuzz::SeedFromEnvironment(name == "headset" ? 0x5EED0101 : 0x5EED0171);
    const int steps = ksfuzz::StepsFromEnvironment(1500);
    ksfuzz::Mutator mutator(seed, space);
    const GUID *categories[] = {&KSCATEGORY_TOPOLOGY, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE};
    for (int step = 0; step < steps && !HasFailure(); step++) {
        ksfuzz::Request request = mutator.Next();
        // Now and then to a filter that does not serve it.
        int filterIndex = mutator.Pick(8) ? request.item.filter : int(mutator.Pick(SIZEOF_ARRAY(categories)));
        HANDLE filter = Filter(*categories[filterIndex], mutator.Pick(2));
        ASSERT_NE(filter, nullptr) << "seed " << seed << " step " << step;
        sim::ks::Answer answer = m_client->Raw(filter, IOCTL_KS_PROPERTY, request.input, request.output);
        if (filterIndex == topology && (request.flags & KSPROPERTY_TYPE_SET)) {
            // An output-type change re-installs a wave filter: the client closes it first.
            Settle();
        }
        std::string why = ksfuzz::Unclear(request, answer);
        EXPECT_TRUE(why.empty()) << "seed " << seed << " step " << step << ": " << why;
    }
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("Temp")).liveBlocks, 0u);

    // Well-formed requests still answer.
    sim::ks::Answer version = m_client->Get(
        Filter(KSCATEGORY_TOPOLOGY),
        sim::ks::Property(KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_VERSION, KSPROPERTY_TYPE_GET),
        sizeof(ULONG));
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    ULONG value = 0;
    memcpy(&value, version.value.data(), sizeof(value));
    EXPECT_EQ(value, 0x00030000u);
    for (const GUID *category : {&KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}) {
        sim::ks::Answer info = m_client->Get(
            Filter(*category, 0),
            sim::ks::Property(KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO, KSPROPERTY_TYPE_GET),
            sizeof(EngineInfo));
        EXPECT_EQ(info.status, STATUS_SUCCESS);
        EXPECT_EQ(info.bytes, sizeof(EngineInfo));
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DevicePropertyFuzzRun, ::testing::Values("headset", "seven_one"));

} // namespace

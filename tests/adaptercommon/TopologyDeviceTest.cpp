//
// The topology filter of the driver's own audio function on simulated devices, as the audio
// engine uses it: every control is read in two steps, got and set per channel, and each set
// reaches the device as its class request and the saved values; the jacks, the interface
// version, the pins' feature records, the selector and the output type as the device has them.
//
#include "StartedDeviceTest.h"

#include "ks/TopologyGuids.h"
#include "model/EngineInfo.h"
#include "model/TerminalCategory.h"
#include "sim/ksclient/KsClient.h"
#include "sim/usb/Fixtures.h"
#include "tools/WaveFilterView.h"

#include <host/Registry.h>

#include <ksmedia.h>
#include <usbaudio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace fx = usbsim::fixtures;

namespace {

// One control node as the device has it: the node's property, the unit and control selector
// behind it, its wire channels in the order of the property's channels, and the saved value's
// name without the channel (none: the node keeps its value to itself).
struct ControlRow {
    ULONG node;
    ULONG id;
    uint8_t unit;          // 0: a software node, which asks nothing of the device
    uint8_t selector;
    std::vector<uint8_t> wireChannels;
    std::string valueName;
};

struct JackRow {
    ULONG pin;
    ULONG channelMapping;
    ULONG colour;
    bool connected;
};

class TopologyDeviceTest : public StartedDeviceTest
{
protected:
    NTSTATUS Start(const usbsim::Fixture &fixture)
    {
        NTSTATUS status = StartedDeviceTest::Start(fixture);
        // The status thread's first reads of every unit are over before the test counts requests.
        Settle();
        m_filter = Filter(KSCATEGORY_TOPOLOGY);
        return status;
    }

    // What reached the device and the registry from here on.
    void Mark()
    {
        m_urbs = m_session->Port().Controller().Log().size();
        m_writes = host::registry::Writes().size();
    }

    std::vector<host::usb::UrbRecord> ClassRequestsSinceMark() const
    {
        std::vector<host::usb::UrbRecord> requests;
        std::vector<host::usb::UrbRecord> log = m_session->Port().Controller().Log();
        for (size_t i = m_urbs; i < log.size(); i++) {
            if (log[i].setup && log[i].setup->Type() == 1) {
                requests.push_back(log[i]);
            }
        }
        return requests;
    }

    std::vector<host::registry::Write> SettingsSinceMark() const
    {
        std::vector<host::registry::Write> settings;
        std::vector<host::registry::Write> writes = host::registry::Writes();
        for (size_t i = m_writes; i < writes.size(); i++) {
            if (writes[i].path.find(u"\\Settings") != std::u16string::npos) {
                settings.push_back(writes[i]);
            }
        }
        return settings;
    }

    static sim::ks::Bytes Channel(ULONG id, ULONG flags, ULONG node, ULONG channel, const GUID &set = KSPROPSETID_Audio)
    {
        sim::ks::Bytes property = sim::ks::NodeProperty(set, id, flags, node);
        const ULONG instance[2] = {channel, 0};
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(instance);
        property.insert(property.end(), bytes, bytes + sizeof(instance));
        return property;
    }

    static sim::ks::Bytes UlongBytes(ULONG value)
    {
        sim::ks::Bytes bytes(sizeof(value));
        memcpy(bytes.data(), &value, sizeof(value));
        return bytes;
    }

    static ULONG UlongOf(const sim::ks::Answer &answer, size_t offset = 0)
    {
        ULONG value = 0;
        if (answer.value.size() >= offset + sizeof(ULONG)) {
            memcpy(&value, answer.value.data() + offset, sizeof(value));
        }
        return value;
    }

    NTSTATUS SetNode(ULONG node, ULONG id, ULONG channel, ULONG value, const GUID &set = KSPROPSETID_Audio)
    {
        return m_client->Set(m_filter, Channel(id, KSPROPERTY_TYPE_SET, node, channel, set), UlongBytes(value)).status;
    }

    sim::ks::Answer GetNode(ULONG node, ULONG id, ULONG channel)
    {
        return m_client->Get(m_filter, Channel(id, KSPROPERTY_TYPE_GET, node, channel), sizeof(ULONG));
    }

    std::vector<std::string> SubdeviceNames() const
    {
        std::vector<std::string> names;
        for (const std::u16string &name : host::portcls::Subdevices(m_session->Fdo())) {
            names.emplace_back(name.begin(), name.end());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every row: basic support in two steps; per channel a new value set, its one class request
    // with the value on the wire, the device's control holding it, the saved value, and a GET
    // that answers it.
    void CheckControls(const std::vector<ControlRow> &rows)
    {
        const uint8_t control = m_session->Device().AudioControlInterface();
        for (const ControlRow &row : rows) {
            SCOPED_TRACE("node " + std::to_string(row.node) + " id " + std::to_string(row.id));
            const bool level = row.id != KSPROPERTY_AUDIO_MUTE && row.id != KSPROPERTY_AUDIO_AGC &&
                               row.id != KSPROPERTY_AUDIO_LOUDNESS;
            const ULONG channels = ULONG(std::max<size_t>(row.wireChannels.size(), 1));

            sim::ks::Answer support = m_client->BasicSupport(
                m_filter, sim::ks::NodeProperty(KSPROPSETID_Audio, row.id, KSPROPERTY_TYPE_BASICSUPPORT, row.node));
            ASSERT_EQ(support.status, STATUS_SUCCESS);
            EXPECT_EQ(support.bytes, 56 + 16 * channels);
            EXPECT_EQ(UlongOf(support, 4), 56 + 16 * channels);
            EXPECT_EQ(UlongOf(support, 24), ULONG(level ? VT_I4 : VT_BOOL));
            EXPECT_EQ(UlongOf(support, 48), channels);

            for (ULONG channel = 0; channel < channels; channel++) {
                sim::ks::Answer before = GetNode(row.node, row.id, channel);
                ASSERT_EQ(before.status, STATUS_SUCCESS) << channel;
                // A level moves 2 dB plus 1 dB per channel (tone controls step by 1 dB); a switch flips.
                LONG value = level ? LONG(UlongOf(before)) - LONG((2 + channel) << 16) : !UlongOf(before);
                if (level && value < LONG(UlongOf(support, 64 + 16 * channel) /* minimum */)) {
                    value = LONG(UlongOf(before)) + LONG((2 + channel) << 16);
                }

                Mark();
                ASSERT_EQ(SetNode(row.node, row.id, channel, ULONG(value)), STATUS_SUCCESS) << channel;
                std::vector<host::usb::UrbRecord> requests = ClassRequestsSinceMark();
                if (row.unit == 0) {
                    EXPECT_TRUE(requests.empty()) << channel;
                } else {
                    const uint8_t wire = row.wireChannels.empty() ? 0 : row.wireChannels[channel];
                    ASSERT_EQ(requests.size(), 1u) << channel;
                    const host::usb::SetupPacket &setup = *requests[0].setup;
                    EXPECT_EQ(setup.bmRequestType, 0x21);
                    EXPECT_EQ(setup.bRequest, USB_AUDIO_REQUEST_SET_CUR);
                    EXPECT_EQ(setup.wValue, uint16_t(row.selector << 8 | wire));
                    EXPECT_EQ(setup.wIndex, uint16_t(row.unit << 8 | control));
                    // Volume in 1/256 dB on two bytes, tone in 1/4 dB on one, a switch on one.
                    int32_t expected = row.id == KSPROPERTY_AUDIO_VOLUMELEVEL ? value / 256
                                       : level                                 ? value / 16384
                                                                               : value;
                    EXPECT_EQ(m_session->Device().Cell(row.unit, row.selector, wire).cur, expected);
                }

                std::vector<host::registry::Write> settings = SettingsSinceMark();
                if (row.valueName.empty()) {
                    EXPECT_TRUE(settings.empty()) << channel;
                } else {
                    ASSERT_EQ(settings.size(), 1u) << channel;
                    EXPECT_EQ(std::string(settings[0].name.begin(), settings[0].name.end()),
                              row.valueName + std::to_string(channel));
                    ASSERT_GE(settings[0].data.size(), 1u);
                    LONG saved = 0;
                    memcpy(&saved, settings[0].data.data(), std::min<size_t>(settings[0].data.size(), sizeof(saved)));
                    EXPECT_EQ(saved, value);
                }

                sim::ks::Answer after = GetNode(row.node, row.id, channel);
                ASSERT_EQ(after.status, STATUS_SUCCESS);
                EXPECT_EQ(LONG(UlongOf(after)), value);
            }
        }
    }

    // Each pin's jacks in the three forms: the descriptions, the capabilities, the private copy.
    void CheckJacks(ULONG pinCount, const std::vector<JackRow> &rows)
    {
        for (ULONG pin = 0; pin < pinCount; pin++) {
            SCOPED_TRACE("pin " + std::to_string(pin));
            std::vector<JackRow> expected;
            for (const JackRow &row : rows) {
                if (row.pin == pin) {
                    expected.push_back(row);
                }
            }
            sim::ks::Answer jacks = m_client->GetSized(
                m_filter, sim::ks::PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, pin));
            sim::ks::Answer jacks2 = m_client->GetSized(
                m_filter, sim::ks::PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET, pin));
            sim::ks::Answer own = m_client->GetSized(
                m_filter, sim::ks::PinProperty(KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_JACKS,
                                               KSPROPERTY_TYPE_GET, pin));
            if (expected.empty()) {
                EXPECT_NE(jacks.status, STATUS_SUCCESS);
                EXPECT_NE(jacks2.status, STATUS_SUCCESS);
                EXPECT_NE(own.status, STATUS_SUCCESS);
                continue;
            }
            const ULONG count = ULONG(expected.size());
            ASSERT_EQ(jacks.status, STATUS_SUCCESS);
            ASSERT_EQ(jacks.bytes, sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSJACK_DESCRIPTION));
            EXPECT_EQ(UlongOf(jacks, 0), jacks.bytes);
            EXPECT_EQ(UlongOf(jacks, 4), count);
            const KSJACK_DESCRIPTION *description =
                reinterpret_cast<const KSJACK_DESCRIPTION *>(jacks.value.data() + sizeof(KSMULTIPLE_ITEM));
            for (ULONG i = 0; i < count; i++) {
                EXPECT_EQ(description[i].ChannelMapping, expected[i].channelMapping) << i;
                EXPECT_EQ(description[i].Color, expected[i].colour) << i;
                EXPECT_EQ(description[i].IsConnected != 0, expected[i].connected) << i;
            }

            ASSERT_EQ(jacks2.status, STATUS_SUCCESS);
            ASSERT_EQ(jacks2.bytes, sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSJACK_DESCRIPTION2));
            EXPECT_EQ(UlongOf(jacks2, 4), count);
            for (ULONG i = 0; i < count; i++) {
                EXPECT_EQ(UlongOf(jacks2, 8 + 8 * i), 0u) << i;
                EXPECT_EQ(UlongOf(jacks2, 12 + 8 * i), ULONG(JACKDESC2_PRESENCE_DETECT_CAPABILITY)) << i;
            }

            ASSERT_EQ(own.status, STATUS_SUCCESS);
            EXPECT_EQ(sim::ks::Bytes(own.value.begin(), own.value.begin() + own.bytes),
                      sim::ks::Bytes(jacks.value.begin(), jacks.value.begin() + jacks.bytes));
        }
    }

    HANDLE m_filter = nullptr;
    size_t m_urbs = 0, m_writes = 0;
};

const uint8_t kMute = USB_AUDIO_FU_MUTE_CONTROL, kVolume = USB_AUDIO_FU_VOLUME_CONTROL,
              kBass = USB_AUDIO_FU_BASS_CONTROL, kMid = USB_AUDIO_FU_MID_CONTROL,
              kTreble = USB_AUDIO_FU_TREBLE_CONTROL, kAgc = USB_AUDIO_FU_AUTOMATIC_GAIN_CONTROL,
              kLoudness = USB_AUDIO_FU_LOUDNESS_CONTROL;

TEST_F(TopologyDeviceTest, TheHeadsetsControlsJacksAndVersionAsTheEngineUsesThem)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);

    // Render: stream 1 -> feature unit 2 (mute, volume on 1 and 2) -> headphones 3; capture:
    // microphone 4 -> feature unit 5 (mute, volume, AGC, loudness) -> stream 6.
    CheckControls({
        {0, KSPROPERTY_AUDIO_LOUDNESS, 5, kLoudness, {}, "Unit08_ 0_"},
        {1, KSPROPERTY_AUDIO_AGC, 5, kAgc, {}, "Unit07_ 0_"},
        {2, KSPROPERTY_AUDIO_VOLUMELEVEL, 5, kVolume, {0}, "Unit06_ 0_"},
        {3, KSPROPERTY_AUDIO_MUTE, 5, kMute, {}, "Unit05_ 0_"},
        {4, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, kVolume, {1, 2}, "Unit02_ 0_"},
        {5, KSPROPERTY_AUDIO_MUTE, 2, kMute, {}, "Unit01_ 0_"},
    });
    CheckJacks(4, {{2, 0x3, 0x00FF00, true}, {3, 0x1, 0xFF0080, true}});

    sim::ks::Answer version = m_client->Get(
        m_filter, sim::ks::Property(KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_VERSION, KSPROPERTY_TYPE_GET),
        sizeof(ULONG));
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(UlongOf(version), 0x00030000u);

    // A listener on the playback volume hears the private level set, not the plain one; both
    // reach the device.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    int listener = m_client->EnableEvent(m_filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 4, true,
                                         &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    const ULONG minus20 = ULONG(-(20 << 16));
    EXPECT_EQ(SetNode(4, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, ULONG(-(25 << 16))), STATUS_SUCCESS);
    EXPECT_EQ(m_session->Device().Cell(2, kVolume, 2).cur, -25 * 256);
    EXPECT_EQ(m_client->Signals(listener), 0u);
    Mark();
    EXPECT_EQ(SetNode(4, KSPROPERTY_DRIVERPRIVATE_LEVEL_WITH_EVENT, 1, minus20, KSPROPSETID_DriverPrivate),
              STATUS_SUCCESS);
    EXPECT_EQ(m_client->Signals(listener), 1u);
    EXPECT_EQ(ClassRequestsSinceMark().size(), 1u);
    EXPECT_EQ(m_session->Device().Cell(2, kVolume, 2).cur, -20 * 256);
    EXPECT_EQ(LONG(UlongOf(GetNode(4, KSPROPERTY_AUDIO_VOLUMELEVEL, 1))), -(20 << 16));
}

TEST_F(TopologyDeviceTest, TheSevenOneDevicesControlsSelectorAndJacks)
{
    ASSERT_EQ(Start(fx::Uac1MixSel71()), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);

    // Render: feature unit 2 (mute, volume on 1 and 2, bass, mid, treble) in front of the
    // two-type output terminal 3; capture: microphone 4 -> 5, line 6 -> 7, mixer 8 and
    // selector 9 -> feature unit 10 -> stream 11; S/PDIF: stream 12 -> software mute -> 13.
    // The render controls store their values under the current output type (2, headphones).
    CheckControls({
        {0, KSPROPERTY_AUDIO_MUTE, 0, 0, {}, ""},
        {1, KSPROPERTY_AUDIO_MUTE, 10, kMute, {}, "Unit17_ 0_"},
        {4, KSPROPERTY_AUDIO_VOLUMELEVEL, 7, kVolume, {0}, "Unit14_ 0_"},
        {5, KSPROPERTY_AUDIO_MUTE, 7, kMute, {}, "Unit13_ 0_"},
        {6, KSPROPERTY_AUDIO_VOLUMELEVEL, 5, kVolume, {0}, "Unit11_ 0_"},
        {7, KSPROPERTY_AUDIO_MUTE, 5, kMute, {}, "Unit10_ 0_"},
        {9, KSPROPERTY_AUDIO_TREBLE, 2, kTreble, {0}, "Unit05_ 2_"},
        {10, KSPROPERTY_AUDIO_MID, 2, kMid, {0}, "Unit04_ 2_"},
        {11, KSPROPERTY_AUDIO_BASS, 2, kBass, {0}, "Unit03_ 2_"},
        {12, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, kVolume, {1, 2}, "Unit02_ 2_"},
        {13, KSPROPERTY_AUDIO_MUTE, 2, kMute, {}, "Unit01_ 2_"},
    });
    // The tool lists each tone node with its one tone, and the volume's step of 1/256 dB.
    const std::string listing = usbaudio_sim::DescribeTopologyFilters();
    EXPECT_NE(listing.find("  node 11 bass: 1 channels, -12.00 dB to 12.00 dB step 1.00 dB; now"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("  node 12 volume: 2 channels, -60.00 dB to 0.00 dB step 0.0039 dB; now"),
              std::string::npos);
    EXPECT_EQ(listing.find("basic support 0x"), std::string::npos);

    // The speaker type's four jacks are unplugged, the headphones' plugged.
    CheckJacks(8, {{3, 0x03, 0x00FF00, false},
                   {3, 0x0C, 0xFF8000, false},
                   {3, 0x30, 0x000000, false},
                   {3, 0xC0, 0x808080, false},
                   {4, 0x03, 0x00FF00, true},
                   {5, 0x03, 0xFF0080, true}});

    // The selector (node 2) chooses among its three inputs; the device holds the choice. An input
    // it does not have asks nothing of the device and keeps the choice.
    const uint8_t control = m_session->Device().AudioControlInterface();
    auto source = [this]() {
        return UlongOf(m_client->Get(
            m_filter, sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, KSPROPERTY_TYPE_GET, 2),
            sizeof(ULONG)));
    };
    auto select = [this](ULONG input) {
        Mark();
        return m_client
            ->Set(m_filter, sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, KSPROPERTY_TYPE_SET, 2),
                  UlongBytes(input))
            .status;
    };
    EXPECT_EQ(source(), 1u);
    ASSERT_EQ(select(3), STATUS_SUCCESS);
    std::vector<host::usb::UrbRecord> requests = ClassRequestsSinceMark();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].setup->bRequest, USB_AUDIO_REQUEST_SET_CUR);
    EXPECT_EQ(requests[0].setup->wIndex, uint16_t(9 << 8 | control));
    EXPECT_EQ(requests[0].dataOut, std::vector<uint8_t>{3});
    std::vector<host::registry::Write> settings = SettingsSinceMark();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].name, u"Unit16_");
    EXPECT_EQ(source(), 3u);

    EXPECT_NE(select(4), STATUS_SUCCESS);
    EXPECT_TRUE(ClassRequestsSinceMark().empty());
    EXPECT_EQ(source(), 3u);
}

//
// The output type (node 8, on output terminal 3) through kernel streaming: the set switches the
// device's terminal, renames and re-installs the render engine's wave filter, whose formats follow
// the type, and moves the controls upstream of it to the values kept for the new type.
//
TEST_F(TopologyDeviceTest, AnOutputTypeSetRenamesTheWaveFilterAndSwitchesTheUpstreamControls)
{
    ASSERT_EQ(Start(fx::Uac1MixSel71()), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);
    const ULONG outputType = 8, volume = 12;
    const LONG minus20 = -(20 << 16), minus30 = -(30 << 16);

    sim::ks::Answer types = m_client->GetSized(
        m_filter, sim::ks::NodeProperty(KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_VALUES, KSPROPERTY_TYPE_GET,
                                        outputType));
    ASSERT_EQ(types.status, STATUS_SUCCESS);
    ASSERT_EQ(types.bytes, 16u);
    EXPECT_EQ(UlongOf(types, 0), 16u);
    EXPECT_EQ(UlongOf(types, 4), 2u);
    EXPECT_EQ(UlongOf(types, 8), ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(UlongOf(types, 12), ULONG(TerminalCategoryHeadphones));
    auto current = [this]() {
        return UlongOf(m_client->Get(m_filter,
                                     sim::ks::NodeProperty(KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_CURRENT,
                                                           KSPROPERTY_TYPE_GET, outputType),
                                     sizeof(ULONG)));
    };
    EXPECT_EQ(current(), ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(SubdeviceNames(),
              (std::vector<std::string>{"Ardelvane", "HPOut00Wave", "RecIn00Wave", "SPDIFOut00Wave"}));
    EXPECT_NE(usbaudio_sim::DescribeWaveFilters().find("render filter HPOut00Wave\n    range: PCM, up to 2 channels,"),
              std::string::npos);

    // The headphones' value of the render volume.
    ASSERT_EQ(SetNode(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, ULONG(minus20)), STATUS_SUCCESS);

    auto setType = [this](ULONG category) {
        return m_client
            ->Set(m_filter,
                  sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, KSPROPERTY_TYPE_SET, outputType),
                  UlongBytes(category))
            .status;
    };
    Mark();
    ASSERT_EQ(setType(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(m_session->Device().Terminal(3).activeType, USB_AUDIO_TERMINAL_SPEAKER);
    EXPECT_EQ(current(), ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(SubdeviceNames(),
              (std::vector<std::string>{"Ardelvane", "RecIn00Wave", "SPDIFOut00Wave", "SPKOut00Wave"}));
    EXPECT_NE(usbaudio_sim::DescribeWaveFilters().find("render filter SPKOut00Wave\n    range: PCM, up to 8 channels,"),
              std::string::npos)
        << usbaudio_sim::DescribeWaveFilters();
    bool saved = false;
    for (const host::registry::Write &write : SettingsSinceMark()) {
        if (write.name == u"Unit08_") {
            saved = write.data == UlongBytes(TerminalCategorySpeaker);
        }
    }
    EXPECT_TRUE(saved);

    // Nothing is kept for the speakers yet, so the volume stays; a set now is kept for them.
    EXPECT_EQ(LONG(UlongOf(GetNode(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0))), minus20);
    Mark();
    ASSERT_EQ(SetNode(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, ULONG(minus30)), STATUS_SUCCESS);
    std::vector<host::registry::Write> settings = SettingsSinceMark();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].name, u"Unit02_ 1_0");

    // Each type brings back its filter and its volume, on the device as well.
    struct Switch {
        ULONG category;
        uint16_t terminalType;
        std::vector<std::string> subdevices;
        LONG volume;
    } switches[] = {
        {TerminalCategoryHeadphones, USB_AUDIO_TERMINAL_HEADPHONES,
         {"Ardelvane", "HPOut00Wave", "RecIn00Wave", "SPDIFOut00Wave"}, minus20},
        {TerminalCategorySpeaker, USB_AUDIO_TERMINAL_SPEAKER,
         {"Ardelvane", "RecIn00Wave", "SPDIFOut00Wave", "SPKOut00Wave"}, minus30},
    };
    for (const Switch &to : switches) {
        SCOPED_TRACE("category " + std::to_string(to.category));
        ASSERT_EQ(setType(to.category), STATUS_SUCCESS);
        EXPECT_EQ(m_session->Device().Terminal(3).activeType, to.terminalType);
        EXPECT_EQ(SubdeviceNames(), to.subdevices);
        EXPECT_EQ(LONG(UlongOf(GetNode(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0))), to.volume);
        EXPECT_EQ(m_session->Device().Cell(2, kVolume, 1).cur, to.volume / 256);
    }

    // A type the terminal does not have changes nothing.
    Mark();
    EXPECT_EQ(setType(TerminalCategoryMicrophone), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ClassRequestsSinceMark().empty());
    EXPECT_EQ(current(), ULONG(TerminalCategorySpeaker));
}

//
// A family function offers no builder to re-install engines with: on a family-D device whose
// output terminal has two types, a set of the output type fails with the builder query's
// status; the device goes back to its previous type, and nothing is renamed or re-installed.
//
TEST_F(TopologyDeviceTest, AnOutputTypeSetWithoutABuilderFailsAndSwitchesBack)
{
    usbsim::Fixture twin = fx::FamilyD();
    twin.name = "family-d, an output terminal of two types";
    auto configure = twin.configure;
    twin.configure = [configure](usbsim::SimUacDevice &d) {
        configure(d);
        usbsim::TerminalCell &out = d.Terminal(3);
        out.types = {USB_AUDIO_TERMINAL_HEADPHONES, USB_AUDIO_TERMINAL_SPEAKER};
        out.jacks[USB_AUDIO_TERMINAL_SPEAKER] = out.jacks[USB_AUDIO_TERMINAL_HEADPHONES];
        out.connected[USB_AUDIO_TERMINAL_SPEAKER] = 0x03;
    };
    ASSERT_EQ(Start(twin), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);

    // The output-type node: the one node that answers for its values.
    std::optional<ULONG> outputType;
    for (ULONG node = 0; node < 16 && !outputType; node++) {
        sim::ks::Answer types = m_client->GetSized(
            m_filter, sim::ks::NodeProperty(KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_VALUES, KSPROPERTY_TYPE_GET,
                                            node));
        if (types.status == STATUS_SUCCESS) {
            outputType = node;
        }
    }
    ASSERT_TRUE(outputType);
    auto current = [this, &outputType]() {
        return UlongOf(m_client->Get(m_filter,
                                     sim::ks::NodeProperty(KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_CURRENT,
                                                           KSPROPERTY_TYPE_GET, *outputType),
                                     sizeof(ULONG)));
    };
    const std::vector<std::string> subdevices = {"Ardelvane", "HPOut00Wave", "MicIn00Wave"};
    ASSERT_EQ(current(), ULONG(TerminalCategoryHeadphones));
    ASSERT_EQ(SubdeviceNames(), subdevices);

    Mark();
    NTSTATUS status = m_client
                          ->Set(m_filter,
                                sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                                      KSPROPERTY_TYPE_SET, *outputType),
                                UlongBytes(TerminalCategorySpeaker))
                          .status;
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_session->Device().Terminal(3).activeType, USB_AUDIO_TERMINAL_HEADPHONES);
    EXPECT_EQ(current(), ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(SubdeviceNames(), subdevices);
    EXPECT_NE(usbaudio_sim::DescribeWaveFilters().find("render filter HPOut00Wave\n    range: PCM, up to 8 channels,"),
              std::string::npos);
    // The node's value is not stored; the terminal, which keeps its category itself, ends on the
    // previous one.
    std::vector<host::registry::Write> settings = SettingsSinceMark();
    for (const host::registry::Write &write : settings) {
        EXPECT_EQ(write.name, u"UACUnit03");
    }
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.back().data, UlongBytes(TerminalCategoryHeadphones));
}

//
// A real headset (given the generic identification string): its controls, and its one-input
// selector, which the engine sees as a device-specific node that answers nothing and takes any
// value without asking the device.
//
TEST_F(TopologyDeviceTest, ARealHeadsetWithAOneInputSelector)
{
    ASSERT_EQ(Start(fx::IdentifiedTwin(fx::Real("01-logitech-h340-headset"))), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);

    // Render: stream 2 -> feature unit 5 (mute, volume on 1 and 2) -> speaker 4; capture:
    // microphone 1 -> feature unit 6 (mute, volume) -> selector 10 -> stream 3.
    CheckControls({
        {1, KSPROPERTY_AUDIO_VOLUMELEVEL, 6, kVolume, {0}, "Unit07_ 0_"},
        {2, KSPROPERTY_AUDIO_MUTE, 6, kMute, {}, "Unit06_ 0_"},
        {3, KSPROPERTY_AUDIO_VOLUMELEVEL, 5, kVolume, {1, 2}, "Unit05_ 0_"},
        {4, KSPROPERTY_AUDIO_MUTE, 5, kMute, {}, "Unit04_ 0_"},
    });
    // The device describes no jacks.
    CheckJacks(4, {});

    const ULONG selector = 0;
    sim::ks::Answer support = m_client->BasicSupport(
        m_filter,
        sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, KSPROPERTY_TYPE_BASICSUPPORT, selector));
    ASSERT_EQ(support.status, STATUS_SUCCESS);
    EXPECT_EQ(UlongOf(support, 0), 0x202u);
    ASSERT_EQ(support.bytes, UlongOf(support, 4));
    EXPECT_EQ(UlongOf(support, support.bytes - 8), 0u);
    EXPECT_EQ(UlongOf(support, support.bytes - 4), 0xFFFFFFFFu);

    sim::ks::Answer get = m_client->Get(
        m_filter, sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, KSPROPERTY_TYPE_GET, selector),
        sizeof(ULONG));
    EXPECT_EQ(get.status, STATUS_UNSUCCESSFUL);
    Mark();
    EXPECT_EQ(m_client->Set(m_filter,
                            sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, KSPROPERTY_TYPE_SET,
                                                  selector),
                            UlongBytes(2))
                  .status,
              STATUS_SUCCESS);
    EXPECT_TRUE(ClassRequestsSinceMark().empty());
    EXPECT_TRUE(SettingsSinceMark().empty());
}

//
// Each terminal pin's feature record is its terminal's: here the identified chip's features, the
// same record the wave filter of the terminal's engine gives.
//
TEST_F(TopologyDeviceTest, EachTerminalPinGivesItsTerminalsFeatureRecord)
{
    ASSERT_EQ(Start(fx::ChipE(0x1F)), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);
    EngineInfo expected = {};
    expected.FeatureMask = 0x3E00A5;

    // Pins 2 (headphones) and 3 (microphone) are terminals; 0 and 1 the streaming ones.
    for (ULONG pin : {2u, 3u, 0u, 1u}) {
        SCOPED_TRACE("pin " + std::to_string(pin));
        sim::ks::Answer record = m_client->GetSized(
            m_filter, sim::ks::PinProperty(KSPROPSETID_PinFeatureRecord, KSPROPERTY_PINFEATURERECORD_ENGINE_INFO,
                                           KSPROPERTY_TYPE_GET, pin));
        ASSERT_EQ(record.status, STATUS_SUCCESS);
        ASSERT_EQ(record.bytes, sizeof(EngineInfo));
        EXPECT_EQ(memcmp(record.value.data(), &expected, sizeof(expected)), 0);
    }

    for (const GUID *category : {&KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}) {
        std::vector<std::u16string> links = sim::ks::Client::Enumerate(*category);
        ASSERT_EQ(links.size(), 1u);
        HANDLE wave = m_client->Open(links[0]);
        ASSERT_NE(wave, nullptr);
        sim::ks::Answer info = m_client->Get(
            wave,
            sim::ks::Property(KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO, KSPROPERTY_TYPE_GET),
            sizeof(EngineInfo));
        ASSERT_EQ(info.status, STATUS_SUCCESS);
        ASSERT_EQ(info.bytes, sizeof(EngineInfo));
        EXPECT_EQ(memcmp(info.value.data(), &expected, sizeof(expected)), 0);
        EXPECT_EQ(m_client->Close(wave), STATUS_SUCCESS);
    }
}

} // namespace

//
// The topology miniport on the port harness of the PortCls stand-in: the filter descriptor it
// generates from an audio function's entity graph, its subdevice interface, Init's failures, and
// the control-change events.
//
#include "TopologyFixture.h"

#include "driver/Adapter.h"
#include "ks/MiniportCreate.h"
#include "ks/MiniportTopology.h"
#include "ks/TopologyGuids.h"
#include "ks/TopologyHandlers.h"
#include "ks/TopologyTables.h"
#include "model/EntityKind.h"
#include "model/TerminalCategory.h"

#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Registry.h>
#include <host/System.h>

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Connection = std::array<ULONG, 4>;
// F marks the filter itself in a connection tuple: with F as the node, the pin number beside it is
// a filter pin rather than a node pin.
const ULONG F = KSFILTER_NODE;
// Live blocks under this tag are counted after each harness reset in the Init tests, which expect
// none to remain.
const ULONG kTopo = host::pool::Tag("TOPO");

// Two distinct GUIDs that entities hand out as node names, so GuidText prints "name A" or "name B"
// and a case can tell whose name a node received.
const GUID kNameA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const GUID kNameB = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

// Names of the GUIDs a topology descriptor holds; others in registry form.
std::string GuidText(const GUID *guid)
{
    // A null pointer prints "none", which is how the tests expect an absent pin name, node name or
    // category.
    if (guid == NULL) {
        return "none";
    }
    // Entries hold pointers to known GUIDs, but the lookup compares values with IsEqualGUID, so a
    // name stored at another address still prints by its name.
    static const struct {
        const GUID *guid;
        const char *name;
    } names[] = {
        {&KSCATEGORY_AUDIO, "AUDIO"}, {&KSCATEGORY_TOPOLOGY, "TOPOLOGY"},
        {&KSNODETYPE_SPEAKER, "SPEAKER"}, {&KSNODETYPE_HEADPHONES, "HEADPHONES"},
        {&KSNODETYPE_SPDIF_INTERFACE, "SPDIF_INTERFACE"}, {&KSNODETYPE_HDMI_INTERFACE, "HDMI_INTERFACE"},
        {&KSNODETYPE_DISPLAYPORT_INTERFACE, "DISPLAYPORT_INTERFACE"},
        {&KSNODETYPE_LINE_CONNECTOR, "LINE_CONNECTOR"}, {&KSNODETYPE_MICROPHONE, "MICROPHONE"},
        {&KSNODETYPE_ANALOG_CONNECTOR, "ANALOG_CONNECTOR"}, {&KSNODETYPE_CD_PLAYER, "CD_PLAYER"},
        {&KSNODETYPE_VIDEO_DISC_AUDIO, "VIDEO_DISC_AUDIO"},
        {&KSNODETYPE_DESKTOP_MICROPHONE, "DESKTOP_MICROPHONE"}, {&KSNODETYPE_PHONE_LINE, "PHONE_LINE"},
        {&KSNODETYPE_HANDSET, "HANDSET"}, {&KSNODETYPE_HEADSET, "HEADSET"},
        {&KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, "SPEAKERPHONE_NO_ECHO_REDUCTION"},
        {&KSAUDFNAME_STEREO_MIX, "STEREO_MIX"}, {&KSNODETYPE_MUTE, "MUTE"},
        {&KSNODETYPE_VOLUME, "VOLUME"}, {&KSNODETYPE_MUX, "MUX"}, {&KSNODETYPE_SUM, "SUM"},
        {&KSNODETYPE_AGC, "AGC"}, {&KSNODETYPE_LOUDNESS, "LOUDNESS"}, {&KSNODETYPE_TONE, "TONE"},
        {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"}, {&KSAUDFNAME_BASS, "BASS"},
        {&KSAUDFNAME_MIDRANGE, "MIDRANGE"}, {&KSAUDFNAME_TREBLE, "TREBLE"},
        {&KSAUDFNAME_MICROPHONE_BOOST, "MICROPHONE_BOOST"}, {&kNameA, "name A"}, {&kNameB, "name B"},
    };
    // Linear search; the first entry with an equal value gives the text.
    for (const auto &entry : names) {
        if (IsEqualGUID(*entry.guid, *guid)) {
            return entry.name;
        }
    }
    // The registry form is 36 characters without braces, so 40 bytes hold it with its terminator;
    // hex digits are uppercase, as the expected strings in the cases are written.
    char text[40];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid->Data1,
                  guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
                  guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
    return text;
}

// Short names for the property sets the automation tables use; any other set falls back to
// GuidText, so a node or category GUID still prints by name.
std::string SetText(const GUID &set)
{
    static const struct {
        const GUID *guid;
        const char *name;
    } sets[] = {
        {&KSPROPSETID_Audio, "Audio"}, {&KSPROPSETID_Jack, "Jack"},
        {&KSPROPSETID_DriverPrivate, "DriverPrivate"}, {&KSPROPSETID_PinFeatureRecord, "PinFeatureRecord"},
        {&KSPROPSETID_NodeClass, "NodeClass"}, {&KSPROPSETID_OutputType, "OutputType"},
        {&KSPROPSETID_EffectNode, "EffectNode"}, {&KSPROPSETID_NodeEnable, "NodeEnable"},
        {&KSPROPSETID_ParamNode, "ParamNode"},
    };
    for (const auto &entry : sets) {
        if (IsEqualGUID(*entry.guid, set)) {
            return entry.name;
        }
    }
    return GuidText(&set);
}

// An automation table as "Set.Id Verbs, ... +event"; "none" without a table.
std::string TableText(const PCAUTOMATION_TABLE *table)
{
    // Nodes with no automation, such as the mixer's SUM node, expect "none".
    if (table == NULL) {
        return "none";
    }
    std::string text;
    // EXPECT rather than ASSERT, so a wrong item size is reported and the text is still built for
    // comparison.
    EXPECT_EQ(table->PropertyItemSize, sizeof(PCPROPERTY_ITEM));
    // Each property prints as Set.Id followed by its flag letters in the order G, S, B, and items
    // are joined by ", "; get, set and basic support on Audio property 4 give "Audio.4 GSB".
    for (ULONG i = 0; i < table->PropertyCount; i++) {
        const PCPROPERTY_ITEM &item = table->Properties[i];
        // Every property item must have a handler; a null one is reported but still printed.
        EXPECT_NE(item.Handler, nullptr);
        text += (i ? ", " : "") + SetText(*item.Set) + "." + std::to_string(item.Id) + " ";
        text += (item.Flags & PCPROPERTY_ITEM_FLAG_GET) ? "G" : "";
        text += (item.Flags & PCPROPERTY_ITEM_FLAG_SET) ? "S" : "";
        text += (item.Flags & PCPROPERTY_ITEM_FLAG_BASICSUPPORT) ? "B" : "";
    }
    // No automation table here is expected to carry methods.
    EXPECT_EQ(table->MethodCount, 0u);
    // Each event is appended with a leading space. Only the exact control-change shape prints "
    // +event": its set, its id, enable plus basic support as flags, and ControlChangeEventHandler
    // as handler. Anything else prints " +other event" and fails the string comparison.
    for (ULONG i = 0; i < table->EventCount; i++) {
        const PCEVENT_ITEM &item = table->Events[i];
        bool controlChange = IsEqualGUID(*item.Set, KSEVENTSETID_AudioControlChange) &&
                             item.Id == KSEVENT_CONTROL_CHANGE &&
                             item.Flags == (KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT) &&
                             item.Handler == ControlChangeEventHandler;
        text += controlChange ? " +event" : " +other event";
    }
    return text;
}

// Flattens the descriptor's connections into (FromNode, FromNodePin, ToNode, ToNodePin) tuples in
// descriptor order, so each comparison checks order as well as content.
std::vector<Connection> Connections(const PCFILTER_DESCRIPTOR &filter)
{
    std::vector<Connection> connections;
    for (ULONG i = 0; i < filter.ConnectionCount; i++) {
        const PCCONNECTION_DESCRIPTOR &c = filter.Connections[i];
        connections.push_back({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
    }
    return connections;
}

class TopologyTest : public TopologyFixture
{
protected:
    // The example graph: input terminal 1 "Stream", mute 3, volume 4, output terminal 5 "SPK".
    void ExampleGraph()
    {
        // The last number given to Control and the middle one given to OutputTerminal is the
        // source id, so this builds the chain 1 -> 3 -> 4 -> 5.
        m_Graph->InputTerminal(1, TerminalCategoryStream);
        m_Graph->Control(3, EntityKindMute, 1);
        m_Graph->Control(4, EntityKindVolume, 3);
        m_Graph->OutputTerminal(5, 4, TerminalCategorySpeaker);
    }
};

TEST_F(TopologyTest, ExampleGraphGivesPinsNodesAndConnectionsNewestFirst)
{
    ExampleGraph();
    // ASSERT, because Filter() is read straight afterwards.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR &filter = Filter();

    EXPECT_EQ(filter.Version, 0u);
    // The filter-level table: five properties in this order, with no event.
    EXPECT_EQ(TableText(filter.AutomationTable),
              "DriverPrivate.2 G, DriverPrivate.4 GB, PinFeatureRecord.1 GB, Jack.1 GB, Jack.2 GB");
    ASSERT_EQ(filter.PinSize, 112u);
    // ASSERT, because the loop below indexes Pins[0] and Pins[1].
    ASSERT_EQ(filter.PinCount, 2u);
    for (ULONG pin = 0; pin < 2; pin++) {
        const PCPIN_DESCRIPTOR &p = filter.Pins[pin];
        // Topology pins take no instances, interfaces or mediums; each group is checked by
        // expecting its sum to be zero.
        EXPECT_EQ(p.MaxGlobalInstanceCount + p.MaxFilterInstanceCount + p.MinFilterInstanceCount, 0u);
        EXPECT_EQ(p.AutomationTable, nullptr);
        EXPECT_EQ(p.KsPinDescriptor.InterfacesCount + p.KsPinDescriptor.MediumsCount, 0u);
        EXPECT_EQ(p.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
        // Each pin has exactly one data range, an analog audio one, which is dereferenced next,
        // hence the ASSERT.
        ASSERT_EQ(p.KsPinDescriptor.DataRangesCount, 1u);
        const KSDATARANGE &range = *p.KsPinDescriptor.DataRanges[0];
        EXPECT_EQ(range.FormatSize, 64u);
        EXPECT_EQ(range.Flags + range.SampleSize + range.Reserved, 0u);
        EXPECT_TRUE(IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
        EXPECT_TRUE(IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
        EXPECT_EQ(p.KsPinDescriptor.Name, nullptr);
    }
    // Pin 0 is streaming input 1 with category AUDIO; pin 1 is speaker output 5 with category
    // SPEAKER.
    EXPECT_EQ(filter.Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(GuidText(filter.Pins[0].KsPinDescriptor.Category), "AUDIO");
    EXPECT_EQ(filter.Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(GuidText(filter.Pins[1].KsPinDescriptor.Category), "SPEAKER");

    ASSERT_EQ(filter.NodeSize, 32u);
    ASSERT_EQ(filter.NodeCount, 2u);
    // Volume 4 was added after mute 3 and becomes node 0, so node indexes run from the newest
    // entity to the oldest.
    EXPECT_EQ(GuidText(filter.Nodes[0].Type), "VOLUME");
    EXPECT_EQ(GuidText(filter.Nodes[1].Type), "MUTE");
    EXPECT_EQ(filter.Nodes[0].Flags + filter.Nodes[1].Flags, 0u);

    // Traced from the output back: volume node 0, out pin 0, to filter pin 1 (output 5); mute node
    // 1 into volume input pin 1; filter pin 0 (input 1) into mute input pin 1. Node outputs are
    // pin 0 and node inputs count from 1.
    EXPECT_EQ(Connections(filter), (std::vector<Connection>{{0, 0, F, 1}, {1, 0, 0, 1}, {F, 0, 1, 1}}));

    // The third category prints in registry form because GuidText has no name for it.
    ASSERT_EQ(filter.CategoryCount, 3u);
    EXPECT_EQ(GuidText(&filter.Categories[0]), "AUDIO");
    EXPECT_EQ(GuidText(&filter.Categories[1]), "TOPOLOGY");
    EXPECT_EQ(GuidText(&filter.Categories[2]), "F498FBA8-529C-40B7-9195-301793DC2E48");
}

//
// Node type, name and automation table by entity kind: each kind as the one node between an
// input and an output terminal.
//
TEST_F(TopologyTest, NodeTypeNameAndTableFollowTheEntityKind)
{
    // Expected tables shared by several kinds: level for volume-like nodes, tone for bass, mid and
    // treble, sw for the switch-like kinds, and effect for named DSP nodes.
    const std::string level = "Audio.4 GSB, DriverPrivate.3 S +event";
    const std::string tone = "Audio.14 GSB, Audio.15 GSB, Audio.16 GSB, DriverPrivate.3 S +event";
    const std::string sw = "Audio.28 GSB, NodeClass.1 G +event";
    const std::string effect = "Audio.28 GSB, NodeClass.1 G, EffectNode.1 G, EffectNode.2 G, EffectNode.3 G, "
                               "EffectNode.4 GS, NodeEnable.1 GS +event";
    // Model uses the graph's own control, or a one-source selector for the selector kind;
    // Selector2 builds a two-source selector, Mixer a two-source mixer, Dsp a DSP switch named
    // kNameA, and Script a scripted entity of the raw kind number.
    enum Maker { Model, Selector2, Mixer, Dsp, Script };
    // A one-source selector becomes DEV_SPECIFIC while a two-source one becomes MUX. Kinds 14, 21
    // and 25 make Start return STATUS_INVALID_PARAMETER, and such cases only check that status.
    struct Case {
        ULONG kind;
        Maker maker;
        NTSTATUS status;
        std::string type, name, table;
    } cases[] = {
        {EntityKindMute, Model, STATUS_SUCCESS, "MUTE", "none", "Audio.13 GSB +event"},
        {EntityKindVolume, Model, STATUS_SUCCESS, "VOLUME", "none", level},
        {EntityKindSelector, Model, STATUS_SUCCESS, "DEV_SPECIFIC", "DEV_SPECIFIC", "Audio.28 GSB"},
        {EntityKindSelector, Selector2, STATUS_SUCCESS, "MUX", "none", "Audio.12 GS"},
        {EntityKindMixer, Mixer, STATUS_SUCCESS, "SUM", "none", "none"},
        {EntityKindAgc, Model, STATUS_SUCCESS, "AGC", "none", "Audio.21 GSB +event"},
        {EntityKindLoudness, Model, STATUS_SUCCESS, "LOUDNESS", "none", "Audio.23 GSB +event"},
        {EntityKindGainPad, Model, STATUS_SUCCESS, "DEV_SPECIFIC", "BAE3AD68-0CB6-4A9A-94B5-0BB628C41D7A", sw},
        {EntityKindBass, Model, STATUS_SUCCESS, "TONE", "BASS", tone},
        {EntityKindMid, Model, STATUS_SUCCESS, "TONE", "MIDRANGE", tone},
        {EntityKindTreble, Model, STATUS_SUCCESS, "TONE", "TREBLE", tone},
        {EntityKindOutputType, Model, STATUS_SUCCESS, "DEV_SPECIFIC", "0D18F5A4-5721-4A07-92E5-843099FA8FDB",
         "Audio.28 SB, NodeClass.1 G, OutputType.1 G, OutputType.2 G +event"},
        {15, Script, STATUS_SUCCESS, "DEV_SPECIFIC", "97491449-E534-4A7E-B14F-941B207D586D", sw},
        {16, Script, STATUS_SUCCESS, "VOLUME", "MICROPHONE_BOOST", level},
        {17, Script, STATUS_SUCCESS, "DEV_SPECIFIC", "A63DF7EA-8A37-450D-832C-5B9064235851", sw},
        {EntityKindVendorSwitch, Model, STATUS_SUCCESS, "DEV_SPECIFIC", "FDA49636-C86D-4E91-A707-A1252E3F19E6", sw},
        {19, Script, STATUS_SUCCESS, "DEV_SPECIFIC", "FDA49636-C86D-4E91-A707-A1252E3F19E6", sw},
        {20, Script, STATUS_SUCCESS, "DEV_SPECIFIC", "561BABB8-E02F-4500-9BEF-E0BE8B7C4630",
         "Audio.28 SB, NodeClass.1 G, ParamNode.1 G, ParamNode.2 G, ParamNode.3 S, ParamNode.4 G, ParamNode.5 G"},
        {EntityKindSoftSwitch, Model, STATUS_SUCCESS, "DEV_SPECIFIC", "DB357A6F-C4B1-4390-8C07-CBDFA9D5C047", sw},
        {EntityKindDspSwitch, Dsp, STATUS_SUCCESS, "DEV_SPECIFIC", "name A", effect},
        {24, Script, STATUS_SUCCESS, "DEV_SPECIFIC", "name B", effect},
        {14, Script, STATUS_INVALID_PARAMETER, "", "", ""},
        {21, Script, STATUS_INVALID_PARAMETER, "", "", ""},
        {25, Script, STATUS_INVALID_PARAMETER, "", "", ""},
    };
    for (const Case &c : cases) {
        // The trace names the kind and expected type, so a failure shows which case it came from.
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + c.type);
        // Both inputs are added in every case so that Selector2 and Mixer have a second source;
        // the other makers use only input 1.
        m_Graph->InputTerminal(1, TerminalCategoryStream);
        m_Graph->InputTerminal(2, TerminalCategoryLine);
        switch (c.maker) {
        case Model:
            if (c.kind == EntityKindSelector) {
                m_Graph->Selector(10, {1});
            } else {
                m_Graph->Control(10, c.kind, 1);
            }
            break;
        case Selector2: m_Graph->Selector(10, {1, 2}); break;
        case Mixer: m_Graph->Mixer(10, {1, 2}); break;
        case Dsp: m_Graph->DspSwitch(10, 1, kNameA); break;
        case Script: {
            ScriptedEntity::Script script;
            // Only kind 24 takes its node name from the script; its case expects "name B" from
            // this assignment.
            if (c.kind == 24) {
                script.NodeName = kNameB;
            }
            m_Graph->Scripted(10, c.kind, {1}, script);
            break;
        }
        }
        // Output 20 is fed by entity 10, making the entity under test the only node, Nodes[0].
        m_Graph->OutputTerminal(20, 10, TerminalCategorySpeaker);

        // ASSERT, so a wrong status ends the case before Filter() is read on a failed build.
        ASSERT_EQ(Start(), c.status);
        if (NT_SUCCESS(c.status)) {
            ASSERT_EQ(Filter().NodeCount, 1u);
            const PCNODE_DESCRIPTOR &node = Filter().Nodes[0];
            EXPECT_EQ(GuidText(node.Type), c.type);
            EXPECT_EQ(GuidText(node.Name), c.name);
            EXPECT_EQ(TableText(node.AutomationTable), c.table);
        }
        // Stop first, then a fresh graph, so the next case starts with no entities left from this
        // one.
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

TEST_F(TopologyTest, NodesNamedByTheirEntityKeepTheirOwnNameOrFailTheBuild)
{
    // Two DSP switches and a kind-24 node, each with a name of its own.
    m_Graph->InputTerminal(1, TerminalCategoryStream);
    // The chain is 1 -> 10 -> 11 -> 12 -> 20; newest first gives entity 12 node 0, entity 11 node
    // 1, entity 10 node 2.
    m_Graph->DspSwitch(10, 1, kNameA);
    m_Graph->DspSwitch(11, 10, kNameB);
    ScriptedEntity::Script named;
    named.NodeName = kNameA;
    m_Graph->Scripted(12, 24, {11}, named);
    m_Graph->OutputTerminal(20, 12, TerminalCategorySpeaker);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Filter().NodeCount, 3u);
    EXPECT_EQ(GuidText(Filter().Nodes[0].Name), "name A");  // the kind-24 node
    EXPECT_EQ(GuidText(Filter().Nodes[1].Name), "name B");
    EXPECT_EQ(GuidText(Filter().Nodes[2].Name), "name A");
    // Nodes 0 and 2 print the same name, but their pointers differ, so no node's name points into
    // another node's storage.
    EXPECT_NE(Filter().Nodes[0].Name, Filter().Nodes[2].Name);
    Stop();

    // A kind-24 entity without the interface, or whose name fails, fails the build with that status.
    struct Case {
        // An empty script must give STATUS_NOT_SUPPORTED. A script whose name call returns
        // STATUS_DEVICE_NOT_READY must make Start return that same status.
        const char *what;
        ScriptedEntity::Script script;
        NTSTATUS status;
    } cases[] = {
        {"no interface", {}, STATUS_NOT_SUPPORTED},
        {"name fails", {std::nullopt, kNameA, STATUS_DEVICE_NOT_READY}, STATUS_DEVICE_NOT_READY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new graph for each case, since the first part of the test left its entities in the old
        // one.
        m_Graph = std::make_unique<TopologyGraph>();
        m_Graph->InputTerminal(1, TerminalCategoryStream);
        m_Graph->Scripted(12, 24, {1}, c.script);
        m_Graph->OutputTerminal(20, 12, TerminalCategorySpeaker);
        EXPECT_EQ(Start(), c.status);
        Stop();
    }
}

//
// Pin category and name by terminal category and direction. The terminal under test is pin 2,
// after two streaming inputs; an input under test feeds a speaker output.
//
TEST_F(TopologyTest, PinCategoryAndNameFollowTheTerminalCategoryDirectionAndStoredNames)
{
    // Two OS versions; Aux and StereoMix give different pin category or name depending on which
    // one is set.
    const ULONG vista = 0x06000000;
    const ULONG xp = 0x05010000;
    struct Case {
        ULONG category;
        bool output;
        ULONG osVersion;
        // When non-empty, a setting of this name holding kNameA is stored first.
        // HeadPhoneOutName_02 names the headphone pin but HeadPhoneOutName_2 does not, and
        // LineInName_02 names a line input but not a line output.
        std::u16string stored;      // a value holding name A, or none
        NTSTATUS status;
        std::string pinCategory, pinName;
    } cases[] = {
        {TerminalCategorySpeaker, true, vista, u"", STATUS_SUCCESS, "SPEAKER", "none"},
        {TerminalCategoryHeadphones, true, vista, u"HeadPhoneOutName_02", STATUS_SUCCESS, "HEADPHONES", "name A"},
        {TerminalCategoryHeadphones, true, vista, u"", STATUS_SUCCESS, "HEADPHONES", "none"},
        {TerminalCategoryHeadphones, true, vista, u"HeadPhoneOutName_2", STATUS_SUCCESS, "HEADPHONES", "none"},
        {TerminalCategorySpdif, true, vista, u"", STATUS_SUCCESS, "SPDIF_INTERFACE",
         "12C15946-BA58-42C1-9F11-8341E2198622"},
        {TerminalCategorySpdif, true, vista, u"SpdifOutName", STATUS_SUCCESS, "SPDIF_INTERFACE", "name A"},
        {TerminalCategorySpdif, false, vista, u"", STATUS_SUCCESS, "SPDIF_INTERFACE",
         "017D895C-7AE7-4F4D-B78C-CD1FFC0CE776"},
        {TerminalCategorySpdif, false, vista, u"SpdifInName_02", STATUS_SUCCESS, "SPDIF_INTERFACE", "name A"},
        {TerminalCategoryHdmi, true, vista, u"", STATUS_SUCCESS, "HDMI_INTERFACE",
         "387BFC03-E7EF-4901-86E0-35B7C32B00EF"},
        {TerminalCategoryDisplayPort, true, vista, u"", STATUS_SUCCESS, "DISPLAYPORT_INTERFACE",
         "21FBB329-1A4A-48DA-A076-2318A3C59B26"},
        {TerminalCategoryLine, false, vista, u"LineInName_02", STATUS_SUCCESS, "LINE_CONNECTOR", "name A"},
        {TerminalCategoryLine, true, vista, u"LineInName_02", STATUS_SUCCESS, "LINE_CONNECTOR", "none"},
        {TerminalCategoryMicrophone, false, vista, u"MicroPhoneInName_02", STATUS_SUCCESS, "MICROPHONE", "name A"},
        {TerminalCategoryAux, false, vista, u"", STATUS_SUCCESS, "ANALOG_CONNECTOR",
         "5F4BB488-A646-408A-9265-8647F9C374D4"},
        {TerminalCategoryAux, false, xp, u"", STATUS_SUCCESS, "ANALOG_CONNECTOR", "none"},
        {TerminalCategoryCd, false, vista, u"", STATUS_SUCCESS, "CD_PLAYER", "none"},
        {TerminalCategoryVideo, false, vista, u"", STATUS_SUCCESS, "VIDEO_DISC_AUDIO", "none"},
        {TerminalCategoryFrontMicrophone, false, vista, u"", STATUS_SUCCESS, "DESKTOP_MICROPHONE", "none"},
        {TerminalCategoryTelephone, false, vista, u"", STATUS_SUCCESS, "PHONE_LINE", "none"},
        {TerminalCategoryHandset, true, vista, u"", STATUS_SUCCESS, "HANDSET", "none"},
        {TerminalCategoryHeadset, true, vista, u"HeadSetOutName_02", STATUS_SUCCESS, "HEADSET", "name A"},
        {TerminalCategoryHeadset, false, vista, u"HeadSetInName_02", STATUS_SUCCESS, "HEADSET", "name A"},
        {TerminalCategorySpeakerphone, true, vista, u"", STATUS_SUCCESS, "SPEAKERPHONE_NO_ECHO_REDUCTION", "none"},
        {TerminalCategoryStereoMix, false, vista, u"", STATUS_SUCCESS, "ANALOG_CONNECTOR",
         "8C5716E6-C984-492E-A2FB-1385F2D0F3C9"},
        {TerminalCategoryStereoMix, false, xp, u"", STATUS_SUCCESS, "STEREO_MIX", "none"},
        {TerminalCategoryFrontHeadphones, true, vista, u"", STATUS_SUCCESS, "HEADPHONES", "none"},
        {TerminalCategoryRecord, false, vista, u"", STATUS_INVALID_PARAMETER, "", ""},
        {TerminalCategoryCount, true, vista, u"", STATUS_INVALID_PARAMETER, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("category " + std::to_string(c.category) + (c.output ? " out " : " in ") +
                     std::to_string(c.osVersion));
        // The OS version is set again in every case, so no case inherits the previous one's
        // version.
        host::SetOsVersion(c.osVersion);
        if (!c.stored.empty()) {
            StoreSetting(c.stored, kNameA);
        }
        // Streaming terminals take the first pins, so these two inputs fill pins 0 and 1 and the
        // terminal under test lands at pin 2.
        m_Graph->InputTerminal(1, TerminalCategoryStream);
        m_Graph->InputTerminal(2, TerminalCategoryStream);
        if (c.output) {
            m_Graph->OutputTerminal(3, 1, c.category);
        } else {
            m_Graph->InputTerminal(3, c.category);
            m_Graph->OutputTerminal(4, 3, TerminalCategorySpeaker);
        }
        ASSERT_EQ(Start(), c.status);
        if (NT_SUCCESS(c.status)) {
            // At least three pins: an input under test also brings speaker output 4 as pin 3.
            ASSERT_GE(Filter().PinCount, 3u);
            const KSPIN_DESCRIPTOR &pin = Filter().Pins[2].KsPinDescriptor;
            EXPECT_EQ(pin.DataFlow, c.output ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
            EXPECT_EQ(GuidText(pin.Category), c.pinCategory);
            EXPECT_EQ(GuidText(pin.Name), c.pinName);
        }
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
        // Removes the stored settings so the next case starts with no names in the registry.
        host::registry::DeleteKeyTree(host::io::DriverKeyPath(m_Pdo) + u"\\Settings");
    }
}

TEST_F(TopologyTest, StreamingTerminalsComeFirstInReverseOrderAndOtherTerminalsFollowInOrder)
{
    // Streaming terminals 6, 5 and 2 come first, in reverse of the order they were added.
    // Non-streaming terminals 1 and 4 follow in the order they were added.
    m_Graph->InputTerminal(1, TerminalCategoryMicrophone);
    m_Graph->InputTerminal(2, TerminalCategoryStream);
    m_Graph->Control(3, EntityKindVolume, 1);
    m_Graph->OutputTerminal(4, 2, TerminalCategoryHeadphones);
    m_Graph->InputTerminal(5, TerminalCategoryStream);
    m_Graph->OutputTerminal(6, 3, TerminalCategoryStream);
    m_Graph->Clock(7);
    // The scripted entity has the input-terminal kind but no terminal interface, so it gets no
    // pin.
    m_Graph->Scripted(8, EntityKindInputTerminal, {});  // no ITerminal: no pin
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // Pins: 6, 5, 2 (streaming, reverse), then 1, 4. The clock and the bare terminal are neither.
    std::vector<ULONG> pinIds;
    // Id 99 belongs to no entity.
    for (ULONG terminal : {6u, 5u, 2u, 1u, 4u, 7u, 8u, 99u}) {
        ULONG value = terminal;
        NTSTATUS status = Miniport()->ResolveTerminal(&value);
        // A failure is recorded as 100 plus the value left behind; since 100 is expected, a failed
        // resolve must leave zero in the value.
        pinIds.push_back(NT_SUCCESS(status) ? value : 100 + value);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        }
    }
    EXPECT_EQ(pinIds, (std::vector<ULONG>{0, 1, 2, 3, 4, 100, 100, 100}));
    // The volume is the only node; the clock and the bare terminal add none.
    EXPECT_EQ(Filter().NodeCount, 1u);
    // Output 6 from the volume, output 4 straight from input 2.
    EXPECT_EQ(Connections(Filter()), (std::vector<Connection>{{F, 2, F, 4}, {0, 0, F, 0}, {F, 3, 0, 1}}));
}

//
// Graph shapes: shared sources, sources that name nothing, cycles, and stacked diamonds.
//
TEST_F(TopologyTest, OneMixerFeedingTwoOutputsListsEachMixerInputOnce)
{
    // Pins: streaming input 1 is pin 0, then line input 2, output 20 and output 21 take pins 1, 2
    // and 3 in the order they were added.
    m_Graph->InputTerminal(1, TerminalCategoryStream);
    m_Graph->InputTerminal(2, TerminalCategoryLine);
    m_Graph->Mixer(10, {1, 2});
    m_Graph->OutputTerminal(20, 10, TerminalCategorySpeaker);
    m_Graph->OutputTerminal(21, 10, TerminalCategoryHeadphones);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Output 21, the later one, is listed first; the mixer's two inputs appear once each even
    // though both outputs reach the mixer.
    EXPECT_EQ(Connections(Filter()),
              (std::vector<Connection>{{0, 0, F, 3}, {0, 0, F, 2}, {F, 1, 0, 2}, {F, 0, 0, 1}}));
}

TEST_F(TopologyTest, OutputsWithoutAUsableSourceAndGraphsWithoutOutputFailTheBuild)
{
    // Every case must make Start return STATUS_UNSUCCESSFUL and leave the harness without a
    // descriptor.
    struct Case {
        const char *what;
        std::function<void(TopologyGraph &)> build;
    } cases[] = {
        {"fed by a clock",
         [](TopologyGraph &g) {
             g.Clock(1);
             g.OutputTerminal(2, 1, TerminalCategorySpeaker);
         }},
        {"no output terminal",
         [](TopologyGraph &g) {
             g.InputTerminal(1, TerminalCategoryStream);
             g.Control(2, EntityKindVolume, 1);
         }},
        {"no entities", [](TopologyGraph &) {}},
        {"a source id nothing has",
         [](TopologyGraph &g) {
             g.InputTerminal(1, TerminalCategoryStream);
             g.OutputTerminal(2, 9, TerminalCategorySpeaker);
         }},
        {"no source id",
         [](TopologyGraph &g) {
             g.InputTerminal(1, TerminalCategoryStream);
             // A scripted output terminal with an empty source list; the next case differs only in
             // having a source and a failing last status.
             g.Scripted(2, EntityKindOutputTerminal, {},
                        {TerminalCategorySpeaker, std::nullopt, STATUS_SUCCESS, STATUS_SUCCESS});
         }},
        {"source ids fail",
         [](TopologyGraph &g) {
             g.InputTerminal(1, TerminalCategoryStream);
             g.Scripted(2, EntityKindOutputTerminal, {1},
                        {TerminalCategorySpeaker, std::nullopt, STATUS_SUCCESS, STATUS_DEVICE_NOT_READY});
         }},
        {"its node's walk fails",
         [](TopologyGraph &g) {
             g.InputTerminal(1, TerminalCategoryStream);
             // Volume 10 names source 9, which no entity has, so the walk from output 2 through
             // its only node fails.
             g.Control(10, EntityKindVolume, 9);
             g.OutputTerminal(2, 10, TerminalCategorySpeaker);
         }},
        {"a node without sources and no pin of its id",
         [](TopologyGraph &g) {
             g.InputTerminal(1, TerminalCategoryStream);
             // A mixer with no sources, whose id is not a pin's either.
             g.Mixer(10, {});
             g.OutputTerminal(2, 10, TerminalCategorySpeaker);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case fills the fixture's fresh graph, which is replaced after Stop for the next
        // case.
        c.build(*m_Graph);
        EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
        // Nothing is offered for a failed build.
        EXPECT_EQ(m_Harness->Descriptor(), nullptr);
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

TEST_F(TopologyTest, AFailedInnerWalkDoesNotStopItsLevelAndACycleEnds)
{
    // Mixer 11 from volume 10 (whose source names nothing) and from input 1.
    m_Graph->InputTerminal(1, TerminalCategoryStream);
    // The volume's source 9 names nothing, so its walk fails. Mixer 11 still lists its other
    // input, and the build succeeds.
    m_Graph->Control(10, EntityKindVolume, 9);
    m_Graph->Mixer(11, {10, 1});
    m_Graph->OutputTerminal(20, 11, TerminalCategorySpeaker);
    // Pins: input 1 is pin 0 and output 20 is pin 1; nodes: mixer 11 is 0 and volume 10 is 1.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Nodes: mixer 0, volume 1.
    EXPECT_EQ(Connections(Filter()), (std::vector<Connection>{{0, 0, F, 1}, {F, 0, 0, 2}, {1, 0, 0, 1}}));
    Stop();

    // Mixer 10 from input 1 and volume 11, which is fed by the mixer; a volume fed by itself.
    m_Graph = std::make_unique<TopologyGraph>();
    m_Graph->InputTerminal(1, TerminalCategoryStream);
    // Mixer 10 and volume 11 feed each other, and volume 12 feeds itself; the walk must still end.
    m_Graph->Mixer(10, {1, 11});
    m_Graph->Control(11, EntityKindVolume, 10);
    m_Graph->Control(12, EntityKindVolume, 12);
    m_Graph->Mixer(13, {10, 12});
    m_Graph->OutputTerminal(20, 13, TerminalCategorySpeaker);
    // A node already on the walk is not walked again but its connection is still listed: {3,0,2,1}
    // is mixer 10 into volume 11, and {1,0,1,1} is volume 12 into itself.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Nodes: 13 -> 0, 12 -> 1, 11 -> 2, 10 -> 3.
    EXPECT_EQ(Connections(Filter()), (std::vector<Connection>{{0, 0, F, 1},
                                                               {1, 0, 0, 2},
                                                               {1, 0, 1, 1},
                                                               {3, 0, 0, 1},
                                                               {2, 0, 3, 2},
                                                               {3, 0, 2, 1},
                                                               {F, 0, 3, 1}}));
}

//
// Stacked diamonds: node X(k) is a mixer of Y(k) and Z(k), both volumes fed by X(k-1); X(0) is
// fed by the input. Walking every node again on every path would take 2^depth walks.
//
class DiamondGraph
{
public:
    // Ids start at 100 so they stay clear of terminals 1 and 2; diamond k takes three ids in a
    // row, e.g. X(1)=103, Y(1)=104, Z(1)=105.
    static ULONG X(ULONG k) { return 100 + 3 * k; }
    static ULONG Y(ULONG k) { return 101 + 3 * k; }
    static ULONG Z(ULONG k) { return 102 + 3 * k; }

    static void Build(TopologyGraph &graph, ULONG depth)
    {
        graph.InputTerminal(1, TerminalCategoryStream);
        // X(0) is a volume fed by the input, so depth 0 is a single node.
        graph.Control(X(0), EntityKindVolume, 1);
        for (ULONG k = 1; k <= depth; k++) {
            graph.Control(Y(k), EntityKindVolume, X(k - 1));
            graph.Control(Z(k), EntityKindVolume, X(k - 1));
            graph.Mixer(X(k), {Y(k), Z(k)});
        }
        // The output is fed by the top of the stack, X(depth).
        graph.OutputTerminal(2, X(depth), TerminalCategorySpeaker);
    }

    // The connection list as the naive rule gives it: every node walked again on every path,
    // every connection already listed dropped, new ones at the head.
    static std::vector<Connection> NaiveConnections(TopologyGraph &graph)
    {
        // Entities are visited in reverse so that node indexes count from the newest; every kind
        // above EntityKindOutputTerminal counts as a node.
        std::map<ULONG, ULONG> nodeIndex;
        std::map<ULONG, ITopoEntity *> byId;
        const auto &entities = graph.Entities();
        ULONG nodes = 0;
        for (auto it = entities.rbegin(); it != entities.rend(); ++it) {
            byId[(*it)->GetId()] = *it;
            if ((*it)->GetKind() > EntityKindOutputTerminal) {
                nodeIndex[(*it)->GetId()] = nodes++;
            }
        }
        std::vector<Connection> list;
        // A connection already in the list is dropped; a new one goes to the head, matching the
        // order the miniport's list is expected to have.
        auto add = [&](Connection c) {
            if (std::find(list.begin(), list.end(), c) == list.end()) {
                list.insert(list.begin(), c);
            }
        };
        // No visited set: each node source is walked again on every path, so at depth d X(0) is
        // walked 2^d times. It also has no guard against cycles, so it is used only on the diamond
        // graphs.
        std::function<void(ULONG)> walk = [&](ULONG id) {
            ITopoEntity *entity = byId[id];
            std::vector<ULONG> sources(entity->GetSourceCount());
            ULONG count = ULONG(sources.size());
            entity->GetSourceIds(&count, sources.data());
            for (ULONG i = 0; i < count; i++) {
                if (nodeIndex.count(sources[i])) {
                    walk(sources[i]);
                    // Added after the recursive walk returns, so a source's own inputs end up
                    // nearer the tail than the connection out of it.
                    add({nodeIndex[sources[i]], 0, nodeIndex[id], i + 1});
                } else {
                    add({F, 0, nodeIndex[id], i + 1});  // the one input pin
                }
            }
        };
        // Finds the id with node index 0, the newest node; for depth 1 or more that is X(depth),
        // since each mixer is added after its Y and Z.
        ULONG top = X(0);
        for (const auto &[id, index] : nodeIndex) {
            if (id >= top && index == 0) {
                top = id;
            }
        }
        walk(top);
        // Node 0 feeds filter pin 1, the speaker output; streaming input 1 is pin 0.
        add({0, 0, F, 1});
        return list;
    }
};

TEST_F(TopologyTest, StackedDiamondsBuildTheNaiveRulesListWithoutWalkingNodesAgain)
{
    // Shallow enough for the naive rule: the same list.
    DiamondGraph::Build(*m_Graph, 4);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Connections(Filter()), DiamondGraph::NaiveConnections(*m_Graph));
    Stop();

    // Deep enough that the naive rule would never finish: four connections a diamond.
    const ULONG depth = 60;
    m_Graph = std::make_unique<TopologyGraph>();
    DiamondGraph::Build(*m_Graph, depth);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<Connection> connections = Connections(Filter());
    // Four connections per diamond (into Y, into Z, Y to X and Z to X) plus input to X(0) and top
    // to output: 4 * 60 + 2 = 242.
    ASSERT_EQ(connections.size(), 4 * depth + 2);
    EXPECT_EQ(connections.front(), (Connection{0, 0, F, 1}));
    // There are 3 * depth + 1 nodes, and X(0), the oldest, gets the highest index, 180 at depth
    // 60; the list ends with the input pin into it.
    ULONG lastNode = 3 * depth;  // X(0)
    EXPECT_EQ(connections.back(), (Connection{F, 0, lastNode, 1}));
}

//
// The subdevice interface and the miniport's interfaces.
//
TEST_F(TopologyTest, SubdeviceInfoResolvesTerminalsAndNamesTheFilter)
{
    ExampleGraph();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PSUBDEVICEINFO info = NULL;
    // The miniport's ISubdeviceInfo gives terminal-to-pin lookup and the filter's name.
    ASSERT_EQ(m_Harness->Miniport()->QueryInterface(IID_ISubdeviceInfo, (PVOID *)&info), STATUS_SUCCESS);

    // Terminal 1 is pin 0 and terminal 5 is pin 1. Id 4 is a node and 77 names nothing; both fail
    // and leave zero in the value.
    struct Case {
        ULONG terminal;
        NTSTATUS status;
        ULONG pin;
    } cases[] = {{1, STATUS_SUCCESS, 0}, {5, STATUS_SUCCESS, 1}, {4, STATUS_UNSUCCESSFUL, 0},
                 {77, STATUS_UNSUCCESSFUL, 0}};
    for (const Case &c : cases) {
        ULONG value = c.terminal;
        EXPECT_EQ(info->ResolveTerminal(&value), c.status) << c.terminal;
        EXPECT_EQ(value, c.pin) << c.terminal;
    }

    PWSTR name = NULL;
    ASSERT_EQ(info->GetName(&name), STATUS_SUCCESS);
    // The returned name is compared as UTF-16 text.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name)), u"Ardelvane");
    // A null out pointer is rejected rather than written through.
    EXPECT_EQ(info->GetName(NULL), STATUS_INVALID_PARAMETER);
    // Releases the reference QueryInterface added.
    info->Release();
}

TEST_F(TopologyTest, AnUninitialisedMiniportHasNoPinsNoDescriptorAndAnswersItsInterfaces)
{
    PUNKNOWN unknown = NULL;
    // Created directly and never given to a port, so Init never runs.
    ASSERT_EQ(CreateMiniportTopology(&unknown, GUID_NULL, NULL, NonPagedPoolNx), STATUS_SUCCESS);

    struct Case {
        const GUID *iid;
        bool offered;
    } cases[] = {{&IID_IUnknown, true},       {&IID_IMiniport, true},      {&IID_IMiniportTopology, true},
                 {&IID_IPowerNotify, true},   {&IID_ISubdeviceInfo, true}, {&IID_IMiniportWaveCyclic, false},
                 {&IID_IPortEvents, false}};
    for (const Case &c : cases) {
        // Preset to a non-null value so that a refused interface is seen to clear the pointer.
        PVOID object = reinterpret_cast<PVOID>(1);
        NTSTATUS status = unknown->QueryInterface(*c.iid, &object);
        EXPECT_EQ(status, c.offered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << GuidText(c.iid);
        if (c.offered) {
            // Each interface that was handed out is released again, so the count ends where it
            // started.
            PUNKNOWN(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }

    PMINIPORTTOPOLOGY miniport = NULL;
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportTopology, (PVOID *)&miniport), STATUS_SUCCESS);
    // Preset so that clearing it on failure can be seen.
    PPCFILTER_DESCRIPTOR descriptor = reinterpret_cast<PPCFILTER_DESCRIPTOR>(1);
    // No descriptor exists before Init, and GetDescription reports
    // STATUS_DEVICE_CONFIGURATION_ERROR.
    EXPECT_EQ(miniport->GetDescription(&descriptor), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(miniport->DataRangeIntersection(0, NULL, NULL, 0, NULL, NULL), STATUS_NOT_IMPLEMENTED);
    // Init with null arguments is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(miniport->Init(NULL, NULL, NULL), STATUS_INVALID_PARAMETER);
    PSUBDEVICEINFO info = NULL;
    ASSERT_EQ(unknown->QueryInterface(IID_ISubdeviceInfo, (PVOID *)&info), STATUS_SUCCESS);
    // Without a descriptor no terminal resolves, even one that a started miniport would map.
    ULONG terminal = 5;
    EXPECT_EQ(info->ResolveTerminal(&terminal), STATUS_UNSUCCESSFUL);
    info->Release();
    miniport->Release();
    unknown->Release();
}

//
// Init's failures give back everything they took.
//
TEST_F(TopologyTest, EveryFailedAllocationOfInitIsReturnedAndLeavesNothing)
{
    ExampleGraph();
    // The fake audio function is set up here, so the graph's entities exist before each miniport
    // start below.
    m_Hal = FakeAudioFunction::Create();
    m_Hal->On.PrepareDevice = [this]() { return m_Graph->AddTo(m_Hal); };
    ASSERT_EQ(m_Hal->Init(NULL, m_Fdo, m_Pdo, m_Pdo), STATUS_SUCCESS);
    // AddRef returns the new count, so minus one is the count before; Release puts it back. These
    // are the baselines each failed start must return to.
    std::vector<ULONG> references;
    for (ITopoEntity *entity : m_Graph->Entities()) {
        references.push_back(entity->AddRef() - 1);
        entity->Release();
    }

    // Each of two pool tags is failed in turn.
    for (ULONG tag : {kTopo, host::pool::Tag("Lis\0")}) {
        // Allocation n of the tag fails, with n counting up from 1 until a run meets no injected
        // failure, so every allocation of that tag has failed once.
        for (uint64_t nth = 1;; nth++) {
            SCOPED_TRACE("allocation " + std::to_string(nth));
            host::pool::FailNthOfTag(tag, nth);
            NTSTATUS status = StartMiniport();
            // Read before ClearFailures, which starts the next run from zero.
            bool injected = host::pool::InjectedFailureCount() > 0;
            host::pool::ClearFailures();
            // The harness is reset before checking, so the miniport's teardown has run when blocks
            // and counts are checked.
            m_Harness.reset();
            // Whichever tag was failed, no block under kTopo stays live.
            EXPECT_EQ(host::pool::StatsOf(kTopo).liveBlocks, 0u);
            // Every entity is back at its baseline count, so a failed start releases each
            // reference it took.
            for (size_t i = 0; i < references.size(); i++) {
                EXPECT_EQ(m_Graph->Entities()[i]->AddRef() - 1, references[i]);
                m_Graph->Entities()[i]->Release();
            }
            // No injection means n went past the last allocation of the tag; that run must
            // succeed, and the loop for this tag ends.
            if (!injected) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                break;
            }
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            // A bound, so a start that kept failing forever would end the test instead of looping.
            ASSERT_LT(nth, 100u);
        }
    }
}

TEST_F(TopologyTest, AFailedRegistrationFailsInitAndAReleasedMiniportHearsNoMore)
{
    ExampleGraph();
    m_Hal = FakeAudioFunction::Create();
    m_Hal->On.PrepareDevice = [this]() { return m_Graph->AddTo(m_Hal); };
    ASSERT_EQ(m_Hal->Init(NULL, m_Fdo, m_Pdo, m_Pdo), STATUS_SUCCESS);
    // The function's reference count before the miniport takes one.
    ULONG halReferences = m_Hal->AddRef() - 1;
    m_Hal->Release();

    // Registration fails with STATUS_DEVICE_BUSY and writes a null registration.
    m_Hal->On.RegisterCallback = [](PCALLBACK_FUNCTION, PVOID, PVOID *registration) {
        *registration = NULL;
        return NTSTATUS(STATUS_DEVICE_BUSY);
    };
    EXPECT_EQ(StartMiniport(), STATUS_DEVICE_BUSY);
    m_Harness.reset();
    EXPECT_EQ(host::pool::StatsOf(kTopo).liveBlocks, 0u);
    // A registration that failed is never unregistered.
    EXPECT_EQ(m_Hal->Calls("UnregisterCallback"), 0u);
    // Even after a failed Init the miniport holds no reference to the function.
    EXPECT_EQ(m_Hal->AddRef() - 1, halReferences);
    m_Hal->Release();

    // Registered, then released: unregistered, and a later message reaches no one.
    m_Hal->On.RegisterCallback = nullptr;
    ASSERT_EQ(StartMiniport(), STATUS_SUCCESS);
    m_Harness.reset();
    // Releasing a registered miniport unregisters exactly once.
    EXPECT_EQ(m_Hal->Calls("UnregisterCallback"), 1u);
    EXPECT_EQ(m_Hal->PostControlChange({1, 1, 4, 0, 0}), STATUS_SUCCESS);
    // The released miniport keeps no reference to the function either.
    EXPECT_EQ(m_Hal->AddRef() - 1, halReferences);
    m_Hal->Release();
}

//
// The event handler, called as PortCls would not call it, and messages into events.
//
TEST_F(TopologyTest, ControlChangeHandlerChecksTheNodeAndTheVerb)
{
    ExampleGraph();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Nodes[0] is the volume; the first event item of its table is the control-change item.
    const PCEVENT_ITEM *item = Filter().Nodes[0].AutomationTable->Events;
    ASSERT_NE(item, nullptr);

    // There are two nodes, so node 2 is out of range for ADD and REMOVE. SUPPORT succeeds, while a
    // verb of NONE or ADD combined with REMOVE is refused.
    struct Case {
        ULONG verb;
        ULONG node;
        NTSTATUS status;
    } cases[] = {
        {PCEVENT_VERB_ADD, 2, STATUS_INVALID_PARAMETER},   {PCEVENT_VERB_REMOVE, 2, STATUS_INVALID_PARAMETER},
        {PCEVENT_VERB_ADD, 1, STATUS_SUCCESS},             {PCEVENT_VERB_REMOVE, 1, STATUS_SUCCESS},
        {PCEVENT_VERB_SUPPORT, 0, STATUS_SUCCESS},         {PCEVENT_VERB_NONE, 0, STATUS_INVALID_PARAMETER},
        {PCEVENT_VERB_ADD | PCEVENT_VERB_REMOVE, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(m_Harness->CallEvent(item, c.verb, c.node), c.status) << c.verb << " on " << c.node;
    }

    // An ADD without an entry.
    PCEVENT_REQUEST request = {};
    request.MajorTarget = m_Harness->Miniport();
    request.Node = 0;
    request.EventItem = item;
    request.Verb = PCEVENT_VERB_ADD;
    EXPECT_EQ(ControlChangeEventHandler(&request), STATUS_UNSUCCESSFUL);
}

TEST_F(TopologyTest, MessagesOfValueChangesOnNodesBecomeEventsOnTheirNodeIndex)
{
    ExampleGraph();
    // A clock is added so that a message naming a clock can be checked.
    m_Graph->Clock(6);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCEVENT_ITEM *item = Filter().Nodes[0].AutomationTable->Events;
    // Only node 0 has a subscription, so a message for node 1 generates events but signals none.
    ASSERT_EQ(m_Harness->CallEvent(item, PCEVENT_VERB_ADD, 0), STATUS_SUCCESS);  // the volume's node
    PUNKNOWN port = m_Harness->Port();

    // The case comments show the message's first field as type, its second as event and its third
    // as entity id. Only type 1, event 1 on an entity that is a node produces a GenerateEventList
    // call.
    struct Case {
        ControlChangeMessage message;
        ULONG generated;    // GenerateEventList calls
        ULONG signalled;    // entries they signalled
    } cases[] = {
        {{1, 1, 4, 0, 0}, 1, 1},   // the volume: node 0
        {{1, 1, 3, 0, 0}, 1, 0},   // the mute: node 1, no subscription
        {{1, 2, 4, 0, 0}, 0, 0},   // another event
        {{2, 1, 4, 0, 0}, 0, 0},   // another type
        {{1, 1, 5, 0, 0}, 0, 0},   // a terminal
        {{1, 1, 6, 0, 0}, 0, 0},   // a clock
        {{1, 1, 99, 0, 0}, 0, 0},  // nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("entity " + std::to_string(c.message.EntityId) + " type " + std::to_string(c.message.Type) +
                     " event " + std::to_string(c.message.Event));
        // Counters are compared before and after each post, so each case measures only its own
        // message.
        host::portcls::EventCounters before = host::portcls::EventCountersOf(port);
        ASSERT_EQ(m_Hal->PostControlChange(c.message), STATUS_SUCCESS);
        host::portcls::EventCounters after = host::portcls::EventCountersOf(port);
        EXPECT_EQ(after.generateCalls - before.generateCalls, c.generated);
        EXPECT_EQ(after.entriesSignalled - before.entriesSignalled, c.signalled);
    }
}

} // namespace

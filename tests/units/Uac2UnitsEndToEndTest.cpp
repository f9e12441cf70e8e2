//
// The class 2.0 units of the simulated "uac2-units" built through the function in descriptor
// order and linked as the AudioControl parser links them.
//
#include "UnitFixture.h"

#include "model/ISelector.h"
#include "usb/units/Uac2FeatureUnit.h"
#include "usb/units/Uac2GenericUnit.h"
#include "usb/units/Uac2InputTerminal.h"
#include "usb/units/Uac2OutputTerminal.h"
#include "usb/units/Uac2SelectorUnit.h"

#include <map>

#include <usbaudio.h>

namespace unit_test {
namespace {

class Uac2UnitsEndToEndTest : public UnitTest {
protected:
    usbsim::Fixture DeviceUnderTest() override
    {
        return usbsim::fixtures::IdentifiedTwin(usbsim::fixtures::Uac2Units());
    }

    // Builds every unit of the AudioControl interface in order, gives each its sources' output
    // nodes and hands it to the function, keeping it by its id.
    void BuildAll()
    {
        // The walk reads each descriptor's first byte as its length and steps by it, stopping when
        // fewer than four bytes remain or a length below 2 would keep it from advancing.
        const std::vector<uint8_t> &configuration = Model().Descriptors().configurations[0];
        bool audioControl = false;
        for (size_t at = 0; at + 4 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
            const uint8_t *d = &configuration[at];
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // Offsets 5 and 6 of an interface descriptor are its class and subclass; audio
                // class 1 with subclass 1 marks AudioControl, and the flag holds until the next
                // interface descriptor, so later streaming descriptors are skipped.
                audioControl = d[5] == 0x01 && d[6] == 0x01;
            }
            if (!audioControl || d[1] != USB_AUDIO_CS_INTERFACE) {
                continue;
            }
            // Copies exactly d[0] bytes, so each parser sees only its own descriptor.
            std::vector<UCHAR> bytes(d, d + d[0]);
            CUacUnit *unit = nullptr;
            NTSTATUS status = STATUS_SUCCESS;
            // The ULONG id counts units already built (the first is 0), while the map below is
            // keyed by the descriptor's own unit id in d[3].
            ULONG id = ULONG(m_units.size());
            switch (d[2]) {
            case USB_AUDIO_AC_INPUT_TERMINAL: {
                auto *terminal = NewUnit<CUac2InputTerminal>(id);
                status = terminal->InitFromDescriptor(bytes.data(), Owner(), &Function());
                unit = terminal;
                break;
            }
            case USB_AUDIO_AC_OUTPUT_TERMINAL: {
                auto *terminal = NewUnit<CUac2OutputTerminal>(id);
                status = terminal->InitFromDescriptor(bytes.data(), Owner(), &Function());
                unit = terminal;
                break;
            }
            case USB_AUDIO_AC_FEATURE_UNIT: {
                auto *feature = NewUnit<CUac2FeatureUnit>(id);
                status = feature->InitFromDescriptor(bytes.data(), Owner(), &Function());
                unit = feature;
                break;
            }
            case USB_AUDIO_AC_SELECTOR_UNIT: {
                auto *selector = NewUnit<CUac2SelectorUnit>(id);
                status = selector->InitFromDescriptor(bytes.data(), Owner(), &Function());
                unit = selector;
                break;
            }
            case USB_AUDIO_AC_MIXER_UNIT:
            case USB_AUDIO2_AC_EXTENSION_UNIT: {
                auto *generic = NewUnit<CUac2GenericUnit>(id);
                // Mixer and extension units share one class but parse their descriptors through
                // different initializers.
                status = d[2] == USB_AUDIO_AC_MIXER_UNIT ? generic->InitMixerUnit(bytes.data(), Owner(), &Function())
                                                         : generic->InitExtensionUnit(bytes.data(), Owner(), &Function());
                unit = generic;
                break;
            }
            default:
                continue;   // the header and the clock source
            }
            // ASSERT_EQ returns from BuildAll on failure, so no later unit is built or linked.
            ASSERT_EQ(status, STATUS_SUCCESS) << "unit " << int(d[3]);
            // Linking happens before this unit enters m_units, so only units from earlier
            // descriptors can be found as its sources.
            Link(unit);
            m_units[d[3]] = unit;
            m_order.push_back(d[3]);
            EXPECT_EQ(Function().AddEntity(unit), STATUS_SUCCESS);
            // After AddEntity the function keeps the unit alive, so m_units holds pointers whose
            // references belong to the function.
            unit->Release();
        }
    }

    // The unit's first node takes the output nodes of the units that feed it.
    void Link(CUacUnit *unit)
    {
        std::vector<ULONG> sources = View(unit).sources, nodes;
        for (ULONG source : sources) {
            auto it = m_units.find(UCHAR(source));
            ULONG node = 0;
            if (it != m_units.end() && NT_SUCCESS(it->second->GetOutputNodeId(&node))) {
                nodes.push_back(node);
            }
        }
        // Inputs are set only when every source resolved to an output node; a unit with no
        // sources, or with one not yet built, keeps its defaults.
        if (!nodes.empty() && nodes.size() == sources.size()) {
            EXPECT_EQ(unit->SetInputSources(ULONG(nodes.size()), nodes.data()), STATUS_SUCCESS);
        }
    }

    ULONG OutputNode(UCHAR id)
    {
        ULONG node = 0;
        EXPECT_EQ(m_units.at(id)->GetOutputNodeId(&node), STATUS_SUCCESS);
        return node;
    }

    std::map<UCHAR, CUacUnit *> m_units;    // the function's references
    // Unit ids in the order their descriptors were built.
    std::vector<UCHAR> m_order;
};

TEST_F(Uac2UnitsEndToEndTest, TheUnitsAreLinkedRestoredAndReleasedWithTheFunction)
{
    BuildAll();
    // Read right after building, before BuildGraph runs, so the later checks compare against the
    // node the selector got at build time.
    const ULONG selectorNode = OutputNode(9);
    EXPECT_EQ(m_order, (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    ULONG fu4 = OutputNode(4), fu6 = OutputNode(6);
    // Both mixers, 7 and 8, take the output nodes of feature units 4 and 6 in that order.
    EXPECT_EQ(Nodes(m_units.at(7)), (std::vector<NodeView>{{OutputNode(7), EntityKindMixer, {fu4, fu6}}}));
    EXPECT_EQ(Nodes(m_units.at(8)), (std::vector<NodeView>{{OutputNode(8), EntityKindMixer, {fu4, fu6}}}));
    EXPECT_EQ(Nodes(m_units.at(9)), (std::vector<NodeView>{{selectorNode, EntityKindSelector,
                                                             {fu4, fu6, OutputNode(7), OutputNode(8)}}}));
    EXPECT_EQ(Nodes(m_units.at(10))[0].sources, std::vector<ULONG>{selectorNode});
    EXPECT_TRUE(Model().Unexpected().empty());

    // The selector node took the device's selection; the graph puts it back.
    EXPECT_EQ(Model().Cell(9, 1, 0).cur, 1);
    // Changes the simulated device's current selection so that BuildGraph has to write the value
    // back.
    Model().Cell(9, 1, 0).cur = 3;
    EXPECT_EQ(Function().BuildGraph(), STATUS_SUCCESS);
    EXPECT_EQ(Model().Cell(9, 1, 0).cur, 1);
    EXPECT_TRUE(Model().Unexpected().empty());

    // Cleared first because the pointers are the function's references and are no longer valid
    // once the device is released.
    m_units.clear();
    ReleaseDevice();
    // Each allocation tag used by the units must have no live block left after the function is
    // released.
    EXPECT_EQ(LiveBlocks("UA20"), 0u);
    EXPECT_EQ(LiveBlocks("AUAT"), 0u);
    EXPECT_EQ(LiveBlocks("SelT"), 0u);
    EXPECT_EQ(LiveBlocks("Term"), 0u);
    EXPECT_EQ(LiveBlocks("TMix"), 0u);
    EXPECT_EQ(LiveBlocks("MTag"), 0u);
}

} // namespace
} // namespace unit_test

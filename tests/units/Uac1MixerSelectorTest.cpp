//
// The class 1.0 mixer and selector units on the simulated 7.1 device: mixer unit 8 with inputs
// 5 and 7, selector unit 9 with inputs 5, 7 and 8.
//
#include "UnitFixture.h"

#include "model/MixerEntity.h"
#include "usb/units/Uac1MixerUnit.h"
#include "usb/units/Uac1SelectorUnit.h"
#include "usb/units/UacNodes.h"

#include <functional>

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::ControlFault;
using usbsim::ControlMatch;

const ControlMatch kSelectorCur{0xA1, USB_AUDIO_REQUEST_GET_CUR, 0x0000, 9 << 8};

class Uac1MixerSelectorTest : public UnitTest {
protected:
    usbsim::Fixture DeviceUnderTest() override { return usbsim::fixtures::Uac1MixSel71(); }

    // Builds selector unit 9 with sources 5, 7 and 8, then clears the controller log so a test
    // sees only the requests its own calls make; the caller owns the returned reference and
    // releases it.
    CUac1SelectorUnit *BuildSelector()
    {
        CUac1SelectorUnit *unit = nullptr;
        EXPECT_EQ(Build(&unit, SelectorUnit(9, {5, 7, 8}), 0u), STATUS_SUCCESS);
        Controller().ClearLog();
        return unit;
    }

    // Writes a selection for the unit to find at start as a REG_BINARY value under the settings
    // key; the name is "Unit", two decimal digits of the node id and an underscore, and the data
    // is the 4-byte ULONG as it lies in memory. For example, node 7 and selection 3 give "Unit07_"
    // holding the bytes of 3.
    void Save(ULONG nodeId, ULONG selection)
    {
        std::u16string text = u"Unit";
        // Tens digit first, so a one-digit id such as 7 gets a leading '0'.
        text += char16_t(u'0' + nodeId / 10);
        text += char16_t(u'0' + nodeId % 10);
        text += u'_';
        std::vector<uint8_t> bytes(4);
        memcpy(bytes.data(), &selection, 4);
        host::registry::SetValue(SettingsKey(), text, REG_BINARY, bytes);
    }
};

TEST_F(Uac1MixerSelectorTest, ASelectionOutsideTheInputsIsRefusedBeforeAnyRequest)
{
    // Selections count inputs from 1, so with three inputs only 1 to 3 are valid; the cases check
    // both ends and the last valid input.
    CUac1SelectorUnit *unit = BuildSelector();
    ISelector *selector = unit;
    struct Case {
        ULONG selection;
        NTSTATUS status;
    } const cases[] = {{0, STATUS_INVALID_PARAMETER}, {4, STATUS_INVALID_PARAMETER}, {3, STATUS_SUCCESS}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "selection " << c.selection);
        // Cleared for each case, so a refused selection has to show an empty log on its own.
        Controller().ClearLog();
        EXPECT_EQ(selector->SetSelection(c.selection), c.status);
        std::vector<host::usb::UrbRecord> records = UnitUrbs();
        // A refused selection is checked before any transfer, so it sends nothing; a valid one
        // sends exactly one SET_CUR.
        ASSERT_EQ(records.size(), NT_SUCCESS(c.status) ? 1u : 0u);
        if (!records.empty()) {
            EXPECT_EQ(records[0].function, URB_FUNCTION_CLASS_INTERFACE);
            EXPECT_EQ(records[0].setup->bRequest, USB_AUDIO_REQUEST_SET_CUR);
            EXPECT_EQ(records[0].setup->wValue, 0x0000);
            // The unit id 9 goes in the high byte of wIndex and the AudioControl interface number
            // in the low byte.
            EXPECT_EQ(records[0].setup->wIndex, 9 << 8 | Model().AudioControlInterface());
            // The payload is a single byte holding the input number.
            EXPECT_EQ(records[0].dataOut, std::vector<uint8_t>{3});
        }
    }
    // The two refusals did not touch the device, so the model still holds 3, the only selection
    // sent.
    EXPECT_EQ(Model().Cell(9, 0, 0).cur, 3);

    ULONG inputs = 0;
    EXPECT_EQ(selector->GetInputCount(&inputs), STATUS_SUCCESS);
    EXPECT_EQ(inputs, 3u);
    // The selector takes no listeners, and it says so even for a null argument.
    EXPECT_EQ(selector->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);
    unit->Release();
}

TEST_F(Uac1MixerSelectorTest, OnlyAnAnswerWithinTheInputsIsASelection)
{
    // GetSelection reads GET_CUR from the device; only an answer from 1 to the input count is
    // taken as a selection.
    CUac1SelectorUnit *unit = BuildSelector();
    struct Case {
        const char *name;
        std::optional<ControlFault> fault;
        NTSTATUS status;
        ULONG selection;
    } const cases[] = {
        {"2", ControlFault::Replaced({2}), STATUS_SUCCESS, 2},
        {"3, the last input", ControlFault::Replaced({3}), STATUS_SUCCESS, 3},
        {"0", ControlFault::Replaced({0}), STATUS_UNSUCCESSFUL, 99},
        {"7 of 3 inputs", ControlFault::Replaced({7}), STATUS_UNSUCCESSFUL, 99},
        {"nothing", ControlFault::Short(0), STATUS_DEVICE_PROTOCOL_ERROR, 99},
        {"a stall", ControlFault::Stalled(), STATUS_UNSUCCESSFUL, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        // Each case changes the device's answer to the selector's GET_CUR: a replaced byte, a
        // zero-length reply or a stall.
        Model().AddControlFault(kSelectorCur, *c.fault);
        // 99 is no valid selection, so finding it after a failed call shows the out value was left
        // unwritten.
        ULONG selection = 99;
        EXPECT_EQ(unit->GetSelection(&selection), c.status);
        EXPECT_EQ(selection, c.selection);
    }
    unit->Release();
}

TEST_F(Uac1MixerSelectorTest, DescriptorsThatCannotFormTheUnitAreRefused)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        bool selector;
        NTSTATUS status;
        ULONG nodeSources;
    } const cases[] = {
        {"selector without inputs", Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, {9, 0, 0}), true, STATUS_INVALID_PARAMETER, 0},
        {"selector shorter than its sources", Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, {9, 3, 5, 7}), true,
         STATUS_INVALID_PARAMETER, 0},
        {"selector that ends with its sources", Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, {9, 3, 5, 7, 8}), true,
         STATUS_SUCCESS, 3},
        {"mixer shorter than its sources", Descriptor(USB_AUDIO_AC_MIXER_UNIT, {8, 2, 5}), false,
         STATUS_INVALID_PARAMETER, 0},
        {"mixer without inputs", Descriptor(USB_AUDIO_AC_MIXER_UNIT, {8, 0}), false, STATUS_SUCCESS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counts live "UA10" pool blocks before each build. A refused descriptor must leave none
        // behind, and an accepted one leaves one block per node even after the unit is released.
        uint64_t objects = LiveBlocks("UA10");
        CUacUnit *unit = nullptr;
        if (c.selector) {
            CUac1SelectorUnit *selector = nullptr;
            // Whether a selector or a mixer is built depends on the case; unit then points at
            // either through the common CUacUnit base.
            EXPECT_EQ(Build(&selector, c.descriptor, 0u), c.status);
            unit = selector;
        } else {
            CUac1MixerUnit *mixer = nullptr;
            EXPECT_EQ(Build(&mixer, c.descriptor, 0u), c.status);
            unit = mixer;
        }
        std::vector<NodeView> nodes = Nodes(unit);
        // A refused descriptor gives no node and an accepted one gives exactly one. A mixer with
        // zero inputs is accepted with no sources, while a selector with zero inputs is refused.
        ASSERT_EQ(nodes.size(), NT_SUCCESS(c.status) ? 1u : 0u);
        if (!nodes.empty()) {
            EXPECT_EQ(nodes[0].sources.size(), c.nodeSources);
        }
        unit->Release();
        EXPECT_EQ(LiveBlocks("UA10"), objects + nodes.size());
    }
}

TEST_F(Uac1MixerSelectorTest, TheSelectorNodeStartsFromTheDeviceTheSavedValueOrTheFirstInput)
{
    struct Case {
        const char *name;
        std::optional<ControlFault> fault;
        std::optional<ULONG> saved;
        ULONG selection;
    } const cases[] = {
        {"the device answers 2, 3 is saved", ControlFault::Replaced({2}), 3, 3},
        {"the device answers 2, nothing saved", ControlFault::Replaced({2}), std::nullopt, 2},
        {"the device refuses, nothing saved", ControlFault::Stalled(), std::nullopt, 1},
        {"the device answers 7 of 3, nothing saved", ControlFault::Replaced({7}), std::nullopt, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes the saved settings, so no case reads a value saved by the one before it.
        host::registry::DeleteKeyTree(SettingsKey());
        // The node is expected to take the next entity id, that is the current count; the value
        // name in Save has to use the same id for the unit to find it.
        ULONG nodeId = Function().GetEntityCount();
        if (c.saved) {
            // The saved value wins over the device's answer; with nothing saved, an answer in
            // range is used; otherwise the node starts at input 1.
            Save(nodeId, *c.saved);
        }
        Model().ClearFaults();
        // The fault targets the selector's GET_CUR that the build reads to get its starting value.
        Model().AddControlFault(kSelectorCur, *c.fault, 1);

        CUac1SelectorUnit *unit = nullptr;
        ASSERT_EQ(Build(&unit, SelectorUnit(9, {5, 7, 8}), 0u), STATUS_SUCCESS);
        ITopoEntity *node = nullptr;
        ASSERT_EQ(unit->GetNode(0, &node), STATUS_SUCCESS);
        EXPECT_EQ(node->GetId(), nodeId);
        ISelector *selector = nullptr;
        // QueryInterface adds a reference to the node, which is released before the unit.
        ASSERT_EQ(node->QueryInterface(IID_ISelector, (PVOID *)&selector), STATUS_SUCCESS);
        ULONG selection = 0;
        EXPECT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
        EXPECT_EQ(selection, c.selection);
        selector->Release();
        unit->Release();
    }
}

TEST_F(Uac1MixerSelectorTest, TheSelectorNodesSetAndRestoreReachTheDevice)
{
    CUac1SelectorUnit *unit = BuildSelector();
    ITopoEntity *entity = nullptr;
    ASSERT_EQ(unit->GetNode(0, &entity), STATUS_SUCCESS);
    // The double cast goes through CTopoEntity to reach the selector entity's own SetSelection and
    // Restore.
    auto *node = static_cast<CUacSelectorEntity *>(static_cast<CTopoEntity *>(entity));

    struct Case {
        const char *name;
        std::function<NTSTATUS()> call;
        NTSTATUS status;
        std::vector<uint8_t> sent;      // empty: no request
    } const cases[] = {
        {"set 2", [&] { return node->SetSelection(2); }, STATUS_SUCCESS, {2}},
        {"set 4 of 3", [&] { return node->SetSelection(4); }, STATUS_INVALID_PARAMETER, {}},
        // The device forgot its selection (a port reset): the node's is sent again.
        {"restore", [&] { Model().Cell(9, 0, 0).Cur(1); return node->Restore(); }, STATUS_SUCCESS, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Controller().ClearLog();
        // Every case runs its call and then checks that either one SET_CUR or no request went out.
        EXPECT_EQ(c.call(), c.status);
        std::vector<host::usb::UrbRecord> records = UnitUrbs();
        ASSERT_EQ(records.size(), c.sent.empty() ? 0u : 1u);
        if (!records.empty()) {
            EXPECT_EQ(records[0].setup->bRequest, USB_AUDIO_REQUEST_SET_CUR);
            EXPECT_EQ(records[0].setup->wValue, 0x0000);
            EXPECT_EQ(records[0].setup->wIndex, 9 << 8 | Model().AudioControlInterface());
            EXPECT_EQ(records[0].dataOut, c.sent);
        }
        // The model holds 2 after every case: set 2 writes it, set 4 is refused and leaves it
        // alone, and restore writes it back over the 1 put there.
        EXPECT_EQ(Model().Cell(9, 0, 0).cur, 2);
        ULONG selection = 0;
        // The node keeps its own copy of the selection, so it reads 2 even while the device held
        // 1.
        EXPECT_EQ(node->GetSelection(&selection), STATUS_SUCCESS);
        EXPECT_EQ(selection, 2u);
    }
    unit->Release();
}

TEST_F(Uac1MixerSelectorTest, UnitKindsAndNodeKindsAreTwoNumberings)
{
    CUac1MixerUnit *mixer = nullptr;
    ASSERT_EQ(Build(&mixer, MixerUnit(8, {5, 7}), 0u), STATUS_SUCCESS);
    CUac1SelectorUnit *selector = nullptr;
    ASSERT_EQ(Build(&selector, SelectorUnit(9, {5, 7, 8}), 0u), STATUS_SUCCESS);

    // View reports the unit kind (UacUnitKindMixer or UacUnitKindSelector) and its source unit
    // ids.
    EXPECT_EQ(View(mixer), (NodeView{8, UacUnitKindMixer, {5, 7}}));
    EXPECT_EQ(View(selector), (NodeView{9, UacUnitKindSelector, {5, 7, 8}}));
    // The node ids are taken from the nodes, since they are not the unit ids 8 and 9.
    ULONG mixerNode = Nodes(mixer)[0].id, selectorNode = Nodes(selector)[0].id;
    // A node reports a kind from EntityKind, not from the unit's UacUnitKind numbering.
    EXPECT_EQ(Nodes(mixer)[0].kind, ULONG(EntityKindMixer));
    EXPECT_EQ(Nodes(selector)[0].kind, ULONG(EntityKindSelector));

    // Each unit names its one node for a control change.
    ULONG id = 0;
    // With zero arguments, OnControlChange writes back the id of the unit's single node.
    EXPECT_EQ(mixer->OnControlChange(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, mixerNode);
    EXPECT_EQ(selector->OnControlChange(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, selectorNode);
    selector->Release();
    mixer->Release();
}

TEST_F(Uac1MixerSelectorTest, TheMixerNodeTakesItsSourcesAndIsAStereoMix)
{
    CUac1MixerUnit *mixer = nullptr;
    ASSERT_EQ(Build(&mixer, MixerUnit(8, {5, 7}), 0u), STATUS_SUCCESS);
    // Building a mixer sends no requests at all.
    EXPECT_TRUE(UnitUrbs().empty());

    const ULONG sources[] = {21, 22};
    // The given node ids 21 and 22 become the node's sources, replacing what it had before.
    EXPECT_EQ(mixer->SetInputSources(2, sources), STATUS_SUCCESS);
    ITopoEntity *node = nullptr;
    ASSERT_EQ(mixer->GetNode(0, &node), STATUS_SUCCESS);
    EXPECT_EQ(View(node).sources, (std::vector<ULONG>{21, 22}));

    // The node is a terminal of the model while it is enabled as one.
    auto *terminal = static_cast<CMixerEntity *>(static_cast<CTopoEntity *>(node));
    ULONG category = 0, jacks = 0;
    EXPECT_EQ(terminal->GetCategory(&category), STATUS_SUCCESS);
    // As a terminal, the mixer node reports category 16 and one jack.
    EXPECT_EQ(category, 16u);
    EXPECT_EQ(terminal->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 1u);
    mixer->Release();
}

} // namespace
} // namespace unit_test

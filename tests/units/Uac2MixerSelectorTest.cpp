//
// The class 2.0 selector, mixer and extension units on the simulated "uac2-units" device:
// mixer 7 and extension unit 8 over units 4 and 6, selector 9 over units 4, 6, 7 and 8.
//
#include "UnitFixture.h"

#include "usb/units/Uac2GenericUnit.h"
#include "usb/units/Uac2SelectorUnit.h"

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::ControlFault;
using usbsim::ControlMatch;

// Matches a GET CUR request: 0xA1 is a device-to-host class request to an interface, wValue 0x0100
// is control selector 1 on channel 0, and entity 9 is in the high byte of wIndex. Faults that the
// tests attach to this match therefore hit only selector 9's reads of its current input.
const ControlMatch kSelectorCur2{0xA1, USB_AUDIO2_REQUEST_CUR, 0x0100, 9 << 8};

class Uac2MixerSelectorTest : public UnitTest {
protected:
    usbsim::Fixture DeviceUnderTest() override
    {
        return usbsim::fixtures::IdentifiedTwin(usbsim::fixtures::Uac2Units());
    }

    CUac2SelectorUnit *BuildSelector()
    {
        CUac2SelectorUnit *unit = nullptr;
        // Selector 9 is taken from the simulated device's own descriptors. The log is cleared
        // after building so that UnitUrbs() in each test sees only the requests made by the calls
        // under test.
        EXPECT_EQ(Build(&unit, DeviceDescriptor(USB_AUDIO_AC_SELECTOR_UNIT, 9), 0u), STATUS_SUCCESS);
        Controller().ClearLog();
        return unit;
    }

    // A mixer (extension false) or extension unit built from the bytes given.
    NTSTATUS BuildGeneric(CUac2GenericUnit **unit, const std::vector<UCHAR> &descriptor, bool extension)
    {
        *unit = NewUnit<CUac2GenericUnit>(0u);
        EXPECT_NE(*unit, nullptr);
        // The unit's init reads the descriptor straight from the caller's vector. The vector must
        // stay alive for the whole call.
        PVOID bytes = PVOID(descriptor.data());
        // The flag picks which init runs. An extension init given a mixer descriptor is refused,
        // as the "a mixer given as an extension unit" case shows.
        return extension ? (*unit)->InitExtensionUnit(bytes, Owner(), &Function())
                         : (*unit)->InitMixerUnit(bytes, Owner(), &Function());
    }
};

TEST_F(Uac2MixerSelectorTest, ASelectionOutsideTheInputsIsRefusedBeforeAnyRequest)
{
    CUac2SelectorUnit *unit = BuildSelector();
    ISelector *selector = unit;
    struct Case {
        ULONG selection;
        NTSTATUS status;
    } const cases[] = {{0, STATUS_INVALID_PARAMETER}, {5, STATUS_INVALID_PARAMETER}, {4, STATUS_SUCCESS}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "selection " << c.selection);
        Controller().ClearLog();
        EXPECT_EQ(selector->SetSelection(c.selection), c.status);
        std::vector<host::usb::UrbRecord> records = UnitUrbs();
        // This is fatal so that records[0] is never read when a refused case produced no request.
        ASSERT_EQ(records.size(), NT_SUCCESS(c.status) ? 1u : 0u);
        if (!records.empty()) {
            EXPECT_EQ(records[0].setup->bmRequestType, 0x21);
            EXPECT_EQ(records[0].setup->bRequest, USB_AUDIO2_REQUEST_CUR);
            EXPECT_EQ(records[0].setup->wValue, 0x0100);
            // A class 2.0 SET CUR carries the entity ID in the high byte of wIndex and the audio
            // control interface number in the low byte.
            EXPECT_EQ(records[0].setup->wIndex, 9 << 8 | Model().AudioControlInterface());
            // The payload is fixed at 4 because the success case is the only one that sends
            // anything.
            EXPECT_EQ(records[0].dataOut, std::vector<uint8_t>{4});
        }
    }
    // After the loop, the simulated device holds the last accepted selection, which proves the
    // refused values never reached it.
    EXPECT_EQ(Model().Cell(9, 1, 0).cur, 4);

    ULONG inputs = 0;
    EXPECT_EQ(selector->GetInputCount(&inputs), STATUS_SUCCESS);
    EXPECT_EQ(inputs, 4u);
    // The selector gives no change notifications and reports this even for a null listener.
    EXPECT_EQ(selector->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);
    unit->Release();
}

TEST_F(Uac2MixerSelectorTest, OnlyAnAnswerWithinTheInputsIsASelection)
{
    CUac2SelectorUnit *unit = BuildSelector();
    struct Case {
        const char *name;
        ControlFault fault;
        NTSTATUS status;
        ULONG selection;
    } const cases[] = {
        {"1", ControlFault::Replaced({1}), STATUS_SUCCESS, 1},
        {"4, the last input", ControlFault::Replaced({4}), STATUS_SUCCESS, 4},
        {"0", ControlFault::Replaced({0}), STATUS_UNSUCCESSFUL, 99},
        {"5 of 4 inputs", ControlFault::Replaced({5}), STATUS_UNSUCCESSFUL, 99},
        {"nothing", ControlFault::Short(0), STATUS_DEVICE_PROTOCOL_ERROR, 99},
        {"a stall", ControlFault::Stalled(), STATUS_UNSUCCESSFUL, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared first so that only this case's fault is in effect.
        Model().ClearFaults();
        Model().AddControlFault(kSelectorCur2, c.fault);
        ULONG selection = 99;
        EXPECT_EQ(unit->GetSelection(&selection), c.status);
        EXPECT_EQ(selection, c.selection);
    }
    unit->Release();
}

TEST_F(Uac2MixerSelectorTest, TheSelectorNodeStartsFromTheDeviceOrTheSavedValueWithinTheInputs)
{
    struct Case {
        const char *name;
        ControlFault fault;
        std::optional<ULONG> saved;
        ULONG selection;
    } const cases[] = {
        {"the device answers 3, nothing saved", ControlFault::Replaced({3}), std::nullopt, 3},
        {"the device answers 3, 2 is saved", ControlFault::Replaced({3}), 2, 2},
        {"the device answers 3, 9 is saved", ControlFault::Replaced({3}), 9, 4},
        {"the device refuses, nothing saved", ControlFault::Stalled(), std::nullopt, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Saved settings are wiped so that a value stored by an earlier case cannot seed this one.
        host::registry::DeleteKeyTree(SettingsKey());
        // The new unit's node takes the function's next entity ID. This lets the saved value be
        // stored under that node's name before the node exists.
        ULONG nodeId = Function().GetEntityCount();
        if (c.saved) {
            std::vector<uint8_t> bytes(4);
            // The saved selection is written as four raw bytes of the ULONG in host byte order.
            memcpy(bytes.data(), &*c.saved, 4);
            host::registry::SetValue(SettingsKey(), NodeValueName(nodeId), REG_BINARY, bytes);
        }
        Model().ClearFaults();
        Model().AddControlFault(kSelectorCur2, c.fault, 1);

        // Building reads the device's CUR and then applies any saved value. A saved 2 beats the
        // device's 3, a saved 9 is clamped to the last input, 4, and a refused read with nothing
        // saved starts at input 1.
        CUac2SelectorUnit *unit = BuildSelector();
        ITopoEntity *node = nullptr;
        ASSERT_EQ(unit->GetNode(0, &node), STATUS_SUCCESS);
        EXPECT_EQ(node->GetId(), nodeId);
        ISelector *selector = nullptr;
        // QueryInterface hands back a reference that is released after the read, separately from
        // the unit.
        ASSERT_EQ(node->QueryInterface(IID_ISelector, (PVOID *)&selector), STATUS_SUCCESS);
        ULONG selection = 0;
        EXPECT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
        EXPECT_EQ(selection, c.selection);
        selector->Release();
        unit->Release();
    }
}

TEST_F(Uac2MixerSelectorTest, EachUnitBuildsOneNodeOverItsInputs)
{
    enum Class { Selector, Mixer, Extension };
    struct Case {
        const char *name;
        Class unitClass;
        std::vector<UCHAR> descriptor;
        NTSTATUS status;
        NodeView unit, node;
        bool tooShort = false;
    } const cases[] = {
        {"selector 9", Selector, DeviceDescriptor(USB_AUDIO_AC_SELECTOR_UNIT, 9), STATUS_SUCCESS,
         {9, UacUnitKindSelector, {4, 6, 7, 8}}, {0, EntityKindSelector, {0, 0, 0, 0}}},
        {"mixer 7", Mixer, DeviceDescriptor(USB_AUDIO_AC_MIXER_UNIT, 7), STATUS_SUCCESS,
         {7, UacUnitKindMixer, {4, 6}}, {0, EntityKindMixer, {0, 0}}},
        {"extension unit 8", Extension, DeviceDescriptor(USB_AUDIO2_AC_EXTENSION_UNIT, 8), STATUS_SUCCESS,
         {8, UacUnitKindExtension, {4, 6}}, {0, EntityKindMixer, {0, 0}}},
        {"extension unit 12 over 5 and 6", Extension,
         {0x11, 0x24, 0x09, 0x0C, 0x00, 0x00, 0x02, 0x05, 0x06, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         STATUS_SUCCESS, {12, UacUnitKindExtension, {5, 6}}, {0, EntityKindMixer, {0, 0}}},
        {"mixer without inputs", Mixer, Descriptor(USB_AUDIO_AC_MIXER_UNIT, {7, 0}), STATUS_SUCCESS,
         {7, UacUnitKindMixer, {}}, {0, EntityKindMixer, {}}},
        {"extension unit without inputs", Extension, Descriptor(USB_AUDIO2_AC_EXTENSION_UNIT, {8, 0, 0, 0}),
         STATUS_SUCCESS, {8, UacUnitKindExtension, {}}, {0, EntityKindMixer, {}}},
        {"selector without inputs", Selector, Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, {9, 0, 0}),
         STATUS_INVALID_PARAMETER, {}, {}},
        {"selector shorter than its sources", Selector, Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, {9, 3, 4, 6}),
         STATUS_INVALID_PARAMETER, {}, {}, true},
        {"mixer shorter than its sources", Mixer, Descriptor(USB_AUDIO_AC_MIXER_UNIT, {7, 2, 4}),
         STATUS_INVALID_PARAMETER, {}, {}, true},
        {"extension unit without its pin count", Extension, Descriptor(USB_AUDIO2_AC_EXTENSION_UNIT, {8, 0, 0}),
         STATUS_INVALID_PARAMETER, {}, {}, true},
        {"extension unit shorter than its sources", Extension,
         Descriptor(USB_AUDIO2_AC_EXTENSION_UNIT, {8, 0, 0, 2, 4}), STATUS_INVALID_PARAMETER, {}, {}, true},
        {"a mixer given as an extension unit", Extension, DeviceDescriptor(USB_AUDIO_AC_MIXER_UNIT, 7),
         STATUS_INVALID_PARAMETER, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Live allocation counts by tag are taken before the build so that leaks and surviving
        // copies can be checked after release.
        uint64_t objects = LiveBlocks("UA20"), copies = LiveBlocks("AUAT");
        ULONG firstNode = Function().GetEntityCount();
        CUacUnit *unit = nullptr;
        NTSTATUS status;
        if (c.unitClass == Selector) {
            CUac2SelectorUnit *selector = nullptr;
            status = Build(&selector, c.descriptor, 0u);
            unit = selector;
        } else {
            CUac2GenericUnit *generic = nullptr;
            // Mixer and extension units go through BuildGeneric, and only the selector uses the
            // fixture's Build.
            status = BuildGeneric(&generic, c.descriptor, c.unitClass == Extension);
            unit = generic;
        }
        EXPECT_EQ(status, c.status);
        std::vector<NodeView> nodes = Nodes(unit);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(View(unit), c.unit);
            NodeView node = c.node;
            // The expected node's ID is the entity count taken before the build, because the ID is
            // given out by the function.
            node.id = firstNode;
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0], node);
        } else {
            // A refused descriptor must leave no node behind.
            EXPECT_TRUE(nodes.empty());
        }
        // A descriptor refused for its length is not even copied.
        if (c.tooShort) {
            EXPECT_EQ(LiveBlocks("AUAT"), copies);
        }
        unit->Release();
        // Releasing the unit frees its own blocks, but each node it built stays alive. So exactly
        // one "UA20" block per node remains.
        EXPECT_EQ(LiveBlocks("UA20"), objects + nodes.size());
    }
}

TEST_F(Uac2MixerSelectorTest, MixerAndExtensionUnitsNeverAskTheDevice)
{
    CUac2GenericUnit *mixer = nullptr, *extension = nullptr;
    ASSERT_EQ(BuildGeneric(&mixer, DeviceDescriptor(USB_AUDIO_AC_MIXER_UNIT, 7), false), STATUS_SUCCESS);
    ASSERT_EQ(BuildGeneric(&extension, DeviceDescriptor(USB_AUDIO2_AC_EXTENSION_UNIT, 8), true), STATUS_SUCCESS);

    // The parser gives the node the unit's input nodes.
    const ULONG sources[] = {21, 22};
    // Node sources start as zeros and are filled only when the unit is given the input node IDs.
    EXPECT_EQ(extension->SetInputSources(2, sources), STATUS_SUCCESS);
    EXPECT_EQ(Nodes(extension)[0].sources, (std::vector<ULONG>{21, 22}));
    ULONG id = 0;
    // A control change on the mixer resolves to its single node's ID without any device traffic.
    EXPECT_EQ(mixer->OnControlChange(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, Nodes(mixer)[0].id);

    EXPECT_TRUE(UnitUrbs().empty());
    // The simulated device also saw no requests that it did not expect.
    EXPECT_TRUE(Model().Unexpected().empty());
    extension->Release();
    mixer->Release();
}

TEST_F(Uac2MixerSelectorTest, TheMixerAndExtensionUnitsOfARealDeviceBuildTheirNodes)
{
    const std::vector<uint8_t> configuration = usbsim::fixtures::Real("20-ssl-2plus").descriptors.configurations[0];
    std::vector<NodeView> built;
    bool audioControl = false;
    // The loop walks the configuration by each descriptor's bLength. It stops at a length below 2,
    // which would otherwise loop forever, or when fewer than 4 bytes remain.
    for (size_t at = 0; at + 4 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        const uint8_t *d = &configuration[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Interface class 1 with subclass 1 is audio control, and the flag stays set until the
            // next interface descriptor.
            audioControl = d[5] == 0x01 && d[6] == 0x01;
        }
        if (!audioControl || d[1] != USB_AUDIO_CS_INTERFACE ||
            (d[2] != USB_AUDIO_AC_MIXER_UNIT && d[2] != USB_AUDIO2_AC_EXTENSION_UNIT)) {
            continue;
        }
        // Exactly bLength bytes are copied, so the unit sees only its own descriptor.
        std::vector<UCHAR> bytes(d, d + d[0]);
        CUac2GenericUnit *unit = nullptr;
        ASSERT_EQ(BuildGeneric(&unit, bytes, d[2] == USB_AUDIO2_AC_EXTENSION_UNIT), STATUS_SUCCESS);
        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].kind, ULONG(EntityKindMixer));
        built.push_back(View(unit));
        unit->Release();
    }
    // Units appear in the order they occur in the configuration. The mixer's single source is
    // extension unit 50, so units can chain.
    EXPECT_EQ(built, (std::vector<NodeView>{{51, UacUnitKindExtension, {2}},
                                            {52, UacUnitKindExtension, {1}},
                                            {50, UacUnitKindExtension, {2, 1}},
                                            {60, UacUnitKindMixer, {50}}}));
    EXPECT_TRUE(UnitUrbs().empty());
}

} // namespace
} // namespace unit_test

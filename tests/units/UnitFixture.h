//
// UnitFixture: units built as the AudioControl parser builds them, on the class 1.0 function of a
// simulated headset, and the small unit classes of the tests' own.
//
// The headset has its AudioControl interface at interface 2 (behind a vendor interface), so that
// a request's wIndex shows the interface number beside the entity id. Its feature unit 2 has
// mute on the master channel and volume on channels 1 and 2.
//
#pragma once

#include "usbdevice/UsbDeviceFixture.h"

#include "usb/function/UsbAudioFunction.h"
#include "usb/units/UacUnit.h"

#include <host/Pool.h>
#include <host/Registry.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace unit_test {

const ULONG kUnitTag = POOL_TAG('T', 'U', 'n', 't');
// Terminal types the tests' terminals report.
constexpr USHORT kSpeaker = USB_AUDIO_TERMINAL_SPEAKER;
constexpr USHORT kHeadphones = USB_AUDIO_TERMINAL_HEADPHONES;
constexpr USHORT kLine = USB_AUDIO_TERMINAL_LINE_CONNECTOR;
// One decibel in the level values of kernel streaming (16.16 fixed point).
const LONG kDb = 65536;

// A node as the entity class it was built as.
template <class T> T *NodeAs(ITopoEntity *node)
{
    return static_cast<T *>(static_cast<CTopoEntity *>(node));
}

// The first length bytes of a descriptor.
inline std::vector<UCHAR> Cut(std::vector<UCHAR> bytes, size_t length)
{
    bytes.resize(length);
    return bytes;
}

// A class-specific AudioControl descriptor: bLength is set from the bytes.
std::vector<UCHAR> Descriptor(UCHAR subtype, std::vector<UCHAR> body);
// Feature unit `id` fed by `source`, one control byte per channel.
std::vector<UCHAR> FeatureUnit(UCHAR id, UCHAR source);
std::vector<UCHAR> SelectorUnit(UCHAR id, std::vector<UCHAR> sources);
std::vector<UCHAR> MixerUnit(UCHAR id, std::vector<UCHAR> sources);
std::vector<UCHAR> InputTerminal(UCHAR id, USHORT type);
std::vector<UCHAR> OutputTerminal(UCHAR id, USHORT type, UCHAR source);
// A real device's AudioControl descriptor of the subtype and id (the first match in the
// configuration), renumbered as `newId` fed by `newSource` (the bytes at 3 and 4).
std::vector<UCHAR> RealUnit(const std::string &device, UCHAR subtype, UCHAR id, UCHAR newId, UCHAR newSource);

//
// A class 1.0 feature unit of the tests' own whose IUacBoolControl and IUacLevelControl go
// through the framing: mute on the master channel, volume (2 bytes) and bass (1 byte) on USB
// channels 1 .. VolumeChannels. It builds a mute node and a volume node with the binds of
// BindNodes; without them, the generic entities with their values read once.
//
class CFramedFeatureUnit : public IUacBoolControl, public IUacLevelControl, public CUacUnit {
public:
    DECLARE_STD_UNKNOWN();
    CFramedFeatureUnit(PUNKNOWN outer, ULONG id) : CUacUnit(outer, id, UAC_VERSION_1, 6, UAC1_OBJECT_TAG) {}

    // IUacBoolControl
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG selector, ULONG channel, PBYTE value) override;
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG selector, ULONG channel, BYTE value) override;
    STDMETHODIMP_(NTSTATUS) GetChannelCount(ULONG selector, PULONG count) override;
    // IUacLevelControl
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG selector, ULONG channel, PLONG value) override;
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG selector, ULONG channel, LONG value) override;
    STDMETHODIMP_(NTSTATUS) GetRange(ULONG selector, PLONG maximum, PLONG minimum, PLONG resolution) override;

    NTSTATUS BuildNodes(CAudioHal *audioFunction) override;

    static constexpr ULONG VolumeChannels = 2;
    // Whether BuildNodes uses the USB-bound node classes.
    static bool BindNodes;

private:
    // The USB channel of a channel index: the master for mute and vendor controls, 1.. otherwise.
    static USHORT WireValue(ULONG selector, ULONG channel);
    NTSTATUS ReadWord(UCHAR request, ULONG selector, ULONG channel, PLONG level);
};

//
// A unit whose nodes the test lists: the generic entities of the audio model, each bound by a
// bind that initialises it (or fails with the status given).
//
struct NodeSpec {
    enum Kind { Mute, Volume, Selector, Mixer, InputTerminal, OutputTerminal, OutputType, Clock } kind;
    ULONG inputs = 1;                       // selector and mixer
    NTSTATUS bindStatus = STATUS_SUCCESS;
    bool required = false;
};

class CScriptedUnit : public CUacUnit {
public:
    CScriptedUnit(PUNKNOWN outer, ULONG id, UCHAR subtype, std::vector<NodeSpec> nodes)
        : CUacUnit(outer, id, UAC_VERSION_1, subtype, UAC1_OBJECT_TAG), m_Nodes(std::move(nodes))
    {
    }
    NTSTATUS BuildNodes(CAudioHal *audioFunction) override;

    ULONG ProvisionalId() const { return m_Id; }

private:
    std::vector<NodeSpec> m_Nodes;
};

//
// The class 1.0 function of the unit tests: its AudioControl and AudioStreaming parses run only in
// the tests that ask for them, so that the others build their units into a function that has none.
//
class CUnitTestFunction : public CUsbAudioFunction {
public:
    CUnitTestFunction(PUNKNOWN outer, USHORT vendor, USHORT product) : CUsbAudioFunction(outer, vendor, product) {}
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR controlInterface, ULONG length) override
    {
        return parse ? CUsbAudioFunction::ParseAudioControl(controlInterface, length) : STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                PUSB_INTERFACE_DESCRIPTOR streamingInterface, ULONG length) override
    {
        return parse ? CUsbAudioFunction::ParseAudioStreaming(configuration, streamingInterface, length)
                     : STATUS_SUCCESS;
    }
    static bool parse;
    // The class parser's linking of the units' nodes, for tests that build the units themselves.
    using CUsbAudioFunction::LinkUnits;
};

//
// The function that owns the units of a class 2.0 device until the class 2.0 function exists,
// and those of family B, C and D devices until their functions exist: the class 1.0 function,
// which never parses here (its parsers refuse class 2.0 interfaces),
// noting the feature sets the units ask for (each marked with its category in byte 0 of the
// record) and the engine re-installations, which it answers from a script (success when empty)
// without engines of its own.
//
class CStandInFunction : public CUnitTestFunction {
public:
    CStandInFunction(PUNKNOWN outer, USHORT vendorId, USHORT productId)
        : CUnitTestFunction(outer, vendorId, productId)
    {
    }
    STDMETHODIMP_(NTSTATUS) GetFeatureSet(ULONG capture, ULONG category, EngineInfo *info) override;
    STDMETHODIMP_(NTSTATUS) RegisterSubdevices(ULONG entityId) override;

    struct FeatureSet {
        ULONG capture, category;
        bool operator==(const FeatureSet &o) const { return capture == o.capture && category == o.category; }
    };
    std::vector<FeatureSet> featureSets;
    std::vector<ULONG> registrations;           // the entity ids re-installed for
    std::vector<NTSTATUS> registrationResults;  // consumed in order
};

// A unit as a parser makes it: from pool with one reference.
template <class TUnit, class... Args> TUnit *NewUnit(Args &&...args)
{
    TUnit *unit = new (NonPagedPoolNx, kUnitTag) TUnit(nullptr, std::forward<Args>(args)...);
    if (unit) {
        unit->AddRef();
    }
    return unit;
}

// Reading a node through its generic interfaces.
struct NodeView {
    ULONG id, kind;
    std::vector<ULONG> sources;
};
NodeView View(ITopoEntity *node);
std::vector<NodeView> Nodes(CUacUnit *unit);
bool operator==(const NodeView &a, const NodeView &b);
std::ostream &operator<<(std::ostream &out, const NodeView &v);

// The value a selector or output-type node saves in: node 7 saves "Unit07_".
std::u16string NodeValueName(ULONG nodeId);

// What the function's entity list holds, by id.
std::vector<ULONG> EntityIds(IAudioFunction *function);

class UnitTest : public UsbDeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The device the units talk to: the headset with its AudioControl interface at 2. A class
    // 2.0 device gets the class 1.0 function as the units' owner and audio function.
    virtual usbsim::Fixture DeviceUnderTest();
    // Whether the function's start parses the device's AudioControl interface.
    virtual bool ParsesAudioControl() { return false; }

    // The class 1.0 function the configuration parse made for the headset, initialised: the
    // owner and audio function of the units. Its device object has a driver key for settings.
    CUsbAudioFunction &Function() { return *m_function; }
    // The class 2.0 and family B, C and D devices' function.
    CStandInFunction &StandIn() { return static_cast<CStandInFunction &>(*m_function); }
    PUNKNOWN Owner() { return PUNKNOWN(static_cast<IAudioFunction *>(m_function)); }
    std::u16string SettingsKey() const { return m_settingsKey; }
    // The device object whose settings hold the nodes' saved values.
    PDEVICE_OBJECT Settings() { return Function().GetDeviceObject(); }
    // A value saved under "Settings", or none.
    std::optional<std::vector<uint8_t>> Saved(const std::u16string &name);

    // Builds the unit as the parser does; the test releases the unit it gets.
    template <class TUnit, class... Args>
    NTSTATUS Build(TUnit **unit, const std::vector<UCHAR> &descriptor, Args &&...args)
    {
        *unit = NewUnit<TUnit>(std::forward<Args>(args)...);
        EXPECT_NE(*unit, nullptr);
        return (*unit)->InitFromDescriptor(PVOID(descriptor.data()), Owner(), m_function);
    }

    // The device's own AudioControl descriptor of the subtype and id (bytes 2 and 3).
    std::vector<UCHAR> DeviceDescriptor(UCHAR subtype, UCHAR id);

    // The class requests and vendor requests the device saw, since the fixture's start.
    std::vector<host::usb::UrbRecord> UnitUrbs();

    // The device object's reference count.
    ULONG DeviceReferences();

    static uint64_t LiveBlocks(const char (&tag)[5]) { return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks; }

private:
    CUsbAudioFunction *m_function = nullptr;
    std::u16string m_settingsKey;
};

} // namespace unit_test

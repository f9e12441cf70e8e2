//
// UnitFixture: the headset's class 1.0 function, and the tests' own unit classes.
//
#include "UnitFixture.h"

#include "model/BoolControl.h"
#include "model/ClockEntity.h"
#include "model/LevelControl.h"
#include "model/MixerEntity.h"
#include "model/OutputTypeEntity.h"
#include "model/SelectorEntity.h"
#include "model/TerminalEntity.h"
#include "usb/units/UacBind.h"
#include "usb/units/WireLevels.h"

#include "support/seams/FunctionFactorySeam.h"

#include <host/Io.h>

#include <usbaudio.h>

namespace unit_test {

// The length byte starts as 0 and is patched to the final size, so FeatureUnit's seven body bytes
// give a 10-byte descriptor.
std::vector<UCHAR> Descriptor(UCHAR subtype, std::vector<UCHAR> body)
{
    std::vector<UCHAR> d{0, USB_AUDIO_CS_INTERFACE, subtype};
    d.insert(d.end(), body.begin(), body.end());
    d[0] = UCHAR(d.size());
    return d;
}

std::vector<UCHAR> FeatureUnit(UCHAR id, UCHAR source)
{
    // Body: unit id, source id, a control size of 1, three one-byte control bitmaps (master first,
    // then two channels), and a zero string index.
    return Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {id, source, 1, 0x01, 0x02, 0x02, 0});
}

// Appends the count of sources as one byte, then the ids, then the tail; more than 255 sources
// would wrap the count byte.
static std::vector<UCHAR> WithSources(std::vector<UCHAR> head, const std::vector<UCHAR> &sources,
                                      std::vector<UCHAR> tail)
{
    head.push_back(UCHAR(sources.size()));
    head.insert(head.end(), sources.begin(), sources.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<UCHAR> SelectorUnit(UCHAR id, std::vector<UCHAR> sources)
{
    // Laid out as id, pin count at byte 4, the source ids, and a zero string index, so three
    // sources make 9 bytes.
    return Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, WithSources({id}, sources, {0}));
}

std::vector<UCHAR> MixerUnit(UCHAR id, std::vector<UCHAR> sources)
{
    // The tail gives two output channels, channel config 0x0003 written low byte first, a zero
    // names index, one control-bitmap byte 0xFF and a zero string index.
    return Descriptor(USB_AUDIO_AC_MIXER_UNIT, WithSources({id}, sources, {2, 0x03, 0x00, 0, 0xFF, 0}));
}

std::vector<UCHAR> InputTerminal(UCHAR id, USHORT type)
{
    // The terminal type is written low byte first, followed by associated terminal 0, two
    // channels, config 0x0003 and two zero string indices.
    return Descriptor(USB_AUDIO_AC_INPUT_TERMINAL, {id, UCHAR(type), UCHAR(type >> 8), 0, 2, 0x03, 0x00, 0, 0});
}

std::vector<UCHAR> OutputTerminal(UCHAR id, USHORT type, UCHAR source)
{
    // The source lands at byte 7, after the id, the two type bytes and the associated-terminal
    // byte.
    return Descriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, {id, UCHAR(type), UCHAR(type >> 8), 0, source, 0});
}

// Copies the first class-specific interface descriptor with this subtype and id from a real
// device's first configuration, then overwrites byte 3 with newId and byte 4 with newSource.
std::vector<UCHAR> RealUnit(const std::string &device, UCHAR subtype, UCHAR id, UCHAR newId, UCHAR newSource)
{
    const usbsim::Bytes configuration = usbsim::fixtures::Real(device).descriptors.configurations[0];
    // Walks the descriptors by their length bytes; a zero length stops the walk instead of looping
    // forever, and at + 4 < size keeps bytes 0 to 4 readable.
    for (size_t at = 0; at + 4 < configuration.size() && configuration[at]; at += configuration[at]) {
        if (configuration[at + 1] == USB_AUDIO_CS_INTERFACE && configuration[at + 2] == subtype &&
            configuration[at + 3] == id && at + configuration[at] <= configuration.size()) {
            std::vector<UCHAR> d(configuration.begin() + at, configuration.begin() + at + configuration[at]);
            d[3] = newId;
            d[4] = newSource;
            return d;
        }
    }
    // Records a test failure and returns an empty vector when nothing matches.
    ADD_FAILURE() << "no descriptor of subtype " << int(subtype) << " and id " << int(id) << " in " << device;
    return {};
}

//
// CFramedFeatureUnit
//

bool CFramedFeatureUnit::BindNodes = false;

STDMETHODIMP_(NTSTATUS) CFramedFeatureUnit::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    // Both control interfaces answer with this object; any other iid goes to the unit base, which
    // takes its own reference.
    if (IsEqualGUID(iid, IID_IUacBoolControl)) {
        *object = PVOID(static_cast<IUacBoolControl *>(this));
    } else if (IsEqualGUID(iid, IID_IUacLevelControl)) {
        *object = PVOID(static_cast<IUacLevelControl *>(this));
    } else {
        return CUacUnit::NonDelegatingQueryInterface(iid, object);
    }
    // The caller receives a referenced pointer.
    AddRef();
    return STATUS_SUCCESS;
}

USHORT CFramedFeatureUnit::WireValue(ULONG selector, ULONG channel)
{
    // The high byte carries the selector and the low byte the channel, with 0 meaning the master;
    // mute and vendor selectors always address the master, so selector S on channel 1 gives S << 8
    // | 2, and mute gives S << 8.
    bool master = selector == UAC_CONTROL_MUTE || selector >= UAC_CONTROL_VENDOR;
    return USHORT(selector << 8 | (master ? 0 : channel + 1));
}

STDMETHODIMP_(NTSTATUS) CFramedFeatureUnit::GetCur(ULONG selector, ULONG channel, PBYTE value)
{
    // Selectors at or above UAC_CONTROL_VENDOR go out as vendor requests, all others as class
    // requests; reads pass TRUE as the direction flag and writes pass FALSE.
    ULONG type = selector >= UAC_CONTROL_VENDOR ? UAC_REQUEST_VENDOR : UAC_REQUEST_CLASS;
    return SendRequest(type, TRUE, USB_AUDIO_REQUEST_GET_CUR, WireValue(selector, channel), value, 1, nullptr);
}

STDMETHODIMP_(NTSTATUS) CFramedFeatureUnit::SetCur(ULONG selector, ULONG channel, BYTE value)
{
    ULONG type = selector >= UAC_CONTROL_VENDOR ? UAC_REQUEST_VENDOR : UAC_REQUEST_CLASS;
    return SendRequest(type, FALSE, USB_AUDIO_REQUEST_SET_CUR, WireValue(selector, channel), &value, 1, nullptr);
}

STDMETHODIMP_(NTSTATUS) CFramedFeatureUnit::GetChannelCount(ULONG selector, PULONG count)
{
    *count = (selector == UAC_CONTROL_MUTE) ? 1 : VolumeChannels;
    return STATUS_SUCCESS;
}

NTSTATUS CFramedFeatureUnit::ReadWord(UCHAR request, ULONG selector, ULONG channel, PLONG level)
{
    // Bass is read as a single byte and converted by Uac1ByteToLevel; every other selector is read
    // as a two-byte word.
    if (selector == UAC_CONTROL_BASS) {
        UCHAR wire = 0;
        // wire starts at 0, so a failed request converts zero while the failure status is still
        // returned.
        NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, request, WireValue(selector, channel), &wire, 1, nullptr);
        *level = Uac1ByteToLevel(wire);
        return status;
    }
    USHORT wire = 0;
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, request, WireValue(selector, channel), &wire, 2, nullptr);
    *level = Uac1WordToLevel(wire);
    return status;
}

STDMETHODIMP_(NTSTATUS) CFramedFeatureUnit::GetCur(ULONG selector, ULONG channel, PLONG value)
{
    return ReadWord(USB_AUDIO_REQUEST_GET_CUR, selector, channel, value);
}

STDMETHODIMP_(NTSTATUS) CFramedFeatureUnit::SetCur(ULONG selector, ULONG channel, LONG value)
{
    // The set path always writes the two-byte word form, bass included.
    USHORT wire = LevelToUac1Word(value);
    return SendRequest(UAC_REQUEST_CLASS, FALSE, USB_AUDIO_REQUEST_SET_CUR, WireValue(selector, channel), &wire, 2,
                       nullptr);
}

STDMETHODIMP_(NTSTATUS) CFramedFeatureUnit::GetRange(ULONG selector, PLONG maximum, PLONG minimum, PLONG resolution)
{
    // All three reads use channel 0 and run in order maximum, minimum, resolution; the first
    // failure stops the chain and leaves the remaining outputs unwritten.
    NTSTATUS status = ReadWord(USB_AUDIO_REQUEST_GET_MAX, selector, 0, maximum);
    if (NT_SUCCESS(status)) {
        status = ReadWord(USB_AUDIO_REQUEST_GET_MIN, selector, 0, minimum);
    }
    if (NT_SUCCESS(status)) {
        status = ReadWord(USB_AUDIO_REQUEST_GET_RES, selector, 0, resolution);
    }
    return status;
}


// The generic entities, bound with the unit's channel count and the values it reads.
static NTSTATUS BindGenericMute(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT, PVOID)
{
    auto *mute = NodeAs<CMuteControl>(node);
    auto *framed = static_cast<CFramedFeatureUnit *>(unit);
    // One channel; a failed read of the current value is ignored, so only Initialize's status is
    // returned and the node keeps its initial value.
    NTSTATUS status = mute->Initialize(0, 1);
    BYTE value = 0;
    if (NT_SUCCESS(status) && NT_SUCCESS(framed->GetCur(UAC_CONTROL_MUTE, 0, &value))) {
        mute->SetValue(0, value);
    }
    return status;
}

static NTSTATUS BindGenericVolume(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT, PVOID)
{
    auto *volume = NodeAs<CVolumeControl>(node);
    auto *framed = static_cast<CFramedFeatureUnit *>(unit);
    LONG maximum, minimum, resolution;
    // The range must be read before Initialize, which takes it; a failed current-level read for a
    // channel is skipped without failing the bind.
    NTSTATUS status = framed->GetRange(UAC_CONTROL_VOLUME, &maximum, &minimum, &resolution);
    if (NT_SUCCESS(status)) {
        status = volume->Initialize(0, CFramedFeatureUnit::VolumeChannels, maximum, minimum, resolution);
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < CFramedFeatureUnit::VolumeChannels; i++) {
        LONG level = 0;
        if (NT_SUCCESS(framed->GetCur(UAC_CONTROL_VOLUME, i, &level))) {
            volume->SetLevel(i, level);
        }
    }
    return status;
}

static NTSTATUS BindMute(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT deviceObject, PVOID)
{
    return BindBoolControl(NodeAs<CUacMuteControl>(node), unit, UAC_CONTROL_MUTE, deviceObject);
}

static NTSTATUS BindVolume(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT deviceObject, PVOID)
{
    return BindLevelControl(NodeAs<CUacVolumeControl>(node), unit, UAC_CONTROL_VOLUME, deviceObject);
}

NTSTATUS CFramedFeatureUnit::BuildNodes(CAudioHal *audioFunction)
{
    NTSTATUS status = BeginNodes(audioFunction);
    if (NT_SUCCESS(status)) {
        // BindNodes picks between the unit-aware control classes and the generic ones; both nodes
        // are built as not required, and the volume is not attempted once the mute has failed.
        status = BindNodes ? BuildNode(audioFunction, NewUnitNode<CUacMuteControl>, BindMute, nullptr, FALSE)
                           : BuildNode(audioFunction, NewUnitNode<CMuteControl>, BindGenericMute, nullptr, FALSE);
    }
    if (NT_SUCCESS(status)) {
        status = BindNodes ? BuildNode(audioFunction, NewUnitNode<CUacVolumeControl>, BindVolume, nullptr, FALSE)
                           : BuildNode(audioFunction, NewUnitNode<CVolumeControl>, BindGenericVolume, nullptr, FALSE);
    }
    return status;
}

//
// CScriptedUnit
//

static NTSTATUS BindScripted(ITopoEntity *node, CUacUnit *, PDEVICE_OBJECT, PVOID context)
{
    // context is the NodeSpec address that CScriptedUnit::BuildNodes passes in; a failing
    // bindStatus is returned before any initialization, which lets tests fail a bind on purpose.
    const NodeSpec &spec = *static_cast<const NodeSpec *>(context);
    if (!NT_SUCCESS(spec.bindStatus)) {
        return spec.bindStatus;
    }
    const ULONG categories[] = {2};
    // One zero per input, which is why selector and mixer nodes show sources of all zeros until
    // SetInputSources replaces them.
    const std::vector<ULONG> placeholders(spec.inputs, 0);
    switch (spec.kind) {
    case NodeSpec::Mute:
        return NodeAs<CMuteControl>(node)->Initialize(0, 1);
    case NodeSpec::Volume:
        // Two channels, with maximum 0, minimum -60 × 65536 and resolution 65536, in the same
        // argument order as BindGenericVolume's call.
        return NodeAs<CVolumeControl>(node)->Initialize(0, 2, 0, -60 * 65536, 65536);
    case NodeSpec::Selector:
        return NodeAs<CSelectorEntity>(node)->Initialize(spec.inputs, placeholders.data());
    case NodeSpec::Mixer:
        return NodeAs<CMixerEntity>(node)->Initialize(spec.inputs, placeholders.data());
    case NodeSpec::InputTerminal:
        return NodeAs<CInputTerminalEntity>(node)->Initialize(1, categories, 0, nullptr);
    case NodeSpec::OutputTerminal:
        return NodeAs<COutputTerminalEntity>(node)->Initialize(0, 1, categories, 0, nullptr);
    case NodeSpec::OutputType:
        return NodeAs<COutputTypeEntity>(node)->Initialize(0, 1, categories);
    case NodeSpec::Clock: {
        const ULONG rates[] = {48000};
        return NodeAs<CClockEntity>(node)->Initialize(1, rates);
    }
    }
    // Reached only for a kind that no case covers.
    return STATUS_UNSUCCESSFUL;
}

static PFN_NEW_UNIT_NODE NewScripted(NodeSpec::Kind kind)
{
    // Returns the node factory for each scripted kind, and nullptr for any other value.
    switch (kind) {
    case NodeSpec::Mute: return NewUnitNode<CMuteControl>;
    case NodeSpec::Volume: return NewUnitNode<CVolumeControl>;
    case NodeSpec::Selector: return NewUnitNode<CSelectorEntity>;
    case NodeSpec::Mixer: return NewUnitNode<CMixerEntity>;
    case NodeSpec::InputTerminal: return NewUnitNode<CInputTerminalEntity>;
    case NodeSpec::OutputTerminal: return NewUnitNode<COutputTerminalEntity>;
    case NodeSpec::OutputType: return NewUnitNode<COutputTypeEntity>;
    case NodeSpec::Clock: return NewUnitNode<CClockEntity>;
    }
    return nullptr;
}

NTSTATUS CScriptedUnit::BuildNodes(CAudioHal *audioFunction)
{
    NTSTATUS status = BeginNodes(audioFunction);
    for (const NodeSpec &spec : m_Nodes) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Each spec's own address is the bind context, so m_Nodes must stay unchanged while the
        // build runs; a non-required node that cannot be allocated does not end the loop, as the
        // id test shows.
        status = BuildNode(audioFunction, NewScripted(spec.kind), BindScripted, PVOID(&spec), spec.required);
    }
    return status;
}

//
// CStandInFunction
//

STDMETHODIMP_(NTSTATUS) CStandInFunction::GetFeatureSet(ULONG capture, ULONG category, EngineInfo *info)
{
    // Every call is recorded; on success the first byte of info is overwritten with the category,
    // so tests can tell which request filled it.
    featureSets.push_back({capture, category});
    NTSTATUS status = CUsbAudioFunction::GetFeatureSet(capture, category, info);
    if (NT_SUCCESS(status)) {
        reinterpret_cast<UCHAR *>(info)[0] = UCHAR(category);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CStandInFunction::RegisterSubdevices(ULONG entityId)
{
    registrations.push_back(entityId);
    NTSTATUS status = STATUS_SUCCESS;
    // Queued results are consumed first in, first out; once the queue is empty, every registration
    // succeeds.
    if (!registrationResults.empty()) {
        status = registrationResults.front();
        registrationResults.erase(registrationResults.begin());
    }
    return status;
}

static NTSTATUS CreateStandInFunction(PUNKNOWN *unknown, PUNKNOWN outer, USHORT vendorId, USHORT productId)
{
    *unknown = nullptr;
    // The out pointer is cleared first, so a failed allocation returns with it null.
    auto *function = new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) CStandInFunction(outer, vendorId, productId);
    if (!function) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

//
// Views
//

NodeView View(ITopoEntity *node)
{
    // A node reports only as many source ids as its source count, and GetSourceIds is not called
    // for a node without sources.
    NodeView view{node->GetId(), node->GetKind(), {}};
    ULONG count = node->GetSourceCount();
    view.sources.resize(count);
    if (count) {
        EXPECT_EQ(node->GetSourceIds(&count, view.sources.data()), STATUS_SUCCESS);
    }
    return view;
}

std::vector<NodeView> Nodes(CUacUnit *unit)
{
    std::vector<NodeView> views;
    ULONG count = 0;
    // A unit whose node count cannot be read yields an empty list.
    if (!NT_SUCCESS(unit->GetNodeCount(&count))) {
        return views;
    }
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node = nullptr;
        EXPECT_EQ(unit->GetNode(i, &node), STATUS_SUCCESS);
        views.push_back(View(node));
    }
    return views;
}

bool operator==(const NodeView &a, const NodeView &b)
{
    // Compares all three fields, so EXPECT_EQ can match whole node lists; operator<< below prints
    // them in failure messages.
    return a.id == b.id && a.kind == b.kind && a.sources == b.sources;
}

std::ostream &operator<<(std::ostream &out, const NodeView &v)
{
    out << "{id " << v.id << ", kind " << v.kind << ", sources";
    for (ULONG s : v.sources) {
        out << " " << s;
    }
    return out << "}";
}

std::u16string NodeValueName(ULONG nodeId)
{
    // Only the id's last two decimal digits are used: 7 gives "Unit07_" and 123 gives "Unit23_".
    return u"Unit" + std::u16string{char16_t(u'0' + nodeId / 10 % 10), char16_t(u'0' + nodeId % 10)} + u"_";
}

std::vector<ULONG> EntityIds(IAudioFunction *function)
{
    std::vector<ULONG> ids;
    // Ids are returned in the function's list order, which the tests compare against the expected
    // node order.
    for (ULONG i = 0; i < function->GetEntityCount(); i++) {
        ITopoEntity *entity = nullptr;
        EXPECT_EQ(function->GetEntity(i, &entity), STATUS_SUCCESS);
        ids.push_back(entity->GetId());
    }
    return ids;
}

//
// UnitTest
//

namespace {

// The function the configuration parse aggregated into the device object.
struct DevicePeek : public CUsbAudioDevice {
    // Adds no data members; deriving only opens the protected m_FunctionAudio to the static_cast.
    static PAUDIOFUNCTION Function(CUsbAudioDevice &device) { return static_cast<DevicePeek &>(device).m_FunctionAudio; }
};

NTSTATUS CreateUnitTestFunction(PUNKNOWN *unknown, PUNKNOWN outer, USHORT vendor, USHORT product)
{
    // Installed for AudioFunctionGeneric in SetUp; the returned interface carries a reference for
    // the caller.
    auto *function = new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG) CUnitTestFunction(outer, vendor, product);
    if (!function) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

// Set from ParsesAudioControl in each SetUp, and cleared again for class 2.0 devices.
bool CUnitTestFunction::parse = false;

void UnitTest::SetUp()
{
    UsbDeviceTest::SetUp();
    // The factory is replaced before Plug and ParseConfiguration, so the generic function created
    // during the parse is a CUnitTestFunction.
    testseam::ReplaceFunctionFactory(AudioFunctionGeneric, CreateUnitTestFunction);
    CUnitTestFunction::parse = ParsesAudioControl();

    Plug(DeviceUnderTest());

    // The functional device object stands for the adapter's: settings live under its driver key.
    host::io::DeviceDescription description;
    description.deviceId = u"USB\\VID_0D8C&PID_1001";
    description.instanceId = u"7&UNITS&0&2";
    description.hardwareIds = {description.deviceId};
    // Registering the physical device gives DriverKeyPath a key to resolve; Saved reads from the
    // Settings subkey beneath it.
    host::io::RegisterPhysicalDevice(FunctionalDevice(), description);
    m_settingsKey = host::io::DriverKeyPath(FunctionalDevice()) + u"\\Settings";

    Device().SetPresent(FALSE);
    Device().runUsbStart = true;
    ASSERT_EQ(Device().Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
    // The driver refuses class 2.0 devices until it has their function; the class 1.0 function
    // (as CStandInFunction) stands in for it as the units' owner and audio function. It
    // identifies the chip, so a class 2.0 device under test is an identified twin.
    if (Model().Version() == usbsim::UacVersion::V2) {
        CUnitTestFunction::parse = false;
        testseam::ReplaceFunctionFactory(AudioFunctionUac2, CreateStandInFunction);
    }
    // Until families B, C and D have their functions, their units run on the stand-in too.
    testseam::ReplaceFunctionFactory(AudioFunctionFamilyB, CreateStandInFunction);
    testseam::ReplaceFunctionFactory(AudioFunctionFamilyC, CreateStandInFunction);
    testseam::ReplaceFunctionFactory(AudioFunctionFamilyD, CreateStandInFunction);
    // The parse builds the audio function through the replaced factories; they are restored right
    // after, so later creations use the real ones.
    NTSTATUS parsed = Device().ParseConfiguration();
    testseam::RestoreFunctionFactories();
    ASSERT_EQ(parsed, STATUS_SUCCESS);
    // The device's stored audio-function pointer is cast through CAudioHal to the concrete
    // function class.
    m_function = static_cast<CUsbAudioFunction *>(static_cast<CAudioHal *>(DevicePeek::Function(Device())));
    ASSERT_NE(m_function, nullptr);
    ASSERT_EQ(m_function->Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
    ASSERT_EQ(Device().GetControlInterfaceNumber(), Model().AudioControlInterface());

    // Setup traffic is dropped from both logs, so tests see only the requests they cause.
    Model().ClearLog();
    Controller().ClearLog();
    // Static, so it is reset here; otherwise a test that sets it would change the nodes built by
    // the next test.
    CFramedFeatureUnit::BindNodes = false;
}

usbsim::Fixture UnitTest::DeviceUnderTest()
{
    usbsim::fixtures::Uac1HeadsetOptions options;
    options.shiftedInterfaces = true;
    // A class 1.0 headset whose interfaces are shifted; SetUp plugs whatever this returns.
    return usbsim::fixtures::Uac1Headset(options);
}

void UnitTest::TearDown()
{
    m_function = nullptr;
    UsbDeviceTest::TearDown();
    // Restored again because an ASSERT in SetUp can return before SetUp's own restore runs.
    testseam::RestoreFunctionFactories();
}

std::vector<UCHAR> UnitTest::DeviceDescriptor(UCHAR subtype, UCHAR id)
{
    const std::vector<uint8_t> &configuration = Model().Descriptors().configurations[0];
    // The same descriptor walk as RealUnit, over the model's first configuration, returning the
    // descriptor as it is.
    for (size_t at = 0; at + 4 <= configuration.size() && configuration[at] != 0; at += configuration[at]) {
        const uint8_t *d = &configuration[at];
        if (d[1] == USB_AUDIO_CS_INTERFACE && d[2] == subtype && d[3] == id && at + d[0] <= configuration.size()) {
            return std::vector<UCHAR>(d, d + d[0]);
        }
    }
    ADD_FAILURE() << "no descriptor of subtype " << int(subtype) << " and id " << int(id);
    return {};
}

std::vector<host::usb::UrbRecord> UnitTest::UnitUrbs()
{
    std::vector<host::usb::UrbRecord> records;
    for (const host::usb::UrbRecord &r : Controller().Log()) {
        // Keeps only class- and vendor-interface requests, dropping all other controller traffic.
        if (r.function == URB_FUNCTION_CLASS_INTERFACE || r.function == URB_FUNCTION_VENDOR_INTERFACE) {
            records.push_back(r);
        }
    }
    return records;
}

ULONG UnitTest::DeviceReferences()
{
    // AddRef returns the new count and Release undoes it, so count - 1 is the number of references
    // held before the probe.
    ULONG count = Device().AddRef();
    Device().Release();
    return count - 1;
}

std::optional<std::vector<uint8_t>> UnitTest::Saved(const std::u16string &name)
{
    host::registry::Value value;
    // nullopt when no value of that name exists under the settings key.
    if (!host::registry::GetValue(m_settingsKey, name, &value)) {
        return std::nullopt;
    }
    return value.data;
}

} // namespace unit_test

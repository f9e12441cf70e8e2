//
// The adapter object's device start on a simulated device: the order of its steps, the
// configuration parse inside it, the display name in the registry and the ASIO defaults.
//
#include <support/KernelTest.h>

#include "TestAdapterDriver.h"

#include "support/FakeAudioFunction.h"
#include "support/seams/FunctionFactorySeam.h"
#include "usb/function/AudioFunctionBuilder.h"

#include "tools/Session.h"

#include "config/BuildConfig.h"
#include "sim/usb/Fixtures.h"
#include "sim/usb/PnpDescription.h"

#include <host/Io.h>
#include <host/Pool.h>
#include <host/Registry.h>

#include <map>
#include <memory>
#include <optional>

using usbaudio_sim::RecordedRequest;
using usbaudio_sim::Session;

namespace fx = usbsim::fixtures;

namespace {

const std::u16string kEnum = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
const std::u16string kOldEnum = u"\\Registry\\Machine\\Enum\\";
const std::u16string kDisplayName = BuildConfig::FixedDisplayName;

std::vector<uint8_t> Utf16Bytes(const std::u16string &text)
{
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> UlongBytes(ULONG value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

std::vector<host::registry::Write> WritesNamed(const std::u16string &name)
{
    std::vector<host::registry::Write> found;
    for (const auto &write : host::registry::Writes()) {
        if (write.name == name) {
            found.push_back(write);
        }
    }
    return found;
}

// A device that reports no product string.
usbsim::Fixture WithoutProductString(usbsim::Fixture fixture)
{
    fixture.descriptors.device[15] = 0;
    return fixture;
}

class AdapterStartTest : public KernelTest {
protected:
    void TearDown() override
    {
        EndSession();
        KernelTest::TearDown();
    }

    // Loads the test driver, plugs the device in and starts it; the adapter's Init status is
    // the start's.
    NTSTATUS Start(const usbsim::Fixture &fixture,
                   std::optional<FakeFunctionOptions> fake = std::nullopt,
                   std::optional<host::io::DeviceDescription> description = std::nullopt,
                   const std::function<void(Session &)> &beforeStart = nullptr)
    {
        testdriver::Current().fake = fake;
        m_session = std::make_unique<Session>(fixture, testdriver::DriverEntry,
                                              [this](const RecordedRequest &request) {
                                                  m_events.push_back(request);
                                                  m_writesAtEvent.push_back(
                                                      host::registry::Writes().size());
                                              });
        EXPECT_EQ(m_session->Load(), STATUS_SUCCESS);
        EXPECT_EQ(m_session->Add(description ? *description : m_session->Description()),
                  STATUS_SUCCESS);
        if (beforeStart) {
            beforeStart(*m_session);
        }
        m_events.clear();
        m_writesAtEvent.clear();
        NTSTATUS status = m_session->Start();
        EXPECT_EQ(status, testdriver::Current().initStatus);
        return status;
    }

    void EndSession()
    {
        testdriver::Release();
        m_session.reset();
    }

    CTestAdapter &Adapter() { return *testdriver::Current().adapter; }
    std::u16string SettingsPath() const
    {
        return host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings";
    }

    // The AudioControl parse's class and vendor requests to the units.
    static bool IsUnitRequest(const RecordedRequest &event)
    {
        return event.what == "URB 0x001B" || event.what == "URB 0x0018";
    }
    // The requests of the start but for those of the units.
    std::vector<std::string> EventNames() const
    {
        std::vector<std::string> names;
        for (const RecordedRequest &event : m_events) {
            if (!IsUnitRequest(event)) {
                names.push_back(event.what);
            }
        }
        return names;
    }
    std::vector<uint8_t> StringsRead() const
    {
        std::vector<uint8_t> indices;
        for (const RecordedRequest &event : m_events) {
            unsigned index;
            if (sscanf(event.what.c_str(), "GET_DESCRIPTOR type 3 index 0x%x", &index) == 1) {
                indices.push_back(uint8_t(index));
            }
        }
        return indices;
    }

    // Fails allocation n of the start for n = First, First + Stride, ... until no failure is
    // injected; a heavy sweep runs in parts, one residue of n each.
    void FailEveryAllocation(const usbsim::Fixture &fixture, uint64_t first = 1, uint64_t stride = 1);

    std::unique_ptr<Session> m_session;
    std::vector<RecordedRequest> m_events;
    std::vector<size_t> m_writesAtEvent;
};

TEST_F(AdapterStartTest, StepsRunInOrder)
{
    usbsim::Fixture fixture = fx::Uac1Headset();
    ASSERT_EQ(Start(fixture), STATUS_SUCCESS);

    unsigned totalLength = fixture.descriptors.configurations[0][2] | fixture.descriptors.configurations[0][3] << 8;
    std::vector<std::string> expected = {
        "GET_DESCRIPTOR type 1 index 0x00 length 18",
        "GET_DESCRIPTOR type 2 index 0x00 length 9",
        "GET_DESCRIPTOR type 2 index 0x00 length " + std::to_string(totalLength),
        "SELECT_CONFIGURATION",
        "BUS_INTERFACE",
        "GET_DESCRIPTOR type 3 index 0x50 length 104",   // the choice of the class
        "GET_DESCRIPTOR type 3 index 0x50 length 104",   // the function's identification
    };
    EXPECT_EQ(EventNames(), expected);

    // The stack size is set before the first request: every request has a location for the
    // adapter's device object and one for each below it.
    CCHAR stackSize = CCHAR(testdriver::Current().functionalDevice->StackSize + 1);
    EXPECT_EQ(Adapter().IrpStackSize(), stackSize);
    for (const RecordedRequest &event : m_events) {
        if (event.what != "BUS_INTERFACE") {
            EXPECT_EQ(event.stackCount, stackSize) << event.what;
        }
    }

    // The units' requests follow the identification. The display name follows the parse: nothing
    // was written before the identification's last request.
    bool units = false;
    for (size_t i = 0; i < m_events.size(); i++) {
        if (IsUnitRequest(m_events[i])) {
            units = true;
            continue;
        }
        EXPECT_FALSE(units) << m_events[i].what << " after the units' requests";
        EXPECT_EQ(m_writesAtEvent[i], 0u) << m_events[i].what;
    }
    EXPECT_TRUE(units);
    EXPECT_EQ(WritesNamed(u"FriendlyName").size(), 1u);

    // The parse chose and kept a function; the device's own count is what it was before.
    EXPECT_TRUE(Adapter().parsed);
    EXPECT_NE(Adapter().FunctionUnknown(), nullptr);
    EXPECT_NE(Adapter().FunctionAudio(), nullptr);
    EXPECT_NE(Adapter().FunctionPower(), nullptr);
    EXPECT_NE(Adapter().FunctionBuilder(), nullptr);
    EXPECT_EQ(Adapter().referencesAfterParse, Adapter().referencesBeforeParse);
    EXPECT_EQ(Adapter().ControlInterfaceNumber(), 0);

    // The headset's render and capture engines: a stream table, and the defaults.
    EXPECT_EQ(Adapter().GetEngineCount(), 2u);
    EXPECT_NE(Adapter().GetAsioStreamTable(), nullptr);
    const ASIO_SETTINGS &asio = *Adapter().GetAsioSettings();
    EXPECT_EQ(asio.SampleType, 16u);
    EXPECT_EQ(asio.PendingSampleType, 16u);
    EXPECT_EQ(asio.LatencyIndex, 4u);
    EXPECT_EQ(asio.SampleRate, 48000u);
}

TEST_F(AdapterStartTest, ControlInterfaceNumberIsTheDescriptors)
{
    ASSERT_EQ(Start(fx::Uac1Headset({.shiftedInterfaces = true})), STATUS_SUCCESS);
    EXPECT_EQ(Adapter().ControlInterfaceNumber(), 2);
    EXPECT_EQ(Adapter().GetControlInterfaceNumber(), 2);
}

TEST_F(AdapterStartTest, FailedParseEndsTheStart)
{
    struct Case {
        usbsim::Fixture fixture;
        NTSTATUS status;
        std::vector<uint8_t> stringsRead;
        ULONG failedTag;      // the first allocation of this tag fails; 0: none
    };
    std::vector<Case> cases = {
        {fx::MalformedByName("audio-control-protocol-0x10"), STATUS_UNSUCCESSFUL, {}, 0},
        {fx::MalformedByName("no-audio-control"), STATUS_UNSUCCESSFUL, {}, 0},
        // The class is chosen, but its object cannot be made.
        {fx::FamilyD(), STATUS_INSUFFICIENT_RESOURCES, {0x50}, host::pool::Tag("FMLD")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        if (c.failedTag != 0) {
            host::pool::FailNthOfTag(c.failedTag, 1);
        }
        EXPECT_EQ(Start(c.fixture), c.status);
        host::pool::ClearFailures();
        EXPECT_EQ(StringsRead(), c.stringsRead);
        EXPECT_TRUE(Adapter().parsed);
        EXPECT_EQ(Adapter().FunctionUnknown(), nullptr);
        EXPECT_EQ(Adapter().FunctionAudio(), nullptr);
        EXPECT_EQ(Adapter().referencesAfterParse, Adapter().referencesBeforeParse);
        EXPECT_TRUE(WritesNamed(u"FriendlyName").empty());
        EXPECT_EQ(Adapter().GetAsioStreamTable(), nullptr);
        EndSession();
        RestartSystem();
    }
}

// An audio-function class that refuses some of the interfaces the parse asks for.
struct Refusals {
    bool audioFunction = false;
    bool power = false;
    bool offersBuilder = false;
};
Refusals s_refusals;

class CRefusingFunction : public FakeAudioFunction, public IAudioFunctionBuilder {
public:
    DECLARE_STD_UNKNOWN();
    explicit CRefusingFunction(PUNKNOWN outer) : FakeAudioFunction(outer) {}

    // The start never reaches the builder's work: the parse fails on the refused query first.
    STDMETHODIMP_(NTSTATUS) RegisterSubdevices(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetNotificationCallback(PCALLBACK_OBJECT *callback) override
    {
        *callback = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR,
                                                PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) ApplyChipSettings() override { return STATUS_NOT_IMPLEMENTED; }

    static NTSTATUS Create(PUNKNOWN *unknown, PUNKNOWN outer, USHORT, USHORT)
    {
        auto *function = new (NonPagedPoolNx, host::pool::Tag("TRef")) CRefusingFunction(outer);
        if (function == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
        (*unknown)->AddRef();
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP_(NTSTATUS) CRefusingFunction::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if ((s_refusals.audioFunction && IsEqualGUID(iid, IID_IAudioFunction)) ||
        (s_refusals.power && IsEqualGUID(iid, IID_IAdapterPowerManagement))) {
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    if (s_refusals.offersBuilder && IsEqualGUID(iid, IID_IAudioFunctionBuilder)) {
        *object = static_cast<IAudioFunctionBuilder *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return FakeAudioFunction::NonDelegatingQueryInterface(iid, object);
}

TEST_F(AdapterStartTest, FailedInterfaceQueryOfTheParseGivesBackEveryReference)
{
    testseam::ScopedFunctionFactory refusing(CRefusingFunction::Create);
    struct Case {
        const char *name;
        Refusals refusals;
    } cases[] = {
        {"no audio function", {true, false, false}},
        {"no power management", {false, true, false}},
        {"a builder, no power management", {false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s_refusals = c.refusals;
        EXPECT_EQ(Start(fx::Uac1Headset()), STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(Adapter().parsed);
        EXPECT_EQ(Adapter().referencesAfterParse, Adapter().referencesBeforeParse);
        EXPECT_TRUE(WritesNamed(u"FriendlyName").empty());
        // The function object itself is given back with the adapter (the leak check).
        EndSession();
        RestartSystem();
    }
}

TEST_F(AdapterStartTest, FailedFunctionInitEndsTheStartBeforeTheDisplayName)
{
    FakeFunctionOptions fake;
    fake.engineFlags = {ENGINE_INFO_FLAG_ASIO};
    fake.prepareStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
    EXPECT_EQ(Start(fx::AsioListed(0), fake), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(host::registry::Writes().empty());
    EXPECT_EQ(Adapter().GetAsioStreamTable(), nullptr);
}

TEST_F(AdapterStartTest, DisplayNameIsWrittenToEachHardwareIdKey)
{
    usbsim::Fixture device = fx::Uac1Headset();
    const host::io::DeviceDescription plugAndPlay = usbsim::PnpDescription(device.descriptors);
    const std::u16string id = plugAndPlay.deviceId;
    const std::u16string revision = id + u"&REV_0100";

    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        std::vector<std::u16string> hardwareIds;
        std::vector<std::u16string> seeded;        // keys that exist besides the device's own
        std::vector<std::u16string> written;       // the keys "FriendlyName" goes to, in order
    };
    std::vector<Case> cases = {
        {"both ids have keys", device, {revision, id}, {kEnum + revision}, {kEnum + revision, kEnum + id}},
        {"older Enum tree", device, {revision, id}, {kOldEnum + revision},
         {kOldEnum + revision, kEnum + id}},
        {"an id without a key", device, {revision, id}, {}, {kEnum + id}},
        // What follows the comma is no id of its own, even where a key of that name exists.
        {"first id cut at its comma", device, {revision + u",MI_00", id},
         {kEnum + revision, kEnum + u"MI_00"}, {kEnum + revision, kEnum + id}},
        {"no product string", WithoutProductString(device), {revision, id}, {kEnum + revision}, {}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host::io::DeviceDescription description = plugAndPlay;
        description.hardwareIds = c.hardwareIds;
        const std::u16string instance = description.instanceId;

        ASSERT_EQ(Start(c.fixture, std::nullopt, description,
                        [&](Session &) {
                            for (const auto &key : c.seeded) {
                                host::registry::CreateKey(key + u"\\" + instance);
                            }
                        }),
                  STATUS_SUCCESS);

        std::vector<host::registry::Write> writes = WritesNamed(u"FriendlyName");
        ASSERT_EQ(writes.size(), c.written.size());
        for (size_t i = 0; i < writes.size(); i++) {
            EXPECT_TRUE(host::registry::KeyExists(c.written[i] + u"\\" + instance));
            // Key names are case-insensitive; the path is compared as the key was found.
            host::registry::Value value;
            ASSERT_TRUE(host::registry::GetValue(c.written[i] + u"\\" + instance, u"FriendlyName", &value));
            EXPECT_EQ(value.type, ULONG(REG_SZ));
            EXPECT_EQ(value.data, Utf16Bytes(kDisplayName));
            EXPECT_EQ(writes[i].data, Utf16Bytes(kDisplayName));
        }
        EndSession();
        RestartSystem();
    }
}

TEST_F(AdapterStartTest, DeviceRegistryStringKinds)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
    const std::u16string key = kEnum + host::io::InstancePath(m_session->Pdo());
    std::vector<uint8_t> text = Utf16Bytes(u"Headset");

    struct Case {
        ULONG kind;
        NTSTATUS status;
        const char16_t *valueName;
    } cases[] = {
        {DEVICE_REGISTRY_DEVICE_DESC, STATUS_SUCCESS, u"DeviceDesc"},
        {DEVICE_REGISTRY_MFG, STATUS_SUCCESS, u"Mfg"},
        {DEVICE_REGISTRY_FRIENDLY_NAME, STATUS_SUCCESS, u"FriendlyName"},
        {5, STATUS_INVALID_PARAMETER, nullptr},
        {1, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        host::registry::ClearWrites();
        EXPECT_EQ(Adapter().WriteDeviceRegistryString(c.kind, ULONG(text.size()), text.data()), c.status);
        std::vector<host::registry::Write> writes = host::registry::Writes();
        if (c.valueName == nullptr) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        // The id with the revision has no key of its own here; the device's id has.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].name, c.valueName);
        host::registry::Value value;
        ASSERT_TRUE(host::registry::GetValue(key, c.valueName, &value));
        EXPECT_EQ(value.data, text);
    }
}

TEST_F(AdapterStartTest, AsioDefaultsAndSampleType)
{
    const ULONG asio = ENGINE_INFO_FLAG_ASIO;
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        std::vector<ULONG> engineFlags;
        std::map<std::u16string, std::vector<uint8_t>> stored;
        struct { ULONG SampleType, PendingSampleType, LatencyIndex, SampleRate; } expected;  // as the start sets them
        std::optional<ULONG> storedSampleType;     // "ASIOMLDataBitDepth" written by the start
    };
    std::vector<Case> cases = {
        {"no engine", fx::Uac1Headset(), {}, {}, {16, 16, 4, 48000}, std::nullopt},
        {"listed device, ASIO engine", fx::AsioListed(0), {0, asio}, {}, {17, 17, 4, 48000}, 17},
        {"other listed device", fx::AsioListed(1), {asio}, {}, {27, 27, 4, 48000}, 27},
        {"device not listed", fx::Uac1Headset(), {asio}, {}, {16, 16, 4, 48000}, std::nullopt},
        {"listed, no ASIO engine", fx::AsioListed(0), {0x1, 0x4}, {}, {16, 16, 4, 48000},
         std::nullopt},
        {"stored sample type wins", fx::AsioListed(0), {asio},
         {{u"ASIOMLDataBitDepth", UlongBytes(18)}}, {18, 18, 4, 48000}, std::nullopt},
        {"unreadable stored sample type", fx::AsioListed(0), {asio},
         {{u"ASIOMLDataBitDepth", {18, 0, 0, 0, 0, 0, 0, 0}}}, {16, 16, 4, 48000}, std::nullopt},
        {"stored latency and rate", fx::Uac1Headset(), {},
         {{u"ASIOMLDataLatency", UlongBytes(2)}, {u"ASIOMLSampleRate", UlongBytes(96000)}},
         {16, 16, 2, 96000}, std::nullopt},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFunctionOptions fake;
        fake.engineFlags = c.engineFlags;
        ASSERT_EQ(Start(c.fixture, fake, std::nullopt,
                        [&](Session &session) {
                            for (const auto &[name, data] : c.stored) {
                                host::registry::SetValue(SettingsPath(), name, REG_BINARY, data);
                            }
                        }),
                  STATUS_SUCCESS);

        const ASIO_SETTINGS &settings = *Adapter().GetAsioSettings();
        EXPECT_EQ(settings.SampleType, c.expected.SampleType);
        EXPECT_EQ(settings.PendingSampleType, c.expected.PendingSampleType);
        EXPECT_EQ(settings.LatencyIndex, c.expected.LatencyIndex);
        EXPECT_EQ(settings.SampleRate, c.expected.SampleRate);

        std::vector<host::registry::Write> writes = WritesNamed(u"ASIOMLDataBitDepth");
        if (c.storedSampleType) {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].type, ULONG(REG_BINARY));
            EXPECT_EQ(writes[0].data, UlongBytes(*c.storedSampleType));
        } else {
            EXPECT_TRUE(writes.empty());
        }

        // One zeroed 32-byte entry per engine; none without engines.
        PAsioStreamEntry table = Adapter().GetAsioStreamTable();
        if (c.engineFlags.empty()) {
            EXPECT_EQ(table, nullptr);
        } else {
            ASSERT_NE(table, nullptr);
            host::pool::BlockInfo block;
            ASSERT_TRUE(host::pool::FindBlock(table, &block));
            EXPECT_EQ(block.tag, host::pool::Tag("FMLF"));
            EXPECT_EQ(block.size, c.engineFlags.size() * sizeof(AsioStreamEntry));
            std::vector<uint8_t> zero(block.size, 0);
            EXPECT_EQ(memcmp(table, zero.data(), zero.size()), 0);
        }
        EndSession();
        RestartSystem();
    }
}

// Each allocation of the start fails in turn; one test per device, since the AudioControl parse
// makes each sweep long.
void AdapterStartTest::FailEveryAllocation(const usbsim::Fixture &fixture, uint64_t first, uint64_t stride)
{
    for (uint64_t n = first;; n += stride) {
        SCOPED_TRACE(fixture.name + " " + std::to_string(n));
        testdriver::Current().fake = std::nullopt;
        m_session = std::make_unique<Session>(fixture, testdriver::DriverEntry);
        ASSERT_EQ(m_session->Load(), STATUS_SUCCESS);
        ASSERT_EQ(m_session->Add(), STATUS_SUCCESS);

        host::pool::FailNth(n);
        NTSTATUS status = m_session->Start();
        bool injected = host::pool::InjectedFailureCount() > 0;
        host::pool::ClearFailures();

        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EndSession();
            RestartSystem();
            break;
        }
        // A failure that only costs the display name leaves the start a success.
        if (!NT_SUCCESS(status)) {
            EXPECT_NE(status, STATUS_PENDING);
        }
        EndSession();
        RestartSystem();
        ASSERT_LT(n, 2000u);
    }
}

// The generic headset, and the two chips the function identifies by vendor request.
TEST_F(AdapterStartTest, EveryAllocationFailureFailsTheStartCleanly)
{
    FailEveryAllocation(fx::Uac1Headset());
}

TEST_F(AdapterStartTest, EveryAllocationFailureFailsTheStartCleanlyForChipE)
{
    FailEveryAllocation(fx::ChipE(0x1F));
}

TEST_F(AdapterStartTest, EveryAllocationFailureFailsTheStartCleanlyForChipQ0)
{
    FailEveryAllocation(fx::ChipQ0(std::pair<uint8_t, uint8_t>{0x0E, 0x00}));
}

// Every family-A product, in two parts each (odd and even allocations): the chip without a table
// row, the headset (its row asks for the poll thread), and the products whose units and
// processors differ: the switch units, the register units, and the 8-channel chip with its
// channel swap.
struct FamilyAProduct {
    const char *name;
    USHORT product;
    uint8_t register8;
};

constexpr unsigned kFamilyAStartParts = 2;

class FamilyAStartAllocationTest : public AdapterStartTest,
                                   public testing::WithParamInterface<std::tuple<FamilyAProduct, unsigned>> {};

TEST_P(FamilyAStartAllocationTest, EveryAllocationFailureFailsTheStartCleanly)
{
    const auto &[product, part] = GetParam();
    FailEveryAllocation(fx::FamilyA(product.product, product.register8), 1 + part, kFamilyAStartParts);
}

INSTANTIATE_TEST_SUITE_P(Products, FamilyAStartAllocationTest,
                         testing::Combine(testing::Values(FamilyAProduct{"Chip", 0x0700, 0x03},
                                                          FamilyAProduct{"Headset", BuildConfig::ProductFamilyAHeadset, 0x03},
                                                          FamilyAProduct{"Switch", BuildConfig::ProductFamilyASwitch, 0x03},
                                                          FamilyAProduct{"Register", BuildConfig::ProductFamilyARegister, 0x00},
                                                          FamilyAProduct{"Plain8", BuildConfig::ProductFamilyAPlain8, 0x00}),
                                          testing::Range(0u, kFamilyAStartParts)),
                         [](const testing::TestParamInfo<std::tuple<FamilyAProduct, unsigned>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The family-B and family-C functions: their AudioControl parse with the family units.
TEST_F(AdapterStartTest, EveryAllocationFailureFailsTheStartCleanlyForFamilyB)
{
    FailEveryAllocation(fx::FamilyB());
}

TEST_F(AdapterStartTest, EveryAllocationFailureFailsTheStartCleanlyForFamilyC)
{
    FailEveryAllocation(fx::FamilyC());
}

// The family-D function: its variant read, its feature units and effect nodes, its render stream.
TEST_F(AdapterStartTest, EveryAllocationFailureFailsTheStartCleanlyForFamilyD)
{
    FailEveryAllocation(fx::FamilyD());
}

// The class 2.0 function: its AudioControl parse with the class 2.0 units.
TEST_F(AdapterStartTest, EveryAllocationFailureFailsTheStartCleanlyForTheUac2Dac)
{
    FailEveryAllocation(fx::Uac2Dac());
}

} // namespace

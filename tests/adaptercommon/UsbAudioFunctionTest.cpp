//
// The class 1.0 audio function on simulated devices, through the real device object and
// configuration parse: how it identifies the chip, the feature records it gives, what it hands
// the parsers, the interfaces it answers and its unit list.
//
#include "UsbFunctionTest.h"

#include "config/BuildConfig.h"
#include "model/EntityKind.h"
#include "model/ITerminal.h"
#include "model/TerminalCategory.h"
#include "usb/function/AudioFunctionBuilder.h"

#include <host/Pool.h>

namespace fx = usbsim::fixtures;

namespace {

// One vendor request as the chip identification sends it; only the request code and wValue are
// compared, and operator== is what lets EXPECT_EQ compare whole vectors of them.
struct VendorRequest {
    uint8_t request;
    uint16_t value;
    bool operator==(const VendorRequest &o) const { return request == o.request && value == o.value; }
};

// Prints a request as {request, value} so that gtest can show which request in a vector differed
// when a comparison fails.
std::ostream &operator<<(std::ostream &out, const VendorRequest &r)
{
    return out << "{" << unsigned(r.request) << ", " << r.value << "}";
}

class UsbFunctionIdentificationTest : public UsbFunctionTest {
protected:
    // The chip requests the device saw (vendor IN, recipient other), each one byte at wIndex 0.
    std::vector<VendorRequest> ChipRequests()
    {
        // The log is walked in the order the device received the requests, so the returned vector
        // also checks their order, not just which requests were sent.
        std::vector<VendorRequest> requests;
        for (const usbsim::RequestRecord &record : m_session->Device().Log()) {
            if (record.setup.bmRequestType == 0xC3) {
                EXPECT_EQ(record.setup.wIndex, 0);
                EXPECT_EQ(record.setup.wLength, 1);
                requests.push_back({record.setup.bRequest, record.setup.wValue});
            }
        }
        return requests;
    }
};

// Each case starts a fresh device, then checks the start status, the exact vendor requests sent,
// and either the default feature record or that nothing was left behind.
TEST_F(UsbFunctionIdentificationTest, ChipAndTablesSetTheDefaultRecord)
{
    // e is the only request expected from FMLE chips, and a then b are expected from TXK7Q0 chips;
    // when a stalls, b is never sent.
    const VendorRequest e = {0x02, 0x0051}, a = {0x00, 0x001A}, b = {0x00, 0x0020};
    using Q0 = std::pair<uint8_t, uint8_t>;
    const ULONG asio = ENGINE_INFO_FLAG_ASIO;

    // mask, secondWord and flags are the expected FeatureMask, FeatureMask2 and Flags of engine
    // record 0, and they are checked only when status is a success.
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        NTSTATUS status;
        ULONG mask, secondWord, flags;
        std::vector<VendorRequest> requests;
    };
    // The FMLE masks differ only in their low bits: 0x3E10A0 with bit 12 cleared gives 0x3E00A0,
    // setting bit 2 on that gives 0x3E00A4, and the unadjusted device keeps 0x3E10A0.
    std::vector<Case> cases = {
        {"generic string", fx::Uac1Headset(), STATUS_SUCCESS, 0, 0, 0, {}},
        {"FMLE, not in the adjustments", WithProduct(fx::ChipE(0x1F), 0x1234), STATUS_SUCCESS,
         0x3E10A0, 0, 0, {e}},
        {"FMLE, mask replaced", fx::ChipE(0x1F), STATUS_SUCCESS, 0x3E00A5, 0, 0, {e}},
        {"FMLE, bit 12 cleared (range start)",
         WithProduct(fx::ChipE(0x1F), BuildConfig::ProductChipEClear12Low), STATUS_SUCCESS,
         0x3E00A0, 0, 0, {e}},
        {"FMLE, bit 12 cleared (range end)",
         WithProduct(fx::ChipE(0x1F), BuildConfig::ProductChipEClear12High), STATUS_SUCCESS,
         0x3E00A0, 0, 0, {e}},
        {"FMLE, bit 12 cleared and bit 2 set",
         WithProduct(fx::ChipE(0x1F), BuildConfig::ProductChipESet2), STATUS_SUCCESS, 0x3E00A4,
         0, 0, {e}},
        {"FMLE, another byte", fx::ChipE(0x1E), STATUS_SUCCESS, 0, 0, 0, {e}},
        {"FMLE, stalled request", fx::ChipE(std::nullopt), STATUS_UNSUCCESSFUL, 0, 0, 0, {e}},
        {"FMLE in string 0x32", OnlyAlternateString(WithProduct(fx::ChipE(0x1F), 0x1234)),
         STATUS_SUCCESS, 0x3E10A0, 0, 0, {e}},
        {"TXK7Q0 plain", fx::ChipQ0(Q0{0x08, 0x00}), STATUS_SUCCESS, 0x3E087, 0, 0, {a, b}},
        {"TXK7Q0 plain, other bits", fx::ChipQ0(Q0{0xF9, 0xFD}), STATUS_SUCCESS, 0x3E087, 0, 0,
         {a, b}},
        {"TXK7Q0 with ASIO", fx::ChipQ0(Q0{0x0E, 0x00}), STATUS_SUCCESS, 0x3E087, 0, asio, {a, b}},
        {"TXK7Q0, B bit 1 set", fx::ChipQ0(Q0{0x08, 0x02}), STATUS_UNSUCCESSFUL, 0, 0, 0, {a, b}},
        {"TXK7Q0, another A", fx::ChipQ0(Q0{0x0C, 0x00}), STATUS_UNSUCCESSFUL, 0, 0, 0, {a, b}},
        {"TXK7Q0 as the tool's catalog builds it", fx::ChipQ0(Q0{0x01, 0x02}),
         STATUS_UNSUCCESSFUL, 0, 0, 0, {a, b}},
        {"TXK7Q0, stalled request", fx::ChipQ0(std::nullopt), STATUS_UNSUCCESSFUL, 0, 0, 0, {a}},
        {"no strings, first listed row", fx::NoIdString(true), STATUS_SUCCESS,
         BuildConfig::IdentifiedById[0].FeatureMask, 0, 0, {}},
        {"no strings, second listed row",
         WithProduct(fx::NoIdString(true), BuildConfig::ProductNoStringB), STATUS_SUCCESS,
         BuildConfig::IdentifiedById[1].FeatureMask, BuildConfig::IdentifiedById[1].SecondFeatureWord,
         0, {}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT ends the whole test at the first case whose start status is wrong, so later cases
        // are not run against a half-started session.
        ASSERT_EQ(Start(c.fixture), c.status);
        EXPECT_EQ(ChipRequests(), c.requests);
        // Only a started function has a record to read; a refused one is checked for leftovers
        // instead.
        if (NT_SUCCESS(c.status)) {
            // Without engines the record is that of a render engine of category 0.
            EngineInfo info;
            // Filling with 0xCC makes any field that GetEngineInfo fails to write show up as a
            // mismatch rather than as an accidental zero.
            memset(&info, 0xCC, sizeof(info));
            ASSERT_EQ(Function().GetEngineInfo(0, &info), STATUS_SUCCESS);
            EXPECT_EQ(info.FeatureMask, c.mask);
            EXPECT_EQ(info.FeatureMask2, c.secondWord);
            EXPECT_EQ(info.Flags, c.flags);
            // OR-ing all the reserved fields together checks in one comparison that every one of
            // them came back zero.
            EXPECT_EQ(info.Reserved1[0] | info.Reserved1[1] | info.Reserved1[2] | info.Reserved2 |
                          info.Reserved3,
                      0u);
        } else {
            // A refused chip leaves no display name and none of identification's buffers.
            EXPECT_TRUE(RegistryWritesNamed(u"FriendlyName").empty());
            // Any live block under this tag would be an identification buffer that the failed
            // start failed to free.
            EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("pmet")).liveBlocks, 0u);
        }
        // The session and the simulated system are torn down between cases so that request logs,
        // registry writes and pool statistics do not carry over into the next case.
        EndSession();
        RestartSystem();
    }
}

TEST_F(UsbFunctionIdentificationTest, DeviceWithoutStringNorRowIsRefusedAndLeavesNothing)
{
    // The real driver releases the adapter when the start fails; nothing of the function stays.
    StartWithDriver(fx::NoIdString(false));
    // The start goes through the real driver, so the status is read from what the session observed
    // rather than from a direct call.
    EXPECT_EQ(m_session->Observe().start, STATUS_UNSUCCESSFUL);
    // The two string indices are each read twice, in this order, before the device is refused.
    EXPECT_EQ(StringsRead(), (std::vector<uint8_t>{0x50, 0x32, 0x50, 0x32}));
    EXPECT_TRUE(RegistryWritesNamed(u"FriendlyName").empty());
    // Every pool tag the function or identification allocates under must have no live blocks after
    // the refusal, and the tag text is printed on failure to show which one leaked.
    for (ULONG tag : {host::pool::Tag("UAC1"), host::pool::Tag("pmet"), host::pool::Tag("URB "),
                      host::pool::Tag("Temp")}) {
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
    }
}

TEST_F(UsbFunctionIdentificationTest, StringReadFailureStatusIsTheStarts)
{
    // The 0x32 read's own status decides, not a fixed one.
    usbsim::Fixture fixture = fx::NoIdString(false);
    // The fixture's own configure step is captured by value and run first, so its device setup
    // stays in place and the fault is added on top of it.
    fixture.configure = [inner = fixture.configure](usbsim::SimUacDevice &d) {
        if (inner) {
            inner(d);
        }
        // This matches a standard GET_DESCRIPTOR request for string descriptor index 0x32 and
        // makes it hang, so its failure status is a different one from STATUS_UNSUCCESSFUL.
        d.AddControlFault(usbsim::ControlMatch{0x80, 0x06, 0x0332, std::nullopt},
                          usbsim::ControlFault::Hanging());
    };
    NTSTATUS status = Start(fixture);
    EXPECT_FALSE(NT_SUCCESS(status));
    // Getting any failure other than STATUS_UNSUCCESSFUL shows that the start passed on the read's
    // own status rather than replacing it.
    EXPECT_NE(status, STATUS_UNSUCCESSFUL);
}

class UsbFunctionObjectTest : public UsbFunctionTest {};

TEST_F(UsbFunctionObjectTest, FeatureRecordsFollowEachEnginesDirectionAndCategory)
{
    // The engines added after the start cover both directions and the microphone, line, headphone
    // and S/PDIF categories.
    struct Engine {
        bool capture;
        ULONG category;
    };
    const std::vector<Engine> engines = {
        {false, TerminalCategoryHeadphones}, {false, TerminalCategorySpdif},
        {true, TerminalCategoryMicrophone},  {true, TerminalCategorySpdif},
        {true, TerminalCategoryLine},
    };
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        std::vector<ULONG> masks;     // per engine index, then one index beyond the last
    };
    const ULONG fmle = 0x3E10A0, mic = 0x800000;
    std::vector<Case> cases = {
        // S/PDIF engines get an all-zero record; beyond the last engine, the last one's.
        {"FMLE device", WithProduct(fx::ChipE(0x1F), 0x1234), {fmle, 0, fmle, 0, fmle, fmle}},
        // The one listed device: bit 23 for a microphone capture engine only, S/PDIF alike.
        {"feature-set device",
         WithProduct(fx::ChipE(0x1F), BuildConfig::Uac1FeatureSetDevice.ProductId),
         {fmle, fmle, fmle | mic, fmle, fmle, fmle}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(c.fixture), STATUS_SUCCESS);
        // After the engines the device's start created.
        const ULONG first = Function().GetEngineCount();
        for (const Engine &engine : engines) {
            AddEngine(Function(), engine.capture, engine.category);
        }
        // The loop runs one index past the last added engine, to check the record reported for an
        // index beyond the end.
        for (ULONG index = first; index < first + c.masks.size(); index++) {
            SCOPED_TRACE(index);
            EngineInfo info;
            memset(&info, 0xCC, sizeof(info));
            ASSERT_EQ(Function().GetEngineInfo(index, &info), STATUS_SUCCESS);
            EXPECT_EQ(info.FeatureMask, c.masks[index - first]);
            EXPECT_EQ(info.FeatureMask2, 0u);
            EXPECT_EQ(info.Flags, 0u);
            // The device object's facade answers the same.
            EngineInfo facade;
            ASSERT_EQ(Adapter().GetEngineInfo(index, &facade), STATUS_SUCCESS);
            // The adapter's facade must give a record that is byte-for-byte the same, including
            // the reserved fields.
            EXPECT_EQ(memcmp(&facade, &info, sizeof(info)), 0);
        }
        // A null output pointer is refused with STATUS_UNSUCCESSFUL by both getters.
        EXPECT_EQ(Function().GetEngineInfo(0, nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Function().GetFeatureSet(0, TerminalCategorySpeaker, nullptr), STATUS_UNSUCCESSFUL);
        EndSession();
        RestartSystem();
    }
}

// The input terminals' jack records as their nodes keep them after the start, in list order.
static std::vector<std::vector<JackDescriptionRecord>> InputJacks(CUsbAudioFunction &function)
{
    // Only input terminals that report at least one jack are added, so the outer vector's size is
    // the number of such terminals.
    std::vector<std::vector<JackDescriptionRecord>> found;
    for (ULONG i = 0; i < function.GetEntityCount(); i++) {
        ITopoEntity *entity = nullptr;
        ITerminal *terminal = nullptr;
        ULONG count = 0;
        // Entries that fail to load, are not input terminals, or do not give an ITerminal are
        // skipped, and no reference has been taken on them at that point.
        if (!NT_SUCCESS(function.GetEntity(i, &entity)) || entity->GetKind() != EntityKindInputTerminal ||
            !NT_SUCCESS(entity->QueryInterface(IID_ITerminal, (PVOID *)&terminal))) {
            continue;
        }
        // The jack count is fetched first so that the record buffer can be sized to it exactly.
        if (NT_SUCCESS(terminal->GetJackCount(&count, 0)) && count) {
            std::vector<JackDescriptionRecord> jacks(count);
            // The buffer size is passed in bytes, for example 1 jack takes
            // sizeof(JackDescriptionRecord) bytes.
            EXPECT_EQ(terminal->GetJackDescriptions(ULONG(count * sizeof(JackDescriptionRecord)), jacks.data(), 0),
                      STATUS_SUCCESS);
            found.push_back(jacks);
        }
        // This releases the reference that QueryInterface added, once per terminal that got this
        // far.
        terminal->Release();
    }
    return found;
}

TEST_F(UsbFunctionObjectTest, ARefusedPresenceReadKeepsTheInputTerminalItsJacksNotConnected)
{
    // Both devices' microphone (terminal 4) has one pink jack that detects presence, plugged.
    struct Case {
        const char *name;
        usbsim::Fixture fixture;
        uint8_t requestType;
        uint8_t request;
        std::optional<usbsim::ControlFault> fault;
        ULONG connected;
    } const cases[] = {
        {"class 1.0, answered", fx::Uac1Headset(), 0xC1, 0x81, std::nullopt, 1},
        {"class 1.0, stalled", fx::Uac1Headset(), 0xC1, 0x81, usbsim::ControlFault::Stalled(), 0},
        {"class 1.0, short", fx::Uac1Headset(), 0xC1, 0x81, usbsim::ControlFault::Short(3), 0},
        {"class 2.0, answered", fx::Uac2Dac(), 0xA1, 0x01, std::nullopt, 1},
        {"class 2.0, stalled", fx::Uac2Dac(), 0xA1, 0x01, usbsim::ControlFault::Stalled(), 0},
        {"class 2.0, short", fx::Uac2Dac(), 0xA1, 0x01, usbsim::ControlFault::Short(3), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::Fixture fixture = c.fixture;
        // c is captured by reference, which works because the fixture is configured by Start
        // within this same iteration of the loop.
        fixture.configure = [inner = fixture.configure, &c](usbsim::SimUacDevice &d) {
            if (inner) {
                inner(d);
            }
            if (c.fault) {
                // wIndex puts terminal id 4 in its high byte and the AudioControl interface number
                // in its low byte, so only the presence read for the microphone is faulted.
                d.AddControlFault(usbsim::ControlMatch{c.requestType, c.request, 0x0200,
                                                       uint16_t(4 << 8 | d.AudioControlInterface())},
                                  *c.fault);
            }
        };
        NTSTATUS status = Start(fixture);
        EXPECT_EQ(status, STATUS_SUCCESS);
        std::vector<std::vector<JackDescriptionRecord>> jacks;
        if (NT_SUCCESS(status)) {
            jacks = InputJacks(Function());
        }
        // Each case expects exactly one input terminal with jacks, whether the read was answered
        // or refused.
        EXPECT_EQ(jacks.size(), 1u);
        if (jacks.size() == 1 && jacks[0].size() == 1) {
            EXPECT_EQ(jacks[0][0].IsConnected, c.connected);
            // The jack colour stays the same whatever the presence read returned, since only
            // IsConnected depends on it.
            EXPECT_EQ(jacks[0][0].Color, 0xFF0080u);
        }
        EndSession();
        RestartSystem();
    }
}

// {6A1E9B52-0C3D-4F8E-8D41-2B3C4D5E6F70}: no interface of this driver.
DEFINE_GUID(IID_NotAFunctionInterface, 0x6a1e9b52, 0x0c3d, 0x4f8e, 0x8d, 0x41, 0x2b, 0x3c, 0x4d,
            0x5e, 0x6f, 0x70);

TEST_F(UsbFunctionObjectTest, AnswersItsFourInterfacesAndKeepsTheDevicesCount)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
    // Parsing must leave the device's reference count exactly as it found it.
    EXPECT_EQ(Adapter().referencesAfterParse, Adapter().referencesBeforeParse);

    CUsbAudioFunction &function = Function();
    PUNKNOWN unknown = Adapter().FunctionUnknown();
    struct Case {
        const char *what;
        const GUID &iid;
        PVOID expected;
    } cases[] = {
        {"IUnknown", IID_IUnknown, static_cast<IAudioFunction *>(&function)},
        {"IAudioFunction", IID_IAudioFunction, static_cast<IAudioFunction *>(&function)},
        {"IAdapterPowerManagement", IID_IAdapterPowerManagement,
         static_cast<IAdapterPowerManagement *>(&function)},
        {"IAudioFunctionBuilder", IID_IAudioFunctionBuilder,
         static_cast<IAudioFunctionBuilder *>(&function)},
    };
    const ULONG before = Adapter().References();
    for (const Case &c : cases) {
        PVOID object = nullptr;
        // The function is aggregated, so each successful query adds its reference to the device
        // and is released right away to bring the count back.
        EXPECT_EQ(unknown->QueryInterface(c.iid, &object), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(object, c.expected) << c.what;
        // Aggregated: the reference goes to the device.
        EXPECT_EQ(Adapter().References(), before + 1) << c.what;
        static_cast<IUnknown *>(object)->Release();
    }
    // object is preset to a non-null value so the test can see that a failed query clears it.
    PVOID object = &function;
    // An interface the function does not implement is refused with STATUS_INVALID_PARAMETER and
    // adds no reference.
    EXPECT_EQ(unknown->QueryInterface(IID_NotAFunctionInterface, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Adapter().References(), before);

    // The device hands out the function's builder; the callback getter adds no reference.
    PVOID builder = nullptr;
    // The device itself answers for the builder interface by handing out the function's pointer.
    ASSERT_EQ(Adapter().QueryInterface(IID_IAudioFunctionBuilder, &builder), STATUS_SUCCESS);
    EXPECT_EQ(builder, static_cast<IAudioFunctionBuilder *>(&function));
    PCALLBACK_OBJECT callback = nullptr;
    EXPECT_EQ(static_cast<IAudioFunctionBuilder *>(builder)->GetNotificationCallback(&callback),
              STATUS_SUCCESS);
    EXPECT_NE(callback, nullptr);
    // A null output pointer to the callback getter is refused.
    EXPECT_EQ(static_cast<IAudioFunctionBuilder *>(builder)->GetNotificationCallback(nullptr),
              STATUS_UNSUCCESSFUL);
    static_cast<IUnknown *>(builder)->Release();
    // After the builder is released, the count is back to before, so the callback getter took no
    // reference.
    EXPECT_EQ(Adapter().References(), before);
}

TEST_F(UsbFunctionObjectTest, UnitListFindsTheLastMatchAndGivesBackAFailedAdd)
{
    ASSERT_EQ(Start(fx::Uac1Headset()), STATUS_SUCCESS);
    CUsbAudioFunction &function = Function();
    std::vector<std::string> log;

    // The headset's units have ids 1 to 6.
    ULONG entities = function.GetEntityCount();
    // found is preset to a non-null value so the test can see that a failed lookup clears it.
    ITopoEntity *found = reinterpret_cast<ITopoEntity *>(1);
    // No unit in the headset has id 7 yet, so the lookup fails.
    EXPECT_EQ(function.FindEntityById(7, &found), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(found, nullptr);

    auto *first = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CLoggingEntity(7, &log);
    auto *other = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CLoggingEntity(8, &log);
    auto *last = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CLoggingEntity(7, &log);
    for (CLoggingEntity *unit : {first, other, last}) {
        // Each unit is added through AddEntity by way of Handed; the units include two with the
        // same id 7.
        Handed(static_cast<CTopoEntity *>(unit), [&](ITopoEntity *e) { return function.AddEntity(e); });
    }
    EXPECT_EQ(function.FindEntityById(7, &found), STATUS_SUCCESS);
    // With duplicate ids, the lookup returns the unit added last, not the first one.
    EXPECT_EQ(found, static_cast<ITopoEntity *>(last));
    EXPECT_EQ(function.FindEntityById(8, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, static_cast<ITopoEntity *>(other));
    // The units are not the entities of the topology.
    EXPECT_EQ(function.GetEntityCount(), entities);

    // A list that cannot grow gives the reference back.
    auto *refused = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CLoggingEntity(9, &log);
    // The extra reference stands for the one handed to AddEntity; Release reaching 0 afterwards
    // shows that the failed add kept none.
    refused->AddRef();
    // Only the first allocation under this tag fails, which is the list's attempt to grow.
    host::pool::FailNthOfTag(host::pool::Tag("Lis\0"), 1);
    EXPECT_EQ(function.AddEntity(refused), STATUS_INSUFFICIENT_RESOURCES);
    host::pool::ClearFailures();
    EXPECT_EQ(refused->Release(), 0u);
    // The refused unit was never placed in the list.
    EXPECT_EQ(function.FindEntityById(9, &found), STATUS_UNSUCCESSFUL);
}

//
// Hand-off: a function whose parsers record what they are given.
//
class CRecordingFunction : public CUsbAudioFunction {
public:
    // The control parse status is stored so a case can make the AudioControl parse fail.
    CRecordingFunction(PUNKNOWN outer, NTSTATUS controlStatus)
        : CUsbAudioFunction(outer, 0x1234, 0x5678), m_controlStatus(controlStatus)
    {
    }
    // The override records the pointer and length it was handed and returns the status the case
    // chose, without parsing anything.
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR controlInterface,
                                              ULONG length) override
    {
        calls.push_back("control");
        control = controlInterface;
        controlLength = length;
        return m_controlStatus;
    }
    // The override records the configuration, interface and length it was handed, and it always
    // succeeds.
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                PUSB_INTERFACE_DESCRIPTOR streamingInterface,
                                                ULONG length) override
    {
        calls.push_back("streaming");
        this->configuration = configuration;
        streaming = streamingInterface;
        streamingLength = length;
        return STATUS_SUCCESS;
    }

    std::vector<std::string> calls;
    PUSB_INTERFACE_DESCRIPTOR control = nullptr, streaming = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr;
    ULONG controlLength = 0, streamingLength = 0;

private:
    // This is the status returned by ParseAudioControl.
    NTSTATUS m_controlStatus;
};

TEST_F(UsbFunctionObjectTest, ParsersGetTheFirstInterfacesAndTheBytesToTheEnd)
{
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        NTSTATUS controlStatus;
        NTSTATUS status;
        std::vector<std::string> calls;
        // A 0 in the table is replaced below by the offset found in the descriptor bytes, while -1
        // stays as it is.
        int controlOffset, streamingOffset;   // -1: not handed over
    };
    auto offsetOf = [](const usbsim::Bytes &c, uint8_t subclass) {
        // The walk steps from descriptor to descriptor by each bLength, stops when a length is
        // below 2 so it cannot loop forever, and needs 9 bytes for a whole interface descriptor.
        for (size_t p = 0; p + 9 <= c.size() && c[p] >= 2; p += c[p]) {
            // The check is for the interface descriptor type 4, audio class 1, and the requested
            // subclass, where 1 is AudioControl and 2 is AudioStreaming.
            if (c[p + 1] == 4 && c[p + 5] == 1 && c[p + 6] == subclass) {
                return int(p);
            }
        }
        return -1;
    };
    usbsim::Fixture headset = fx::Uac1Headset();
    usbsim::Fixture shifted = fx::Uac1Headset({.shiftedInterfaces = true});
    std::vector<Case> cases = {
        {"headset", headset, STATUS_SUCCESS, STATUS_SUCCESS, {"control", "streaming"}, 0, 0},
        {"behind a vendor interface", shifted, STATUS_SUCCESS, STATUS_SUCCESS,
         {"control", "streaming"}, 0, 0},
        {"failing AudioControl parse", headset, STATUS_DEVICE_CONFIGURATION_ERROR,
         STATUS_DEVICE_CONFIGURATION_ERROR, {"control"}, 0, -1},
    };
    for (Case &c : cases) {
        // The offsets are taken from the fixture's own bytes and later applied to the stored
        // configuration, so both must have the same layout.
        const usbsim::Bytes &bytes = c.fixture.descriptors.configurations[0];
        c.controlOffset = offsetOf(bytes, 1);
        if (c.streamingOffset == 0) {
            c.streamingOffset = offsetOf(bytes, 2);
        }
    }
    // Without an AudioStreaming interface there is nothing to parse, and that is no failure.
    usbsim::Fixture noStreaming = fx::Uac1Headset();
    {
        usbsim::Bytes &bytes = noStreaming.descriptors.configurations[0];
        int first = offsetOf(bytes, 2);
        ASSERT_GT(first, 0);
        // The configuration is cut just before the first AudioStreaming interface, which leaves
        // everything in front of it.
        bytes.resize(size_t(first));
        // wTotalLength is written little-endian into bytes 2 and 3 so it matches the shortened
        // buffer.
        bytes[2] = uint8_t(bytes.size());
        bytes[3] = uint8_t(bytes.size() >> 8);
        bytes[4] = 1;   // one interface
    }
    cases.push_back({"no AudioStreaming interface", noStreaming, STATUS_SUCCESS, STATUS_SUCCESS,
                     {"control"}, 0, -1});
    cases.back().controlOffset = offsetOf(noStreaming.descriptors.configurations[0], 1);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(c.fixture), STATUS_SUCCESS);

        // A second function, aggregated under the running device's outer unknown, is initialised
        // on the same device objects so that its parser calls can be seen.
        auto *function = new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG)
            CRecordingFunction(Adapter().GetOuterUnknown(), c.controlStatus);
        PUNKNOWN unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
        // The reference is taken through the non-delegating unknown so that the Release below
        // frees the recording function itself.
        unknown->AddRef();
        testdriver::State &state = testdriver::Current();
        EXPECT_EQ(function->Init(nullptr, state.functionalDevice, state.lowerDevice,
                                 state.physicalDevice),
                  c.status);
        EXPECT_EQ(function->calls, c.calls);

        PUSB_CONFIGURATION_DESCRIPTOR stored = Adapter().GetConfigurationDescriptor();
        auto at = [&](int offset) { return PUSB_INTERFACE_DESCRIPTOR(PUCHAR(stored) + offset); };
        const ULONG total = stored->wTotalLength;
        // Every case has an AudioControl interface, so its offset must have been found.
        ASSERT_GE(c.controlOffset, 0);
        EXPECT_EQ(function->control, at(c.controlOffset));
        // The length runs from the interface to the end of wTotalLength; for example, a total of
        // 200 with the interface at offset 9 gives 191.
        EXPECT_EQ(function->controlLength, total - ULONG(c.controlOffset));
        if (c.streamingOffset >= 0) {
            EXPECT_EQ(function->configuration, stored);
            EXPECT_EQ(function->streaming, at(c.streamingOffset));
            EXPECT_EQ(function->streamingLength, total - ULONG(c.streamingOffset));
        } else {
            // When the control parse fails or there is no AudioStreaming interface, the streaming
            // parser is never called.
            EXPECT_EQ(function->streaming, nullptr);
        }
        unknown->Release();
        EndSession();
        RestartSystem();
    }
}

} // namespace

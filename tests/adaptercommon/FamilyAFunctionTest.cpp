//
// The family-A function on the simulated family-A chip, through the real device object and
// configuration parse: the chip identity and the device table, the switches, the chip register
// writes at start and on the return to D0, concurrent writers, the re-installation after an
// output-type change, and the object itself.
//
#include "FamilyAFunctionTest.h"
#include "ReinstallFixture.h"

#include "config/BuildConfig.h"
#include "driver/AdapterExtension.h"
#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/StreamEngine.h"
#include "model/TerminalCategory.h"
#include "usb/function/AudioFunctionBuilder.h"

#include <host/Threads.h>
#include <host/UsbHost.h>

namespace fx = usbsim::fixtures;

namespace {


const usbsim::ControlMatch kRegister9{0xC3, 0x81, 0, 9};
const usbsim::ControlMatch kRegister8{0xC3, 0x81, 0, 8};

// The switches in the order of BuildConfig::FamilyASwitch, one digit each.
std::string SwitchText(const std::vector<UCHAR> &switches)
{
    std::string text;
    for (UCHAR value : switches) {
        text += char('0' + value);
    }
    return text;
}

// Defaults: the stereo-mix recording off, headphone and S/PDIF output offered.
const std::string kDefaultSwitches = "00000001110000";

// The chip programmed at every start of a device no row gives another register 1: register 5
// pulsed, then registers 0 to 4 from the cache, register 2 as output terminal 3 set it for the
// speakers while the AudioControl interface was parsed.
const Writes kStartWrites = {{5, 0x0000}, {5, 0x3000}, {0, 0x2004}, {1, 0x3002},
                             {2, 0xE000}, {3, 0x143F}, {4, 0x0000}};


// The writes of the chip's programming: the seven from the first pulse of register 5 on.
Writes ProgrammingWrites(const Writes &all)
{
    for (size_t i = 0; i + kStartWrites.size() <= all.size(); i++) {
        if (all[i] == kStartWrites[0]) {
            return Writes(all.begin() + i, all.begin() + i + kStartWrites.size());
        }
    }
    return {};
}

TEST_F(FamilyAFunctionTest, IdentityAndTableDecideSwitchesMaskPollAndRegister1)
{
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        std::function<void(usbsim::FamilyADevice &)> before;
        std::string switches;
        ULONG mask;
        bool poll;
        uint16_t register1;
    };
    const auto replace9 = [](uint8_t value) {
        return [value](usbsim::FamilyADevice &d) { d.AddControlFault(kRegister9, usbsim::ControlFault::Replaced({value})); };
    };
    const std::vector<Case> cases = {
        {"no row, the 6-channel chip", fx::FamilyA(0x0700, 0x03), nullptr, "00000001110001", 0x003FE08F, false, 0x3002},
        {"no row, register 8 masked with 0x63", fx::FamilyA(0x0700, 0x87), nullptr, "00000001110001", 0x003FE08F, false, 0x3002},
        {"no row, the 8-channel chip", fx::FamilyA(0x0700, 0x00), nullptr, kDefaultSwitches, 0x003FE08F, false, 0x3002},
        {"no row, register 8 0x63", fx::FamilyA(0x0700, 0x63), nullptr, kDefaultSwitches, 0x003FE08F, false, 0x3002},
        {"no row, register 9 not 0x9F", fx::FamilyA(0x0700, 0x03), replace9(0x9E), kDefaultSwitches, 0x003FE08F, false, 0x3002},
        {"no row, register 9 stalled reads 0", fx::FamilyA(0x0700, 0x03),
         [](usbsim::FamilyADevice &d) { d.AddControlFault(kRegister9, usbsim::ControlFault::Stalled()); },
         kDefaultSwitches, 0x003FE08F, false, 0x3002},
        {"no row, register 9 without a byte reads 0", fx::FamilyA(0x0700, 0x03),
         [](usbsim::FamilyADevice &d) { d.AddControlFault(kRegister9, usbsim::ControlFault::Short(0)); },
         kDefaultSwitches, 0x003FE08F, false, 0x3002},
        // The microphone terminal's switch implies its units' (the descriptor rewrite sets them).
        {"switch row", fx::FamilyA(0x0701, 0x03), nullptr, "10010101100001", 0x003FE08F, false, 0x3002},
        {"register row", fx::FamilyA(0x0702, 0x03), nullptr, kDefaultSwitches, 0x003FE00F, false, 0x3022},
        {"headset row", fx::FamilyA(0x0703, 0x03), nullptr, "00100011100101", 0x003FE08F, true, 0x3002},
        {"plain row with the identity", fx::FamilyA(0x0704, 0x03), nullptr, kDefaultSwitches, 0x003FE08F, false, 0x3002},
        {"plain row without it", fx::FamilyA(0x0704, 0x00), nullptr, kDefaultSwitches, 0x003FE08F, false, 0x3002},
        {"S/PDIF-less row", fx::FamilyA(0x0705, 0x03), nullptr, "00100001100000", 0x003FE08F, false, 0x3002},
        {"mask row", fx::FamilyA(0x0706, 0x03), nullptr, kDefaultSwitches, 0x0020000F, false, 0x3002},
        {"stereo-mix row with the identity", fx::FamilyA(0x0707, 0x03), nullptr, "00000000110000", 0x003FE08F, false, 0x3002},
        {"stereo-mix row without it", fx::FamilyA(0x0707, 0x00), nullptr, kDefaultSwitches, 0x003FE08F, false, 0x3002},
        {"stereo-mix row, identity register 9 refused", fx::FamilyA(0x0707, 0x03), replace9(0x00), kDefaultSwitches,
         0x003FE08F, false, 0x3002},
        {"register-1 row", fx::FamilyA(0x0708, 0x03), nullptr, kDefaultSwitches, 0x003FE08F, false, 0x3012},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartChip(c.fixture, {}, c.before), STATUS_SUCCESS);
        EXPECT_EQ(SwitchText(FamilyAState::Switches(FamilyA())), c.switches);
        EngineInfo info = {};
        ASSERT_EQ(FamilyA().GetEngineInfo(0, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.FeatureMask, c.mask);
        EXPECT_EQ(FamilyAState::HidPoll(FamilyA()) != 0, c.poll);
        Writes expected = kStartWrites;
        expected[3].second = c.register1;
        EXPECT_EQ(ProgrammingWrites(RegisterWrites()), expected);
        EXPECT_EQ(LiveBlocks("pmet"), 0u);
        EndSession();
        RestartSystem();
    }
}

TEST_F(FamilyAFunctionTest, FailedRegister8ReadFailsTheStartAndLeavesNothing)
{
    struct Case {
        std::string name;
        usbsim::ControlFault fault;
        NTSTATUS status;
    };
    const std::vector<Case> cases = {
        {"stalled", usbsim::ControlFault::Stalled(), STATUS_UNSUCCESSFUL},
        {"no byte", usbsim::ControlFault::Short(0), STATUS_DEVICE_PROTOCOL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::make_unique<usbaudio_sim::Session>(fx::FamilyA(0x0703, 0x03));
        ASSERT_EQ(m_session->Load(), STATUS_SUCCESS);
        ASSERT_EQ(m_session->Add(), STATUS_SUCCESS);
        m_session->Device().AddControlFault(kRegister8, c.fault);
        EXPECT_EQ(m_session->Start(), c.status);
        EXPECT_TRUE(RegisterWrites().empty());
        EXPECT_EQ(LiveBlocks("FMLA"), 0u);
        EXPECT_EQ(LiveBlocks("pmet"), 0u);
        EndSession();
        RestartSystem();
    }
}

TEST_F(FamilyAFunctionTest, NoMemoryForTheIdentityReadsReadsThemAsZero)
{
    // The configuration parse reads the identification string under the same tag first.
    host::pool::FailNthOfTag(host::pool::Tag("pmet"), 3);
    ASSERT_EQ(StartChip(fx::FamilyA(0x0707, 0x03)), STATUS_SUCCESS);
    EXPECT_EQ(host::pool::InjectedFailureCount(), 1u);
    host::pool::ClearFailures();
    // The stereo-mix row needs the identity, which reads as nothing here.
    EXPECT_EQ(SwitchText(FamilyAState::Switches(FamilyA())), kDefaultSwitches);
    for (const usbsim::RequestRecord &record : Chip().Log()) {
        EXPECT_NE(record.setup.bmRequestType, 0xC3);
    }
}

TEST_F(FamilyAFunctionTest, SwitchesComeFromSettingsRowAndTheTwoChannelRule)
{
    const auto all = [](std::vector<UCHAR> values) {
        std::vector<SettingValue> settings;
        for (ULONG i = 0; i < values.size(); i++) {
            const char16_t *name = reinterpret_cast<const char16_t *>(FamilyASwitchName(i));
            settings.push_back({name, Ulong(values[i])});
        }
        return settings;
    };
    struct Case {
        std::string name;
        uint16_t product;
        std::vector<SettingValue> settings;
        std::string switches;
    };
    const std::vector<Case> cases = {
        {"none set", 0x0700, {}, kDefaultSwitches},
        // Both 6- and 8-channel output off is refused by the rewrite: one of them at a time. The
        // input terminals' switches imply the stereo mix's.
        {"each set against its default but 6-channel output", 0x0700,
         all({1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1}), "11111111000101"},
        {"each set against its default but 8-channel output", 0x0700,
         all({1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0}), "11111111000110"},
        {"each set to its default", 0x0700, all({0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0}), kDefaultSwitches},
        {"2-channel output off clears both outputs set on", 0x0700,
         {{u"Disable2ChOutSupported", Ulong(1)}, {u"SupportHPOut", Ulong(1)}, {u"SupportSpdifOut", Ulong(1)}},
         "00000001001000"},
        {"longer than 4 bytes keeps the default", 0x0700,
         {{u"DisableMicInTerminal", {1, 0, 0, 0, 0}}, {u"SupportHPOut", {0, 0, 0, 0, 0, 0, 0, 0}}}, kDefaultSwitches},
        {"1 byte counts", 0x0700, {{u"DisableMicInTerminal", {1}}, {u"SupportHPOut", {0}}}, "10010101010000"},
        {"2 bytes replace only the low ones", 0x0700, {{u"DisableSpdifInTerminal", {1, 7}}}, "00100001110000"},
        {"0x100 reads as 0", 0x0700, {{u"SupportSpdifOut", Ulong(0x100)}, {u"DisableLineInTerminal", Ulong(0x101)}},
         "01001011100000"},
        {"the row overrides Settings and keeps what it leaves", 0x0701,
         {{u"DisableMicInTerminal", Ulong(0)}, {u"SupportSpdifOut", Ulong(1)}, {u"DisableLineInTerminal", Ulong(1)}},
         "11011111100001"},
        {"the chip rule overrides Settings", 0x0700, {{u"Disable8ChOutSupported", Ulong(0)}}, "00000001110001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t register8 = c.name == "the chip rule overrides Settings" ? 0x03 : 0x00;
        ASSERT_EQ(StartChip(fx::FamilyA(c.product, register8), c.settings), STATUS_SUCCESS);
        EXPECT_EQ(SwitchText(FamilyAState::Switches(FamilyA())), c.switches);
        for (ULONG i = 0; i < BuildConfig::FamilyASwitchCount; i++) {
            EXPECT_EQ(FamilyA().GetSwitch(i), UCHAR(c.switches[i] - '0')) << i;
        }
        EndSession();
        RestartSystem();
    }
}

TEST_F(FamilyAFunctionTest, RegisterWritesMergeUnderTheMaskAndKeepTheCacheOnFailure)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    const uint64_t blocks = LiveBlocks("FMLA");

    struct Case {
        std::string name;
        ULONG reg, value, mask;
        std::function<void()> fault;
        NTSTATUS status;
        std::optional<usbsim::Bytes> report;    // none: nothing sent
    };
    const std::vector<Case> cases = {
        {"whole register", 2, 0xE000, 0xFFFF, nullptr, STATUS_SUCCESS, usbsim::Bytes{0x20, 0x00, 0xE0, 0x02}},
        {"bits 4 and 5 over the cached 0x3002", 1, 0x10, 0x30, nullptr, STATUS_SUCCESS,
         usbsim::Bytes{0x20, 0x12, 0x30, 0x01}},
        {"only the mask's low 16 bits count", 0, 0x12345678, 0x1000F, nullptr, STATUS_SUCCESS,
         usbsim::Bytes{0x20, 0x08, 0x20, 0x00}},
        {"register 6", 6, 0x1234, 0xFFFF, nullptr, STATUS_UNSUCCESSFUL, std::nullopt},
        {"no mask", 0, 0x1234, 0, nullptr, STATUS_SUCCESS, std::nullopt},
        {"a mask without its low 16 bits", 0, 0x1234, 0xFFFF0000, nullptr, STATUS_SUCCESS, std::nullopt},
        {"stalled", 3, 0x0001, 0xFFFF, [this] { Chip().AddControlFault(kSetReport, usbsim::ControlFault::Stalled(), 1); },
         STATUS_UNSUCCESSFUL, usbsim::Bytes{0x20, 0x01, 0x00, 0x03}},
        {"no request", 4, 0x0001, 0xFFFF, [] { host::pool::FailNthOfTag(host::pool::Tag("FMLA"), 1); },
         STATUS_INSUFFICIENT_RESOURCES, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CHIP_REGISTER> before;
        for (ULONG reg = 0; reg < FAMILY_A_CHIP_REGISTERS; reg++) {
            before.push_back(FamilyAState::Cached(FamilyA(), reg));
        }
        Chip().ClearLog();
        if (c.fault) {
            c.fault();
        }
        EXPECT_EQ(FamilyA().WriteChipRegister(c.reg, c.value, c.mask), c.status);
        host::pool::ClearFailures();

        std::vector<ReportSent> sent = ReportsSent();
        ASSERT_EQ(sent.size(), c.report ? 1u : 0u);
        if (c.report) {
            EXPECT_EQ(sent[0].setup.bmRequestType, 0x21);
            EXPECT_EQ(sent[0].setup.wValue, 0x0200);
            EXPECT_EQ(sent[0].setup.wIndex, 3);
            EXPECT_EQ(sent[0].setup.wLength, 4);
            EXPECT_EQ(sent[0].data, *c.report);
        }
        // The cache follows what the device took, and only that.
        for (ULONG reg = 0; reg < FAMILY_A_CHIP_REGISTERS; reg++) {
            bool written = NT_SUCCESS(c.status) && c.report && reg == c.reg;
            uint16_t expected = written ? uint16_t((*c.report)[1] | (*c.report)[2] << 8) : before[reg].Value;
            EXPECT_EQ(FamilyAState::Cached(FamilyA(), reg).Value, expected) << reg;
            EXPECT_EQ(Chip().Register(uint8_t(reg)), FamilyAState::Cached(FamilyA(), reg).Value) << reg;
        }
    }
    EXPECT_EQ(LiveBlocks("FMLA"), blocks);   // nothing left by a write
}

// The start writes the speakers' registers while terminal 3 is built, programs the chip, and
// writes the speakers' registers again when the output-type node restores its mode.
TEST_F(FamilyAFunctionTest, StartAndReturnToD0PulseRegister5AndRestoreTheOthers)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    Writes start = kSpeakerWrites;
    start.insert(start.end(), kStartWrites.begin(), kStartWrites.end());
    start.insert(start.end(), kSpeakerWrites.begin(), kSpeakerWrites.end());
    EXPECT_EQ(RegisterWrites(), start);

    // The two writes of register 5 lie exactly one frame (1 ms) apart on the bus.
    std::vector<uint32_t> frames;
    for (const host::usb::UrbRecord &urb : m_session->Port().Controller().Log()) {
        if (urb.setup && urb.setup->bmRequestType == 0x21 && urb.setup->bRequest == 0x09) {
            frames.push_back(urb.frame);
        }
    }
    ASSERT_EQ(frames.size(), start.size());
    const size_t pulse = kSpeakerWrites.size();
    EXPECT_EQ(frames[pulse + 1] - frames[pulse], 1u);
    EXPECT_EQ(frames[pulse + 2], frames[pulse + 1]);

    // Register 3 changed since; D3 and back to D0 program the chip again from the cache, and the
    // output-type node restores the speakers.
    ASSERT_EQ(FamilyA().WriteChipRegister(3, 0x1234, 0xFFFF), STATUS_SUCCESS);
    Chip().ClearLog();
    const size_t before = Chip().RegisterWrites().size();
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    FamilyA().PowerChangeState(state);
    EXPECT_EQ(Chip().RegisterWrites().size(), before);
    state.DeviceState = PowerDeviceD0;
    FamilyA().PowerChangeState(state);
    Writes all = RegisterWrites();
    Writes again(all.begin() + before, all.end());
    Writes expected = kStartWrites;
    expected[5].second = 0x1234;
    expected.insert(expected.end(), kSpeakerWrites.begin(), kSpeakerWrites.end());
    EXPECT_EQ(again, expected);
}

TEST_F(FamilyAFunctionTest, AWriteFailingPartWayEndsTheStartWithItsStatus)
{
    m_session = std::make_unique<usbaudio_sim::Session>(fx::FamilyA(0x0700, 0x00));
    ASSERT_EQ(m_session->Load(), STATUS_SUCCESS);
    ASSERT_EQ(m_session->Add(), STATUS_SUCCESS);
    // The fifth write of the chip's programming (register 2) stalls, after the speakers' three.
    int answered = 0;
    Chip().OnRequest(kSetReport, [&] {
        if (++answered == 7) {
            Chip().AddControlFault(kSetReport, usbsim::ControlFault::Stalled(), 1);
        }
    }, -1);
    EXPECT_EQ(m_session->Start(), STATUS_UNSUCCESSFUL);
    Writes expected = kSpeakerWrites;
    expected.insert(expected.end(), kStartWrites.begin(), kStartWrites.begin() + 4);
    EXPECT_EQ(RegisterWrites(), expected);
    EXPECT_EQ(ReportsSent().size(), 8u);
    EXPECT_EQ(LiveBlocks("FMLA"), 0u);
}

// Two writers of register 0 whose requests overlap on a slow bus each keep the other's bits.
TEST_F(FamilyAFunctionTest, ConcurrentWritersOfOneRegisterKeepBothFields)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    m_session->Port().Controller().Policy().controlDelayFrames = 5;
    CUac1FamilyAFunction *function = &FamilyA();

    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    PKTHREAD a = host::threads::Create("writer 0x8000", [&] { first = function->WriteChipRegister(0, 0x8000, 0x8000); });
    PKTHREAD b = host::threads::Create("writer 0x7000", [&] { second = function->WriteChipRegister(0, 0x5000, 0x7000); });
    host::threads::Join(a);
    host::threads::Join(b);

    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_EQ(Chip().Register(0), 0xD004);
    EXPECT_EQ(FamilyAState::Cached(FamilyA(), 0).Value, Chip().Register(0));
}

TEST_F(FamilyAFunctionTest, ObjectAnswersAsTheBaseAndHoldsNoReferenceOfTheDevice)
{
    PUNKNOWN unknown = nullptr;
    host::pool::FailNthOfTag(host::pool::Tag("FMLA"), 1);
    EXPECT_EQ(CreateUac1FamilyAFunction(&unknown, nullptr, BuildConfig::MakerVendorId, 0x0700),
              STATUS_INSUFFICIENT_RESOURCES);
    host::pool::ClearFailures();
    EXPECT_EQ(unknown, nullptr);

    ASSERT_EQ(StartChip(fx::FamilyA(0x0703, 0x03)), STATUS_SUCCESS);
    EXPECT_EQ(Adapter().referencesAfterParse, Adapter().referencesBeforeParse);
    EXPECT_TRUE(Adapter().parsed);

    PUNKNOWN function = Adapter().FunctionUnknown();
    for (const GUID &iid : {IID_IUnknown, IID_IAudioFunction, IID_IAdapterPowerManagement, IID_IAudioFunctionBuilder}) {
        PUNKNOWN answer = nullptr;
        EXPECT_EQ(function->QueryInterface(iid, (PVOID *)&answer), STATUS_SUCCESS);
        ASSERT_NE(answer, nullptr);
        answer->Release();
    }
    PVOID none = &none;
    EXPECT_EQ(function->QueryInterface(IID_IStreamProcessor, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
}

// The driver itself on every family-A product of the table: each allocation of its life fails in
// turn, and the start ends cleanly, leaving nothing when the device goes.
// One product and one residue of the allocation number per test: each product's sweep is a whole
// driver life per allocation.
constexpr unsigned kDriverLifeParts = 3;

class FamilyADriverLifeTest : public FamilyAFunctionTest,
                              public testing::WithParamInterface<std::tuple<uint16_t, unsigned>> {};

TEST_P(FamilyADriverLifeTest, EveryAllocationFailureOfTheDriversLifeIsSurvived)
{
    const auto [product, part] = GetParam();
    for (uint64_t n = 1 + part;; n += kDriverLifeParts) {
        SCOPED_TRACE(testing::Message() << std::hex << product << std::dec << " allocation " << n);
        m_session = std::make_unique<usbaudio_sim::Session>(fx::FamilyA(product, 0x03));
        host::pool::FailNth(n);
        NTSTATUS status = m_session->Run();
        bool injected = host::pool::InjectedFailureCount() > 0;
        host::pool::ClearFailures();
        EXPECT_NE(status, STATUS_PENDING);
        EndSession();
        EXPECT_EQ(LiveBlocks("FMLA"), 0u);
        RestartSystem();
        if (!injected) {
            break;
        }
        ASSERT_LT(n, 2000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Products, FamilyADriverLifeTest,
                         testing::Combine(testing::Values(uint16_t(0x0700), uint16_t(0x0701), uint16_t(0x0702),
                                                          uint16_t(0x0703)),
                                          testing::Range(0u, kDriverLifeParts)),
                         [](const testing::TestParamInfo<std::tuple<uint16_t, unsigned>> &info) {
                             char name[16];
                             snprintf(name, sizeof(name), "p%04x_%u", std::get<0>(info.param), std::get<1>(info.param));
                             return std::string(name);
                         });

//
// Re-installation after an output-mode change: the chip's own engines, named and installed with
// the tests' topology and wave miniports, and the output-type node of terminal 3.
//

// The function's engine list, swapped out for a test that needs a function without engines.
struct EngineListPeek : public CAudioHal {
    static CSimpleList *&Of(CAudioHal &hal) { return static_cast<EngineListPeek &>(hal).m_EngineList; }
};

class FamilyAReinstallTest : public ReinstallFixture<FamilyAFunctionTest> {
protected:
    static constexpr ULONG kTerminalId = 3;

    void SetUp() override
    {
        ReinstallFixture::SetUp();
        ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
        InstallTopology();
        // The parse made one render engine behind terminal 3 and one capture engine.
        ASSERT_EQ(FamilyA().GetEngineCount(), 2u);
        for (ULONG index = 0; index < 2; index++) {
            IStreamEngine *engine;
            ASSERT_EQ(FamilyA().GetEngine(index, &engine), STATUS_SUCCESS);
            (static_cast<CStreamEngine *>(engine)->IsCapture() ? m_capture : m_render) = engine;
        }
        ASSERT_TRUE(m_render && m_capture);
        GetAdapterExtension(Fdo())->RenderNameCounters[TerminalCategorySpeaker] = 1;
        Install(m_render, u"SPKOut00");
        Install(m_capture, u"LineIn00");
    }

    // Terminal 3's output-type node, as the render engine holds it.
    IOutputType *OutputType()
    {
        for (ULONG index = 0; index < m_render->GetTerminalCount(); index++) {
            ITopoEntity *terminal;
            IOutputType *outputType;
            if (NT_SUCCESS(m_render->GetTerminal(index, &terminal)) && terminal->GetKind() == EntityKindOutputType &&
                NT_SUCCESS(terminal->QueryInterface(IID_IOutputType, (PVOID *)&outputType))) {
                outputType->Release();
                return outputType;
            }
        }
        ADD_FAILURE() << "the render engine holds no output-type node";
        return nullptr;
    }

    IStreamEngine *m_render = nullptr;
    IStreamEngine *m_capture = nullptr;
};

TEST_F(FamilyAReinstallTest, NoEngineIsUnsuccessful)
{
    CSimpleList none;
    none.Init();
    CSimpleList *&list = EngineListPeek::Of(FamilyA());
    CSimpleList *engines = list;
    list = &none;
    EXPECT_EQ(FamilyA().RegisterSubdevices(kTerminalId), STATUS_UNSUCCESSFUL);
    list = engines;
}

TEST_F(FamilyAReinstallTest, ChangedEnginesAreRenamedAndTheTerminalsRefreshInstallsThem)
{
    // The capture engine uninstalled on its own: terminal 3's refresh installs every engine again.
    PAUDIOFUNCTION function = static_cast<IAudioFunction *>(&FamilyA());
    ASSERT_EQ(m_capture->RemoveMiniport(Fdo(), nullptr, function), STATUS_SUCCESS);

    // Nothing flagged: nothing touched.
    EXPECT_EQ(FamilyA().RegisterSubdevices(kTerminalId), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"Topology"}));

    // Speakers to headphones through the node: the render engine is renamed, and both are installed.
    IOutputType *outputType = OutputType();
    ASSERT_NE(outputType, nullptr);
    ASSERT_EQ(outputType->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(Name(m_render), u"HPOut00");
    EXPECT_EQ(Name(m_capture), u"LineIn00");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"HPOut00", u"LineIn00", u"Topology"}));
    EXPECT_EQ(outputType->GetChanged(), 0u);
}

TEST_F(FamilyAReinstallTest, NoNameBufferKeepsTheEngineUnderItsName)
{
    IOutputType *outputType = OutputType();
    ASSERT_NE(outputType, nullptr);

    // The rename fails; the node goes back to the speakers and the engine is installed under its name.
    host::pool::FailNthOfTag(host::pool::Tag("Temp"), 1);
    EXPECT_EQ(outputType->SetValue(TerminalCategoryHeadphones), STATUS_UNSUCCESSFUL);
    host::pool::ClearFailures();
    ULONG current = 0;
    EXPECT_EQ(outputType->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(Name(m_render), u"SPKOut00");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"LineIn00", u"SPKOut00", u"Topology"}));
}

} // namespace

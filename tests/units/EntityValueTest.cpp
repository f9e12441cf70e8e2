//
// The selector, clock, output-type, terminal and DSP-switch nodes after binding, and the
// soft-volume node's gain stage.
//
#include "UnitFixture.h"
#include "NodeHolder.h"
#include "../model/EntityTestSupport.h"

#include "support/FakeAudioFunction.h"
#include "support/FakeUnit.h"
#include "usb/function/AudioFunctionBuilder.h"
#include "usb/units/UacBind.h"
#include "model/TerminalCategory.h"
#include "util/FastPow.h"
#include "dsp/WideState.h"

#include <host/Registry.h>
#include <host/Threads.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>

namespace unit_test {
namespace {

using model_test::RecordingListener;


// Fixture shared by the selector, clock, output-type, terminal and DSP-switch tests. SetUp builds
// one fake unit whose reported state every test reads and rewrites through its public fields, and
// TearDown releases it after the test's nodes are gone.
class EntityValueTest : public UnitTest {
protected:
    void SetUp() override
    {
        UnitTest::SetUp();
        m_unit = FakeUnit::Create(1, {4, 5, 6});
        // Three inputs make 1 to 3 the only valid selections, which is why the selector cases
        // reject 0 and 4.
        m_unit->inputCount = 3;
        m_unit->selection = 1;
        // The terminal offers only headphones and speaker, so asking for any other category fails
        // before the unit is called.
        m_unit->categories = {TerminalCategoryHeadphones, TerminalCategorySpeaker};
        m_unit->category = TerminalCategorySpeaker;
        m_unit->rates = {44100, 48000};
        m_unit->rate = 48000;
        m_unit->bools[UAC_CONTROL_VENDOR] = {0};
        // Per-channel volume levels in units of kDb; the refresh test expects -20 * kDb to go out
        // as -1310720, which makes kDb 65536 per decibel.
        m_unit->levels[UAC_CONTROL_VOLUME] = {-10 * kDb, -12 * kDb};
        // Maximum, minimum and step of the volume control. The soft-volume tests clamp to 6 dB
        // plus 100 and to -60 dB, and see -675021 sent as -674816, truncated toward zero to a
        // multiple of 256.
        m_unit->ranges[UAC_CONTROL_VOLUME] = {6 * kDb + 100, -60 * kDb, 256};
    }
    void TearDown() override
    {
        m_unit->Release();
        UnitTest::TearDown();
    }



    FakeUnit *m_unit = nullptr;
};

//
// Selector and clock.
//

TEST_F(EntityValueTest, ASelectorSetGoesToTheUnitFirstAndIsSavedOnlyWhenTaken)
{
    // The listener writes into the unit's own call log, so one vector shows whether a notification
    // came before or after the unit call.
    RecordingListener listener("listener", &m_unit->calls);
    Node<CUacSelectorEntity> selector(7);
    ASSERT_EQ(BindSelector(selector.get(), m_unit, Settings()), STATUS_SUCCESS);
    ASSERT_EQ(selector->AddListener(&listener), STATUS_SUCCESS);

    // refusal is the status injected for the unit's SetSelection call, result what the selector
    // returns, calls the unit and listener log expected, after the selection held afterwards.
    struct Case {
        const char *name;
        ULONG selection;
        NTSTATUS refusal;
        NTSTATUS result;
        std::vector<std::string> calls;
        ULONG after;
    } const cases[] = {
        {"0", 0, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, {}, 1},
        {"above the inputs", 4, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, {}, 1},
        {"refused", 2, STATUS_DEVICE_PROTOCOL_ERROR, STATUS_DEVICE_PROTOCOL_ERROR, {"SetSelection 2"}, 1},
        {"taken", 2, STATUS_SUCCESS, STATUS_SUCCESS,
         {"SetSelection 2", "listener changing 1->2", "listener changed 2"}, 2},
    };
    // All cases run in order on one selector, so state carries over: the refused case still leaves
    // 1, and only the last case moves the selection to 2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_unit->calls.clear();
        m_unit->failures.clear();
        // A success refusal injects nothing, so the unit accepts the call.
        if (!NT_SUCCESS(c.refusal)) {
            m_unit->failures["SetSelection"] = c.refusal;
        }
        EXPECT_EQ(selector->SetSelection(c.selection), c.result);
        EXPECT_EQ(m_unit->calls, c.calls);
        ULONG selection = 0;
        // The qualified call reads the base class's value directly, without virtual dispatch.
        selector->CSelectorEntity::GetSelection(&selection);
        EXPECT_EQ(selection, c.after);
        // The value saved for node 7 stays absent until a selection is actually taken, and then
        // holds the long 2.
        EXPECT_EQ(Saved(u"Unit07_"), c.after == 1 ? std::nullopt : std::optional(LongBytes(2)));
    }

    m_unit->calls.clear();
    // Restore sends the saved selection 2 to the unit before anything else.
    EXPECT_EQ(selector->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(m_unit->calls.front(), "SetSelection 2");
}

// A selection outside the inputs would make every later Restore of the selector fail.
TEST_F(EntityValueTest, ASelectorRefreshTakesOnlyOneOfItsInputs)
{
    Node<CUacSelectorEntity> selector(7);
    ASSERT_EQ(BindSelector(selector.get(), m_unit, Settings()), STATUS_SUCCESS);
    // Clears the registry write log so the check after the loop proves that Refresh never saved
    // anything.
    host::registry::ClearWrites();

    struct Case {
        ULONG reported;
        NTSTATUS result;
        ULONG after;
    } const cases[] = {{2, STATUS_SUCCESS, 2}, {0, STATUS_UNSUCCESSFUL, 2}, {9, STATUS_UNSUCCESSFUL, 2},
                       {3, STATUS_SUCCESS, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        m_unit->selection = c.reported;
        EXPECT_EQ(selector->Refresh(), c.result);
        ULONG selection = 0;
        selector->CSelectorEntity::GetSelection(&selection);
        EXPECT_EQ(selection, c.after);
    }
    EXPECT_TRUE(host::registry::Writes().empty());
    m_unit->calls.clear();
    // Restore sends 3 even though nothing was written to the registry, so it replays the selection
    // the node holds.
    EXPECT_EQ(selector->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"SetSelection 3"}));
}

TEST_F(EntityValueTest, AClockTakesTheRateOnlyWhenTheUnitDoes)
{
    Node<CUacClockEntity> clock(12);
    ASSERT_EQ(BindClock(clock.get(), m_unit), STATUS_SUCCESS);
    ULONG rate = 0;
    // The bound rate, taken before the refused set to compare against.
    clock->GetRate(&rate);

    m_unit->failures["SetRate"] = STATUS_DEVICE_PROTOCOL_ERROR;
    EXPECT_EQ(clock->SetRate(44100), STATUS_DEVICE_PROTOCOL_ERROR);
    ULONG after = 0;
    clock->GetRate(&after);
    EXPECT_EQ(after, rate);

    m_unit->failures.clear();
    EXPECT_EQ(clock->SetRate(44100), STATUS_SUCCESS);
    clock->GetRate(&after);
    EXPECT_EQ(after, 44100u);
    // The fake unit's own rate changes only on the accepted set.
    EXPECT_EQ(m_unit->rate, 44100u);
    EXPECT_EQ(clock->Restore(), STATUS_SUCCESS);
}

//
// Output type.
//

// An audio function whose re-installation answers from a script and logs into the unit's log.
class ScriptedBuilder : public FakeAudioFunction, public IAudioFunctionBuilder {
public:
    DECLARE_STD_UNKNOWN();
    ScriptedBuilder(std::vector<std::string> *log) : m_log(log) {}

    // Logs the entity id with the bound node's change count as seen at re-installation time. It
    // then returns the next scripted status, or success once the script is used up.
    STDMETHODIMP_(NTSTATUS) RegisterSubdevices(ULONG EntityId) override
    {
        m_log->push_back("RegisterSubdevices " + std::to_string(EntityId) + " changed " +
                         std::to_string(m_node ? m_node->GetChanged() : 0));
        NTSTATUS status = STATUS_SUCCESS;
        if (!m_results.empty()) {
            status = m_results.front();
            m_results.erase(m_results.begin());
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) GetNotificationCallback(PCALLBACK_OBJECT *CallbackObject) override
    {
        *CallbackObject = PCALLBACK_OBJECT(this);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR,
                                                ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) ApplyChipSettings() override { return STATUS_NOT_IMPLEMENTED; }

    // Statuses consumed front first, one per RegisterSubdevices call.
    std::vector<NTSTATUS> m_results;
    // Set by the fixture before binding so RegisterSubdevices can read GetChanged from the node.
    IOutputType *m_node = nullptr;

private:
    // Not owned; points at the unit's call log so builder and unit calls interleave in one record.
    std::vector<std::string> *m_log;
};

// Answers the builder interface with an added reference; every other interface is left to
// FakeAudioFunction.
STDMETHODIMP_(NTSTATUS) ScriptedBuilder::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    if (IsEqualGUID(Interface, IID_IAudioFunctionBuilder)) {
        *Object = PVOID(static_cast<IAudioFunctionBuilder *>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return FakeAudioFunction::NonDelegatingQueryInterface(Interface, Object);
}

class OutputTypeTest : public EntityValueTest {
protected:
    void SetUp() override
    {
        EntityValueTest::SetUp();
        // The builder writes into the same log as the unit and the listener.
        m_builder = new (NonPagedPoolNx, kUnitTag) ScriptedBuilder(&m_unit->calls);
        m_builder->AddRef();
        // Node id 9, which is why its saved value is named Unit09_.
        m_type = new (NonPagedPoolNx, UAC1_OBJECT_TAG) CUacOutputTypeEntity(nullptr, 9);
        m_type->AddRef();
        m_builder->m_node = m_type;
        ASSERT_EQ(BindOutputType(m_type, m_unit, Settings(), m_builder), STATUS_SUCCESS);
        m_listener.emplace("listener", &m_unit->calls);
        ASSERT_EQ(m_type->AddListener(&*m_listener), STATUS_SUCCESS);
        // Binding and listener setup calls are dropped so each test sees only its own.
        m_unit->calls.clear();
    }
    void TearDown() override
    {
        m_type->Release();
        m_builder->Release();
        EntityValueTest::TearDown();
    }

    // Reads the base class's value, bypassing virtual dispatch.
    ULONG Current()
    {
        ULONG current = 0;
        m_type->COutputTypeEntity::GetCurrent(&current);
        return current;
    }

    std::optional<RecordingListener> m_listener;
    ScriptedBuilder *m_builder = nullptr;
    CUacOutputTypeEntity *m_type = nullptr;
};

TEST_F(OutputTypeTest, AChangeSelectsReinstallsTellsAndSavesInThatOrder)
{
    // Setting the type already current reaches neither unit, builder nor listener.
    EXPECT_EQ(m_type->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_TRUE(m_unit->calls.empty());

    EXPECT_EQ(m_type->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    // Order checked: unit selection, re-installation (with the node's change count already 1),
    // then the listener's notification. Saving comes last.
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"SelectCategory 2", "RegisterSubdevices 1 changed 1",
                                                       "listener mode 2 with callback"}));
    EXPECT_EQ(Current(), ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(Saved(u"Unit09_"), LongBytes(TerminalCategoryHeadphones));

    // Restore selects the current type again, and nothing more.
    m_unit->calls.clear();
    EXPECT_EQ(m_type->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"SelectCategory 2"}));

    // A type the terminal does not have is not asked for; a refused selection changes nothing.
    m_unit->calls.clear();
    // S/PDIF is not among the terminal's categories, so the unit is never asked.
    EXPECT_EQ(m_type->SetValue(TerminalCategorySpdif), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_unit->calls.empty());
    m_unit->failures["SelectCategory"] = STATUS_DEVICE_PROTOCOL_ERROR;
    EXPECT_EQ(m_type->SetValue(TerminalCategorySpeaker), STATUS_DEVICE_PROTOCOL_ERROR);
    // The refused selection for speaker leaves the current type and nothing else is called.
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"SelectCategory 1"}));
    EXPECT_EQ(Current(), ULONG(TerminalCategoryHeadphones));
}

// The engines renamed or removed for the abandoned type are installed again for the old one.
TEST_F(OutputTypeTest, AFailedReinstallationPutsThePreviousTypeBackEverywhere)
{
    // The first re-installation fails and the one made for the rollback succeeds.
    m_builder->m_results = {STATUS_UNSUCCESSFUL, STATUS_SUCCESS};
    EXPECT_EQ(m_type->SetValue(TerminalCategoryHeadphones), STATUS_UNSUCCESSFUL);
    // After the failure the old category is selected and installed again; the listener hears
    // nothing.
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"SelectCategory 2", "RegisterSubdevices 1 changed 1",
                                                       "SelectCategory 1", "RegisterSubdevices 1 changed 1"}));
    EXPECT_EQ(Current(), ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(m_unit->category, ULONG(TerminalCategorySpeaker));
    // Nothing is saved for a change that was rolled back.
    EXPECT_EQ(Saved(u"Unit09_"), std::nullopt);
}

TEST_F(OutputTypeTest, ARefreshThatFindsAnotherTypeGoesTheSameRoad)
{
    m_unit->category = TerminalCategoryHeadphones;
    // The device now reports headphones, so Refresh runs the same select, re-install and notify
    // sequence as SetValue and saves the type.
    EXPECT_EQ(m_type->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"GetCategory", "SelectCategory 2",
                                                       "RegisterSubdevices 1 changed 1",
                                                       "listener mode 2 with callback"}));
    EXPECT_EQ(Current(), ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(Saved(u"Unit09_"), LongBytes(TerminalCategoryHeadphones));

    m_unit->calls.clear();
    EXPECT_EQ(m_type->Refresh(), STATUS_SUCCESS);
    // A second Refresh finding the same type only reads it.
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"GetCategory"}));
}

//
// Terminals.
//

TEST_F(EntityValueTest, AJackRefreshFollowsTheCountAndSurvivesAFailedAllocation)
{
    JackDescriptionRecord jack = {};
    // One jack at bind time; the refresh below must replace the count.
    m_unit->jacks[0] = {jack};
    Node<CUacInputTerminalEntity> input(9);
    ASSERT_EQ(BindInputTerminal(input.get(), m_unit, &m_unit->featureRecord), STATUS_SUCCESS);

    m_unit->category = TerminalCategoryHeadphones;
    m_unit->jacks[0] = {jack, jack, jack};
    EXPECT_EQ(input->Refresh(), STATUS_SUCCESS);
    ULONG count = 0, category = 0;
    input->GetJackCount(&count, 0);
    input->GetCategory(&category);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(category, ULONG(TerminalCategoryHeadphones));

    m_unit->jacks[0] = {jack, jack};
    // Every allocation under the terminal tag fails for the next Refresh.
    host::pool::FailAllOfTag(TERMINAL_POOL_TAG);
    EXPECT_EQ(input->Refresh(), STATUS_INSUFFICIENT_RESOURCES);
    host::pool::ClearFailures();
    input->GetJackCount(&count, 0);
    // The failed refresh drops the old jack list instead of keeping three.
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(input->Refresh(), STATUS_SUCCESS);
    input->GetJackCount(&count, 0);
    EXPECT_EQ(count, 2u);

    m_unit->failures["GetJackCount"] = STATUS_DEVICE_PROTOCOL_ERROR;
    // A refused jack count query is also reported as insufficient resources.
    EXPECT_EQ(input->Refresh(), STATUS_INSUFFICIENT_RESOURCES);
}

//
// DSP switch.
//

class DspProbe : public CUacDspSwitchEntity {
public:
    using CUacDspSwitchEntity::CUacDspSwitchEntity;
    // Exposes the switch's protected pending flag, change flag and stored byte for inspection.
    LONG Pending() const { return m_PendingFlag; }
    LONG Changed() const { return m_ChangeFlag; }
    BOOLEAN Byte() const { return m_On; }
};

TEST_F(EntityValueTest, ARefusedSetOnStillRaisesBothFlagsAndTheHandOverCopiesTheOldByte)
{
    Node<DspProbe> dsp(11);
    ASSERT_EQ(BindDspSwitch(dsp.get(), m_unit, UAC_CONTROL_VENDOR, Settings()), STATUS_SUCCESS);

    m_unit->failures["SetCur"] = STATUS_DEVICE_PROTOCOL_ERROR;
    EXPECT_EQ(dsp->SetOn(TRUE), STATUS_DEVICE_PROTOCOL_ERROR);
    // The unit refused, so the stored byte stays FALSE even though both flags were raised and
    // nothing was saved.
    EXPECT_EQ(dsp->Byte(), FALSE);
    EXPECT_EQ(dsp->Pending(), 1);
    EXPECT_EQ(dsp->Changed(), 1);
    EXPECT_EQ(Saved(u"Unit11_"), std::nullopt);

    // The hand-over clears the pending flag and copies the unchanged FALSE; a second call finds
    // nothing pending.
    dsp->ApplyPendingState();
    EXPECT_EQ(dsp->GetActive(), FALSE);
    EXPECT_EQ(dsp->Pending(), 0);
    dsp->ApplyPendingState();
    EXPECT_EQ(dsp->Pending(), 0);

    // Taken: the byte, the saved byte and, at DISPATCH_LEVEL, the hand-over.
    m_unit->failures.clear();
    EXPECT_EQ(dsp->SetOn(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Saved(u"Unit11_"), (std::vector<uint8_t>{1}));
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    dsp->ApplyPendingState();
    KeLowerIrql(oldIrql);
    EXPECT_EQ(dsp->GetActive(), TRUE);

    m_unit->calls.clear();
    EXPECT_EQ(dsp->Restore(), STATUS_SUCCESS);
    // Restore sends the saved byte 1 to the vendor control.
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"SetCur 128 0 1"}));

    // A refresh takes the device's byte and raises both flags.
    m_unit->bools[UAC_CONTROL_VENDOR] = {0};
    // Clears the pending flag first so the next check shows that Refresh raised it again.
    dsp->ApplyPendingState();
    EXPECT_EQ(dsp->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(dsp->Byte(), FALSE);
    EXPECT_EQ(dsp->Pending(), 1);
    EXPECT_EQ(Saved(u"Unit11_"), (std::vector<uint8_t>{0}));

    WAVEFORMATEXTENSIBLE format = {};
    format.Format.nChannels = 6;
    // A six-channel format is accepted by the switch node.
    EXPECT_EQ(dsp->SetFormat(&format), STATUS_SUCCESS);
}

// The hand-over runs at DISPATCH_LEVEL on another thread while sets come in: the active flag
// only ever holds a byte that was stored, and the last one once the sets end.
TEST_F(EntityValueTest, SetOnBesideAHandOverAtDispatchLevelOnAnotherThread)
{
    Node<DspProbe> dsp(11);
    ASSERT_EQ(BindDspSwitch(dsp.get(), m_unit, UAC_CONTROL_VENDOR, Settings()), STATUS_SUCCESS);
    const int kRounds = 200;
    std::vector<BOOLEAN> seen;
    // seen is filled only by this thread and read after Join, so it needs no locking.
    auto handOver = host::threads::Create("hand-over", [&] {
        for (int i = 0; i < kRounds; i++) {
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            dsp->ApplyPendingState();
            BOOLEAN active = dsp->GetActive();
            KeLowerIrql(oldIrql);
            seen.push_back(active);
        }
    });
    // Alternates 0 and 1; the last set, i = 199, stores 1, which the final hand-over must show.
    for (int i = 0; i < kRounds; i++) {
        EXPECT_EQ(dsp->SetOn(BOOLEAN(i & 1)), STATUS_SUCCESS);
    }
    host::threads::Join(handOver);

    for (BOOLEAN active : seen) {
        EXPECT_TRUE(active == FALSE || active == TRUE);
    }
    dsp->ApplyPendingState();
    EXPECT_EQ(dsp->GetActive(), BOOLEAN((kRounds - 1) & 1));
}

// The hand-over runs while SetOn is inside the unit's class request, before it stores the byte.
// The two threads meet through flags that order nothing (relaxed), so the byte's store and the
// hand-over's read are ordered by nothing either: each must be atomic, or the thread sanitizer
// reports them.
TEST_F(EntityValueTest, AHandOverInsideSetOnReadsTheByteAsItWasStored)
{
    Node<DspProbe> dsp(11);
    ASSERT_EQ(BindDspSwitch(dsp.get(), m_unit, UAC_CONTROL_VENDOR, Settings()), STATUS_SUCCESS);
    ASSERT_EQ(dsp->SetOn(TRUE), STATUS_SUCCESS);

    // Handshake: the SetCur hook stores 1 and spins until the hand-over thread, which waits for 1,
    // has run and stored 2.
    std::atomic<int> step{0};
    auto handOver = host::threads::Create("hand-over", [&] {
        while (step.load(std::memory_order_relaxed) != 1) {
        }
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        dsp->ApplyPendingState();
        KeLowerIrql(oldIrql);
        step.store(2, std::memory_order_relaxed);
    });
    m_unit->onCall = [&](const std::string &name) {
        if (name == "SetCur") {
            step.store(1, std::memory_order_relaxed);
            while (step.load(std::memory_order_relaxed) != 2) {
            }
        }
    };
    EXPECT_EQ(dsp->SetOn(FALSE), STATUS_SUCCESS);
    m_unit->onCall = nullptr;
    host::threads::Join(handOver);

    // The hand-over inside SetCur saw the byte still TRUE; only the next one takes FALSE.
    EXPECT_EQ(dsp->GetActive(), TRUE);
    dsp->ApplyPendingState();
    EXPECT_EQ(dsp->GetActive(), FALSE);
}

//
// Soft volume.
//

class SoftVolumeTest : public EntityValueTest {
protected:
    void SetUp() override
    {
        EntityValueTest::SetUp();
        // Node id 5, whose per-channel values are saved under names beginning Unit05_.
        m_soft = new (NonPagedPoolNx, UAC1_OBJECT_TAG) CUacSoftVolumeControl(nullptr, 5);
        m_soft->AddRef();
        ASSERT_EQ(BindSoftVolume(m_soft, m_unit, UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
        m_unit->calls.clear();
        m_format.Format.wFormatTag = WAVE_FORMAT_PCM;
        m_format.Format.nChannels = 2;
        for (ULONG c = 0; c < 8; c++) {
            for (ULONG i = 0; i < kFrames; i++) {
                // Distinct nonzero values, e.g. channel 0 frame 0 is 0.001 * 1 * 1 - 0.3 = -0.299,
                // so untouched planes can be compared bit for bit.
                m_samples[c][i] = 0.001f * float(i + 1) * float(c + 1) - 0.3f;
            }
            // Eight planes are prepared although the format starts with two channels, for the
            // eight-channel case.
            m_planes[c] = m_samples[c].data();
        }
    }
    void TearDown() override
    {
        m_soft->Release();
        EntityValueTest::TearDown();
    }

    static constexpr ULONG kFrames = 64;
    CUacSoftVolumeControl *m_soft = nullptr;
    WAVEFORMATEXTENSIBLE m_format = {};
    std::array<std::array<float, kFrames>, 8> m_samples;
    PFLOAT m_planes[8];
};

TEST_F(SoftVolumeTest, TheGainFollowsTheClampedLevelWithoutTruncation)
{
    struct Case {
        LONG level;
        float gain;
    } const cases[] = {
        {-675021, FastPow(10.0f, -675021.0f / 65536.0f / 20.0f)},
        {20 * kDb, FastPow(10.0f, float(6 * kDb + 100) / 65536.0f / 20.0f)},
        {-90 * kDb, FastPow(10.0f, -60.0f / 20.0f)},
        {LONG(0x80000000), 0.0f},
        {0, 1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(m_soft->SetLevel(1, c.level), STATUS_SUCCESS);
        // Exact equality holds because the expected gains come from the same FastPow the node
        // uses.
        EXPECT_EQ(m_soft->GetGain(1), c.gain);
    }
    // The node has channels 0 and 1 only.
    EXPECT_EQ(m_soft->SetLevel(2, 0), STATUS_INVALID_PARAMETER);
    // The contained volume set reached the device each time, truncated.
    EXPECT_EQ(m_unit->calls.front(), "SetCur 2 1 -674816");
}

TEST_F(SoftVolumeTest, ProcessMultipliesOnlyThePlanesItHasAGainFor)
{
    // Process runs inside the processing chain's save of the wide register state.
    CDspWideState wideState;
    auto original = m_samples;
    ASSERT_EQ(m_soft->SetLevel(0, 0), STATUS_SUCCESS);
    ASSERT_EQ(m_soft->SetLevel(1, LONG(0x80000000)), STATUS_SUCCESS);

    // Gain 1 leaves channel 0 bit for bit; gain 0 clears channel 1; an 8-channel stream on the
    // 2-channel node leaves channels 2 to 7 alone.
    m_format.Format.nChannels = 8;
    EXPECT_EQ(m_soft->Process(&m_format, m_planes, kFrames), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(m_samples[0].data(), original[0].data(), sizeof(original[0])), 0);
    for (float sample : m_samples[1]) {
        EXPECT_EQ(sample, 0.0f);
    }
    for (ULONG c = 2; c < 8; c++) {
        EXPECT_EQ(std::memcmp(m_samples[c].data(), original[c].data(), sizeof(original[c])), 0) << c;
    }

    // Nothing is touched for another format, another selector input, or without planes.
    m_samples = original;
    m_format.Format.nChannels = 2;
    m_format.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    EXPECT_EQ(m_soft->Process(&m_format, m_planes, kFrames), STATUS_SUCCESS);
    m_format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    m_format.SubFormat.Data1 = WAVE_FORMAT_IEEE_FLOAT;
    EXPECT_EQ(m_soft->Process(&m_format, m_planes, kFrames), STATUS_SUCCESS);
    EXPECT_EQ(m_soft->Process(&m_format, nullptr, kFrames), STATUS_SUCCESS);
    m_format.SubFormat.Data1 = WAVE_FORMAT_PCM;
    // The node sits on input 2 while the selector has chosen 1, so Process must skip.
    m_soft->SetInputIndex(2);
    m_soft->OnSelectionChanged(1);
    EXPECT_EQ(m_soft->Process(&m_format, m_planes, kFrames), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(m_samples.data(), original.data(), sizeof(original)), 0);

    // The extensible PCM stream of the selected input is processed.
    m_soft->OnSelectionChanged(2);
    EXPECT_EQ(m_soft->Process(&m_format, m_planes, kFrames), STATUS_SUCCESS);
    // Selection 2 matches the node's input, so channel 1 is cleared by its gain 0.
    EXPECT_EQ(m_samples[1][0], 0.0f);
}

TEST_F(SoftVolumeTest, ARefreshSendsTheValueBackAndRecomputesTheGain)
{
    m_unit->levels[UAC_CONTROL_VOLUME] = {-20 * kDb, -12 * kDb};
    EXPECT_EQ(m_soft->Refresh(), STATUS_SUCCESS);
    // Each channel is read and the value written straight back before the next channel.
    EXPECT_EQ(m_unit->calls, (std::vector<std::string>{"GetCur 2 0", "SetCur 2 0 -1310720", "GetCur 2 1",
                                                       "SetCur 2 1 -786432"}));
    // -20 dB gives 10 to the power -20/20, i.e. 0.1.
    EXPECT_EQ(m_soft->GetGain(0), FastPow(10.0f, -1.0f));
    LONG level = 0;
    m_soft->GetLevel(0, &level);
    EXPECT_EQ(level, -20 * kDb);
    EXPECT_EQ(Saved(u"Unit05_ 0_0"), LongBytes(-20 * kDb));
}

} // namespace
} // namespace unit_test

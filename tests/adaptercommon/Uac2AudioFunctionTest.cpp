//
// The class 2.0 audio function on the simulated class 2.0 devices: the status thread between
// Start and Stop, power changes, feature records, the re-installation of engines whose output
// type changed with its pause, the interfaces it answers, and real class 2.0 devices refused
// cleanly at their AudioControl interface.
//
#include "UsbFunctionTest.h"
#include "TestMiniports.h"

#include "config/BuildConfig.h"
#include "config/Settings.h"
#include "driver/AdapterExtension.h"
#include "model/TerminalCategory.h"
#include "usb/function/Uac2AudioFunction.h"

#include <host/Clock.h>
#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Registry.h>
#include <host/Threads.h>
#include <host/Verifier.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

namespace fx = usbsim::fixtures;

namespace {

// Derived only to reach the protected m_BulkPipeIndex of a function held as a CUac2AudioFunction;
// it adds no members.
struct Uac2State : public CUac2AudioFunction {
    static UCHAR BulkPipeIndex(CUac2AudioFunction &f) { return static_cast<Uac2State &>(f).m_BulkPipeIndex; }
};

// An engine that notes its power state, names, removals and installs, with the virtual time of
// each, and whose removal may be refused.
class CNotingEngine : public CStreamEngine {
public:
    CNotingEngine(std::vector<std::string> *log, const char *tag) : CStreamEngine(nullptr, 0), m_log(log), m_tag(tag)
    {
    }
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE state) override
    {
        // DEVICE_POWER_STATE counts PowerDeviceUnspecified as 0 and PowerDeviceD0 as 1, so
        // subtracting one gives the D number: PowerDeviceD3 (4) is noted as "power D3".
        Note("power D" + std::to_string(int(state.DeviceState) - 1));
        return CStreamEngine::SetPowerState(state);
    }
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR name) override
    {
        std::string text;
        // Each UTF-16 unit is cut to a char, which keeps ASCII names such as "SPKOut00" unchanged.
        for (PCWSTR c = name; *c; c++) {
            text.push_back(char(*c));
        }
        Note("name " + text);
        return CStreamEngine::SetName(name);
    }
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN function) override
    {
        Note("remove");
        // A refused removal is still noted, but the base removal is skipped; the engine stays
        // installed and the caller gets the refusal status.
        return NT_SUCCESS(refuseRemoval) ? CStreamEngine::RemoveMiniport(device, irp, function) : refuseRemoval;
    }
    STDMETHODIMP_(NTSTATUS) Install(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN function) override
    {
        Note("install");
        return CStreamEngine::Install(device, irp, function);
    }

    // STATUS_SUCCESS lets removals through; any failure status is what RemoveMiniport returns
    // instead.
    NTSTATUS refuseRemoval = STATUS_SUCCESS;
    // Keyed by a note's first word, so "name HPOut00" and "name SPKOut00" share the key "name".
    std::map<std::string, host::Ticks> at;      // the last time of each note

private:
    void Note(const std::string &what)
    {
        m_log->push_back(std::string(m_tag) + " " + what);
        // find gives npos for a one-word note such as "remove", and substr(0, npos) keeps the
        // whole word.
        at[what.substr(0, what.find(' '))] = host::clock::Now();
    }
    // The fixture's log. Engines and logging entities write to the same vector, so its order shows
    // how their calls interleave.
    std::vector<std::string> *m_log;
    const char *m_tag;
};

class Uac2FunctionTest : public UsbFunctionTest {
protected:
    CUac2AudioFunction &Uac2() { return static_cast<CUac2AudioFunction &>(Function()); }

    // SELECT_INTERFACE requests the device saw.
    size_t InterfacesSelected()
    {
        size_t count = 0;
        for (const usbsim::RequestRecord &record : m_session->Device().Log()) {
            // In the USB standard, bmRequestType 0x01 is a host-to-device standard request to an
            // interface and bRequest 0x0B is SET_INTERFACE; each match adds one.
            count += record.setup.bmRequestType == 0x01 && record.setup.bRequest == 0x0B;
        }
        return count;
    }

    void AddLoggingEntity(ULONG id)
    {
        auto *entity = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CLoggingEntity(id, &m_log);
        // The entity logs to m_log and is added through the CAudioHal-qualified AddEntity, so any
        // override in a derived class is bypassed.
        Handed(static_cast<CTopoEntity *>(entity), [&](ITopoEntity *e) { return Function().CAudioHal::AddEntity(e); });
    }

    // The tag is four characters plus the terminating null, as in "URB ".
    static uint64_t LiveBlocks(const char (&tag)[5]) { return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks; }

    std::vector<std::string> m_log;
};

TEST_F(Uac2FunctionTest, StatusThreadRunsForASixByteInterruptInPipeWithTheBulkPipeBeside)
{
    fx::Uac2DacOptions narrow;
    narrow.statusPacketSize = 2;
    fx::Uac2DacOptions none;
    none.statusPacketSize = 0;
    // Per case: the fixture, the SET_INTERFACE requests one Start sends, whether a status thread
    // runs, and how many transfers it keeps pending.
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        size_t selects;      // per Start
        bool thread;
        size_t pending;      // transfers the thread keeps
    };
    // A bulk IN pipe beside the interrupt pipe makes the thread keep two transfers instead of one.
    // A 2-byte interrupt packet still gets its interface selected but no thread; with no endpoint,
    // nothing is selected.
    const std::vector<Case> cases = {
        {"interrupt and bulk IN", fx::Uac2Dac(), 1, true, 2},
        {"interrupt IN alone", fx::Uac2Units(), 1, true, 1},
        {"a 2-byte interrupt IN", fx::Uac2Dac(narrow), 1, false, 0},
        {"no endpoint", fx::Uac2Dac(none), 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(c.fixture), STATUS_SUCCESS);
        // The logs are cleared after the session start, so only the three Start and Stop cycles
        // are counted.
        m_log.clear();
        AddLoggingEntity(1);
        m_session->Device().ClearLog();
        for (int cycle = 0; cycle < 3; cycle++) {
            ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
            PKTHREAD thread = FunctionState::StatusThread(Function());
            EXPECT_EQ(thread != nullptr, c.thread);
            Settle();
            // Read after Settle, so whatever the thread submitted is in the count.
            EXPECT_EQ(m_session->Port().Controller().PendingCount(), c.pending);
            if (thread) {
                EXPECT_EQ(host::threads::Priority(thread), UAC2_STATUS_PRIORITY);
                // A bulk pipe index is set exactly in the case whose thread keeps two transfers.
                EXPECT_EQ(Uac2State::BulkPipeIndex(Uac2()) != USB_AUDIO_NO_STATUS_PIPE, c.pending == 2);
                // The extra reference keeps the thread object valid after Stop, for the wait
                // below.
                ObReferenceObject(thread);
            } else {
                EXPECT_EQ(FunctionState::StatusPipeIndex(Function()), USB_AUDIO_NO_STATUS_PIPE);
                EXPECT_EQ(LiveBlocks("URB "), 0u);
            }

            // Stop returns once the thread has ended.
            EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
            if (thread) {
                LARGE_INTEGER zero = {};
                // A zero timeout returns STATUS_SUCCESS only if the thread has already ended; a
                // running thread would give STATUS_TIMEOUT.
                EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
                ObDereferenceObject(thread);
            }
            // After Stop, the thread and both pipe indices are cleared, no transfer is pending and
            // no "URB " block is live, cycle after cycle.
            EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);
            EXPECT_EQ(FunctionState::StatusPipeIndex(Function()), USB_AUDIO_NO_STATUS_PIPE);
            EXPECT_EQ(Uac2State::BulkPipeIndex(Uac2()), USB_AUDIO_NO_STATUS_PIPE);
            EXPECT_EQ(m_session->Port().Controller().PendingCount(), 0u);
            EXPECT_EQ(LiveBlocks("URB "), 0u);
        }
        // Three cycles, each sending the case's selections: 3 for each case with an endpoint, 0
        // for the fixture without one.
        EXPECT_EQ(InterfacesSelected(), 3 * c.selects);
        // The entities are neither started nor stopped, nor stopped when the function goes.
        EndSession();
        // The logging entity noted nothing through the three cycles or the session's end.
        EXPECT_TRUE(m_log.empty());
        // Each case starts from a fresh system with its own fixture.
        RestartSystem();
    }
}

TEST_F(Uac2FunctionTest, AStalledSelectionFailsStartAndLeavesNothing)
{
    ASSERT_EQ(Start(fx::Uac2Dac()), STATUS_SUCCESS);
    // Stalls every SET_INTERFACE to the AudioControl interface; the std::nullopt leaves that field
    // of the match open.
    m_session->Device().AddControlFault(
        usbsim::ControlMatch{0x01, 0x0B, std::nullopt, m_session->Device().AudioControlInterface()},
        usbsim::ControlFault::Stalled());

    // The stalled selection fails Start with STATUS_UNSUCCESSFUL and leaves no thread, pipe index
    // or URB block behind.
    EXPECT_EQ(Function().Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);
    EXPECT_EQ(FunctionState::StatusPipeIndex(Function()), USB_AUDIO_NO_STATUS_PIPE);
    EXPECT_EQ(Uac2State::BulkPipeIndex(Uac2()), USB_AUDIO_NO_STATUS_PIPE);
    EXPECT_EQ(LiveBlocks("URB "), 0u);
}

TEST_F(Uac2FunctionTest, PowerChangesRestoreReinstallAndRunTheThreadInOrder)
{
    ASSERT_EQ(Start(fx::Uac2Dac()), STATUS_SUCCESS);
    AddLoggingEntity(1);
    // The test's own reference from AddRef is given back after AddEngine, and the engine is still
    // used through the function below.
    auto *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CNotingEngine(&m_log, "engine");
    engine->AddRef();
    ASSERT_EQ(engine->Init(FALSE), STATUS_SUCCESS);
    ASSERT_EQ(Function().AddEngine(engine), STATUS_SUCCESS);
    engine->Release();
    ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
    m_log.clear();

    auto change = [&](ULONG state) {
        POWER_STATE value;
        value.DeviceState = DEVICE_POWER_STATE(state);
        static_cast<IAdapterPowerManagement &>(Function()).PowerChangeState(value);
    };
    // D0 while already in D0, and the two values outside D0 to D3, change nothing: nothing is
    // noted and the thread keeps running.
    for (ULONG state : {ULONG(PowerDeviceD0), ULONG(PowerDeviceUnspecified), ULONG(PowerDeviceMaximum)}) {
        change(state);
        EXPECT_TRUE(m_log.empty()) << state;
        EXPECT_NE(FunctionState::StatusThread(Function()), nullptr);
    }

    for (int cycle = 0; cycle < 3; cycle++) {
        change(PowerDeviceD3);
        // Going to D3 powers the engine down and ends the thread, leaving no URB block live; the
        // logging entity notes nothing.
        EXPECT_EQ(m_log, (std::vector<std::string>{"engine power D3"}));
        EXPECT_EQ(FunctionState::StatusThread(Function()), nullptr);
        EXPECT_EQ(LiveBlocks("URB "), 0u);
        m_log.clear();

        change(PowerDeviceD0);
        // Back in D0, the entity is restored first, then the engine is powered up and installed
        // again, and a new thread runs. All three cycles keep this order.
        EXPECT_EQ(m_log, (std::vector<std::string>{"restore 1", "engine power D0", "engine install"}));
        EXPECT_NE(FunctionState::StatusThread(Function()), nullptr);
        m_log.clear();
    }
    EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
    // Stop after the cycles notes nothing.
    EXPECT_TRUE(m_log.empty());
}

TEST_F(Uac2FunctionTest, FeatureRecordsFollowTheDeviceTheDirectionAndTheCategory)
{
    using BuildConfig::Uac2DefaultEngineInfo;
    // The defaults that the records of a device outside the feature table are drawn from.
    const ULONG mask = Uac2DefaultEngineInfo.FeatureMask, flags = Uac2DefaultEngineInfo.Flags;
    struct Record {
        ULONG mask, mask2, flags;
    };
    struct Engine {
        bool capture;
        ULONG category;
    };
    // Five capture engines and two render engines, each with a terminal category; their records
    // are read back at indices 1 to 7.
    const std::vector<Engine> engines = {
        {true, TerminalCategoryMicrophone}, {true, TerminalCategoryFrontMicrophone},
        {true, TerminalCategoryRecord},     {true, TerminalCategoryLine},
        {true, TerminalCategorySpdif},      {false, TerminalCategoryHeadphones},
        {false, TerminalCategorySpdif},
    };
    // The first two rows of the build's feature table carry fixed capture and render records for
    // their product ids.
    const BuildConfig::Uac2FeatureRow &a = BuildConfig::Uac2FeatureDevices[0];
    const BuildConfig::Uac2FeatureRow &b = BuildConfig::Uac2FeatureDevices[1];
    auto fixed = [](const BuildConfig::FeatureDefaults &d) { return Record{d.FeatureMask, d.SecondFeatureWord, d.Flags}; };
    const Record micA = fixed(a.Capture), renderA = fixed(a.Render), micB = fixed(b.Capture), renderB = fixed(b.Render);
    struct Case {
        std::string name;
        uint16_t product;
        std::vector<Record> records;   // per engine
    };
    // The generic capture record: part of the default mask, no second word, and flags 0x12.
    const Record mic{mask & 0x28000, 0, 0x12};
    // One record per engine, in the order of the list above. Capture S/PDIF gets no record in any
    // case. The later render S/PDIF engine keeps only the row's render flags in the first two
    // rows, and nothing otherwise. The third row differs from a device outside the table only in
    // its capture flags, 0x10 instead of 0x12.
    const std::vector<Case> cases = {
        {"a device outside the table", 0,
         {mic, mic, mic, {0, 0, 0x12}, {0, 0, 0}, {mask & 0x3FE0FF, 0, flags}, {0, 0, 0}}},
        {"fixed records", a.ProductId,
         {micA, micA, micA, micA, {0, 0, 0}, renderA, {0, 0, renderA.flags}}},
        {"the other fixed records", b.ProductId,
         {micB, micB, micB, micB, {0, 0, 0}, renderB, {0, 0, renderB.flags}}},
        {"capture not offered to ASIO", BuildConfig::Uac2FeatureDevices[2].ProductId,
         {{mic.mask, 0, 0x10}, {mic.mask, 0, 0x10}, {mic.mask, 0, 0x10}, {0, 0, 0x10}, {0, 0, 0},
          {mask & 0x3FE0FF, 0, flags}, {0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::Uac2DacOptions options;
        options.productId = c.product;
        // Started without streaming, so no engine exists and the test adds every one itself.
        ASSERT_EQ(Start(WithoutStreaming(fx::Uac2Dac(options))), STATUS_SUCCESS);
        ASSERT_EQ(Function().GetEngineCount(), 0u);

        // The only engine: a render S/PDIF engine keeps the default flags.
        AddEngine(Function(), false, TerminalCategorySpdif);
        EngineInfo only;
        ASSERT_EQ(Function().GetEngineInfo(0, &only), STATUS_SUCCESS);
        EXPECT_EQ(only.FeatureMask, 0u);
        EXPECT_EQ(only.Flags, c.product == a.ProductId ? renderA.flags : c.product == b.ProductId ? renderB.flags : flags);

        // The seven listed engines follow it and are read at index + 1.
        for (const Engine &engine : engines) {
            AddEngine(Function(), engine.capture, engine.category);
        }
        for (ULONG index = 0; index < engines.size(); index++) {
            SCOPED_TRACE(index);
            EngineInfo info;
            // Filling with 0xCC makes any field the call leaves unwritten differ from the zeroed
            // expectation.
            memset(&info, 0xCC, sizeof(info));
            ASSERT_EQ(Function().GetEngineInfo(index + 1, &info), STATUS_SUCCESS);
            EngineInfo expected = {};
            expected.FeatureMask = c.records[index].mask;
            expected.FeatureMask2 = c.records[index].mask2;
            expected.Flags = c.records[index].flags;
            // Every byte of the record is compared, so every field besides the three set in
            // expected must come back zero.
            EXPECT_EQ(memcmp(&info, &expected, sizeof(info)), 0)
                << std::hex << info.FeatureMask << " " << info.FeatureMask2 << " " << info.Flags;
        }
        // A feature set is refused for a speaker category with a null output.
        EXPECT_EQ(Function().GetFeatureSet(0, TerminalCategorySpeaker, nullptr), STATUS_UNSUCCESSFUL);
        EndSession();
        RestartSystem();
    }
}

// {6A1E9B52-0C3D-4F8E-8D41-2B3C4D5E6F71}: no interface of this driver.
DEFINE_GUID(IID_NotAUac2FunctionInterface, 0x6a1e9b52, 0x0c3d, 0x4f8e, 0x8d, 0x41, 0x2b, 0x3c, 0x4d,
            0x5e, 0x6f, 0x71);

TEST_F(Uac2FunctionTest, AnswersItsFourInterfacesAndKeepsTheDevicesCount)
{
    ASSERT_EQ(Start(fx::Uac2Dac()), STATUS_SUCCESS);
    // Parsing the descriptors leaves the adapter's reference count where it was.
    EXPECT_EQ(Adapter().referencesAfterParse, Adapter().referencesBeforeParse);

    CUac2AudioFunction &function = Uac2();
    // The adapter's IUnknown for the function; every query below goes through it.
    PUNKNOWN unknown = Adapter().FunctionUnknown();
    struct Case {
        const char *what;
        // IUnknown answers with the IAudioFunction pointer; each other interface with the function
        // cast to that interface.
        const GUID &iid;
        PVOID expected;
    } cases[] = {
        {"IUnknown", IID_IUnknown, static_cast<IAudioFunction *>(&function)},
        {"IAudioFunction", IID_IAudioFunction, static_cast<IAudioFunction *>(&function)},
        {"IAdapterPowerManagement", IID_IAdapterPowerManagement, static_cast<IAdapterPowerManagement *>(&function)},
        {"IAudioFunctionBuilder", IID_IAudioFunctionBuilder, static_cast<IAudioFunctionBuilder *>(&function)},
    };
    // Each successful query's reference is given back by the Release below, so the count must end
    // where it started.
    const ULONG before = Adapter().References();
    for (const Case &c : cases) {
        PVOID object = nullptr;
        EXPECT_EQ(unknown->QueryInterface(c.iid, &object), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(object, c.expected) << c.what;
        static_cast<IUnknown *>(object)->Release();
    }
    // Preset to non-null, so the check below sees the failed query write null.
    PVOID object = &function;
    EXPECT_EQ(unknown->QueryInterface(IID_NotAUac2FunctionInterface, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Adapter().References(), before);

    // The builder's slots are the class's own; chip settings are none.
    auto *builder = static_cast<IAudioFunctionBuilder *>(&function);
    // The builder's chip-settings step does nothing and succeeds.
    EXPECT_EQ(builder->ApplyChipSettings(), STATUS_SUCCESS);
    PCALLBACK_OBJECT callback = nullptr;
    EXPECT_EQ(builder->GetNotificationCallback(&callback), STATUS_SUCCESS);
    EXPECT_NE(callback, nullptr);
    EXPECT_EQ(builder->RegisterSubdevices(0), STATUS_SUCCESS);   // no engine's output type changed
}

//
// Every real class 2.0 device, with each of its configurations, through the driver's own start:
// refused at its AudioControl interface, with nothing leaked and no verifier finding.
//
TEST_F(Uac2FunctionTest, RealDevicesAreRefusedAtTheirAudioControlInterface)
{
    // The expected start status keyed by the first two characters of a fixture's name; fixtures
    // whose prefix is absent are skipped.
    const std::map<std::string, NTSTATUS> expected = {
        {"15", STATUS_UNSUCCESSFUL}, {"16", STATUS_UNSUCCESSFUL}, {"17", STATUS_INSUFFICIENT_RESOURCES},
        {"18", STATUS_UNSUCCESSFUL}, {"20", STATUS_UNSUCCESSFUL}, {"21", STATUS_UNSUCCESSFUL},
    };
    for (const std::string &name : fx::RealFixtureNames()) {
        auto row = expected.find(name.substr(0, 2));
        if (row == expected.end()) {
            continue;
        }
        const size_t configurations = fx::Real(name).descriptors.configurations.size();
        // Every configuration of the fixture, numbered from 1 to its count, is started in a
        // session of its own.
        for (unsigned configuration = 1; configuration <= configurations; configuration++) {
            SCOPED_TRACE(name + " configuration " + std::to_string(configuration));
            // The driver's full start, not the fixture's Start, must end with the expected status.
            EXPECT_EQ(StartWithDriver(fx::Real(name, configuration)), row->second);
            EndSession();
            // After each session ends, the verifier has recorded nothing.
            EXPECT_TRUE(host::verifier::Findings().empty());
            RestartSystem();
        }
    }
}

//
// Re-installation after an output-type change, on the PortCls stand-in with the tests' own
// miniports.
//
class Uac2RenameTest : public Uac2FunctionTest {
protected:
    // Every rename test starts with a function that has no engines and a topology subdevice
    // registered from the tests' miniports.
    void SetUp() override
    {
        Uac2FunctionTest::SetUp();
        ASSERT_EQ(Start(WithoutStreaming(fx::Uac2Dac())), STATUS_SUCCESS);
        ASSERT_EQ(testminiports::InstallTopology(Fdo(), &m_topologyPort, &m_topologyMiniport), STATUS_SUCCESS);
    }

    // While the session lives, each engine's miniport is removed through the base class, skipping
    // CNotingEngine's note and any refusal. The topology subdevice is then unregistered before the
    // port and miniport are released.
    void TearDown() override
    {
        if (m_session) {
            PAUDIOFUNCTION function = static_cast<IAudioFunction *>(&Function());
            for (ULONG index = 0; index < function->GetEngineCount(); index++) {
                PSTREAMENGINE engine;
                ASSERT_EQ(function->GetEngine(index, &engine), STATUS_SUCCESS);
                static_cast<CStreamEngine *>(engine)->CStreamEngine::RemoveMiniport(Fdo(), nullptr, function);
            }
            PUNREGISTERSUBDEVICE unregister;
            ASSERT_EQ(m_topologyPort->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister), STATUS_SUCCESS);
            EXPECT_EQ(unregister->UnregisterSubdevice(Fdo(), m_topologyPort), STATUS_SUCCESS);
            unregister->Release();
        }
        if (m_topologyPort) {
            m_topologyPort->Release();
        }
        if (m_topologyMiniport) {
            m_topologyMiniport->Release();
        }
        Uac2FunctionTest::TearDown();
    }

    PDEVICE_OBJECT Fdo() { return testdriver::Current().functionalDevice; }
    PADAPTER_EXTENSION Extension() { return GetAdapterExtension(Fdo()); }

    // An engine named and installed as the device start does it, with an output-type entity of
    // the category.
    CNotingEngine *Installed(bool capture, ULONG category, const std::u16string &name, COutputTypeEntity **outputType)
    {
        // Tags follow install order, e0 for the first engine; a fifth engine would reuse e0.
        static const char *const tags[] = {"e0", "e1", "e2", "e3"};
        auto *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CNotingEngine(&m_log, tags[m_engines++ % 4]);
        engine->AddRef();
        EXPECT_EQ(engine->Init(capture), STATUS_SUCCESS);
        // Each engine gets its own pair of ids: the first engine's terminal is 202 and its
        // output-type entity 203.
        const ULONG id = 200 + 2 * m_engines;
        const ULONG categories[] = {category};
        auto *terminal = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) COutputTerminalEntity(nullptr, id);
        EXPECT_EQ(terminal->Initialize(1, 1, categories, 0, nullptr), STATUS_SUCCESS);
        Handed(static_cast<CTopoEntity *>(terminal), [&](ITopoEntity *e) { return engine->AddTerminal(e); });
        // The output type's allowed values, the engine's own category first; SetValue in the tests
        // picks among these.
        const ULONG values[] = {category, TerminalCategorySpeaker, TerminalCategoryHeadphones};
        auto *type = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) COutputTypeEntity(nullptr, id + 1);
        // The output-type entity refers to the terminal by its id.
        EXPECT_EQ(type->Initialize(id, RTL_NUMBER_OF(values), values), STATUS_SUCCESS);
        Handed(static_cast<CTopoEntity *>(type), [&](ITopoEntity *e) { return engine->AddTerminal(e); });
        *outputType = type;
        EXPECT_EQ(Function().AddEngine(engine), STATUS_SUCCESS);
        engine->Release();

        // SetName and Install are called through the base class, so installing leaves no note in
        // the log.
        EXPECT_EQ(engine->CStreamEngine::SetName(PCWSTR(name.c_str())), STATUS_SUCCESS);
        EXPECT_EQ(engine->SetMiniportCreate(testminiports::CreateWave, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        // All engines share the one topology port and miniport from SetUp.
        EXPECT_EQ(engine->SetTopology(m_topologyPort, m_topologyMiniport), STATUS_SUCCESS);
        EXPECT_EQ(engine->CStreamEngine::Install(Fdo(), nullptr, static_cast<IAudioFunction *>(&Function())),
                  STATUS_SUCCESS);
        return engine;
    }

    static std::u16string Name(CStreamEngine *engine)
    {
        WCHAR name[64];
        EXPECT_EQ(engine->GetName(name, RTL_NUMBER_OF(name)), STATUS_SUCCESS);
        return std::u16string(name);
    }

    std::vector<std::u16string> Subdevices()
    {
        std::vector<std::u16string> names = host::portcls::Subdevices(Fdo());
        // Sorted, so comparisons don't depend on registration order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // "UpdateMiniportDelay" as the registry holds it; none: not written.
    void SetDelay(std::optional<uint32_t> milliseconds)
    {
        // A missing value writes nothing and leaves any earlier value in place, so only a first
        // case can mean no value.
        if (milliseconds) {
            ULONG value = *milliseconds;
            ASSERT_EQ(AccessBinarySetting(Fdo(), SETTINGS_WRITE, &value, sizeof(value), TEXT("UpdateMiniportDelay")),
                      STATUS_SUCCESS);
        }
    }

    PUNKNOWN m_topologyPort = nullptr;
    PUNKNOWN m_topologyMiniport = nullptr;
    int m_engines = 0;
};

TEST_F(Uac2RenameTest, EnginesWithoutAChangeAreUntouched)
{
    // With no engine, RegisterSubdevices fails with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_UNSUCCESSFUL);   // no engine

    COutputTypeEntity *type;
    Installed(false, TerminalCategorySpeaker, u"SPKOut00", &type);
    m_log.clear();
    // The output type still holds its category, so nothing is removed, renamed or installed.
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"Topology"}));
}

TEST_F(Uac2RenameTest, EngineNamesStayUnique)
{
    // With the speaker counter at 3, the speaker numbers below still come out as 00 to 02, never
    // 03.
    Extension()->RenderNameCounters[TerminalCategorySpeaker] = 3;
    COutputTypeEntity *t0, *t1, *t2;
    CNotingEngine *e0 = Installed(false, TerminalCategorySpeaker, u"SPKOut00", &t0);
    CNotingEngine *e1 = Installed(false, TerminalCategorySpeaker, u"SPKOut01", &t1);
    CNotingEngine *e2 = Installed(false, TerminalCategorySpeaker, u"SPKOut02", &t2);

    // No other headphone engine, and none at start: the counter's number, 0.
    ASSERT_EQ(t2->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
    EXPECT_EQ(Name(e2), u"HPOut00");

    // Back to the speakers: the rule's candidate 0 is borne by the first engine, so the lowest
    // number no other engine bears.
    ASSERT_EQ(t2->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
    EXPECT_EQ(Name(e0), u"SPKOut00");
    EXPECT_EQ(Name(e1), u"SPKOut01");
    EXPECT_EQ(Name(e2), u"SPKOut02");
    // The subdevices follow the names, with no HPOut00 left over.
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"SPKOut01", u"SPKOut02", u"Topology"}));

    // The rule's number when nobody bears it: the first engine to the headphones and back; the
    // candidate 0 differs from the second engine's name.
    ASSERT_EQ(t0->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
    // e0 becomes HPOut00, since e2 gave that name up, and then SPKOut00 again, since no other
    // engine bears 00.
    EXPECT_EQ(Name(e0), u"HPOut00");
    ASSERT_EQ(t0->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
    EXPECT_EQ(Name(e0), u"SPKOut00");
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"SPKOut01", u"SPKOut02", u"Topology"}));
}

TEST_F(Uac2RenameTest, TheEngineWaitsTheBoundedDelayBetweenItsNameAndItsInstall)
{
    struct Case {
        std::string name;
        std::optional<uint32_t> value;
        host::Ticks pause;
    };
    // The pause comes from "UpdateMiniportDelay": no value gives no pause, 250 waits 250 ms, and
    // 0xFFFFFFFF is held to 10 seconds.
    const std::vector<Case> cases = {
        {"no value", std::nullopt, 0},
        {"250 ms", 250, host::Milliseconds(250)},
        {"0xFFFFFFFF", 0xFFFFFFFFu, host::Seconds(10)},
    };
    COutputTypeEntity *type;
    // One engine serves all three cases.
    CNotingEngine *engine = Installed(false, TerminalCategorySpeaker, u"SPKOut00", &type);
    ULONG category = TerminalCategorySpeaker;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetDelay(c.value);
        // The category alternates, headphones then speakers then headphones, so each case is a
        // real change.
        category = category == TerminalCategorySpeaker ? TerminalCategoryHeadphones : TerminalCategorySpeaker;
        ASSERT_EQ(type->SetValue(category), STATUS_SUCCESS);
        m_log.clear();
        EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_SUCCESS);
        // Each change removes, renames and installs, in that order, with the name taken from the
        // new category.
        EXPECT_EQ(m_log, (std::vector<std::string>{"e0 remove", std::string("e0 name ") +
                                                        (category == TerminalCategorySpeaker ? "SPKOut00" : "HPOut00"),
                                                    "e0 install"}));
        // Measured on the virtual clock, between the last name note and the last install note.
        EXPECT_EQ(engine->at["install"] - engine->at["name"], c.pause);
    }
}

TEST_F(Uac2RenameTest, AFailedRemovalStillPausesAndANameBufferMissingRemovesNothing)
{
    COutputTypeEntity *type;
    CNotingEngine *engine = Installed(false, TerminalCategorySpeaker, u"SPKOut00", &type);
    SetDelay(250);

    ASSERT_EQ(type->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    engine->refuseRemoval = STATUS_DEVICE_BUSY;
    m_log.clear();
    const host::Ticks before = host::clock::Now();
    // The refusal's status is returned, and the function still waits the full 250 ms.
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_DEVICE_BUSY);
    EXPECT_EQ(host::clock::Now() - before, host::Milliseconds(250));
    // Nothing after the removal runs: no name, no install, and the name stays SPKOut00.
    EXPECT_EQ(m_log, std::vector<std::string>{"e0 remove"});
    EXPECT_EQ(Name(engine), u"SPKOut00");

    engine->refuseRemoval = STATUS_SUCCESS;
    // Speakers then headphones again, so the next call sees a change to headphones.
    ASSERT_EQ(type->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    ASSERT_EQ(type->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    m_log.clear();
    // The first allocation under tag "UAC2" fails.
    host::pool::FailNthOfTag(host::pool::Tag("UAC2"), 1);
    EXPECT_EQ(Function().RegisterSubdevices(0), STATUS_UNSUCCESSFUL);
    host::pool::ClearFailures();
    // That failure comes before the removal: nothing is noted and the subdevices stay as they
    // were.
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(Subdevices(), (std::vector<std::u16string>{u"SPKOut00", u"Topology"}));
}

} // namespace

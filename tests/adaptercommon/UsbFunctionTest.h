//
// The fixture of the class 1.0 audio function's tests: a simulated device started through the
// test driver (the adapter's Init, which runs the real configuration parse) or through the
// driver itself, and the function the parse created.
//
#pragma once

#include <support/KernelTest.h>

#include "TestAdapterDriver.h"

#include "tools/Session.h"

#include "sim/usb/Fixtures.h"
#include "model/OutputTypeEntity.h"
#include "model/StreamEngine.h"
#include "model/TerminalCategory.h"
#include "model/TerminalEntity.h"
#include "model/TopoEntity.h"
#include "usb/device/UsbAudioDevice.h"
#include "usb/function/UsbAudioFunction.h"

#include <host/Pool.h>
#include <host/Registry.h>
#include <host/Time.h>

#include <memory>
#include <string>
#include <vector>

// The device without its AudioStreaming interfaces (and whatever follows them): a function with
// no engine of its own, for the tests that add theirs.
inline usbsim::Fixture WithoutStreaming(usbsim::Fixture f)
{
    std::vector<uint8_t> &c = f.descriptors.configurations[0];
    for (size_t at = c[0]; at + 9 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at + 5] == USB_DEVICE_CLASS_AUDIO && c[at + 6] == 2) {
            c.resize(at);
            break;
        }
        if (c[at + 1] == 0x0B) {
            c[at + 3] = 1;   // the association's interface count
        }
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    c[4] = 1;
    f.name += "-without-streaming";
    return f;
}

// An entity that writes what it is asked to do into a shared log.
class CLoggingEntity : public CTopoEntity {
public:
    CLoggingEntity(ULONG id, std::vector<std::string> *log)
        : CTopoEntity(nullptr, id, 0 /* input terminal */), m_log(log)
    {
    }
    STDMETHODIMP_(NTSTATUS) Restore() override { return Log("restore"); }
    STDMETHODIMP_(NTSTATUS) Start() override { return Log("start"); }
    STDMETHODIMP_(NTSTATUS) Stop() override { return Log("stop"); }

private:
    NTSTATUS Log(const char *what)
    {
        m_log->push_back(what + std::string(" ") + std::to_string(m_Id));
        return STATUS_SUCCESS;
    }
    std::vector<std::string> *m_log;
};

// What the tests read of the function's state.
struct FunctionState : public CUsbAudioFunction {
    static PKTHREAD StatusThread(CUsbAudioFunction &f) { return Peek(f).m_StatusThread; }
    static UCHAR StatusPipeIndex(CUsbAudioFunction &f) { return Peek(f).m_StatusPipeIndex; }

private:
    static FunctionState &Peek(CUsbAudioFunction &f) { return static_cast<FunctionState &>(f); }
};

// The function a driver's device object aggregates.
struct DeviceState : public CUsbAudioDevice {
    static PAUDIOFUNCTION Function(CUsbAudioDevice &d) { return static_cast<DeviceState &>(d).m_FunctionAudio; }
};

class UsbFunctionTest : public KernelTest {
protected:
    void TearDown() override
    {
        EndSession();
        KernelTest::TearDown();
    }

    // Loads the test driver, plugs the device in and starts it: the adapter's Init status.
    NTSTATUS Start(const usbsim::Fixture &fixture)
    {
        testdriver::Current().fake = std::nullopt;
        m_session = std::make_unique<usbaudio_sim::Session>(fixture, testdriver::DriverEntry);
        EXPECT_EQ(m_session->Load(), STATUS_SUCCESS);
        EXPECT_EQ(m_session->Add(), STATUS_SUCCESS);
        return m_session->Start();
    }

    // The same with the driver's own entry point and start routine.
    NTSTATUS StartWithDriver(const usbsim::Fixture &fixture)
    {
        m_session = std::make_unique<usbaudio_sim::Session>(fixture);
        return m_session->Run();
    }

    void EndSession()
    {
        testdriver::Release();
        m_session.reset();
    }

    CTestAdapter &Adapter() { return *testdriver::Current().adapter; }

    // The function the configuration parse created for a class 1.0 device no family claims.
    CUsbAudioFunction &Function()
    {
        return *static_cast<CUsbAudioFunction *>(static_cast<CAudioHal *>(Adapter().FunctionAudio()));
    }

    // The string indices the device was asked for, in order.
    std::vector<uint8_t> StringsRead()
    {
        std::vector<uint8_t> indices;
        for (const usbsim::RequestRecord &record : m_session->Device().Log()) {
            if (record.setup.bmRequestType == 0x80 && record.setup.bRequest == 0x06 &&
                (record.setup.wValue >> 8) == 3) {
                indices.push_back(uint8_t(record.setup.wValue));
            }
        }
        return indices;
    }

    static std::vector<host::registry::Write> RegistryWritesNamed(const std::u16string &name)
    {
        std::vector<host::registry::Write> found;
        for (const auto &write : host::registry::Writes()) {
            if (write.name == name) {
                found.push_back(write);
            }
        }
        return found;
    }

    // The fixture with another product id.
    static usbsim::Fixture WithProduct(usbsim::Fixture fixture, uint16_t productId)
    {
        fixture.descriptors.device[10] = uint8_t(productId);
        fixture.descriptors.device[11] = uint8_t(productId >> 8);
        return fixture;
    }

    // The fixture with its identification string in string 0x32 and no string 0x50.
    static usbsim::Fixture OnlyAlternateString(usbsim::Fixture fixture)
    {
        auto &strings = fixture.descriptors.strings;
        strings[0x32] = strings.at(0x50);
        strings.erase(0x50);
        return fixture;
    }

    // A new object with one reference, given to `add` (which takes its own) and released.
    template <typename T, typename Add>
    static T *Handed(T *object, Add add)
    {
        EXPECT_NE(object, nullptr);
        object->AddRef();
        EXPECT_EQ(add(object), STATUS_SUCCESS);
        object->Release();
        return object;
    }

    // Adds to the function a stream engine as a parser would: a terminal of the category on the
    // engine's side and an output-type entity whose first value is the category. Returns the
    // engine; *outputType gets the output-type entity.
    static CStreamEngine *AddEngine(CUsbAudioFunction &function, bool capture, ULONG category,
                                    COutputTypeEntity **outputType = nullptr)
    {
        static ULONG nextId = 100;
        ULONG id = nextId += 2;
        CStreamEngine *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CStreamEngine(nullptr, 0);
        engine->AddRef();
        EXPECT_EQ(engine->Init(capture), STATUS_SUCCESS);

        const ULONG categories[] = {category};
        CTerminalEntity *terminal = nullptr;
        if (capture) {
            auto *input = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CInputTerminalEntity(nullptr, id);
            EXPECT_EQ(input->Initialize(1, categories, 0, nullptr), STATUS_SUCCESS);
            terminal = input;
        } else {
            auto *output = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) COutputTerminalEntity(nullptr, id);
            EXPECT_EQ(output->Initialize(1, 1, categories, 0, nullptr), STATUS_SUCCESS);
            terminal = output;
        }
        Handed(static_cast<CTopoEntity *>(terminal), [&](ITopoEntity *e) { return engine->AddTerminal(e); });

        const ULONG values[] = {category, TerminalCategorySpeaker, TerminalCategoryHeadphones,
                                TerminalCategoryLine};
        auto *type = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) COutputTypeEntity(nullptr, id + 1);
        EXPECT_EQ(type->Initialize(id, RTL_NUMBER_OF(values), values), STATUS_SUCCESS);
        Handed(static_cast<CTopoEntity *>(type), [&](ITopoEntity *e) { return engine->AddTerminal(e); });
        if (outputType) {
            *outputType = type;
        }

        EXPECT_EQ(function.AddEngine(engine), STATUS_SUCCESS);
        engine->Release();
        return engine;
    }

    // Starts and stops a status thread with the nth allocation of each tag failed, n = 1, 2, ...
    // until no failure is injected: every Stop returns and leaves no status block, no pending
    // transfer and no more blocks of functionTag than before.
    void SweepStatusThreadAllocations(IAudioFunction &function, ULONG functionTag)
    {
        const uint64_t functionBlocks = host::pool::StatsOf(functionTag).liveBlocks;
        for (ULONG tag : {functionTag, host::pool::Tag("URB "), host::pool::Tag("Irp ")}) {
            for (uint64_t n = 1;; n++) {
                SCOPED_TRACE(std::string(reinterpret_cast<const char *>(&tag), 4) + " attempt " + std::to_string(n));
                host::pool::ClearFailures();
                host::pool::FailNthOfTag(tag, n);
                NTSTATUS status = function.Start();
                host::clock::RunFor(host::Milliseconds(20));
                bool injected = host::pool::InjectedFailureCount() != 0;
                host::pool::ClearFailures();
                EXPECT_EQ(function.Stop(), STATUS_SUCCESS);
                EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("URB ")).liveBlocks, 0u);
                EXPECT_EQ(host::pool::StatsOf(functionTag).liveBlocks, functionBlocks);
                EXPECT_EQ(m_session->Port().Controller().PendingCount(), 0u);
                if (!injected) {
                    EXPECT_EQ(status, STATUS_SUCCESS);
                    break;
                }
                ASSERT_LT(n, 50u);
            }
        }
    }

    std::unique_ptr<usbaudio_sim::Session> m_session;
};

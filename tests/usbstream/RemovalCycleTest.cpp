//
// Surprise removal while streaming, on the driver as Plug and Play runs it: load, add and start on
// the simulated headset, a render and a capture stream built on the started adapter the way the
// AudioStreaming parser builds them (the class 1.0 function's AudioControl parse gets the
// headset's terminals from the test, as the parser will give them), a client streaming on each, then the device pulled out at a
// point that moves through the transfer cycle (and, on some cycles, through a recovery's pause)
// with the removal code alternating, surprise removal, the clients let go, removal and unload.
// Every cycle ends without a hang and with every worker thread ended; the fixture's leak report
// covers pool, IRPs, references, callback objects and threads.
//
// The soak runs a thousand cycles ("ctest -L soak", USBAUDIO_SOAK_FULL=1); the ordinary run a
// short span of them.
//
#include "TransferFixture.h"

#include "driver/AdapterExtension.h"
#include "model/TerminalCategory.h"
#include "support/TopologyGraph.h"
#include "support/seams/FunctionFactorySeam.h"
#include "tools/Session.h"
#include "usb/function/UsbAudioFunction.h"

#include <host/Object.h>

#include <cstdlib>
#include <random>

namespace {

namespace fx = usbsim::fixtures;


#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kShortCycles = 6;
#else
constexpr int kShortCycles = 40;
#endif
constexpr int kSoakCycles = 1000;

// The class 1.0 function with the headset's render path: a streaming input terminal and the
// speaker it feeds. The test builds its streams itself.
class CHeadsetFunction : public CUsbAudioFunction {
public:
    using CUsbAudioFunction::CUsbAudioFunction;

    STDMETHODIMP_(NTSTATUS) ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        TopologyGraph graph;
        graph.InputTerminal(1, TerminalCategoryStream);
        graph.OutputTerminal(3, 1, TerminalCategorySpeaker);
        return graph.AddTo(this);
    }
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        return STATUS_SUCCESS;
    }

    static NTSTATUS Create(PUNKNOWN *unknown, PUNKNOWN outer, USHORT vendorId, USHORT productId)
    {
        auto *function = new (NonPagedPoolNx, POOL_TAG('T', 'H', 's', 'F')) CHeadsetFunction(outer, vendorId, productId);
        if (function == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
        (*unknown)->AddRef();
        return STATUS_SUCCESS;
    }
};

bool FullCycles()
{
    const char *full = getenv("USBAUDIO_SOAK_FULL");
    return full && full[0] == '1';
}

class RemovalCycleTest : public TransferTest {
protected:
    // Stops, detaches and unregisters the client: each must succeed on a device that is gone.
    void LetGo(CUsbAudioStream *stream, TestClient &client)
    {
        EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
        EXPECT_EQ(stream->DetachClient(client.Handle()), STATUS_SUCCESS);
        EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
        client.handle = nullptr;
        client.record = nullptr;
        client.handler = nullptr;
    }

    // Releases the stream and checks that its worker has ended by the time the release returns.
    void Destroy(CUsbAudioStream *stream, PKTHREAD thread)
    {
        ObReferenceObject(thread);
        static_cast<IUsbAudioStream *>(stream)->Release();
        LARGE_INTEGER now;
        now.QuadPart = 0;
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }

    // One cycle.
    void Cycle(std::mt19937 &random, int cycle)
    {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        usbaudio_sim::Session session(fx::Uac1Headset());
        ASSERT_EQ(session.Run(), STATUS_SUCCESS);
        PUNKNOWN function = GetAdapterExtension(session.Fdo())->AudioFunction;
        ASSERT_NE(function, nullptr);

        auto *render = BuildStream<RenderStream>(function, 0, kHeadsetRender, HeadsetRenderFormats());
        auto *capture = BuildStream<CaptureStream>(function, 1, kHeadsetCapture, HeadsetCaptureFormats());
        TestClient &renderClient = NewClient("render");
        TestClient &captureClient = NewClient("capture");
        renderClient.keepMessages = captureClient.keepMessages = false;
        PatternRenderer renderer{SimFormat(Pcm(2, 48000, 16))};
        renderClient.handler = std::ref(renderer);
        StartStreaming(render, renderClient, Pcm(2, 48000, 16), 10, 3);
        StartStreaming(capture, captureClient, Pcm(1, 48000, 16), 10, 3);

        // The unplug moves through the cycle of transfers; every third cycle it falls after a
        // failed packet, into the recovery's drain or pause.
        const bool duringRecovery = cycle % 3 == 2;
        ULONG delay = std::uniform_int_distribution<ULONG>(1, 40)(random);
        if (duringRecovery) {
            session.Device().AddIsoFault(kRenderEndpoint,
                                         {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 10 + delay, 1);
            delay += std::uniform_int_distribution<ULONG>(10, 120)(random);
        }
        const NTSTATUS removal = cycle % 2 ? STATUS_NO_SUCH_DEVICE : STATUS_DEVICE_NOT_CONNECTED;
        RunFor(host::Milliseconds(delay) + host::Microseconds(std::uniform_int_distribution<int>(0, 999)(random)));
        session.Port().Controller().Unplug(removal);
        RunFor(host::Milliseconds(250));

        // Nothing is in flight; nothing reaches the bus any more.
        EXPECT_EQ(render->Outstanding(), 0);
        EXPECT_EQ(capture->Outstanding(), 0);
        const size_t urbs = session.Port().Controller().Log().size();

        EXPECT_EQ(session.SurpriseRemove(), STATUS_SUCCESS);
        LetGo(render, renderClient);
        LetGo(capture, captureClient);
        Destroy(render, render->Thread());
        Destroy(capture, capture->Thread());
        EXPECT_EQ(session.Port().Controller().Log().size(), urbs);
        session.Remove();
    }
};

TEST_F(RemovalCycleTest, SurpriseRemovalWhileStreamingEndsEveryCycleCleanly)
{
    testseam::ScopedFunctionFactory headset(CHeadsetFunction::Create);
    const int cycles = FullCycles() ? kSoakCycles : kShortCycles;
    std::mt19937 random(20261214);
    for (int cycle = 0; cycle < cycles && !HasFailure(); cycle++) {
        Cycle(random, cycle);
    }
}

}  // namespace

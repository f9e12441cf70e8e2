//
// The stream object's life: its interfaces, content forwarding, its worker thread and callback
// object, and every allocation of its life failed in turn.
//
#include "StreamFixture.h"

#include <host/PortCls.h>
#include <host/Pool.h>
#include <host/Threads.h>

#include <atomic>

namespace {

namespace fx = usbsim::fixtures;


class LifecycleTest : public StreamTest {};

// A stream whose WorkerThread slot notes that the worker came through it.
class SlotStream : public RenderStream {
public:
    using RenderStream::RenderStream;
    STDMETHODIMP_(NTSTATUS) WorkerThread() override
    {
        s_throughSlot = true;
        return RenderStream::WorkerThread();
    }
    static std::atomic<bool> s_throughSlot;
};
std::atomic<bool> SlotStream::s_throughSlot{false};

TEST_F(LifecycleTest, QueryInterfaceAnswersTheStreamsInterfaces)
{
    Start(fx::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    PUNKNOWN unknown = static_cast<PUSBAUDIOSTREAM>(stream);

    struct Case {
        const GUID *iid;
        PVOID expected;
    };
    const Case cases[] = {
        {&IID_IUnknown, static_cast<PSTREAMENGINE>(stream)},
        {&IID_IStreamEngine, static_cast<PSTREAMENGINE>(stream)},
        {&IID_IUsbAudioStream, static_cast<PUSBAUDIOSTREAM>(stream)},
        {&IID_IContentForwarding, static_cast<PCONTENTFORWARDING>(stream)},
        {&IID_IUsbAudioDevice, nullptr},
    };
    for (const Case &c : cases) {
        PVOID object = reinterpret_cast<PVOID>(1);
        NTSTATUS status = unknown->QueryInterface(*c.iid, &object);
        EXPECT_EQ(object, c.expected);
        EXPECT_EQ(status, c.expected ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        if (object) {
            static_cast<PUNKNOWN>(object)->Release();
        }
    }
}

// The bus driver below learns the content id with the data pipe's handle, none while no
// alternate setting is selected.
TEST_F(LifecycleTest, ForwardContentNamesTheDataPipe)
{
    Start(fx::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Register(stream, client, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);

    EXPECT_EQ(stream->ForwardContent(7, nullptr), STATUS_SUCCESS);
    ULONG milliseconds, frame;
    ASSERT_EQ(stream->AttachClient(client.Handle(), &milliseconds, &frame), STATUS_SUCCESS);
    EXPECT_EQ(stream->ForwardContent(8, nullptr), STATUS_SUCCESS);

    std::vector<host::portcls::ContentForward> forwards = host::portcls::ContentForwards();
    ASSERT_EQ(forwards.size(), 2u);
    EXPECT_EQ(forwards[0].contentId, 7u);
    EXPECT_EQ(forwards[0].forward.Flags, 0u);
    EXPECT_EQ(forwards[0].forward.DeviceObject, LowerDevice());
    EXPECT_EQ(forwards[0].forward.FileObject, nullptr);
    EXPECT_EQ(forwards[0].forward.Context, nullptr);
    ASSERT_NE(stream->Pipe(), nullptr);
    EXPECT_EQ(stream->Pipe()->EndpointAddress, 0x01);
    EXPECT_EQ(forwards[1].contentId, 8u);
    EXPECT_EQ(forwards[1].forward.DeviceObject, LowerDevice());
    EXPECT_EQ(PVOID(forwards[1].forward.FileObject), stream->Pipe()->PipeHandle);
    EXPECT_EQ(forwards[1].forward.Context, stream->Pipe()->PipeHandle);
    EXPECT_NE(forwards[1].forward.Context, nullptr);
}

// The worker thread runs at 24 and ends with the stream; the callback object's name goes with
// it and nothing of the stream stays in pool (the fixture checks the thread and its reference).
TEST_F(LifecycleTest, DestructionEndsTheThreadAndLeavesNothing)
{
    Start(fx::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    ASSERT_NE(stream->Thread(), nullptr);
    EXPECT_EQ(host::threads::Priority(stream->Thread()), 24);
    EXPECT_TRUE(stream->HasLimiter());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Register(stream, client, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
    ULONG milliseconds, frame;
    ASSERT_EQ(stream->AttachClient(client.Handle(), &milliseconds, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(client.Handle(), frame + 2, &milliseconds, nullptr), STATUS_SUCCESS);

    WCHAR name[64];
    _snwprintf(name, 64, u"\\Callback\\CyclicControlAddr%p", static_cast<PVOID>(static_cast<CUsbAudioStream *>(stream)));
    UNICODE_STRING callbackName;
    RtlInitUnicodeString(&callbackName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &callbackName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    PCALLBACK_OBJECT callback = nullptr;
    ASSERT_EQ(ExCreateCallback(&callback, &attributes, FALSE, TRUE), STATUS_SUCCESS);
    ObDereferenceObject(callback);

    ReleaseStreams();

    EXPECT_NE(ExCreateCallback(&callback, &attributes, FALSE, TRUE), STATUS_SUCCESS);
    for (ULONG tag : {ULONG(USB_STREAM_TAG), ULONG(USB_STREAM_URB_TAG), ULONG(kStreamTag)}) {
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
    }
    EXPECT_EQ(Device().GetActiveStreams(), 0);
}

// The worker thread is taken up by no processor before its stream's only reference goes: it
// starts once the releasing thread waits for it, and still through the stream's own WorkerThread
// slot, never through an object whose destructors have begun.
TEST_F(LifecycleTest, AWorkerThatStartsLateStartsThroughTheStreamsOwnSlot)
{
    Start(fx::Uac1Headset());
    SlotStream::s_throughSlot = false;
    host::threads::SetLateStarts(true);
    auto *stream = new (NonPagedPoolNx, kStreamTag) SlotStream(nullptr, kHeadsetRender, 1);
    ASSERT_NE(stream, nullptr);
    stream->AddRef();
    EXPECT_EQ(stream->InitializeStream(0, AudioFunction()), STATUS_SUCCESS);
    host::threads::SetLateStarts(false);
    EXPECT_FALSE(SlotStream::s_throughSlot);

    stream->Release();
    EXPECT_TRUE(SlotStream::s_throughSlot);
    for (ULONG tag : {ULONG(USB_STREAM_TAG), ULONG(kStreamTag)}) {
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
    }
}

// Every allocation of a stream's life fails in turn: the failure reaches the caller as a failing
// status, nothing hangs, and the fixture finds nothing left behind after every run.
TEST_F(LifecycleTest, EveryFailedAllocationReachesItsCaller)
{
    int runs = SweepAllocationFailures([&](int run) {
        SCOPED_TRACE(run);
        host::pool::ClearFailures();
        Start(fx::Uac1Headset());
        if (HasFatalFailure()) {
            return;
        }
        host::pool::FailNth(run);

        auto ok = [](NTSTATUS status) {
            if (NT_SUCCESS(status)) {
                return true;
            }
            EXPECT_GT(host::pool::InjectedFailureCount(), 0u) << std::hex << status;
            return false;
        };
        [&] {
            auto *stream = new (NonPagedPoolNx, kStreamTag) RenderStream(nullptr, kHeadsetRender, 1);
            if (!stream) {
                EXPECT_GT(host::pool::InjectedFailureCount(), 0u);
                return;
            }
            stream->AddRef();
            Adopt(stream);
            if (!ok(stream->InitializeStream(0, AudioFunction()))) {
                return;
            }
            for (const StreamFormat &f : HeadsetRenderFormats()) {
                if (!ok(stream->AddStreamFormat(&f.format, f.alternateSetting))) {
                    return;
                }
            }
            TestClient &client = NewClient("client");
            if (!ok(Register(stream, client, 3, Pcm(2, 48000, 16), 10, 3))) {
                return;
            }
            PVOID handle = client.Handle();
            ULONG milliseconds, frame;
            if (!ok(stream->AttachClient(handle, &milliseconds, &frame)) ||
                !ok(stream->StartClient(handle, frame + 2, &milliseconds, nullptr)) ||
                !ok(stream->StopClient(handle, nullptr)) || !ok(stream->DetachClient(handle))) {
                return;
            }
            ok(stream->UnregisterClient(handle));
            client.record = nullptr;
            client.handle = nullptr;
        }();
        ReleaseStreams();
        Unplug();
    });
    // The stream's own allocations come after the device start's; each was failed once.
    EXPECT_GT(runs, 40);
}

// A detach gives the client back to the registered stage whatever allocation fails meanwhile
// (here the rebuild for the weaker client that heads the attached list again): the client can
// always be unregistered afterwards, so its owner never holds a record the stream freed or one
// the stream still lists after the owner let it go.
TEST_F(LifecycleTest, DetachLeavesTheClientRegisteredWhateverAllocationFails)
{
    Start(fx::Uac1Headset());
    for (uint64_t failing = 1;; failing++) {
        SCOPED_TRACE(failing);
        auto *stream = BuildStream<RenderStream>(AudioFunction(), 0, kHeadsetRender, HeadsetRenderFormats());
        TestClient &weak = NewClient("weak");
        TestClient &strong = NewClient("strong");
        ASSERT_EQ(Register(stream, weak, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
        ASSERT_EQ(Register(stream, strong, 5, Pcm(2, 48000, 24), 10, 3), STATUS_SUCCESS);
        ULONG milliseconds, frame;
        ASSERT_EQ(stream->AttachClient(weak.Handle(), &milliseconds, &frame), STATUS_SUCCESS);
        ASSERT_EQ(stream->StartClient(weak.Handle(), frame + 2, &milliseconds, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(stream->AttachClient(strong.Handle(), &milliseconds, &frame), STATUS_SUCCESS);

        host::pool::FailNth(failing);
        NTSTATUS detached = stream->DetachClient(strong.Handle());
        bool injected = host::pool::InjectedFailureCount() > 0;
        host::pool::ClearFailures();
        EXPECT_TRUE(NT_SUCCESS(detached) || injected) << std::hex << detached;

        EXPECT_EQ(stream->UnregisterClient(strong.Handle()), STATUS_SUCCESS);
        EXPECT_EQ(stream->StopClient(weak.Handle(), nullptr), STATUS_SUCCESS);
        EXPECT_EQ(stream->DetachClient(weak.Handle()), STATUS_SUCCESS);
        EXPECT_EQ(stream->UnregisterClient(weak.Handle()), STATUS_SUCCESS);
        // The engine waits for its client lists to empty as it goes.
        static_cast<IUsbAudioStream *>(stream)->Release();
        EXPECT_EQ(host::pool::StatsOf(USB_STREAM_TAG).liveBlocks, 0u);
        if (!injected || HasFailure()) {
            break;
        }
    }
}

} // namespace

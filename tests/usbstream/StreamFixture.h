//
// StreamFixture: USB stream objects built the way the AudioStreaming parser builds them
// (construct, InitializeStream, AddStreamFormat per alternate setting, the engine's buffers) on
// a started USB device object over a simulated device, with clients that record every message
// they receive.
//
#pragma once

#include "usbdevice/UsbDeviceFixture.h"

#include "usb/stream/UsbAudioStream.h"

#include <ksmedia.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The default headset's streaming interfaces and data endpoints.
constexpr UCHAR kHeadsetRender = 1, kHeadsetCapture = 2;
constexpr UCHAR kRenderEndpoint = 0x01, kCaptureEndpoint = 0x82;
// The tag of the streams' transfer blocks.
constexpr ULONG kUrbTag = USB_STREAM_URB_TAG;

// The stream's fields, as the tests look at them.
template <class Base>
class TestStream : public Base {
public:
    using Base::Base;

    LONG State() const { return this->m_StreamState; }
    PCyclicClientRecord Owner() const { return this->m_Owner; }
    PCyclicClientRecord ResourceClient() const { return this->m_ResourceClient; }
    ULONG PacketsPerMillisecond() const { return this->m_PacketsPerMillisecond; }
    ULONG FramesPerPacket() const { return this->m_FramesPerPacket; }
    ULONG Milliseconds() const { return this->m_MillisecondsPerTransfer; }
    ULONG TransfersInFlight() const { return this->m_TransfersInFlight; }
    ULONG RingSize() const { return this->m_RingSize; }
    ULONG UrbEntryBytes() const { return this->m_UrbLookaside.L.Size; }
    ULONG DataEntryBytes() const { return this->m_DataLookaside.L.Size; }
    ULONG TransfersAllocated() const
    {
        ULONG count = 0;
        for (PUsbTransfer transfer : this->m_FreeSlots) {
            count += transfer != nullptr;
        }
        return count;
    }
    PUSBD_PIPE_INFORMATION Pipe() { return this->DataPipe(); }
    PKTHREAD Thread() const { return this->m_WorkerThread; }
    bool HasLimiter() const { return this->m_PeakLimiter != nullptr; }
    // The stream mutex, as a client operation holds it.
    CMutexLock &EngineLock() { return this->m_EngineLock; }
    // The stream no longer offers the format, as an engine whose list was renamed can lose it.
    void WithdrawFormat(const WAVEFORMATEXTENSIBLE &format)
    {
        PSIMPLE_LIST_NODE position = this->m_Formats->GetHeadPosition();
        PVOID data;
        while (this->m_Formats->GetNext(&position, &data)) {
            auto *entry = static_cast<PWAVEFORMATEXTENSIBLE>(data);
            if (RtlEqualMemory(entry, &format, sizeof(format))) {
                entry->Format.nSamplesPerSec = 0;
            }
        }
    }
    // What a failed transfer or the port check records when the device has vanished.
    void MarkDeviceGone() { this->m_DeviceGone = TRUE; }

    // The transfer path.
    LONG ErrorFlag() const { return this->m_ErrorFlag; }
    LONG Outstanding() const { return this->m_OutstandingTransfers; }
    bool DeviceGone() const { return this->m_DeviceGone != FALSE; }
    PKEVENT WakeEvent() { return &this->m_WakeEvent; }
    // A completion between taking the resubmission flag and giving it back: it finds the flag
    // taken when it gives it back, and leaves the top-up to the worker.
    void HoldResubmission() { InterlockedExchange(&this->m_ErrorFlag, USB_STREAM_ERROR_RESUBMITTING); }
    CPeakLimiter *Limiter() const { return this->m_PeakLimiter; }
    PUsbTransfer BusyTransfer(ULONG slot) const { return this->m_BusySlots[slot]; }
    ULONG BusyCount() const
    {
        ULONG count = 0;
        for (PUsbTransfer transfer : this->m_BusySlots) {
            count += transfer != nullptr;
        }
        return count;
    }
};

using RenderStream = TestStream<CUac1RenderStream>;
using CaptureStream = TestStream<CUac1CaptureStream>;

// A PCM format as the parser builds it: extensible, valid bits = container bits.
WAVEFORMATEXTENSIBLE Pcm(WORD channels, DWORD rate, WORD bits);

struct StreamFormat {
    WAVEFORMATEXTENSIBLE format;
    ULONG alternateSetting;
};

// The headset's formats: render alternate 1 at 16 bits, 44.1 and 48 kHz, alternate 2 at 24 bits;
// capture alternate 1 mono 16-bit at 48 kHz.
std::vector<StreamFormat> HeadsetRenderFormats();
std::vector<StreamFormat> HeadsetCaptureFormats();

// A client of a stream: its record and every message it received.
struct TestClient {
    std::string name;
    PCyclicClientRecord record = nullptr;
    std::vector<CyclicControlMessage> messages;
    // Kept apart from the record, which the stream frees when it drops the client.
    PVOID handle = nullptr;
    // Called with every message before it is kept (it may fill a render buffer).
    std::function<void(PCyclicControlMessage)> handler;
    // A long run keeps no messages.
    bool keepMessages = true;

    PVOID Handle() const { return handle; }
    static VOID Callback(PVOID context, PVOID argument1, PVOID argument2);
};

class StreamTest : public UsbDeviceTest {
protected:
    void TearDown() override;

    // Plugs the device in and runs the USB part of the device start on it.
    void Start(const usbsim::Fixture &fixture);

    PUNKNOWN AudioFunction() { return PUNKNOWN(static_cast<IUsbAudioDevice *>(&Device())); }

    // A stream built as the parser builds it; released (after its clients) at the end.
    template <class S>
    S *MakeStream(ULONG capture, ULONG interfaceNumber, const std::vector<StreamFormat> &formats)
    {
        S *stream = BuildStream<S>(AudioFunction(), capture, interfaceNumber, formats);
        m_streams.push_back(static_cast<CUsbAudioStream *>(stream));
        return stream;
    }

    // The same on the given audio function; the test releases it.
    template <class S>
    static S *BuildStream(PUNKNOWN function, ULONG capture, ULONG interfaceNumber,
                          const std::vector<StreamFormat> &formats)
    {
        S *stream = new (NonPagedPoolNx, kStreamTag) S(nullptr, interfaceNumber, 1);
        EXPECT_NE(stream, nullptr);
        stream->AddRef();
        EXPECT_EQ(stream->InitializeStream(capture, function), STATUS_SUCCESS);
        for (const StreamFormat &f : formats) {
            EXPECT_EQ(stream->AddStreamFormat(&f.format, f.alternateSetting), STATUS_SUCCESS);
        }
        EXPECT_EQ(stream->AllocateBuffers(), STATUS_SUCCESS);
        return stream;
    }

    // A client the fixture keeps until the end of the test.
    TestClient &NewClient(const std::string &name)
    {
        m_clientStore.push_back(TestClient{name, nullptr, {}, nullptr, nullptr, true});
        return m_clientStore.back();
    }

    // A stream the test built itself, released with the others.
    void Adopt(CUsbAudioStream *stream) { m_streams.push_back(stream); }

    // Registers a client; the stream keeps it until DropClients.
    NTSTATUS Register(CUsbAudioStream *stream, TestClient &client, ULONG priority,
                      const WAVEFORMATEXTENSIBLE &format, ULONG milliseconds, ULONG transfers);
    // Stops, detaches and unregisters every client the test registered on the stream.
    void DropClients(CUsbAudioStream *stream);
    void ReleaseStreams();

    // The device's requests of the stream's interface since the last ClearLog: "alt N" for a
    // SET_INTERFACE, "rate EP b0 b1 b2" for the endpoint's SET_CUR of its sampling frequency.
    std::vector<std::string> StreamRequests(UCHAR interfaceNumber);

    static constexpr ULONG kStreamTag = POOL_TAG('T', 'S', 't', 'r');

private:
    std::vector<CUsbAudioStream *> m_streams;
    std::map<CUsbAudioStream *, std::vector<TestClient *>> m_clients;
    std::deque<TestClient> m_clientStore;
};

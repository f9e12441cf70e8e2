//
// StreamFixture: streams on a started USB device object.
//
#include "StreamFixture.h"

#include <cstdio>

WAVEFORMATEXTENSIBLE Pcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    // Block align is channels times bits over 8; for example, 2 channels at 24 bits give 6 bytes,
    // and at 48 kHz that is 288000 bytes per second.
    f.Format.nBlockAlign = WORD(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    // Counts the bytes that the extensible part adds after the plain header.
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = bits;
    // Any count other than one gets the front left and right mask.
    f.dwChannelMask = channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

std::vector<StreamFormat> HeadsetRenderFormats()
{
    // The order matters to the first-match format search: 16-bit formats map to alternate setting
    // 1 and 24-bit to 2.
    return {{Pcm(2, 44100, 16), 1}, {Pcm(2, 48000, 16), 1}, {Pcm(2, 48000, 24), 2}};
}

std::vector<StreamFormat> HeadsetCaptureFormats()
{
    return {{Pcm(1, 48000, 16), 1}};
}

VOID TestClient::Callback(PVOID context, PVOID argument1, PVOID argument2)
{
    // The stream passes the client as context and the message as argument1.
    EXPECT_EQ(argument2, nullptr);
    TestClient *client = static_cast<TestClient *>(context);
    PCyclicControlMessage message = static_cast<PCyclicControlMessage>(argument1);
    if (client->handler) {
        // The handler runs first and may change the message before the copy below is kept.
        client->handler(message);
    }
    if (client->keepMessages) {
        client->messages.push_back(*message);
    }
}

void StreamTest::Start(const usbsim::Fixture &fixture)
{
    Plug(fixture);
    // The device is marked not present and the USB start is enabled before Init.
    Device().SetPresent(FALSE);
    Device().runUsbStart = true;
    ASSERT_EQ(Device().Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
    // Logs are cleared so the start's own requests stay out of StreamRequests.
    Model().ClearLog();
    Controller().ClearLog();
}

NTSTATUS StreamTest::Register(CUsbAudioStream *stream, TestClient &client, ULONG priority,
                              const WAVEFORMATEXTENSIBLE &format, ULONG milliseconds, ULONG transfers)
{
    NTSTATUS status = stream->RegisterClient(priority, &format, milliseconds, transfers, TestClient::Callback,
                                             &client, &client.record);
    if (NT_SUCCESS(status)) {
        // The handle is copied out because the stream frees the record when it drops the client.
        client.handle = client.record->Registration;
        m_clients[stream].push_back(&client);
    }
    return status;
}

void StreamTest::DropClients(CUsbAudioStream *stream)
{
    for (TestClient *client : m_clients[stream]) {
        // Cleared before the stop, so messages sent while stopping do not reach the handler.
        client->handler = nullptr;
        if (client->handle) {
            // Each registered client is stopped, detached and unregistered, in that order.
            stream->StopClient(client->handle, nullptr);
            stream->DetachClient(client->handle);
            stream->UnregisterClient(client->handle);
            client->record = nullptr;
            client->handle = nullptr;
        }
    }
    m_clients.erase(stream);
}

void StreamTest::ReleaseStreams()
{
    // What the handlers work on may already be gone, while every stream still runs until its
    // turn comes: from now on messages are only kept.
    for (TestClient &client : m_clientStore) {
        client.handler = nullptr;
    }
    for (CUsbAudioStream *stream : m_streams) {
        // A stream's clients are dropped before the reference taken in BuildStream is released.
        DropClients(stream);
        static_cast<IUsbAudioStream *>(stream)->Release();
    }
    // Emptied so that a later call, as from TearDown after a test's own ReleaseStreams, does
    // nothing.
    m_streams.clear();
}

void StreamTest::TearDown()
{
    // The streams go before the device teardown beneath them.
    ReleaseStreams();
    UsbDeviceTest::TearDown();
}

std::vector<std::string> StreamTest::StreamRequests(UCHAR interfaceNumber)
{
    std::vector<std::string> requests;
    for (const usbsim::RequestRecord &r : Model().Log()) {
        const host::usb::SetupPacket &s = r.setup;
        char text[64];
        // 0x01 is a standard host-to-device request to an interface, matched on the interface
        // number. 0x22 is a class request to an endpoint, matched on type alone, so rate requests
        // appear whatever interface is asked for, printed with wIndex and the data bytes.
        if (s.bmRequestType == 0x01 && s.bRequest == USB_REQUEST_SET_INTERFACE && s.wIndex == interfaceNumber) {
            snprintf(text, sizeof(text), "alt %u", unsigned(s.wValue));
        } else if (s.bmRequestType == 0x22 && s.bRequest == USB_AUDIO_REQUEST_SET_CUR && s.wValue == 0x0100) {
            int n = snprintf(text, sizeof(text), "rate %02X", unsigned(s.wIndex));
            for (uint8_t b : r.out) {
                n += snprintf(text + n, sizeof(text) - n, " %02X", b);
            }
        } else {
            continue;
        }
        requests.push_back(text);
    }
    return requests;
}

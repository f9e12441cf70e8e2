//
// AsioTestDevice.cpp
//
#include "AsioTestDevice.h"

#include "config/BuildConfig.h"
#include "driver/DeviceInterfaces.h"
#include "model/AudioHal.h"
#include "model/StreamEngine.h"
#include "usb/device/AdapterCommon.h"
#include "usb/device/AsioStreamEntry.h"
#include "usb/stream/UsbAudioStream.h"
#include "util/PoolTag.h"

#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/Fixtures.h"

#include <host/Io.h>

#include <utility>

namespace {

// Pool tag for the CListedFunction that ParseConfiguration allocates, kept apart from the tags of
// the adapter, stream and engine blocks.
constexpr ULONG kFunctionTag = POOL_TAG('T', 'F', 'u', 'n');

// Set by SetAsioEngines before each session starts; ParseConfiguration copies it into the function
// it builds, so a later change does not reach an adapter already configured.
std::vector<AsioEngineSetup> g_engines;
// Every DeviceState that any CListedFunction receives, in arrival order and across sessions;
// TakeFunctionPowerChanges hands it over and empties it.
std::vector<DEVICE_POWER_STATE> g_functionPower;

// A stream engine that only carries its direction, name and formats: it installs nothing.
class CListedEngine : public CStreamEngine {
public:
    CListedEngine() : CStreamEngine(nullptr, 0) {}
    // Each override returns success without acting, so callers that install, wire or remove this
    // engine see success while nothing is created.
    STDMETHODIMP_(NTSTATUS) SetMiniportCreate(PFNCREATEWAVEMINIPORT, REFCLSID) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN, PUNKNOWN) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Install(PDEVICE_OBJECT, PIRP, PUNKNOWN) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) override { return STATUS_SUCCESS; }
};

// A USB stream of the simulated device that, like the listed engines, installs nothing.
template <class S>
class CListedStream : public S {
public:
    // interfaceNumber comes from AsioEngineSetup::usbInterface, so it must name an AudioStreaming
    // interface of the fixture, such as 1 or 2 on DuplexDevice; the other base arguments are
    // passed as they stand.
    explicit CListedStream(ULONG interfaceNumber) : S(nullptr, interfaceNumber, 1) {}
    STDMETHODIMP_(NTSTATUS) SetMiniportCreate(PFNCREATEWAVEMINIPORT, REFCLSID) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN, PUNKNOWN) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Install(PDEVICE_OBJECT, PIRP, PUNKNOWN) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) override { return STATUS_SUCCESS; }
};

// An audio function whose engines come from an AsioEngineSetup list rather than from parsed
// descriptors: PrepareDevice builds them, GetEngineInfo reports each setup's flags by index, and
// power changes are recorded before the base handles them.
class CListedFunction : public CAudioHal {
public:
    // Takes the list by value and moves it in, so each function keeps its own copy even when
    // g_engines is replaced later.
    CListedFunction(PUNKNOWN outer, std::vector<AsioEngineSetup> engines)
        : CAudioHal(outer), m_engines(std::move(engines))
    {
    }

    STDMETHODIMP_(NTSTATUS) GetEngineInfo(ULONG index, EngineInfo *info) override
    {
        // The index is checked against the setup list, not against the engines added;
        // PrepareDevice adds one engine per setup in list order, so the two line up after a
        // successful start.
        if (info == nullptr || index >= m_engines.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        // Zeroing first leaves every field but Flags at zero; for example index 0 of
        // TwoRenderOneCapture yields Flags ENGINE_INFO_FLAG_ASIO and nothing else.
        RtlZeroMemory(info, sizeof(*info));
        info->Flags = m_engines[index].flags;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override
    {
        // Recorded before and regardless of what the base does with the state, so states the base
        // ignores still show up in TakeFunctionPowerChanges.
        g_functionPower.push_back(NewState.DeviceState);
        CAudioHal::PowerChangeState(NewState);
    }

    STDMETHODIMP_(NTSTATUS) PrepareDevice() override
    {
        // Setups are handled in list order, so engine indexes match setup indexes; the first
        // failure returns at once, with the earlier engines already added.
        for (const AsioEngineSetup &setup : m_engines) {
            // A non-negative usbInterface builds a real USB stream on the simulated device; the
            // default -1 builds a listed engine that only carries formats.
            if (setup.usbInterface >= 0) {
                NTSTATUS status = AddUsbStream(setup);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                continue;
            }
            // The pool-based operator new returns null on a failed allocation rather than
            // throwing, hence the check below.
            auto *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CListedEngine();
            if (engine == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // This local reference keeps the engine alive through Init and AddFormat; the Release
            // below drops it on both paths, leaving the engine to whatever reference AddEngine
            // holds.
            engine->AddRef();
            // Direction 1 for capture, 0 for render.
            NTSTATUS status = engine->Init(setup.capture ? 1 : 0);
            // Formats are added in list order and the loop stops at the first failure, which then
            // skips AddEngine.
            for (size_t i = 0; NT_SUCCESS(status) && i < setup.formats.size(); i++) {
                status = engine->AddFormat(&setup.formats[i]);
            }
            if (NT_SUCCESS(status)) {
                status = AddEngine(engine);
            }
            engine->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

private:
    // Built as the AudioStreaming parser builds a stream: initialised on the adapter, one format
    // per alternate setting, its buffers.
    NTSTATUS AddUsbStream(const AsioEngineSetup &setup)
    {
        // The concrete class follows setup.capture: a class 1.0 capture or render stream, wrapped
        // so its install steps do nothing.
        CUsbAudioStream *stream;
        ULONG number = ULONG(setup.usbInterface);
        if (setup.capture) {
            stream = new (NonPagedPoolNx, USB_STREAM_TAG) CListedStream<CUac1CaptureStream>(number);
        } else {
            stream = new (NonPagedPoolNx, USB_STREAM_TAG) CListedStream<CUac1RenderStream>(number);
        }
        if (stream == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        stream->AddRef();
        // GetOuterUnknown is this function's outer unknown, which is the adapter, since
        // ParseConfiguration aggregates the function under it.
        NTSTATUS status = stream->InitializeStream(setup.capture ? 1 : 0, GetOuterUnknown());
        for (size_t i = 0; NT_SUCCESS(status) && i < setup.formats.size(); i++) {
            // formats[i] is paired with alternates[i], so alternates must be at least as long as
            // formats; DuplexStreams, for instance, maps both 32/32 and 32/24 to alternate 3.
            status = stream->AddStreamFormat(&setup.formats[i], setup.alternates[i]);
        }
        if (NT_SUCCESS(status)) {
            // Runs only after every format was added; any failure skips the remaining steps and
            // the stream is released without being listed.
            status = stream->AllocateBuffers();
        }
        if (NT_SUCCESS(status)) {
            // Passed as its CStreamEngine base, the same pointer type the listed engines use.
            status = AddEngine(static_cast<CStreamEngine *>(stream));
        }
        stream->Release();
        return status;
    }

    std::vector<AsioEngineSetup> m_engines;
};

// An adapter whose configuration step builds a CListedFunction from g_engines instead of parsing
// the device, then takes the function's interfaces.
class CListedAdapter : public CAdapterCommon {
public:
    CListedAdapter() : CAdapterCommon(nullptr) {}

    STDMETHODIMP_(NTSTATUS) ParseConfiguration() override
    {
        // g_engines is copied at this moment, so the engines are those set before the session ran.
        auto *function = new (NonPagedPoolNx, kFunctionTag) CListedFunction(GetOuterUnknown(), g_engines);
        if (function == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The function's non-delegating unknown is kept, so QueryInterface through
        // m_FunctionUnknown reaches the function itself rather than delegating to the adapter.
        m_FunctionUnknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
        m_FunctionUnknown->AddRef();
        // Aggregated: each interface taken from it holds this object, and is given back at once.
        m_FunctionUnknown->QueryInterface(IID_IAudioFunction, (PVOID *)&m_FunctionAudio);
        // Without this Release the adapter would hold a reference to itself through its cached
        // interface and its count would never reach zero.
        Release();
        // The power interface taken the same way; PowerChangeState on the function records into
        // g_functionPower before the base handles it.
        m_FunctionUnknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID *)&m_FunctionPower);
        Release();
        return STATUS_SUCCESS;
    }
};

} // namespace

// The driver's start routine creates this adapter in these tests.
NTSTATUS NewAdapterCommon(PAUDIOFUNCTION *adapterCommon)
{
    *adapterCommon = nullptr;
    // The output was cleared above, so a failed allocation leaves the caller with a null pointer.
    auto *adapter = new (NonPagedPoolNx, ADAPTER_COMMON_TAG) CListedAdapter();
    if (adapter == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *adapterCommon = static_cast<PAUDIOFUNCTION>(adapter);
    (*adapterCommon)->AddRef();
    return STATUS_SUCCESS;
}

// Block align and byte rate are derived from the arguments: 2 channels, 48000 Hz, 24 bits give
// nBlockAlign 6 and nAvgBytesPerSec 288000.
WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT bits, USHORT validBits)
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = USHORT(channels * bits / 8);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    // cbSize counts only the extensible tail that follows WAVEFORMATEX.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // Zero means as many valid bits as the container; PcmFormat(2, 48000, 32, 24) gives 32-bit
    // containers carrying 24 valid bits.
    format.Samples.wValidBitsPerSample = validBits ? validBits : bits;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// Builds the PCM record and replaces only SubFormat.Data1, so size fields follow the packing:
// DsdFormat(2, 2822400 / 16, 16) is 176400 frames a second with a block align of 4.
WAVEFORMATEXTENSIBLE DsdFormat(USHORT channels, ULONG frameRate, USHORT bits)
{
    WAVEFORMATEXTENSIBLE format = PcmFormat(channels, frameRate, bits);
    format.SubFormat.Data1 = BuildConfig::DsdSubformatData1;
    return format;
}

std::vector<AsioEngineSetup> TwoRenderOneCapture()
{
    // The DSD entries run at 2822400 / 16 = 176400 and 5644800 / 16 = 352800 frames a second.
    std::vector<WAVEFORMATEXTENSIBLE> stereo = {PcmFormat(2, 44100, 16), PcmFormat(2, 48000, 16),
                                                PcmFormat(2, 44100, 24), PcmFormat(2, 48000, 24),
                                                // DSD 64 and 128, sixteen one-bit samples a frame
                                                DsdFormat(2, 2822400 / 16, 16), DsdFormat(2, 5644800 / 16, 16)};
    std::vector<WAVEFORMATEXTENSIBLE> surround = {PcmFormat(6, 44100, 16), PcmFormat(6, 48000, 16),
                                                  PcmFormat(6, 44100, 24), PcmFormat(6, 48000, 24),
                                                  DsdFormat(6, 2822400 / 16, 16), DsdFormat(6, 5644800 / 16, 16)};
    // usbInterface keeps its default -1 in all three, so each becomes a listed engine and no USB
    // stream is built.
    return {
        {false, ENGINE_INFO_FLAG_ASIO, stereo},
        {false, ENGINE_INFO_FLAG_ASIO, surround},
        {true, ENGINE_INFO_FLAG_ASIO, stereo},
    };
}

// Takes effect at the next ParseConfiguration, that is, the next session that starts.
void SetAsioEngines(std::vector<AsioEngineSetup> engines) { g_engines = std::move(engines); }

// std::exchange returns the recorded states and leaves the list empty for the next call.
std::vector<DEVICE_POWER_STATE> TakeFunctionPowerChanges() { return std::exchange(g_functionPower, {}); }

// Offset 15 of a USB device descriptor is iProduct; pointing it at string index 2 and storing the
// bytes there makes them the product string exactly as given, well-formed or not.
usbsim::Fixture WithProductDescriptor(const std::vector<uint8_t> &descriptor)
{
    usbsim::Fixture fixture = usbsim::fixtures::Uac1Headset();
    uint8_t index = 2;
    fixture.descriptors.device[15] = index;
    fixture.descriptors.strings[index] = descriptor;
    return fixture;
}

usbsim::Fixture WithProduct(const std::u16string &product)
{
    if (product.empty()) {
        usbsim::Fixture fixture = usbsim::fixtures::Uac1Headset();
        // An iProduct of 0 means the device has no product string.
        fixture.descriptors.device[15] = 0;
        return fixture;
    }
    // bLength counts the two header bytes plus two per UTF-16 unit: three characters give 8.
    std::vector<uint8_t> descriptor = {uint8_t(2 + 2 * product.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : product) {
        // Low byte first, as string descriptors are little-endian.
        descriptor.push_back(uint8_t(c));
        descriptor.push_back(uint8_t(c >> 8));
    }
    return WithProductDescriptor(descriptor);
}

host::SystemOptions AsioTest::Options()
{
    host::SystemOptions options = KernelTest::Options();
    // Only ASIO_BUFFER_TAG blocks come from special pool; the other options are the base test's.
    options.specialPoolTags = {ASIO_BUFFER_TAG};
    return options;
}

void AsioTest::TearDown()
{
    // The session ends before the base TearDown, so the device goes away while the kernel test
    // environment still exists.
    EndSession();
    KernelTest::TearDown();
}

NTSTATUS AsioTest::StartDevice(const std::vector<AsioEngineSetup> &engines, std::optional<usbsim::Fixture> fixture)
{
    // Both are kept so RestartDevice can rebuild the same device with the same engines.
    m_engines = engines;
    m_fixture = fixture ? *fixture : WithProduct(u"Tolvex Studio 4");
    // Must precede the session, because the adapter reads g_engines during configuration inside
    // Run.
    SetAsioEngines(engines);
    m_session = std::make_unique<usbaudio_sim::Session>(*m_fixture, DriverEntry);
    return m_session->Run();
}

NTSTATUS AsioTest::RestartDevice()
{
    // The same device plugged in again: its keys, and the Settings under them, are the same.
    m_session.reset();
    // Restores g_engines from this test's own copy, whatever was set since the first start.
    SetAsioEngines(m_engines);
    m_session = std::make_unique<usbaudio_sim::Session>(*m_fixture, DriverEntry);
    return m_session->Run();
}

void AsioTest::EndSession() { m_session.reset(); }

std::u16string AsioTest::AsioLink() const
{
    // Only the first enabled link is returned.
    std::vector<std::u16string> links = host::io::EnabledInterfaces(GUID_TXASIOPrivateInterface);
    return links.empty() ? std::u16string() : links[0];
}

AsioReply AsioCall(host::io::UserProcess &process, HANDLE file, ULONG code, const std::vector<uint8_t> &input,
                   ULONG outputLength)
{
    // The output is pre-filled so bytes the driver leaves untouched stay 0xEE, and status starts
    // as STATUS_PENDING until the call returns.
    AsioReply reply{STATUS_PENDING, 0, std::vector<uint8_t>(outputLength, 0xEE)};
    // An empty input and a zero output length are passed as null pointers with length 0.
    reply.status = process.DeviceIoControl(file, code, input.empty() ? nullptr : input.data(), ULONG(input.size()),
                                           outputLength ? reply.output.data() : nullptr, outputLength,
                                           &reply.information);
    return reply;
}

AsioReply AsioCall(host::io::UserProcess &process, HANDLE file, ULONG code, ULONG inputValue, ULONG outputLength)
{
    // The value goes as four little-endian bytes.
    return AsioCall(process, file, code, UlongBytes(inputValue), outputLength);
}

ULONG WordAt(const std::vector<uint8_t> &bytes, size_t index)
{
    ULONG value = 0;
    // Returns 0 when the word does not fit entirely: index 2 needs at least 12 bytes.
    if (bytes.size() >= (index + 1) * 4) {
        memcpy(&value, bytes.data() + index * 4, 4);
    }
    return value;
}

std::vector<uint8_t> UlongBytes(ULONG value)
{
    // Little-endian, lowest byte first.
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

usbsim::Fixture DuplexDevice(uint16_t productId)
{
    usbsim::ConfigBuilder c;
    // The control interface lists streaming interfaces 1 and 2 and holds a render pair of
    // terminals (1 and 3) and a capture pair (4 and 5).
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1, 2})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x0003)
        .Uac1OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 1)
        .Uac1InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 2, 0x0003)
        .Uac1OutputTerminal(5, USB_AUDIO_TERMINAL_USB_STREAMING, 4)
        .Interface(1, 0, 1, 2, 0);
    // Alternate n uses subframes[n - 1], so alternates 1 to 3 carry 2-, 3- and 4-byte subframes.
    const uint8_t subframes[] = {2, 3, 4};
    for (uint8_t alt = 1; alt <= 3; alt++) {
        uint8_t subframe = subframes[alt - 1];
        // The packet size leaves room for 49 stereo frames: a 3-byte subframe gives 2 * 3 * 49 =
        // 294 bytes, one frame above the 48 of each millisecond at 48 kHz.
        c.Interface(1, alt, 1, 2, 0)
            .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
            .Uac1FormatTypeI(2, subframe, uint8_t(8 * subframe), {48000})
            .AudioEndpoint(kDuplexRenderEndpoint, 0x09, uint16_t(2 * subframe * 49), 1)
            .Uac1CsEndpoint(0x01);
    }
    // Render alternate 4 has four 4-byte channels at 44.1 kHz, 16 bytes a frame; its 16 * 46 =
    // 736-byte packet holds 46 frames.
    c.Interface(1, 4, 1, 2, 0)
        .Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(4, 4, 32, {44100})
        .AudioEndpoint(kDuplexRenderEndpoint, 0x09, 16 * 46, 1)
        .Uac1CsEndpoint(0x01);
    // The capture interface mirrors render alternates 1 to 3 only, so capture has no alternate for
    // DSD.
    c.Interface(2, 0, 1, 2, 0);
    for (uint8_t alt = 1; alt <= 3; alt++) {
        uint8_t subframe = subframes[alt - 1];
        c.Interface(2, alt, 1, 2, 0)
            .Uac1AsGeneral(5, USB_AUDIO_FORMAT_TAG_PCM)
            .Uac1FormatTypeI(2, subframe, uint8_t(8 * subframe), {48000})
            .AudioEndpoint(kDuplexCaptureEndpoint, 0x05, uint16_t(2 * subframe * 49), 1)
            .Uac1CsEndpoint(0x01);
    }
    // The vendor id comes from BuildConfig and the product id is the one passed in.
    usbsim::DeviceDescriptors descriptors = usbsim::DeviceBuilder(BuildConfig::MakerVendorId, productId)
                                                .Manufacturer(u"Maker")
                                                .Product(u"Tolvex Studio 4")
                                                .Build(c);
    usbsim::Fixture fixture{"asio-duplex", descriptors, nullptr, {}, nullptr};
    // The configure hook answers the vendor request matched here, with any value and index 0, with
    // no data.
    fixture.configure = [](usbsim::SimUacDevice &device) {
        device.SetVendorReply(usbsim::ControlMatch{0x40, 0x07, std::nullopt, 0x0000}, {});
    };
    return fixture;
}

WAVEFORMATEXTENSIBLE AsioDsdFormat(USHORT channels, ULONG oneBitRate)
{
    // Containers of 64 one-bit samples at oneBitRate / 64: AsioDsdFormat(2, 2822400) is 44100
    // frames with a block align of 16, the size of a frame on render alternate 4.
    WAVEFORMATEXTENSIBLE format = PcmFormat(channels, oneBitRate / 64, 64);
    format.SubFormat.Data1 = BuildConfig::DsdSubformatData1;
    return format;
}

std::vector<AsioEngineSetup> DuplexStreams(bool withDsd)
{
    // Four PCM formats mapped to alternates 1, 2, 3 and 3; both 32-bit variants share alternate 3.
    std::vector<WAVEFORMATEXTENSIBLE> pcm = {PcmFormat(2, 48000, 16), PcmFormat(2, 48000, 24),
                                             PcmFormat(2, 48000, 32), PcmFormat(2, 48000, 32, 24)};
    std::vector<ULONG> alternates = {1, 2, 3, 3};
    // Render sits on interface 1 and capture on interface 2, both with the same format list.
    AsioEngineSetup render{false, ENGINE_INFO_FLAG_ASIO, pcm, 1, alternates};
    AsioEngineSetup capture{true, ENGINE_INFO_FLAG_ASIO, pcm, 2, alternates};
    if (withDsd) {
        // DSD is added to render only, on alternate 4.
        render.formats.push_back(AsioDsdFormat(2, 2822400));
        render.alternates.push_back(4);
    }
    return {render, capture};
}

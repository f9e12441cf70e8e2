//
// AsioTestDevice: the driver, loaded and started on a simulated device, whose adapter object
// aggregates an audio function with the stream engines a test chooses (their direction, EngineInfo
// flags and format lists). Everything else is the driver's own: its entry, its hooks, the adapter
// object with its ASIO interface, the device interfaces it enables.
//
#pragma once

#include <support/KernelTest.h>

#include "tools/Session.h"

#include <host/Time.h>
#include <host/Pool.h>

#include <ksmedia.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct AsioEngineSetup {
    bool capture = false;
    ULONG flags;                                 // EngineInfo Flags
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    // A USB stream on this AudioStreaming interface of the simulated device (-1: an engine that
    // only lists its formats); alternates[i] is the alternate setting of formats[i].
    int usbInterface = -1;
    std::vector<ULONG> alternates = {};
};

// A PCM format of the list.
WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT bits, USHORT validBits = 0);
// A DSD format: nSamplesPerSec is the one-bit rate's frame rate for the packing given by bits.
WAVEFORMATEXTENSIBLE DsdFormat(USHORT channels, ULONG frameRate, USHORT bits);

// Two render engines (2 and 6 PCM channels, 44.1/48 kHz, 16 and 24 bits; the first also DSD 64
// and 128 in 2 channels) and one capture engine of 2 channels, all offered to ASIO.
std::vector<AsioEngineSetup> TwoRenderOneCapture();

// A full-duplex class 1.0 device: render interface 1 and capture interface 2, each with two
// channels at 48 kHz in 16-bit (alternate 1), 24-bit (2) and 32-bit (3) subframes; render
// alternate 4 carries four 32-bit channels at 44.1 kHz, which a DSD stream of two 64-bit
// channels fills. Product id as given (a listed one gets the vendor start request).
usbsim::Fixture DuplexDevice(uint16_t productId = 0x1001);
constexpr UCHAR kDuplexRenderEndpoint = 0x01;
constexpr UCHAR kDuplexCaptureEndpoint = 0x82;
// The duplex device's 48 kHz 16-bit stereo format, and each (input, channel) pair of its two
// stereo pins.
const usbsim::StreamFormat kStereo16{48000, 4, 2, 2};
const std::vector<std::pair<ULONG, ULONG>> kAllChannels = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
// How long a test waits for the next period of a running stream.
constexpr host::Ticks kPeriodTimeout = host::Milliseconds(100);
// The tag of the device extension's blocks.
constexpr ULONG kDeviceTag = host::pool::Tag("USBd");
// A DSD format of the one-bit rate as ASIO registers it: 64-bit containers at rate / 64.
WAVEFORMATEXTENSIBLE AsioDsdFormat(USHORT channels, ULONG oneBitRate);
// The duplex device's USB streams, with the PCM formats of every alternate (16, 24/24, 32/32,
// 32/24) and, for render, the DSD format when asked.
std::vector<AsioEngineSetup> DuplexStreams(bool withDsd = false);

// The engines the next adapter the driver creates will have.
void SetAsioEngines(std::vector<AsioEngineSetup> engines);
// The power changes the adapters' audio functions received since the last call.
std::vector<DEVICE_POWER_STATE> TakeFunctionPowerChanges();

class AsioTest : public KernelTest {
protected:
    // The driver's ASIO buffers under special pool: the host maps them into its process.
    host::SystemOptions Options() override;
    void TearDown() override;

    // Loads the driver, plugs the device in and starts it. Returns the start's status.
    NTSTATUS StartDevice(const std::vector<AsioEngineSetup> &engines,
                         std::optional<usbsim::Fixture> fixture = std::nullopt);
    // Removes the device and starts it again (the registry stays).
    NTSTATUS RestartDevice();
    void EndSession();

    // The enabled ASIO interface link ("" when none).
    std::u16string AsioLink() const;

    std::unique_ptr<usbaudio_sim::Session> m_session;

private:
    std::vector<AsioEngineSetup> m_engines;
    std::optional<usbsim::Fixture> m_fixture;
};

// A fixture's device with the product string given (empty: none at all).
usbsim::Fixture WithProduct(const std::u16string &product);
// A fixture whose product string descriptor is the bytes given.
usbsim::Fixture WithProductDescriptor(const std::vector<uint8_t> &descriptor);

// A device control's outcome as the caller sees it.
struct AsioReply {
    NTSTATUS status;
    ULONG information;
    std::vector<uint8_t> output;  // the whole output buffer after the call
};

// Sends the code with `input` and an output buffer of `outputLength` bytes pre-filled with 0xEE.
AsioReply AsioCall(host::io::UserProcess &process, HANDLE file, ULONG code, const std::vector<uint8_t> &input,
                   ULONG outputLength);
AsioReply AsioCall(host::io::UserProcess &process, HANDLE file, ULONG code, ULONG inputValue, ULONG outputLength);
ULONG WordAt(const std::vector<uint8_t> &bytes, size_t index);
std::vector<uint8_t> UlongBytes(ULONG value);

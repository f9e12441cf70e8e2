//
// The owner's shared buffers: their sizes and start positions, the mapping into the owner's
// process and its end on every path, the refusals, the parked Stop, the vendor request, a host
// that scribbles on its headers, and allocation failures.
//
#include "AsioTestDevice.h"

#include "asio/AsioIoctl.h"
#include "asio/AsioPlan.h"
#include "config/BuildConfig.h"
#include "sim/asio/AsioHost.h"

#include <host/Clock.h>
#include <host/Pool.h>
#include <host/Registry.h>
#include <host/Threads.h>
#include <host/Verifier.h>

#include <functional>
#include <random>

namespace {

using usbaudio_sim::AsioHost;
using usbaudio_sim::AsioHostRing;
using usbaudio_sim::AsioPreferences;
using usbaudio_sim::AsioStreamRun;

// All mapped buffers are checked in whole pages of this size.
constexpr size_t kPage = 4096;

// The ring header is ten 4-byte fields in this order, so it takes 40 bytes. The ring data starts
// at base + 40, which the tests below use.
enum HeaderField { kActive, kIsInput, kChannels, kFirstChannel, kDataBytes, kRingPosition, kStartOffset,
                   kPeriodBytes, kClockFlag, kTransferCounter };

// Reads field number field at offset 4 * field. memcpy avoids assuming that ring.base is aligned
// for a ULONG.
ULONG Header(const AsioHostRing &ring, HeaderField field)
{
    ULONG value;
    memcpy(&value, ring.base + 4 * field, 4);
    return value;
}



class AsioBuffers : public AsioTest {
protected:
    // The default builds one render and one capture stream. With dsdOnly, the last engine of
    // DuplexStreams is dropped before the device starts.
    void StartDuplex(uint16_t productId = 0x1001, bool dsdOnly = false)
    {
        std::vector<AsioEngineSetup> engines = DuplexStreams(dsdOnly);
        if (dsdOnly) {
            engines.pop_back();
        }
        ASSERT_EQ(STATUS_SUCCESS, StartDevice(engines, DuplexDevice(productId)));
    }

    // A host that opened and negotiated 48 kHz PCM (or DSD 64).
    std::unique_ptr<AsioHost> NewHost(const std::string &name, bool is32Bit = false, bool dsd = false)
    {
        // For DSD the rate is 2822400 Hz (64 × 44100), and for PCM it is 48000 Hz. The negotiated
        // format is what the rings are sized by.
        auto host = std::make_unique<AsioHost>(name, is32Bit);
        EXPECT_EQ(STATUS_SUCCESS, host->Open());
        AsioPreferences preferences;
        preferences.formatKind = dsd ? ASIO_FORMAT_KIND_DSD : ASIO_FORMAT_KIND_PCM;
        preferences.sampleRate = dsd ? 2822400 : 48000;
        EXPECT_EQ(STATUS_SUCCESS, host->Negotiate(preferences));
        return host;
    }

    // Writing values under this key and calling RestartDevice is how the tests change the device's
    // committed settings.
    std::u16string SettingsPath() { return host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings"; }

    // The live count measures leaks. The total count only grows, so an unchanged total proves a
    // refusal allocated nothing.
    uint64_t LiveDeviceBlocks() { return host::pool::StatsOf(kDeviceTag).liveBlocks; }
    uint64_t DeviceAllocations() { return host::pool::StatsOf(kDeviceTag).totalBlocks; }
    uint64_t RenderBytes() { return m_session->Device().Sink(kDuplexRenderEndpoint).BytesReceived(); }
};

TEST_F(AsioBuffers, RingSizesAndTransferPlans)
{
    // A ring holds 40 ms. At 48000 Hz, 1920 frames × 2 channels × 2 bytes gives 7680 bytes, and
    // one millisecond is 48 frames, or 192 bytes.
    EXPECT_EQ(7680u, AsioRingBytes(ASIO_FORMAT_KIND_PCM, ASIO_ST_INT16_LSB, 48000, 2));
    EXPECT_EQ(28224u, AsioRingBytes(ASIO_FORMAT_KIND_DSD, ASIO_ST_INT16_LSB, 2822400, 2));
    // 40 ms of 44.1 kHz 24-bit stereo is 10584 bytes, whole frames.
    EXPECT_EQ(10584u, AsioRingBytes(ASIO_FORMAT_KIND_PCM, ASIO_ST_INT24_LSB, 44100, 2));
    // Sample type 33 cannot size a ring, so the result is 0, which the refusal tests rely on.
    EXPECT_EQ(0u, AsioRingBytes(ASIO_FORMAT_KIND_PCM, 33, 48000, 2));
    EXPECT_EQ(192u, AsioBytesPerMillisecond(ASIO_FORMAT_KIND_PCM, ASIO_ST_INT16_LSB, 48000, 2));
    EXPECT_EQ(704u, AsioBytesPerMillisecond(ASIO_FORMAT_KIND_DSD, 0, 2822400, 2));

    struct Case {
        ULONG kind, rate, frames;
        ULONG ms, transfers, inFlight;
    } cases[] = {
        {ASIO_FORMAT_KIND_PCM, 48000, 480, 2, 5, 4},     // L = 10
        {ASIO_FORMAT_KIND_PCM, 48000, 96, 1, 2, 2},      // L = 2
        {ASIO_FORMAT_KIND_PCM, 48000, 4800, 5, 5, 4},    // L = 100
        {ASIO_FORMAT_KIND_PCM, 48000, 768, 4, 4, 3},     // L = 16
        {ASIO_FORMAT_KIND_PCM, 48000, 10, 1, 2, 2},      // below one millisecond: the floor
        {ASIO_FORMAT_KIND_DSD, 2822400, 88, 1, 2, 2},    // k = 44
    };
    // For 480 frames, the plan moves 2 ms per transfer with 5 transfers, 4 of them in flight. A
    // buffer under one millisecond (10 frames) still gets 1 ms and 2 transfers.
    for (const Case &c : cases) {
        AsioTransferPlan plan;
        AsioComputePlan(c.kind, c.rate, c.frames, &plan);
        EXPECT_EQ(c.ms, plan.MillisecondsPerTransfer) << c.frames;
        EXPECT_EQ(c.transfers, plan.Transfers) << c.frames;
        EXPECT_EQ(c.inFlight, plan.TransfersInFlight) << c.frames;
    }
}

TEST_F(AsioBuffers, HeadersShowSizesPeriodsAndStartPositionsOnPagesOfTheirOwn)
{
    StartDuplex();
    struct Case {
        ULONG frames, periodBytes, position;
    } cases[] = {
        {480, 4 * 2 * 192, 0},
        {96, 2 * 192, 7680 - 192},
    };
    // The expected period bytes equal in-flight transfers × milliseconds per transfer × 192. For
    // 480 frames that is 4 × 2 × 192 = 1536, and for 96 frames 2 × 1 × 192 = 384. With 96 frames
    // the render start position lies 192 bytes (one millisecond) before the ring's end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        auto host = NewHost("asiohost.exe");
        ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, c.frames));
        ASSERT_EQ(2u, host->Rings().size());
        for (const AsioHostRing &ring : host->Rings()) {
            // Each ring header starts on its own page.
            EXPECT_EQ(0u, uintptr_t(ring.base) % kPage);
            EXPECT_EQ(7680u, Header(ring, kDataBytes));
            EXPECT_EQ(2u, Header(ring, kChannels));
            EXPECT_EQ(0u, Header(ring, kFirstChannel));
            EXPECT_EQ(1u, Header(ring, kActive));
            // The slack after the ring is the client's to see, and zero.
            for (size_t i = 40 + 7680; i < 2 * kPage; i++) {
                ASSERT_EQ(0, ring.base[i]) << i;
            }
        }
        const AsioHostRing &render = host->Rings()[0];
        const AsioHostRing &capture = host->Rings()[1];
        EXPECT_EQ(0u, Header(render, kIsInput));
        EXPECT_EQ(1u, Header(capture, kIsInput));
        // With both streams active, the capture ring carries the clock flag.
        EXPECT_EQ(1u, Header(capture, kClockFlag));
        EXPECT_EQ(0u, Header(render, kClockFlag));

        ASSERT_EQ(STATUS_SUCCESS, host->Start());
        EXPECT_EQ(c.periodBytes, Header(render, kPeriodBytes));
        EXPECT_EQ(c.position, Header(render, kStartOffset));
        // The period and start fields are filled only in the render header. The capture header
        // keeps zero in both.
        EXPECT_EQ(0u, Header(capture, kPeriodBytes));
        EXPECT_EQ(0u, Header(capture, kStartOffset));
        EXPECT_EQ(STATUS_SUCCESS, host->Stop());
        EXPECT_EQ(STATUS_SUCCESS, host->DisposeBuffers());
    }
}

TEST_F(AsioBuffers, OnlyTheStreamsOfTheRequestedChannelsRunAndTheLastCaptureKeepsTheClock)
{
    StartDuplex();
    auto host = NewHost("asiohost.exe");
    // The single entry selects stream 1, channel 1, so only the capture ring is active and the
    // render endpoint receives nothing.
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers({{1, 1}}, 480));
    EXPECT_EQ(0u, Header(host->Rings()[0], kActive));
    EXPECT_EQ(1u, Header(host->Rings()[1], kActive));
    EXPECT_EQ(1u, Header(host->Rings()[1], kClockFlag));
    ASSERT_EQ(STATUS_SUCCESS, host->Start());
    AsioStreamRun run = host->Stream(20, kPeriodTimeout, kStereo16, kStereo16);
    EXPECT_EQ(20u, run.counterSteps);
    EXPECT_EQ(0u, RenderBytes());
    EXPECT_EQ(0u, host->Rings()[1].captureMismatches);
    EXPECT_EQ(STATUS_SUCCESS, host->Stop());

    // Render only: the render stream keeps the clock.
    ASSERT_EQ(STATUS_SUCCESS, host->DisposeBuffers());
    // The pair {0, 0} selects render channel 0 alone, so the render ring takes the clock flag.
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers({{0, 0}}, 480));
    EXPECT_EQ(1u, Header(host->Rings()[0], kClockFlag));
    EXPECT_EQ(0u, Header(host->Rings()[1], kActive));
}

TEST_F(AsioBuffers, ADsdRingIdlesWith0x69)
{
    // With dsdOnly, only the render engine remains.
    StartDuplex(0x1001, true);
    auto host = NewHost("asiohost.exe", false, true);
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers({{0, 0}, {0, 1}}, 2048));
    const AsioHostRing &ring = host->Rings()[0];
    ASSERT_EQ(28224u, Header(ring, kDataBytes));
    auto idle = [&ring] {
        for (size_t i = 40; i < 40 + 28224; i++) {
            if (ring.base[i] != 0x69) {
                return false;
            }
        }
        // 40 + 28224 = 28264 bytes need seven pages (28672). Everything after the data must be
        // zero.
        for (size_t i = 40 + 28224; i < 7 * kPage; i++) {
            if (ring.base[i] != 0) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(idle());
    ASSERT_EQ(STATUS_SUCCESS, host->Start());
    host->Stream(10, kPeriodTimeout, {44100, 16, 4, 4}, {});
    EXPECT_FALSE(idle());
    // A stopped one-bit ring goes back to the idle pattern, not to zeros.
    ASSERT_EQ(STATUS_SUCCESS, host->Stop());
    EXPECT_TRUE(idle());
}

TEST_F(AsioBuffers, RefusedRequestsLeaveNothingAllocatedOrMapped)
{
    StartDuplex();
    // The baseline is taken before any host opens. The inner checks subtract the one block an open
    // client record adds.
    uint64_t live = LiveDeviceBlocks();
    {
        auto host = NewHost("asiohost.exe");
        // No entry names a channel of a stream: nothing is registered, everything is released.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, host->CreateBuffers({{0, 7}, {1, 2}}, 480));
        EXPECT_EQ(live, LiveDeviceBlocks() - 1);  // the client's record
        // One slot too few.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, host->CreateBuffers(kAllChannels, 480, 1));
        EXPECT_EQ(live, LiveDeviceBlocks() - 1);

        // One set of buffers per owner.
        ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 480));
        uint64_t allocations = DeviceAllocations();
        // The refusal happens before any allocation, because the device total stays the same.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, host->CreateBuffers(kAllChannels, 480));
        EXPECT_EQ(allocations, DeviceAllocations());
        // Another client is not the owner.
        auto other = NewHost("other.exe", true);
        // other opened the device but does not own the buffers, so it cannot create or dispose
        // them.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, other->CreateBuffers(kAllChannels, 480));
        EXPECT_EQ(STATUS_INVALID_PARAMETER, other->DisposeBuffers());
        EXPECT_EQ(STATUS_SUCCESS, host->DisposeBuffers());

        // The owner's own type differs from the committed one it would size the rings by.
        ULONG type = ASIO_ST_INT32_LSB;
        // The host's own type becomes 32-bit, while the committed 16-bit type still sizes the
        // rings, so the next request is refused.
        ASSERT_EQ(STATUS_SUCCESS, host->Control(IOCTL_ASIO_SET_SAMPLE_TYPE, &type, sizeof(type), 0));
        allocations = DeviceAllocations();
        EXPECT_EQ(STATUS_INVALID_PARAMETER, host->CreateBuffers(kAllChannels, 480));
        EXPECT_EQ(allocations, DeviceAllocations());
    }
    // Destroying the host frees its client record, which brings the count back to the baseline.
    EXPECT_EQ(live, LiveDeviceBlocks());

    // Stored values no PCM ring can be sized by: types 33 and 99, a rate of 500 Hz.
    struct Case {
        const char16_t *value;
        ULONG stored;
    } cases[] = {
        {u"ASIOMLDataBitDepth", 33},
        {u"ASIOMLDataBitDepth", 99},
        {u"ASIOMLSampleRate", 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // Each case stores a bad value and restarts the device, so the committed settings carry
        // it.
        host::registry::SetValue(SettingsPath(), c.value, REG_BINARY, UlongBytes(c.stored));
        ASSERT_EQ(STATUS_SUCCESS, RestartDevice());
        AsioHost host("asiohost.exe", false);
        ASSERT_EQ(STATUS_SUCCESS, host.Open());
        uint64_t allocations = DeviceAllocations();
        EXPECT_EQ(STATUS_INVALID_PARAMETER, host.CreateBuffers(kAllChannels, 480, 2));
        EXPECT_EQ(allocations, DeviceAllocations());
        host.Close();
        // The good value is written back, 48000 for the rate and 16-bit for the type, so the next
        // case changes only one setting.
        host::registry::SetValue(SettingsPath(), c.value, REG_BINARY,
                                 UlongBytes(c.stored == 500 ? 48000 : ASIO_ST_INT16_LSB));
    }
}

TEST_F(AsioBuffers, ARefusedRequestLeavesTheLockToTheNextThread)
{
    // The lock is a kernel mutex, recursive for its owner: only a request from another thread
    // shows one that a refusal left held (a thread that ends holding it is a finding too).
    StartDuplex();
    auto host = NewHost("asiohost.exe");
    auto other = NewHost("other.exe");
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 480));
    ULONG int32 = ASIO_ST_INT32_LSB;
    struct Case {
        const char *name;
        std::function<NTSTATUS()> refused;
    } const cases[] = {
        {"a second set of buffers", [&] { return host->CreateBuffers(kAllChannels, 480); }},
        {"a client that is not the owner", [&] { return other->CreateBuffers(kAllChannels, 480); }},
        {"a type the rings cannot be sized by",
         [&] {
             EXPECT_EQ(STATUS_SUCCESS, host->DisposeBuffers());
             EXPECT_EQ(STATUS_SUCCESS, host->Control(IOCTL_ASIO_SET_SAMPLE_TYPE, &int32, sizeof(int32), 0));
             return host->CreateBuffers(kAllChannels, 480);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NTSTATUS status = STATUS_SUCCESS;
        // Each request runs on a fresh thread that is joined. A held lock would then be seen by
        // the next thread instead of being re-entered by the same one.
        host::threads::Join(host::threads::Create("refused", [&] { status = c.refused(); }));
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        NTSTATUS next = STATUS_SUCCESS;
        // other is not the owner, so a free lock gives INVALID_PARAMETER at once. A leaked lock
        // would block this thread instead.
        host::threads::Join(host::threads::Create("next", [&] { next = other->DisposeBuffers(); }));
        EXPECT_EQ(next, STATUS_INVALID_PARAMETER);
    }
}

TEST_F(AsioBuffers, ARingOfWholePagesLeavesRoomForItsHeader)
{
    // An engine of eight 32-bit channels at 48 kHz on the render interface: 40 ms of them are
    // 61440 bytes, fifteen whole pages. A buffer of whole pages sits against its guard page: a
    // byte past it is a fault.
    ASSERT_EQ(STATUS_SUCCESS,
              StartDevice({{false, ENGINE_INFO_FLAG_ASIO, {PcmFormat(8, 48000, 32)}, 1, {3}}}, DuplexDevice()));
    // The committed type is set to 32-bit so that the host's own type, set below, matches it.
    host::registry::SetValue(SettingsPath(), u"ASIOMLDataBitDepth", REG_BINARY, UlongBytes(ASIO_ST_INT32_LSB));
    ASSERT_EQ(STATUS_SUCCESS, RestartDevice());

    auto host = NewHost("asiohost.exe");
    ULONG type = ASIO_ST_INT32_LSB;
    ASSERT_EQ(STATUS_SUCCESS, host->Control(IOCTL_ASIO_SET_SAMPLE_TYPE, &type, sizeof(type), 0));
    // Channels 0 to 7 of stream 0 form one ring.
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers({{0, 0}, {0, 7}}, 480));
    ASSERT_EQ(1u, host->Rings().size());
    const AsioHostRing &ring = host->Rings()[0];
    EXPECT_EQ(61440u, Header(ring, kDataBytes));
    EXPECT_EQ(8u, Header(ring, kChannels));
    // The ring's last byte and the slack after it are the client's to see.
    EXPECT_EQ(0, ring.base[40 + 61440 - 1]);
    for (size_t i = 40 + 61440; i < 16 * kPage; i++) {
        ASSERT_EQ(0, ring.base[i]) << i;
    }
    EXPECT_EQ(STATUS_SUCCESS, host->DisposeBuffers());
}

TEST_F(AsioBuffers, A32BitHostGetsLowAddressesInFourByteSlots)
{
    StartDuplex();
    constexpr ULONG kArrayTag = host::pool::Tag("adap");
    auto host = NewHost("wow64host.exe", true);
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 480));
    // A 32-bit caller gets its two ring addresses as 4-byte slots, which gives 8 bytes of output.
    EXPECT_EQ(8u, host->Transcript().back().information);
    ASSERT_EQ(2u, host->Addresses().size());
    for (uint64_t address : host->Addresses()) {
        EXPECT_NE(0u, address);
        EXPECT_LT(address, 1ull << 32);
    }
    // The address array is freed by the end of each call, whether the call succeeds or is refused.
    EXPECT_EQ(0u, host::pool::StatsOf(kArrayTag).liveBlocks);
    ASSERT_EQ(STATUS_SUCCESS, host->DisposeBuffers());
    EXPECT_EQ(STATUS_INVALID_PARAMETER, host->CreateBuffers({{0, 9}}, 480));
    EXPECT_EQ(0u, host::pool::StatsOf(kArrayTag).liveBlocks);
}

// Every way a running owner goes leaves no mapping, buffer or registration behind: the removal at
// the end of each case would wait forever for a client left on a stream, and the stand-in
// reports a mapping left at a process's exit.
TEST_F(AsioBuffers, MappingsAndRegistrationsEndWithTheOwnerWhateverItDoes)
{
    // Only the CloseHandle case uses a 32-bit host. Each ending starts a fresh device and ends it
    // with EndSession.
    enum Ending { Dispose, CloseHandle, ExitWithoutClosing };
    for (Ending ending : {Dispose, CloseHandle, ExitWithoutClosing}) {
        SCOPED_TRACE(int(ending));
        StartDuplex();
        uint64_t live = LiveDeviceBlocks();
        {
            auto host = NewHost("asiohost.exe", ending == CloseHandle);
            ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 480));
            ASSERT_EQ(STATUS_SUCCESS, host->Start());
            EXPECT_EQ(10u, host->Stream(10, kPeriodTimeout, kStereo16, kStereo16).periods);
            switch (ending) {
            case Dispose:
                // While running: the streams stop first.
                EXPECT_EQ(STATUS_SUCCESS, host->DisposeBuffers());
                // Dispose took away what Stop needs, so a later Stop is refused.
                EXPECT_EQ(STATUS_INVALID_PARAMETER, host->Stop());  // the event went with them
                break;
            case CloseHandle:
                host->Close();
                break;
            case ExitWithoutClosing:
                break;
            }
            if (ending != ExitWithoutClosing) {
                // After Dispose the host is still open, so its client record is one block above
                // the baseline. After Close it is gone.
                EXPECT_EQ(live, LiveDeviceBlocks() - (ending == Dispose ? 1 : 0));
                uint64_t bytes = RenderBytes();
                // Letting 50 ms pass with no new render bytes shows that the streams stopped with
                // their owner.
                host::clock::RunFor(host::Milliseconds(50));
                EXPECT_EQ(bytes, RenderBytes());
            }
        }
        EXPECT_EQ(live, LiveDeviceBlocks());
        EXPECT_TRUE(host::verifier::TakeFindings().empty());

        // The streams are free for the next owner.
        auto next = NewHost("next.exe");
        ASSERT_EQ(STATUS_SUCCESS, next->CreateBuffers(kAllChannels, 480));
        ASSERT_EQ(STATUS_SUCCESS, next->Start());
        EXPECT_EQ(10u, next->Stream(10, kPeriodTimeout, kStereo16, kStereo16).counterSteps);
        next.reset();
        EndSession();
    }
}

TEST_F(AsioBuffers, TheVendorRequestReachesOnlyListedDevices)
{
    // The first product ID is listed and 0x1001 is not, so exactly one iteration expects the
    // vendor requests.
    for (uint16_t productId : {BuildConfig::AsioVendorStartDevices[0].ProductId, uint16_t(0x1001)}) {
        SCOPED_TRACE(productId);
        StartDuplex(productId);
        m_session->Device().ClearLog();
        {
            auto host = NewHost("asiohost.exe");
            ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 480));
            ASSERT_EQ(STATUS_SUCCESS, host->Start());
            host->Stream(2, kPeriodTimeout, {}, {});
            ASSERT_EQ(STATUS_SUCCESS, host->Stop());
        }
        std::vector<uint16_t> values;
        for (const usbsim::RequestRecord &r : m_session->Device().Log()) {
            // bmRequestType 0x40 is a vendor request from host to device addressed to the device.
            // Only those with bRequest 0x07 are collected.
            if (r.setup.bmRequestType == 0x40 && r.setup.bRequest == 0x07) {
                EXPECT_EQ(0u, r.setup.wIndex);
                EXPECT_EQ(0u, r.setup.wLength);
                values.push_back(r.setup.wValue);
            }
        }
        bool listed = productId != 0x1001;
        std::vector<uint16_t> expected;
        if (listed) {
            // For a listed device, the values 1 and then 0 are sent between the start and the
            // stop.
            expected = {1, 0};
        }
        EXPECT_EQ(expected, values);
        EndSession();
    }
}

TEST_F(AsioBuffers, StopBelowD0WaitsForTheOwnerAloneAndEndsOnCancelExitOrRemoval)
{
    enum Ending { Cancel, ProcessExit, SurpriseRemoval };
    for (Ending ending : {Cancel, ProcessExit, SurpriseRemoval}) {
        SCOPED_TRACE(int(ending));
        StartDuplex();
        auto host = NewHost("asiohost.exe");
        auto other = NewHost("other.exe");
        ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 480));
        ASSERT_EQ(STATUS_SUCCESS, host->Start());
        // Below D0 the owner's Stop is held pending instead of completing.
        ASSERT_EQ(STATUS_SUCCESS, m_session->Pnp().SetDevicePower(m_session->Pdo(), PowerDeviceD2));

        auto parked = host->Process().DeviceIoControlAsync(host->File(), IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0);
        EXPECT_FALSE(parked->Done());
        // While a Stop is held, a second Stop from the owner and any Stop from another client are
        // refused, and the held one stays pending.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, host->Stop());
        EXPECT_EQ(STATUS_INVALID_PARAMETER, other->Stop());
        EXPECT_FALSE(parked->Done());

        switch (ending) {
        case Cancel:
            // Cancellation and process exit complete the held Stop with STATUS_CANCELLED. Surprise
            // removal completes it with STATUS_DEVICE_NOT_CONNECTED.
            parked->Cancel();
            EXPECT_EQ(STATUS_CANCELLED, parked->Wait());
            host.reset();
            break;
        case ProcessExit:
            host.reset();
            EXPECT_EQ(STATUS_CANCELLED, parked->Wait());
            break;
        case SurpriseRemoval:
            m_session->Pnp().SurpriseRemove(m_session->Pdo());
            EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, parked->Wait());
            host.reset();
            break;
        }
        other.reset();
        EXPECT_TRUE(host::verifier::TakeFindings().empty());
        EndSession();
    }
}

// A host that writes random values into every header field at random moments: the streams go
// on, nothing outside the buffers is touched, and once it stops the driver's writes bring the
// positions and counters back.
TEST_F(AsioBuffers, AScribblingHostConfusesOnlyItself)
{
    StartDuplex();
    auto host = NewHost("asiohost.exe");
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 96));
    ASSERT_EQ(STATUS_SUCCESS, host->Start());
    // The fixed seed makes the scribbling the same on every run.
    std::mt19937 random(30);
    // The chosen values sit at the edges of the header size (40), the ring size (7680) and the
    // signed and unsigned limits.
    const ULONG values[] = {0, 1, 2, 39, 40, 7679, 7680, 7681, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    ULONG streamed = 0;
    for (int step = 0; step < 300; step++) {
        for (AsioHostRing &ring : host->Rings()) {
            if (random() % 3 == 0) {
                ULONG value = random() % 2 ? values[random() % std::size(values)] : ULONG(random());
                // The field index is drawn from 0 to 9, so only the ten header fields are
                // overwritten, never the ring data.
                memcpy(ring.base + 4 * (random() % 10), &value, 4);
            }
        }
        streamed += host->Stream(1, kPeriodTimeout, kStereo16, kStereo16).periods;
    }
    // Every one of the 300 single-period runs completed, however the headers were scribbled on.
    EXPECT_EQ(300u, streamed);

    // The driver rewrites what it mirrors at every transfer.
    AsioStreamRun run = host->Stream(50, kPeriodTimeout, kStereo16, kStereo16);
    EXPECT_EQ(50u, run.periods);
    // At least 49 counter steps are expected in 50 periods.
    EXPECT_GE(run.counterSteps, 49u);
    for (const AsioHostRing &ring : host->Rings()) {
        EXPECT_LT(Header(ring, kRingPosition), 7680u);
    }
    EXPECT_EQ(STATUS_SUCCESS, host->Stop());
    EXPECT_EQ(STATUS_SUCCESS, host->DisposeBuffers());
}

// Each allocation the buffers take (their pages, MDLs, user mappings, the 32-bit caller's address
// array, the registrations on the streams) fails in turn.
TEST_F(AsioBuffers, AllocationFailuresAreReportedAndLeaveNothingBehind)
{
    StartDuplex();
    uint64_t live = LiveDeviceBlocks();
    // Each tag is failed at its first, second, third and later allocations until a run injects no
    // failure.
    for (const char *name : {"USBd", "Mdl ", "MmMp", "adap", "USBS"}) {
        std::string tag = name;
        // The four characters are packed first character in the lowest byte, the same order the
        // tag arguments follow.
        ULONG tagValue = ULONG(uint8_t(tag[0])) | ULONG(uint8_t(tag[1])) << 8 | ULONG(uint8_t(tag[2])) << 16 |
                         ULONG(uint8_t(tag[3])) << 24;
        for (uint64_t k = 1;; k++) {
            SCOPED_TRACE(tag + " " + std::to_string(k));
            NTSTATUS created, started, stopped, disposed;
            {
                // Odd k use a 32-bit host and even k a 64-bit one, so both address paths meet
                // failures.
                AsioHost host("asiohost.exe", k % 2 == 1);
                ASSERT_EQ(STATUS_SUCCESS, host.Open());
                AsioPreferences preferences;
                preferences.sampleRate = 48000;
                ASSERT_EQ(STATUS_SUCCESS, host.Negotiate(preferences));
                host::pool::FailNthOfTag(tagValue, k);
                created = host.CreateBuffers(kAllChannels, 480);
                started = host.Start();
                host.Stream(2, kPeriodTimeout, {}, {});
                stopped = host.Stop();
                disposed = host.DisposeBuffers();
            }
            // No injected failure means k passed the number of this tag's allocations in a run.
            // That run must succeed everywhere, and it ends the sweep for this tag.
            bool injected = host::pool::InjectedFailureCount() != 0;
            host::pool::ClearFailures();
            EXPECT_EQ(live, LiveDeviceBlocks());
            EXPECT_TRUE(host::verifier::TakeFindings().empty());
            if (!injected) {
                EXPECT_EQ(STATUS_SUCCESS, created);
                EXPECT_EQ(STATUS_SUCCESS, started);
                EXPECT_EQ(STATUS_SUCCESS, stopped);
                EXPECT_EQ(STATUS_SUCCESS, disposed);
                break;
            }
            // When a failure was injected, at least one of the four steps must report it.
            EXPECT_FALSE(NT_SUCCESS(created) && NT_SUCCESS(started) && NT_SUCCESS(stopped) && NT_SUCCESS(disposed));
            // Stops the sweep if a tag still fails at its fiftieth allocation.
            ASSERT_LT(k, 50u);
        }
    }
}

} // namespace

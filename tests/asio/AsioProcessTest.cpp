//
// The ASIO interface against other processes: a file's handle duplicated or inherited into a
// second process, the opener exiting while the file stays open there, a mapping that cannot be
// made, and more opens than one device serves.
//
#include "AsioTestDevice.h"

#include "asio/AsioClientRecord.h"
#include "asio/AsioIoctl.h"
#include "sim/asio/AsioHost.h"

#include <host/Clock.h>
#include <host/Pool.h>
#include <host/Verifier.h>

namespace {

using usbaudio_sim::AsioHost;
using usbaudio_sim::AsioPreferences;


enum class Sharing { Duplicated, Inherited };

class AsioProcesses : public AsioTest, public ::testing::WithParamInterface<Sharing> {
protected:
    void SetUp() override
    {
        AsioTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, StartDevice(DuplexStreams(), DuplexDevice()));
    }

    std::unique_ptr<AsioHost> NewHost(const std::string &name)
    {
        auto host = std::make_unique<AsioHost>(name, false);
        EXPECT_EQ(STATUS_SUCCESS, host->Open());
        AsioPreferences preferences;
        preferences.sampleRate = 48000;
        EXPECT_EQ(STATUS_SUCCESS, host->Negotiate(preferences));
        return host;
    }

    // A second process holding the opener's file, as the test's parameter shares it.
    std::unique_ptr<AsioHost> Sharer(AsioHost &opener)
    {
        auto sharer = std::make_unique<AsioHost>("sharer.exe", opener, GetParam() == Sharing::Inherited);
        EXPECT_NE(nullptr, sharer->File());
        return sharer;
    }

    uint64_t LiveDeviceBlocks() { return host::pool::StatsOf(kDeviceTag).liveBlocks; }
    uint64_t RenderBytes() { return m_session->Device().Sink(kDuplexRenderEndpoint).BytesReceived(); }
};

// Every control the second process sends is refused and changes nothing: it cannot take the
// buffers before the opener, nor dispose of, stop or restart the opener's, nor change a setting.
TEST_P(AsioProcesses, ControlsFromAnotherProcessAreRefusedAndChangeNothing)
{
    auto opener = NewHost("asiohost.exe");
    auto sharer = Sharer(*opener);
    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->CreateBuffers(kAllChannels, 480));
    ULONG rate = 44100;
    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->Control(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), 0));
    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->Control(IOCTL_ASIO_GET_OWNER_STATE, nullptr, 0, 4));

    // The opener still finds no owner, keeps its rate and takes the buffers itself.
    std::vector<uint8_t> reply;
    ASSERT_EQ(STATUS_SUCCESS, opener->Control(IOCTL_ASIO_GET_OWNER_STATE, nullptr, 0, 4, &reply));
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 0}), reply);
    ASSERT_EQ(STATUS_SUCCESS, opener->Control(IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, 4, &reply));
    EXPECT_EQ(std::vector<uint8_t>({0x80, 0xBB, 0, 0}), reply);
    ASSERT_EQ(STATUS_SUCCESS, opener->CreateBuffers(kAllChannels, 480));
    ASSERT_EQ(STATUS_SUCCESS, opener->Start());

    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->Control(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0, 0));
    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->Control(IOCTL_ASIO_STOP, nullptr, 0, 0));
    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->Control(IOCTL_ASIO_CLEAR_NOTIFY_EVENT, nullptr, 0, 0));
    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->Control(IOCTL_ASIO_GET_DRIVER_NAME, nullptr, 0, 64));
    EXPECT_EQ(STATUS_ACCESS_DENIED, sharer->Control(0x001DA048, nullptr, 0, 0));  // not assigned

    // The opener's streams run on, and its own requests end them.
    EXPECT_EQ(10u, opener->Stream(10, kPeriodTimeout, kStereo16, kStereo16).periods);
    EXPECT_EQ(STATUS_SUCCESS, opener->Stop());
    EXPECT_EQ(STATUS_SUCCESS, opener->DisposeBuffers());
    sharer.reset();
    opener.reset();
    EXPECT_TRUE(host::verifier::TakeFindings().empty());
}

// The opener exits while the second process keeps the file open: its buffers are unmapped in it
// before it is gone and its streams stop; the file's later cleanup and close find nothing left,
// and the next host gets the streams.
TEST_P(AsioProcesses, TheOpenersBuffersGoWhenItExitsFirst)
{
    uint64_t live = LiveDeviceBlocks();
    auto opener = NewHost("asiohost.exe");
    ASSERT_EQ(STATUS_SUCCESS, opener->CreateBuffers(kAllChannels, 480));
    ASSERT_EQ(STATUS_SUCCESS, opener->Start());
    EXPECT_EQ(10u, opener->Stream(10, kPeriodTimeout, kStereo16, kStereo16).periods);
    auto sharer = Sharer(*opener);

    opener.reset();
    EXPECT_TRUE(host::verifier::TakeFindings().empty());
    uint64_t bytes = RenderBytes();
    host::clock::RunFor(host::Milliseconds(50));
    EXPECT_EQ(bytes, RenderBytes());
    EXPECT_EQ(live + 1, LiveDeviceBlocks());  // the client record, until the file closes

    sharer.reset();
    EXPECT_EQ(live, LiveDeviceBlocks());
    EXPECT_TRUE(host::verifier::TakeFindings().empty());

    auto next = NewHost("next.exe");
    ASSERT_EQ(STATUS_SUCCESS, next->CreateBuffers(kAllChannels, 480));
    ASSERT_EQ(STATUS_SUCCESS, next->Start());
    EXPECT_EQ(10u, next->Stream(10, kPeriodTimeout, kStereo16, kStereo16).periods);
}

// The second process lets go of its handle first: the opener's buffers stay until its own
// handle closes, whose cleanup takes them.
TEST_P(AsioProcesses, TheSecondProcessLeavingFirstChangesNothing)
{
    auto opener = NewHost("asiohost.exe");
    ASSERT_EQ(STATUS_SUCCESS, opener->CreateBuffers(kAllChannels, 480));
    ASSERT_EQ(STATUS_SUCCESS, opener->Start());
    Sharer(*opener).reset();
    EXPECT_EQ(10u, opener->Stream(10, kPeriodTimeout, kStereo16, kStereo16).periods);
    opener->Close();
    uint64_t bytes = RenderBytes();
    host::clock::RunFor(host::Milliseconds(50));
    EXPECT_EQ(bytes, RenderBytes());
    opener.reset();
    EXPECT_TRUE(host::verifier::TakeFindings().empty());
}

INSTANTIATE_TEST_SUITE_P(Sharing, AsioProcesses, ::testing::Values(Sharing::Duplicated, Sharing::Inherited),
                         [](const ::testing::TestParamInfo<Sharing> &info) {
                             return info.param == Sharing::Duplicated ? std::string("Duplicated")
                                                                      : std::string("Inherited");
                         });

class AsioLimits : public AsioTest {};

// A mapping into the caller's process that cannot be made raises; the exception is the status,
// and nothing of the attempt is left.
TEST_F(AsioLimits, AMappingThatCannotBeMadeIsTheStatusAndLeavesNothing)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(DuplexStreams(), DuplexDevice()));
    auto host = std::make_unique<AsioHost>("asiohost.exe", false);
    ASSERT_EQ(STATUS_SUCCESS, host->Open());
    AsioPreferences preferences;
    preferences.sampleRate = 48000;
    ASSERT_EQ(STATUS_SUCCESS, host->Negotiate(preferences));
    uint64_t live = host::pool::StatsOf(kDeviceTag).liveBlocks;
    for (uint64_t nth : {1, 2}) {
        SCOPED_TRACE(nth);
        host::pool::FailNthOfTag(host::pool::Tag("MmMp"), nth);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, host->CreateBuffers(kAllChannels, 480));
        host::pool::ClearFailures();
        EXPECT_EQ(live, host::pool::StatsOf(kDeviceTag).liveBlocks);
        EXPECT_TRUE(host::verifier::TakeFindings().empty());
    }
    ASSERT_EQ(STATUS_SUCCESS, host->CreateBuffers(kAllChannels, 480));
    ASSERT_EQ(STATUS_SUCCESS, host->Start());
    EXPECT_EQ(5u, host->Stream(5, kPeriodTimeout, kStereo16, kStereo16).periods);
}

// One device serves a bounded number of clients: the open past them fails as a failed open
// does, the first client goes on working, and a close makes room again.
TEST_F(AsioLimits, TheOpenPastTheClientCapFailsAndTheFirstStillWorks)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(DuplexStreams(), DuplexDevice()));
    auto first = std::make_unique<AsioHost>("asiohost.exe", false);
    ASSERT_EQ(STATUS_SUCCESS, first->Open());
    host::io::UserProcess &process = first->Process();
    std::vector<HANDLE> more;
    for (ULONG open = 1; open < ASIO_MAX_CLIENTS; open++) {
        NTSTATUS status;
        HANDLE file = process.CreateFile(AsioLink(), GENERIC_READ | GENERIC_WRITE, &status);
        ASSERT_EQ(STATUS_SUCCESS, status) << open;
        more.push_back(file);
    }
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(nullptr, process.CreateFile(AsioLink(), GENERIC_READ | GENERIC_WRITE, &status));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);

    AsioPreferences preferences;
    preferences.sampleRate = 48000;
    ASSERT_EQ(STATUS_SUCCESS, first->Negotiate(preferences));
    ASSERT_EQ(STATUS_SUCCESS, first->CreateBuffers(kAllChannels, 480));
    ASSERT_EQ(STATUS_SUCCESS, first->Start());
    EXPECT_EQ(5u, first->Stream(5, kPeriodTimeout, kStereo16, kStereo16).periods);

    EXPECT_EQ(STATUS_SUCCESS, process.CloseHandle(more.back()));
    more.pop_back();
    HANDLE again = process.CreateFile(AsioLink(), GENERIC_READ | GENERIC_WRITE, &status);
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_NE(nullptr, again);
}

} // namespace

/*
 * Each Start opens a session on the fixture and creates one KS client. Filter caches that client's
 * handles by symbolic link and reopens a handle only when its filter was closed by removal.
 * TearDown drops the client before the session.
 */
#include "StartedDeviceTest.h"

#include <algorithm>

void StartedDeviceTest::TearDown()
{
    m_client.reset();
    m_session.reset();
    KernelTest::TearDown();
}

NTSTATUS StartedDeviceTest::Start(const usbsim::Fixture &fixture)
{
    m_client.reset();
    m_open.clear();
    m_session = std::make_unique<usbaudio_sim::Session>(fixture);
    NTSTATUS status = m_session->Run();
    m_client = std::make_unique<sim::ks::Client>();
    return status;
}

HANDLE StartedDeviceTest::Filter(const GUID &category, size_t index)
{
    std::vector<std::u16string> links = sim::ks::Client::Enumerate(category);
    if (links.empty()) {
        return nullptr;
    }
    // The index is clamped to the last link: index 3 with two links picks links[1].
    const std::u16string &link = links[std::min(index, links.size() - 1)];
    HANDLE &handle = m_open[link];
    if (handle == nullptr || m_client->ClosedByRemoval(handle)) {
        handle = m_client->Open(link);
    }
    return handle;
}

//
// TestAudioHal.h: CAudioHal with a scripted device start.
//
#pragma once

#include "model/AudioHal.h"
#include "util/PoolTag.h"

#include <functional>

#define TEST_AUDIOHAL_TAG POOL_TAG('T', 'H', 'a', 'l')

// A CAudioHal whose PrepareDevice runs the test's m_Prepare callback and counts each call; with no
// callback set it succeeds.
class TestAudioHal : public CAudioHal
{
public:
    TestAudioHal(PUNKNOWN UnknownOuter) : CAudioHal(UnknownOuter) {}

    static TestAudioHal *Create()
    {
        // Returns NULL when the tagged pool allocation fails; otherwise a reference is added
        // before the pointer is handed back, and the caller releases it.
        TestAudioHal *hal = new (NonPagedPoolNx, TEST_AUDIOHAL_TAG) TestAudioHal(NULL);
        if (hal) {
            hal->AddRef();
        }
        return hal;
    }

    STDMETHODIMP_(NTSTATUS) PrepareDevice() override
    {
        m_PrepareCalls++;
        return m_Prepare ? m_Prepare(this) : STATUS_SUCCESS;
    }

    NTSTATUS InitWithDevice()
    {
        return Init(NULL, (PDEVICE_OBJECT)0x1000, (PDEVICE_OBJECT)0x2000, (PDEVICE_OBJECT)0x3000);
    }

    void SetDefaultEngineInfo(const EngineInfo &Info) { m_DefaultEngineInfo = Info; }
    ULONG PowerState() const { return m_PowerState; }

    std::function<NTSTATUS(TestAudioHal *)> m_Prepare;
    // Counts every PrepareDevice call, including failing ones.
    ULONG m_PrepareCalls = 0;
};

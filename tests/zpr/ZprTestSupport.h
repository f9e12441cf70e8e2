//
// What the ZPR engine's tests share: a kernel fixture with the signal library's memory installed,
// seeded noise, and pool objects held by unique pointers.
//
#pragma once

#include "dsp/IppMemory.h"
#include "dsp/WideState.h"
#include "support/KernelTest.h"
#include "support/SeededNoise.h"

#include <host/Pool.h>

#include <memory>
#include <vector>

class ZprTest : public KernelTest
{
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        IppMemoryInstall();
        m_WideState.reset(new CDspWideState());
    }

    void TearDown() override
    {
        m_WideState.reset();
        KernelTest::TearDown();
    }

    static uint64_t LiveBlocksOf(const char (&tag)[5]) { return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks; }

private:
    // The engine's code runs inside the processing chain's save of the wide register state.
    std::unique_ptr<CDspWideState> m_WideState;
};

// Pool objects of the engine are deleted through their own operator delete.
template <class T>
struct PoolDelete {
    void operator()(T* p) const { delete p; }
};
template <class T>
using PoolPtr = std::unique_ptr<T, PoolDelete<T>>;

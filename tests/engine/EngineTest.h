//
// The fixture of the stream engine's tests: a fresh simulated system per test, and the few
// things the tests do to it (run at DISPATCH_LEVEL, fail an allocation, read the debug output,
// act later from another thread).
//
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/KernelTest.h"
#include <host/Clock.h>
#include <host/Debug.h>
#include <host/Pool.h>
#include <host/Threads.h>

#include "EngineFakes.h"

class EngineTest : public KernelTest
{
protected:
    std::vector<PKTHREAD> m_Threads;

    void TearDown() override
    {
        for (PKTHREAD thread : m_Threads) {
            host::threads::Join(thread);
        }
        m_Threads.clear();
        KernelTest::TearDown();
    }

    // The chain runs at DISPATCH_LEVEL, as the stream's completion routines call it.
    static NTSTATUS ProcessAtDispatch(CStreamEngine *Engine, PVOID Buffer, ULONG Bytes)
    {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        NTSTATUS status = Engine->ProcessBuffer(Buffer, Bytes);
        KeLowerIrql(oldIrql);
        return status;
    }

    static void FailNextListNodeAllocation() { host::pool::FailNthOfTag(host::pool::Tag("Lis\0"), 1); }
    static void FailNextEngineAllocation() { host::pool::FailNthOfTag(host::pool::Tag("Stre"), 1); }

    static void ClearDebugOutput() { host::debug::ClearOutput(); }
    static std::string DebugText()
    {
        std::string text;
        for (const std::string &line : host::debug::Output()) {
            text += line;
        }
        return text;
    }

    static ULONGLONG VirtualTimeMs() { return (ULONGLONG)(host::clock::Now() / host::Milliseconds(1)); }

    // Runs Body on a simulated thread after Milliseconds of virtual time.
    void RunLater(ULONG Milliseconds, std::function<void()> Body)
    {
        m_Threads.push_back(host::threads::Create("later", [Milliseconds, Body]() {
            LARGE_INTEGER delay;
            delay.QuadPart = host::Relative(host::Milliseconds(Milliseconds));
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            Body();
        }));
    }
};

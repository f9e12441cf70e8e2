//
// MDLs of non-paged pool mapped into simulated user processes.
//
#include "support/KernelTest.h"

#include <host/Io.h>

namespace {

const ULONG kSharedTag = host::pool::Tag("Shrd");

class Mdl : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        host::pool::SetSpecialTags({kSharedTag});
        // 6000 bytes is more than one 4096-byte page, so the buffer and its MDL span at least two
        // pages, and the tests reach both ends of the buffer at offsets 0 and 5999.
        m_buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 6000, kSharedTag));
        ASSERT_NE(nullptr, m_buffer);
        m_mdl = IoAllocateMdl(m_buffer, 6000, FALSE, TRUE, nullptr);
        ASSERT_NE(nullptr, m_mdl);
        // Fills the MDL's page array straight from the resident pool buffer, with no
        // probe-and-lock step; the user mappings made later read that array, so this must run
        // before MapInto.
        MmBuildMdlForNonPagedPool(m_mdl);
    }

    void TearDown() override
    {
        FreeBuffer();
        KernelTest::TearDown();
    }

    // The MDL is freed before the pool it describes. A null m_mdl marks both as already freed, so
    // a test that calls this early leaves TearDown nothing to release.
    void FreeBuffer()
    {
        if (m_mdl) {
            IoFreeMdl(m_mdl);
            ExFreePoolWithTag(m_buffer, kSharedTag);
            m_mdl = nullptr;
        }
    }

    PVOID MapInto(host::io::UserProcess &process)
    {
        // A user-mode mapping goes into the current process's address space, so the call runs
        // attached to the target process and then restores the earlier attachment. With the FALSE
        // bug-check argument, a failed mapping returns null.
        PEPROCESS previous = host::ob::AttachProcess(process.Process());
        PVOID user = MmMapLockedPagesSpecifyCache(m_mdl, UserMode, MmCached, nullptr, FALSE,
                                                  HighPagePriority | MdlMappingNoExecute);
        host::ob::AttachProcess(previous);
        return user;
    }

    void UnmapFrom(host::io::UserProcess &process, PVOID user)
    {
        // The unmap must also run in the process that holds the mapping; the death test below
        // shows the bug check that follows otherwise.
        PEPROCESS previous = host::ob::AttachProcess(process.Process());
        MmUnmapLockedPages(user, m_mdl);
        host::ob::AttachProcess(previous);
    }

    PUCHAR m_buffer = nullptr;
    PMDL m_mdl = nullptr;
};

class MdlDeathTest : public Mdl {};

TEST_F(Mdl, AUserMappingIsASecondViewOfTheSamePagesAtAnotherAddress)
{
    for (bool is32Bit : {false, true}) {
        SCOPED_TRACE(is32Bit ? "32-bit process" : "64-bit process");
        host::io::UserProcess process("client", is32Bit);
        // For an MDL built over nonpaged pool, the system address is the pool address itself.
        EXPECT_EQ(m_buffer, MmGetSystemAddressForMdlSafe(m_mdl, NormalPagePriority));
        auto *user = static_cast<PUCHAR>(MapInto(process));
        ASSERT_NE(nullptr, user);
        EXPECT_NE(m_buffer, user);
        if (is32Bit) {
            // In a 32-bit process the whole 6000-byte view must end below 4 GiB, not just its
            // first byte.
            EXPECT_LT((ULONG_PTR)user + 6000, 0x100000000ull);
        }
        // Writes through either view show up in the other, at both ends and in the middle, because
        // both addresses map the same physical pages.
        user[0] = 0x5A;
        user[5999] = 0xA5;
        EXPECT_EQ(0x5A, m_buffer[0]);
        EXPECT_EQ(0xA5, m_buffer[5999]);
        m_buffer[100] = 0x33;
        EXPECT_EQ(0x33, user[100]);
        UnmapFrom(process, user);
    }
}

TEST_F(Mdl, AProcessThatExitsWithAMappingIsReported)
{
    {
        host::io::UserProcess process("client", false);
        // The process exits with its mapping still in place. FreeBuffer then releases the MDL and
        // the pool before the findings are taken, and the test expects only one finding: the exit.
        ASSERT_NE(nullptr, MapInto(process));
    }
    FreeBuffer();
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_NE(std::string::npos, findings[0].text.find("exits with MDL")) << findings[0].text;
}

TEST_F(MdlDeathTest, MappingsMustBeRemovedInTheirProcessAndBeforeTheMdlIsFreed)
{
    auto wrongProcess = [this] {
        host::io::UserProcess owner("owner", false);
        host::io::UserProcess other("other", false);
        PVOID user = MapInto(owner);
        // The unmap runs attached to a process that never held this mapping.
        UnmapFrom(other, user);
    };
    EXPECT_DEATH(wrongProcess(), "PROCESS_HAS_LOCKED_PAGES: MmUnmapLockedPages of MDL .* outside the process");
    auto freeMapped = [this] {
        host::io::UserProcess owner("owner", false);
        MapInto(owner);
        // The MDL is freed while the owner process still holds its user mapping.
        IoFreeMdl(m_mdl);
    };
    EXPECT_DEATH(freeMapped(), "MDL_STILL_MAPPED");
}

} // namespace

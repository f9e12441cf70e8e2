//
// Mdl.cpp: memory descriptor lists of non-paged pool buffers and their mappings.
//
// The kernel mapping of a buffer built with MmBuildMdlForNonPagedPool is the buffer itself. A
// user-mode mapping is a second mapping of the same pages at another address in the calling
// process (below 4 GB for a 32-bit process), so that user and kernel addresses differ as they do
// on Windows; only blocks of special pool (their own pages) can be mapped. A mapping must be
// removed in the process that owns it, before the MDL is freed and before the process exits. A
// user mapping that cannot be made raises STATUS_INSUFFICIENT_RESOURCES (ExRaiseStatus).
//
#include "IoInternal.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Verifier.h>

#include <sys/mman.h>

#include <mutex>

namespace iomgr {
namespace {

const ULONG kMdlTag = 0x206C644D;      // "Mdl "
const ULONG kMappingTag = 0x704D6D4D;  // "MmMp": the failure-injection name of user mappings

struct Mapping {
    PMDL mdl;
    PEPROCESS process;
    void *alias;
    size_t length;
    PVOID userAddress;
};

std::mutex s_lock;
std::vector<Mapping> s_mappings;

// Maps `length` bytes of the shared pages at `pages` a second time; below 4 GB when asked.
void *Alias(void *pages, size_t length, bool below4GB)
{
    if (!below4GB) {
        void *alias = mremap(pages, 0, length, MREMAP_MAYMOVE);
        return alias == MAP_FAILED ? nullptr : alias;
    }
    void *reserve = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (reserve == MAP_FAILED) {
        return nullptr;
    }
    void *alias = mremap(pages, 0, length, MREMAP_MAYMOVE | MREMAP_FIXED, reserve);
    if (alias == MAP_FAILED) {
        munmap(reserve, length);
        return nullptr;
    }
    return alias;
}

} // namespace

void ProcessExiting(PEPROCESS process)
{
    std::vector<Mapping> left;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        for (auto it = s_mappings.begin(); it != s_mappings.end();) {
            if (it->process == process) {
                left.push_back(*it);
                it = s_mappings.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Mapping &m : left) {
        host::verifier::Report(host::verifier::kMisuse,
                               Format("process %s exits with MDL %p still mapped at %p",
                                      host::ob::ProcessName(process).c_str(), (void *)m.mdl, m.userAddress));
        munmap(m.alias, m.length);
        m.mdl->Process = nullptr;
    }
}

void ReportMappingLeaks()
{
    std::lock_guard<std::mutex> guard(s_lock);
    for (const Mapping &m : s_mappings) {
        host::verifier::Report(host::verifier::kMisuse,
                               Format("MDL %p is still mapped into a user process at %p", (void *)m.mdl,
                                      m.userAddress));
        munmap(m.alias, m.length);
    }
    s_mappings.clear();
}

} // namespace iomgr

using namespace iomgr;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoAllocateMdl", IO_CALLER);
    if (SecondaryBuffer || Irp) {
        BugCheck("NOT_SUPPORTED", "IoAllocateMdl chained to an IRP is not modelled", IO_CALLER);
    }
    auto mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag));
    if (!mdl) {
        return nullptr;
    }
    memset(mdl, 0, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    mdl->StartVa = (PVOID)((ULONG_PTR)VirtualAddress & ~(ULONG_PTR)0xFFF);
    mdl->ByteOffset = (ULONG)((ULONG_PTR)VirtualAddress & 0xFFF);
    mdl->ByteCount = Length;
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    if (Mdl->Process) {
        BugCheck("MDL_STILL_MAPPED", Format("IoFreeMdl of MDL %p, still mapped into a user process", (void *)Mdl),
                 IO_CALLER);
    }
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    host::pool::BlockInfo block;
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    if (!host::pool::FindBlock(address, &block) ||
        (PUCHAR)address + MemoryDescriptorList->ByteCount > (PUCHAR)block.base + block.size) {
        BugCheck("INVALID_MDL", Format("MmBuildMdlForNonPagedPool: %p..+%lu is not inside one pool block", address,
                                       (unsigned long)MemoryDescriptorList->ByteCount),
                 IO_CALLER);
    }
    MemoryDescriptorList->MappedSystemVa = address;
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority)
{
    if (AccessMode == KernelMode) {
        return MemoryDescriptorList->MappedSystemVa;
    }
    host::verifier::CheckIrql(APC_LEVEL, "MmMapLockedPagesSpecifyCache", IO_CALLER);
    PEPROCESS process = host::ob::CurrentProcess();
    if (process == host::ob::SystemProcess()) {
        BugCheck("INVALID_PROCESS_ATTACH_ATTEMPT",
                 "MmMapLockedPagesSpecifyCache(UserMode) called outside a user process", IO_CALLER);
    }
    if (!(MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) || MemoryDescriptorList->Process) {
        BugCheck("INVALID_MDL",
                 Format("MmMapLockedPagesSpecifyCache(UserMode) of MDL %p, which is not built or already mapped",
                        (void *)MemoryDescriptorList),
                 IO_CALLER);
    }
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    host::pool::BlockInfo block;
    if (!host::pool::FindBlock(address, &block) || !block.special) {
        BugCheck("STAND_IN_CONFIGURATION",
                 Format("a user mapping of %p needs a block of special pool (host::pool::SetSpecialTags)", address),
                 IO_CALLER);
    }
    // A user mapping that cannot be made raises, whatever BugCheckOnFailure says: the caller
    // guards the call with __try / __except.
    void *alias = host::pool::ShouldFail(kMappingTag)
                      ? nullptr
                      : Alias(block.pages, block.pagesLength, host::ob::Is32BitProcess(process));
    if (!alias) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    PVOID user = (PUCHAR)alias + block.pageOffset + ((PUCHAR)address - (PUCHAR)block.base);
    MemoryDescriptorList->Process = process;
    std::lock_guard<std::mutex> guard(s_lock);
    s_mappings.push_back(Mapping{MemoryDescriptorList, process, alias, block.pagesLength, user});
    return user;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    if (!MemoryDescriptorList->Process) {
        return;  // the kernel mapping of a non-paged pool buffer is the buffer itself
    }
    Mapping mapping;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        auto it = s_mappings.begin();
        while (it != s_mappings.end() && !(it->mdl == MemoryDescriptorList && it->userAddress == BaseAddress)) {
            ++it;
        }
        if (it == s_mappings.end()) {
            BugCheck("INVALID_MDL", Format("MmUnmapLockedPages(%p) of MDL %p: no such mapping", BaseAddress,
                                           (void *)MemoryDescriptorList),
                     IO_CALLER);
        }
        if (it->process != host::ob::CurrentProcess()) {
            BugCheck("PROCESS_HAS_LOCKED_PAGES",
                     Format("MmUnmapLockedPages of MDL %p outside the process it is mapped into (%s)",
                            (void *)MemoryDescriptorList, host::ob::ProcessName(it->process).c_str()),
                     IO_CALLER);
        }
        mapping = *it;
        s_mappings.erase(it);
    }
    munmap(mapping.alias, mapping.length);
    MemoryDescriptorList->Process = nullptr;
}

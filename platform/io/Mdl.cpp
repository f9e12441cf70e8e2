//
// Mdl.cpp: memory descriptor lists for non-paged pool buffers. Only the kernel mapping (the
// buffer's own address) is provided; mapping into a user process is not modelled yet and fails.
//
#include "IoInternal.h"

#include <host/Pool.h>
#include <host/Verifier.h>

namespace {

const ULONG kMdlTag = 0x206C644D;  // "Mdl "

} // namespace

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
        BugCheck("MDL_STILL_MAPPED", Format("IoFreeMdl of MDL %p still mapped into a process", (void *)Mdl),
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
    // User-mode mappings are not modelled.
    return nullptr;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
}

//
// StreamEngineClients.cpp
//
// The engine's client lists and processor lists. Everything here is non-paged: the lists are
// used at DISPATCH_LEVEL, under the list lock, except processor list A, which is filled while the
// engine is built and only read afterwards.
//

#include "model/StreamEngine.h"
#include "util/ReferencedList.h"

//
// Inserts a client in front of the first client of an equal or lower priority, so that the list
// stays ordered highest first and a newcomer goes ahead of its equals.
//
NTSTATUS CStreamEngine::InsertClientByPriority(CSimpleList *List, PCyclicClientRecord Client)
{
    if (!Client) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!List) {
        return STATUS_UNSUCCESSFUL;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);

    PSIMPLE_LIST_NODE position = List->GetHeadPosition();
    PSIMPLE_LIST_NODE node;
    PVOID data;
    PSIMPLE_LIST_NODE inserted = NULL;
    BOOLEAN placed = FALSE;
    for (node = position; List->GetNext(&position, &data); node = position) {
        if (((PCyclicClientRecord)data)->Priority <= Client->Priority) {
            inserted = List->InsertBefore(node, Client);
            placed = TRUE;
            break;
        }
    }
    if (!placed) {
        inserted = List->AddTail(Client);
    }

    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return inserted ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

//
// The first client whose registration handle is Handle, unlinked when Remove says so.
//
PCyclicClientRecord CStreamEngine::FindClient(CSimpleList *List, PVOID Handle, BOOLEAN Remove)
{
    if (!List) {
        return NULL;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);

    PCyclicClientRecord found = NULL;
    PSIMPLE_LIST_NODE position = List->GetHeadPosition();
    PSIMPLE_LIST_NODE node;
    PVOID data;
    for (node = position; List->GetNext(&position, &data); node = position) {
        if (((PCyclicClientRecord)data)->Registration == Handle) {
            found = (PCyclicClientRecord)data;
            if (Remove) {
                List->RemoveAt(node);
            }
            break;
        }
    }

    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return found;
}

PCyclicClientRecord CStreamEngine::PeekClient(CSimpleList *List)
{
    if (!List) {
        return NULL;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    PVOID data = NULL;
    List->PeekHead(&data);
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return (PCyclicClientRecord)data;
}

NTSTATUS CStreamEngine::AddRegisteredClient(PCyclicClientRecord Client)
{
    if (!Client) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_RegisteredClients) {
        return STATUS_UNSUCCESSFUL;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    PSIMPLE_LIST_NODE node = m_RegisteredClients->AddTail(Client);
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return node ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

PCyclicClientRecord CStreamEngine::FindRegisteredClient(PVOID Handle)
{
    return FindClient(m_RegisteredClients, Handle, FALSE);
}

PCyclicClientRecord CStreamEngine::RemoveRegisteredClient(PVOID Handle)
{
    return FindClient(m_RegisteredClients, Handle, TRUE);
}

NTSTATUS CStreamEngine::InsertAttachedClient(PCyclicClientRecord Client)
{
    return InsertClientByPriority(m_AttachedClients, Client);
}

PCyclicClientRecord CStreamEngine::FindAttachedClient(PVOID Handle)
{
    return FindClient(m_AttachedClients, Handle, FALSE);
}

PCyclicClientRecord CStreamEngine::PeekAttachedClient()
{
    return PeekClient(m_AttachedClients);
}

PCyclicClientRecord CStreamEngine::RemoveAttachedClient(PVOID Handle)
{
    return FindClient(m_AttachedClients, Handle, TRUE);
}

NTSTATUS CStreamEngine::InsertStartedClient(PCyclicClientRecord Client)
{
    return InsertClientByPriority(m_StartedClients, Client);
}

PCyclicClientRecord CStreamEngine::FindStartedClient(PVOID Handle)
{
    return FindClient(m_StartedClients, Handle, FALSE);
}

PCyclicClientRecord CStreamEngine::PeekStartedClient()
{
    return PeekClient(m_StartedClients);
}

PCyclicClientRecord CStreamEngine::RemoveStartedClient(PVOID Handle)
{
    return FindClient(m_StartedClients, Handle, TRUE);
}

//
// Processor list A: a processor is listed once, however often it is added (a terminal that is
// also a processor reaches this list through AddTerminal as well as through its builder).
//
NTSTATUS CStreamEngine::AddProcessor(PSTREAMPROCESSOR Processor)
{
    if (!Processor) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_ProcessorListA) {
        return STATUS_UNSUCCESSFUL;
    }

    PSIMPLE_LIST_NODE position = m_ProcessorListA->GetHeadPosition();
    PVOID data;
    while (m_ProcessorListA->GetNext(&position, &data)) {
        if (data == Processor) {
            return STATUS_SUCCESS;
        }
    }

    return AddReferencedTail(m_ProcessorListA, Processor);
}

NTSTATUS CStreamEngine::AddLockedProcessor(CSimpleList *List, PSTREAMPROCESSOR Processor)
{
    if (!Processor) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!List) {
        return STATUS_UNSUCCESSFUL;
    }

    Processor->AddRef();
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    PSIMPLE_LIST_NODE node = List->AddTail(Processor);
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    if (!node) {
        Processor->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

//
// Unlinks the processor under the lock; its reference is released once the lock is dropped.
//
NTSTATUS CStreamEngine::RemoveLockedProcessor(CSimpleList *List, PSTREAMPROCESSOR Processor)
{
    if (!List || !Processor) {
        return STATUS_UNSUCCESSFUL;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    BOOLEAN found = FALSE;
    PSIMPLE_LIST_NODE position = List->GetHeadPosition();
    PSIMPLE_LIST_NODE node;
    PVOID data;
    for (node = position; List->GetNext(&position, &data); node = position) {
        if (data == Processor) {
            List->RemoveAt(node);
            found = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&m_ListLock, oldIrql);

    if (!found) {
        return STATUS_UNSUCCESSFUL;
    }
    Processor->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AddProcessorB(PSTREAMPROCESSOR Processor)
{
    return AddLockedProcessor(m_ProcessorListB, Processor);
}

NTSTATUS CStreamEngine::AddProcessorC(PSTREAMPROCESSOR Processor)
{
    return AddLockedProcessor(m_ProcessorListC, Processor);
}

NTSTATUS CStreamEngine::RemoveProcessorB(PSTREAMPROCESSOR Processor)
{
    return RemoveLockedProcessor(m_ProcessorListB, Processor);
}

NTSTATUS CStreamEngine::RemoveProcessorC(PSTREAMPROCESSOR Processor)
{
    return RemoveLockedProcessor(m_ProcessorListC, Processor);
}

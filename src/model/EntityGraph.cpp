//
// EntityGraph.cpp: the cycle check, a depth-first walk that marks the items on its current path.
//

#include "model/EntityGraph.h"
#include "util/PoolTag.h"

#include <wdm.h>

#define ENTITY_GRAPH_TAG    POOL_TAG('E', 'G', 'r', 'f')

// Marks of the walk.
#define ITEM_UNSEEN         0
#define ITEM_ON_PATH        1
#define ITEM_DONE           2

NTSTATUS FindSourceCycle(_In_ ULONG Count, _In_ PFN_GRAPH_SOURCE_COUNT GetSourceCount,
                         _In_ PFN_GRAPH_SOURCE GetSource, _In_opt_ PVOID Context,
                         _Out_ PBOOLEAN Cyclic)
{
    PAGED_CODE();

    if (!Cyclic || !GetSourceCount || !GetSource) {
        return STATUS_INVALID_PARAMETER;
    }
    *Cyclic = FALSE;
    if (!Count) {
        return STATUS_SUCCESS;
    }
    if (Count > MAXULONG / (2 * sizeof(ULONG) + 1)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Per item: its mark; per level of the walk: the item and its next source. An item is on
    // the path at most once, so the path never grows beyond Count.
    SIZE_T size = SIZE_T(Count) * (2 * sizeof(ULONG) + 1);
    PULONG pathItem = PULONG(ExAllocatePoolWithTag(PagedPool, size, ENTITY_GRAPH_TAG));
    if (!pathItem) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pathItem, size);
    PULONG pathNext = pathItem + Count;
    PUCHAR marks = PUCHAR(pathNext + Count);

    for (ULONG root = 0; root < Count && !*Cyclic; root++) {
        if (marks[root] != ITEM_UNSEEN) {
            continue;
        }
        ULONG depth = 1;
        pathItem[0] = root;
        pathNext[0] = 0;
        marks[root] = ITEM_ON_PATH;

        while (depth && !*Cyclic) {
            ULONG item = pathItem[depth - 1];
            ULONG next = pathNext[depth - 1];
            if (next >= GetSourceCount(Context, item)) {
                marks[item] = ITEM_DONE;
                depth--;
                continue;
            }
            pathNext[depth - 1] = next + 1;

            LONG source = GetSource(Context, item, next);
            if (source < 0 || ULONG(source) >= Count || marks[source] == ITEM_DONE) {
                continue;
            }
            if (marks[source] == ITEM_ON_PATH) {
                *Cyclic = TRUE;
                continue;
            }
            marks[source] = ITEM_ON_PATH;
            pathItem[depth] = ULONG(source);
            pathNext[depth] = 0;
            depth++;
        }
    }

    ExFreePoolWithTag(pathItem, ENTITY_GRAPH_TAG);
    return STATUS_SUCCESS;
}

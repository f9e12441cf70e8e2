//
// EntityGraph.h: the cycle check of a signal graph.
//
// Parsers build the graph of an audio function from device descriptors, so it may be anything;
// the walks over it (selector binding, stream paths, the topology filter) rely on it having no
// cycle. The graph is given as items 0 .. Count - 1, each naming its sources by item index.
//
#pragma once

#include <ntdef.h>

// How many sources item Index has.
typedef ULONG (*PFN_GRAPH_SOURCE_COUNT)(_In_ PVOID Context, _In_ ULONG Index);
// The item index of source Source of item Index; -1 when it names no item.
typedef LONG (*PFN_GRAPH_SOURCE)(_In_ PVOID Context, _In_ ULONG Index, _In_ ULONG Source);

//
// *Cyclic is TRUE when following sources from some item leads back to that item. A source that
// names no item is not followed; an item reached along two paths is no cycle. PASSIVE_LEVEL;
// STATUS_INSUFFICIENT_RESOURCES without memory.
//
NTSTATUS FindSourceCycle(_In_ ULONG Count, _In_ PFN_GRAPH_SOURCE_COUNT GetSourceCount,
                         _In_ PFN_GRAPH_SOURCE GetSource, _In_opt_ PVOID Context,
                         _Out_ PBOOLEAN Cyclic);

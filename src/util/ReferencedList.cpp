//
// ReferencedList.cpp: a CSimpleList whose elements are objects it holds one reference to each.
//

#include "util/ReferencedList.h"

NTSTATUS AddReferencedTail(CSimpleList *List, PUNKNOWN Object)
{
    if (!List) {
        return STATUS_UNSUCCESSFUL;
    }

    Object->AddRef();
    if (!List->AddTail(Object)) {
        Object->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

VOID RemoveReferencedTail(CSimpleList *List, PUNKNOWN Object)
{
    PSIMPLE_LIST_NODE last = NULL;
    for (PSIMPLE_LIST_NODE at = List ? List->GetHeadPosition() : NULL; at; at = at->Next) {
        last = at;
    }
    if (last && last->Data == Object) {
        List->RemoveAt(last);
        Object->Release();
    }
}

VOID FreeReferencedList(CSimpleList **List)
{
    if (!*List) {
        return;
    }

    PVOID element;
    while ((*List)->RemoveHead(&element)) {
        PUNKNOWN(element)->Release();
    }
    delete *List;
    *List = NULL;
}

//
// ReferencedList.h: a CSimpleList whose elements are objects it holds one reference to each.
//
// The list itself never touches its elements; these two routines are the only places that take
// and give back the list's references, so that every owner of such a list does it the same way.
//
#pragma once

#include <punknown.h>
#include "util/SimpleList.h"

//
// Adds Object at the tail and takes a reference for the list. STATUS_UNSUCCESSFUL when there is
// no list; STATUS_INSUFFICIENT_RESOURCES, with no reference kept, when no node can be allocated.
//
NTSTATUS AddReferencedTail(CSimpleList *List, PUNKNOWN Object);

//
// Takes Object off the tail again and gives back the list's reference: the undoing of the
// AddReferencedTail just before. Nothing happens when Object is not the last element.
//
VOID RemoveReferencedTail(CSimpleList *List, PUNKNOWN Object);

//
// Releases the list's reference to every element, head first, frees the list and clears the
// owner's pointer. Nothing happens without a list.
//
VOID FreeReferencedList(CSimpleList **List);

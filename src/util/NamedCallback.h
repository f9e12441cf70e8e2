//
// NamedCallback.h: the executive callback objects through which the driver's objects tell their
// clients what happens, each named after the address of the object that owns it.
//
#pragma once

#include <wdm.h>

//
// Creates the callback object named by Format (one %p, given Owner) with several callbacks
// allowed. It is permanent, so that it keeps its name while registrations come and go; NULL on
// failure.
//
NTSTATUS CreateNamedCallback(_In_ PCWSTR Format, _In_ PVOID Owner, _Out_ PCALLBACK_OBJECT *Callback);

//
// Makes the object temporary, so that its name goes with this last reference, and drops it.
//
VOID DropNamedCallback(_Inout_ PCALLBACK_OBJECT *Callback);

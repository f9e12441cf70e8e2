//
// NamedCallback.cpp
//

#include "util/NamedCallback.h"

#define CALLBACK_NAME_CHARS 64

NTSTATUS CreateNamedCallback(PCWSTR Format, PVOID Owner, PCALLBACK_OBJECT *Callback)
{
    PAGED_CODE();

    WCHAR callbackName[CALLBACK_NAME_CHARS];
    _snwprintf(callbackName, CALLBACK_NAME_CHARS, Format, Owner);
    callbackName[CALLBACK_NAME_CHARS - 1] = UNICODE_NULL;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, callbackName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    NTSTATUS status = ExCreateCallback(Callback, &attributes, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        *Callback = NULL;
    }
    return status;
}

VOID DropNamedCallback(PCALLBACK_OBJECT *Callback)
{
    if (*Callback) {
        ObMakeTemporaryObject(*Callback);
        ObDereferenceObject(*Callback);
        *Callback = NULL;
    }
}

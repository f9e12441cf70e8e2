//
// nt/rtl.h: the kernel runtime library.
//
// Counted strings, intrusive lists, memory helpers, the C runtime's string and formatting
// routines with the Windows rules (16-bit WCHAR; in the wide functions %s is wide and %S narrow),
// DbgPrint, assertions and the operating-system version check.
//
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <string.h>

//
// Memory.
//
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))

EXTERN_C_START

// Number of leading bytes that are equal.
NTSYSAPI SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

EXTERN_C_END

//
// Assertions compile to nothing; the stand-in's own checks do not depend on them.
//
#define ASSERT(exp) ((void)0)
#define ASSERTMSG(msg, exp) ((void)0)
#define NT_ASSERT(exp) ((void)0)
#define NT_VERIFY(exp) ((void)(exp))
#define KdPrint(x) ((void)0)
#define KdPrintEx(x) ((void)0)
#define KdBreakPoint() ((void)0)

//
// Diagnostics. Every line is captured (host/Debug.h) so that tests can assert on it.
//
#define DPFLTR_IHVAUDIO_ID 90
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

EXTERN_C_START

NTSYSAPI ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
NTSYSAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI VOID DbgBreakPoint(VOID);

EXTERN_C_END

//
// Operating-system version.
//
#define NTDDI_WIN2K 0x05000000
#define NTDDI_WINXP 0x05010000
#define NTDDI_WS03 0x05020000
#define NTDDI_VISTA 0x06000000
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
#define NTDDI_WINBLUE 0x06030000
#define NTDDI_WIN10 0x0A000000

EXTERN_C_START

// TRUE when the running system is at least Version (an NTDDI_ value).
NTSYSAPI BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

EXTERN_C_END

//
// Doubly linked lists. Removal checks the neighbours' links and bug-checks on corruption.
//
EXTERN_C NTSYSAPI __attribute__((noreturn)) VOID RtlFailFast(ULONG Code);
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3

FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead)
{
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead)
{
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

FORCEINLINE VOID RtlpCheckListEntry(PLIST_ENTRY Entry)
{
    if (Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
}

FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    RtlpCheckListEntry(Entry);
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    RtlpCheckListEntry(Entry);
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    RtlpCheckListEntry(Entry);
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = ListHead->Blink;
    if (Blink->Flink != ListHead) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    if (Flink->Blink != ListHead) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

FORCEINLINE VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend)
{
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}

FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL) {
        ListHead->Next = FirstEntry->Next;
    }
    return FirstEntry;
}

FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

//
// Counted strings. Length and MaximumLength count bytes; Buffer need not be terminated.
//
EXTERN_C_START

NTSYSAPI VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
NTSYSAPI VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString);
NTSYSAPI VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSYSAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                      BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                       BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                        BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                         BOOLEAN AllocateDestinationString);
// Strings allocated by the runtime library are freed with these.
NTSYSAPI VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
// Conversions between UTF-16 and the ANSI code page (Windows-1252; unmappable characters
// become '?').
NTSYSAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString);
NTSYSAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSYSAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", upper-case, allocated from pool.
NTSYSAPI NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSYSAPI NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid);

EXTERN_C_END

#define RtlUnicodeStringToAnsiSize(s) RtlxUnicodeStringToAnsiSize(s)

//
// C runtime strings. The narrow ones come from the C library; the wide ones work on 16-bit WCHAR.
// Case folding is ASCII.
//
EXTERN_C_START

int _stricmp(const char *String1, const char *String2);
int _strnicmp(const char *String1, const char *String2, size_t Count);
char *_strupr(char *String);
char *_strlwr(char *String);

EXTERN_C_END

size_t wcslen(const WCHAR *String);
size_t wcsnlen(const WCHAR *String, size_t MaxCount);
int wcscmp(const WCHAR *String1, const WCHAR *String2);
int wcsncmp(const WCHAR *String1, const WCHAR *String2, size_t Count);
int _wcsicmp(const WCHAR *String1, const WCHAR *String2);
int _wcsnicmp(const WCHAR *String1, const WCHAR *String2, size_t Count);
WCHAR *wcscpy(WCHAR *Destination, const WCHAR *Source);
WCHAR *wcsncpy(WCHAR *Destination, const WCHAR *Source, size_t Count);
WCHAR *wcscat(WCHAR *Destination, const WCHAR *Source);
const WCHAR *wcschr(const WCHAR *String, WCHAR Character);
WCHAR *wcschr(WCHAR *String, WCHAR Character);
const WCHAR *wcsrchr(const WCHAR *String, WCHAR Character);
WCHAR *wcsrchr(WCHAR *String, WCHAR Character);
const WCHAR *wcsstr(const WCHAR *String, const WCHAR *SubString);
WCHAR *_wcsupr(WCHAR *String);
WCHAR *_wcslwr(WCHAR *String);

//
// Formatting with the Microsoft C runtime's rules:
//   - in the wide functions %s and %c take wide arguments and %S / %C narrow ones; in the narrow
//     functions the reverse; %ws / %wc are always wide, %hs / %hc always narrow;
//   - %p prints the pointer as 16 upper-case hexadecimal digits, without "0x";
//   - %Z prints a counted string (ANSI_STRING, or UNICODE_STRING with %wZ);
//   - the size prefixes h, l, ll, I64, I32, I, z are accepted (l is 32-bit);
//   - when the output does not fit in Count characters, Count characters are stored, nothing is
//     terminated and -1 is returned; when it fits exactly, it is not terminated either and its
//     length is returned.
//
EXTERN_C_START

int _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList);
int _snprintf(char *Buffer, size_t Count, const char *Format, ...);

EXTERN_C_END

int _vsnwprintf(WCHAR *Buffer, size_t Count, const WCHAR *Format, va_list ArgList);
int _snwprintf(WCHAR *Buffer, size_t Count, const WCHAR *Format, ...);

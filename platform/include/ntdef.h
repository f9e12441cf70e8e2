//
// ntdef.h: basic types of the Windows kernel with their x64 (LLP64) widths.
//
// LONG and ULONG are 32 bits wide, WCHAR is a 16-bit UTF-16 code unit. Wide string literals are
// written TEXT("...") so that they have the 16-bit element type on this platform too.
//
#pragma once

#include <stddef.h>
#include <stdarg.h>

//
// Calling conventions, annotations and compiler directives that carry no meaning here.
//
#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define FASTCALL
#define __stdcall
#define __cdecl
#define __fastcall
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
// The inline keyword lets header-defined functions, such as the list helpers, be included in many
// translation units without duplicate-symbol errors.
#define FORCEINLINE inline __attribute__((always_inline))
#define IN
#define OUT
#define OPTIONAL
// The cast to void evaluates P once and silences unused-parameter warnings.
#define UNREFERENCED_PARAMETER(P) ((void)(P))
// The stringized expression becomes the diagnostic, so a failing size check names itself.
#define C_ASSERT(e) static_assert(e, #e)

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_(x)
#define _In_reads_bytes_(x)
#define _Out_writes_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_bytes_opt_(x)
#define _Out_writes_opt_(x)
#define _Inout_updates_(x)
#define _Inout_updates_bytes_(x)
#define _Must_inspect_result_
#define _Use_decl_annotations_
#define _IRQL_requires_max_(x)
#define _IRQL_requires_(x)
#define _Function_class_(x)
#define _Dispatch_type_(x)
#define _Success_(x)

#ifdef __cplusplus
// C linkage makes the declared kernel names match their unmangled symbols; in C the block markers
// expand to nothing.
#define EXTERN_C extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

//
// Scalar types.
//
typedef void VOID, *PVOID;
typedef const void *PCVOID;
typedef char CHAR, *PCHAR, *PSTR, CCHAR;
typedef const char *PCSTR, *PCCH;
// BOOLEAN is an unsigned char, so any nonzero value tests as true but compares equal to TRUE only
// when it is 1.
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE, BOOLEAN, *PBOOLEAN;
typedef short SHORT, *PSHORT, CSHORT;
typedef unsigned short USHORT, *PUSHORT, WORD, *PWORD;
// LONG and ULONG are int rather than long, because long is 64 bits on LP64 hosts. The C_ASSERTs
// below pin both to 4 bytes.
typedef int LONG, *PLONG, INT, *PINT, BOOL;
typedef unsigned int ULONG, *PULONG, UINT, *PUINT, DWORD, *PDWORD;
typedef long long LONGLONG, *PLONGLONG, LONG64, *PLONG64, INT64;
typedef unsigned long long ULONGLONG, *PULONGLONG, ULONG64, *PULONG64, UINT64, DWORD64;
typedef signed char INT8;
typedef unsigned char UINT8;
typedef short INT16;
typedef unsigned short UINT16;
typedef int INT32;
typedef unsigned int UINT32, ULONG32;
// Pointer-sized integers are long long, so they are 8 bytes on both LLP64 and LP64 hosts.
typedef long long LONG_PTR, *PLONG_PTR, INT_PTR, SSIZE_T;
typedef unsigned long long ULONG_PTR, *PULONG_PTR, UINT_PTR, SIZE_T, *PSIZE_T, KAFFINITY;
typedef ULONG_PTR DWORD_PTR;
typedef float FLOAT, *PFLOAT;
typedef double DOUBLE;

// WCHAR is char16_t so that TEXT("x"), which expands to u"x", has exactly this element type. An
// L"..." literal has wchar_t elements, which are wider on many hosts and do not convert.
typedef char16_t WCHAR, *PWCHAR, *PWCH, *PWSTR, *LPWSTR;
typedef const char16_t *PCWCH, *PCWSTR, *LPCWSTR;
#define TEXT(s) u##s
#define UNICODE_NULL ((WCHAR)0)
#define ANSI_NULL ((CHAR)0)

typedef LONG NTSTATUS, *PNTSTATUS;
typedef void *HANDLE, **PHANDLE;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef ULONG LOGICAL;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;

C_ASSERT(sizeof(LONG) == 4);
C_ASSERT(sizeof(ULONG) == 4);
C_ASSERT(sizeof(WCHAR) == 2);
C_ASSERT(sizeof(ULONG_PTR) == 8);
C_ASSERT(sizeof(PVOID) == 8);

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL 0
#endif

#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffUL
#define MAXLONG 0x7fffffffL
#define MINLONG ((LONG)0x80000000)
#define MAXULONG_PTR (~(ULONG_PTR)0)

//
// Status values.
//
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits hold the severity: 0 success, 1 informational, 2 warning, 3 error. NT_SUCCESS
// is true for severities 0 and 1. For example, 0x80000005 >> 30 is 2, a warning, and since it is
// negative as a LONG, NT_SUCCESS is false.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

//
// Large integers.
//
typedef union _LARGE_INTEGER {
    // The anonymous struct and u name the same halves, so x.LowPart and x.u.LowPart are the same
    // storage. LowPart comes first, which matches little-endian order: a QuadPart of 0x100000002
    // has LowPart 2 and HighPart 1.
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

//
// Doubly and singly linked lists.
//
typedef struct _LIST_ENTRY {
    // Flink points to the next entry and Blink to the previous one. An empty list head points to
    // itself in both fields, as set up by InitializeListHead.
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

C_ASSERT(sizeof(LIST_ENTRY) == 16);

//
// Counted strings.
//
typedef struct _UNICODE_STRING {
    // Length and MaximumLength count bytes, not characters, and Length excludes any terminator:
    // TEXT("abc") has Length 6.
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING;
typedef const STRING *PCSTRING, *PCANSI_STRING;

C_ASSERT(sizeof(UNICODE_STRING) == 16);

// Only the array partial specialization is defined. Passing a pointer to RTL_CONSTANT_STRING
// therefore fails to compile instead of silently taking sizeof of a pointer.
template <class T> struct RtlStringElement;
template <class T, size_t N> struct RtlStringElement<const T (&)[N]> { typedef T Type; };
// For TEXT("abc"), sizeof(s) is 8, giving Length 6 and MaximumLength 8 (the terminator counted).
// The const_cast removes const from the literal only to fit the Buffer type; the buffer must not
// be written.
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), \
      const_cast<typename RtlStringElement<decltype(s) &>::Type *>(s) }

//
// Object attributes.
//
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L

// This always sets SecurityQualityOfService to NULL and Length to the structure size. Because p is
// evaluated several times, it must have no side effects.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

//
// Structure helpers.
//
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// The null pointer sits inside sizeof, which is not evaluated, so it is never dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type *)0)->field))
// This is correct only for real arrays; applied to a pointer, it divides 8 by the element size.
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
// Subtracts the field's offset from the field's address to recover the enclosing structure, for
// example from a LIST_ENTRY member back to its owning record.
#define CONTAINING_RECORD(address, type, field) \
    ((type *)((PCHAR)(address) - offsetof(type, field)))

#ifndef NOMINMAX
// Each argument may be evaluated twice, so arguments with side effects misbehave. Defining
// NOMINMAX removes both macros.
#define min(a, b) (((a) < (b)) ? (a) : (b))
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif

// The low byte comes from a and the high byte from b: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// HIWORD(0x12345678) is 0x1234 and LOWORD gives 0x5678. HIBYTE and LOBYTE split a word the same
// way at bit 8.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))

#include <guiddef.h>

//
// nt/ob.h: the object manager, executive callback objects, the registry and file access.
//
// Every kernel object is reference-counted and may be reached through handles: kernel handles
// (OBJ_KERNEL_HANDLE) are valid in every process, other handles only in the process that opened
// them. Kernel-mode callers are not access-checked.
//
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <nt/kernel.h>

//
// Object types and references.
//
typedef struct _OBJECT_TYPE *POBJECT_TYPE;

EXTERN_C_START

extern POBJECT_TYPE *PsThreadType;
// These are pointers to the type pointers, so callers pass the dereferenced value to the
// POBJECT_TYPE parameters below, for example *PsProcessType to ObReferenceObjectByHandle.
extern POBJECT_TYPE *PsProcessType;
extern POBJECT_TYPE *ExEventObjectType;
extern POBJECT_TYPE *ExSemaphoreObjectType;
extern POBJECT_TYPE *ExCallbackObjectType;
extern POBJECT_TYPE *CmKeyObjectType;
extern POBJECT_TYPE *IoFileObjectType;
extern POBJECT_TYPE *IoDeviceObjectType;
extern POBJECT_TYPE *IoDriverObjectType;

EXTERN_C_END

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    // The access the handle was opened with; for UserMode callers, DesiredAccess must be covered
    // by this mask or ObReferenceObjectByHandle returns STATUS_ACCESS_DENIED.
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

EXTERN_C_START

// Resolves Handle in the current process (or the kernel handle table) to a referenced object.
// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH, or for UserMode callers whose handle lacks
// DesiredAccess, STATUS_ACCESS_DENIED.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                               POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                               PVOID *Object,
                                               POBJECT_HANDLE_INFORMATION HandleInformation);
// Takes a further reference on an object the caller already holds a pointer to. Each successful
// reference, by handle or by pointer, must be balanced by one ObDereferenceObject, or the object's
// count never reaches zero and it is never freed.
NTKERNELAPI NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                                POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode);
// ObReferenceObject and ObDereferenceObject below expand to these two functions, so both spellings
// share one count.
NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID Object);
// Dropping the last reference of a temporary object ends its life, so the pointer must not be used
// after the call that may release it.
NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID Object);
// A permanent object survives its last reference until it is made temporary.
NTKERNELAPI VOID ObMakeTemporaryObject(PVOID Object);
// Gives a handle to an object the caller already references; the handle takes its own reference
// and is released with ZwClose. With OBJ_KERNEL_HANDLE in HandleAttributes, the handle is valid in
// every process.
NTKERNELAPI NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState,
                                           ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                           KPROCESSOR_MODE AccessMode, PHANDLE Handle);
// Closes the handles returned by ObOpenObjectByPointer, ZwCreateKey, ZwOpenKey and ZwCreateFile.
NTSYSAPI NTSTATUS ZwClose(HANDLE Handle);

EXTERN_C_END

#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()

//
// Executive callback objects: named objects ("\Callback\Name") on which components register
// callbacks and post notifications. Callbacks run synchronously, at the notifier's IRQL, in
// registration order. Once ExUnregisterCallback returns, no call of that registration runs.
//
typedef struct _CALLBACK_OBJECT *PCALLBACK_OBJECT;
// CallbackContext is the value given to ExRegisterCallback for this registration; Argument1 and
// Argument2 are passed through unchanged from ExNotifyCallback.
typedef VOID CALLBACK_FUNCTION(PVOID CallbackContext, PVOID Argument1, PVOID Argument2);
typedef CALLBACK_FUNCTION *PCALLBACK_FUNCTION;

EXTERN_C_START

NTKERNELAPI NTSTATUS ExCreateCallback(PCALLBACK_OBJECT *CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes,
                                      BOOLEAN Create, BOOLEAN AllowMultipleCallbacks);
// The returned value is the only handle to this registration and must be passed to
// ExUnregisterCallback before CallbackContext is freed or the callback's code goes away.
NTKERNELAPI PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                                     PVOID CallbackContext);
// No call of this registration runs after this returns, so its context may be freed right
// afterwards.
NTKERNELAPI VOID ExUnregisterCallback(PVOID CallbackRegistration);
// Returns only after every registered callback has run on the calling thread at the caller's IRQL.
// Callbacks must therefore be valid at any IRQL at which a notifier posts.
NTKERNELAPI VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2);

EXTERN_C_END

//
// I/O status.
//
typedef struct _IO_STATUS_BLOCK {
    // Status and Pointer share the same storage, so writing one overwrites the other.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // For ZwReadFile this is the number of bytes read (0 at the end of the file). For ZwCreateFile
    // it is one of the FILE_SUPERSEDED ... FILE_DOES_NOT_EXIST dispositions.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// The 8-byte union (it holds a pointer) plus the 8-byte ULONG_PTR gives 16 bytes, so Status sits
// in the low half of a pointer-sized slot.
C_ASSERT(sizeof(IO_STATUS_BLOCK) == 16);

typedef VOID IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE *PIO_APC_ROUTINE;

//
// Registry.
//
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// SYNCHRONIZE is masked out after the OR, so KEY_READ lacks it even when STANDARD_RIGHTS_READ
// includes it. The same holds for KEY_WRITE and KEY_ALL_ACCESS.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
// This equals KEY_READ, because KEY_READ already has SYNCHRONIZE cleared.
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
// This is the only mask here that contains KEY_CREATE_LINK; neither KEY_READ nor KEY_WRITE grants
// it.
#define KEY_ALL_ACCESS                                                                            \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |                 \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) & ~SYNCHRONIZE)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// REG_DWORD_LITTLE_ENDIAN is an alias with the same value as REG_DWORD, and
// REG_QWORD_LITTLE_ENDIAN likewise shares 11 with REG_QWORD.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// CreateOptions for ZwCreateKey and IRegistryKey::NewSubKey. Non-volatile is 0, so passing no
// options gives a non-volatile key.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
// Values returned through the Disposition argument of ZwCreateKey, telling whether the key was
// created or already existed.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// The numeric values follow the declaration order (KeyBasicInformation is 0), so entries must not
// be reordered or inserted. MaxKeyInfoClass is one past the last class.
typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
    KeyCachedInformation,
    KeyFlagsInformation,
    KeyVirtualizationInformation,
    KeyHandleTagsInformation,
    KeyTrustInformation,
    KeyLayerInformation,
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    // Declared with one element, but the name occupies NameLength bytes of UTF-16 after the fixed
    // header. The buffer needs FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + NameLength bytes; for
    // example, a five-character name needs 16 + 10 = 26 bytes.
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    // ClassOffset is a byte offset from the start of this structure to the class name, which is
    // ClassLength bytes long.
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    // The Max... fields are the largest subkey name, class, value name and value data among the
    // key's children. They let a caller size one buffer for a whole enumeration.
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
    KeyValueFullInformationAlign64,
    KeyValuePartialInformationAlign64,
    KeyValueLayerInformation,
    MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // DataOffset is counted in bytes from the start of this structure, so the data lies after the
    // variable-length Name rather than at a fixed position.
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // Data holds DataLength bytes. A buffer for a REG_DWORD needs
    // FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4 = 16 bytes.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// The size is 16 even though Data starts at 12. The one declared byte is padded out to the 4-byte
// alignment of the ULONG fields, which is why sizes are computed from FIELD_OFFSET rather than
// from sizeof.
C_ASSERT(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
C_ASSERT(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
C_ASSERT(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) == 16);

EXTERN_C_START

// Size queries: a buffer too small for the fixed-size header gives STATUS_BUFFER_TOO_SMALL, one that
// holds the fixed-size header but not the rest gives STATUS_BUFFER_OVERFLOW with the fixed-size header filled;
// ResultLength always receives the full size.
NTSYSAPI NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions,
                              PULONG Disposition);
// Unlike ZwCreateKey, this never creates the key and has no Disposition output.
NTSYSAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Calling this with Length 0 returns STATUS_BUFFER_TOO_SMALL with ResultLength set to the full
// size. Allocating that many bytes and calling again fills the whole structure.
NTSYSAPI NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                             ULONG Length, PULONG ResultLength);
// Index counts subkeys from 0; callers enumerate by incrementing it until the call stops
// succeeding.
NTSYSAPI NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                 PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                  KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                  PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                      KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                      PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
// DataSize is in bytes. For REG_SZ data, the usual convention is to include the terminating
// UNICODE_NULL in the count.
NTSYSAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// The handle stays open after the key is deleted and must still be closed with ZwClose.
NTSYSAPI NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSYSAPI NTSTATUS ZwFlushKey(HANDLE KeyHandle);

EXTERN_C_END

//
// Files. Only "\SystemRoot\..." names can be opened; the I/O is synchronous.
//
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_SHARE_VALID_FLAGS 0x00000007

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_NORMAL 0x00000080

#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

EXTERN_C_START

NTSYSAPI NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                               ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                               ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
// Reads at ByteOffset (the current position when NULL). At or after the end of the file:
// STATUS_END_OF_FILE with Information 0; a read that crosses the end is short.
NTSYSAPI NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                             PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                             PLARGE_INTEGER ByteOffset, PULONG Key);

EXTERN_C_END

//
// Entry points of the executive that are not implemented yet. Each returns a failure (or does
// nothing) until its real implementation replaces it.
//
#include <nt/kernel.h>
#include <nt/rtl.h>
#include <nt/ob.h>

// ExCreateCallback fails with STATUS_NOT_IMPLEMENTED and does not write *CallbackObject, so a
// caller must check the status before using that output.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT *CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create, BOOLEAN AllowMultipleCallbacks) { return STATUS_NOT_IMPLEMENTED; }
// This returns a null registration. ExUnregisterCallback below accepts any value, null included,
// and does nothing, so pairing the two calls has no effect.
PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction, PVOID CallbackContext) { return 0; }
VOID ExUnregisterCallback(PVOID CallbackRegistration) { }
// No function is called, because no registration is kept anywhere.
VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2) { }
// Every registry service here fails with STATUS_NOT_IMPLEMENTED and writes none of its outputs: no
// handle, disposition or result length. A caller only ever takes its failure path.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length, PULONG ResultLength) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length, PULONG ResultLength) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwDeleteKey(HANDLE KeyHandle) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwFlushKey(HANDLE KeyHandle) { return STATUS_NOT_IMPLEMENTED; }
// File creation and reading fail in the same way. IoStatusBlock is not filled, no event is
// signalled and no APC is queued, so the returned status is the only result a caller can rely on.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) { return STATUS_NOT_IMPLEMENTED; }


//
// Entry points of the executive that are not implemented yet. Each returns a failure (or does
// nothing) until its real implementation replaces it.
//
#include <nt/kernel.h>
#include <nt/rtl.h>
#include <nt/ob.h>

KIRQL KeGetCurrentIrql(VOID) { return 0; }
VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) { }
VOID KeLowerIrql(KIRQL NewIrql) { }
KIRQL KeRaiseIrqlToDpcLevel(VOID) { return 0; }
VOID KeCheckPagedCode(const char *Function, const char *File, int Line) { }
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { }
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) { return 0; }
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) { }
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) { }
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { }
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) { return 0; }
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return 0; }
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) { }
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) { }
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) { }
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) { }
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) { }
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) { return 0; }
LONG KeResetEvent(PRKEVENT Event) { return 0; }
VOID KeClearEvent(PRKEVENT Event) { }
LONG KeReadStateEvent(PRKEVENT Event) { return 0; }
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) { }
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) { return 0; }
LONG KeReadStateMutex(PRKMUTEX Mutex) { return 0; }
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) { }
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) { return 0; }
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) { return 0; }
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) { return STATUS_NOT_IMPLEMENTED; }
VOID KeInitializeTimer(PKTIMER Timer) { }
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) { }
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return 0; }
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) { return 0; }
BOOLEAN KeCancelTimer(PKTIMER Timer) { return 0; }
BOOLEAN KeReadStateTimer(PKTIMER Timer) { return 0; }
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) { }
VOID KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) { }
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) { return 0; }
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) { return 0; }
VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { }
VOID KeFlushQueuedDpcs(VOID) { }
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { }
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { }
ULONGLONG KeQueryInterruptTime(VOID) { return 0; }
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp) { return 0; }
VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) { }
ULONG KeQueryTimeIncrement(VOID) { return 0; }
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) { LARGE_INTEGER v{}; return v; }
VOID KeStallExecutionProcessor(ULONG MicroSeconds) { }
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) { return 0; }
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) { return 0; }
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) { return 0; }
VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { }
VOID ExFreePool(PVOID P) { }
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) { }
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { }
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { return 0; }
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { }
VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) { }
VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { }
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { return 0; }
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { }
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) { return STATUS_NOT_IMPLEMENTED; }
PETHREAD PsGetCurrentThread(VOID) { return 0; }
HANDLE PsGetCurrentThreadId(VOID) { return 0; }
PEPROCESS PsGetCurrentProcess(VOID) { return 0; }
HANDLE PsGetCurrentProcessId(VOID) { return 0; }
BOOLEAN PsIsSystemThread(PETHREAD Thread) { return 0; }
PKTHREAD KeGetCurrentThread(VOID) { return 0; }
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) { return 0; }
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return 0; }
ULONG KeGetCurrentProcessorNumber(VOID) { return 0; }
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) { return 0; }
BOOLEAN KeAreApcsDisabled(VOID) { return 0; }
VOID KeEnterCriticalRegion(VOID) { }
VOID KeLeaveCriticalRegion(VOID) { }
ULONG DbgPrint(PCSTR Format, ...) { return 0; }
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) { return 0; }
VOID DbgBreakPoint(VOID) { }
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) { return 0; }
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) { }
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) { }
VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) { }
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) { }
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) { return STATUS_NOT_IMPLEMENTED; }
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) { return 0; }
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) { return 0; }
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) { return 0; }
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return 0; }
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString, BOOLEAN AllocateDestinationString) { return STATUS_NOT_IMPLEMENTED; }
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) { }
VOID RtlFreeAnsiString(PANSI_STRING AnsiString) { }
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString, BOOLEAN AllocateDestinationString) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString, BOOLEAN AllocateDestinationString) { return STATUS_NOT_IMPLEMENTED; }
ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString) { return 0; }
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PVOID *Object, POBJECT_HANDLE_INFORMATION HandleInformation) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode) { return STATUS_NOT_IMPLEMENTED; }
LONG_PTR ObfReferenceObject(PVOID Object) { return 0; }
LONG_PTR ObfDereferenceObject(PVOID Object) { return 0; }
VOID ObMakeTemporaryObject(PVOID Object) { }
NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PHANDLE Handle) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwClose(HANDLE Handle) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT *CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create, BOOLEAN AllowMultipleCallbacks) { return STATUS_NOT_IMPLEMENTED; }
PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction, PVOID CallbackContext) { return 0; }
VOID ExUnregisterCallback(PVOID CallbackRegistration) { }
VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2) { }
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
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) { return STATUS_NOT_IMPLEMENTED; }

VOID RtlFailFast(ULONG Code) { __builtin_trap(); }
VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) { __builtin_trap(); }
VOID KeBugCheck(ULONG BugCheckCode) { __builtin_trap(); }
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) { __builtin_trap(); }
POBJECT_TYPE *PsThreadType;
POBJECT_TYPE *PsProcessType;
POBJECT_TYPE *ExEventObjectType;
POBJECT_TYPE *ExSemaphoreObjectType;
POBJECT_TYPE *ExCallbackObjectType;
POBJECT_TYPE *CmKeyObjectType;
POBJECT_TYPE *IoFileObjectType;
POBJECT_TYPE *IoDeviceObjectType;
POBJECT_TYPE *IoDriverObjectType;
int _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList) { return -1; }
int _vsnwprintf(WCHAR *Buffer, size_t Count, const WCHAR *Format, va_list ArgList) { return -1; }

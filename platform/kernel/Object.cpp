//
// The object manager: typed, reference-counted objects, the namespace of named objects, handle
// tables (one for kernel handles, one per process) and processes.
//
#include "Internal.h"
#include "SpareNodes.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Threads.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

// A type is a name plus an optional close procedure. CloseTable and ZwClose call that procedure
// for each handle they close, before they drop the handle's reference.
struct _OBJECT_TYPE {
    std::string name;
    host::ob::CloseProcedure close;
};

// One open handle. It points at the object body and keeps the access mask it was given. Each entry
// holds one reference to the object and adds one to that object's handle count.
struct HandleEntry {
    PVOID object;
    ACCESS_MASK access;
    bool inherit = false;  // copied into a child process that inherits handles
};

// Maps handle values to entries. A null process means the kernel table; every process owns its own
// table through _KPROCESS::Handles.
struct HandleTable {
    std::map<ULONG_PTR, HandleEntry> entries;
    // Handle values are next times four. The first handle is 4, then 8, then 12; a kernel handle
    // also gets kKernelHandleBit set.
    ULONG_PTR next = 1;
};

struct _KPROCESS {
    DISPATCHER_HEADER Header;
    BOOLEAN Is32Bit;
    char Name[39];
    HandleTable *Handles;
};

namespace {

// Bookkeeping for each live object, kept in g_objects and keyed by the body address. It lives
// outside the body, so the body holds only the caller's structure.
struct ObjectInfo {
    POBJECT_TYPE type;
    // The count of references, including the one held by each handle. CreateObject starts it at 1.
    // A temporary object is destroyed when it reaches 0; a permanent one stays.
    LONG_PTR references;
    // A permanent object outlives its last reference until ObMakeTemporaryObject clears this flag.
    bool permanent;
    bool deleted;
    size_t handles = 0;  // open handles in every table
    std::u16string name;
    host::ob::DeleteProcedure onDelete;
    uint64_t sequence;  // creation order: reports list objects in it, whatever their addresses
};

// The one lock for objects, the namespace and every handle table. It is recursive because
// InsertHandle and other entry points call each other while holding it.
std::recursive_mutex g_obLock;
std::unordered_map<const void *, ObjectInfo> g_objects;
// Remove hands the nodes it extracts from g_objects to Keep, and CreateObject inserts new entries
// through it.
kern::SpareNodes<std::unordered_map<const void *, ObjectInfo>> g_spareInfos;  // of deleted objects
kern::SpareNodes<std::map<ULONG_PTR, HandleEntry>> g_spareEntries;  // of closed handles, for any table
uint64_t g_nextSequence;
// Keys are upper-cased with kern::Upcase, so CreateObject, Lookup and Remove match names without
// regard to case.
std::map<std::u16string, PVOID> g_namespace;  // upper-cased names
HandleTable g_kernelHandles;
PEPROCESS g_systemProcess;
// Set by AttachProcess for this thread only. While it is non-null, Current returns it instead of
// the thread's own process.
thread_local PEPROCESS t_attached;
// Registered at static initialisation, so any reset of thread state also clears an attachment left
// over from earlier.
[[maybe_unused]] const bool g_attachReset = host::threads::RegisterThreadStateReset([] { t_attached = nullptr; });
// True only while FreeAllObjects destroys the remaining objects. During that time
// ObfDereferenceObject quietly ignores bodies that are already gone instead of bug-checking.
bool g_tearingDown = false;

// IsKernelHandle tests for this mask. With next = 1, a kernel handle is 4 | mask =
// 0xFFFFFFFF80000004, which is negative as a LONG_PTR. Process handles are small positive
// multiples of 4.
constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ULL;

_OBJECT_TYPE g_threadType{"Thread", nullptr};
_OBJECT_TYPE g_processType{"Process", nullptr};
_OBJECT_TYPE g_eventType{"Event", nullptr};
_OBJECT_TYPE g_semaphoreType{"Semaphore", nullptr};
_OBJECT_TYPE g_callbackType{"Callback", nullptr};
_OBJECT_TYPE g_keyType{"Key", nullptr};
_OBJECT_TYPE g_fileType{"File", nullptr};
_OBJECT_TYPE g_deviceType{"Device", nullptr};
_OBJECT_TYPE g_driverType{"Driver", nullptr};
POBJECT_TYPE g_threadTypePtr = &g_threadType;
POBJECT_TYPE g_processTypePtr = &g_processType;
POBJECT_TYPE g_eventTypePtr = &g_eventType;
POBJECT_TYPE g_semaphoreTypePtr = &g_semaphoreType;
POBJECT_TYPE g_callbackTypePtr = &g_callbackType;
POBJECT_TYPE g_keyTypePtr = &g_keyType;
POBJECT_TYPE g_fileTypePtr = &g_fileType;
POBJECT_TYPE g_deviceTypePtr = &g_deviceType;
POBJECT_TYPE g_driverTypePtr = &g_driverType;

// A function-local static, so the vector exists whenever CreateType first runs. Its unique_ptrs
// keep each created type at a fixed address for the rest of the run.
std::vector<std::unique_ptr<_OBJECT_TYPE>> &CreatedTypes()
{
    static std::vector<std::unique_ptr<_OBJECT_TYPE>> types;
    return types;
}

// Returns null both for addresses never registered and for entries flagged as deleted. Callers
// therefore treat either case as "not an object".
ObjectInfo *Find(const void *body)
{
    auto it = g_objects.find(body);
    return it == g_objects.end() || it->second.deleted ? nullptr : &it->second;
}

// Used wherever a caller's pointer must be a live object. Anything else bug-checks, naming the API
// and the caller, so this never returns a bad reference.
ObjectInfo &Require(const void *body, const char *api, const void *caller)
{
    ObjectInfo *info = Find(body);
    if (!info) {
        kern::BugCheck("INVALID_OBJECT_REFERENCE",
                       kern::Format("%s(%p): not a live object (freed, or never one)", api, body), caller);
    }
    return *info;
}

// Removes the object (lock held) and returns what must run outside the lock.
host::ob::DeleteProcedure Remove(const void *body)
{
    // The caller must hold g_obLock and know the body is registered; the iterator is not checked
    // against end().
    auto it = g_objects.find(body);
    host::ob::DeleteProcedure onDelete = std::move(it->second.onDelete);
    if (!it->second.name.empty()) {
        g_namespace.erase(kern::Upcase(it->second.name));
    }
    g_spareInfos.Keep(g_objects.extract(it));
    return onDelete;
}

// Runs the delete procedure before freeing the body, so the procedure can still read the body.
// Callers invoke it after releasing g_obLock.
void Destroy(PVOID body, host::ob::DeleteProcedure onDelete)
{
    if (onDelete) {
        onDelete(body);
    }
    free(body);
}

HandleTable &TableFor(PEPROCESS process) { return process ? *process->Handles : g_kernelHandles; }

// Resolution order: the attached process, then the simulated thread's process, then the System
// process. The last case covers threads with no SimThread or no process.
PEPROCESS Current()
{
    if (t_attached) {
        return t_attached;
    }
    kern::SimThread *self = kern::Self();
    return self && self->process ? self->process : g_systemProcess;
}

// The second test keeps -1 and -2 out. They carry every bit of the mask too, and
// ObReferenceObjectByHandle treats them as pseudo-handles.
bool IsKernelHandle(HANDLE h) { return ((ULONG_PTR)h & kKernelHandleBit) == kKernelHandleBit && (LONG_PTR)h < -2; }

// Kernel handles are looked up only in the kernel table and all others only in the current
// process's table. *table is written only when the handle is found.
HandleEntry *LookupHandle(HANDLE h, HandleTable **table)
{
    HandleTable *t = IsKernelHandle(h) ? &g_kernelHandles : &TableFor(Current());
    auto it = t->entries.find((ULONG_PTR)h);
    if (it == t->entries.end()) {
        return nullptr;
    }
    *table = t;
    return &it->second;
}

// Text for reports and bug checks. A named object shows its name; an unnamed thread shows the name
// stored in its _KTHREAD.
std::string Describe(const void *body, const ObjectInfo &info)
{
    std::string text = info.type->name + " object " + kern::Hex(body);
    if (!info.name.empty()) {
        text += " \"" + kern::Narrow(info.name) + "\"";
    } else if (info.type == &g_threadType) {
        text += " (\"" + std::string(((PKTHREAD)body)->Name) + "\")";
    }
    return text;
}

// One handle of the object closed (lock held).
void DropHandle(PVOID body)
{
    // Nothing happens if the body is no longer live, so closing a handle to an object already gone
    // does not fault here.
    if (ObjectInfo *info = Find(body)) {
        info->handles--;
    }
}

// Two phases. Under the lock, the entries are copied, the handle counts dropped and the table
// emptied. Outside it, each close procedure and dereference runs, and these may destroy objects
// and run their delete procedures.
void CloseTable(HandleTable &table)
{
    std::vector<HandleEntry> entries;
    {
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        entries.reserve(table.entries.size());
        for (auto &e : table.entries) {
            entries.push_back(e.second);
            DropHandle(e.second.object);
        }
        table.entries.clear();
    }
    // Close procedures are given a null process here, unlike in ZwClose. An object whose type
    // lookup yields null, because it is no longer live, skips its close procedure but is still
    // dereferenced.
    for (HandleEntry &e : entries) {
        POBJECT_TYPE type = host::ob::TypeOf(e.object);
        if (type && type->close) {
            type->close(e.object, nullptr);
        }
        ObfDereferenceObject(e.object);
    }
}

} // namespace

POBJECT_TYPE *PsThreadType = &g_threadTypePtr;
POBJECT_TYPE *PsProcessType = &g_processTypePtr;
POBJECT_TYPE *ExEventObjectType = &g_eventTypePtr;
POBJECT_TYPE *ExSemaphoreObjectType = &g_semaphoreTypePtr;
POBJECT_TYPE *ExCallbackObjectType = &g_callbackTypePtr;
POBJECT_TYPE *CmKeyObjectType = &g_keyTypePtr;
POBJECT_TYPE *IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE *IoDeviceObjectType = &g_deviceTypePtr;
POBJECT_TYPE *IoDriverObjectType = &g_driverTypePtr;

namespace kern {

// The shared flag outlives the thread object. The delete procedure sets it, so the SimThread,
// which holds its own share, can tell when its object has been destroyed.
PKTHREAD CreateThreadObject(SimThread *sim)
{
    auto gone = std::make_shared<std::atomic<bool>>(false);
    sim->objectGone = gone;
    auto thread = (PKTHREAD)host::ob::CreateObject(&g_threadType, sizeof(_KTHREAD),
                                                   [gone](PVOID) { gone->store(true); });
    thread->Header.Type = ThreadObject;
    // Header.Size is counted in LONGs, not bytes.
    thread->Header.Size = sizeof(_KTHREAD) / sizeof(LONG);
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    thread->Sim = sim;
    thread->Priority = 8;
    // snprintf truncates a long SimThread name to fit Name and always terminates it.
    snprintf(thread->Name, sizeof(thread->Name), "%s", sim->name.c_str());
    return thread;
}

// Empties the registries and the kernel table, then makes a fresh System process. That process is
// an ordinary object with one reference and its own handle table.
void ResetObjects()
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    g_objects.clear();
    g_namespace.clear();
    g_kernelHandles = HandleTable();
    g_systemProcess = host::ob::CreateProcess("System", false);
}

void ReportObjectLeaks()
{
    // The System process's handles belong to whoever opened them, like kernel handles.
    std::vector<std::string> handles;
    std::vector<std::tuple<uint64_t, std::string, std::string>> objects;  // sequence, category, text
    std::vector<PVOID> bodies;
    {
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        // Only the kernel table and the System process's table are scanned. Other processes'
        // handles are not reported here.
        for (HandleTable *table : {&g_kernelHandles, g_systemProcess ? g_systemProcess->Handles : nullptr}) {
            if (!table) {
                continue;
            }
            for (auto &e : table->entries) {
                ObjectInfo *info = Find(e.second.object);
                handles.push_back(Format("handle %#llx to %s still open", (unsigned long long)e.first,
                                         info ? Describe(e.second.object, *info).c_str() : "a deleted object"));
            }
        }
    }
    for (const std::string &text : handles) {
        host::verifier::Report(host::verifier::kHandleLeak, text);
    }
    // Closing these handles can drop references to zero and destroy objects. That is why objects
    // are examined only afterwards, so that only references still held elsewhere are reported as
    // leaks.
    CloseTable(g_kernelHandles);
    if (g_systemProcess) {
        CloseTable(*g_systemProcess->Handles);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        // Each object lands in one of three cases. Skipped: the System process and threads still
        // attached to a SimThread. Permanent with no references: reported as left in the
        // namespace. Any references left: reported as a reference leak.
        for (auto &entry : g_objects) {
            const ObjectInfo &info = entry.second;
            if (entry.first == g_systemProcess) {
                continue;
            }
            if (info.type == &g_threadType && ((PKTHREAD)entry.first)->Sim) {
                continue;  // reported as a thread still running
            }
            if (info.references == 0 && info.permanent) {
                objects.push_back({info.sequence, host::verifier::kPermanentObject,
                                   "permanent " + Describe(entry.first, info) + " left in the namespace"});
            } else if (info.references > 0) {
                objects.push_back({info.sequence, host::verifier::kReferenceLeak,
                                   Describe(entry.first, info) +
                                       Format(" still referenced (%lld reference(s))", (long long)info.references)});
            }
            bodies.push_back((PVOID)entry.first);
        }
    }
    // Tuples sort by their first element, the creation sequence. Reports therefore follow creation
    // order instead of the hash map's order.
    std::sort(objects.begin(), objects.end());
    for (auto &o : objects) {
        host::verifier::Report(std::get<1>(o).c_str(), std::get<2>(o));
    }
}

void FreeAllObjects()
{
    // Objects left at the end (already reported) are deleted without regard to their references;
    // a delete procedure that drops references to objects already gone is tolerated meanwhile.
    std::map<uint64_t, std::pair<PVOID, host::ob::DeleteProcedure>> doomed;  // in creation order
    {
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        for (auto &entry : g_objects) {
            if (entry.first == g_systemProcess) {
                continue;
            }
            if (entry.second.type == &g_threadType && ((PKTHREAD)entry.first)->Sim) {
                continue;  // a thread that never ended still uses its object
            }
            // Keyed by sequence, so the loop below destroys objects oldest first. The delete
            // procedure is moved out before the entry is erased.
            doomed[entry.second.sequence] = {(PVOID)entry.first, std::move(entry.second.onDelete)};
        }
        // Erasing before any delete procedure runs means those procedures find other doomed
        // objects already gone. g_tearingDown makes their dereferences return 0.
        for (auto &d : doomed) {
            g_objects.erase(d.second.first);
        }
        g_namespace.clear();
        g_tearingDown = true;
    }
    for (auto &d : doomed) {
        Destroy(d.second.first, std::move(d.second.second));
    }
    // The System process is freed last and directly. Its handle table is deleted here instead of
    // through its delete procedure.
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    if (g_systemProcess) {
        delete g_systemProcess->Handles;
        g_objects.erase(g_systemProcess);
        free(g_systemProcess);
        g_systemProcess = nullptr;
    }
    g_tearingDown = false;
}

} // namespace kern

namespace host::ob {

POBJECT_TYPE CreateType(const char *name, CloseProcedure close)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    CreatedTypes().push_back(std::make_unique<_OBJECT_TYPE>(_OBJECT_TYPE{name, std::move(close)}));
    return CreatedTypes().back().get();
}

const char *TypeName(POBJECT_TYPE type) { return type->name.c_str(); }

// The body is zeroed and its size rounded up to 16. For example, 20 bytes become 32, and 0 bytes
// still get a 16-byte block. The object starts with one reference, which the creator owns.
PVOID CreateObject(POBJECT_TYPE type, size_t bodySize, DeleteProcedure onDelete, const std::u16string &name,
                   bool permanent)
{
    size_t size = (bodySize + 15) & ~(size_t)15;
    PVOID body = aligned_alloc(16, size ? size : 16);
    memset(body, 0, size ? size : 16);
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    // Each object gets the next sequence number, which ReportObjectLeaks and FreeAllObjects use to
    // order their work.
    g_spareInfos.Insert(g_objects, body,
                        ObjectInfo{type, 1, permanent, false, 0, name, std::move(onDelete), ++g_nextSequence});
    if (!name.empty()) {
        // A later object with the same name replaces the earlier one in the namespace.
        g_namespace[kern::Upcase(name)] = body;
    }
    return body;
}

bool IsObject(const void *body)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    return Find(body) != nullptr;
}

POBJECT_TYPE TypeOf(PVOID body)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo *info = Find(body);
    return info ? info->type : nullptr;
}

LONG_PTR ReferenceCount(PVOID body)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo *info = Find(body);
    return info ? info->references : 0;
}

std::u16string NameOf(PVOID body)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo *info = Find(body);
    return info ? info->name : std::u16string();
}

PVOID Lookup(const std::u16string &name)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    auto it = g_namespace.find(kern::Upcase(name));
    return it == g_namespace.end() ? nullptr : it->second;
}

// Adds both a reference and a handle count, so the handle keeps the object alive until ZwClose or
// CloseTable. A non-kernel handle goes to the given process, or to the current one when process is
// null.
HANDLE InsertHandle(PVOID body, ACCESS_MASK grantedAccess, bool kernelHandle, PEPROCESS process)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo &info = Require(body, "InsertHandle", nullptr);
    info.references++;
    info.handles++;
    HandleTable &table = kernelHandle ? g_kernelHandles : TableFor(process ? process : Current());
    ULONG_PTR value = (table.next++) * 4;
    if (kernelHandle) {
        value |= kKernelHandleBit;
    }
    g_spareEntries.Insert(table.entries, value, {body, grantedAccess});
    return (HANDLE)value;
}

// A null source selects the kernel table. It returns null for an unknown handle. The new handle
// has the same access and is never a kernel handle.
HANDLE DuplicateHandle(PEPROCESS source, HANDLE handle, PEPROCESS target)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    auto found = TableFor(source).entries.find((ULONG_PTR)handle);
    if (found == TableFor(source).entries.end()) {
        return nullptr;
    }
    HandleEntry entry = found->second;
    return InsertHandle(entry.object, entry.access, false, target);
}

bool SetHandleInherit(PEPROCESS process, HANDLE handle, bool inherit)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    auto found = TableFor(process).entries.find((ULONG_PTR)handle);
    if (found == TableFor(process).entries.end()) {
        return false;
    }
    found->second.inherit = inherit;
    return true;
}

// Copies only the entries marked inherit, keeping their handle values, and adds a reference and a
// handle count for each copy. It returns the copied values.
std::vector<HANDLE> InheritHandles(PEPROCESS parent, PEPROCESS child)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    std::vector<HANDLE> inherited;
    HandleTable &from = TableFor(parent);
    HandleTable &to = TableFor(child);
    for (auto &e : from.entries) {
        if (!e.second.inherit) {
            continue;
        }
        ObjectInfo &info = Require(e.second.object, "InheritHandles", nullptr);
        info.references++;
        info.handles++;
        to.entries[e.first] = e.second;
        inherited.push_back((HANDLE)e.first);
    }
    // Raising the child's counter keeps its later handles from reusing a value it inherited. For
    // example, a parent at next = 5 has given out handles up to 16, so the child's next handle is
    // 20.
    to.next = std::max(to.next, from.next);
    return inherited;
}

size_t OpenHandleCount(PVOID body)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo *info = Find(body);
    return info ? info->handles : 0;
}

size_t HandleCount(PEPROCESS process)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    return TableFor(process).entries.size();
}

PEPROCESS SystemProcess() { return g_systemProcess; }

// CreateObject already registered the body with no delete procedure. The procedure that frees the
// handle table is attached afterwards under the lock.
PEPROCESS CreateProcess(const std::string &name, bool is32Bit)
{
    auto process = (PEPROCESS)CreateObject(&g_processType, sizeof(_KPROCESS));
    process->Header.Type = ProcessObject;
    InitializeListHead(&process->Header.WaitListHead);
    process->Is32Bit = is32Bit;
    snprintf(process->Name, sizeof(process->Name), "%s", name.c_str());
    process->Handles = new HandleTable();
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    g_objects[process].onDelete = [](PVOID body) { delete ((PEPROCESS)body)->Handles; };
    return process;
}

bool Is32BitProcess(PEPROCESS process) { return process->Is32Bit; }
std::string ProcessName(PEPROCESS process) { return process->Name; }
PEPROCESS CurrentProcess() { return Current(); }

// Returns the process Current gave before the change, for the caller to pass back when it
// detaches. Attaching the System process stores null.
PEPROCESS AttachProcess(PEPROCESS process)
{
    PEPROCESS previous = Current();
    t_attached = process == g_systemProcess ? nullptr : process;
    return previous;
}

void CloseAllHandles(PEPROCESS process) { CloseTable(*process->Handles); }

} // namespace host::ob

// Bug-checks on a pointer that is not a live object; otherwise returns the new count.
LONG_PTR ObfReferenceObject(PVOID Object)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo &info = Require(Object, "ObReferenceObject", KERNEL_CALLER);
    return ++info.references;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    host::ob::DeleteProcedure onDelete;
    LONG_PTR left;
    {
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        // Only during FreeAllObjects does an unknown body return 0. At any other time Require
        // bug-checks.
        if (g_tearingDown && !Find(Object)) {
            return 0;
        }
        ObjectInfo &info = Require(Object, "ObDereferenceObject", KERNEL_CALLER);
        if (info.references <= 0) {
            kern::BugCheck("REFERENCE_BY_POINTER",
                           kern::Format("ObDereferenceObject(%p): %s has no reference left", Object,
                                        Describe(Object, info).c_str()),
                           KERNEL_CALLER);
        }
        left = --info.references;
        // A permanent object is kept even at zero references. Otherwise the last reference, for
        // example 1 → 0, removes the object under the lock and destroys it after the lock is
        // released.
        if (left > 0 || info.permanent) {
            return left;
        }
        onDelete = Remove(Object);
    }
    Destroy(Object, std::move(onDelete));
    return 0;
}

namespace host::ob {

// Drops a reference only if that leaves the object alive. For example, 2 → 1 returns true, while a
// temporary object with 1 returns false and keeps its count; the caller must drop that reference
// another way.
bool DereferenceUnlessLast(PVOID body)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo &info = Require(body, "ObDereferenceObject", KERNEL_CALLER);
    // A permanent object passes this test even at 0 references and is then caught by the bug check
    // below.
    if (info.references <= 1 && !info.permanent) {
        return false;
    }
    if (info.references <= 0) {
        kern::BugCheck("REFERENCE_BY_POINTER",
                       kern::Format("ObDereferenceObject(%p): %s has no reference left", body,
                                    Describe(body, info).c_str()),
                       KERNEL_CALLER);
    }
    --info.references;
    return true;
}

} // namespace host::ob

// Clearing permanent lets the next dereference to zero delete the object. If nothing references it
// now, it is deleted right here, outside the lock.
VOID ObMakeTemporaryObject(PVOID Object)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ObMakeTemporaryObject", KERNEL_CALLER);
    host::ob::DeleteProcedure onDelete;
    {
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        ObjectInfo &info = Require(Object, "ObMakeTemporaryObject", KERNEL_CALLER);
        info.permanent = false;
        if (!info.name.empty()) {
            g_namespace.erase(kern::Upcase(info.name));
            // The name is cleared so that Remove does not erase the namespace entry a second time,
            // which might belong to another object by then.
            info.name.clear();
        }
        if (info.references > 0) {
            return;
        }
        onDelete = Remove(Object);
    }
    Destroy(Object, std::move(onDelete));
}

// *Object is null on every failure. On success the caller owns one new reference and must drop it
// with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID *Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    host::verifier::CheckIrql(APC_LEVEL, "ObReferenceObjectByHandle", KERNEL_CALLER);
    *Object = NULL;
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    PVOID body = nullptr;
    // Pseudo-handles have no table entry, so they are given this mask instead of a stored one.
    ACCESS_MASK granted = 0x1FFFFF;
    if (Handle == NtCurrentThread()) {
        body = KeGetCurrentThread();
    } else if (Handle == NtCurrentProcess()) {
        body = Current();
    } else {
        // Only UserMode callers are refused kernel handles; KernelMode callers may use them.
        if (IsKernelHandle(Handle) && AccessMode == UserMode) {
            return STATUS_INVALID_HANDLE;
        }
        HandleTable *table;
        HandleEntry *entry = LookupHandle(Handle, &table);
        if (!entry) {
            return STATUS_INVALID_HANDLE;
        }
        body = entry->object;
        granted = entry->access;
    }
    ObjectInfo *info = Find(body);
    if (!info) {
        return STATUS_INVALID_HANDLE;
    }
    if (ObjectType && info->type != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Access is checked only for UserMode. The request fails if it asks for a bit that was not
    // granted, unless GENERIC_ALL was granted. For example, granted 0x1 and desired 0x3 leaves 0x2
    // over, which is denied.
    if (AccessMode == UserMode && (DesiredAccess & ~granted) != 0 && !(granted & GENERIC_ALL)) {
        return STATUS_ACCESS_DENIED;
    }
    info->references++;
    *Object = body;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

// Only the type is compared; DesiredAccess and AccessMode do not affect the result. On success one
// reference is added.
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode)
{
    std::lock_guard<std::recursive_mutex> guard(g_obLock);
    ObjectInfo &info = Require(Object, "ObReferenceObjectByPointer", KERNEL_CALLER);
    if (ObjectType && info.type != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    info.references++;
    return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState,
                               ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                               PHANDLE Handle)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ObOpenObjectByPointer", KERNEL_CALLER);
    {
        // The lock is released between this type check and InsertHandle, which takes the lock
        // again and checks liveness again with Require. Only OBJ_KERNEL_HANDLE is read from
        // HandleAttributes. The caller's reference is left alone, and the new handle takes its
        // own.
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        ObjectInfo &info = Require(Object, "ObOpenObjectByPointer", KERNEL_CALLER);
        if (ObjectType && info.type != ObjectType) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
    }
    *Handle = host::ob::InsertHandle(Object, DesiredAccess, (HandleAttributes & OBJ_KERNEL_HANDLE) != 0);
    return STATUS_SUCCESS;
}

// The entry is removed under the lock. Then, outside it, the close procedure runs with the current
// process, and the handle's reference is dropped, which may destroy the object.
NTSTATUS ZwClose(HANDLE Handle)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwClose", KERNEL_CALLER);
    HandleEntry entry;
    {
        std::lock_guard<std::recursive_mutex> guard(g_obLock);
        HandleTable *table;
        HandleEntry *found = LookupHandle(Handle, &table);
        if (!found) {
            kern::BugCheck("INVALID_KERNEL_HANDLE",
                           kern::Format("ZwClose(%p): not an open handle of the current process or the kernel",
                                        (void *)Handle),
                           KERNEL_CALLER);
        }
        entry = *found;
        g_spareEntries.Keep(table->entries.extract((ULONG_PTR)Handle));
        DropHandle(entry.object);
    }
    POBJECT_TYPE type = host::ob::TypeOf(entry.object);
    if (type && type->close) {
        type->close(entry.object, Current());
    }
    ObfDereferenceObject(entry.object);
    return STATUS_SUCCESS;
}

PEPROCESS PsGetCurrentProcess(VOID) { return Current(); }
// The process pointer itself serves as the process ID.
HANDLE PsGetCurrentProcessId(VOID) { return (HANDLE)Current(); }

// ApcState records both the process attached and the one to restore, so calls must be undone in
// reverse order.
VOID KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState)
{
    host::verifier::CheckIrql(APC_LEVEL, "KeStackAttachProcess", KERNEL_CALLER);
    ApcState->AttachedProcess = Process;
    ApcState->SavedProcess = host::ob::AttachProcess(Process);
}

// Bug-checks unless the innermost attach is being undone. Detaching an outer attach while an inner
// one is still in effect fails this test.
VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState)
{
    if (Current() != ApcState->AttachedProcess) {
        kern::BugCheck("INVALID_PROCESS_DETACH_ATTEMPT", "KeUnstackDetachProcess out of order", KERNEL_CALLER);
    }
    host::ob::AttachProcess(ApcState->SavedProcess);
}

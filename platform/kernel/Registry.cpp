//
// The registry: an in-memory tree of keys rooted at "\Registry", reached through key objects and
// handles. Names are case-insensitive and keep their case. Kernel-mode callers are not
// access-checked: the access asked for is recorded, not enforced.
//
// Information queries follow the documented size rules: a buffer smaller than the structure's
// fixed-size header gives STATUS_BUFFER_TOO_SMALL; one that holds the header but not the rest
// gives STATUS_BUFFER_OVERFLOW with the header filled; ResultLength always receives the size the
// whole answer needs.
//
#include "Internal.h"

#include <host/Object.h>
#include <host/Registry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

namespace {

// Keeps an in-memory registry tree for a simulated kernel and serves the Zw* key services and a
// host-side test interface from it, all under one recursive lock. Each Key is owned by its
// parent's subkeys vector (the root by g_root) and by any KeyObject opened on it, so a removed key
// stays alive while handles remain and is flagged deleted instead. OpenKey resolves
// ObjectAttributes into a KeyObject and a handle; the query services turn a Key or Value into the
// documented information layouts through Put and Answer. Writes, queued injected failures and
// changed-key paths are kept in globals for tests, and ToText and FromText convert the tree to and
// from a line-based text form.
struct Key {
    std::u16string name;
    Key *parent = nullptr;
    // Shared ownership lets a KeyObject keep a subkey alive after it leaves this vector; the order
    // here is creation order, and the enumeration and dump paths sort by upcased name.
    std::vector<std::shared_ptr<Key>> subkeys;
    std::vector<host::registry::Value> values;
    // System time of the last create, value set or value delete, in 100 ns units (SystemNow).
    int64_t lastWrite = 0;
    // Set once the key is removed from the tree; KeyFromHandle then answers STATUS_KEY_DELETED for
    // every handle still open on it.
    bool deleted = false;
};

// The body of a key object; `key` is heap-allocated in OpenKey and deleted by the object's delete
// callback, and holding it keeps the Key alive.
struct KeyObject {
    std::shared_ptr<Key> *key;
    ACCESS_MASK access;
};

// A failure queued by FailNext: the next operation of this name whose key path contains pathPart
// (compared upcased) returns status.
struct Failure {
    std::string operation;
    std::u16string pathPart;
    NTSTATUS status;
};

std::recursive_mutex g_registryLock;
std::shared_ptr<Key> g_root;
std::vector<host::registry::Write> g_writes;
std::vector<Failure> g_failures;
// The keys created, deleted or with a value changed since the last TakeChangedKeys, by upcased path.
std::set<std::u16string> g_changed;

// Compared in place: every lookup compares each component with every subkey on its way.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] != b[i] && RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) {
            return false;
        }
    }
    return true;
}

std::u16string PathOf(const Key *key)
{
    size_t length = 0;
    for (const Key *k = key; k; k = k->parent) {
        length += 1 + k->name.size();
    }
    std::u16string path(length, u'\\');
    for (const Key *k = key; k; k = k->parent) {
        length -= k->name.size();
        path.replace(length, k->name.size(), k->name);
        length--;
    }
    return path;
}

int64_t SystemNow() { return kern::SystemTimeAtBoot() + kern::InterruptTime(); }

// The set holds upcased paths, so keys differing only in case count as one entry.
void NoteChange(const Key *key) { g_changed.insert(kern::Upcase(PathOf(key))); }

Key *Child(Key *key, std::u16string_view name)
{
    for (auto &k : key->subkeys) {
        if (SameName(k->name, name)) {
            return k.get();
        }
    }
    return nullptr;
}

// Same lookup as Child but returns the owning pointer, which a KeyObject needs to keep the key
// alive.
std::shared_ptr<Key> ChildShared(Key *key, std::u16string_view name)
{
    for (auto &k : key->subkeys) {
        if (SameName(k->name, name)) {
            return k;
        }
    }
    return nullptr;
}

// Records a change for the new child only; the parent's lastWrite is left for the caller to
// update.
Key *AddChild(Key *key, std::u16string_view name)
{
    auto child = std::make_shared<Key>();
    child->name = name;
    child->parent = key;
    child->lastWrite = SystemNow();
    key->subkeys.push_back(child);
    NoteChange(child.get());
    return child.get();
}

// The components of a path, as views into it.
bool Split(std::u16string_view path, std::vector<std::u16string_view> *components)
{
    components->clear();
    components->reserve(16);  // deeper than most paths: one allocation, not one per doubling
    if (!path.empty() && path.back() == u'\\') {
        return false;  // empty last component
    }
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find(u'\\', i);
        if (j == std::u16string_view::npos) {
            j = path.size();
        }
        if (j == i) {
            return false;  // empty component
        }
        components->push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return true;
}

// Resolves an absolute path ("\Registry\...") to its key, or to the deepest existing key and
// the components left.
Key *Walk(Key *start, const std::vector<std::u16string_view> &components, size_t *consumed)
{
    Key *key = start;
    size_t i = 0;
    for (; i < components.size(); i++) {
        Key *next = Child(key, components[i]);
        if (!next) {
            break;
        }
        key = next;
    }
    *consumed = i;
    return key;
}

Key *Resolve(const std::u16string &absolute, bool create)
{
    if (absolute.size() < 2 || absolute[0] != u'\\') {
        return nullptr;
    }
    std::vector<std::u16string_view> components;
    if (!Split(std::u16string_view(absolute).substr(1), &components) || components.empty() ||
        !SameName(components[0], u"Registry")) {
        return nullptr;
    }
    components.erase(components.begin());
    size_t consumed;
    Key *key = Walk(g_root.get(), components, &consumed);
    if (consumed < components.size() && !create) {
        return nullptr;
    }
    for (size_t i = consumed; i < components.size(); i++) {
        key = AddChild(key, components[i]);
    }
    return key;
}

// Whether a failure a test asked for takes this operation; `path` makes the key's path, only
// when a failure waits.
template <class MakePath> bool InjectedFailure(const char *operation, const MakePath &path, NTSTATUS *status)
{
    if (g_failures.empty()) {
        return false;
    }
    std::u16string upper = kern::Upcase(path());
    for (auto it = g_failures.begin(); it != g_failures.end(); ++it) {
        if (it->operation == operation && upper.find(kern::Upcase(it->pathPart)) != std::u16string::npos) {
            *status = it->status;
            g_failures.erase(it);
            return true;
        }
    }
    return false;
}

POBJECT_TYPE KeyType() { return *CmKeyObjectType; }

// The key a handle refers to (referenced object in *object), or a failure status.
NTSTATUS KeyFromHandle(HANDLE handle, PVOID *object, Key **key)
{
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, KeyType(), KernelMode, object, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *key = ((KeyObject *)*object)->key->get();
    if ((*key)->deleted) {
        ObDereferenceObject(*object);
        return STATUS_KEY_DELETED;
    }
    return STATUS_SUCCESS;
}

// Takes a key reference for the scope of a Zw* service and drops it in the destructor whenever
// object is set.
struct HeldKey {
    PVOID object = nullptr;
    Key *key = nullptr;
    NTSTATUS status;
    explicit HeldKey(HANDLE handle) { status = KeyFromHandle(handle, &object, &key); }
    ~HeldKey()
    {
        if (object) {
            ObDereferenceObject(object);
        }
    }
};

// Opens (or creates) the key named by ObjectAttributes.
NTSTATUS OpenKey(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, bool create, PULONG disposition,
                 const char *api, const void *caller)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, api, caller);
    if (!attributes || !attributes->ObjectName) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name = kern::FromUnicodeString(attributes->ObjectName);
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    Key *base;
    PVOID rootObject = nullptr;
    if (attributes->RootDirectory) {
        Key *rootKey;
        NTSTATUS status = KeyFromHandle(attributes->RootDirectory, &rootObject, &rootKey);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        base = rootKey;
    } else {
        if (name.empty() || name[0] != u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        std::vector<std::u16string_view> head;
        if (!Split(std::u16string_view(name).substr(1), &head) || head.empty() || !SameName(head[0], u"Registry")) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        base = g_root.get();
        // Drops "\Registry\": "\Registry\Machine" (17 units) loses 10 and keeps "Machine", while
        // "\Registry" (9 units) is capped at 9 and leaves an empty name, which opens the root.
        name.erase(0, std::min(name.size(), head[0].size() + 2));  // "\Registry\"
    }
    std::vector<std::u16string_view> components;
    NTSTATUS status = STATUS_SUCCESS;
    std::shared_ptr<Key> target;
    if (!name.empty() && !Split(name, &components)) {
        status = STATUS_OBJECT_NAME_INVALID;
    } else {
        // Built only when a failure is waiting, because InjectedFailure calls it only then.
        auto fullPath = [&] { return PathOf(base) + (name.empty() ? u"" : u"\\" + name); };
        if (InjectedFailure(create ? "create" : "open", fullPath, &status)) {
            // status set
        } else {
            size_t consumed;
            Key *key = Walk(base, components, &consumed);
            if (consumed == components.size()) {
                // With no components the target is the base key itself; the owning pointer comes
                // from the parent's vector, or g_root for the root.
                target = components.empty() ? (base->parent ? ChildShared(base->parent, base->name) : g_root)
                                       : ChildShared(key->parent, key->name);
                if (disposition) {
                    *disposition = REG_OPENED_EXISTING_KEY;
                }
            } else if (create && consumed + 1 == components.size()) {
                Key *child = AddChild(key, components.back());
                target = ChildShared(key, child->name);
                // Creating a child counts as a write to its parent.
                key->lastWrite = SystemNow();
                if (disposition) {
                    *disposition = REG_CREATED_NEW_KEY;
                }
            } else {
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            }
        }
    }
    if (rootObject) {
        ObDereferenceObject(rootObject);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The delete callback frees the heap shared_ptr, which releases this object's share of the
    // Key.
    auto *body = (KeyObject *)host::ob::CreateObject(KeyType(), sizeof(KeyObject),
                                                     [](PVOID b) { delete ((KeyObject *)b)->key; });
    body->key = new std::shared_ptr<Key>(target);
    body->access = access;
    *handle = host::ob::InsertHandle(body, access, (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
    // The handle holds its own reference, so the creation reference is dropped here.
    ObDereferenceObject(body);  // the handle holds it
    return STATUS_SUCCESS;
}

// Copies a structure of `fixed` bytes followed by `variable` bytes under the size rules.
// copyPartialVariable: whether a buffer too small for everything still gets what fits.
NTSTATUS Answer(const std::vector<uint8_t> &fixed, const std::vector<uint8_t> &variable, bool copyPartialVariable,
                PVOID buffer, ULONG length, PULONG resultLength)
{
    ULONG total = (ULONG)(fixed.size() + variable.size());
    if (resultLength) {
        *resultLength = total;
    }
    if (length < fixed.size()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, fixed.data(), fixed.size());
    if (length < total) {
        if (copyPartialVariable && length > fixed.size()) {
            memcpy((uint8_t *)buffer + fixed.size(), variable.data(), length - fixed.size());
        }
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!variable.empty()) {  // an empty value has no bytes to copy (and no address)
        memcpy((uint8_t *)buffer + fixed.size(), variable.data(), variable.size());
    }
    return STATUS_SUCCESS;
}

template <class T> void Put(std::vector<uint8_t> &out, size_t offset, T value)
{
    if (out.size() < offset + sizeof(T)) {
        out.resize(offset + sizeof(T));
    }
    memcpy(out.data() + offset, &value, sizeof(T));
}

std::vector<uint8_t> Bytes(const std::u16string &s)
{
    return std::vector<uint8_t>((const uint8_t *)s.data(), (const uint8_t *)(s.data() + s.size()));
}

NTSTATUS QueryKeyInformation(Key *key, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                             PULONG resultLength)
{
    std::vector<uint8_t> fixed;
    std::vector<uint8_t> name = Bytes(key->name);
    switch (infoClass) {
    case KeyBasicInformation:
        Put<LONGLONG>(fixed, 0, key->lastWrite);
        Put<ULONG>(fixed, 8, 0);
        Put<ULONG>(fixed, 12, (ULONG)name.size());
        return Answer(fixed, name, true, buffer, length, resultLength);
    case KeyNodeInformation:
        Put<LONGLONG>(fixed, 0, key->lastWrite);
        Put<ULONG>(fixed, 8, 0);
        Put<ULONG>(fixed, 12, 0xFFFFFFFF);
        Put<ULONG>(fixed, 16, 0);
        Put<ULONG>(fixed, 20, (ULONG)name.size());
        return Answer(fixed, name, true, buffer, length, resultLength);
    case KeyNameInformation: {
        // KeyNameInformation gives the full path, which starts with the root's stored name
        // "REGISTRY".
        std::vector<uint8_t> path = Bytes(PathOf(key));
        Put<ULONG>(fixed, 0, (ULONG)path.size());
        return Answer(fixed, path, true, buffer, length, resultLength);
    }
    case KeyFullInformation: {
        ULONG maxName = 0, maxValueName = 0, maxValueData = 0;
        // Maximum lengths are in bytes: two per code unit for names, raw size for data.
        for (auto &k : key->subkeys) maxName = std::max(maxName, (ULONG)k->name.size() * 2);
        for (auto &v : key->values) {
            maxValueName = std::max(maxValueName, (ULONG)v.name.size() * 2);
            maxValueData = std::max(maxValueData, (ULONG)v.data.size());
        }
        Put<LONGLONG>(fixed, 0, key->lastWrite);
        Put<ULONG>(fixed, 8, 0);
        Put<ULONG>(fixed, 12, 0xFFFFFFFF);
        Put<ULONG>(fixed, 16, 0);
        Put<ULONG>(fixed, 20, (ULONG)key->subkeys.size());
        Put<ULONG>(fixed, 24, maxName);
        Put<ULONG>(fixed, 28, 0);
        Put<ULONG>(fixed, 32, (ULONG)key->values.size());
        Put<ULONG>(fixed, 36, maxValueName);
        Put<ULONG>(fixed, 40, maxValueData);
        // The 44-byte header is the whole answer, so only TOO_SMALL or SUCCESS can result.
        return Answer(fixed, {}, true, buffer, length, resultLength);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS QueryValueInformation(const host::registry::Value &value, KEY_VALUE_INFORMATION_CLASS infoClass,
                               PVOID buffer, ULONG length, PULONG resultLength)
{
    std::vector<uint8_t> fixed;
    std::vector<uint8_t> name = Bytes(value.name);
    switch (infoClass) {
    case KeyValueBasicInformation:
        Put<ULONG>(fixed, 0, 0);
        Put<ULONG>(fixed, 4, value.type);
        Put<ULONG>(fixed, 8, (ULONG)name.size());
        return Answer(fixed, name, true, buffer, length, resultLength);
    case KeyValuePartialInformation:
        Put<ULONG>(fixed, 0, 0);
        Put<ULONG>(fixed, 4, value.type);
        Put<ULONG>(fixed, 8, (ULONG)value.data.size());
        return Answer(fixed, value.data, false, buffer, length, resultLength);
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        // The data starts at the first aligned offset after the 20-byte header and the name. For a
        // 10-byte name ("Start") that is (20 + 10 + 3) / 4 * 4 = 32 with align 4 and 32 with align
        // 8; for an 8-byte name it is 28 and 32. The gap is zero-filled.
        ULONG align = infoClass == KeyValueFullInformation ? 4 : 8;
        ULONG dataOffset = (20 + (ULONG)name.size() + align - 1) / align * align;
        std::vector<uint8_t> variable = name;
        variable.resize(dataOffset - 20, 0);
        variable.insert(variable.end(), value.data.begin(), value.data.end());
        Put<ULONG>(fixed, 0, 0);
        Put<ULONG>(fixed, 4, value.type);
        Put<ULONG>(fixed, 8, dataOffset);
        Put<ULONG>(fixed, 12, (ULONG)value.data.size());
        Put<ULONG>(fixed, 16, (ULONG)name.size());
        return Answer(fixed, variable, false, buffer, length, resultLength);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

host::registry::Value *FindValue(Key *key, const std::u16string &name)
{
    for (auto &v : key->values) {
        if (SameName(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

void SetValueLocked(Key *key, const std::u16string &name, ULONG type, const uint8_t *data, size_t size)
{
    host::registry::Value *v = FindValue(key, name);
    if (!v) {
        key->values.push_back({name, type, {}});
        v = &key->values.back();
        NoteChange(key);
    } else if (v->type != type || v->data.size() != size || !std::equal(data, data + size, v->data.begin())) {
        NoteChange(key);
    }
    v->type = type;
    v->data.assign(data, data + size);
    key->lastWrite = SystemNow();
}

} // namespace

namespace kern {

void ResetRegistry()
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    g_root = std::make_shared<Key>();
    g_root->name = u"REGISTRY";
    g_writes.clear();
    g_failures.clear();
    g_changed.clear();
    for (const char16_t *path :
         {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class",
          u"\\Registry\\Machine\\SOFTWARE", u"\\Registry\\Machine\\HARDWARE", u"\\Registry\\User"}) {
        Resolve(path, true);
    }
}

} // namespace kern

//
// Zw* services.
//
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    return OpenKey(KeyHandle, DesiredAccess, ObjectAttributes, true, Disposition, "ZwCreateKey", KERNEL_CALLER);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    return OpenKey(KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr, "ZwOpenKey", KERNEL_CALLER);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwQueryKey", KERNEL_CALLER);
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    HeldKey held(KeyHandle);
    if (!NT_SUCCESS(held.status)) {
        return held.status;
    }
    NTSTATUS status;
    if (InjectedFailure("query", [&] { return PathOf(held.key); }, &status)) {
        return status;
    }
    return QueryKeyInformation(held.key, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwEnumerateKey", KERNEL_CALLER);
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    HeldKey held(KeyHandle);
    if (!NT_SUCCESS(held.status)) {
        return held.status;
    }
    // Sorted by upcased name on each call, so an index names the same subkey only while the subkey
    // list stays the same.
    std::vector<Key *> sorted;
    for (auto &k : held.key->subkeys) {
        sorted.push_back(k.get());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](Key *a, Key *b) { return kern::Upcase(a->name) < kern::Upcase(b->name); });
    if (Index >= sorted.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return QueryKeyInformation(sorted[Index], KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwQueryValueKey", KERNEL_CALLER);
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    HeldKey held(KeyHandle);
    if (!NT_SUCCESS(held.status)) {
        return held.status;
    }
    NTSTATUS status;
    if (InjectedFailure("query", [&] { return PathOf(held.key); }, &status)) {
        return status;
    }
    host::registry::Value *value = FindValue(held.key, kern::FromUnicodeString(ValueName));
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return QueryValueInformation(*value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwEnumerateValueKey", KERNEL_CALLER);
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    HeldKey held(KeyHandle);
    if (!NT_SUCCESS(held.status)) {
        return held.status;
    }
    if (Index >= held.key->values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return QueryValueInformation(held.key->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                 ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwSetValueKey", KERNEL_CALLER);
    // A zero DataSize with null Data is allowed and stores an empty value.
    if (DataSize && !Data) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    HeldKey held(KeyHandle);
    if (!NT_SUCCESS(held.status)) {
        return held.status;
    }
    NTSTATUS status;
    // Taken before the set so the write log and failure matching use the key's path as it stood.
    std::u16string path = PathOf(held.key);
    if (InjectedFailure("set", [&] { return path; }, &status)) {
        return status;
    }
    std::u16string name = kern::FromUnicodeString(ValueName);
    SetValueLocked(held.key, name, Type, (const uint8_t *)Data, DataSize);
    // Every successful call is logged, even one that leaves the value unchanged and notes no
    // change.
    g_writes.push_back({path, name, Type, std::vector<uint8_t>((const uint8_t *)Data, (const uint8_t *)Data + DataSize),
                        kern::InterruptTime()});
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwDeleteValueKey", KERNEL_CALLER);
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    HeldKey held(KeyHandle);
    if (!NT_SUCCESS(held.status)) {
        return held.status;
    }
    std::u16string name = kern::FromUnicodeString(ValueName);
    auto &values = held.key->values;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (SameName(it->name, name)) {
            values.erase(it);
            held.key->lastWrite = SystemNow();
            NoteChange(held.key);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwDeleteKey", KERNEL_CALLER);
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    HeldKey held(KeyHandle);
    if (!NT_SUCCESS(held.status)) {
        return held.status;
    }
    if (!held.key->subkeys.empty() || !held.key->parent) {
        return STATUS_CANNOT_DELETE;
    }
    held.key->deleted = true;
    NoteChange(held.key);
    auto &siblings = held.key->parent->subkeys;
    siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](auto &k) { return k.get() == held.key; }));
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwFlushKey", KERNEL_CALLER);
    HeldKey held(KeyHandle);
    return held.status;
}

//
// Host side.
//
namespace host::registry {

namespace {

const char *TypeName(ULONG type)
{
    switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
    }
}

bool TypeFromName(const std::string &name, ULONG *type)
{
    for (ULONG t = 0; t <= REG_QWORD; t++) {
        if (TypeName(t) && name == TypeName(t)) {
            *type = t;
            return true;
        }
    }
    if (name.rfind("REG_0x", 0) == 0) {
        *type = (ULONG)strtoul(name.c_str() + 6, nullptr, 16);
        return true;
    }
    return false;
}

// "text" with \\, \", \0, \n, \r, \t and \uXXXX escapes.
std::string Quote(const std::u16string &s)
{
    std::string out = "\"";
    for (char16_t c : s) {
        if (c == u'\\') out += "\\\\";
        else if (c == u'"') out += "\\\"";
        else if (c == 0) out += "\\0";
        else if (c == u'\n') out += "\\n";
        else if (c == u'\r') out += "\\r";
        else if (c == u'\t') out += "\\t";
        else if (c >= 0x20 && c < 0x7F) out += (char)c;
        else out += kern::Format("\\u%04X", c);
    }
    return out + "\"";
}

bool Unquote(const std::string &text, size_t *pos, std::u16string *out)
{
    size_t i = *pos;
    if (i >= text.size() || text[i] != '"') return false;
    out->clear();
    for (i++; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c != '\\') {
            *out += (char16_t)(unsigned char)c;
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
        case '\\': *out += u'\\'; break;
        case '"': *out += u'"'; break;
        case '0': *out += u'\0'; break;
        case 'n': *out += u'\n'; break;
        case 'r': *out += u'\r'; break;
        case 't': *out += u'\t'; break;
        case 'u':
            // Besides the four digits, at least one more character, such as the closing quote,
            // must follow.
            if (i + 4 >= text.size()) return false;
            *out += (char16_t)strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16);
            i += 4;
            break;
        default: return false;
        }
    }
    return false;
}

bool IsTextType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

// The key's line and its values' lines.
void DumpKey(const Key *key, std::string &out)
{
    out += kern::Narrow(PathOf(key)) + "\n";
    for (const Value &v : key->values) {
        out += "    " + Quote(v.name) + " = ";
        const char *type = TypeName(v.type);
        out += type ? type : kern::Format("REG_0x%X", v.type);
        if (IsTextType(v.type) && v.data.size() % 2 == 0) {
            out += " text:" + Quote(std::u16string((const char16_t *)v.data.data(), v.data.size() / 2));
        } else {
            out += " hex:";
            for (size_t i = 0; i < v.data.size(); i++) {
                out += kern::Format(i ? " %02X" : "%02X", v.data[i]);
            }
        }
        out += "\n";
    }
}

void Dump(const Key *key, std::string &out)
{
    DumpKey(key, out);
    std::vector<const Key *> children;
    for (auto &k : key->subkeys) children.push_back(k.get());
    std::sort(children.begin(), children.end(),
              [](const Key *a, const Key *b) { return kern::Upcase(a->name) < kern::Upcase(b->name); });
    for (const Key *k : children) {
        Dump(k, out);
    }
}

Key *RequireKey(const std::u16string &path, bool create)
{
    Key *key = Resolve(path, create);
    if (!key && create) {
        kern::BugCheck("SIMULATED_SYSTEM_MISUSE", "registry path \"" + kern::Narrow(path) + "\" is not under \\Registry",
                       nullptr);
    }
    return key;
}

} // namespace

std::u16string Path(const std::string &text) { return kern::Widen(text); }

void CreateKey(const std::u16string &path)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    RequireKey(path, true);
}

bool KeyExists(const std::u16string &path)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    return Resolve(path, false) != nullptr;
}

void DeleteKeyTree(const std::u16string &path)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    Key *key = Resolve(path, false);
    if (!key || !key->parent) {
        return;
    }
    std::function<void(Key *)> markDeleted = [&](Key *k) {
        k->deleted = true;
        for (auto &c : k->subkeys) markDeleted(c.get());
    };
    markDeleted(key);
    NoteChange(key);
    auto &siblings = key->parent->subkeys;
    siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](auto &k) { return k.get() == key; }));
}

std::vector<std::u16string> SubKeys(const std::u16string &path)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    std::vector<std::u16string> names;
    if (Key *key = Resolve(path, false)) {
        for (auto &k : key->subkeys) names.push_back(k->name);
    }
    return names;
}

std::vector<Value> Values(const std::u16string &path)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    Key *key = Resolve(path, false);
    return key ? key->values : std::vector<Value>();
}

void SetValue(const std::u16string &path, const std::u16string &name, ULONG type, const std::vector<uint8_t> &data)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    SetValueLocked(RequireKey(path, true), name, type, data.data(), data.size());
}

void SetString(const std::u16string &path, const std::u16string &name, const std::u16string &text, ULONG type)
{
    std::u16string terminated = text + u'\0';
    SetValue(path, name, type, Bytes(terminated));
}

void SetMultiString(const std::u16string &path, const std::u16string &name, const std::vector<std::u16string> &texts)
{
    std::u16string all;
    for (const auto &t : texts) all += t + u'\0';
    all += u'\0';
    SetValue(path, name, REG_MULTI_SZ, Bytes(all));
}

void SetDword(const std::u16string &path, const std::u16string &name, ULONG value)
{
    SetValue(path, name, REG_DWORD, std::vector<uint8_t>((uint8_t *)&value, (uint8_t *)&value + 4));
}

bool GetValue(const std::u16string &path, const std::u16string &name, Value *value)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    Key *key = Resolve(path, false);
    Value *v = key ? FindValue(key, name) : nullptr;
    if (v && value) {
        *value = *v;
    }
    return v != nullptr;
}

std::vector<Write> Writes()
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    return g_writes;
}

void ClearWrites()
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    g_writes.clear();
}

void FailNext(const std::string &operation, const std::u16string &pathPart, NTSTATUS status)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    g_failures.push_back({operation, pathPart, status});
}

std::string ToText()
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    std::string out;
    Dump(g_root.get(), out);
    return out;
}

std::string KeyText(const std::u16string &path)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    std::string out;
    if (const Key *key = Resolve(path, false)) {
        DumpKey(key, out);
    }
    return out;
}

std::map<std::u16string, std::string> KeyTexts()
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    std::map<std::u16string, std::string> texts;
    std::function<void(const Key *)> add = [&](const Key *key) {
        DumpKey(key, texts[kern::Upcase(PathOf(key))]);
        for (const auto &subkey : key->subkeys) {
            add(subkey.get());
        }
    };
    add(g_root.get());
    return texts;
}

std::vector<std::u16string> TakeChangedKeys()
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    std::vector<std::u16string> keys(g_changed.begin(), g_changed.end());
    g_changed.clear();
    return keys;
}

bool FromText(const std::string &text, std::string *error)
{
    std::lock_guard<std::recursive_mutex> guard(g_registryLock);
    std::istringstream in(text);
    std::string line;
    Key *current = nullptr;
    int number = 0;
    auto fail = [&](const std::string &why) {
        if (error) *error = kern::Format("line %d: %s", number, why.c_str());
        return false;
    };
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '\\') {
            current = Resolve(kern::Widen(line), true);
            if (!current) return fail("not a registry path");
            continue;
        }
        size_t pos = line.find_first_not_of(' ');
        if (!current || pos == std::string::npos) return fail("value outside a key");
        std::u16string name;
        if (!Unquote(line, &pos, &name)) return fail("bad value name");
        if (line.compare(pos, 3, " = ") != 0) return fail("expected ' = '");
        pos += 3;
        size_t space = line.find(' ', pos);
        if (space == std::string::npos) return fail("expected a type and data");
        ULONG type;
        if (!TypeFromName(line.substr(pos, space - pos), &type)) return fail("unknown type");
        pos = space + 1;
        std::vector<uint8_t> data;
        if (line.compare(pos, 5, "text:") == 0) {
            pos += 5;
            std::u16string value;
            if (!Unquote(line, &pos, &value)) return fail("bad text");
            data = Bytes(value);
        } else if (line.compare(pos, 4, "hex:") == 0) {
            std::istringstream bytes(line.substr(pos + 4));
            std::string byte;
            while (bytes >> byte) {
                char *end;
                unsigned long v = strtoul(byte.c_str(), &end, 16);
                // Each hex token must be exactly two hex digits.
                if (*end || byte.size() != 2) return fail("bad hex byte");
                data.push_back((uint8_t)v);
            }
        } else {
            return fail("expected text: or hex:");
        }
        SetValueLocked(current, name, type, data.data(), data.size());
    }
    return true;
}

bool Save(const std::string &file)
{
    std::ofstream out(file, std::ios::binary);
    out << ToText();
    return (bool)out;
}

bool Load(const std::string &file, std::string *error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + file;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return FromText(text.str(), error);
}

} // namespace host::registry

//
// Interfaces.cpp: device interfaces. A registration ties an interface class and a reference
// string to a physical device object and names it with a symbolic link; enabling it makes the
// link visible to clients, who open it to reach the top of the device's stack with the reference
// string as the file name.
//
#include "IoInternal.h"

#include <host/Verifier.h>

#include <map>

namespace iomgr {
namespace {

// One registration. Its info is always copied out under the lock, to listeners and to
// Interfaces(), so no caller keeps a pointer into s_interfaces, which erase and push_back may
// move.
struct InterfaceRecord {
    host::io::InterfaceInfo info;
};

// Registrations in the order they were made. Each link is in it at most once, because
// IoRegisterDeviceInterface looks it up with FindByLink before adding. Only ForgetInterfacesOf and
// ResetInterfaces remove entries.
std::vector<InterfaceRecord> s_interfaces;
// Keyed by the id that AddInterfaceListener returns. ResetInterfaces clears the map but not
// s_nextListener, so ids keep rising across restarts.
std::map<int, host::io::InterfaceListener> s_listeners;
int s_nextListener;
bool s_synchronous;

const ULONG kLinkTag = 0x6E496F49;  // "IoIn"

// The caller must hold Lock(). Links are compared ignoring case, but EqualNoCase folds only the
// letters a to z.
InterfaceRecord *FindByLink(const std::u16string &link)
{
    for (auto &record : s_interfaces) {
        if (EqualNoCase(record.info.symbolicLink, link)) {
            return &record;
        }
    }
    return nullptr;
}

// Arrival and removal reach the listeners on the notification thread, as on Windows, or at once
// in the synchronous mode.
void Notify(const host::io::InterfaceInfo &info, bool arrived)
{
    // The listeners are copied under the lock and called without it. A listener removed after the
    // copy is taken may therefore still hear this one event.
    std::vector<host::io::InterfaceListener> listeners;
    bool synchronous;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        for (auto &entry : s_listeners) {
            listeners.push_back(entry.second);
        }
        synchronous = s_synchronous;
    }
    if (listeners.empty()) {
        return;
    }
    // Captures by value because a posted delivery may run after the caller's info is gone.
    auto deliver = [listeners, info, arrived] {
        for (auto &listener : listeners) {
            listener(info, arrived);
        }
    };
    if (synchronous) {
        deliver();
    } else {
        PostNotification(deliver);
    }
}

std::u16string MakeLink(const std::u16string &instancePath, const GUID &guid, const std::u16string &reference)
{
    std::u16string link = u"\\??\\";
    for (char16_t c : instancePath) {
        link.push_back(c == u'\\' ? u'#' : c);
    }
    link += u"#" + GuidText(guid);
    if (!reference.empty()) {
        link += u"\\" + reference;
    }
    return link;
}

} // namespace

// The records stay registered and can be enabled again. Listeners hear each removal only after the
// lock is released.
void DisableInterfacesOf(PDEVICE_OBJECT pdo)
{
    std::vector<host::io::InterfaceInfo> disabled;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        for (auto &record : s_interfaces) {
            if (record.info.pdo == pdo && record.info.enabled) {
                record.info.enabled = false;
                disabled.push_back(record.info);
            }
        }
    }
    for (auto &info : disabled) {
        Notify(info, false);
    }
}

// Disabled first so that listeners hear a removal before the records vanish. The lock is dropped
// between the two steps.
void ForgetInterfacesOf(PDEVICE_OBJECT pdo)
{
    DisableInterfacesOf(pdo);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    for (auto it = s_interfaces.begin(); it != s_interfaces.end();) {
        // erase returns the next element, so the loop never skips an entry after a removal.
        it = it->info.pdo == pdo ? s_interfaces.erase(it) : it + 1;
    }
}

bool ResolveLink(const std::u16string &path, PDEVICE_OBJECT *pdo, bool *enabled, std::u16string *fileName)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    for (auto &record : s_interfaces) {
        const std::u16string &link = record.info.symbolicLink;
        if (path.size() >= link.size() && EqualNoCase(std::u16string_view(path).substr(0, link.size()), link) &&
            (path.size() == link.size() || path[link.size()] == u'\\')) {
            *pdo = record.info.pdo;
            *enabled = record.info.enabled;
            fileName->clear();
            if (!record.info.referenceString.empty()) {
                *fileName += u'\\';
                *fileName += record.info.referenceString;
            }
            // With reference "wave" and path link + "\sub", the file name becomes "\wave\sub".
            fileName->append(path, link.size(), std::u16string::npos);
            return true;
        }
    }
    return false;
}

void ResetInterfaces()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_interfaces.clear();
    s_listeners.clear();
    s_synchronous = false;
}

// Disabled registrations left behind are not reported; only enabled ones count as leaks.
void ReportInterfaceLeaks()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    for (auto &record : s_interfaces) {
        if (record.info.enabled) {
            host::verifier::Report(host::io::kInterfaceLeak,
                                   "interface " + Narrow(record.info.symbolicLink) + " is still enabled");
        }
    }
}

} // namespace iomgr

using namespace iomgr;

// Must run at PASSIVE_LEVEL. The output string is emptied first, so every failure leaves the
// caller with no buffer to free.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface", IO_CALLER);
    SymbolicLinkName->Buffer = nullptr;
    SymbolicLinkName->Length = SymbolicLinkName->MaximumLength = 0;
    DeviceInfo *info = Info(PhysicalDeviceObject);
    if (!info || !info->node) {
        return STATUS_INVALID_DEVICE_REQUEST;  // interfaces belong to physical device objects
    }
    std::u16string reference = FromUnicodeString(ReferenceString);
    // A separator in the reference would make ResolveLink split it into link and file name.
    if (reference.find(u'\\') != std::u16string::npos || reference.find(u'/') != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string link = MakeLink(info->node->instancePath, *InterfaceClassGuid, reference);

    // The buffer includes the terminator, but Length does not. A 60-character link gives Length
    // 120 and MaximumLength 122.
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kLinkTag));
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = (USHORT)bytes;

    std::lock_guard<std::recursive_mutex> guard(Lock());
    // A repeated registration still succeeds with a new buffer. It leaves the existing record, and
    // its pdo, unchanged.
    if (!FindByLink(link)) {
        InterfaceRecord record;
        record.info.interfaceClass = *InterfaceClassGuid;
        record.info.symbolicLink = link;
        record.info.referenceString = reference;
        record.info.pdo = PhysicalDeviceObject;
        record.info.enabled = false;
        s_interfaces.push_back(record);
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    // Enabling an enabled link returns STATUS_OBJECT_NAME_EXISTS. Disabling a disabled link
    // returns STATUS_OBJECT_NAME_NOT_FOUND. Enabling is refused once the PDO's node is marked
    // removed.
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState", IO_CALLER);
    host::io::InterfaceInfo changed;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        InterfaceRecord *record = FindByLink(FromUnicodeString(SymbolicLinkName));
        if (!record) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (Enable) {
            if (record->info.enabled) {
                return STATUS_OBJECT_NAME_EXISTS;
            }
            DeviceNode *node = NodeOf(record->info.pdo);
            if (node && node->removed) {
                return STATUS_DELETE_PENDING;
            }
        } else if (!record->info.enabled) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        record->info.enabled = Enable ? true : false;
        // A copy taken under the lock, so Notify can run without holding it.
        changed = record->info;
    }
    Notify(changed, Enable != FALSE);
    return STATUS_SUCCESS;
}

namespace host::io {

// A snapshot of every registration, enabled or not.
std::vector<InterfaceInfo> Interfaces()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    std::vector<InterfaceInfo> out;
    for (auto &record : s_interfaces) {
        out.push_back(record.info);
    }
    return out;
}

std::vector<std::u16string> EnabledInterfaces(const GUID &interfaceClass)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    std::vector<std::u16string> out;
    for (auto &record : s_interfaces) {
        if (record.info.enabled && IsEqualGUID(record.info.interfaceClass, interfaceClass)) {
            out.push_back(record.info.symbolicLink);
        }
    }
    return out;
}

int AddInterfaceListener(InterfaceListener listener)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // s_nextListener starts at zero, so the first id is 1.
    s_listeners[++s_nextListener] = std::move(listener);
    return s_nextListener;
}

void RemoveInterfaceListener(int id)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_listeners.erase(id);
}

// While this is set, Notify calls listeners on the thread that changed the state, before that call
// returns.
void SetSynchronousInterfaceNotifications(bool synchronous)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_synchronous = synchronous;
}

} // namespace host::io

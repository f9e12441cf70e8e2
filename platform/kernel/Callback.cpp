//
// Executive callback objects: named objects ("\Callback\...", case-insensitive, opened when they
// exist) holding an ordered list of registrations. A notification calls every registration in
// order, synchronously, at the notifier's IRQL. Each registration counts the calls in progress;
// ExUnregisterCallback first stops new calls, then waits until none is in progress, so once it
// returns no call of that registration runs.
//
#include "Internal.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Threads.h>

#include <algorithm>
#include <list>

namespace {

// Tags given to host::pool::ShouldFail, so creating a callback object or a registration can be
// made to fail as a pool allocation would.
const ULONG kCallbackPseudoTag = host::pool::Tag("Cbck");
const ULONG kRegistrationPseudoTag = host::pool::Tag("CbRg");

// A registration is made by ExRegisterCallback and is on both its object's list and
// g_registrations until ExUnregisterCallback deletes it. busy and idle move together under
// g_callbackLock: idle is cleared when busy leaves 0 and set when it returns to 0.
struct Registration {
    PCALLBACK_OBJECT object;
    PCALLBACK_FUNCTION function;
    PVOID context;
    int busy = 0;
    bool unregistering = false;
    KEVENT idle;  // signalled while no call is in progress
    const void *caller;
    std::vector<kern::SimThread *> callers;  // threads inside a call of this registration
};

// Owned by the object: the object body holds only a pointer to it, and the object's delete routine
// frees it.
struct CallbackState {
    bool allowMultiple;
    std::vector<Registration *> registrations;
};

std::mutex g_callbackLock;
// A handle counts as live only while its pointer is on this list; unregistering and notifying both
// test this.
std::list<Registration *> g_registrations;  // every live registration

// A per-thread stack of the objects this thread is notifying at DISPATCH_LEVEL or above, cleared
// by the thread-state reset hook.
thread_local std::vector<PCALLBACK_OBJECT> t_notifyingAtDispatch;
[[maybe_unused]] const bool g_notifyingReset =
    host::threads::RegisterThreadStateReset([] { t_notifyingAtDispatch.clear(); });

POBJECT_TYPE CallbackType() { return *ExCallbackObjectType; }

// The first pointer-sized field of the object body is the CallbackState pointer that
// ExCreateCallback writes.
CallbackState *StateOf(PCALLBACK_OBJECT object) { return *(CallbackState **)object; }

bool IsRegistration(PVOID p)
{
    // A linear search; callers hold g_callbackLock.
    return std::find(g_registrations.begin(), g_registrations.end(), (Registration *)p) != g_registrations.end();
}

} // namespace

namespace kern {

void ResetCallbacks()
{
    std::lock_guard<std::mutex> guard(g_callbackLock);
    g_registrations.clear();
}

void ReportCallbackLeaks()
{
    // The texts are built under the lock and reported after it is released, so
    // host::verifier::Report never runs with g_callbackLock held. The registrations are deleted
    // afterwards under the lock again.
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        for (Registration *r : g_registrations) {
            std::u16string name = host::ob::NameOf(r->object);
            texts.push_back("callback registration " + Hex(r) + " on " +
                            (name.empty() ? Hex(r->object) : "\"" + Narrow(name) + "\"") +
                            " never unregistered (registered at " + host::verifier::DescribeAddress(r->caller) + ")");
        }
    }
    for (const std::string &text : texts) {
        host::verifier::Report(host::verifier::kCallbackRegistration, text);
    }
    std::lock_guard<std::mutex> guard(g_callbackLock);
    for (Registration *r : g_registrations) {
        delete r;
    }
    g_registrations.clear();
}

} // namespace kern

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT *CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create,
                          BOOLEAN AllowMultipleCallbacks)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ExCreateCallback", KERNEL_CALLER);
    // Without attributes or a name the string is empty, so no lookup is made and a new unnamed
    // object is created when Create allows.
    std::u16string name = kern::FromUnicodeString(ObjectAttributes ? ObjectAttributes->ObjectName : nullptr);
    if (!name.empty()) {
        PVOID existing = host::ob::Lookup(name);
        // An existing object of the right type is opened with an extra reference whatever Create
        // says, and AllowMultipleCallbacks is then ignored.
        if (existing) {
            if (host::ob::TypeOf(existing) != CallbackType()) {
                return STATUS_OBJECT_TYPE_MISMATCH;
            }
            ObReferenceObject(existing);
            *CallbackObject = (PCALLBACK_OBJECT)existing;
            return STATUS_SUCCESS;
        }
    }
    if (!Create) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (host::pool::ShouldFail(kCallbackPseudoTag)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The state is allocated before the object body; the deleter lambda frees it through the
    // pointer stored in the body.
    auto *state = new CallbackState{AllowMultipleCallbacks != FALSE, {}};
    bool permanent = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_PERMANENT);
    PVOID body = host::ob::CreateObject(
        CallbackType(), sizeof(CallbackState *), [](PVOID b) { delete *(CallbackState **)b; }, name, permanent);
    *(CallbackState **)body = state;
    *CallbackObject = (PCALLBACK_OBJECT)body;
    return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                         PVOID CallbackContext)
{
    host::verifier::CheckIrql(APC_LEVEL, "ExRegisterCallback", KERNEL_CALLER);
    if (host::ob::TypeOf(CallbackObject) != CallbackType()) {
        kern::BugCheck("INVALID_OBJECT_REFERENCE",
                       kern::Format("ExRegisterCallback(%p): not a callback object", (void *)CallbackObject),
                       KERNEL_CALLER);
    }
    // An injected failure returns NULL, as when a pool allocation fails.
    if (host::pool::ShouldFail(kRegistrationPseudoTag)) {
        return NULL;
    }
    auto *r = new Registration();
    r->object = CallbackObject;
    r->function = CallbackFunction;
    r->context = CallbackContext;
    r->caller = KERNEL_CALLER;
    KeInitializeEvent(&r->idle, NotificationEvent, TRUE);
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        CallbackState *state = StateOf(CallbackObject);
        // Checked under the lock, so two racing registrations on a single-registration object
        // cannot both succeed; the loser gets NULL.
        if (!state->allowMultiple && !state->registrations.empty()) {
            delete r;
            return NULL;
        }
        state->registrations.push_back(r);
        g_registrations.push_back(r);
    }
    // Each registration holds a reference on its object, released at the end of
    // ExUnregisterCallback, so the object outlives its registrations.
    ObReferenceObject(CallbackObject);
    return r;
}

VOID ExUnregisterCallback(PVOID CallbackRegistration)
{
    host::verifier::CheckIrql(APC_LEVEL, "ExUnregisterCallback", KERNEL_CALLER);
    auto *r = (Registration *)CallbackRegistration;
    kern::SimThread *self = kern::Self();
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        // unregistering also catches a second unregistration while the first is still waiting for
        // calls to finish.
        if (!IsRegistration(r) || r->unregistering) {
            kern::BugCheck("INVALID_CALLBACK_REGISTRATION",
                           kern::Format("ExUnregisterCallback(%p): not a live registration", CallbackRegistration),
                           KERNEL_CALLER);
        }
        // self is null on a thread the system does not know, and then this self-wait check is
        // skipped.
        if (self && std::find(r->callers.begin(), r->callers.end(), self) != r->callers.end()) {
            kern::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                           "ExUnregisterCallback from inside a call of the same registration: it would wait for "
                           "itself",
                           KERNEL_CALLER);
        }
        // Notifiers test this flag under the same lock before raising busy, so from here on busy
        // can only fall.
        r->unregistering = true;  // no new call starts
    }
    // The wait is made without the lock, because finishing calls need it to lower busy and set
    // idle. idle starts signalled, so with no call in progress this returns at once.
    KeWaitForSingleObject(&r->idle, Executive, KernelMode, FALSE, NULL);
    PCALLBACK_OBJECT object = r->object;
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        // r is still on both lists here, since the unregistering flag keeps any other
        // unregistration from removing it.
        auto &list = StateOf(object)->registrations;
        list.erase(std::find(list.begin(), list.end(), r));
        g_registrations.remove(r);
    }
    // r->object was saved above, so the reference can be dropped after r is freed.
    delete r;
    ObDereferenceObject(object);
}

VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "ExNotifyCallback", KERNEL_CALLER);
    auto object = (PCALLBACK_OBJECT)CallbackObject;
    if (host::ob::TypeOf(object) != CallbackType()) {
        kern::BugCheck("INVALID_OBJECT_REFERENCE",
                       kern::Format("ExNotifyCallback(%p): not a callback object", CallbackObject), KERNEL_CALLER);
    }
    // The re-entry check applies only at DISPATCH_LEVEL or above; below it, a callback may notify
    // the same object again.
    bool atDispatch = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    if (atDispatch && std::find(t_notifyingAtDispatch.begin(), t_notifyingAtDispatch.end(), object) !=
                          t_notifyingAtDispatch.end()) {
        kern::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                       "ExNotifyCallback at DISPATCH_LEVEL from a callback of the same object: the object's lock "
                       "is already held",
                       KERNEL_CALLER);
    }
    kern::SimThread *self = kern::Self();
    std::vector<Registration *> snapshot;
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        // The copy lets callbacks register or unregister during the loop without breaking
        // iteration. A registration added meanwhile is not called by this notification.
        snapshot = StateOf(object)->registrations;
    }
    // Holds the object alive through the calls even if its last registration is removed during
    // them.
    ObReferenceObject(object);
    if (atDispatch) {
        t_notifyingAtDispatch.push_back(object);
    }
    for (Registration *r : snapshot) {
        {
            // A registration removed or being removed meanwhile is not called.
            std::lock_guard<std::mutex> guard(g_callbackLock);
            if (!IsRegistration(r) || r->unregistering) {
                continue;
            }
            // The first call in progress clears idle, and the matching decrement below sets it
            // again, so concurrent and nested calls keep ExUnregisterCallback waiting until all of
            // them end.
            if (r->busy++ == 0) {
                KeClearEvent(&r->idle);
            }
            // Records the calling thread so ExUnregisterCallback can detect an unregistration from
            // inside this registration's own call.
            r->callers.push_back(self);
        }
        host::verifier::BoundaryCheck check;
        // The routine runs without g_callbackLock, so it may itself register, unregister or
        // notify.
        r->function(r->context, Argument1, Argument2);
        check.Verify("callback routine", (const void *)r->function);
        std::lock_guard<std::mutex> guard(g_callbackLock);
        // Only one entry for this thread is removed, so a nested call of the same registration on
        // the same thread leaves the outer one recorded.
        r->callers.erase(std::find(r->callers.begin(), r->callers.end(), self));
        if (--r->busy == 0) {
            // After this, r is not touched again once the guard is released, because a waiting
            // ExUnregisterCallback may delete it as soon as it takes the lock.
            KeSetEvent(&r->idle, IO_NO_INCREMENT, FALSE);
        }
    }
    if (atDispatch) {
        // Nested notifications push and pop in LIFO order, so the last entry is this call's
        // object.
        t_notifyingAtDispatch.pop_back();
    }
    ObDereferenceObject(object);
}

//
// Executive callback objects.
//
#include "support/KernelTest.h"

namespace {

using host::Milliseconds;

class Callbacks : public KernelTest {};

struct Recorder {
    // The log vector is shared by every Recorder in a test, so one list shows how calls from
    // different registrations interleave; irql is overwritten on each call and so holds the level
    // of the most recent one.
    std::vector<std::string> *log;
    std::string name;
    KIRQL irql = 0;
};

VOID Record(PVOID Context, PVOID Argument1, PVOID Argument2)
{
    // Context is the Recorder given to ExRegisterCallback, and Argument1 is a small integer cast
    // to a pointer, so notifying with (PVOID)2 logs an entry such as "first:2".
    auto *r = (Recorder *)Context;
    r->irql = KeGetCurrentIrql();
    r->log->push_back(r->name + ":" + std::to_string((ULONG_PTR)Argument1));
}

// Opens or creates a named callback object with case-insensitive lookup. With create FALSE it only
// opens an existing name. The default extra OBJ_PERMANENT keeps the object alive past its last
// reference, and passing 0 makes it temporary. The final TRUE allows more than one registration.
NTSTATUS Create(const char16_t *name, PCALLBACK_OBJECT *object, BOOLEAN create = TRUE, ULONG extra = OBJ_PERMANENT)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, (PCWSTR)name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | extra, NULL, NULL);
    return ExCreateCallback(object, &attributes, create, TRUE);
}

TEST_F(Callbacks, NotificationsReachEveryRegistrationInOrderAtTheCallersIrql)
{
    PCALLBACK_OBJECT object, again;
    // Opening the same path in different case, without create, must return the same object; that
    // open adds a reference, which is dropped right after the comparison.
    ASSERT_EQ(STATUS_SUCCESS, Create(u"\\Callback\\AudioHalAddr0000000012345678", &object));
    ASSERT_EQ(STATUS_SUCCESS, Create(u"\\CALLBACK\\audiohaladdr0000000012345678", &again, FALSE));
    EXPECT_EQ(object, again);
    ObDereferenceObject(again);
    PCALLBACK_OBJECT other;
    // This object is never dereferenced, so the reference-leak finding at the end of the test
    // names its path.
    ASSERT_EQ(STATUS_SUCCESS, Create(u"\\Callback\\AudioHalAddr0000000087654321", &other));
    EXPECT_NE(object, other);

    std::vector<std::string> log;
    Recorder first{&log, "first"}, second{&log, "second"};
    // Each registration gets its own handle; the expected log shows that notifications reach
    // registrations in the order they registered.
    PVOID r1 = ExRegisterCallback(object, Record, &first);
    PVOID r2 = ExRegisterCallback(object, Record, &second);
    ASSERT_NE(nullptr, r1);
    ASSERT_NE(r1, r2);
    ExNotifyCallback(object, (PVOID)1, NULL);
    KIRQL old;
    // A notification made at DISPATCH_LEVEL runs the callbacks at that level, which second.irql
    // records.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExNotifyCallback(object, (PVOID)2, NULL);
    KeLowerIrql(old);
    EXPECT_EQ(DISPATCH_LEVEL, second.irql);
    // After r1 is removed, notification 3 reaches only second, which is why the log ends with
    // "second:3".
    ExUnregisterCallback(r1);
    ExNotifyCallback(object, (PVOID)3, NULL);
    EXPECT_EQ((std::vector<std::string>{"first:1", "second:1", "first:2", "second:2", "second:3"}), log);
    ExUnregisterCallback(r2);

    // Permanent objects outlive their last reference until made temporary.
    ObDereferenceObject(object);
    // The reopen succeeds after the creator's reference is gone, because the object is permanent.
    ASSERT_EQ(STATUS_SUCCESS, Create(u"\\Callback\\AudioHalAddr0000000012345678", &again, FALSE));
    EXPECT_EQ(object, again);
    ObMakeTemporaryObject(again);
    ObDereferenceObject(again);
    // Made temporary and with its last reference dropped, the object is gone, so an open-only
    // lookup fails.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Create(u"\\Callback\\AudioHalAddr0000000012345678", &again, FALSE));

    auto findings = StopSystemAndTakeFindings();  // `other` is still referenced
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::verifier::kReferenceLeak, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("AudioHalAddr0000000087654321")) << findings[0].text;
}

TEST_F(Callbacks, PermanentObjectLeftBehindIsReported)
{
    PCALLBACK_OBJECT object;
    ASSERT_EQ(STATUS_SUCCESS, Create(u"\\Callback\\StreamEngineAddr00000000000000A0", &object));
    ObDereferenceObject(object);
    auto findings = StopSystemAndTakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::verifier::kPermanentObject, findings[0].category);
    EXPECT_EQ(host::verifier::Policy::Warn, host::verifier::GetPolicy(findings[0].category));
}

// entered tells the test that the callback has started. release points at an event owned by the
// test that holds the callback inside its call. calls and done show how often the callback ran and
// whether it finished.
struct SlowClient {
    KEVENT entered;
    KEVENT *release;
    int calls = 0;
    bool done = false;
};

VOID SlowCallback(PVOID Context, PVOID, PVOID)
{
    auto *c = (SlowClient *)Context;
    c->calls++;
    KeSetEvent(&c->entered, IO_NO_INCREMENT, FALSE);
    // Blocking here keeps the call in progress, so an ExUnregisterCallback made meanwhile has to
    // wait.
    KeWaitForSingleObject(c->release, Executive, KernelMode, FALSE, NULL);
    c->done = true;
}

TEST_F(Callbacks, UnregisterReturnsOnlyAfterTheCallInProgressEnded)
{
    PCALLBACK_OBJECT object;
    // Passing extra 0 makes the object temporary, so the final dereference removes it and nothing
    // is left for shutdown to report.
    ASSERT_EQ(STATUS_SUCCESS, Create(u"\\Callback\\CyclicControlAddr01", &object, TRUE, 0));
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    SlowClient client;
    KeInitializeEvent(&client.entered, NotificationEvent, FALSE);
    client.release = &release;
    PVOID registration = ExRegisterCallback(object, SlowCallback, &client);
    PKTHREAD notifier = host::threads::Create("notifier", [&] { ExNotifyCallback(object, NULL, NULL); });
    // The releaser delays 20 ms and then sets release; that delay is the only thing that ends the
    // slow call.
    PKTHREAD releaser = host::threads::Create("releaser", [&] {
        LARGE_INTEGER interval = RelativeTime(Milliseconds(20));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    });
    // Waiting for entered ensures the call is in progress before the test unregisters.
    KeWaitForSingleObject(&client.entered, Executive, KernelMode, FALSE, NULL);
    host::Ticks start = Now();
    // The checks below require the unregister to return only once the callback is done, exactly
    // the releaser's 20 ms after start.
    ExUnregisterCallback(registration);
    EXPECT_TRUE(client.done);
    EXPECT_EQ(start + Milliseconds(20), Now());
    // A notification after unregistering reaches no one, so calls stays at 1.
    ExNotifyCallback(object, NULL, NULL);
    EXPECT_EQ(1, client.calls);
    host::threads::Join(notifier);
    host::threads::Join(releaser);
    ObDereferenceObject(object);
}

TEST_F(Callbacks, InjectedFailuresReachTheCaller)
{
    // Every allocation tagged "Cbck" fails, and the test expects object creation to report this as
    // insufficient resources; ClearFailures lifts the injection.
    host::pool::FailAllOfTag(host::pool::Tag("Cbck"));
    PCALLBACK_OBJECT object;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Create(u"\\Callback\\X", &object));
    host::pool::ClearFailures();
    ASSERT_EQ(STATUS_SUCCESS, Create(u"\\Callback\\X", &object, TRUE, 0));
    // Registration allocations under "CbRg" fail, and ExRegisterCallback reports this by returning
    // NULL.
    host::pool::FailAllOfTag(host::pool::Tag("CbRg"));
    EXPECT_EQ(nullptr, ExRegisterCallback(object, Record, NULL));
    ObDereferenceObject(object);
}

using CallbacksDeathTest = Callbacks;

// Context points at the registration handle itself, so the callback unregisters its own
// registration while that registration is being called.
VOID UnregisterSelf(PVOID Context, PVOID, PVOID) { ExUnregisterCallback(*(PVOID *)Context); }

TEST_F(CallbacksDeathTest, UnregisteringFromInsideItsOwnCallIsABugCheck)
{
    auto selfUnregister = [] {
        PCALLBACK_OBJECT object;
        Create(u"\\Callback\\Self", &object, TRUE, 0);
        // The static handle stays valid as the callback's context, and it is assigned before the
        // notify reads it.
        static PVOID registration;
        registration = ExRegisterCallback(object, UnregisterSelf, &registration);
        ExNotifyCallback(object, NULL, NULL);
    };
    EXPECT_DEATH(selfUnregister(), "it would wait for itself");
}

} // namespace

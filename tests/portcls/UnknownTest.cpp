//
// CUnknown: reference counting, aggregation through an outer unknown, and pool allocation.
//
#include "support/KernelTest.h"

#include <portcls.h>
#include <stdunk.h>

namespace {

// Only the outer object is allocated with this tag, directly by the test.
const ULONG kUnknownTag = host::pool::Tag("UnkT");
const ULONG kDefaultTag = host::pool::Tag("PcNw");  // what STD_CREATE_BODY allocates with

DEFINE_GUID(IID_IInner, 0x5A0F3E10, 0x2B3C, 0x4D5E, 0x8F, 0x90, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56);
// No object here answers IID_IOuter, so it serves as an interface that every query refuses.
DEFINE_GUID(IID_IOuter, 0x5A0F3E11, 0x2B3C, 0x4D5E, 0x8F, 0x90, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56);

DECLARE_INTERFACE_(IInner, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, Value)(THIS) PURE;
};

// Each counts destructor runs, and the fixture resets both before every test.
int g_innerDestroyed;
int g_outerDestroyed;

class CInner : public IInner, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CInner);
    ~CInner() { g_innerDestroyed++; }
    STDMETHODIMP_(ULONG) Value() { return m_value; }  // zero: the memory came zeroed

private:
    ULONG m_value;
};

// IID_IUnknown returns the non-delegating unknown, so its reference count is the inner object's
// own. IID_IInner returns an interface whose IUnknown methods delegate to the outer object when
// there is one.
STDMETHODIMP_(NTSTATUS) CInner::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(PNONDELEGATINGUNKNOWN(this)));
    } else if (IsEqualGUID(iid, IID_IInner)) {
        *object = PVOID(static_cast<IInner *>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // For IInner in an aggregate, this AddRef lands on the outer object's count.
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CreateInner(PUNKNOWN *unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE poolType)
{
    // Casting through PNONDELEGATINGUNKNOWN makes the caller's reference count on the inner object
    // itself, not on the outer. If allocation fails, *unknown is left untouched.
    STD_CREATE_BODY_(CInner, unknown, outer, poolType, PNONDELEGATINGUNKNOWN);
}

// An outer object that aggregates an inner one and hands out its IInner as its own.
class COuter : public CUnknown
{
public:
    DEFINE_STD_CONSTRUCTOR(COuter);
    ~COuter()
    {
        if (m_inner) {
            // This gives back the inner object's own reference that CreateInner handed over in
            // Init.
            m_inner->NonDelegatingRelease();
        }
        g_outerDestroyed++;
    }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID *object) override
    {
        if (IsEqualGUID(iid, IID_IInner)) {
            // The inner's query adds its reference through IInner, which means on the outer's
            // count.
            return m_inner->NonDelegatingQueryInterface(iid, object);
        }
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    NTSTATUS Init()
    {
        PUNKNOWN inner = nullptr;
        // The inner delegates to GetOuterUnknown(). COuter is created without an outer, so that is
        // COuter's own non-delegating unknown.
        NTSTATUS status = CreateInner(&inner, IID_IInner, GetOuterUnknown(), NonPagedPoolNx);
        // CreateInner returns the non-delegating pointer typed as PUNKNOWN, so it is cast back
        // before storing. On failure it stays null.
        m_inner = reinterpret_cast<PNONDELEGATINGUNKNOWN>(inner);
        return status;
    }

private:
    PNONDELEGATINGUNKNOWN m_inner = nullptr;
};

class Unknown : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        g_innerDestroyed = g_outerDestroyed = 0;
    }
};

TEST_F(Unknown, AnAggregatedObjectSharesItsOutersIdentityAndLifetime)
{
    auto *outer = new (NonPagedPoolNx, kUnknownTag) COuter(nullptr);
    ASSERT_NE(nullptr, outer);
    PUNKNOWN outerUnknown = PUNKNOWN(PNONDELEGATINGUNKNOWN(outer));
    // This is the test's only direct reference to the outer object.
    outerUnknown->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, outer->Init());
    EXPECT_EQ(1u, host::pool::StatsOf(kUnknownTag).liveBlocks);
    EXPECT_EQ(1u, host::pool::StatsOf(kDefaultTag).liveBlocks);

    IInner *inner = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, outerUnknown->QueryInterface(IID_IInner, (PVOID *)&inner));
    EXPECT_EQ(0u, inner->Value());
    // The inner object's IUnknown methods are the outer object's.
    PUNKNOWN identity = nullptr;
    // The query goes through the outer object, which answers with its own unknown.
    ASSERT_EQ(STATUS_SUCCESS, inner->QueryInterface(IID_IUnknown, (PVOID *)&identity));
    EXPECT_EQ(outerUnknown, identity);
    identity->Release();
    PVOID none = nullptr;
    // The inner delegates to the outer, and the outer knows only IUnknown and IInner.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, inner->QueryInterface(IID_IOuter, &none));
    EXPECT_EQ(nullptr, none);

    // The outer reference count keeps both alive; its last release destroys both.
    outerUnknown->Release();
    // The IInner reference taken earlier is counted on the outer object, so the outer stays alive.
    EXPECT_EQ(0, g_outerDestroyed);
    // This release delegates to the outer and drops its count to zero. The outer's destructor then
    // releases the inner, so both go.
    EXPECT_EQ(0u, inner->Release());
    EXPECT_EQ(1, g_outerDestroyed);
    EXPECT_EQ(1, g_innerDestroyed);
    EXPECT_EQ(0u, host::pool::StatsOf(kUnknownTag).liveBlocks);
    EXPECT_EQ(0u, host::pool::StatsOf(kDefaultTag).liveBlocks);
}

TEST_F(Unknown, AFailedAllocationReachesTheCreatorWithoutConstructing)
{
    host::pool::FailAllOfTag(kDefaultTag);
    PUNKNOWN unknown = nullptr;
    // No CInner is built, and `unknown` keeps the null it was given.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, CreateInner(&unknown, IID_IInner, nullptr, NonPagedPoolNx));
    EXPECT_EQ(nullptr, unknown);
    host::pool::ClearFailures();
    ASSERT_EQ(STATUS_SUCCESS, CreateInner(&unknown, IID_IInner, nullptr, NonPagedPoolNx));
    // The only reference is the inner object's own, so releasing it destroys the object.
    EXPECT_EQ(0u, unknown->Release());
    EXPECT_EQ(1, g_innerDestroyed);
}

} // namespace

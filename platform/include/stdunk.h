//
// stdunk.h: CUnknown, the base of kernel-mode COM objects, and the helpers that go with it.
//
// An object derived from CUnknown has two IUnknowns: its non-delegating one (CUnknown itself),
// which owns the reference count, and the one its interfaces expose (DECLARE_STD_UNKNOWN), which
// forwards to the outer unknown. Without an outer unknown the outer unknown is the object's own
// non-delegating IUnknown.
//
// Objects are allocated from pool: `new (PoolType, Tag) CFoo(OuterUnknown)` takes zero-filled
// memory from ExAllocatePoolWithTag, and delete returns it with ExFreePool. The operators are
// class members, so nothing else in the process is affected.
//
#pragma once

#include <punknown.h>

class CUnknown : public INonDelegatingUnknown
{
private:
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

public:
    CUnknown(PUNKNOWN pUnknownOuter)
        : m_lRefCount(0),
          m_pUnknownOuter(pUnknownOuter ? pUnknownOuter : (PUNKNOWN)(PNONDELEGATINGUNKNOWN)this)
    {
    }

    virtual ~CUnknown() {}

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    STDMETHODIMP_(ULONG) NonDelegatingAddRef()
    {
        return (ULONG)__atomic_add_fetch(&m_lRefCount, 1, __ATOMIC_SEQ_CST);
    }

    STDMETHODIMP_(ULONG) NonDelegatingRelease()
    {
        LONG count = __atomic_sub_fetch(&m_lRefCount, 1, __ATOMIC_SEQ_CST);
        if (count == 0) {
            // Keep the object alive while its destructor runs, so that a reference taken and
            // dropped there does not destroy it a second time.
            m_lRefCount = 1;
            delete this;
            return 0;
        }
        return (ULONG)count;
    }

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID rIID, PVOID *ppVoid)
    {
        if (IsEqualGUID(rIID, IID_IUnknown)) {
            *ppVoid = (PVOID)(PUNKNOWN)(PNONDELEGATINGUNKNOWN)this;
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *ppVoid = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    // noexcept: a new-expression then checks for NULL before it runs the constructor.
    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
    {
        void *memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
        if (memory) {
            __builtin_memset(memory, 0, Size);
        }
        return memory;
    }

    static void *operator new(size_t Size, POOL_TYPE PoolType) noexcept
    {
        return operator new(Size, PoolType, 0x774E6350);  // "PcNw"
    }

    static void operator delete(void *Memory)
    {
        if (Memory) {
            ExFreePool(Memory);
        }
    }

    // Matching forms, used only if a constructor could throw (it cannot here).
    static void operator delete(void *Memory, POOL_TYPE, ULONG) { operator delete(Memory); }
    static void operator delete(void *Memory, POOL_TYPE) { operator delete(Memory); }
};

typedef CUnknown *PCUNKNOWN;

// The IUnknown methods of a class derived from CUnknown: they forward to the outer unknown, and
// the class supplies NonDelegatingQueryInterface.
#define DECLARE_STD_UNKNOWN()                                                    \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID *ppvObject); \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID riid, void **ppv)              \
    {                                                                            \
        return GetOuterUnknown()->QueryInterface(riid, ppv);                     \
    }                                                                            \
    STDMETHODIMP_(ULONG) AddRef() { return GetOuterUnknown()->AddRef(); }        \
    STDMETHODIMP_(ULONG) Release() { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

#define QICAST(Type) (PVOID)(static_cast<Type>(this))
#define QICASTUNKNOWN(Type) (PVOID)(PUNKNOWN) static_cast<Type>(this)

// The body of a create routine: allocate, construct with the outer unknown, and hand back the
// non-delegating IUnknown with one reference.
#define STD_CREATE_BODY_(Class, ppUnknown, pUnknownOuter, poolType, base) \
    NTSTATUS ntStatus;                                                     \
    Class *p = new (poolType) Class(pUnknownOuter);                        \
    if (p) {                                                               \
        *ppUnknown = PUNKNOWN((base)(p));                                  \
        (*ppUnknown)->AddRef();                                            \
        ntStatus = STATUS_SUCCESS;                                         \
    } else {                                                               \
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;                          \
    }                                                                      \
    return ntStatus

#define STD_CREATE_BODY(Class, ppUnknown, pUnknownOuter, poolType) \
    STD_CREATE_BODY_(Class, ppUnknown, pUnknownOuter, poolType, PNONDELEGATINGUNKNOWN)

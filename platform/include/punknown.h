//
// punknown.h: IUnknown as kernel-mode components use it.
//
// QueryInterface returns an NTSTATUS: STATUS_SUCCESS with a referenced pointer, or a failure
// status (STATUS_INVALID_PARAMETER for an interface the object does not offer) with NULL.
//
#pragma once

#include <wdm.h>

//
// Interface declaration macros. Interfaces are abstract classes whose methods appear in their
// published order; the calling-convention parts carry no meaning here.
//
#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define THIS_
#define THIS void
#define DECLARE_INTERFACE(iface) struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface

typedef LONG HRESULT;

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// The three IUnknown methods, restated at the top of every derived interface declaration.
#define DEFINE_ABSTRACT_UNKNOWN()                                                  \
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID *Interface) PURE; \
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;                                          \
    STDMETHOD_(ULONG, Release)(THIS) PURE;

DECLARE_INTERFACE(IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
};

typedef IUnknown *PUNKNOWN;
typedef IUnknown *LPUNKNOWN;

// The object's own IUnknown when it is aggregated: it never delegates to the outer unknown.
DECLARE_INTERFACE(INonDelegatingUnknown)
{
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(THIS_ REFIID InterfaceId, PVOID *Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};

typedef INonDelegatingUnknown *PNONDELEGATINGUNKNOWN;

// The signature of the routine that creates an object that may be aggregated.
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);

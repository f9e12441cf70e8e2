//
// HeadsetStateProcessor.cpp
//
// CHeadsetStateProcessor: its state and its place in a render engine's processor list.
//
#include "usb/units/HeadsetStateProcessor.h"

CHeadsetStateProcessor::CHeadsetStateProcessor(_In_opt_ PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter),
      m_State(HEADSET_STATE_PASS)
{
}

CHeadsetStateProcessor::~CHeadsetStateProcessor()
{
}

STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::NonDelegatingQueryInterface(_In_ REFIID Interface,
                                                                            _Out_ PVOID *Object)
{
    if (IsEqualGUID(Interface, IID_IUnknown))
    {
        *Object = PVOID(PUNKNOWN(static_cast<CUnknown *>(this)));
    }
    else if (IsEqualGUID(Interface, IID_IStreamProcessor))
    {
        *Object = PVOID(static_cast<IStreamProcessor *>(this));
    }
    else
    {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

VOID CHeadsetStateProcessor::ResetState()
{
    m_State = HEADSET_STATE_PASS;
}

VOID CHeadsetStateProcessor::SetState(_In_ ULONG State)
{
    m_State = State;
}

STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::Reserved1()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::Reserved2()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::SetFormat(_In_ PWAVEFORMATEXTENSIBLE Format)
{
    UNREFERENCED_PARAMETER(Format);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::Reset()
{
    return STATUS_SUCCESS;
}

//
// The audio passes unchanged in every state.
//
STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::Process(_In_ PWAVEFORMATEXTENSIBLE Format,
                                                        _Inout_ PVOID Data, _In_ ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::Stop(_In_ PWAVEFORMATEXTENSIBLE Format,
                                                     _Inout_ PVOID Data, _In_ ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_SUCCESS;
}

//
// AsioBuffers.cpp
//
// Shared buffers and streaming of the ASIO interface. Not served yet: every operation says so.
//
#include "usb/device/UsbAudioDevice.h"

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::CreateBuffers(_In_ PFILE_OBJECT FileObject, _In_ AsioBufferRequest *Request,
                                                       _Out_ PVOID *Addresses, _Inout_ PULONG Length)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Addresses);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::DisposeBuffers(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(FileObject);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Start(_In_ PFILE_OBJECT FileObject, _In_ PHANDLE PeriodEvent)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(PeriodEvent);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Stop(_In_ PFILE_OBJECT FileObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(Irp);
    return STATUS_NOT_IMPLEMENTED;
}

//
// UsbStreamWorker.cpp
//
// The stream's worker thread. Recovery from failed transfers is not built yet: the thread waits
// for its exit event and ends.
//

#include "usb/stream/UsbAudioStream.h"

// The thread-done event wakes the destructor with a priority boost.
#define THREAD_DONE_INCREMENT 8

VOID CUsbAudioStream::ThreadStart(PVOID StartContext)
{
    PAGED_CODE();

    ((CUsbAudioStream *)StartContext)->WorkerThread();
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::WorkerThread()
{
    PAGED_CODE();

    KeWaitForSingleObject(&m_ExitEvent, Executive, KernelMode, FALSE, NULL);
    KeSetEvent(&m_ThreadDoneEvent, THREAD_DONE_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Recover()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::SetIdle()
{
    PAGED_CODE();

    return SelectAlternateSetting(0, NULL);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Restart()
{
    return STATUS_NOT_IMPLEMENTED;
}

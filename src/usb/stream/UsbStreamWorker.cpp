//
// UsbStreamWorker.cpp
//
// The stream's worker thread and the recovery from failed transfers.
//
// A failed completion sets the error flag to 2 and wakes the thread once for the whole burst; no
// completion resubmits while the flag stands at 2, so the queue drains. The thread then recovers
// the stream under the stream mutex: it checks the port (a reset there cancels nothing of ours,
// the queue has drained), pauses, returns the interface to alternate setting 0, tells the owner
// its bookkeeping starts again, selects the owner's alternate setting again and primes a new
// sequence of transfers two frames ahead of the bus. A device that is gone ends the thread.
//

#include "usb/stream/UsbAudioStream.h"
#include "model/AudioFunction.h"

// The thread-done event wakes the destructor with a priority boost.
#define THREAD_DONE_INCREMENT 8

// The pause between the port check and the return to alternate setting 0, in 100 ns units
// (negative: relative).
#define RECOVERY_PAUSE_100NS (-100LL * 10000LL)

// Frames between the current bus frame and the first transfer of a restarted sequence.
#define RECOVERY_RESTART_FRAMES 2

VOID CUsbAudioStream::ThreadStart(PVOID StartContext)
{
    PAGED_CODE();

    ((CUsbAudioStream *)StartContext)->WorkerThread();
}

//
// Waits for the wake or the exit event. A wake matters only while the stream runs: a completion
// that held the flag at 1 left the top-up to the thread; a flagged failure is recovered. The
// thread ends on the exit event (the destructor's, or its own once the device is gone); setting
// the thread-done event is its last touch of the stream.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::WorkerThread()
{
    PAGED_CODE();

    PVOID objects[2] = {&m_WakeEvent, &m_ExitEvent};
    KWAIT_BLOCK waitBlocks[2];

    for (;;) {
        NTSTATUS waitStatus = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                                       NULL, waitBlocks);
        if (waitStatus != STATUS_WAIT_0) {
            break;
        }

        m_EngineLock.Lock();
        if (IsRunning()) {
            LONG flag = ReadNoFence(&m_ErrorFlag);
            if (flag == USB_STREAM_ERROR_RESUBMITTING) {
                if (InterlockedCompareExchange(&m_ErrorFlag, USB_STREAM_ERROR_NONE,
                                               USB_STREAM_ERROR_RESUBMITTING) == USB_STREAM_ERROR_RESUBMITTING) {
                    // A submission that queued nothing (device gone, pool full) ends the top-up.
                    BOOLEAN queued = TRUE;
                    while (IsRunning() && queued && NT_SUCCESS(SubmitTransferEx(&queued))) {
                    }
                }
            } else if (flag == USB_STREAM_ERROR_FLAGGED) {
                DbgPrint("Error_ErrorOccur, m_StreamState = %d\n", ReadNoFence(&m_StreamState));
                NTSTATUS status = Recover();
                if (status == STATUS_DEVICE_NOT_CONNECTED) {
                    KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
                }
                DbgPrint("Error_ErrorOccur ntStatus = %x\n", status);
            }
        }
        m_EngineLock.Unlock();
    }

    KeSetEvent(&m_ThreadDoneEvent, THREAD_DONE_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

//
// On the worker thread, under the stream mutex, in state 2. The device object is held for the
// whole recovery; interfaces and that reference are let go before the caller gives up the mutex.
// A recovery that ends with a cycled port is not tried again: the device comes back, if at all,
// as a new instance.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Recover()
{
    PAGED_CODE();

    PDEVICE_OBJECT deviceObject = NULL;
    PUSBAUDIODEVICE device = NULL;
    NTSTATUS status;

    status = ReferenceFunctionDevice(&deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    status = DrainAndCheckPort(device);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    {
        LARGE_INTEGER pause;
        pause.QuadPart = RECOVERY_PAUSE_100NS;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }

    // One attempt; a device that refuses it is cycled and the stream stays running with nothing
    // queued until a client stops it.
    status = SetIdle();
    if (!NT_SUCCESS(status)) {
        device->CyclePort();
        goto Done;
    }

    if (m_Owner) {
        SendFormatMessage(m_Owner, TRUE);
    }

    status = Restart();
    if (!NT_SUCCESS(status)) {
        device->CyclePort();
    }

Done:
    if (device) {
        device->Release();
    }
    if (deviceObject) {
        ObDereferenceObject(deviceObject);
    }
    return status;
}

//
// Nothing resubmits while the flag stands at 2: the queue drains. Then the port check, which
// may reset the port; a device that is gone ends the recovery.
//
NTSTATUS CUsbAudioStream::DrainAndCheckPort(PUSBAUDIODEVICE Device)
{
    PAGED_CODE();

    WaitUntilIdle();
    InterlockedExchange(&m_ErrorFlag, USB_STREAM_ERROR_NONE);

    BOOLEAN gone = Device->CheckPortAndReset();
    m_DeviceGone = gone;
    return gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::ReferenceFunctionDevice(PDEVICE_OBJECT *DeviceObject)
{
    PAGED_CODE();

    *DeviceObject = NULL;
    if (!m_AudioFunction) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PAUDIOFUNCTION function;
    NTSTATUS status = m_AudioFunction->QueryInterface(IID_IAudioFunction, (PVOID *)&function);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *DeviceObject = function->GetDeviceObject();
    if (*DeviceObject) {
        ObReferenceObject(*DeviceObject);
    }
    function->Release();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::SetIdle()
{
    PAGED_CODE();

    return SelectAlternateSetting(0, NULL);
}

//
// The owner's alternate setting again, and a new sequence of transfers from two frames after the
// current one. A format the stream no longer offers fails before anything is selected.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Restart()
{
    PAGED_CODE();

    PCyclicClientRecord owner = m_Owner;
    if (!owner) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    PUSBAUDIODEVICE device;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WAVEFORMATEXTENSIBLE format;
    RtlCopyMemory(&format, &owner->Format, sizeof(format));
    ULONG alternateSetting = 0;
    status = MatchFormat(&format.Format);
    if (NT_SUCCESS(status)) {
        status = FindAlternateSetting(&format, &alternateSetting);
    }
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    status = SelectAlternateSetting(alternateSetting, owner);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    m_RingReadPosition = 0;
    m_RingWritePosition = 0;
    {
        KIRQL oldIrql;
        KeAcquireSpinLock(&m_SlotLock, &oldIrql);
        InterlockedExchange(&m_OutstandingTransfers, 0);
        KeSetEvent(&m_IdleEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&m_SlotLock, oldIrql);
    }
    KeClearEvent(&m_WakeEvent);

    {
        ULONG frame = 0;
        status = device->QueryBusFrame(&frame);
        if (!NT_SUCCESS(status)) {
            goto Done;
        }
        m_NextStartFrame = frame + RECOVERY_RESTART_FRAMES;
    }
    InterlockedExchange(&m_ErrorFlag, USB_STREAM_ERROR_NONE);

    status = PrimeTransfers();

Done:
    device->Release();
    return status;
}

//
// Packet sizing starts afresh with the new sequence.
//
STDMETHODIMP_(NTSTATUS) CUac1RenderStream::Restart()
{
    PAGED_CODE();

    m_PacketSizeAccumulator = 0;
    return CUsbAudioStream::Restart();
}

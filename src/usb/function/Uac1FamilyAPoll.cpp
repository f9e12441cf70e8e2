//
// Uac1FamilyAPoll.cpp
//
// CUac1FamilyAFunction: Start and Stop, which run the HID poll thread on the devices whose table
// row asks for it, and the thread itself: every 50 ms it reads the headset bit of the chip's
// input report and, over the last 30 readings, moves the headset-state processor between pass,
// attenuate and silence, with the mute override of the line-monitoring unit.
//
#include "usb/function/Uac1FamilyAFunction.h"
#include "usb/units/HeadsetStateProcessor.h"
#include "usb/units/MuteOverride.h"

#include <usbdlib.h>

#define FAMILY_A_URB_BYTES          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)

// The input report: HID GET_REPORT, input report 0, on the HID interface. Bit 4 of its first
// byte is set while no headset is plugged; nothing else in it counts.
#define HID_GET_REPORT              0x01
#define HID_INPUT_REPORT_0          0x0100
#define FAMILY_A_HID_INTERFACE      3
#define FAMILY_A_INPUT_REPORT_BYTES 3
#define FAMILY_A_NO_HEADSET_BIT     0x10

// The unit whose mute the headset state overrides: the line monitoring.
#define FAMILY_A_LINE_MONITOR_UNIT  11

#define FAMILY_A_POLL_PERIOD_MS     50
#define FAMILY_A_POLL_PERIOD        (FAMILY_A_POLL_PERIOD_MS * 10000LL)

//
// The poll thread runs from Start to Stop, only where the device table asks for it. A thread
// that ended on its own after a failed read is let go before a new one starts. No status thread
// is started, and the entities are neither started nor stopped here.
//
// The thread holds a reference to the device object from before it starts until Stop has joined
// it: the references it takes and drops around each reading never bring the count to zero, so
// the object and this function can never be destroyed on the thread itself. The owner stops the
// function before it lets its last reference go.
//
STDMETHODIMP_(NTSTATUS) CUac1FamilyAFunction::Start()
{
    PAGED_CODE();

    if (!m_HidPoll)
    {
        return STATUS_SUCCESS;
    }

    if (m_StatusThread && KeReadStateEvent(&m_ExitEvent))
    {
        EndPollThread();
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (m_StatusThread == NULL)
    {
        ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&m_PollDevice);
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = CreateStatusThread(HidPollThread, FAMILY_A_POLL_PRIORITY);
        }
        ReleasePollDevice();
    }
    m_PollRunning = m_StatusThread != NULL;
    return ntStatus;
}

//
// Ends the poll thread and lets it go: returns once the thread has left the driver's code.
//
STDMETHODIMP_(NTSTATUS) CUac1FamilyAFunction::Stop()
{
    PAGED_CODE();

    if (m_PollRunning)
    {
        EndPollThread();
        m_PollRunning = m_StatusThread != NULL;
    }
    return STATUS_SUCCESS;
}

VOID CUac1FamilyAFunction::EndPollThread()
{
    PAGED_CODE();

    EndStatusThread();
    ReleasePollDevice();
}

//
// The thread's reference goes only where no thread is left to use it.
//
VOID CUac1FamilyAFunction::ReleasePollDevice()
{
    PAGED_CODE();

    if (m_StatusThread == NULL && m_PollDevice)
    {
        m_PollDevice->Release();
        m_PollDevice = NULL;
    }
}

VOID CUac1FamilyAFunction::SetHeadsetProcessor(_In_opt_ CHeadsetStateProcessor *Processor)
{
    PAGED_CODE();

    if (Processor)
    {
        Processor->AddRef();
    }
    m_ProcessorLock.Lock();
    CHeadsetStateProcessor *previous = m_HeadsetProcessor;
    m_HeadsetProcessor = Processor;
    m_ProcessorLock.Unlock();

    if (previous)
    {
        previous->Release();
    }
}

//
// The processor with a reference of the caller's, or NULL.
//
CHeadsetStateProcessor *CUac1FamilyAFunction::ReferenceHeadsetProcessor()
{
    PAGED_CODE();

    m_ProcessorLock.Lock();
    CHeadsetStateProcessor *processor = m_HeadsetProcessor;
    if (processor)
    {
        processor->AddRef();
    }
    m_ProcessorLock.Unlock();
    return processor;
}

//
// Only a unit 11 with a mute override answers the query; any other unit 11 is left alone.
//
VOID CUac1FamilyAFunction::SetLineMonitorOverride(_In_ BYTE Override)
{
    PAGED_CODE();

    ITopoEntity *unit;
    if (!NT_SUCCESS(FindEntityById(FAMILY_A_LINE_MONITOR_UNIT, &unit)))
    {
        return;
    }
    PMUTEOVERRIDE muteOverride;
    if (NT_SUCCESS(unit->QueryInterface(IID_IMuteOverride, (PVOID *)&muteOverride)))
    {
        muteOverride->SetMuteOverride(Override);
        muteOverride->Release();
    }
}

VOID CUac1FamilyAFunction::ApplyHeadsetState(_In_ CHeadsetStateProcessor *Processor, _In_ ULONG State,
                                             _In_ BYTE Override)
{
    PAGED_CODE();

    Processor->SetState(State);
    SetLineMonitorOverride(Override);
}

//
// One reading of the headset bit: *Sample is 1 while a headset is plugged (the bit clear). A
// failed read, or a report without a byte, is a failure.
//
NTSTATUS CUac1FamilyAFunction::ReadHeadsetSample(_In_ PURB Urb, _Out_ PUCHAR Sample)
{
    PAGED_CODE();

    *Sample = 0;

    PUSBAUDIODEVICE device;
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // The kernel stack holds the report: the thread waits in kernel mode only.
    UCHAR report[FAMILY_A_INPUT_REPORT_BYTES] = {0};
    RtlZeroMemory(Urb, FAMILY_A_URB_BYTES);
    UsbBuildVendorRequest(Urb, URB_FUNCTION_CLASS_INTERFACE, USHORT(FAMILY_A_URB_BYTES),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, HID_GET_REPORT,
                          HID_INPUT_REPORT_0, FAMILY_A_HID_INTERFACE, report, NULL, sizeof(report),
                          NULL);
    ntStatus = device->SubmitUrb(Urb);
    device->Release();

    if (NT_SUCCESS(ntStatus) && Urb->UrbControlVendorClassRequest.TransferBufferLength == 0)
    {
        ntStatus = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (NT_SUCCESS(ntStatus))
    {
        *Sample = (report[0] & FAMILY_A_NO_HEADSET_BIT) ? 0 : 1;
    }
    return ntStatus;
}

VOID CUac1FamilyAFunction::HidPollThread(_In_ PVOID Context)
{
    PAGED_CODE();

    CUac1FamilyAFunction *function =
        static_cast<CUac1FamilyAFunction *>((CUsbAudioFunction *)Context);

    function->PollHeadsetState();

    KeSetEvent(&function->m_ExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

//
// The thread's work until Stop or a failed read. The window of the last 30 readings decides: all
// plugged silences the speakers (state 2), none plugged passes (state 0) with the line monitor
// muted, a mix attenuates (state 1) but only from state 0. Without a processor nothing changes.
//
VOID CUac1FamilyAFunction::PollHeadsetState()
{
    PAGED_CODE();

    PUSBAUDIODEVICE device;
    if (!NT_SUCCESS(QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device)))
    {
        return;
    }
    device->Release();

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, FAMILY_A_URB_BYTES, FAMILY_A_FUNCTION_TAG);
    if (urb == NULL)
    {
        return;
    }

    UCHAR window[FAMILY_A_POLL_WINDOW];
    RtlZeroMemory(window, sizeof(window));
    ULONG position = 0;
    ULONG state = HEADSET_STATE_PASS;

    NTSTATUS ntStatus = ReadHeadsetSample(urb, &window[position++]);
    if (NT_SUCCESS(ntStatus))
    {
        LARGE_INTEGER due;
        KeQuerySystemTime(&due);
        due.QuadPart += FAMILY_A_POLL_PERIOD;
        KeSetTimerEx(&m_PollTimer, due, FAMILY_A_POLL_PERIOD_MS, NULL);

        CHeadsetStateProcessor *processor = ReferenceHeadsetProcessor();
        if (processor)
        {
            SetLineMonitorOverride(1);
            processor->Release();
        }
    }

    while (NT_SUCCESS(ntStatus))
    {
        // The stop event comes first: a device slower than the period cannot keep Stop waiting.
        PVOID objects[2] = {&m_StopEvent, &m_PollTimer};
        NTSTATUS waitStatus = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, NULL, NULL);
        if (waitStatus != STATUS_WAIT_1)
        {
            break;
        }

        ntStatus = ReadHeadsetSample(urb, &window[position]);
        if (!NT_SUCCESS(ntStatus))
        {
            break;
        }
        position = (position + 1) % FAMILY_A_POLL_WINDOW;

        CHeadsetStateProcessor *processor = ReferenceHeadsetProcessor();
        if (processor == NULL)
        {
            continue;
        }
        ULONG plugged = 0;
        for (ULONG index = 0; index < FAMILY_A_POLL_WINDOW; index++)
        {
            plugged += window[index];
        }
        if (plugged == 0)
        {
            if (state != HEADSET_STATE_PASS)
            {
                state = HEADSET_STATE_PASS;
                ApplyHeadsetState(processor, state, 1);
            }
        }
        else if (plugged == FAMILY_A_POLL_WINDOW)
        {
            if (state != HEADSET_STATE_SILENT)
            {
                state = HEADSET_STATE_SILENT;
                ApplyHeadsetState(processor, state, 0);
            }
        }
        else if (state == HEADSET_STATE_PASS)
        {
            state = HEADSET_STATE_ATTENUATE;
            ApplyHeadsetState(processor, state, 0);
        }
        processor->Release();
    }

    KeCancelTimer(&m_PollTimer);
    ExFreePoolWithTag(urb, FAMILY_A_FUNCTION_TAG);
}

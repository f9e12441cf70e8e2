//
// Uac2ClockSource.cpp: CUac2ClockSource: the clock's requests and its clock node.
//

#include "usb/units/Uac2ClockSource.h"
#include "usb/units/UacBind.h"

#include <usbaudio.h>

#define SAMPLING_FREQUENCY_VALUE    (USB_AUDIO2_CS_SAM_FREQ_CONTROL << 8)
#define CLOCK_VALID_VALUE           (USB_AUDIO2_CS_CLOCK_VALID_CONTROL << 8)

// The 4-byte RANGE block: wNumSubRanges, then {dMIN, dMAX, dRES} per subrange.
#define RANGE_HEADER                2
#define RANGE_SUBRANGE              12
#define RANGE_MIN                   0
#define RANGE_MAX                   4
#define RANGE_RES                   8
// The count's request: the header and the first subrange.
#define RANGE_COUNT_REQUEST         (RANGE_HEADER + RANGE_SUBRANGE)
// The most subranges one control transfer (wLength 0xFFFF) carries.
#define RANGE_MAX_SUBRANGES         ((MAXUSHORT - RANGE_HEADER) / RANGE_SUBRANGE)

static ULONG ReadLe32(_In_reads_(4) const UCHAR *Bytes)
{
    return ULONG(Bytes[0]) | (ULONG(Bytes[1]) << 8) | (ULONG(Bytes[2]) << 16) |
           (ULONG(Bytes[3]) << 24);
}

CUac2ClockSource::CUac2ClockSource(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_2, USB_AUDIO2_AC_CLOCK_SOURCE, UAC2_OBJECT_TAG)
{
}

STDMETHODIMP_(NTSTATUS) CUac2ClockSource::NonDelegatingQueryInterface(REFIID Interface,
                                                                      PVOID *Object)
{
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_IClock)) {
        *Object = PVOID(static_cast<IClock *>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CUacUnit::NonDelegatingQueryInterface(Interface, Object);
}

//
// The reply is as long as the device's list allows; it must at least hold the count.
//
NTSTATUS CUac2ClockSource::ReadSubrangeCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    UCHAR reply[RANGE_COUNT_REQUEST];
    ULONG transferred = 0;
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_RANGE,
                                  SAMPLING_FREQUENCY_VALUE, reply, sizeof(reply), &transferred);
    if (NT_SUCCESS(status) && transferred < RANGE_HEADER) {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (NT_SUCCESS(status)) {
        *Count = ULONG(reply[0]) | (ULONG(reply[1]) << 8);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2ClockSource::GetRateCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count;
    NTSTATUS status = ReadSubrangeCount(&count);
    if (NT_SUCCESS(status)) {
        *Count = count;
    }
    return status;
}

//
// The list is asked for only as far as the caller has room and the device has subranges, and
// only when one transfer carries it; the reply must hold every subrange asked for. A subrange
// is a rate when it is one non-zero frequency.
//
STDMETHODIMP_(NTSTATUS) CUac2ClockSource::GetRates(_Inout_ PULONG Count,
                                                   _Out_writes_(*Count) PULONG Rates)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG subranges;
    NTSTATUS status = ReadSubrangeCount(&subranges);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (*Count > subranges) {
        *Count = subranges;
    }
    ULONG count = *Count;
    if (count > RANGE_MAX_SUBRANGES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (count && !Rates) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG length = RANGE_HEADER + RANGE_SUBRANGE * count;
    PUCHAR reply = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNx, length, UAC2_OBJECT_TAG));
    if (!reply) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_RANGE,
                         SAMPLING_FREQUENCY_VALUE, reply, length, NULL);
    if (NT_SUCCESS(status)) {
        // A subrange that is not a rate leaves its entry alone; the rest are still read.
        for (ULONG i = 0; i < count; i++) {
            const UCHAR *subrange = reply + RANGE_HEADER + RANGE_SUBRANGE * i;
            ULONG maximum = ReadLe32(subrange + RANGE_MAX);
            if (ReadLe32(subrange + RANGE_MIN) == maximum && ReadLe32(subrange + RANGE_RES) == 0 &&
                maximum != 0) {
                Rates[i] = maximum;
            } else {
                status = STATUS_INVALID_PARAMETER;
            }
        }
    }

    ExFreePoolWithTag(reply, UAC2_OBJECT_TAG);
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2ClockSource::SetRate(ULONG Rate)
{
    PAGED_CODE();

    UCHAR value[4] = {UCHAR(Rate), UCHAR(Rate >> 8), UCHAR(Rate >> 16), UCHAR(Rate >> 24)};
    return SendRequest(UAC_REQUEST_CLASS, FALSE, USB_AUDIO2_REQUEST_CUR, SAMPLING_FREQUENCY_VALUE,
                       value, sizeof(value), NULL);
}

// The caller's rate changes only when all four bytes arrived.
STDMETHODIMP_(NTSTATUS) CUac2ClockSource::GetRate(_Out_ PULONG Rate)
{
    PAGED_CODE();

    if (!Rate) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR value[4];
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_CUR,
                                  SAMPLING_FREQUENCY_VALUE, value, sizeof(value), NULL);
    if (NT_SUCCESS(status)) {
        *Rate = ReadLe32(value);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2ClockSource::IsClockValid(_Out_ PBOOLEAN Valid)
{
    PAGED_CODE();

    if (!Valid) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR value;
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_CUR, CLOCK_VALID_VALUE,
                                  &value, sizeof(value), NULL);
    if (NT_SUCCESS(status)) {
        *Valid = BOOLEAN(value);
    }
    return status;
}

static NTSTATUS BindClockNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                              _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);

    return BindClock(static_cast<CUacClockEntity *>(static_cast<CTopoEntity *>(Node)), Unit);
}

//
// One clock node with the clock's rates. A clock without a single rate, or with more than the
// node keeps, has no node.
//
NTSTATUS CUac2ClockSource::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        status = BuildNode(AudioFunction, NewUnitNode<CUacClockEntity>, BindClockNode, NULL, TRUE);
    }
    return status;
}

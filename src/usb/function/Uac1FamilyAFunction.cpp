//
// Uac1FamilyAFunction.cpp
//
// CUac1FamilyAFunction: construction, the device start (chip identity, switches, descriptor
// rebuild and parse, chip registers), the chip register writes and the re-installation after an
// output-type change.
//
#include "usb/function/Uac1FamilyAFunction.h"
#include "usb/function/FamilyADescriptorRebuild.h"
#include "usb/function/FunctionFactories.h"
#include "config/Settings.h"
#include "usb/units/HeadsetStateProcessor.h"

#include <usbdlib.h>

// Every request of the function is one class or vendor request block.
#define FAMILY_A_URB_BYTES          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)
C_ASSERT(FAMILY_A_URB_BYTES == 136);

// The identity registers: vendor request IN, recipient other, wIndex the register.
#define FAMILY_A_READ_REGISTER      0x81
#define FAMILY_A_REGISTER9          9
#define FAMILY_A_REGISTER8          8

// The register write: HID SET_REPORT, output report 0, on the HID interface.
#define HID_SET_REPORT              0x09
#define HID_OUTPUT_REPORT_0         0x0200
#define FAMILY_A_HID_INTERFACE      3
#define FAMILY_A_WRITE_COMMAND      0x20
#define FAMILY_A_WRITE_REPORT_BYTES 4

// Register 5 is pulsed through these bits, 1 ms apart, before the others are written again.
#define FAMILY_A_PULSE_REGISTER     5
#define FAMILY_A_PULSE_BITS         0x3000
#define FAMILY_A_PULSE_DELAY        (-10000LL)      // 1 ms, relative

// The chip's registers after power-on, as the device start programs them.
static const USHORT g_ChipRegisterDefaults[FAMILY_A_CHIP_REGISTERS] =
{
    0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000,
};

CUac1FamilyAFunction::CUac1FamilyAFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                           _In_ USHORT ProductId)
    : CUsbAudioFunction(UnknownOuter, VendorId, ProductId),
      m_HidPoll(FALSE),
      m_PollRunning(FALSE),
      m_PollDevice(NULL),
      m_HeadsetProcessor(NULL)
{
    PAGED_CODE();

    RtlZeroMemory(m_ChipRegisterCache, sizeof(m_ChipRegisterCache));
    RtlZeroMemory(m_Switches, sizeof(m_Switches));
    KeInitializeTimerEx(&m_PollTimer, SynchronizationTimer);
}

CUac1FamilyAFunction::~CUac1FamilyAFunction()
{
    PAGED_CODE();

    CUac1FamilyAFunction::Stop();
    SetHeadsetProcessor(NULL);
}

//
// The device start
//

//
// Reads one identity register into *Value: 0 unless the device sent a byte. A reply without a
// byte is a failure.
//
static NTSTATUS ReadIdentityRegister(_In_ PUSBAUDIODEVICE Device, _Inout_ PURB Urb,
                                     _In_ USHORT Register, _Out_ PUCHAR Value)
{
    PAGED_CODE();

    UCHAR data = 0;
    *Value = 0;

    RtlZeroMemory(Urb, FAMILY_A_URB_BYTES);
    UsbBuildVendorRequest(Urb, URB_FUNCTION_VENDOR_OTHER, USHORT(FAMILY_A_URB_BYTES),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0,
                          FAMILY_A_READ_REGISTER, 0, Register, &data, NULL, sizeof(data), NULL);

    NTSTATUS ntStatus = Device->SubmitUrb(Urb);
    if (NT_SUCCESS(ntStatus) && Urb->UrbControlVendorClassRequest.TransferBufferLength == 0)
    {
        ntStatus = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (NT_SUCCESS(ntStatus))
    {
        *Value = data;
    }
    return ntStatus;
}

//
// Register 9, whose failure leaves it 0, then register 8, whose failure is the result. Without
// memory for the request both read 0.
//
NTSTATUS CUac1FamilyAFunction::ReadChipIdentity(_In_ PUSBAUDIODEVICE Device,
                                                _Out_ PUCHAR Register9, _Out_ PUCHAR Register8)
{
    PAGED_CODE();

    *Register9 = 0;
    *Register8 = 0;

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, FAMILY_A_URB_BYTES, IDENTIFICATION_TAG);
    if (urb == NULL)
    {
        return STATUS_SUCCESS;
    }

    ReadIdentityRegister(Device, urb, FAMILY_A_REGISTER9, Register9);
    NTSTATUS ntStatus = ReadIdentityRegister(Device, urb, FAMILY_A_REGISTER8, Register8);

    ExFreePoolWithTag(urb, IDENTIFICATION_TAG);
    return ntStatus;
}

//
// A switch under "Settings" (Context: the adapter's device object).
//
NTSTATUS CUac1FamilyAFunction::ReadSwitch(_In_opt_ PVOID Context, _In_ PCWSTR Name,
                                          _Inout_ PULONG Value)
{
    PAGED_CODE();

    return AccessBinarySetting((PDEVICE_OBJECT)Context, SETTINGS_READ, Value, sizeof(*Value), Name);
}

//
// The chip's identity and the switches decide what the device offers; the descriptor is
// rewritten to it and parsed, then the chip is programmed. The first failure is the result.
//
STDMETHODIMP_(NTSTATUS) CUac1FamilyAFunction::PrepareDevice()
{
    PAGED_CODE();

    for (ULONG index = 0; index < FAMILY_A_CHIP_REGISTERS; index++)
    {
        m_ChipRegisterCache[index].Value = g_ChipRegisterDefaults[index];
        m_ChipRegisterCache[index].Flags = CHIP_REGISTER_FLAG_RESTORE;
    }
    RtlZeroMemory(&m_DefaultEngineInfo, sizeof(m_DefaultEngineInfo));
    m_DefaultEngineInfo.FeatureMask = FAMILY_A_FEATURE_MASK;

    PUSBAUDIODEVICE device;
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    UCHAR register9, register8;
    ntStatus = ReadChipIdentity(device, &register9, &register8);
    if (NT_SUCCESS(ntStatus))
    {
        FAMILY_A_SETTINGS settings;
        ResolveFamilyASettings(m_VendorId, m_ProductId, register9, register8, ReadSwitch,
                               GetDeviceObject(), &settings);
        RtlCopyMemory(m_Switches, settings.Switches, sizeof(m_Switches));
        m_DefaultEngineInfo.FeatureMask = settings.FeatureMask;
        m_HidPoll = settings.HidPoll;
        if (settings.HasRegister1)
        {
            m_ChipRegisterCache[1].Value = settings.Register1;
        }

        ntStatus = RebuildControlDescriptor(device->GetConfigurationDescriptor());
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ParseControlInterface();
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ParseStreamingInterfaces();
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ApplyChipSettings();
    }

    device->Release();
    return ntStatus;
}

//
// The descriptor is rewritten to the paths the switches enable. The implied switches the rewrite
// sets become the function's own, so that everything parsed after it sees them.
//
NTSTATUS CUac1FamilyAFunction::RebuildControlDescriptor(_Inout_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor)
{
    PAGED_CODE();

    if (ConfigurationDescriptor == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }
    return RebuildFamilyADescriptor(ConfigurationDescriptor, m_Switches, NULL);
}

UCHAR CUac1FamilyAFunction::GetSwitch(_In_ ULONG Switch)
{
    return Switch < RTL_NUMBER_OF(m_Switches) ? m_Switches[Switch] : 0;
}

//
// The chip registers
//

//
// One write, whole under the register lock: two writers of one register each keep the other's
// bits, and the cache stays what the device holds.
//
NTSTATUS CUac1FamilyAFunction::WriteChipRegister(_In_ ULONG Register, _In_ ULONG Value,
                                                 _In_ ULONG Mask)
{
    PAGED_CODE();

    if (Register >= FAMILY_A_CHIP_REGISTERS)
    {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT mask = USHORT(Mask);
    if (mask == 0)
    {
        return STATUS_SUCCESS;
    }

    PUSBAUDIODEVICE device;
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, FAMILY_A_URB_BYTES, FAMILY_A_FUNCTION_TAG);
    if (urb == NULL)
    {
        device->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, FAMILY_A_URB_BYTES);

    m_RegisterLock.Lock();

    CHIP_REGISTER *cached = &m_ChipRegisterCache[Register];
    USHORT value = USHORT(Value);
    if (mask != 0xFFFF)
    {
        value = USHORT((value & mask) | (cached->Value & ~mask));
    }

    UCHAR report[FAMILY_A_WRITE_REPORT_BYTES] =
    {
        FAMILY_A_WRITE_COMMAND, UCHAR(value), UCHAR(value >> 8), UCHAR(Register),
    };
    UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, USHORT(FAMILY_A_URB_BYTES), 0, 0,
                          HID_SET_REPORT, HID_OUTPUT_REPORT_0, FAMILY_A_HID_INTERFACE, report,
                          NULL, sizeof(report), NULL);
    ntStatus = device->SubmitUrb(urb);
    if (NT_SUCCESS(ntStatus))
    {
        cached->Value = value;
        cached->Flags &= ~CHIP_REGISTER_FLAG_WRITTEN;
    }

    m_RegisterLock.Unlock();

    ExFreePoolWithTag(urb, FAMILY_A_FUNCTION_TAG);
    device->Release();
    return ntStatus;
}

//
// Register 5 pulsed, then every register to be restored written with its cached value. The
// first failed write ends it.
//
STDMETHODIMP_(NTSTATUS) CUac1FamilyAFunction::ApplyChipSettings()
{
    PAGED_CODE();

    NTSTATUS ntStatus = WriteChipRegister(FAMILY_A_PULSE_REGISTER, 0, FAMILY_A_PULSE_BITS);
    if (NT_SUCCESS(ntStatus))
    {
        LARGE_INTEGER delay;
        delay.QuadPart = FAMILY_A_PULSE_DELAY;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);

        ntStatus = WriteChipRegister(FAMILY_A_PULSE_REGISTER, FAMILY_A_PULSE_BITS,
                                     FAMILY_A_PULSE_BITS);
    }

    for (ULONG index = 0; index < FAMILY_A_PULSE_REGISTER && NT_SUCCESS(ntStatus); index++)
    {
        // The cached value is read under the lock the write takes again, so that no writer
        // comes between them.
        m_RegisterLock.Lock();
        if (m_ChipRegisterCache[index].Flags & CHIP_REGISTER_FLAG_RESTORE)
        {
            ntStatus = WriteChipRegister(index, m_ChipRegisterCache[index].Value, 0xFFFF);
        }
        m_RegisterLock.Unlock();
    }
    return ntStatus;
}

//
// The re-installation after an output-type change
//

//
// The entity whose output type changed is refreshed: a terminal lets every engine install its
// wave subdevice again by what it now sees.
//
NTSTATUS CUac1FamilyAFunction::ReinstallRenamedEngine(_In_ PSTREAMENGINE Engine, _In_ ULONG EntityId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Engine);

    return RefreshEntity(EntityId);
}

NTSTATUS CreateUac1FamilyAFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                   _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    return NewAudioFunction<CUac1FamilyAFunction>(Unknown, UnknownOuter, VendorId, ProductId, FAMILY_A_FUNCTION_TAG);
}

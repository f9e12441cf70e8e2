//
// UsbAudioFunction.cpp
//
// CUsbAudioFunction: construction, the interfaces it answers, identification and the hand-off of
// its descriptors to the parsers, feature records, power changes and the unit list.
//
#include "usb/function/UsbAudioFunction.h"
#include "usb/function/FunctionFactories.h"
#include "usb/function/ChipIdentification.h"
#include "config/BuildConfig.h"
#include "model/StreamEngine.h"
#include "model/TerminalCategory.h"
#include "util/ReferencedList.h"

#include <usbaudio.h>

// The feature bit of a microphone capture engine on the one listed device.
#define FEATURE_BIT_MICROPHONE      0x00800000

//
// A vendor request and the byte it reads, in one block of non-paged pool.
//
typedef struct _VENDOR_BYTE_REQUEST
{
    // Urb sits at the start of the block, so the block's address is the URB handed to SubmitUrb;
    // Data is the one-byte transfer buffer and shares the block's non-paged memory.
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST Urb;
    UCHAR Data;
} VENDOR_BYTE_REQUEST;

//
// The chip's vendor requests through the USB device object (Context: its PUSBAUDIODEVICE). A
// request that cannot be allocated reads as 0.
//
static NTSTATUS ReadDeviceVendorByte(_In_opt_ PVOID Context, _In_ UCHAR Request, _In_ USHORT Value,
                                     _Out_ PUCHAR Byte)
{
    PAGED_CODE();

    // PrepareDevice passes its device pointer as Context and releases its own reference only after
    // IdentifyChip returns.
    PUSBAUDIODEVICE device = (PUSBAUDIODEVICE)Context;

    *Byte = 0;

    // The URB and its buffer go down the USB stack, so both come from non-paged pool.
    VENDOR_BYTE_REQUEST *request = (VENDOR_BYTE_REQUEST *)ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(VENDOR_BYTE_REQUEST), IDENTIFICATION_TAG);
    if (request == NULL)
    {
        // A failed allocation is reported as success with *Byte left 0, so identification sees a
        // zero byte rather than an error.
        return STATUS_SUCCESS;
    }
    // Zeroing clears the URB fields that UsbBuildVendorRequest does not set, and Data as well.
    RtlZeroMemory(request, sizeof(*request));

    // An IN vendor request to the "other" recipient with index 0, asking for one byte; a short
    // reply is accepted.
    UsbBuildVendorRequest((PURB)&request->Urb, URB_FUNCTION_VENDOR_OTHER,
                          USHORT(sizeof(request->Urb)),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, Request, Value,
                          0, &request->Data, NULL, sizeof(request->Data), NULL);

    // On failure *Byte stays 0 and the status is returned to the identification code.
    NTSTATUS ntStatus = device->SubmitUrb((PURB)&request->Urb);
    if (NT_SUCCESS(ntStatus))
    {
        // A reply without data leaves the byte 0.
        *Byte = request->Data;
    }

    // The block is freed whether or not the request succeeded.
    ExFreePoolWithTag(request, IDENTIFICATION_TAG);
    return ntStatus;
}

// The status pipe index starts at USB_AUDIO_NO_STATUS_PIPE, so no status thread runs until Start
// selects a pipe; the unit list is created later, by Init.
CUsbAudioFunction::CUsbAudioFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                     _In_ USHORT ProductId)
    : CAudioHal(UnknownOuter),
      m_ControlInterfaceNumber(0),
      m_StatusInterface(NULL),
      m_StatusPipeIndex(USB_AUDIO_NO_STATUS_PIPE),
      m_StatusThread(NULL),
      m_VendorId(VendorId),
      m_ProductId(ProductId),
      m_UnitList(NULL),
      m_Family(0),
      m_EntitiesFollowStart(TRUE),
      m_StreamTag(USB_AUDIO_FUNCTION_TAG)
{
    PAGED_CODE();

    // Both events start unsignalled; the stop event ends the status thread and the exit event
    // reports that it has ended.
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ExitEvent, NotificationEvent, FALSE);
}

CUsbAudioFunction::~CUsbAudioFunction()
{
    PAGED_CODE();

    // As Stop: the entities too where Start and Stop run them.
    if (m_EntitiesFollowStart)
    {
        // The qualified call runs this class's Stop, and it runs only when Start and Stop also
        // drive the entities.
        CUsbAudioFunction::Stop();
    }
    // EndStatusThread does nothing when no thread runs, so after Stop it is a repeat; the unit
    // list goes last and releases the one reference held per unit.
    EndStatusThread();
    FreeStatusInterface();
    FreeReferencedList(&m_UnitList);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::NonDelegatingQueryInterface(_In_ REFIID Interface,
                                                                       _Out_ PVOID *Object)
{
    PAGED_CODE();

    // IUnknown resolves to the IAudioFunction base; IUsbAudioDevice is answered by the outer
    // unknown, not here.
    if (IsEqualGUID(Interface, IID_IUnknown) ||
        IsEqualGUID(Interface, IID_IAudioFunction))
    {
        *Object = PVOID(static_cast<IAudioFunction *>(this));
    }
    else if (IsEqualGUID(Interface, IID_IAdapterPowerManagement))
    {
        *Object = PVOID(static_cast<IAdapterPowerManagement *>(this));
    }
    else if (IsEqualGUID(Interface, IID_IAudioFunctionBuilder))
    {
        *Object = PVOID(static_cast<IAudioFunctionBuilder *>(this));
    }
    else
    {
        *Object = NULL;
        // An unknown interface leaves *Object NULL and takes no reference.
        return STATUS_INVALID_PARAMETER;
    }

    // Each successful query adds one reference, which the caller must release.
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

//
// Init and the device start
//

STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::Init(_In_opt_ PRESOURCELIST ResourceList,
                                                _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                                _In_ PDEVICE_OBJECT LowerDeviceObject,
                                                _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();

    // The list must exist before CAudioHal::Init, because that call runs PrepareDevice, whose
    // parsers add units through AddEntity.
    NTSTATUS ntStatus = CreateUnitList(USB_AUDIO_FUNCTION_TAG);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // Runs PrepareDevice, then builds the graph.
    return CAudioHal::Init(ResourceList, FunctionalDeviceObject, LowerDeviceObject,
                           PhysicalDeviceObject);
}

NTSTATUS CUsbAudioFunction::CreateUnitList(_In_ ULONG Tag)
{
    PAGED_CODE();

    // A list that already exists is kept, along with the tag it was created with.
    if (m_UnitList == NULL)
    {
        m_UnitList = new (NonPagedPoolNx, Tag) CSimpleList();
        if (m_UnitList == NULL)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

//
// Identifies the chip, which sets the default feature record, then has the AudioControl and the
// AudioStreaming interfaces parsed. A device this class does not serve fails here.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::PrepareDevice()
{
    PAGED_CODE();

    PUSBAUDIODEVICE device;
    // The reference comes through the outer unknown and is dropped as soon as identification
    // returns.
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    CHIP_IDENTIFICATION identification;
    ntStatus = IdentifyChip(m_VendorId, m_ProductId, ReadDeviceString, device,
                            ReadDeviceVendorByte, device, &identification);
    device->Release();

    // The record is zeroed first, so a failed identification leaves an all-zero default record.
    RtlZeroMemory(&m_DefaultEngineInfo, sizeof(m_DefaultEngineInfo));
    if (NT_SUCCESS(ntStatus))
    {
        m_DefaultEngineInfo = identification.Record;
        // The AudioControl interface is parsed before the streaming interfaces, because each
        // stream looks up the terminal unit it links to among the units that parse created.
        ntStatus = ParseControlInterface();
    }
    if (NT_SUCCESS(ntStatus))
    {
        // This runs only when both identification and the control parse succeeded.
        ntStatus = ParseStreamingInterfaces();
    }
    return ntStatus;
}

NTSTATUS CUsbAudioFunction::FindAudioInterface(_In_ UCHAR SubClass,
                                               _Out_ PUSB_CONFIGURATION_DESCRIPTOR *ConfigurationDescriptor,
                                               _Out_ PUSB_INTERFACE_DESCRIPTOR *Interface,
                                               _Out_ PULONG Length)
{
    PAGED_CODE();

    *ConfigurationDescriptor = NULL;
    *Interface = NULL;
    *Length = 0;

    PUSBAUDIODEVICE device;
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // The device object keeps the descriptor as long as it lives, and has made wTotalLength the
    // number of bytes it holds.
    PUSB_CONFIGURATION_DESCRIPTOR configuration = device->GetConfigurationDescriptor();
    // The reference can be dropped before the descriptor is used, because the device object keeps
    // the descriptor alive.
    device->Release();
    if (configuration == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    // -1 matches any interface number, alternate setting and protocol, and the search starts at
    // the descriptor's beginning, so the first audio interface of the subclass is found.
    PUSB_INTERFACE_DESCRIPTOR found =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1,
                                            USB_DEVICE_CLASS_AUDIO, SubClass, -1);
    if (found != NULL)
    {
        *ConfigurationDescriptor = configuration;
        *Interface = found;
        *Length = ULONG((PUCHAR)configuration + configuration->wTotalLength - (PUCHAR)found);
    }
    // A missing interface still returns success, with *Interface NULL; both callers then skip
    // their parse.
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioFunction::ParseControlInterface()
{
    PAGED_CODE();

    PUSB_CONFIGURATION_DESCRIPTOR configuration;
    PUSB_INTERFACE_DESCRIPTOR controlInterface;
    ULONG length;
    NTSTATUS ntStatus = FindAudioInterface(USB_AUDIO_SUBCLASS_AUDIOCONTROL, &configuration,
                                           &controlInterface, &length);
    if (NT_SUCCESS(ntStatus) && controlInterface != NULL)
    {
        // The interface number is recorded before the parse, so the parse can use it.
        m_ControlInterfaceNumber = controlInterface->bInterfaceNumber;
        ntStatus = ParseAudioControl(controlInterface, length);
    }
    return ntStatus;
}

NTSTATUS CUsbAudioFunction::ParseStreamingInterfaces()
{
    PAGED_CODE();

    PUSB_CONFIGURATION_DESCRIPTOR configuration;
    PUSB_INTERFACE_DESCRIPTOR streamingInterface;
    ULONG length;
    NTSTATUS ntStatus = FindAudioInterface(USB_AUDIO_SUBCLASS_AUDIOSTREAMING, &configuration,
                                           &streamingInterface, &length);
    if (NT_SUCCESS(ntStatus) && streamingInterface != NULL)
    {
        // Only the first AudioStreaming interface is passed, but Length reaches the end of the
        // configuration, so the walk can continue into later interfaces.
        ntStatus = ParseAudioStreaming(configuration, streamingInterface, length);
    }
    return ntStatus;
}

//
// IAudioFunctionBuilder
//

STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::GetNotificationCallback(_Out_ PCALLBACK_OBJECT *CallbackObject)
{
    PAGED_CODE();

    if (CallbackObject == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }
    *CallbackObject = m_CallbackObject;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::ApplyChipSettings()
{
    PAGED_CODE();

    // The chips of this class keep no settings of their own.
    return STATUS_SUCCESS;
}

//
// Feature records
//

STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::GetFeatureSet(_In_ ULONG Capture, _In_ ULONG Category,
                                                         _Out_ EngineInfo *Info)
{
    PAGED_CODE();

    if (Info == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // Fields that neither branch sets stay 0.
    RtlZeroMemory(Info, sizeof(*Info));

    if (m_VendorId == BuildConfig::Uac1FeatureSetDevice.VendorId &&
        m_ProductId == BuildConfig::Uac1FeatureSetDevice.ProductId)
    {
        // For the listed device FeatureMask2 stays 0. For example, a FeatureMask of 0x1 on a
        // capture microphone engine becomes 0x00800001.
        Info->FeatureMask = m_DefaultEngineInfo.FeatureMask;
        if (Capture && Category == TerminalCategoryMicrophone)
        {
            Info->FeatureMask |= FEATURE_BIT_MICROPHONE;
        }
        Info->Flags = m_DefaultEngineInfo.Flags;
    }
    else if (Category != TerminalCategorySpdif)
    {
        // Any other device with an S/PDIF category gets an all-zero record.
        Info->FeatureMask = m_DefaultEngineInfo.FeatureMask;
        Info->FeatureMask2 = m_DefaultEngineInfo.FeatureMask2;
        Info->Flags = m_DefaultEngineInfo.Flags;
    }
    return STATUS_SUCCESS;
}

//
// The record of engine Index, or of the last engine when Index lies beyond it; with no engine,
// the record of a render engine of category 0.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::GetEngineInfo(_In_ ULONG Index, _Out_ EngineInfo *Info)
{
    PAGED_CODE();

    ULONG capture = 0;
    ULONG category = 0;

    ULONG engineCount = GetEngineCount();
    if (engineCount != 0)
    {
        PSTREAMENGINE engine;
        // For example, with 3 engines and Index 7, engine 2 answers; if GetEngine fails, capture
        // and category stay 0.
        if (NT_SUCCESS(GetEngine(min(Index, engineCount - 1), &engine)))
        {
            capture = engine->IsCapture();
            category = engine->GetKind();
        }
    }

    // Through the interface, so that a derived class's feature set answers.
    return static_cast<IAudioFunction *>(this)->GetFeatureSet(capture, category, Info);
}

//
// IAdapterPowerManagement
//

STDMETHODIMP_(void) CUsbAudioFunction::PowerChangeState(_In_ POWER_STATE NewState)
{
    PAGED_CODE();

    // An outside power change always re-applies the chip's settings; ChangePowerState lets other
    // callers skip that.
    ChangePowerState(NewState, TRUE);
}

VOID CUsbAudioFunction::ChangePowerState(_In_ POWER_STATE NewState, _In_ BOOLEAN ChipSettings)
{
    PAGED_CODE();

    ULONG state = ULONG(NewState.DeviceState);
    // A repeat of the current state, or a value outside D0 to D3 (such as PowerDeviceUnspecified),
    // returns without any change.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3)
    {
        return;
    }

    // On entering D0, the chip settings and the entities are restored before any engine is
    // powered.
    if (state == PowerDeviceD0)
    {
        if (ChipSettings)
        {
            ApplyChipSettings();
        }
        RestoreEntities();
    }

    // The new state is recorded before the engine loop, so it stands even if an engine fails.
    m_PowerState = state;

    ULONG engineCount = GetEngineCount();
    for (ULONG index = 0; index < engineCount; index++)
    {
        PSTREAMENGINE engine;
        // The first engine that fails to be fetched or powered ends the loop and leaves the later
        // engines in their old state; Start or Stop still runs.
        if (!NT_SUCCESS(GetEngine(index, &engine)) || !NT_SUCCESS(engine->SetPowerState(NewState)))
        {
            break;
        }
        if (state == PowerDeviceD0)
        {
            // A failed Install is ignored here.
            engine->Install(m_FunctionalDeviceObject, NULL, static_cast<IAudioFunction *>(this));
        }
    }

    if (state == PowerDeviceD0)
    {
        // Start runs last, after every engine has been powered and installed.
        Start();
    }
    else
    {
        // Stop runs after the engines have taken the low-power state.
        Stop();
    }
}

//
// The unit list
//

NTSTATUS CUsbAudioFunction::FindEntityById(_In_ ULONG Id, _Out_ ITopoEntity **Unit)
{
    PAGED_CODE();

    // When ids repeat, the unit added last wins.
    return FindLastWithId(m_UnitList, Id, Unit);
}

NTSTATUS CUsbAudioFunction::AddEntity(_In_ ITopoEntity *Unit)
{
    PAGED_CODE();

    if (Unit == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The list takes one reference of its own, which FreeReferencedList releases in the
    // destructor.
    return AddReferencedTail(m_UnitList, Unit);
}

ULONG CUsbAudioFunction::GetUnitCount()
{
    PAGED_CODE();

    // Before Init, or when the list could not be created, the count is 0.
    return m_UnitList ? ULONG(m_UnitList->GetCount()) : 0;
}

NTSTATUS CUsbAudioFunction::GetUnit(_In_ ULONG Index, _Out_ ITopoEntity **Unit)
{
    PAGED_CODE();

    if (Unit == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *Unit = NULL;
    PVOID element;
    // The index is checked against the count first, so the LONG cast passed to GetAt stays in
    // range.
    if (m_UnitList == NULL || Index >= ULONG(m_UnitList->GetCount()) ||
        !m_UnitList->GetAt(LONG(Index), &element))
    {
        return STATUS_INVALID_PARAMETER;
    }
    *Unit = PTOPOENTITY(element);
    return STATUS_SUCCESS;
}

NTSTATUS CreateUsbAudioFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    // The object is allocated with the function tag, and the vendor and product ids go to the
    // constructor.
    return NewAudioFunction<CUsbAudioFunction>(Unknown, UnknownOuter, VendorId, ProductId, USB_AUDIO_FUNCTION_TAG);
}

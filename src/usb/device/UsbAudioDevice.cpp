//
// UsbAudioDevice.cpp
//
// CUsbAudioDevice: construction and destruction, the interfaces it answers, the IAudioFunction
// facade over the aggregated audio function, Init, and the small IUsbAudioDevice operations.
//
#include "usb/device/UsbAudioDevice.h"
#include "usb/device/AsioStreamEntry.h"
#include "usb/function/AudioFunctionBuilder.h"
#include "config/Settings.h"

#include <ksmedia.h>

// The version of the INI file imported last.
static const WCHAR IniVersionValueName[] = TEXT("IniVersion");

CUsbAudioDevice::CUsbAudioDevice(_In_opt_ PUNKNOWN UnknownOuter)
    : CAudioHal(UnknownOuter),
      m_ConfigurationDescriptor(NULL),
      m_ConfigurationHandle(NULL),
      m_FunctionUnknown(NULL),
      m_FunctionAudio(NULL),
      m_FunctionPower(NULL),
      m_FunctionBuilder(NULL),
      m_VendorId(0),
      m_ProductId(0),
      m_ProductStringIndex(0),
      m_ControlInterfaceNumber(0),
      m_HighSpeed(0),
      m_Present(0),
      m_IrpStackSize(0),
      m_AsioStreamTable(NULL),
      m_AsioOwner(NULL),
      m_AsioOwned(0),
      m_AsioBufferSize(0),
      m_AsioStreamTableCount(0),
      m_AsioStreamState(NULL),
      m_AsioStreamCount(0),
      m_AsioProcess(NULL),
      m_AsioStreaming(0),
      m_AsioStoppedByPower(0),
      m_AsioPeriodEvent(NULL),
      m_AsioParkedStop(NULL),
      m_CycledOnce(0),
      m_RequestsInFlight(0),
      m_ActiveStreams(0),
      m_TimerResolutionHeld(FALSE),
      m_IdleCallbackInfo(NULL),
      m_IdleIrp(NULL),
      m_IdleInFlight(0),
      m_SuspendStopping(0),
      m_IdleOwnerCount(0),
      m_SelectiveSuspendEnabled(0)
{
    PAGED_CODE();

    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    RtlZeroMemory(&m_AsioSettings, sizeof(m_AsioSettings));
    InitializeListHead(&m_AsioClients);
    m_AsioClientCount = 0;
    InitializeListHead(&m_AsioWatch.Links);
    m_AsioWatch.Device = this;
    KeInitializeSpinLock(&m_AsioRingLock);

    // The idle work of selective suspend clears these while it is pending; the destructor shuts
    // the cycle down, also when Init never ran.
    KeInitializeSpinLock(&m_IdleLock);
    KeInitializeEvent(&m_IdleDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_D0Event, NotificationEvent, TRUE);
    KeInitializeEvent(&m_WorkDoneEvent, NotificationEvent, TRUE);
    KeInitializeTimerEx(&m_SuspendTimer, NotificationTimer);
    KeInitializeDpc(&m_SuspendDpc, SuspendDpc, this);

    HoldTimerResolution();
}

CUsbAudioDevice::~CUsbAudioDevice()
{
    PAGED_CODE();

    // No process exit reaches the device from here on.
    AsioUnwatchDevice(&m_AsioWatch);

    // Nothing of selective suspend may run once the object goes: the timer, its DPC, the work
    // item and the idle request all end here, before the audio function is released.
    ShutDownSelectiveSuspend();

    // Buffers of an owner whose close never came go with the device.
    if (m_AsioStreamState != NULL)
    {
        AsioCloseStreams();
        ReleaseAsioBuffers();
    }
    CompleteParkedAsioStop(NULL, STATUS_DEVICE_NOT_CONNECTED);
    m_AsioPeriodEvent = NULL;

    // Clients whose close never came go as a close lets them go: their events are released.
    while (!IsListEmpty(&m_AsioClients))
    {
        PLIST_ENTRY entry = RemoveHeadList(&m_AsioClients);
        FreeAsioClient(CONTAINING_RECORD(entry, AsioClientRecord, Links));
    }
    m_AsioClientCount = 0;
    m_AsioOwner = NULL;
    m_AsioOwned = 0;

    // The audio function is destroyed here: this is the one reference that kept it.
    if (m_FunctionUnknown)
    {
        m_FunctionUnknown->Release();
        m_FunctionUnknown = NULL;
    }
    m_FunctionAudio = NULL;
    m_FunctionPower = NULL;
    m_FunctionBuilder = NULL;

    if (m_ConfigurationDescriptor)
    {
        ExFreePoolWithTag(m_ConfigurationDescriptor, USB_DEVICE_TAG);
        m_ConfigurationDescriptor = NULL;
    }

    if (m_AsioStreamTable)
    {
        ExFreePoolWithTag(m_AsioStreamTable, ASIO_STREAM_TABLE_TAG);
        m_AsioStreamTable = NULL;
    }
    if (m_AsioStreamState)
    {
        ExFreePoolWithTag(m_AsioStreamState, ASIO_STREAM_STATE_TAG);
        m_AsioStreamState = NULL;
    }
    m_AsioStreamTableCount = 0;

    // The bus took a reference on its interface when it handed it out.
    if (m_BusInterface.BusContext && m_BusInterface.InterfaceDereference)
    {
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    }
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));

    m_ConfigurationHandle = NULL;

    ReleaseTimerResolution();
}

//
// Not pageable: every isochronous submission of a stream queries the device's service interface
// through here at DISPATCH_LEVEL.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::NonDelegatingQueryInterface(_In_ REFIID Interface,
                                                                     _Out_ PVOID *Object)
{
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
        *Object = PVOID(m_FunctionBuilder);
    }
    else if (IsEqualGUID(Interface, IID_IUsbAudioDevice))
    {
        *Object = PVOID(static_cast<IUsbAudioDevice *>(this));
    }
    else if (IsEqualGUID(Interface, IID_IAsioPrivate))
    {
        *Object = PVOID(static_cast<IAsioPrivate *>(this));
    }
    else
    {
        *Object = NULL;
    }

    if (*Object == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

//
// IUsbAudioDevice: the small operations.
//

STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) CUsbAudioDevice::GetConfigurationDescriptor()
{
    PAGED_CODE();

    return m_ConfigurationDescriptor;
}

STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) CUsbAudioDevice::GetConfigurationHandle()
{
    PAGED_CODE();

    return m_ConfigurationHandle;
}

STDMETHODIMP_(UCHAR) CUsbAudioDevice::GetControlInterfaceNumber()
{
    PAGED_CODE();

    return m_ControlInterfaceNumber;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::SetPresent(_In_ BOOLEAN Present)
{
    PAGED_CODE();

    InterlockedExchange(&m_Present, Present ? 1 : 0);
    return STATUS_SUCCESS;
}

BOOLEAN CUsbAudioDevice::IsPresent()
{
    return InterlockedOr(&m_Present, 0) != 0;
}

void CUsbAudioDevice::ClearPresent()
{
    InterlockedExchange(&m_Present, 0);
}

//
// Not pageable: the streams send their isochronous transfers through here at DISPATCH_LEVEL.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::CallLowerDriver(_In_ PIRP Irp)
{
    return IoCallDriver(m_LowerDeviceObject, Irp);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::QueryBusFrame(_Out_ PULONG Frame)
{
    PAGED_CODE();

    // A bus that cannot tell the frame leaves 0 here.
    *Frame = 0;

    if (m_BusInterface.QueryBusTime == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = m_BusInterface.QueryBusTime(m_BusInterface.BusContext, Frame);
    if (!NT_SUCCESS(status))
    {
        *Frame = 0;
    }
    return status;
}

STDMETHODIMP_(PIRP) CUsbAudioDevice::AllocateIrp()
{
    PAGED_CODE();

    return IoAllocateIrp(m_IrpStackSize, FALSE);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::FreeIrp(_In_ PIRP Irp)
{
    PAGED_CODE();

    IoFreeIrp(Irp);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) CUsbAudioDevice::IsHighSpeed()
{
    PAGED_CODE();

    return m_HighSpeed;
}

STDMETHODIMP_(PDEVICE_OBJECT) CUsbAudioDevice::GetLowerDevice()
{
    PAGED_CODE();

    return m_LowerDeviceObject;
}

STDMETHODIMP_(LONG) CUsbAudioDevice::IncrementActiveStreams()
{
    PAGED_CODE();

    return InterlockedIncrement(&m_ActiveStreams);
}

STDMETHODIMP_(LONG) CUsbAudioDevice::DecrementActiveStreams()
{
    PAGED_CODE();

    return InterlockedDecrement(&m_ActiveStreams);
}

//
// IAudioFunction: forwarded to the audio function once it exists; before that (or when the
// device start did not create one) the device's own CAudioHal answers.
//

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetEngineInfo(_In_ ULONG Index, _Out_ EngineInfo *Info)
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::GetEngineInfo(Index, Info);
    }
    return m_FunctionAudio->GetEngineInfo(Index, Info);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetComponentId(_Out_ PKSCOMPONENTID ComponentId)
{
    PAGED_CODE();

    RtlZeroMemory(ComponentId, sizeof(*ComponentId));

    INIT_USBAUDIO_MID(&ComponentId->Manufacturer, m_VendorId);
    INIT_USBAUDIO_PID(&ComponentId->Product, m_ProductId);
    ComponentId->Component = KSCOMPONENTID_USBAUDIO;

    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CUsbAudioDevice::GetEngineCount()
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::GetEngineCount();
    }
    return m_FunctionAudio->GetEngineCount();
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetEngine(_In_ ULONG Index, _Out_ IStreamEngine **Engine)
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::GetEngine(Index, Engine);
    }
    return m_FunctionAudio->GetEngine(Index, Engine);
}

STDMETHODIMP_(ULONG) CUsbAudioDevice::GetEntityCount()
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::GetEntityCount();
    }
    return m_FunctionAudio->GetEntityCount();
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetEntity(_In_ ULONG Index, _Out_ ITopoEntity **Entity)
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::GetEntity(Index, Entity);
    }
    return m_FunctionAudio->GetEntity(Index, Entity);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Start()
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::Start();
    }
    return m_FunctionAudio->Start();
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Stop()
{
    PAGED_CODE();

    // Removal and surprise removal stop the function: ASIO lets go of the streams first.
    if (m_AsioStreamState != NULL)
    {
        AsioDeviceGone();
    }

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::Stop();
    }
    return m_FunctionAudio->Stop();
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::RegisterCallback(_In_ PCALLBACK_FUNCTION Callback,
                                                          _In_opt_ PVOID Context,
                                                          _Out_ PVOID *Registration)
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::RegisterCallback(Callback, Context, Registration);
    }
    return m_FunctionAudio->RegisterCallback(Callback, Context, Registration);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::UnregisterCallback(_In_ PVOID Registration)
{
    PAGED_CODE();

    if (m_FunctionAudio == NULL)
    {
        return CAudioHal::UnregisterCallback(Registration);
    }
    return m_FunctionAudio->UnregisterCallback(Registration);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::BuildGraph()
{
    PAGED_CODE();

    // The audio function builds its own graph.
    return STATUS_SUCCESS;
}

//
// Init: the device's own start. CAudioHal's Init runs PrepareDevice, the adapter's device start.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Init(_In_opt_ PRESOURCELIST ResourceList,
                                              _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                              _In_ PDEVICE_OBJECT LowerDeviceObject,
                                              _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();

    InterlockedExchange(&m_Present, 1);

    // Settings from the INI file, when it is newer than what was imported before. Every failure
    // but the reader's own allocation is silent.
    PINIFILE iniFile = new (NonPagedPoolNx, INI_FILE_TAG) CIniFile(FunctionalDeviceObject);
    if (iniFile == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ImportIniFile(iniFile, FunctionalDeviceObject);

    NTSTATUS status = CAudioHal::Init(ResourceList, FunctionalDeviceObject, LowerDeviceObject,
                                      PhysicalDeviceObject);

    // Absent, unreadable or zero: selective suspend stays off. Only the value decides, not the
    // status of the last hardware id tried.
    ULONG selectiveSuspend = 0;
    ReadSelectiveSuspendValue(SELECTIVE_SUSPEND_ENABLED, sizeof(selectiveSuspend), &selectiveSuspend);
    m_SelectiveSuspendEnabled = selectiveSuspend != 0 ? 1 : 0;

    InterlockedExchange(&m_RequestsInFlight, 1);
    InterlockedExchange(&m_ActiveStreams, 0);
    InterlockedExchange(&m_IdleOwnerCount, 0);

    if (NT_SUCCESS(status) && m_SelectiveSuspendEnabled)
    {
        ArmSuspendTimer();
    }

    delete iniFile;
    return status;
}

//
// Compares the file's version with "IniVersion"; when the file is newer and names this device,
// imports it and stores its version.
//
void CUsbAudioDevice::ImportIniFile(_In_ PINIFILE IniFile, _In_ PDEVICE_OBJECT FunctionalDeviceObject)
{
    PAGED_CODE();

    if (!NT_SUCCESS(IniFile->BuildPath()))
    {
        return;
    }

    ULONG fileVersion = IniFile->ReadVersion();
    if (fileVersion == 0)
    {
        DbgPrint("INI import: hardware id %s, file version 0 (no file, or no version in it)\n",
                 IniFile->GetHardwareId());
        return;
    }

    // Absent counts as 0. A stored version that cannot be read leaves the settings alone: an
    // import now could overwrite what was changed since the last one.
    ULONG storedVersion = 0;
    NTSTATUS status = AccessBinarySetting(FunctionalDeviceObject, SETTINGS_READ, &storedVersion,
                                          sizeof(storedVersion), IniVersionValueName);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND)
    {
        return;
    }

    DbgPrint("INI import: hardware id %s, file version %u, stored version %u\n",
             IniFile->GetHardwareId(), fileVersion, storedVersion);

    if (storedVersion >= fileVersion)
    {
        return;
    }

    if (!NT_SUCCESS(IniFile->OpenAndFindDevice()))
    {
        DbgPrint("INI import: the device is not listed; nothing imported\n");
        return;
    }

    IniFile->ImportAll();
    IniFile->Close();

    AccessBinarySetting(FunctionalDeviceObject, SETTINGS_WRITE, &fileVersion,
                        sizeof(fileVersion), IniVersionValueName);
}

//
// Uac2AudioFunction.cpp
//
// CUac2AudioFunction: construction and destruction, the hand-off of its interfaces to the
// parsers, Start and Stop of the status thread, power changes, feature records and the
// re-installation of engines whose output type changed.
//
#include "usb/function/Uac2AudioFunction.h"
#include "usb/function/FunctionFactories.h"
#include "usb/function/EngineRename.h"
#include "config/BuildConfig.h"
#include "config/Settings.h"
#include "model/StreamEngine.h"
#include "model/TerminalCategory.h"

// The feature bits a class 2.0 capture engine of a microphone or recording category may have,
// and those of a render engine.
#define UAC2_CAPTURE_FEATURE_MASK   0x00028000
#define UAC2_RENDER_FEATURE_MASK    0x003FE0FF

// The flags of a class 2.0 capture engine other than S/PDIF.
#define UAC2_CAPTURE_FLAGS          0x00000012

CUac2AudioFunction::CUac2AudioFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                       _In_ USHORT ProductId)
    : CUsbAudioFunction(UnknownOuter, VendorId, ProductId),
      m_BulkPipeIndex(USB_AUDIO_NO_STATUS_PIPE)
{
    PAGED_CODE();

    m_EntitiesFollowStart = FALSE;
    m_StreamTag = UAC2_FUNCTION_TAG;
}

//
// The status thread ends before the units go; the base releases them and the unit list.
//
CUac2AudioFunction::~CUac2AudioFunction()
{
    PAGED_CODE();

    StopStatusMonitor();
}

STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::Init(_In_opt_ PRESOURCELIST ResourceList,
                                                 _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                                 _In_ PDEVICE_OBJECT LowerDeviceObject,
                                                 _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();

    NTSTATUS ntStatus = CreateUnitList(UAC2_FUNCTION_TAG);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // Runs PrepareDevice, then builds the graph.
    return CAudioHal::Init(ResourceList, FunctionalDeviceObject, LowerDeviceObject,
                           PhysicalDeviceObject);
}

//
// No chip is identified: the default feature record is the build's for class 2.0 devices. Then
// the AudioControl and the AudioStreaming interfaces are parsed.
//
STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::PrepareDevice()
{
    PAGED_CODE();

    RtlZeroMemory(&m_DefaultEngineInfo, sizeof(m_DefaultEngineInfo));
    m_DefaultEngineInfo.FeatureMask = BuildConfig::Uac2DefaultEngineInfo.FeatureMask;
    m_DefaultEngineInfo.FeatureMask2 = BuildConfig::Uac2DefaultEngineInfo.SecondFeatureWord;
    m_DefaultEngineInfo.Flags = BuildConfig::Uac2DefaultEngineInfo.Flags;

    NTSTATUS ntStatus = ParseControlInterface();
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ParseStreamingInterfaces();
    }
    return ntStatus;
}

//
// Start and Stop run the status thread only; the entities are neither started nor stopped.
//
STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::Start()
{
    PAGED_CODE();

    return StartStatusMonitor();
}

STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::Stop()
{
    PAGED_CODE();

    StopStatusMonitor();
    return STATUS_SUCCESS;
}

//
// The class 1.0 power change without chip settings.
//
STDMETHODIMP_(void) CUac2AudioFunction::PowerChangeState(_In_ POWER_STATE NewState)
{
    PAGED_CODE();

    ChangePowerState(NewState, FALSE);
}

//
// Feature records
//

static const BuildConfig::Uac2FeatureRow *FindUac2FeatureRow(_In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    for (ULONG i = 0; i < RTL_NUMBER_OF(BuildConfig::Uac2FeatureDevices); i++)
    {
        const BuildConfig::Uac2FeatureRow &row = BuildConfig::Uac2FeatureDevices[i];
        if (row.VendorId == VendorId && row.ProductId == ProductId)
        {
            return &row;
        }
    }
    return NULL;
}

static VOID SetFeatureRecord(_Out_ EngineInfo *Info, _In_ const BuildConfig::FeatureDefaults &Record)
{
    PAGED_CODE();

    Info->FeatureMask = Record.FeatureMask;
    Info->FeatureMask2 = Record.SecondFeatureWord;
    Info->Flags = Record.Flags;
}

//
// Listed devices with fixed records get them; the others get the default record cut to the bits
// of their direction: capture keeps the microphone and recording bits for those categories only
// and is offered to ASIO, render keeps the default flags. An S/PDIF engine has no feature bits
// at all, is never offered to ASIO for capture, and for render keeps its flags only as the
// function's one engine.
//
STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::GetFeatureSet(_In_ ULONG Capture, _In_ ULONG Category,
                                                          _Out_ EngineInfo *Info)
{
    PAGED_CODE();

    if (Info == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(Info, sizeof(*Info));

    const BuildConfig::Uac2FeatureRow *row = FindUac2FeatureRow(m_VendorId, m_ProductId);
    if (row && row->Action == BuildConfig::Uac2FixedRecords)
    {
        SetFeatureRecord(Info, Capture ? row->Capture : row->Render);
    }
    else if (Capture)
    {
        if (Category == TerminalCategoryMicrophone || Category == TerminalCategoryFrontMicrophone ||
            Category == TerminalCategoryRecord)
        {
            Info->FeatureMask = m_DefaultEngineInfo.FeatureMask & UAC2_CAPTURE_FEATURE_MASK;
        }
        Info->Flags = (Category == TerminalCategorySpdif) ? 0 : UAC2_CAPTURE_FLAGS;
        if (row && row->Action == BuildConfig::Uac2ClearCaptureAsio)
        {
            Info->Flags &= ~ENGINE_INFO_FLAG_ASIO;
        }
    }
    else
    {
        Info->FeatureMask = m_DefaultEngineInfo.FeatureMask & UAC2_RENDER_FEATURE_MASK;
        Info->Flags = m_DefaultEngineInfo.Flags;
        if (Category == TerminalCategorySpdif && GetEngineCount() > 1)
        {
            Info->Flags = 0;
        }
    }

    if (Category == TerminalCategorySpdif)
    {
        Info->FeatureMask = 0;
        Info->FeatureMask2 = 0;
        if (Capture)
        {
            Info->Flags = 0;
        }
    }
    return STATUS_SUCCESS;
}

//
// The re-installation after an output-type change
//

//
// The class 2.0 rule: the first number below the device's counter of the category and direction
// whose name differs from the current name of some other engine of the category (each formatted
// by that engine's direction); the counter itself when none does.
//
static ULONG Uac2EngineNumber(_In_ PAUDIOFUNCTION AudioFunction, _In_ ULONG Index,
                              _In_ ULONG Category, _In_ PCWSTR CategoryText, _In_ ULONG Counter,
                              _Out_writes_(ENGINE_NAME_CHARS) PWSTR Scratch)
{
    PAGED_CODE();

    WCHAR candidate[ENGINE_NAME_CHARS];
    ULONG engineCount = AudioFunction->GetEngineCount();
    for (ULONG number = 0; number < Counter; number++)
    {
        for (ULONG other = 0; other < engineCount; other++)
        {
            PSTREAMENGINE engine;
            if (other == Index || !NT_SUCCESS(AudioFunction->GetEngine(other, &engine)) ||
                engine->GetKind() != Category)
            {
                continue;
            }
            FormatEngineName(candidate, engine->IsCapture() != 0, CategoryText, number);
            if (!NT_SUCCESS(engine->GetName(Scratch, ENGINE_NAME_CHARS)) ||
                _wcsicmp(candidate, Scratch) != 0)
            {
                return number;
            }
        }
    }
    return Counter;
}

//
// Waits "UpdateMiniportDelay" milliseconds, at most UAC2_MINIPORT_DELAY_LIMIT_MS: the value may
// come from an INI file, and the wait holds up the request that changed the output type and the
// engine lock. No value, or one that cannot be read: no wait.
//
static VOID PauseAfterRename(_In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    ULONG delay = 0;
    if (!NT_SUCCESS(AccessBinarySetting(DeviceObject, SETTINGS_READ, &delay, sizeof(delay),
                                        TEXT("UpdateMiniportDelay"))))
    {
        delay = 0;
    }
    if (delay == 0)
    {
        return;
    }
    delay = min(delay, ULONG(UAC2_MINIPORT_DELAY_LIMIT_MS));

    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(delay) * 10000;   // relative, in 100 ns
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

//
// Every engine whose output type changed is renamed by the class 2.0 rule and re-installed after
// the pause. EntityId is ignored.
//
STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::RegisterSubdevices(_In_ ULONG EntityId)
{
    PAGED_CODE();

    static const ENGINE_RENAME_RULES rules = {Uac2EngineNumber, UAC2_FUNCTION_TAG, TRUE, PauseAfterRename};

    m_EngineLock.Lock();
    NTSTATUS ntStatus = ReinstallChangedEngines(&rules, EntityId);
    m_EngineLock.Unlock();
    return ntStatus;
}

NTSTATUS CreateUac2AudioFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                 _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    return NewAudioFunction<CUac2AudioFunction>(Unknown, UnknownOuter, VendorId, ProductId, UAC2_FUNCTION_TAG);
}

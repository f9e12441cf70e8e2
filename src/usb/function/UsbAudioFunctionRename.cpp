//
// UsbAudioFunctionRename.cpp
//
// CUsbAudioFunction::RegisterSubdevices: an engine whose output type changed is re-installed under
// a name of its new category, so that the audio stack sees a new endpoint.
//
#include "usb/function/UsbAudioFunction.h"
#include "driver/AdapterExtension.h"
#include "driver/EngineName.h"
#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/StreamEngine.h"
#include "model/TerminalCategory.h"

//
// TRUE when the first output-type entity among the engine's terminals reports a change; the
// test clears the change.
//
static BOOLEAN TakeOutputTypeChange(_In_ PSTREAMENGINE Engine)
{
    PAGED_CODE();

    ULONG terminalCount = Engine->GetTerminalCount();
    for (ULONG index = 0; index < terminalCount; index++)
    {
        ITopoEntity *terminal;
        if (!NT_SUCCESS(Engine->GetTerminal(index, &terminal)) ||
            terminal->GetKind() != EntityKindOutputType)
        {
            continue;
        }

        BOOLEAN changed = FALSE;
        POUTPUTTYPE outputType;
        if (NT_SUCCESS(terminal->QueryInterface(IID_IOutputType, (PVOID *)&outputType)))
        {
            if (outputType->GetChanged())
            {
                outputType->ClearChanged();
                changed = TRUE;
            }
            outputType->Release();
        }
        return changed;
    }
    return FALSE;
}

//
// TRUE when an engine other than engine Index bears Name, installed or not.
//
static BOOLEAN NameTakenByOther(_In_ PAUDIOFUNCTION AudioFunction, _In_ ULONG Index,
                                _In_ PCWSTR Name)
{
    PAGED_CODE();

    WCHAR otherName[ENGINE_NAME_CHARS];

    ULONG engineCount = AudioFunction->GetEngineCount();
    for (ULONG other = 0; other < engineCount; other++)
    {
        PSTREAMENGINE engine;
        if (other == Index || !NT_SUCCESS(AudioFunction->GetEngine(other, &engine)))
        {
            continue;
        }
        if (NT_SUCCESS(engine->GetName(otherName, ENGINE_NAME_CHARS)) &&
            _wcsicmp(otherName, Name) == 0)
        {
            return TRUE;
        }
    }
    return FALSE;
}

//
// The new name of engine Index, from its category and direction: the number one below the
// device's counter of that category and direction when no other engine bears that name, else
// the lowest number whose name no other engine bears. A category without a text:
// STATUS_INVALID_PARAMETER.
//
static NTSTATUS NameEngine(_In_ PAUDIOFUNCTION AudioFunction, _In_ PADAPTER_EXTENSION Extension,
                           _In_ ULONG Index, _In_ PSTREAMENGINE Engine,
                           _Out_writes_(ENGINE_NAME_CHARS) PWSTR Name)
{
    PAGED_CODE();

    BOOLEAN capture = Engine->IsCapture() != 0;
    ULONG category = Engine->GetKind();
    PCWSTR categoryText = TerminalCategoryText(category);
    if (categoryText == NULL)
    {
        // Only a real category may index the counters and the texts.
        return STATUS_INVALID_PARAMETER;
    }

    const UCHAR *counters = capture ? Extension->CaptureNameCounters : Extension->RenderNameCounters;
    UCHAR counter = counters[category];
    FormatEngineName(Name, capture, categoryText, counter ? ULONG(counter - 1) : 0);

    // There are fewer other engines than the numbers tried, so one of them is free.
    ULONG engineCount = AudioFunction->GetEngineCount();
    for (ULONG number = 0; number <= engineCount && NameTakenByOther(AudioFunction, Index, Name); number++)
    {
        FormatEngineName(Name, capture, categoryText, number);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioFunction::ReinstallRenamedEngine(_In_ PSTREAMENGINE Engine, _In_ ULONG EntityId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(EntityId);

    return Engine->Install(GetDeviceObject(), NULL, static_cast<IAudioFunction *>(this));
}

NTSTATUS CUsbAudioFunction::ReinstallChangedEngines(_In_ ULONG EntityId)
{
    PAGED_CODE();

    PAUDIOFUNCTION audioFunction = static_cast<IAudioFunction *>(this);
    PDEVICE_OBJECT deviceObject = GetDeviceObject();
    ULONG engineCount = GetEngineCount();
    if (engineCount == 0 || deviceObject == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }
    PADAPTER_EXTENSION extension = GetAdapterExtension(deviceObject);

    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG index = 0; index < engineCount; index++)
    {
        PSTREAMENGINE engine;
        ntStatus = GetEngine(index, &engine);
        if (!NT_SUCCESS(ntStatus))
        {
            break;
        }
        if (!TakeOutputTypeChange(engine))
        {
            continue;
        }

        PWSTR name = (PWSTR)ExAllocatePoolWithTag(PagedPool, ENGINE_NAME_BYTES, ENGINE_NAME_TAG);
        if (name == NULL)
        {
            return STATUS_UNSUCCESSFUL;
        }

        // The name is known before the subdevice goes, so that a failure leaves it installed.
        ntStatus = NameEngine(audioFunction, extension, index, engine, name);
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = engine->RemoveMiniport(deviceObject, NULL, audioFunction);
        }
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = engine->SetName(name);
        }
        ExFreePoolWithTag(name, ENGINE_NAME_TAG);

        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = ReinstallRenamedEngine(engine, EntityId);
        }
        if (!NT_SUCCESS(ntStatus))
        {
            break;
        }
    }
    return ntStatus;
}

//
// Also reached from the status thread's side: a jack change re-installs the same engines, so
// both walks hold the engine lock.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::RegisterSubdevices(_In_ ULONG EntityId)
{
    PAGED_CODE();

    m_EngineLock.Lock();
    NTSTATUS ntStatus = ReinstallChangedEngines(EntityId);
    m_EngineLock.Unlock();
    return ntStatus;
}

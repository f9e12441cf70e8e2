//
// UsbAudioFunctionRename.cpp
//
// CUsbAudioFunction::RegisterSubdevices: an engine whose output type changed is re-installed under
// a name of its new category, so that the audio stack sees a new endpoint.
//
#include "usb/function/UsbAudioFunction.h"
#include "usb/function/EngineRename.h"
#include "driver/AdapterExtension.h"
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
// TRUE when an engine other than engine Index bears Name, installed or not. Scratch holds the
// other names.
//
static BOOLEAN NameTakenByOther(_In_ PAUDIOFUNCTION AudioFunction, _In_ ULONG Index,
                                _In_ PCWSTR Name, _Out_writes_(ENGINE_NAME_CHARS) PWSTR Scratch)
{
    PAGED_CODE();

    ULONG engineCount = AudioFunction->GetEngineCount();
    for (ULONG other = 0; other < engineCount; other++)
    {
        PSTREAMENGINE engine;
        if (other == Index || !NT_SUCCESS(AudioFunction->GetEngine(other, &engine)))
        {
            continue;
        }
        if (NT_SUCCESS(engine->GetName(Scratch, ENGINE_NAME_CHARS)) &&
            _wcsicmp(Scratch, Name) == 0)
        {
            return TRUE;
        }
    }
    return FALSE;
}

//
// The class 1.0 rule: one below the device's counter of the category and direction, 0 when the
// counter is 0.
//
ULONG CounterEngineNumber(_In_ PAUDIOFUNCTION AudioFunction, _In_ ULONG Index,
                          _In_ ULONG Category, _In_ PCWSTR CategoryText, _In_ ULONG Counter,
                          _Out_writes_(ENGINE_NAME_CHARS) PWSTR Scratch)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(AudioFunction);
    UNREFERENCED_PARAMETER(Index);
    UNREFERENCED_PARAMETER(Category);
    UNREFERENCED_PARAMETER(CategoryText);
    UNREFERENCED_PARAMETER(Scratch);

    return Counter ? Counter - 1 : 0;
}

//
// The new name of engine Index, from its category and direction: the number the class's rule
// gives when no other engine bears that name, else the lowest number whose name no other engine
// bears. A category without a text: STATUS_INVALID_PARAMETER.
//
static NTSTATUS NameEngine(_In_ PAUDIOFUNCTION AudioFunction, _In_ PADAPTER_EXTENSION Extension,
                           _In_ const ENGINE_RENAME_RULES *Rules, _In_ ULONG Index,
                           _In_ PSTREAMENGINE Engine, _Out_writes_(ENGINE_NAME_CHARS) PWSTR Name,
                           _Out_writes_(ENGINE_NAME_CHARS) PWSTR Scratch)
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
    ULONG number = Rules->FirstNumber(AudioFunction, Index, category, categoryText, counters[category],
                                      Scratch);
    FormatEngineName(Name, capture, categoryText, number);

    // There are fewer other engines than the numbers tried, so one of them is free.
    ULONG engineCount = AudioFunction->GetEngineCount();
    for (number = 0; number <= engineCount && NameTakenByOther(AudioFunction, Index, Name, Scratch); number++)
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

//
// Each engine whose output type changed loses its wave subdevice, is renamed, waits as the
// class's rules say and is installed again. The name is known before the subdevice goes, so that
// a failure leaves it installed.
//
NTSTATUS CUsbAudioFunction::ReinstallChangedEngines(_In_ const ENGINE_RENAME_RULES *Rules, _In_ ULONG EntityId)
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

        WCHAR stackScratch[ENGINE_NAME_CHARS];
        PWSTR scratch = stackScratch;
        PWSTR name = (PWSTR)ExAllocatePoolWithTag(PagedPool, ENGINE_NAME_BYTES, Rules->NameTag);
        if (name != NULL && Rules->PoolScratch)
        {
            scratch = (PWSTR)ExAllocatePoolWithTag(PagedPool, ENGINE_NAME_BYTES, Rules->NameTag);
        }
        if (name == NULL || scratch == NULL)
        {
            if (name != NULL)
            {
                ExFreePoolWithTag(name, Rules->NameTag);
            }
            return STATUS_UNSUCCESSFUL;
        }

        ntStatus = NameEngine(audioFunction, extension, Rules, index, engine, name, scratch);
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = engine->RemoveMiniport(deviceObject, NULL, audioFunction);
            if (NT_SUCCESS(ntStatus))
            {
                ntStatus = engine->SetName(name);
            }
            // Once the subdevice went, or failed to go, the class's pause follows.
            if (Rules->Pause)
            {
                Rules->Pause(deviceObject);
            }
        }

        if (Rules->PoolScratch)
        {
            ExFreePoolWithTag(scratch, Rules->NameTag);
        }
        ExFreePoolWithTag(name, Rules->NameTag);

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

    static const ENGINE_RENAME_RULES rules = {CounterEngineNumber, ENGINE_NAME_TAG, FALSE, NULL};

    m_EngineLock.Lock();
    NTSTATUS ntStatus = ReinstallChangedEngines(&rules, EntityId);
    m_EngineLock.Unlock();
    return ntStatus;
}

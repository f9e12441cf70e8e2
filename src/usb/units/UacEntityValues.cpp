//
// UacEntityValues.cpp: sets, restore and refresh of the selector, clock, output-type and
// terminal nodes.
//

#include "usb/units/UacNodes.h"
#include "usb/function/AudioFunctionBuilder.h"
#include "model/AudioHal.h"

//
// CUacSelectorEntity
//

STDMETHODIMP_(NTSTATUS) CUacSelectorEntity::SetSelection(ULONG Selection)
{
    PAGED_CODE();

    if (Selection == 0 || Selection > m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }

    PSELECTOR selector;
    NTSTATUS status = QueryUnit(m_Unit, IID_ISelector, (PVOID *)&selector);
    if (NT_SUCCESS(status)) {
        status = selector->SetSelection(Selection);
        selector->Release();
    }
    if (NT_SUCCESS(status)) {
        CSelectorEntity::SetSelection(Selection);
        SaveNodeValue(m_DeviceObject, m_Id, &Selection, sizeof(Selection));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacSelectorEntity::Restore()
{
    PAGED_CODE();

    return SetSelection(m_Selection);
}

//
// A selection outside the inputs would make every later Restore of the selector fail, and with
// it the restore of the entities after it: such an answer is not taken.
//
STDMETHODIMP_(NTSTATUS) CUacSelectorEntity::Refresh()
{
    PAGED_CODE();

    PSELECTOR selector;
    NTSTATUS status = QueryUnit(m_Unit, IID_ISelector, (PVOID *)&selector);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG selection = 0;
    status = selector->GetSelection(&selection);
    selector->Release();

    if (NT_SUCCESS(status)) {
        if (selection == 0 || selection > m_SourceCount) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            m_Selection = selection;
        }
    }
    return status;
}

//
// CUacClockEntity
//

STDMETHODIMP_(NTSTATUS) CUacClockEntity::SetRate(ULONG Rate)
{
    PAGED_CODE();

    PCLOCK clock;
    NTSTATUS status = QueryUnit(m_Unit, IID_IClock, (PVOID *)&clock);
    if (NT_SUCCESS(status)) {
        status = clock->SetRate(Rate);
        clock->Release();
    }
    if (NT_SUCCESS(status)) {
        m_Rate = Rate;
    }
    return status;
}

//
// CUacOutputTypeEntity
//

//
// Tells every listener the new category and the function's callback object; their answers are
// not examined.
//
static VOID TellModeListeners(CSimpleList *Listeners, ULONG Mode, PCALLBACK_OBJECT CallbackObject)
{
    PAGED_CODE();

    PSIMPLE_LIST_NODE position = Listeners ? Listeners->GetHeadPosition() : NULL;
    PVOID listener;
    while (Listeners && Listeners->GetNext(&position, &listener)) {
        PCONTROLMODE(listener)->SetMode(Mode, CallbackObject);
    }
}

//
// Only one of the terminal's own types is asked of the device.
//
STDMETHODIMP_(NTSTATUS) CUacOutputTypeEntity::SetValue(ULONG Value)
{
    PAGED_CODE();

    if (!IsKnownValue(Value)) {
        return STATUS_INVALID_PARAMETER;
    }

    PTERMINAL terminal;
    NTSTATUS status = QueryUnit(m_Unit, IID_ITerminal, (PVOID *)&terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Value == m_Current) {
        terminal->Release();
        return STATUS_SUCCESS;
    }

    status = terminal->SelectCategory(Value);
    if (!NT_SUCCESS(status)) {
        terminal->Release();
        return status;
    }

    ULONG previous = m_Current;
    m_Current = Value;

    PAUDIOFUNCTIONBUILDER builder = NULL;
    status = m_AudioFunction ? m_AudioFunction->QueryInterface(IID_IAudioFunctionBuilder,
                                                               (PVOID *)&builder)
                             : STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status)) {
        m_Changed = 1;
        status = builder->RegisterSubdevices(m_Unit->GetId());
    }

    PCALLBACK_OBJECT callback = NULL;
    if (NT_SUCCESS(status)) {
        status = builder->GetNotificationCallback(&callback);
    }
    if (NT_SUCCESS(status)) {
        TellModeListeners(m_Listeners, Value, callback);
        SaveNodeValue(m_DeviceObject, m_Id, &Value, sizeof(Value));
    } else {
        // The previous type goes back on the device and in the node, and the engines of the
        // terminal are named and installed for it again; that second re-installation's result
        // changes nothing in what the caller is told.
        m_Current = previous;
        terminal->SelectCategory(previous);
        if (builder) {
            m_Changed = 1;
            builder->RegisterSubdevices(m_Unit->GetId());
        }
    }

    if (builder) {
        builder->Release();
    }
    terminal->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacOutputTypeEntity::Restore()
{
    PAGED_CODE();

    PTERMINAL terminal;
    NTSTATUS status = QueryUnit(m_Unit, IID_ITerminal, (PVOID *)&terminal);
    if (NT_SUCCESS(status)) {
        status = terminal->SelectCategory(m_Current);
        terminal->Release();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacOutputTypeEntity::Refresh()
{
    PAGED_CODE();

    PTERMINAL terminal;
    NTSTATUS status = QueryUnit(m_Unit, IID_ITerminal, (PVOID *)&terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG category = 0;
    status = terminal->GetCategory(&category);
    terminal->Release();

    if (NT_SUCCESS(status) && category != m_Current) {
        SaveNodeValue(m_DeviceObject, m_Id, &category, sizeof(category));
        SetValue(category);
        m_Current = category;
    }
    return status;
}

//
// Terminals
//

//
// Reads the jacks of the type at TypeIndex into the node's records, allocating them again when
// their number changed. The records are the terminal entity's and freed by it.
//
static NTSTATUS RefreshJacks(PTERMINAL Terminal, ULONG TypeIndex, PULONG JackCount,
                             PJACK_DESCRIPTION_RECORD *Jacks)
{
    PAGED_CODE();

    ULONG count = 0;
    if (!NT_SUCCESS(Terminal->GetJackCount(&count, TypeIndex)) ||
        count > MAXULONG / sizeof(JackDescriptionRecord)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG size = count * ULONG(sizeof(JackDescriptionRecord));
    if (count != *JackCount) {
        if (*Jacks) {
            ExFreePoolWithTag(*Jacks, TERMINAL_POOL_TAG);
            *Jacks = NULL;
        }
        *JackCount = 0;
        if (count) {
            *Jacks = PJACK_DESCRIPTION_RECORD(ExAllocatePoolWithTag(PagedPool, size,
                                                                    TERMINAL_POOL_TAG));
            if (!*Jacks) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            RtlZeroMemory(*Jacks, size);
        }
        *JackCount = count;
    }

    if (!count) {
        return STATUS_SUCCESS;
    }
    return Terminal->GetJackDescriptions(size, *Jacks, TypeIndex);
}

STDMETHODIMP_(NTSTATUS) CUacInputTerminalEntity::Refresh()
{
    PAGED_CODE();

    PTERMINAL terminal;
    NTSTATUS status = QueryUnit(m_Unit, IID_ITerminal, (PVOID *)&terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG category = 0;
    if (NT_SUCCESS(terminal->GetCategory(&category))) {
        m_CurrentCategory = category;
    }
    status = RefreshJacks(terminal, 0, &m_JackCount, &m_Jacks);

    terminal->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacOutputTerminalEntity::Refresh()
{
    PAGED_CODE();

    PTERMINAL terminal;
    NTSTATUS status = QueryUnit(m_Unit, IID_ITerminal, (PVOID *)&terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = RefreshJacks(terminal, m_CategoryIndex, &m_JackCount, &m_Jacks);

    terminal->Release();
    return status;
}

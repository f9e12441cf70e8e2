//
// FamilyASelectorUnit.cpp: CFixedMapSelectorUnit: the chip's input codes and the selector
// requests that carry them.
//

#include "usb/units/FamilyASelectorUnit.h"

#include <usbaudio.h>

// Byte offsets in the selector unit descriptor: bNrInPins at 4, then the baSourceID bytes from 5,
// one byte per input pin.
#define SELECTOR_INPUT_PIN_COUNT    4       // bNrInPins
#define SELECTOR_SOURCE_IDS         5       // baSourceID[]
// The wValue of every GET_CUR and SET_CUR request sent here; the same value serves both reads and
// writes of the selection.
#define SELECTOR_CONTROL_VALUE      0x0000

// The chip's code for each recording input, by the unit that feeds the pin.
typedef struct _SELECTOR_INPUT_CODE
{
    UCHAR SourceId;
    UCHAR Code;
} SELECTOR_INPUT_CODE;

// Searched linearly by source id, so order does not matter. For example, a pin fed by unit 15 gets
// code 2.
static const SELECTOR_INPUT_CODE g_InputCodes[] =
{
    {2, 4},         // stereo mix
    {8, 1},         // microphone
    {15, 2},        // line input
    {16, 3},        // S/PDIF input
};

static UCHAR InputCode(_In_ UCHAR SourceId)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(g_InputCodes); i++) {
        if (g_InputCodes[i].SourceId == SourceId) {
            return g_InputCodes[i].Code;
        }
    }
    // A source id absent from the table gives 0, so all such pins share code 0, and GetSelection
    // reports the lowest-numbered of them.
    return 0;
}

CFixedMapSelectorUnit::CFixedMapSelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1SelectorUnit(UnknownOuter, Id, FAMILY_A_OBJECT_TAG),
      m_Codes(NULL),
      m_CodeCount(0)
{
}

CFixedMapSelectorUnit::~CFixedMapSelectorUnit()
{
    if (m_Codes) {
        ExFreePoolWithTag(m_Codes, FAMILY_A_OBJECT_TAG);
        m_Codes = NULL;
    }
}

ULONG CFixedMapSelectorUnit::PinCount() const
{
    // Byte 2 is the descriptor subtype. With no descriptor or another unit type the count is 0, so
    // GetSelection and SetSelection fail with STATUS_INVALID_PARAMETER and BuildNodes allocates no
    // codes.
    if (!m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_SELECTOR_UNIT) {
        return 0;
    }
    return m_Descriptor[SELECTOR_INPUT_PIN_COUNT];
}

NTSTATUS CFixedMapSelectorUnit::SendCode(_In_ UCHAR Code)
{
    PAGED_CODE();

    UCHAR value = Code;
    return SendRequest(UAC_REQUEST_CLASS, FALSE, USB_AUDIO_REQUEST_SET_CUR, SELECTOR_CONTROL_VALUE,
                       &value, sizeof(value), NULL);
}

STDMETHODIMP_(NTSTATUS) CFixedMapSelectorUnit::GetSelection(_Out_ PULONG Selection)
{
    PAGED_CODE();

    ULONG pins = PinCount();
    // A code count below the pin count means BuildNodes has not yet filled the codes for this
    // descriptor.
    if (!Selection || !pins || m_CodeCount < pins) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR current;
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO_REQUEST_GET_CUR,
                                  SELECTOR_CONTROL_VALUE, &current, sizeof(current), NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Pins are 1-based and pin p's code sits at m_Codes[p - 1]. For example, with codes {1, 2, 4}
    // and the device reporting 2, the selection is 2.
    for (ULONG pin = 1; pin <= pins; pin++) {
        if (m_Codes[pin - 1] == current) {
            *Selection = pin;
            return STATUS_SUCCESS;
        }
    }

    // The device holds no input the unit knows: it is put on pin 1's.
    *Selection = 1;
    SendCode(m_Codes[0]);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFixedMapSelectorUnit::SetSelection(ULONG Selection)
{
    PAGED_CODE();

    ULONG pins = PinCount();
    if (!m_Descriptor || m_Descriptor[1] != USB_AUDIO_CS_INTERFACE || Selection < 1 || Selection > pins ||
        m_CodeCount < pins) {
        return STATUS_INVALID_PARAMETER;
    }
    // For example, selection 3 sends m_Codes[2], the code of the third pin's source.
    return SendCode(m_Codes[Selection - 1]);
}

NTSTATUS CFixedMapSelectorUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // The descriptor check holds the copy to at least bNrInPins source ids.
    ULONG pins = PinCount();
    // Codes from an earlier build are dropped first, so a rebuild does not leak them and the count
    // follows the current descriptor.
    if (m_Codes) {
        ExFreePoolWithTag(m_Codes, FAMILY_A_OBJECT_TAG);
        m_Codes = NULL;
        m_CodeCount = 0;
    }
    if (pins) {
        m_Codes = (PUCHAR)ExAllocatePoolWithTag(PagedPool, pins, FAMILY_A_OBJECT_TAG);
        if (!m_Codes) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < pins; i++) {
            m_Codes[i] = InputCode(m_Descriptor[SELECTOR_SOURCE_IDS + i]);
        }
        // The count is set only after every code is filled, so the count check in the other
        // methods never passes over unfilled entries.
        m_CodeCount = pins;
    }

    NTSTATUS status = CUac1SelectorUnit::BuildNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        SetSelection(1);
    }
    return status;
}

//
// Uac1SelectorUnit.cpp: CUac1SelectorUnit: the class 1.0 requests of the selector control.
//

#include "usb/units/Uac1SelectorUnit.h"

#include <usbaudio.h>

// The base class receives this as the control value sent with both the read and the write request.
#define UAC1_SELECTOR_CONTROL_VALUE     0x0000

// Delegates with UAC1_OBJECT_TAG as the node tag.
CUac1SelectorUnit::CUac1SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1SelectorUnit(UnknownOuter, Id, UAC1_OBJECT_TAG)
{
}

// Only the node tag varies between callers; the version, request codes and control value are fixed
// here.
CUac1SelectorUnit::CUac1SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                     _In_ ULONG NodeTag)
    : CUacSelectorUnit(UnknownOuter, Id, UAC_VERSION_1, NodeTag, USB_AUDIO_REQUEST_GET_CUR,
                       USB_AUDIO_REQUEST_SET_CUR, UAC1_SELECTOR_CONTROL_VALUE)
{
}

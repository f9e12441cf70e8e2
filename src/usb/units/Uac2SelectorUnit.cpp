//
// Uac2SelectorUnit.cpp: CUac2SelectorUnit: the class 2.0 requests of the selector control.
//

#include "usb/units/Uac2SelectorUnit.h"

#include <usbaudio.h>

#define UAC2_SELECTOR_CONTROL_VALUE     0x0100

CUac2SelectorUnit::CUac2SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacSelectorUnit(UnknownOuter, Id, UAC_VERSION_2, UAC2_OBJECT_TAG, USB_AUDIO2_REQUEST_CUR,
                       USB_AUDIO2_REQUEST_CUR, UAC2_SELECTOR_CONTROL_VALUE)
{
}

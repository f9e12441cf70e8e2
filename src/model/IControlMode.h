//
// IControlMode: a control stores its values per TerminalCategory; the mode is the category whose
// values are current. Output types notify their listeners through this interface.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_IControlMode,
            0x03449a8c, 0x92dc, 0x45ca, 0x85, 0x9f, 0xac, 0x21, 0xad, 0x70, 0xc5, 0x9f);

DECLARE_INTERFACE_(IControlMode, IUnknown)
{
    // CallbackObject, when not NULL, receives a ControlChangeMessage for every value that the
    // new mode changes.
    STDMETHOD_(NTSTATUS, SetMode)(THIS_ ULONG Mode, _In_opt_ PCALLBACK_OBJECT CallbackObject) PURE;
};

typedef IControlMode *PCONTROLMODE;

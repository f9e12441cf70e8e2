//
// SubdeviceInfo.h
//
// ISubdeviceInfo: what installing a subdevice asks of its miniport: the subdevice name and the
// translation of a terminal into a pin of the filter.
//
#pragma once

#include <portcls.h>

// {1C704CEB-6111-4878-A9AF-0575E1C79F76}
DEFINE_GUID(IID_ISubdeviceInfo,
    0x1c704ceb, 0x6111, 0x4878, 0xa9, 0xaf, 0x05, 0x75, 0xe1, 0xc7, 0x9f, 0x76);

DECLARE_INTERFACE_(ISubdeviceInfo, IUnknown)
{
    // Miniport-specific: the wave miniport writes the id of its engine's streaming terminal; the
    // topology miniport replaces a terminal entity id with the topology pin of that terminal.
    STDMETHOD_(NTSTATUS, ResolveTerminal)(THIS_ _Inout_ PULONG Terminal) PURE;

    // Hands out the miniport's own name buffer (no copy).
    STDMETHOD_(NTSTATUS, GetName)(THIS_ _Out_ PWSTR *Name) PURE;
};

typedef ISubdeviceInfo *PSUBDEVICEINFO;

//
// ITopoEntity: what every topology entity offers: its id, its kind (EntityKind), the ids of the
// entities that feed it, and the hooks through which the audio function restores, refreshes,
// starts and stops it.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_ITopoEntity,
            0x200aff7f, 0x71a4, 0x4ffc, 0xbf, 0x4f, 0x61, 0xf2, 0xb8, 0xa5, 0x22, 0xb5);

DECLARE_INTERFACE_(ITopoEntity, IUnknown)
{
    // The entity's id: the unit, terminal or clock id, or one the parsers gave it.
    STDMETHOD_(ULONG, GetId)(THIS) PURE;
    // The EntityKind.
    STDMETHOD_(ULONG, GetKind)(THIS) PURE;
    STDMETHOD_(ULONG, GetSourceCount)(THIS) PURE;
    // Count: in, the room of SourceIds; out, the number of ids copied.
    STDMETHOD_(NTSTATUS, GetSourceIds)(THIS_ _Inout_ PULONG Count,
                                       _Out_writes_(*Count) PULONG SourceIds) PURE;
    // Pushes the saved or cached values to the device.
    STDMETHOD_(NTSTATUS, Restore)(THIS) PURE;
    // Reads the values back from the device.
    STDMETHOD_(NTSTATUS, Refresh)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceCount,
                                     _In_reads_(SourceCount) const ULONG *SourceIds) PURE;
};

typedef ITopoEntity *PTOPOENTITY;

//
// MiniportTopology.cpp
//
// The topology miniport is not built yet: its create routine reports so.
//
#include "ks/MiniportCreate.h"

NTSTATUS CreateMiniportTopology(_Out_ PUNKNOWN *Unknown,
                                _In_ REFCLSID ClassId,
                                _In_opt_ PUNKNOWN UnknownOuter,
                                _In_ POOL_TYPE PoolType)
{
    PAGED_CODE();

    *Unknown = NULL;
    return STATUS_NOT_IMPLEMENTED;
}

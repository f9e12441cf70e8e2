//
// MiniportCreate.h
//
// The create routines of the driver's miniports, in the PortCls miniport-creation shape. Each
// returns the new miniport's non-delegating IUnknown with one reference.
//
#pragma once

#include <portcls.h>

#include "model/StreamEngine.h"

typedef NTSTATUS (*PFNCREATEMINIPORT)(
    _Out_ PUNKNOWN *Unknown,
    _In_ REFCLSID ClassId,
    _In_opt_ PUNKNOWN UnknownOuter,
    _In_ POOL_TYPE PoolType);

// The topology miniport of the adapter.
NTSTATUS CreateMiniportTopology(_Out_ PUNKNOWN *Unknown,
                                _In_ REFCLSID ClassId,
                                _In_opt_ PUNKNOWN UnknownOuter,
                                _In_ POOL_TYPE PoolType);

// The WaveCyclic miniport of stream engine EngineIndex (a PFNCREATEWAVEMINIPORT).
NTSTATUS CreateMiniportWaveCyclic(_Out_ PUNKNOWN *Unknown,
                                  _In_ REFCLSID ClassId,
                                  _In_opt_ PUNKNOWN UnknownOuter,
                                  _In_ POOL_TYPE PoolType,
                                  _In_ ULONG EngineIndex);

//
// ZprEngine.cpp
//
// CZprEngine: the block frame with the convolution core behind it.
//
#include "common/ZPR/ZprEngine.h"

CZprEngine::CZprEngine()
    : CAudioApp(ZPR_INTERNAL_RATE, ZPR_DATA_LEN, 6, 2, 1.0f),
      m_Fir(&g_ZprImpulseTables)
{
    PAGED_CODE();

    SetFormat(ZPR_INTERNAL_RATE, 6, 2);
}

//
// The frame's buffers and converters go first, then the core's transform.
//
CZprEngine::~CZprEngine()
{
    FreeBuffers();
}

void CZprEngine::ProcessBlock(float** Out, int OutCount, float** In, int InCount, int Len)
{
    m_Fir.Process(Out, OutCount, In, InCount, Len);
}

void CZprEngine::Reset()
{
    m_Fir.Reset();
}

//
// Without its transform the core only outputs silence: the owner then takes its downmix.
//
BOOLEAN CZprEngine::EngineReady() const
{
    return NT_SUCCESS(m_Fir.InitStatus()) ? TRUE : FALSE;
}

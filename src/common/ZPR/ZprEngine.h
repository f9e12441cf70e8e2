//
// ZprEngine.h
//
// CZprEngine: the ZPR headphone engine, the block frame (CAudioApp) running the convolution core
// (CHeadphoneFir) on every engine block. One allocation of fixed size in NonPagedPoolNx
// ("ZPRP"); built at PASSIVE_LEVEL for 44.1 kHz, six inputs and two outputs.
//
#pragma once

#include "common/ZPR/AudioApp.h"
#include "common/ZPR/headphonefir.h"

class CZprEngine final : public CAudioApp
{
public:
    CZprEngine();
    ~CZprEngine();

    // Settings for the next block (PASSIVE_LEVEL, without the owner's lock).
    void SetRoomAngle(int Room, int Code) { m_Fir.SetRoomAngle(Room, Code); }

    // For the owner's queries and the tests.
    const CHeadphoneFir& GetFir() const { return m_Fir; }

protected:
    void ProcessBlock(float** Out, int OutCount, float** In, int InCount, int Len) override;
    void Reset() override;
    BOOLEAN EngineReady() const override;

private:
    CHeadphoneFir m_Fir;
};

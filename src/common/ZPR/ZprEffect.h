//
// ZprEffect.h
//
// CZprEffect: the ZPR headphone effect as its node owns it. It keeps the user's settings, passes
// them to the engine, and renders a stream's planes to stereo in planes 0 and 1 through the
// engine, or through a plain downmix when the effect is off, when no engine could be built, or
// while the engine cannot run the current format.
//
// The engine takes stream rates that convert to 44.1 kHz by a factor of at most 2 (above
// 14700 Hz and below 132300 Hz) and 2, 6 or 8 channels; any other format is downmixed.
//
// NonPagedPoolNx ("VEXO"). The setters and SetFormat run at PASSIVE_LEVEL; SetFormat never
// overlaps a Process, which runs at DISPATCH_LEVEL under the owner's lock.
//
#pragma once

#include "common/ZPR/ZprEngine.h"

#include <mmreg.h>

#define ZPR_EFFECT_POOL_TAG POOL_TAG('V', 'E', 'X', 'O')

// The divisor of the downmix taken in place of the engine.
#define ZPR_DOWNMIX_DIVISOR 2.0f

class CZprEffect : public CZprObject
{
public:
    CZprEffect();
    virtual ~CZprEffect();

    void SetEnable(int Enable);
    void SetHeadphoneRoom(int Room);
    void SetHeadphoneAngle(int Index);
    void SetHeadphoneAngleVariant(int Flag);
    int GetHeadphoneRoom() const { return m_Room; }
    int GetHeadphoneAngleVariant() const { return m_AngleVariant; }
    int GetAngleCode() const;

    // 1 when the engine runs the format, -1 when Process downmixes it.
    int SetFormat(const WAVEFORMATEX* Format);
    // In place on the format's channel planes; the stereo result goes to planes 0 and 1.
    void Process(float** Planes, int Frames);

    // For the owner's queries and the tests: NULL when the engine could not be built.
    const CZprEngine* GetEngine() const { return m_Engine; }

private:
    void UpdateEngine();

    CZprEngine* m_Engine;
    int m_Enable;
    int m_Room;
    int m_AngleIndex;
    int m_AngleVariant;
    int m_Channels;
    BOOLEAN m_EngineReady;      // the engine runs the format of the last SetFormat
};

//
// ZprEffect.cpp
//
// CZprEffect: settings, format and the choice between the engine and the downmix.
//
#include "common/ZPR/ZprEffect.h"
#include "dsp/ChannelLayout.h"

namespace {

// The channel counts the convolution core takes.
BOOLEAN EngineTakesChannels(int Channels)
{
    return (Channels == 2 || Channels == 6 || Channels == 8) ? TRUE : FALSE;
}

} // namespace

//
// Builds the engine (NULL when the pool is exhausted) and hands it the default settings, so
// that what the getters report is what the engine renders.
//
CZprEffect::CZprEffect()
    : m_Engine(NULL),
      m_Enable(0),
      m_Room(1),
      m_AngleIndex(40),
      m_AngleVariant(0),
      m_Channels(8),
      m_EngineReady(FALSE)
{
    PAGED_CODE();

    m_Engine = new (NonPagedPoolNx, ZPR_POOL_TAG) CZprEngine();
    UpdateEngine();
}

CZprEffect::~CZprEffect()
{
    delete m_Engine;
    m_Engine = NULL;
}

void CZprEffect::UpdateEngine()
{
    PAGED_CODE();

    if (m_Engine != NULL) {
        m_Engine->SetRoomAngle(m_Room, GetAngleCode());
    }
}

void CZprEffect::SetEnable(int Enable)
{
    m_Enable = Enable;
}

void CZprEffect::SetHeadphoneRoom(int Room)
{
    PAGED_CODE();

    m_Room = Room;
    UpdateEngine();
}

void CZprEffect::SetHeadphoneAngle(int Index)
{
    PAGED_CODE();

    m_AngleIndex = Index;
    UpdateEngine();
}

void CZprEffect::SetHeadphoneAngleVariant(int Flag)
{
    PAGED_CODE();

    m_AngleVariant = Flag;
    UpdateEngine();
}

//
// The impulse-response set of the angle index (0 to 3, or the angle in degrees) and the
// variant; -1 for an index without one, which the engine takes as its first set.
//
int CZprEffect::GetAngleCode() const
{
    const int variant = (m_AngleVariant != 0) ? 1 : 0;

    switch (m_AngleIndex) {
    case 0:
    case 25:
        return 24 + variant;
    case 1:
    case 30:
        return 29 + variant;
    case 2:
    case 35:
        return 34 + variant;
    case 3:
    case 40:
        return 39 + variant;
    case 31:
        return 31;
    default:
        return -1;
    }
}

//
// Rebuilds the engine for the stream: eight input buffers and converters, one output buffer per
// stream channel. The engine renders the stream only when the frame is ready and the core takes
// the channel count; otherwise Process downmixes until a later SetFormat succeeds.
//
int CZprEffect::SetFormat(const WAVEFORMATEX* Format)
{
    PAGED_CODE();

    m_EngineReady = FALSE;
    if (Format == NULL) {
        return -1;
    }
    // Kept with or without an engine: the downmix must read the stream's planes and no others.
    m_Channels = Format->nChannels;
    if (m_Engine == NULL) {
        return -1;
    }
    const DWORD rate = (Format->nSamplesPerSec > MAXLONG) ? MAXLONG : Format->nSamplesPerSec;
    const int frame = m_Engine->SetFormat(static_cast<int>(rate), ZPR_MAX_CHANNELS, m_Channels);
    m_EngineReady = (frame == 1 && EngineTakesChannels(m_Channels)) ? TRUE : FALSE;
    return m_EngineReady ? 1 : -1;
}

//
// The engine reads every channel plane and writes its stereo result into planes 0 and 1; the
// downmix folds the same planes with the divisor 2.
//
void CZprEffect::Process(float** Planes, int Frames)
{
    const int channels = (m_Channels < ZPR_MAX_CHANNELS) ? m_Channels : ZPR_MAX_CHANNELS;
    if (Planes == NULL || Frames <= 0 || channels < 1) {
        return;
    }
    if (m_Enable != 0 && m_Engine != NULL && m_EngineReady && m_Engine->IsReady()) {
        m_Engine->Process(Planes, 2, Planes, channels, Frames);
    } else {
        DownmixToOutput(Planes, 2, Planes, channels, Frames, ZPR_DOWNMIX_DIVISOR);
    }
}

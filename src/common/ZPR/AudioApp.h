//
// AudioApp.h
//
// CAudioApp: the block frame of the ZPR headphone engine. It gathers a stream's frames into
// blocks of m_nRealDataLen frames at the stream rate, converts each block to the engine's block
// of m_nDataLen (512) samples at 44.1 kHz with one CSrc per channel, lets the derived class
// process the block (ProcessBlock), converts the result back and hands it out exactly one block
// later, for any sequence of call sizes.
//
// SetFormat frees and rebuilds every buffer and converter at PASSIVE_LEVEL and must never overlap
// a Process. Process runs at DISPATCH_LEVEL under the owner's lock and allocates nothing. A
// format the frame cannot convert, or a buffer, converter or engine that could not be built,
// leaves the frame not ready: Process then touches nothing and the owner takes another path.
//
// Buffers and converters live in NonPagedPoolNx ("ZPRP"), each zeroed.
//
#pragma once

#include "common/ZPR/SRC.h"

#define ZPR_INTERNAL_RATE 44100
#define ZPR_DATA_LEN 512
#define ZPR_MAX_CHANNELS 8
// The largest conversion factor the converters have filters for.
#define ZPR_MAX_SRC_FACTOR 2

class CAudioApp : public CZprObject
{
public:
    CAudioApp(int SampleRate, int DataLen, int InChannels, int OutChannels, float Gain);
    virtual ~CAudioApp();

    // Returns 1 when the frame is ready for the format, -1 when it is not (see IsReady).
    int SetFormat(int SampleRate, int InChannels, int OutChannels);

    // Frames of InCount input planes in, of OutCount output planes out, one block later. The
    // counts are bounded by those of the last SetFormat; In and Out may be the same planes.
    void Process(float** Out, int OutCount, float** In, int InCount, int Frames);

    BOOLEAN IsReady() const { return m_Ready; }
    int GetRealDataLen() const { return m_nRealDataLen; }
    int GetDataLen() const { return m_nDataLen; }

protected:
    // One engine block: InCount planes of Len samples in, OutCount planes out.
    virtual void ProcessBlock(float** Out, int OutCount, float** In, int InCount, int Len);
    // Forgets the engine's history; run by every SetFormat.
    virtual void Reset();
    // Whether the engine behind the frame can run at all.
    virtual BOOLEAN EngineReady() const;

    NTSTATUS AllocateBuffers();
    void FreeBuffers();

private:
    void RunBlock();
    void ConvertInput();
    void ConvertOutput();
    void Convert(float** Dst, float** Src, int Count, int Len, BOOLEAN Decimate);

    int m_SampleRate;
    int m_nRealDataLen;
    int m_InternalRate;
    int m_nDataLen;
    int m_InChannels;
    int m_OutChannels;
    float m_Gain;
    int m_FillPosition;
    float* m_Gather[ZPR_MAX_CHANNELS];
    float* m_Output[ZPR_MAX_CHANNELS];
    float* m_InCursor[ZPR_MAX_CHANNELS];
    float* m_OutCursor[ZPR_MAX_CHANNELS];
    int m_Direction;            // +1 the stream rate is above the internal rate, -1 below, 0 equal
    int m_nSrcFactor;
    CSrc* m_Src[ZPR_MAX_CHANNELS];
    float* m_EngineIn[ZPR_MAX_CHANNELS];
    float* m_EngineOut[ZPR_MAX_CHANNELS];
    // The counts of the Process call in progress, bounded by the allocated ones.
    int m_BlockInCount;
    int m_BlockOutCount;
    BOOLEAN m_Ready;
};

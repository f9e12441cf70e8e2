//
// A reference model of the peak limiter, written from its description one frame at a time with
// scalar float arithmetic in the stated order, for bit-exact comparison.
//
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

class PeakLimiterModel
{
public:
    // holdIncludesOldestSlot: the hold scan as first described, which also reads the ring slot
    // of the block 200 blocks back before it is overwritten.
    explicit PeakLimiterModel(int channels, bool holdIncludesOldestSlot = false)
        : m_Channels(std::min(channels, 8)), m_OldestSlot(holdIncludesOldestSlot)
    {
        m_Current.fill(1.0f);
        m_Target.fill(1.0f);
        m_Makeup.fill(0.0f);
        m_Fast.fill(true);
        Reset();
    }

    void SetGain(float g)
    {
        m_Makeup.fill(g);
        m_Fast.fill(true);
    }
    void SetThreshold(float t)
    {
        m_Threshold = t;
        m_Fast.fill(true);
    }
    void Reset()
    {
        m_Fast.fill(true);
        for (auto& b : m_In) b.fill(0.0f);
        for (auto& b : m_Out) b.fill(0.0f);
        for (auto& h : m_History) h.fill(0.0f);
        m_Half = 0;
        m_Pos = 0;
        m_Index = 0;
    }
    // A new format: the delay line and history are emptied, each channel keeps its gain.
    void SetChannels(int channels)
    {
        Reset();
        m_Channels = std::min(channels, 8);
    }
    float CurrentGain(int c) const { return m_Current[c]; }

    // Takes one frame in and gives the frame that leaves the limiter in its place.
    void ProcessFrame(float* frame)
    {
        for (int c = 0; c < m_Channels; c++) {
            m_In[c][(1 - m_Half) * 128 + m_Pos] = frame[c];
        }
        if (m_Pos == 127) {
            BlockStep();
        }
        for (int c = 0; c < m_Channels; c++) {
            frame[c] = m_Out[c][m_Half * 128 + m_Pos];
        }
        if (++m_Pos == 128) {
            m_Pos = 0;
            m_Half = 1 - m_Half;
        }
    }

    // planes[c][f] for f < frames, in place.
    void Process(std::vector<std::vector<float>>& planes, size_t frames)
    {
        float frame[8];
        for (size_t f = 0; f < frames; f++) {
            for (int c = 0; c < m_Channels; c++) frame[c] = planes[c][f];
            ProcessFrame(frame);
            for (int c = 0; c < m_Channels; c++) planes[c][f] = frame[c];
        }
    }

private:
    void BlockStep()
    {
        for (int c = 0; c < m_Channels; c++) {
            const float* block = &m_In[c][(1 - m_Half) * 128];
            float mx = block[0], mn = block[0];
            for (int i = 1; i < 128; i++) {
                if (block[i] > mx) mx = block[i];
                if (block[i] < mn) mn = block[i];
            }
            const float p = std::max(std::fabs(mx), std::fabs(mn));
            float h = p;
            for (int age = m_OldestSlot ? 0 : 1; age <= 19; age++) {
                const float v = m_History[c][(m_Index - age + 200) % 200];
                if (v > h) h = v;
            }
            m_History[c][m_Index] = p;
            const float G = m_Makeup[c], T = m_Threshold;
            float target = (T >= G * h) ? G : T / h;
            if (target < 0.0f) target = 0.0f;
            m_Target[c] = target;
        }
        m_Index = (m_Index + 1) % 200;
        if (m_Channels == 0) return;

        float t = m_Target[0];
        for (int c = 1; c < m_Channels; c++) t = std::min(t, m_Target[c]);

        for (int c = 0; c < m_Channels; c++) {
            const float* in = &m_In[c][m_Half * 128];
            float* out = &m_Out[c][(1 - m_Half) * 128];
            float g = m_Current[c];
            if (t > g) {
                const float d = (t - g) / (m_Fast[c] ? 128.0f : 10240.0f);
                const float step = std::max(g * 0x1p-23f, d);
                for (int i = 0; i < 128; i++) {
                    out[i] = g * in[i];
                    g = std::min(t, g + step);
                }
            } else if (t < g) {
                const float d = (g - t) / 128.0f;
                const float step = std::max(g * 0x1p-23f, d);
                for (int i = 0; i < 128; i++) {
                    out[i] = g * in[i];
                    g = std::max(t, g - step);
                }
            } else {
                for (int i = 0; i < 128; i++) out[i] = g * in[i];
            }
            m_Current[c] = g;
            m_Fast[c] = false;
        }
    }

    int m_Channels;
    bool m_OldestSlot;
    std::array<std::array<float, 256>, 8> m_In{}, m_Out{};
    std::array<std::array<float, 200>, 8> m_History{};
    std::array<float, 8> m_Makeup{}, m_Current{}, m_Target{};
    std::array<bool, 8> m_Fast{};
    float m_Threshold = 1.0f;
    int m_Half = 0, m_Pos = 0, m_Index = 0;
};

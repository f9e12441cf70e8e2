//
// A straight model of the surround virtualizer, written from its description one frame at a
// time: every signal keeps its whole history (indexed by the frame's time), and every sum runs
// left to right in the stated order, in float. It reads the same coefficient records.
//
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// Computes one stereo output frame per call from up to eight inputs. Four echo lines read the past
// feedback sums that each frame appends. Four recursive sections, seven speaker signals with
// every-other-frame FIRs, two mixes and two fifteen-tap filters then give left and right, each
// snapped to the 16-bit grid. Every signal is a vector indexed by frame time, so At can read any
// past frame and returns 0 before frame 0. Frame must be called once per frame in order, because
// m_Time advances on each call.
class SurroundVirtualizerModel
{
public:
    // n: weights per echo line. zeroEchoes: the same network with every echo weight 0.
    SurroundVirtualizerModel(const float* record, int n, bool zeroEchoes = false) : m_N(n)
    {
        // Record layout: four lines of a delay then n weights, 36 C values, seven FIRs of a length
        // then its taps, then 63 T values; with n = 2, C starts at float 12.
        const float* p = record;
        for (int k = 0; k < 4; k++) {
            m_Delay[k] = static_cast<int>(p[0]);
            m_Weights[k].assign(p + 1, p + 1 + n);
            if (zeroEchoes) {
                // Only the weights are zeroed, so the delays and p's advance still follow the
                // record.
                m_Weights[k].assign(n, 0.0f);
            }
            p += 1 + n;
        }
        m_C.assign(p, p + 36);
        p += 36;
        for (int j = 0; j < 7; j++) {
            const int length = static_cast<int>(p[0]);
            m_H[j].assign(p + 1, p + 1 + length);
            p += 1 + length;
        }
        m_T.assign(p, p + 63);
    }

    // The 16-bit grid as described: clamp, then q = trunc(65536.5 + 32768 y) - 65536.
    static float Round16(float y)
    {
        if (std::isnan(y)) {
            return 0.0f;
        }
        // Clamping first keeps the sum below 65536.5 + 32767.5, so q never exceeds 32767; 1.2
        // becomes 32767/32768.
        if (y >= 32767.5f / 32768.0f) {
            y = 32767.0f / 32768.0f;
        }
        if (y < -32767.5f / 32768.0f) {
            y = -1.0f;
        }
        // The offset keeps the sum positive so truncation rounds halves up: y = 0.5 + 1/65536
        // gives 16384.5 + 65536.5 = 81921, so q = 16385.
        const float sum = 65536.5f + 32768.0f * y;
        const int32_t q = static_cast<int32_t>(sum) - 65536;
        return static_cast<float>(q) / 32768.0f;
    }

    // One frame: in holds the eight input samples; mode is the channel count minus one.
    void Frame(const float* in, int mode, float* left, float* right)
    {
        const std::vector<float>& C = m_C;
        const std::vector<float>& T = m_T;
        const int t = m_Time++;

        float E[4];
        for (int k = 0; k < 4; k++) {
            // m_F[k] ends at t - 1 because it is pushed at the end of Frame, so with delay 599 the
            // first weight reads frame t - 600.
            float e = m_Weights[k][0] * At(m_F[k], t - m_Delay[k] - 1);
            for (int i = 1; i < m_N; i++) {
                e = e + m_Weights[k][i] * At(m_F[k], t - m_Delay[k] - 1 - i);
            }
            E[k] = e;
        }

        float a = 0, b = 0, c = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
        // Any other mode leaves all seven inputs at zero; in[3] is added to both a and b.
        if (mode == 5 || mode == 7) {
            a = in[0] + in[3];
            b = in[1] + in[3];
            c = in[2];
            s4 = in[4];
            s5 = in[5];
            if (mode == 7) {
                s6 = in[6];
                s7 = in[7];
            }
        }

        const float u[4] = {C[0] * b + C[1] * s5, C[2] * a + C[3] * s4, C[4] * s6 + C[5] * c,
                            C[6] * s7 + C[7] * c};
        float Y[4];
        for (int k = 0; k < 4; k++) {
            m_U[k].push_back(u[k]);
            // u is pushed before these reads, so At(m_U[k], t - 1) is the previous frame; m_Y
            // keeps y without the echo that Y[k] adds.
            float sum = C[8] * u[k];
            sum = sum + C[9] * At(m_U[k], t - 1);
            sum = sum + C[10] * At(m_U[k], t - 2);
            sum = sum + C[11] * At(m_Y[k], t - 1);
            sum = sum + C[12] * At(m_Y[k], t - 2);
            const float y = 2.0f * sum;
            m_Y[k].push_back(y);
            Y[k] = y + E[k];
        }

        const float cc = C[13] * c;
        const float dl = C[14] * a + C[15] * E[3];
        const float dr = C[16] * b + C[17] * E[0];
        const float r6 = C[18] * s6;
        const float r7 = C[19] * s7;
        const float sl = C[20] * s4 + C[21] * E[1];
        const float sr = C[22] * s5 + C[23] * E[2];

        const float f[7] = {cc,
                            C[24] * dl + C[25] * dr, C[26] * dl + C[27] * dr,
                            C[28] * r6 + C[29] * r7, C[30] * r6 + C[31] * r7,
                            C[32] * sl + C[33] * sr, C[34] * sl + C[35] * sr};
        float G[7];
        for (int j = 0; j < 7; j++) {
            m_Fin[j].push_back(f[j]);
            // Taps are two frames apart, starting two frames back: tap i - 1 reads t - 2i, so a
            // 16-tap FIR reaches t - 32.
            float g = m_H[j][0] * At(m_Fin[j], t - 2);
            for (size_t i = 2; i <= m_H[j].size(); i++) {
                g = g + m_H[j][i - 1] * At(m_Fin[j], t - 2 * static_cast<int>(i));
            }
            G[j] = g;
        }

        // M2 starts from T7 on G0, then uses T8 to T13 for G1 to G6.
        float M1 = T[0] * G[0], M2 = T[7] * G[0];
        for (int j = 1; j < 7; j++) {
            M1 = M1 + T[j] * G[j];
        }
        for (int j = 1; j < 7; j++) {
            M2 = M2 + T[j + 7] * G[j];
        }

        Push(m_M1, M1);
        Push(m_M2, M2);
        Push(m_Cc, cc);
        Push(m_Dl, dl);
        Push(m_Dr, dr);
        Push(m_R6, r6);
        Push(m_R7, r7);
        Push(m_Sl, sl);
        Push(m_Sr, sr);
        // cc feeds both sides; the left side's taps start at T14 and the right side's at T29.
        const std::vector<float>* leftSignals[5] = {&m_M1, &m_Cc, &m_Dl, &m_R6, &m_Sl};
        const std::vector<float>* rightSignals[5] = {&m_M2, &m_Cc, &m_Dr, &m_R7, &m_Sr};
        *left = Round16(Filter(leftSignals, &T[14], t));
        *right = Round16(Filter(rightSignals, &T[29], t));

        // Rows start five apart; each uses four weights, so T48, T53 and T58 are skipped.
        const int rows[4] = {44, 49, 54, 59};
        for (int k = 0; k < 4; k++) {
            const float* w = &T[rows[k]];
            float sum = w[0] * Y[0];
            sum = sum + w[1] * Y[1];
            sum = sum + w[2] * Y[2];
            sum = sum + w[3] * Y[3];
            m_F[k].push_back(sum);
        }
    }

private:
    static float At(const std::vector<float>& signal, int t)
    {
        // A negative time means before the stream began, so it reads as silence.
        return t < 0 ? 0.0f : signal[t];
    }
    static void Push(std::vector<float>& signal, float v) { signal.push_back(v); }

    // Fifteen terms: the three taps on each of the five signals, in order.
    static float Filter(const std::vector<float>* const signals[5], const float* taps, int t)
    {
        float sum = taps[0] * At(*signals[0], t);
        for (int term = 1; term < 15; term++) {
            // term / 3 picks the signal and term % 3 its lag of 0 to 2 frames.
            sum = sum + taps[term] * At(*signals[term / 3], t - term % 3);
        }
        return sum;
    }

    int m_N;
    int m_Time = 0;
    int m_Delay[4];
    std::vector<float> m_Weights[4];
    std::vector<float> m_C, m_T, m_H[7];
    // Each history grows by one value per frame and is never trimmed.
    std::vector<float> m_F[4], m_U[4], m_Y[4], m_Fin[7];
    std::vector<float> m_M1, m_M2, m_Cc, m_Dl, m_Dr, m_R6, m_R7, m_Sl, m_Sr;
};

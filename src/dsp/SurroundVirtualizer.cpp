//
// SurroundVirtualizer.cpp
//
// CSurroundVirtualizer: the 5.1/7.1-to-headphone network, one frame at a time.
//
// Per frame t, with state zero after a switch or Clear:
//   echo taps      E_k = sum over i < n of w_k(i+1) F_k(t - d_k - 1 - i)
//   inputs         a = in0 + in3, b = in1 + in3, c = in2, s4 = in4, s5 = in5 (s6 = in6, s7 = in7
//                  in mode 7; zero in mode 5); every other mode feeds zeros
//   sections       u1 = C0 b + C1 s5, u2 = C2 a + C3 s4, u3 = C4 s6 + C5 c, u4 = C6 s7 + C7 c;
//                  y_k = 2 (C8 u_k + C9 u_k' + C10 u_k'' + C11 y_k' + C12 y_k'')
//                  Y_k = y_k + E_k
//   direct         cc = C13 c, dl = C14 a + C15 E4, dr = C16 b + C17 E1, r6 = C18 s6,
//                  r7 = C19 s7, sl = C20 s4 + C21 E2, sr = C22 s5 + C23 E3
//   FIRs           f1 = cc, f2 = C24 dl + C25 dr, f3 = C26 dl + C27 dr, f4/f5 of r6 and r7,
//                  f6/f7 of sl and sr; G_j = sum over i = 1..L_j of h_ji f_j(t - 2i)
//   mixes          M1 = sum T(j-1) G_j, M2 = sum T(j+6) G_j
//   outputs        left = T14..T16 over M1, then T17..T28 over cc, dl, r6, sl (each at t, t-1,
//                  t-2); right likewise with M2, cc, dr, r7, sr and T29..T43; both rounded to
//                  the 16-bit grid
//   feedback       F_k = row k of the matrix T44..T62 applied to Y
// Every sum runs left to right in the order written, which fixes the result bit for bit.
//
// The network runs in blocks of up to SURROUND_BLOCK_FRAMES frames. Only the echo lines, the
// sections and the feedback are recursive: they run frame by frame and leave each frame's direct
// signals and FIR inputs behind. Nothing of G, the mixes or the outputs flows back, so those then
// run across the block's frames, each output still summed in the order above; the FIR of a
// frame reads its line's values of earlier frames, laid out newest first behind the block's new
// values.
//
#include "dsp/SurroundVirtualizer.h"
#include "dsp/SurroundVirtualizerTables.h"

#include <intrin.h>

namespace {

// Records by rate set; the keys without a record are refused when requested.
const FLOAT* const g_Records[SURROUND_RATE_SETS] = {
    g_SurroundRecord48000, g_SurroundRecord44100, g_SurroundRecord32000,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    g_SurroundRecord96000, g_SurroundRecord88200,
};
const LONG g_LineLengths[SURROUND_RATE_SETS] = {
    3588, 3307, 2408, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7155, 6595,
};
const LONG g_EchoTaps[SURROUND_RATE_SETS] = {
    2, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4,
};

const LONG kRateSet48000 = 0;
const LONG kModeCount = 8;
const LONG kSectionFloats = 4 * 4;
const LONG kHistoryFloats = 2 * 5 * 2;

LONG RateSetOf(LONG Rate)
{
    switch (Rate) {
    case 48000:
        return 0;
    case 32000:
        return 2;
    case 96000:
        return 16;
    case 88200:
        return 17;
    default:
        return 1;       // 44.1 kHz, and every rate without a record of its own
    }
}

//
// The 16-bit grid: clamped below full scale, then q = trunc(65536.5 + 32768 y) - 65536 in single
// precision (halves round up), and q / 32768. q is kept in 32 bits: just below 32767.5 / 32768
// the sum rounds up to q = 32768, an output of exactly 1.0. NaN gives 0.
//
FLOAT RoundToGrid(FLOAT Y)
{
    if (Y != Y) {
        return 0.0f;
    }
    if (Y >= 0.9999847412109375f) {
        Y = 0.999969482421875f;
    } else if (Y < -0.9999847412109375f) {
        Y = -1.0f;
    }
    const FLOAT sum = 65536.5f + 32768.0f * Y;
    const LONG q = static_cast<LONG>(sum) - 65536;
    return static_cast<FLOAT>(q) / 32768.0f;
}




// The signals a block keeps per frame, by row of the block's working space.
enum {
    kSignalCc, kSignalDl, kSignalDr, kSignalR6, kSignalR7, kSignalSl, kSignalSr,
    kSignalF,                           // the seven FIR inputs f1..f7 (f1 is cc)
    kSignalG = kSignalF + 7,            // the seven FIR outputs G1..G7
    kSignalM1 = kSignalG + 7,
    kSignalM2,
    kSignalLeft,
    kSignalRight,
};
C_ASSERT(kSignalRight + 1 == SURROUND_BLOCK_SIGNALS);

//
// G = sum over i = 1..L of h_i x(t - 2i) for every frame of one parity of a block. Line holds the
// block's Count values of that parity newest first, then the L values before the block newest
// first: frame q's x(t - 2i) is Line[Count - q + i - 1], frame Count - 1 - r's is Line[r + i]. The frames are taken from the last one
// back, so that every tap reads the line forwards. G[q * Stride] takes frame q's sum.
//
void FirBlock(const FLOAT* Taps, const FLOAT* Line, LONG Length, LONG Count, PFLOAT G, LONG Stride)
{
    // Sixteen frames at a time in four SSE registers, each lane one frame's sum in tap order. The
    // lanes past Count read values behind the line's (the working space has room for them) and
    // are dropped.
    DECLSPEC_ALIGN(16) FLOAT sums[SURROUND_BLOCK_FRAMES / 2];
    for (LONG r0 = 0; r0 < Count; r0 += 16) {
        const FLOAT* x = Line + r0 + 1;
        const __m128 h0 = _mm_set1_ps(Taps[0]);
        __m128 s0 = _mm_mul_ps(h0, _mm_loadu_ps(x));
        __m128 s1 = _mm_mul_ps(h0, _mm_loadu_ps(x + 4));
        __m128 s2 = _mm_mul_ps(h0, _mm_loadu_ps(x + 8));
        __m128 s3 = _mm_mul_ps(h0, _mm_loadu_ps(x + 12));
        for (LONG i = 1; i < Length; i++) {
            const __m128 h = _mm_set1_ps(Taps[i]);
            const FLOAT* xi = x + i;
            s0 = _mm_add_ps(s0, _mm_mul_ps(h, _mm_loadu_ps(xi)));
            s1 = _mm_add_ps(s1, _mm_mul_ps(h, _mm_loadu_ps(xi + 4)));
            s2 = _mm_add_ps(s2, _mm_mul_ps(h, _mm_loadu_ps(xi + 8)));
            s3 = _mm_add_ps(s3, _mm_mul_ps(h, _mm_loadu_ps(xi + 12)));
        }
        _mm_store_ps(sums + r0, s0);
        _mm_store_ps(sums + r0 + 4, s1);
        _mm_store_ps(sums + r0 + 8, s2);
        _mm_store_ps(sums + r0 + 12, s3);
    }
    for (LONG r = 0; r < Count; r++) {
        G[(Count - 1 - r) * Stride] = sums[r];
    }
}

//
// One side's outputs before rounding over a block: for each frame, T[3i] x_i(t) + T[3i+1]
// x_i(t-1) + T[3i+2] x_i(t-2) over the five signals in order, summed left to right. History holds
// (t-1, t-2) of each signal before the block and is moved on past it.
//
void OutputBlock(const FLOAT* Taps, const FLOAT* const Signals[5], PFLOAT History, LONG Frames, PFLOAT Out)
{
    // Each signal with its two values before the block in front.
    FLOAT x[5][SURROUND_BLOCK_FRAMES + 2];
    for (LONG i = 0; i < 5; i++) {
        x[i][0] = History[2 * i + 1];
        x[i][1] = History[2 * i];
        for (LONG t = 0; t < Frames; t++) {
            x[i][t + 2] = Signals[i][t];
        }
    }
    for (LONG t = 0; t < Frames; t++) {
        Out[t] = Taps[0] * x[0][t + 2];
    }
    for (LONG t = 0; t < Frames; t++) {
        Out[t] = Out[t] + Taps[1] * x[0][t + 1];
    }
    for (LONG t = 0; t < Frames; t++) {
        Out[t] = Out[t] + Taps[2] * x[0][t];
    }
    for (LONG i = 1; i < 5; i++) {
        const FLOAT now = Taps[3 * i], one = Taps[3 * i + 1], two = Taps[3 * i + 2];
        for (LONG t = 0; t < Frames; t++) {
            FLOAT sum = Out[t] + now * x[i][t + 2];
            sum = sum + one * x[i][t + 1];
            Out[t] = sum + two * x[i][t];
        }
    }
    for (LONG i = 0; i < 5; i++) {
        History[2 * i] = x[i][Frames + 1];
        History[2 * i + 1] = x[i][Frames];
    }
}

} // namespace

void *CSurroundVirtualizer::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void *memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (memory) {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

void CSurroundVirtualizer::operator delete(void *Memory)
{
    if (Memory) {
        ExFreePool(Memory);
    }
}

void CSurroundVirtualizer::operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);

    operator delete(Memory);
}

//
// 48 kHz and mode 0 (silence in), state cleared.
//
void CSurroundVirtualizer::Init()
{
    m_ActiveRateSet = kRateSet48000;
    m_ActiveMode = 0;
    m_RequestedRateSet = kRateSet48000;
    m_RequestedMode = 0;
    Activate();
}

void CSurroundVirtualizer::SetFormat(LONG Rate, LONG Mode)
{
    m_RequestedRateSet = RateSetOf(Rate);
    m_RequestedMode = Mode;
}

//
// Empties the network; a pending request stays pending.
//
void CSurroundVirtualizer::Clear()
{
    RtlZeroMemory(m_Line, sizeof(m_Line));
}

//
// Takes the active record apart, carves the state line for it and zeroes the state.
//
void CSurroundVirtualizer::Activate()
{
    const FLOAT* record = g_Records[m_ActiveRateSet];
    const LONG n = g_EchoTaps[m_ActiveRateSet];

    m_LineLength = g_LineLengths[m_ActiveRateSet];
    m_LineStart = m_Line;
    m_Taps = n;

    PFLOAT next = m_Line;
    for (LONG k = 0; k < 4; k++) {
        const LONG delay = static_cast<LONG>(record[0]);
        m_EchoWeights[k] = record + 1;
        m_EchoLength[k] = delay + n;
        m_EchoPosition[k] = 0;
        m_Echo[k] = next;
        next += delay + n + (n - 1);
        record += 1 + n;
    }
    m_C = record;
    record += SURROUND_MIX_COEFFICIENTS;

    m_Sections = next;
    next += kSectionFloats;

    for (LONG j = 0; j < 7; j++) {
        m_FirLength[j] = static_cast<LONG>(record[0]);
        m_FirTaps[j] = record + 1;
        record += 1 + m_FirLength[j];
    }
    // The centre line, then one line per speaker pair holding its mid and side inputs side by
    // side (both filters of a pair are equally long in every record).
    for (LONG g = 0; g < 4; g++) {
        const LONG floats = g == 0 ? m_FirLength[0] : 2 * m_FirLength[2 * g - 1];
        NT_ASSERT(g == 0 || m_FirLength[2 * g - 1] == m_FirLength[2 * g]);
        for (LONG parity = 0; parity < 2; parity++) {
            m_Fir[g][parity] = next;
            m_FirPosition[g][parity] = 0;
            next += floats;
        }
    }
    m_T = record;

    m_History = next;
    next += kHistoryFloats;
    m_Parity = 0;

    m_UsedFloats = static_cast<LONG>(next - m_Line);
    NT_ASSERT(m_UsedFloats <= m_LineLength);
    RtlZeroMemory(m_Line, m_LineLength * sizeof(FLOAT));
}

void CSurroundVirtualizer::Process(FLOAT** In, FLOAT** Out, LONG Frames)
{
    if (m_RequestedRateSet != m_ActiveRateSet || m_RequestedMode != m_ActiveMode) {
        if (m_RequestedRateSet >= 0 && m_RequestedRateSet < SURROUND_RATE_SETS &&
            g_Records[m_RequestedRateSet] != NULL && m_RequestedMode < kModeCount) {
            m_ActiveRateSet = m_RequestedRateSet;
            m_ActiveMode = m_RequestedMode;
            Activate();
        } else {
            m_RequestedRateSet = m_ActiveRateSet;
            m_RequestedMode = m_ActiveMode;
        }
    }

    if (Frames <= 0) {
        return;
    }
    const bool surround = m_ActiveMode == 5 || m_ActiveMode == 7;
    RunFrames(In, Out, Frames, surround, m_ActiveMode == 7);
}

void CSurroundVirtualizer::RunFrames(FLOAT** In, FLOAT** Out, LONG Frames, bool Surround, bool Back)
{
    for (LONG done = 0; done < Frames;) {
        const LONG n = (Frames - done < SURROUND_BLOCK_FRAMES) ? Frames - done : SURROUND_BLOCK_FRAMES;
        FLOAT* in[8] = {};
        if (Surround) {
            for (LONG channel = 0; channel < (Back ? 8 : 6); channel++) {
                in[channel] = In[channel] + done;
            }
        }
        RunRecursive(in, n, Surround, Back);
        RunFirs(n);
        RunOutputs(n);
        // The block's inputs are all read: the outputs may overwrite them.
        for (LONG t = 0; t < n; t++) {
            Out[0][done + t] = RoundToGrid(m_Signals[kSignalLeft][t]);
            Out[1][done + t] = RoundToGrid(m_Signals[kSignalRight][t]);
        }
        m_Parity ^= (n & 1);
        done += n;
    }
}

//
// The echo taps, the sections and the feedback, frame by frame over Frames frames of a block;
// each frame's direct signals and FIR inputs go to the block's working space.
//
void CSurroundVirtualizer::RunRecursive(FLOAT* const* In, LONG Frames, bool Surround, bool Back)
{
    // Everything the frame loop reads from the object is held in locals, so that the stores
    // into the state line cannot make the compiler read it again.
    const FLOAT* C = m_C;
    const FLOAT* T = m_T;
    const LONG n = m_Taps;
    PFLOAT sections = m_Sections;
    PFLOAT echo[4];
    const FLOAT* weights[4];
    LONG echoLength[4];
    LONG echoPosition[4];
    for (LONG k = 0; k < 4; k++) {
        echo[k] = m_Echo[k];
        weights[k] = m_EchoWeights[k];
        echoLength[k] = m_EchoLength[k];
        echoPosition[k] = m_EchoPosition[k];
    }

    for (LONG frame = 0; frame < Frames; frame++) {
        // Echo taps: the n oldest values of each line, newest first.
        FLOAT E[4];
        for (LONG k = 0; k < 4; k++) {
            const FLOAT* w = weights[k];
            const FLOAT* tap = echo[k] + echoPosition[k] + n - 1;
            FLOAT e = w[0] * tap[0];
            for (LONG i = 1; i < n; i++) {
                e = e + w[i] * tap[-i];
            }
            E[k] = e;
        }

        // Inputs.
        FLOAT a = 0.0f, b = 0.0f, c = 0.0f, s4 = 0.0f, s5 = 0.0f, s6 = 0.0f, s7 = 0.0f;
        if (Surround) {
            const FLOAT lfe = In[3][frame];
            a = In[0][frame] + lfe;
            b = In[1][frame] + lfe;
            c = In[2][frame];
            s4 = In[4][frame];
            s5 = In[5][frame];
            if (Back) {
                s6 = In[6][frame];
                s7 = In[7][frame];
            }
        }

        // Sections, then Y = y + E.
        const FLOAT u[4] = {C[0] * b + C[1] * s5, C[2] * a + C[3] * s4, C[4] * s6 + C[5] * c,
                            C[6] * s7 + C[7] * c};
        FLOAT Y[4];
        for (LONG k = 0; k < 4; k++) {
            PFLOAT state = sections + 4 * k;      // u', u'', y', y''
            const FLOAT y = 2.0f * ((((C[8] * u[k] + C[9] * state[0]) + C[10] * state[1]) +
                                     C[11] * state[2]) + C[12] * state[3]);
            state[1] = state[0];
            state[0] = u[k];
            state[3] = state[2];
            state[2] = y;
            Y[k] = y + E[k];
        }

        // Direct signals and the FIRs' inputs.
        const FLOAT cc = C[13] * c;
        const FLOAT dl = C[14] * a + C[15] * E[3];
        const FLOAT dr = C[16] * b + C[17] * E[0];
        const FLOAT r6 = C[18] * s6;
        const FLOAT r7 = C[19] * s7;
        const FLOAT sl = C[20] * s4 + C[21] * E[1];
        const FLOAT sr = C[22] * s5 + C[23] * E[2];
        m_Signals[kSignalCc][frame] = cc;
        m_Signals[kSignalDl][frame] = dl;
        m_Signals[kSignalDr][frame] = dr;
        m_Signals[kSignalR6][frame] = r6;
        m_Signals[kSignalR7][frame] = r7;
        m_Signals[kSignalSl][frame] = sl;
        m_Signals[kSignalSr][frame] = sr;
        m_Signals[kSignalF][frame] = cc;
        m_Signals[kSignalF + 1][frame] = C[24] * dl + C[25] * dr;
        m_Signals[kSignalF + 2][frame] = C[26] * dl + C[27] * dr;
        m_Signals[kSignalF + 3][frame] = C[28] * r6 + C[29] * r7;
        m_Signals[kSignalF + 4][frame] = C[30] * r6 + C[31] * r7;
        m_Signals[kSignalF + 5][frame] = C[32] * sl + C[33] * sr;
        m_Signals[kSignalF + 6][frame] = C[34] * sl + C[35] * sr;

        // Feedback into the echo lines, over their oldest values.
        const FLOAT F[4] = {
            ((T[44] * Y[0] + T[45] * Y[1]) + T[46] * Y[2]) + T[47] * Y[3],
            ((T[49] * Y[0] + T[50] * Y[1]) + T[51] * Y[2]) + T[52] * Y[3],
            ((T[54] * Y[0] + T[55] * Y[1]) + T[56] * Y[2]) + T[57] * Y[3],
            ((T[59] * Y[0] + T[60] * Y[1]) + T[61] * Y[2]) + T[62] * Y[3],
        };
        for (LONG k = 0; k < 4; k++) {
            PFLOAT line = echo[k];
            LONG position = echoPosition[k];
            line[position] = F[k];
            if (position < n - 1) {
                line[echoLength[k] + position] = F[k];
            }
            position++;
            echoPosition[k] = position == echoLength[k] ? 0 : position;
        }
    }

    for (LONG k = 0; k < 4; k++) {
        m_EchoPosition[k] = echoPosition[k];
    }
}

//
// The seven FIR outputs of every frame of a block, one line and parity at a time: the block's new
// values of that parity and the line's values, newest first, the sums across the frames; then the
// new values join the line, newest at its position.
//
void CSurroundVirtualizer::RunFirs(LONG Frames)
{
    for (LONG g = 0; g < 4; g++) {
        const LONG length = m_FirLength[g == 0 ? 0 : 2 * g - 1];
        const LONG filters = (g == 0) ? 1 : 2;
        for (LONG local = 0; local < 2 && local < Frames; local++) {
            const LONG parity = m_Parity ^ local;
            const LONG count = (Frames - local + 1) / 2;
            PFLOAT line = m_Fir[g][parity];
            LONG position = m_FirPosition[g][parity];
            for (LONG f = 0; f < filters; f++) {
                const LONG j = (g == 0) ? 0 : 2 * g - 1 + f;
                PFLOAT history = m_FirHistory;
                NT_ASSERT(length + count + 16 <= LONG(sizeof(m_FirHistory) / sizeof(FLOAT)));
                // The block's new values newest first, then the line from its newest value on.
                for (LONG q = 0; q < count; q++) {
                    history[count - 1 - q] = m_Signals[kSignalF + j][local + 2 * q];
                }
                PFLOAT older = history + count;
                for (LONG slot = position; slot < length; slot++) {
                    *older++ = line[filters * slot + f];
                }
                for (LONG slot = 0; slot < position; slot++) {
                    *older++ = line[filters * slot + f];
                }
                FirBlock(m_FirTaps[j], history, length, count, &m_Signals[kSignalG + j][local], 2);
            }
            for (LONG q = 0; q < count; q++) {
                position = (position == 0) ? length - 1 : position - 1;
                for (LONG f = 0; f < filters; f++) {
                    const LONG j = (g == 0) ? 0 : 2 * g - 1 + f;
                    line[filters * position + f] = m_Signals[kSignalF + j][local + 2 * q];
                }
            }
            m_FirPosition[g][parity] = position;
        }
    }
}

//
// The mixes and both sides' output filters across a block, before rounding.
//
void CSurroundVirtualizer::RunOutputs(LONG Frames)
{
    const FLOAT* T = m_T;
    PFLOAT m1 = m_Signals[kSignalM1];
    PFLOAT m2 = m_Signals[kSignalM2];
    for (LONG t = 0; t < Frames; t++) {
        m1[t] = T[0] * m_Signals[kSignalG][t];
        m2[t] = T[7] * m_Signals[kSignalG][t];
    }
    for (LONG j = 1; j < 7; j++) {
        const FLOAT* G = m_Signals[kSignalG + j];
        for (LONG t = 0; t < Frames; t++) {
            m1[t] = m1[t] + T[j] * G[t];
            m2[t] = m2[t] + T[7 + j] * G[t];
        }
    }
    const FLOAT* left[5] = {m1, m_Signals[kSignalCc], m_Signals[kSignalDl], m_Signals[kSignalR6],
                            m_Signals[kSignalSl]};
    const FLOAT* right[5] = {m2, m_Signals[kSignalCc], m_Signals[kSignalDr], m_Signals[kSignalR7],
                             m_Signals[kSignalSr]};
    OutputBlock(T + 14, left, m_History, Frames, m_Signals[kSignalLeft]);
    OutputBlock(T + 29, right, m_History + 10, Frames, m_Signals[kSignalRight]);
}

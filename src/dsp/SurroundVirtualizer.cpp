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
// The network runs in blocks of up to SURROUND_BLOCK_FRAMES frames. The echo lines are at least
// d_k + 1 > SURROUND_BLOCK_FRAMES frames long, so a block's echo taps read only feedback of
// earlier blocks, and the block's feedback joins the lines after it. Only the sections' outputs
// y_k feed back within a block: they run frame by frame, the four sections side by side.
// Everything else runs across the block's frames, four frames to an SSE register (eight to an AVX
// register inside the caller's save of the AVX state), each lane summing in the order above; the
// rows of a block hold their signals' values before the block in front, so that the delayed terms
// read the row itself.
//
#include "dsp/SurroundVirtualizer.h"
#include "dsp/SurroundVirtualizerPass.h"
#include "dsp/SurroundVirtualizerRows.h"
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




// The rows of a block's working space.
enum {
    kRowIn,                             // the eight inputs
    kRowA = kRowIn + 8,
    kRowB,
    kRowE,                              // E1..E4
    kRowU = kRowE + 4,                  // u1..u4
    kRowY = kRowU + 4,                  // y1..y4, then Y1..Y4
    kRowF = kRowY + 4,                  // the feedback F1..F4
    kRowCc = kRowF + 4,
    kRowDl,
    kRowDr,
    kRowR6,
    kRowR7,
    kRowSl,
    kRowSr,
    kRowG,                              // G1..G7
    kRowM1 = kRowG + 7,
    kRowM2,
    kRowLeft,
    kRowRight,
};
C_ASSERT(kRowRight + 1 == SURROUND_BLOCK_ROWS);
C_ASSERT(SURROUND_BLOCK_FRAMES % 32 == 0);

// LinearSum on the widest registers the caller's save covers.
template <int Terms>
FORCEINLINE void Sum(bool Wide, PFLOAT Dst, const FLOAT* const (&X)[Terms], const FLOAT* C, LONG Frames4)
{
    if (Wide) {
        SurroundLinearSumAvx(Dst, X, C, Terms, Frames4);
    } else {
        LinearSumFrom<SseLanes, Terms>(Dst, X, C, 0, Frames4);
    }
}

// Dst = A + B over Frames4 frames.
void AddRows(PFLOAT Dst, const FLOAT* A, const FLOAT* B, LONG Frames4)
{
    for (LONG t = 0; t < Frames4; t += 4) {
        _mm_storeu_ps(Dst + t, _mm_add_ps(_mm_loadu_ps(A + t), _mm_loadu_ps(B + t)));
    }
}

//
// RoundToGrid on four values at once.
//
__m128 RoundToGrid4(__m128 Y)
{
    const __m128 limit = _mm_set1_ps(0.9999847412109375f);
    Y = _mm_and_ps(Y, _mm_cmpord_ps(Y, Y));                         // NaN gives 0
    const __m128 high = _mm_cmpge_ps(Y, limit);
    Y = _mm_or_ps(_mm_andnot_ps(high, Y), _mm_and_ps(high, _mm_set1_ps(0.999969482421875f)));
    const __m128 low = _mm_cmplt_ps(Y, _mm_sub_ps(_mm_setzero_ps(), limit));
    Y = _mm_or_ps(_mm_andnot_ps(low, Y), _mm_and_ps(low, _mm_set1_ps(-1.0f)));
    const __m128 sum = _mm_add_ps(_mm_set1_ps(65536.5f), _mm_mul_ps(_mm_set1_ps(32768.0f), Y));
    const __m128i q = _mm_sub_epi32(_mm_cvttps_epi32(sum), _mm_set1_epi32(65536));
    // q / 32768 is exact.
    return _mm_div_ps(_mm_cvtepi32_ps(q), _mm_set1_ps(32768.0f));
}

// Out[t] = RoundToGrid(Row[t]) for Frames frames.
void RoundRow(PFLOAT Out, const FLOAT* Row, LONG Frames)
{
    LONG t = 0;
    for (; t + 4 <= Frames; t += 4) {
        _mm_storeu_ps(Out + t, RoundToGrid4(_mm_loadu_ps(Row + t)));
    }
    for (; t < Frames; t++) {
        Out[t] = RoundToGrid(Row[t]);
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
    m_HasAvx = ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE);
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
    // Each filter's last 2 L inputs.
    for (LONG j = 0; j < 7; j++) {
        NT_ASSERT(2 * m_FirLength[j] <= SURROUND_FIR_HISTORY);
        m_Fir[j] = next;
        next += 2 * m_FirLength[j];
    }
    m_T = record;

    m_History = next;
    next += kHistoryFloats;

    m_UsedFloats = static_cast<LONG>(next - m_Line);
    NT_ASSERT(m_UsedFloats <= m_LineLength);
    RtlZeroMemory(m_Line, m_LineLength * sizeof(FLOAT));
}

void CSurroundVirtualizer::Process(FLOAT** In, FLOAT** Out, LONG Frames)
{
    ProcessSaved(In, Out, Frames, 0);
}

void CSurroundVirtualizer::ProcessSaved(FLOAT** In, FLOAT** Out, LONG Frames, ULONG64 Saved)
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
    const bool back = m_ActiveMode == 7;
    m_Wide = m_HasAvx && (Saved & XSTATE_MASK_AVX) == XSTATE_MASK_AVX;
    for (LONG done = 0; done < Frames;) {
        const LONG n = (Frames - done < SURROUND_BLOCK_FRAMES) ? Frames - done : SURROUND_BLOCK_FRAMES;
        FLOAT* in[8] = {};
        if (surround) {
            for (LONG channel = 0; channel < (back ? 8 : 6); channel++) {
                in[channel] = In[channel] + done;
            }
        }
        FLOAT* out[2] = {Out[0] + done, Out[1] + done};
        RunBlock(in, out, n, surround, back);
        done += n;
    }
}

//
// The network over Frames frames (at most SURROUND_BLOCK_FRAMES). Every input of the block is
// read before an output is written.
//
void CSurroundVirtualizer::RunBlock(FLOAT* const* In, FLOAT* const* Out, LONG Frames, bool Surround, bool Back)
{
    const FLOAT* C = m_C;
    const FLOAT* T = m_T;
    const LONG frames4 = (Frames + 3) & ~3;
    const SIZE_T bytes = Frames * sizeof(FLOAT);
    const SIZE_T padding = (frames4 - Frames) * sizeof(FLOAT);

    // Inputs, the frames up to the next multiple of four zero.
    for (LONG channel = 0; channel < 8; channel++) {
        PFLOAT row = Row(kRowIn + channel);
        if (Surround && (channel < 6 || Back)) {
            RtlCopyMemory(row, In[channel], bytes);
            RtlZeroMemory(row + Frames, padding);
        } else {
            RtlZeroMemory(row, frames4 * sizeof(FLOAT));
        }
    }
    const FLOAT* in[8];
    for (LONG channel = 0; channel < 8; channel++) {
        in[channel] = Row(kRowIn + channel);
    }
    AddRows(Row(kRowA), in[0], in[3], frames4);
    AddRows(Row(kRowB), in[1], in[3], frames4);
    const FLOAT* a = Row(kRowA);
    const FLOAT* b = Row(kRowB);
    const FLOAT* c = in[2];
    const FLOAT* const* s = in;

    RunEchoes(Frames);
    const FLOAT* E[4] = {Row(kRowE), Row(kRowE + 1), Row(kRowE + 2), Row(kRowE + 3)};

    // Section inputs, then the sections.
    Sum<2>(m_Wide, Row(kRowU), {b, s[5]}, C + 0, frames4);
    Sum<2>(m_Wide, Row(kRowU + 1), {a, s[4]}, C + 2, frames4);
    Sum<2>(m_Wide, Row(kRowU + 2), {s[6], c}, C + 4, frames4);
    Sum<2>(m_Wide, Row(kRowU + 3), {s[7], c}, C + 6, frames4);
    RunSections(Frames);

    // Direct signals.
    Sum<1>(m_Wide, Row(kRowCc), {c}, C + 13, frames4);
    Sum<2>(m_Wide, Row(kRowDl), {a, E[3]}, C + 14, frames4);
    Sum<2>(m_Wide, Row(kRowDr), {b, E[0]}, C + 16, frames4);
    Sum<1>(m_Wide, Row(kRowR6), {s[6]}, C + 18, frames4);
    Sum<1>(m_Wide, Row(kRowR7), {s[7]}, C + 19, frames4);
    Sum<2>(m_Wide, Row(kRowSl), {s[4], E[1]}, C + 20, frames4);
    Sum<2>(m_Wide, Row(kRowSr), {s[5], E[2]}, C + 22, frames4);

    // Y = y + E and the feedback.
    const FLOAT* Y[4] = {Row(kRowY), Row(kRowY + 1), Row(kRowY + 2), Row(kRowY + 3)};
    for (LONG k = 0; k < 4; k++) {
        AddRows(Row(kRowY + k), Y[k], E[k], frames4);
    }
    for (LONG k = 0; k < 4; k++) {
        Sum<4>(m_Wide, Row(kRowF + k), {Y[0], Y[1], Y[2], Y[3]}, T + 44 + 5 * k, frames4);
    }
    FeedEchoes(Frames);

    // The FIRs' inputs behind their histories, and the FIRs.
    const FLOAT* cc = Row(kRowCc);
    const FLOAT* dl = Row(kRowDl);
    const FLOAT* dr = Row(kRowDr);
    const FLOAT* r6 = Row(kRowR6);
    const FLOAT* r7 = Row(kRowR7);
    const FLOAT* sl = Row(kRowSl);
    const FLOAT* sr = Row(kRowSr);
    RtlCopyMemory(m_FirRows[0] + SURROUND_FIR_HISTORY, cc, frames4 * sizeof(FLOAT));
    Sum<2>(m_Wide, m_FirRows[1] + SURROUND_FIR_HISTORY, {dl, dr}, C + 24, frames4);
    Sum<2>(m_Wide, m_FirRows[2] + SURROUND_FIR_HISTORY, {dl, dr}, C + 26, frames4);
    Sum<2>(m_Wide, m_FirRows[3] + SURROUND_FIR_HISTORY, {r6, r7}, C + 28, frames4);
    Sum<2>(m_Wide, m_FirRows[4] + SURROUND_FIR_HISTORY, {r6, r7}, C + 30, frames4);
    Sum<2>(m_Wide, m_FirRows[5] + SURROUND_FIR_HISTORY, {sl, sr}, C + 32, frames4);
    Sum<2>(m_Wide, m_FirRows[6] + SURROUND_FIR_HISTORY, {sl, sr}, C + 34, frames4);
    RunFirs(Frames);

    // Mixes.
    const FLOAT* G[7];
    for (LONG j = 0; j < 7; j++) {
        G[j] = Row(kRowG + j);
    }
    Sum<7>(m_Wide, Row(kRowM1), {G[0], G[1], G[2], G[3], G[4], G[5], G[6]}, T + 0, frames4);
    Sum<7>(m_Wide, Row(kRowM2), {G[0], G[1], G[2], G[3], G[4], G[5], G[6]}, T + 7, frames4);

    // Output filters: each signal's two values before the block in front of its row.
    const LONG sides[2][5] = {{kRowM1, kRowCc, kRowDl, kRowR6, kRowSl}, {kRowM2, kRowCc, kRowDr, kRowR7, kRowSr}};
    for (LONG side = 0; side < 2; side++) {
        PFLOAT history = m_History + 10 * side;
        const FLOAT* x[5];
        for (LONG i = 0; i < 5; i++) {
            PFLOAT row = Row(sides[side][i]);
            row[-1] = history[2 * i];
            row[-2] = history[2 * i + 1];
            x[i] = row;
        }
        Sum<15>(m_Wide, Row(kRowLeft + side),
                      {x[0], x[0] - 1, x[0] - 2, x[1], x[1] - 1, x[1] - 2, x[2], x[2] - 1, x[2] - 2, x[3], x[3] - 1,
                       x[3] - 2, x[4], x[4] - 1, x[4] - 2},
                      T + 14 + 15 * side, frames4);
        for (LONG i = 0; i < 5; i++) {
            history[2 * i] = x[i][Frames - 1];
            history[2 * i + 1] = x[i][Frames - 2];
        }
    }

    // The block's inputs are all read: the outputs may overwrite them.
    RoundRow(Out[0], Row(kRowLeft), Frames);
    RoundRow(Out[1], Row(kRowRight), Frames);
}

//
// E_k of every frame of a block: the lines hold only feedback of earlier blocks. The n taps of
// frame t start at slot p + t of the line (p its position), wrapping at its length; a run of
// frames before the wrap reads every tap contiguously across the frames.
//
void CSurroundVirtualizer::RunEchoes(LONG Frames)
{
    const LONG n = m_Taps;
    for (LONG k = 0; k < 4; k++) {
        const FLOAT* w = m_EchoWeights[k];
        const LONG length = m_EchoLength[k];
        PFLOAT E = Row(kRowE + k);
        LONG position = m_EchoPosition[k];
        LONG t = 0;
        while (t < Frames) {
            const LONG run = (Frames - t < length - position) ? Frames - t : length - position;
            const FLOAT* tap = m_Echo[k] + position + n - 1 - t;     // frame t's newest tap at tap[t]
            LONG end = t + run;
            LONG f = t;
            for (; f + 4 <= end; f += 4) {
                __m128 e = _mm_mul_ps(_mm_set1_ps(w[0]), _mm_loadu_ps(tap + f));
                for (LONG i = 1; i < n; i++) {
                    e = _mm_add_ps(e, _mm_mul_ps(_mm_set1_ps(w[i]), _mm_loadu_ps(tap + f - i)));
                }
                _mm_storeu_ps(E + f, e);
            }
            for (; f < end; f++) {
                FLOAT e = w[0] * tap[f];
                for (LONG i = 1; i < n; i++) {
                    e = e + w[i] * tap[f - i];
                }
                E[f] = e;
            }
            t = end;
            position += run;
            if (position == length) {
                position = 0;
            }
        }
        for (LONG f = Frames; f < ((Frames + 3) & ~3); f++) {
            E[f] = 0.0f;
        }
    }
}

//
// The four sections, frame by frame: their inputs' terms across the block first, then the
// recursion on the outputs.
//
void CSurroundVirtualizer::RunSections(LONG Frames)
{
    const FLOAT* C = m_C;
    const LONG frames4 = (Frames + 3) & ~3;
    FLOAT y1[4], y2[4];
    PFLOAT y[4];
    for (LONG k = 0; k < 4; k++) {
        PFLOAT state = m_Sections + 4 * k;      // u', u'', y', y''
        PFLOAT u = Row(kRowU + k);
        u[-1] = state[0];
        u[-2] = state[1];
        y[k] = Row(kRowY + k);
        Sum<3>(m_Wide, y[k], {u, u - 1, u - 2}, C + 8, frames4);
        y1[k] = state[2];
        y2[k] = state[3];
        state[0] = u[Frames - 1];
        state[1] = u[Frames - 2];
    }
    const FLOAT c11 = C[11];
    const FLOAT c12 = C[12];
    for (LONG t = 0; t < Frames; t++) {
#pragma GCC unroll 4
        for (LONG k = 0; k < 4; k++) {
            const FLOAT out = 2.0f * ((y[k][t] + c11 * y1[k]) + c12 * y2[k]);
            y2[k] = y1[k];
            y1[k] = out;
            y[k][t] = out;
        }
    }
    for (LONG k = 0; k < 4; k++) {
        PFLOAT state = m_Sections + 4 * k;
        state[2] = y1[k];
        state[3] = y2[k];
    }
}

//
// The block's feedback into the echo lines over their oldest values, and the positions moved on.
//
void CSurroundVirtualizer::FeedEchoes(LONG Frames)
{
    const LONG n = m_Taps;
    for (LONG k = 0; k < 4; k++) {
        PFLOAT line = m_Echo[k];
        const FLOAT* F = Row(kRowF + k);
        const LONG length = m_EchoLength[k];
        LONG position = m_EchoPosition[k];
        for (LONG t = 0; t < Frames;) {
            const LONG run = (Frames - t < length - position) ? Frames - t : length - position;
            RtlCopyMemory(line + position, F + t, run * sizeof(FLOAT));
            // The first n - 1 slots are repeated behind the line's end.
            for (LONG slot = position; slot < n - 1 && slot < position + run; slot++) {
                line[length + slot] = line[slot];
            }
            t += run;
            position += run;
            if (position == length) {
                position = 0;
            }
        }
        m_EchoPosition[k] = position;
    }
}

//
// The seven FIRs over a block: each filter's last 2 L inputs in front of the block's, the sums
// across the frames, then the newest 2 L inputs kept.
//
void CSurroundVirtualizer::RunFirs(LONG Frames)
{
    const LONG frames4 = (Frames + 3) & ~3;
    for (LONG j = 0; j < 7; j++) {
        const LONG keep = 2 * m_FirLength[j];
        PFLOAT x = m_FirRows[j] + SURROUND_FIR_HISTORY;
        RtlCopyMemory(x - keep, m_Fir[j], keep * sizeof(FLOAT));
        if (m_Wide) {
            SurroundFirRowAvx(m_FirTaps[j], m_FirLength[j], x, Row(kRowG + j), frames4);
        } else {
            FirFrom<SseLanes>(m_FirTaps[j], m_FirLength[j], x, Row(kRowG + j), 0, frames4);
        }
        RtlMoveMemory(m_Fir[j], x + Frames - keep, keep * sizeof(FLOAT));
    }
}

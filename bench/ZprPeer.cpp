//
// The ZPR engine's peer and the tables it shares with the engine in the benchmarks.
//
#include "ZprPeer.h"

#include "DspBenchSupport.h"
#include "support/SeededNoise.h"

#include <algorithm>

namespace {

constexpr int kN = HEADPHONEFIR_N;

// Owns the noise behind every table; set only points into these vectors, so they live in a
// function-local static for the whole run.
struct BenchTables {
    std::vector<float> head[ZPR_HEAD_TABLES];
    std::vector<float> tail[ZPR_TAIL_TABLES];
    ZPR_IMPULSE_TABLES set;

    BenchTables()
    {
        for (int t = 0; t < ZPR_HEAD_TABLES; t++) {
            // Seed 100 + t gives each head table its own noise that repeats from run to run.
            head[t] = SeededNoise(HEADPHONEFIR_HEAD_FILTERS * HEADPHONEFIR_HEAD_TAPS, 100 + t, 0.05f);
            set.Head[t] = head[t].data();
            set.HeadFloats[t] = static_cast<ULONG>(head[t].size());
        }
        for (int room = 1; room <= ZPR_ROOMS; room++) {
            for (int group = 0; group < ZPR_CODE_GROUPS; group++) {
                const int t = ZprTailTableIndex(room, group);
                // Twice the tail length, one tail per ear laid end to end, which is why Configure
                // reads ear e at tail + e * tailLength.
                tail[t] = SeededNoise(2 * ZprTailLength(room, group), 200 + t, 0.01f);
                set.Tail[t] = tail[t].data();
                set.TailFloats[t] = static_cast<ULONG>(tail[t].size());
            }
        }
    }
};

} // namespace

const ZPR_IMPULSE_TABLES& ZprBenchTables()
{
    // Built once on first use, so the engine and zita read the very same tables.
    static const BenchTables tables;
    return tables.set;
}

CZitaPeer::~CZitaPeer()
{
    // Stops only a convolver that Configure started; cleanup runs either way.
    if (m_Started) {
        m_Conv.stop_process();
    }
    m_Conv.cleanup();
}

bool CZitaPeer::Configure(int Room, int Code)
{
    // Maps room setting to table room: 0 to 3, 2 to 1, and any other value to 2.
    const int internalRoom = Room == 0 ? 3 : Room == 2 ? 1 : 2;
    const ZPR_IMPULSE_TABLES& tables = ZprBenchTables();
    const float* head = tables.Head[ZprHeadTableIndex(internalRoom, Code)];
    const int group = ZprCodeGroup(Code);
    const float* tail = tables.Tail[ZprTailTableIndex(internalRoom, group)];
    const int tailLength = ZprTailLength(internalRoom, group);
    // Six inputs, two outputs, a longest response of head plus tail, and quantum and both
    // partition sizes all at kN; a nonzero result means zita refused.
    if (m_Conv.configure(6, 2, HEADPHONEFIR_HEAD_TAPS + tailLength, kN, kN, kN, 0.0f) != 0) {
        return false;
    }
    for (int s = 0; s < 5; s++) {
        for (int e = 0; e < 2; e++) {
            // Head filters are stored speaker by speaker, each with both ears, so speaker 2's
            // right ear starts at (2 * 2 + 1) * HEADPHONEFIR_HEAD_TAPS.
            m_Conv.impdata_create(s, e, 1, const_cast<float*>(head + (s * 2 + e) * HEADPHONEFIR_HEAD_TAPS), 0,
                                  HEADPHONEFIR_HEAD_TAPS);
        }
    }
    for (int e = 0; e < 2; e++) {
        // The tail sits at offsets from the head's length onward on input 5, so it continues where
        // the head responses end.
        m_Conv.impdata_create(5, e, 1, const_cast<float*>(tail + e * tailLength), HEADPHONEFIR_HEAD_TAPS,
                              HEADPHONEFIR_HEAD_TAPS + tailLength);
    }
    // Remembered so the destructor knows whether stop_process is needed.
    m_Started = m_Conv.start_process(0, 0) == 0;
    return m_Started;
}

double CZitaPeer::PerBlock(const BenchPlanes& Input, int Blocks, BenchPlanes* Out)
{
    double best = 1e9;
    for (int round = 0; round < BenchRounds(5); round++) {
        // Clears the history so each round starts from silence.
        m_Conv.reset();
        double total = 0;
        for (int b = 0; b < Blocks; b++) {
            // The clock starts before the fold, so zita is timed for the same mixing the engine
            // does inside Process.
            const auto start = ThreadClock::now();
            float* speaker[5];
            for (int s = 0; s < 5; s++) {
                speaker[s] = m_Conv.inpdata(s);
            }
            float* sum = m_Conv.inpdata(5);
            const int at = b * kN;
            for (int i = 0; i < kN; i++) {
                const float lfe = Input[3][at + i];
                speaker[0][i] = Input[0][at + i] + lfe;
                speaker[1][i] = Input[1][at + i] + lfe;
                speaker[2][i] = Input[2][at + i];
                const float c4 = Input[4][at + i], c5 = Input[5][at + i];
                speaker[3][i] = 0.95f * c4 + 0.312f * c5 + Input[6][at + i];
                speaker[4][i] = 0.312f * c4 + 0.95f * c5 + Input[7][at + i];
                sum[i] = speaker[0][i] + speaker[1][i] + speaker[2][i] + speaker[3][i] + speaker[4][i];
            }
            // The true argument makes zita run the work in this thread.
            m_Conv.process(true);
            total += SecondsSince(start);
            if (Out != nullptr && round == 0) {
                for (int e = 0; e < 2; e++) {
                    std::copy(m_Conv.outdata(e), m_Conv.outdata(e) + kN, (*Out)[e].begin() + at);
                }
            }
        }
        // Each round's average per block, and the best round is kept.
        best = std::min(best, total / Blocks);
    }
    return best;
}

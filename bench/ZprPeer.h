//
// The ZPR engine's peer, shared by the benchmarks that measure against it: zita-convolver doing
// the engine's convolution work (five speakers x two ears x the head taps, the shared tail on the
// speakers' sum, 512-frame partitions, in the calling thread), and the impulse tables both run
// (decaying noise: the values do not change the work).
//
#pragma once

#include "common/ZPR/headphonefir.h"

#include <zita-convolver.h>

#include <vector>

typedef std::vector<std::vector<float>> BenchPlanes;

// Decaying noise for every head and tail table.
const ZPR_IMPULSE_TABLES& ZprBenchTables();

// zita-convolver set up for the engine's work: inputs 0..4 the speakers (left and right with the
// low-frequency channel added, the surrounds with the eight-channel fold), input 5 their sum. With
// the quantum equal to the partition size it has no latency.
class CZitaPeer
{
public:
    CZitaPeer() = default;
    ~CZitaPeer();
    CZitaPeer(const CZitaPeer&) = delete;
    CZitaPeer& operator=(const CZitaPeer&) = delete;

    // The tables of room setting Room (0 to 2) and angle code Code; false when zita refuses them.
    bool Configure(int Room, int Code);

    // Seconds of thread time per 512-frame block over Blocks blocks of the eight planes Input, best
    // of a few rounds; the first round's two outputs go to Out when given.
    double PerBlock(const BenchPlanes& Input, int Blocks, BenchPlanes* Out);

private:
    Convproc m_Conv;
    bool m_Started = false;
};

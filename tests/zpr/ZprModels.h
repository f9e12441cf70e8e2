//
// Offline models of the ZPR engine's stages, in double: the converters' zero-phase filter and
// the direct convolution of the speakers with the head responses and the room tail.
//
#pragma once

#include "common/ZPR/ZprTables.h"

#include <algorithm>
#include <vector>

typedef std::vector<std::vector<double>> DoublePlanes;

// Third-order low-pass of a conversion factor: b0..b3, a0..a3.
struct IirCoefficients {
    double b[4];
    double a[4];
};
const IirCoefficients kIirFactor1 = {{1.0 / 6, 0.5, 0.5, 1.0 / 6}, {1, 0, 1.0 / 3, 0}};
const IirCoefficients kIirFactor2 = {{0.06385592, 0.19156778, 0.19156778, 0.06385592},
                                     {1, -0.96577972, 0.58264416, -0.10601705}};

inline std::vector<double> IirFilter(const IirCoefficients& c, const std::vector<double>& x)
{
    std::vector<double> y(x.size());
    for (size_t n = 0; n < x.size(); n++) {
        double acc = 0;
        for (size_t k = 0; k < 4 && k <= n; k++) {
            acc += c.b[k] * x[n - k];
        }
        for (size_t k = 1; k < 4 && k <= n; k++) {
            acc -= c.a[k] * y[n - k];
        }
        y[n] = acc;
    }
    return y;
}

// Zero-phase filter of x, delayed by 64: forward over [64 zeros | x], then backward over the
// whole result.
template <class T>
std::vector<double> ForwardBackward(const IirCoefficients& c, const std::vector<T>& x)
{
    std::vector<double> padded(64, 0.0);
    padded.insert(padded.end(), x.begin(), x.end());
    std::vector<double> f = IirFilter(c, padded);
    std::reverse(f.begin(), f.end());
    std::vector<double> fb = IirFilter(c, f);
    std::reverse(fb.begin(), fb.end());
    fb.resize(x.size());
    return fb;
}

// The convolution core for a room setting and an angle code with tables:
// y_e[n] = 2 [sum_s (h_s,e * x_s)[n - 255] + (tail_e * sum_s x_s)[n - 255 - 1024]], where the
// speakers x_s come from the input channels as the core routes them.
inline DoublePlanes HeadphoneModel(const ZPR_IMPULSE_TABLES& tables, int room, int code, const DoublePlanes& in,
                                   int inCount, size_t frames)
{
    const int internalRoom = room == 0 ? 3 : room == 2 ? 1 : 2;
    const float* head = tables.Head[ZprHeadTableIndex(internalRoom, code)];
    const int group = ZprCodeGroup(code);
    const float* tail = tables.Tail[ZprTailTableIndex(internalRoom, group)];
    const int tailLength = ZprTailLength(internalRoom, group);
    const size_t delay = 255;

    const int speakers = inCount == 2 ? 2 : 5;
    DoublePlanes x(speakers, std::vector<double>(frames));
    for (size_t n = 0; n < frames; n++) {
        if (inCount == 2) {
            x[0][n] = in[0][n];
            x[1][n] = in[1][n];
            continue;
        }
        x[0][n] = in[0][n] + in[3][n];
        x[1][n] = in[1][n] + in[3][n];
        x[2][n] = in[2][n];
        x[3][n] = in[4][n];
        x[4][n] = in[5][n];
        if (inCount == 8) {
            x[3][n] = 0.95 * in[4][n] + 0.312 * in[5][n] + in[6][n];
            x[4][n] = 0.312 * in[4][n] + 0.95 * in[5][n] + in[7][n];
        }
    }
    std::vector<double> sum(frames, 0.0);
    for (int s = 0; s < speakers; s++) {
        for (size_t n = 0; n < frames; n++) {
            sum[n] += x[s][n];
        }
    }
    // On raw pointers: the tests run this in unoptimised sanitizer builds too.
    auto convolveInto = [frames](std::vector<double>& y, const float* h, int taps, const std::vector<double>& sig,
                                 size_t at) {
        const double* x = sig.data();
        for (int k = 0; k < taps && k + at < frames; k++) {
            const double hk = h[k];
            double* out = y.data() + k + at;
            const size_t count = frames - k - at;
            for (size_t m = 0; m < count; m++) {
                out[m] += hk * x[m];
            }
        }
    };
    DoublePlanes out(2, std::vector<double>(frames, 0.0));
    for (int e = 0; e < 2; e++) {
        std::vector<double>& y = out[e];
        for (int s = 0; s < speakers; s++) {
            convolveInto(y, head + (s * 2 + e) * HEADPHONEFIR_HEAD_TAPS, HEADPHONEFIR_HEAD_TAPS, x[s], delay);
        }
        convolveInto(y, tail + e * tailLength, tailLength, sum, delay + HEADPHONEFIR_HEAD_TAPS);
        for (size_t n = 0; n < frames; n++) {
            y[n] *= 2.0;
        }
    }
    return out;
}

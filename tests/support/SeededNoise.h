//
// Uniform noise in [-scale, scale] from a fixed seed, for tests and benchmarks of signal code.
//
#pragma once

#include <random>
#include <vector>

inline std::vector<float> SeededNoise(size_t n, unsigned seed, float scale = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

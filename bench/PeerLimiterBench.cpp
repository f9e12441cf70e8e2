//
// A peer: x42's digital peak limiter (Debian package x42-plugins), a look-ahead limiter run
// through its LV2 plugin interface, on the same data and chunk sizes as BM_PeakLimiter. The
// plugin is loaded at run time; without the package this benchmark reports an error and the
// others run as usual. It comes in mono and stereo forms, so eight channels are four stereo
// instances (linked in pairs, where ours links all eight).
//
// Reported per run: frames/s, rt_factor (seconds of 48 kHz audio per second of CPU time) and
// vs_ours (the peer's time divided by CPeakLimiter's on the same data, measured in this run).
//
#include "DspBenchSupport.h"
#include "dsp/PeakLimiter.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

//
// The parts of the LV2 plugin interface (a published C ABI) that running a plugin needs.
//
struct Lv2Feature {
    // A feature is a URI naming it plus a pointer to data whose layout that URI defines; the
    // constructor passes just one, the URID map.
    const char* uri;
    void* data;
};
// Field order and types must match the C ABI exactly, since the plugin library hands back its own
// descriptor and the calls below read its function pointers at these offsets.
struct Lv2Descriptor {
    const char* uri;
    // Returns an opaque instance handle, or null on failure; every other call takes that handle.
    void* (*instantiate)(const Lv2Descriptor*, double rate, const char* bundle, const Lv2Feature* const* features);
    void (*connect_port)(void* instance, uint32_t port, void* data);
    void (*activate)(void* instance);
    void (*run)(void* instance, uint32_t frames);
    void (*deactivate)(void* instance);
    void (*cleanup)(void* instance);
    const void* (*extension_data)(const char* uri);
};
// The map feature's data: the plugin calls map with handle to turn a URI into an integer id, and
// the same URI must always give the same id.
struct Lv2UridMap {
    void* handle;
    uint32_t (*map)(void* handle, const char* uri);
};
// An atom sequence header: size counts the bytes after the first two words, and type is the mapped
// id of the Sequence URI.
struct Lv2AtomSequence {
    uint32_t size;
    uint32_t type;
    uint32_t unit;
    uint32_t pad;
};

// Both the library path in FindStereo and the bundle argument to instantiate are built from this
// path.
const char kBundle[] = "/usr/lib/lv2/dpl.lv2/";
const char kStereo[] = "http://gareus.org/oss/lv2/dpl#stereo";
constexpr size_t kFramesPerIteration = 48000;
constexpr double kSampleRate = 48000.0;

// Ids are given in order of first request, starting at 1, so 0 never names a URI; e.g. the first
// URI gets 1, the second 2, and the first again gets 1. handle must be the std::map that m_Map
// carries.
uint32_t MapUri(void* handle, const char* uri)
{
    auto* ids = static_cast<std::map<std::string, uint32_t>*>(handle);
    auto it = ids->find(uri);
    if (it == ids->end()) {
        it = ids->emplace(uri, static_cast<uint32_t>(ids->size() + 1)).first;
    }
    return it->second;
}

// One stereo instance with its ports.
class DplStereo
{
public:
    DplStereo(const Lv2Descriptor* descriptor, std::map<std::string, uint32_t>* ids) : m_Descriptor(descriptor)
    {
        // m_Map is a member, so the pointer handed to the plugin stays valid as long as this
        // object does; mapFeature and features only need to last through instantiate.
        m_Map = {ids, MapUri};
        Lv2Feature mapFeature = {"http://lv2plug.in/ns/ext/urid#map", &m_Map};
        const Lv2Feature* features[] = {&mapFeature, nullptr};
        m_Instance = descriptor->instantiate(descriptor, kSampleRate, kBundle, features);
        // On failure the instance stays null: Valid reports it, and the destructor skips
        // deactivate and cleanup.
        if (m_Instance == nullptr) {
            return;
        }
        // An empty control sequence: size 8 covers only the unit and pad words, so the plugin sees
        // no events.
        m_Control = {sizeof(uint32_t) * 2, MapUri(ids, "http://lv2plug.in/ns/ext/atom#Sequence"), 0, 0};
        m_ChunkType = MapUri(ids, "http://lv2plug.in/ns/ext/atom#Chunk");
        // 8192 bytes for the notify output; its header is rewritten before every run.
        m_Notify.assign(8192 / sizeof(uint32_t), 0);
        // Ports 0 to 8 are connected once, to members whose addresses stay fixed for the
        // instance's life.
        descriptor->connect_port(m_Instance, 0, &m_Control);
        descriptor->connect_port(m_Instance, 1, m_Notify.data());
        descriptor->connect_port(m_Instance, 2, &m_Enable);
        descriptor->connect_port(m_Instance, 3, &m_GainDb);
        descriptor->connect_port(m_Instance, 4, &m_ThresholdDb);
        descriptor->connect_port(m_Instance, 5, &m_Release);
        descriptor->connect_port(m_Instance, 6, &m_TruePeak);
        descriptor->connect_port(m_Instance, 7, &m_Level);
        descriptor->connect_port(m_Instance, 8, &m_Latency);
        // activate may be null in this interface, hence the check; deactivate is checked the same
        // way in the destructor.
        if (descriptor->activate != nullptr) {
            descriptor->activate(m_Instance);
        }
    }
    ~DplStereo()
    {
        if (m_Instance != nullptr) {
            if (m_Descriptor->deactivate != nullptr) {
                m_Descriptor->deactivate(m_Instance);
            }
            m_Descriptor->cleanup(m_Instance);
        }
    }
    bool Valid() const { return m_Instance != nullptr; }

    void Run(float* left, float* right, uint32_t frames)
    {
        // Reset on every run, because a run may overwrite the header: the size gives the room
        // after the 8-byte header (8192 - 8 = 8184 bytes), and the type is the mapped Chunk id.
        m_Notify[0] = static_cast<uint32_t>(m_Notify.size() * sizeof(uint32_t) - 2 * sizeof(uint32_t));
        m_Notify[1] = m_ChunkType;
        // The audio ports are reconnected on every call because the chunk pointers move with the
        // offset; both ports of each pair get the same plane, so the plugin works in place.
        m_Descriptor->connect_port(m_Instance, 9, left);
        m_Descriptor->connect_port(m_Instance, 10, left);
        m_Descriptor->connect_port(m_Instance, 11, right);
        m_Descriptor->connect_port(m_Instance, 12, right);
        m_Descriptor->run(m_Instance, frames);
    }

private:
    const Lv2Descriptor* m_Descriptor;
    void* m_Instance = nullptr;
    Lv2UridMap m_Map{};
    Lv2AtomSequence m_Control{};
    std::vector<uint32_t> m_Notify;
    uint32_t m_ChunkType = 0;
    float m_Enable = 1.0f;
    float m_GainDb = 6.0f;        // the make-up gain of 2.0 that CPeakLimiter runs with here
    float m_ThresholdDb = 0.0f;
    float m_Release = 0.01f;
    float m_TruePeak = 0.0f;
    float m_Level = 0.0f;
    float m_Latency = 0.0f;
};

const Lv2Descriptor* FindStereo()
{
    // Static, so the library is opened once per process and stays open; if that dlopen fails,
    // every later call also returns null.
    static void* library = dlopen((std::string(kBundle) + "dpl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    auto entry = reinterpret_cast<const Lv2Descriptor* (*)(uint32_t)>(dlsym(library, "lv2_descriptor"));
    // Walks the descriptor indices from 0 until the entry returns null; a missing lv2_descriptor
    // symbol ends the loop at once.
    for (uint32_t i = 0; entry != nullptr; i++) {
        const Lv2Descriptor* d = entry(i);
        if (d == nullptr) {
            break;
        }
        if (strcmp(d->uri, kStereo) == 0) {
            return d;
        }
    }
    return nullptr;
}

// Same seed, level pattern and draw order as the Planes input of seed 3 in PeakLimiterBench, so
// both limiters see the same samples: frames 0 to 3999 at most 0.5, frames 4000 to 7999 at most 3,
// and so on alternating.
std::vector<std::vector<float>> Signal(int channels)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<std::vector<float>> planes(channels, std::vector<float>(kFramesPerIteration));
    for (auto& plane : planes) {
        for (size_t f = 0; f < kFramesPerIteration; f++) {
            plane[f] = dist(rng) * (((f / 4000) % 2) ? 3.0f : 0.5f);
        }
    }
    return planes;
}

// CPeakLimiter over one iteration's data, best of a few rounds.
double OursSecondsPerIteration(int channels, size_t chunk)
{
    WAVEFORMATEXTENSIBLE format;
    memset(&format, 0, sizeof(format));
    format.Format.nChannels = static_cast<WORD>(channels);
    CPeakLimiter limiter;
    // Returns 0 when the buffers can't be allocated.
    if (!limiter.AllocateBuffers()) {
        return 0;
    }
    limiter.SetDeferredUpdate(0);
    limiter.SetGain(2.0f);
    limiter.SetThreshold(1.0f);
    limiter.SetFormat(&format);
    std::vector<std::vector<float>> planes = Signal(channels);
    double best = 1e9;
    for (int round = 0; round < 10; round++) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t offset = 0; offset < kFramesPerIteration; offset += chunk) {
            // Room for 8 channels, the most either benchmark registers.
            float* p[8];
            for (int c = 0; c < channels; c++) {
                p[c] = planes[c].data() + offset;
            }
            limiter.Process(p, static_cast<ULONG>(std::min(chunk, kFramesPerIteration - offset)));
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    limiter.FreeBuffers();
    return best;
}

void BM_PeerDpl(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const size_t chunk = static_cast<size_t>(state.range(1));
    CBenchSystem system(state);
    const Lv2Descriptor* descriptor = FindStereo();
    if (descriptor == nullptr) {
        state.SkipWithError("x42-plugins (dpl.lv2) is not installed");
        return;
    }
    // Shared by every instance, so all of them see the same ids for the same URIs.
    std::map<std::string, uint32_t> ids;
    std::vector<std::unique_ptr<DplStereo>> pairs;
    // channels is 2 or 8 here, so every pair has both of its planes.
    for (int c = 0; c < channels; c += 2) {
        pairs.emplace_back(new DplStereo(descriptor, &ids));
        if (!pairs.back()->Valid()) {
            state.SkipWithError("dpl.lv2 could not be instantiated");
            return;
        }
    }
    const std::vector<std::vector<float>> original = Signal(channels);
    std::vector<std::vector<float>> planes = original;
    double peerSeconds = 0;
    for (auto _ : state) {
        // Restoring the input is left out of the timer, so every iteration limits the same
        // unlimited data.
        state.PauseTiming();
        planes = original;
        state.ResumeTiming();
        // This steady-clock sum is kept beside the framework's timer and feeds only vs_ours.
        const auto start = std::chrono::steady_clock::now();
        for (size_t offset = 0; offset < kFramesPerIteration; offset += chunk) {
            const uint32_t n = static_cast<uint32_t>(std::min(chunk, kFramesPerIteration - offset));
            for (size_t p = 0; p < pairs.size(); p++) {
                pairs[p]->Run(planes[2 * p].data() + offset, planes[2 * p + 1].data() + offset, n);
            }
        }
        benchmark::ClobberMemory();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        peerSeconds += elapsed.count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["frames/s"] =
        benchmark::Counter(iterations * kFramesPerIteration, benchmark::Counter::kIsRate);
    state.counters["rt_factor"] =
        benchmark::Counter(iterations * kFramesPerIteration / kSampleRate, benchmark::Counter::kIsRate);
    // Mean peer time per iteration over CPeakLimiter's best round on the same channels and chunk;
    // above 1 means the peer is slower.
    state.counters["vs_ours"] = (peerSeconds / iterations) / OursSecondsPerIteration(channels, chunk);
}

// The same channels and chunk grid as BM_PeakLimiter, but timed by the framework's own clock
// rather than manual time.
BENCHMARK(BM_PeerDpl)
    ->ArgNames({"channels", "chunk"})
    ->ArgsProduct({{2, 8}, {37, 240, 512}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(BenchMinTime(0.05));

} // namespace

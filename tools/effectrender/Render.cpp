//
// The driver's headphone effects run on the simulated system for the effect renderer.
//
#include "Render.h"

#include "common/ZPR/ZprEffect.h"
#include "dsp/IppMemory.h"
#include "dsp/SurroundVirtualizer.h"
#include "dsp/WideState.h"

#include <host/System.h>
#include <host/Verifier.h>

#include <algorithm>
#include <memory>

namespace effectrender {

namespace {

// Runs a multichannel stream through one effect instance on the simulated system and collects a
// stereo result. Render checks the input, starts the system and builds a ZprRunner or a
// VirtualizerRunner behind the Runner interface. It then hands the runner to RenderCalls, which
// cuts the input plus a silent tail into calls of kCallFrames frames; each call runs at
// DISPATCH_LEVEL inside a wide register save. The runner is destroyed before the system stops, and
// the verifier's findings are then added to the notes.
constexpr int kCallFrames = 512;

// Deleter for the effects made with the pool-tagged placement new; the runners' unique_ptr members
// release their effect through it.
template <class T>
struct PoolDelete {
    void operator()(T* p) const { delete p; }
};

// One effect instance with the renderer's settings; Process works in place on eight planes.
class Runner
{
public:
    virtual ~Runner() = default;
    virtual void Process(float** planes, int frames) = 0;
};

class ZprRunner : public Runner
{
public:
    // Sets the effect up for interleaved 32-bit float: 6 channels at 48000 Hz give a block
    // alignment of 24 bytes and 1152000 bytes per second. A failed allocation leaves m_Effect
    // null, which is noted, and Process then leaves the planes untouched.
    ZprRunner(const Settings& settings, uint32_t rate, unsigned channels, std::string& notes)
        : m_Effect(new (NonPagedPoolNx, ZPR_EFFECT_POOL_TAG) CZprEffect())
    {
        if (m_Effect == nullptr) {
            notes += "the ZPR effect could not be allocated\n";
            return;
        }
        m_Effect->SetEnable(1);
        m_Effect->SetHeadphoneAngle(settings.angle);
        m_Effect->SetHeadphoneAngleVariant(settings.variant);
        m_Effect->SetHeadphoneRoom(settings.room);
        WAVEFORMATEX format = {};
        format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        format.nChannels = static_cast<WORD>(channels);
        format.nSamplesPerSec = rate;
        format.wBitsPerSample = 32;
        format.nBlockAlign = static_cast<WORD>(4 * channels);
        format.nAvgBytesPerSec = rate * format.nBlockAlign;
        // Only an answer of 1 counts as the engine taking the format; any other answer is reported
        // as the downmixing case.
        if (m_Effect->SetFormat(&format) == 1) {
            notes += "ZPR engine: room " + std::to_string(settings.room) + ", angle code " +
                     std::to_string(m_Effect->GetAngleCode()) + ", blocks of " +
                     std::to_string(m_Effect->GetEngine()->GetRealDataLen()) + " frames\n";
        } else {
            notes += "ZPR engine: the format is outside its limits; the effect downmixes\n";
        }
    }

    void Process(float** planes, int frames) override
    {
        if (m_Effect != nullptr) {
            m_Effect->Process(planes, frames);
        }
    }

private:
    std::unique_ptr<CZprEffect, PoolDelete<CZprEffect>> m_Effect;
};

class VirtualizerRunner : public Runner
{
public:
    VirtualizerRunner(uint32_t rate, unsigned channels, std::string& notes)
        : m_Virtualizer(new (NonPagedPoolNx, SURROUND_VIRTUALIZER_POOL_TAG) CSurroundVirtualizer())
    {
        if (m_Virtualizer == nullptr) {
            notes += "the surround virtualizer could not be allocated\n";
            return;
        }
        m_Virtualizer->Init();
        // The format call takes the rate and the channel count less one, so a 5.1 stream of 6
        // channels passes 5.
        m_Virtualizer->SetFormat(static_cast<LONG>(rate), static_cast<LONG>(channels) - 1);
        if (channels != 6 && channels != 8) {
            notes += "surround virtualizer: it takes 5.1 and 7.1 streams; this one gives silence\n";
        }
    }

    void Process(float** planes, int frames) override
    {
        if (m_Virtualizer != nullptr) {
            m_Virtualizer->Process(planes, planes, frames);
        }
    }

private:
    std::unique_ptr<CSurroundVirtualizer, PoolDelete<CSurroundVirtualizer>> m_Virtualizer;
};

// The whole stream plus the tail, in calls of 512 frames at DISPATCH_LEVEL.
void RenderCalls(Runner& runner, const Audio& in, size_t frames, Audio& out)
{
    const unsigned channels = static_cast<unsigned>(in.planes.size());
    // Eight planes are always handed to the effect, whatever the input's channel count; the planes
    // past the input's channels start at zero and are never refilled from the input.
    std::vector<std::vector<float>> work(kMaxChannels, std::vector<float>(kCallFrames, 0.0f));
    float* planes[kMaxChannels];
    for (unsigned c = 0; c < kMaxChannels; c++) {
        planes[c] = work[c].data();
    }
    out.planes.assign(2, std::vector<float>(frames, 0.0f));
    const size_t inFrames = in.planes[0].size();
    for (size_t at = 0; at < frames; at += kCallFrames) {
        // With 1000 input frames at 48000 Hz and a 0.5 s tail, frames is 25000: 49 calls, the last
        // of 424 frames. Only the first two calls take input (512 and 488 frames); the rest feed
        // silence so that the effect rings out.
        const size_t n = std::min<size_t>(kCallFrames, frames - at);
        for (unsigned c = 0; c < channels; c++) {
            // Zeroing first pads a short last input block, and every tail block, with silence
            // instead of the previous call's samples.
            std::fill(work[c].begin(), work[c].end(), 0.0f);
            if (at < inFrames) {
                const size_t m = std::min(n, inFrames - at);
                std::copy(in.planes[c].begin() + at, in.planes[c].begin() + at + m, work[c].begin());
            }
        }
        KIRQL oldIrql;
        // The wide-state scope closes before the IRQL is lowered, so each effect call sits wholly
        // inside both, as on the stream's path.
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        {
            // As the stream's chain runs it: inside one save of the wide register state.
            CDspWideState wideState;
            runner.Process(planes, static_cast<int>(n));
        }
        KeLowerIrql(oldIrql);
        // A single-channel stream has its result in plane 0 only.
        const unsigned right = channels > 1 ? 1 : 0;
        std::copy(work[0].begin(), work[0].begin() + n, out.planes[0].begin() + at);
        std::copy(work[right].begin(), work[right].begin() + n, out.planes[1].begin() + at);
    }
}

} // namespace

Outcome Render(const Audio& in, const Settings& settings, Audio& out)
{
    Outcome outcome;
    // Rejects what RenderCalls cannot index: no plane 0 to take the length from, more planes than
    // the eight work planes, or a zero rate.
    if (in.planes.empty() || in.planes.size() > kMaxChannels || in.rate == 0) {
        outcome.error = "the input has no channels, too many, or no rate";
        return outcome;
    }
    const unsigned channels = static_cast<unsigned>(in.planes.size());
    // The tail is rounded down to whole frames: 0.5 s at 44100 Hz adds 22050 frames to the input's
    // length.
    const size_t frames = in.planes[0].size() + static_cast<size_t>(settings.tailSeconds * in.rate);
    out.rate = in.rate;

    host::StartSystem();
    IppMemoryInstall();
    {
        // The inner block destroys the runner, and with it the effect's pool allocation, before
        // StopSystem is called.
        std::unique_ptr<Runner> runner;
        if (settings.effect == Effect::Zpr) {
            runner.reset(new ZprRunner(settings, in.rate, channels, outcome.notes));
        } else {
            runner.reset(new VirtualizerRunner(in.rate, channels, outcome.notes));
        }
        RenderCalls(*runner, in, frames, out);
    }
    host::StopSystem();
    // Findings do not make the render an error: error stays empty and only verifierFindings is
    // set.
    for (const host::verifier::Finding& finding : host::verifier::TakeFindings()) {
        outcome.notes += "verifier: " + finding.category + ": " + finding.text + "\n";
        outcome.verifierFindings = true;
    }
    return outcome;
}

} // namespace effectrender

//
// HeadsetScript.h: --headset-bits, the family-A chip's headset bit scripted over the run.
//
// The chip tells whether a headset is plugged by bit 4 of byte 0 of its HID input report (clear:
// plugged). Each step of the script gives the chip, at a time after the start of playing, the
// sequence of that bit its next reports carry (the last value repeating); before the first step no
// headset is plugged. While the run goes, the
// script notes each change of the driver's headset state and of unit 11's mute override with its
// virtual time, as seen at the audio engine's wake-ups.
//
#pragma once

#include "tools/PlayRecord.h"
#include "tools/Session.h"

#include "usb/function/Uac1FamilyAFunction.h"
#include "usb/units/FamilyAFeatureUnits.h"
#include "usb/units/HeadsetStateProcessor.h"
#include "usb/units/MuteOverride.h"

#include "sim/usb/FamilyADevice.h"

#include <host/Clock.h>
#include <host/PortCls.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

inline const std::string kHeadsetBitsOption = "--headset-bits";

// At `atMilliseconds` after the start of playing, the chip's reports carry `bits`.
struct HeadsetStep {
    int64_t atMilliseconds = 0;
    std::vector<bool> bits;
};

// The longest sequence a step may give.
constexpr size_t kHeadsetBitsMax = 64;

// MS:BITS, BITS a sequence of 0 and 1 (1 to 64 of them); false when it is not of that form.
inline bool ParseHeadsetStep(const std::string &text, HeadsetStep *step)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() ||
        text.size() - colon - 1 > kHeadsetBitsMax) {
        return false;
    }
    char *end = nullptr;
    std::string ms = text.substr(0, colon);
    long long at = std::strtoll(ms.c_str(), &end, 10);
    if (*end != '\0' || at < 0 || at > 24LL * 3600 * 1000) {
        return false;
    }
    step->atMilliseconds = at;
    step->bits.clear();
    for (size_t i = colon + 1; i < text.size(); i++) {
        if (text[i] != '0' && text[i] != '1') {
            return false;
        }
        step->bits.push_back(text[i] == '1');
    }
    return true;
}

// The tool's chip starts with no headset plugged (its reports carry bit 1), so that the audio
// passes unchanged until a script's first step plugs one.
inline void StartWithoutHeadset(Session &session)
{
    if (usbsim::FamilyADevice *chip = session.Device().AsFamilyA()) {
        chip->SetHeadsetBitSequence({true});
    }
}

namespace headset_detail {

struct FunctionPeek : public CUac1FamilyAFunction {
    static CHeadsetStateProcessor *Processor(CUac1FamilyAFunction *f) { return static_cast<FunctionPeek *>(f)->m_HeadsetProcessor; }
};
struct StatePeek : public CHeadsetStateProcessor {
    static ULONG State(CHeadsetStateProcessor *p) { return ReadULongNoFence(&static_cast<StatePeek *>(p)->m_State); }
};
struct OverridePeek : public COverrideMuteFeatureUnit {
    static BYTE Override(COverrideMuteFeatureUnit *u) { return ReadUCharNoFence(&static_cast<OverridePeek *>(u)->m_Override); }
};

inline std::string StateName(ULONG state)
{
    switch (state) {
    case HEADSET_STATE_PASS: return "0 pass (audio at full scale)";
    case HEADSET_STATE_ATTENUATE: return "1 attenuate (audio at a quarter)";
    case HEADSET_STATE_SILENT: return "2 silent (audio muted)";
    default: return std::to_string(state);
    }
}

inline std::string Seconds(host::Ticks at)
{
    char text[32];
    snprintf(text, sizeof(text), "%8.3f s", double(at) / host::Seconds(1));
    return text;
}

inline std::string Bits(const std::vector<bool> &bits)
{
    std::string text;
    for (bool bit : bits) {
        text += bit ? '1' : '0';
    }
    return text;
}

} // namespace headset_detail

class HeadsetScript {
public:
    // The steps are taken in the order of their times. The script acts only on a started
    // family-A chip whose function has a headset processor (the headset product).
    HeadsetScript(Session &session, std::vector<HeadsetStep> steps) : m_steps(std::move(steps))
    {
        std::stable_sort(m_steps.begin(), m_steps.end(),
                         [](const HeadsetStep &a, const HeadsetStep &b) { return a.atMilliseconds < b.atMilliseconds; });
        if (m_steps.empty()) {
            return;
        }
        m_chip = session.Device().AsFamilyA();
        const Observation &o = session.Observe();
        if (!m_chip || o.function.functionClass != AudioFunctionFamilyA || !session.Fdo()) {
            m_why = "the device is not a started family-A chip: nothing was scripted";
            m_chip = nullptr;
            return;
        }
        PADAPTERPOWERMANAGEMENT power = host::portcls::AdapterPowerManagement(session.Fdo());
        PUNKNOWN builder = nullptr;
        if (power && NT_SUCCESS(power->QueryInterface(IID_IAudioFunctionBuilder, (PVOID *)&builder))) {
            auto *function = static_cast<CUac1FamilyAFunction *>(
                static_cast<CUsbAudioFunction *>(reinterpret_cast<IAudioFunctionBuilder *>(builder)));
            m_processor = headset_detail::FunctionPeek::Processor(function);
            ITopoEntity *unit = nullptr;
            if (NT_SUCCESS(function->FindEntityById(11, &unit))) {
                PVOID probe = nullptr;
                // Only the override unit answers IMuteOverride.
                if (NT_SUCCESS(unit->QueryInterface(IID_IMuteOverride, &probe))) {
                    static_cast<IMuteOverride *>(probe)->Release();
                    m_unit11 = static_cast<COverrideMuteFeatureUnit *>(
                        static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit)));
                }
            }
            builder->Release();   // the adapter holds the function
        }
        if (power) {
            power->Release();
        }
        if (!m_processor) {
            m_why = "the device's function has no headset processor (HID poll is off): the bit was scripted but "
                    "nothing reads it";
        }
    }

    bool Active() const { return !m_steps.empty(); }

    // The last step's time and two seconds more: what a run without audio goes on for.
    host::Ticks Span() const
    {
        return m_steps.empty() ? 0 : host::Milliseconds(m_steps.back().atMilliseconds) + host::Seconds(2);
    }

    // Called with the virtual time since the start of playing: a change of the state or of unit
    // 11's override since the last call is noted, then the steps due are given to the chip.
    void AtTime(host::Ticks elapsed)
    {
        if (!m_chip) {
            return;
        }
        if (m_processor) {
            ULONG state = headset_detail::StatePeek::State(m_processor);
            if (!m_state || *m_state != state) {
                m_state = state;
                m_lines.push_back(headset_detail::Seconds(elapsed) + "  headset state " + headset_detail::StateName(state));
            }
        }
        if (m_unit11) {
            BYTE value = headset_detail::OverridePeek::Override(m_unit11);
            if (!m_override || *m_override != value) {
                m_override = value;
                m_lines.push_back(headset_detail::Seconds(elapsed) + "  unit 11's mute override " +
                                  std::to_string(value) + (value ? " (line monitor muted)" : " (released)"));
            }
        }
        while (m_next < m_steps.size() && host::Milliseconds(m_steps[m_next].atMilliseconds) <= elapsed) {
            m_chip->SetHeadsetBitSequence(m_steps[m_next].bits);
            m_lines.push_back(headset_detail::Seconds(elapsed) + "  the chip's headset bit: " +
                              headset_detail::Bits(m_steps[m_next].bits) + " (scripted at " +
                              std::to_string(m_steps[m_next].atMilliseconds) + " ms)");
            m_next++;
        }
    }

    // Runs the virtual clock through the script without audio, in steps of 10 ms.
    void RunWithoutAudio()
    {
        m_withoutAudio = true;
        const host::Ticks start = host::clock::Now();
        for (host::Ticks elapsed = 0; elapsed <= Span(); elapsed += host::Milliseconds(10)) {
            host::clock::RunFor(start + elapsed - host::clock::Now());
            AtTime(elapsed);
        }
    }

    // What the device received against what was played, 1 ms at a time: at full scale, at a
    // quarter (within rounding), silent, or otherwise. Integer PCM only.
    void CompareAudio(const AudioClip &played, const sim::ks::Bytes &received)
    {
        m_segments.clear();
        m_compared = false;
        const ULONG sampleBytes = played.bits / 8;
        const ULONG frames = played.rate / 1000;
        if (!m_chip || played.isFloat || sampleBytes == 0 || frames == 0) {
            return;
        }
        m_compared = true;
        const size_t chunk = size_t(frames) * played.BlockAlign();
        const size_t common = std::min(played.data.size(), received.size()) / chunk * chunk;
        m_missing = received.size() < played.data.size() / chunk * chunk;
        for (size_t start = 0; start < common; start += chunk) {
            bool full = true, quarter = true, silent = true;
            for (size_t at = start; at < start + chunk; at += sampleBytes) {
                const int64_t p = SampleValue(played.data.data() + at, sampleBytes);
                const int64_t r = SampleValue(received.data() + at, sampleBytes);
                full = full && r == p;
                quarter = quarter && std::llabs(r * 4 - p) <= 4;
                silent = silent && r == 0;
            }
            const Level level = full ? Level::Full : silent ? Level::Silent : quarter ? Level::Quarter : Level::Other;
            const ULONGLONG frame = start / played.BlockAlign();
            if (m_segments.empty() || m_segments.back().level != level) {
                m_segments.push_back({level, frame, frame});
            }
            m_segments.back().endFrame = frame + frames;
        }
        m_rate = played.rate;
    }

    // Whether the device received every played frame at one of the three levels.
    bool LevelsExplained() const
    {
        if (!m_compared || m_missing || m_segments.empty()) {
            return false;
        }
        return std::none_of(m_segments.begin(), m_segments.end(),
                            [](const Segment &s) { return s.level == Level::Other; });
    }

    // The report's section.
    std::string Describe() const
    {
        if (m_steps.empty()) {
            return "";
        }
        std::string text = "Headset script (" + kHeadsetBitsOption + "; times from the start of " +
                           (m_withoutAudio ? "the script, every 10 ms" : "playing, seen at the audio engine's wake-ups") +
                           ")\n";
        if (!m_why.empty()) {
            text += "  " + m_why + "\n";
        }
        for (const std::string &line : m_lines) {
            text += "  " + line + "\n";
        }
        if (m_compared) {
            text += "  the device received the played audio:\n";
            for (const Segment &segment : m_segments) {
                static const char *const names[] = {"at full scale", "at a quarter", "silent", "at another level"};
                text += "    " + headset_detail::Seconds(host::Ticks(double(segment.startFrame) / m_rate * host::Seconds(1))) +
                        " to" + headset_detail::Seconds(host::Ticks(double(segment.endFrame) / m_rate * host::Seconds(1))) +
                        "  " + names[int(segment.level)] + "\n";
            }
            if (m_missing) {
                text += "    (the device did not receive all of it)\n";
            }
        }
        if (m_next < m_steps.size()) {
            text += "  " + std::to_string(m_steps.size() - m_next) + " step(s) not reached: the run ended first\n";
        }
        return text;
    }

private:
    enum class Level { Full, Quarter, Silent, Other };
    struct Segment {
        Level level;
        ULONGLONG startFrame, endFrame;
    };

    std::vector<HeadsetStep> m_steps;
    std::vector<Segment> m_segments;
    bool m_compared = false, m_missing = false, m_withoutAudio = false;
    ULONG m_rate = 48000;
    size_t m_next = 0;
    usbsim::FamilyADevice *m_chip = nullptr;
    CHeadsetStateProcessor *m_processor = nullptr;        // the function's reference
    COverrideMuteFeatureUnit *m_unit11 = nullptr;         // the function's reference
    std::optional<ULONG> m_state;
    std::optional<BYTE> m_override;
    std::string m_why;
    std::vector<std::string> m_lines;
};

} // namespace usbaudio_sim

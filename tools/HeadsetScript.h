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

#include <host/Time.h>

#include <ntdef.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CHeadsetStateProcessor;
class COverrideMuteFeatureUnit;

namespace usbsim {
class FamilyADevice;
}

namespace usbaudio_sim {

class Session;
struct AudioClip;

extern const std::string kHeadsetBitsOption;

// At `atMilliseconds` after the start of playing, the chip's reports carry `bits`.
struct HeadsetStep {
    int64_t atMilliseconds = 0;
    std::vector<bool> bits;
};

// The longest sequence a step may give.
constexpr size_t kHeadsetBitsMax = 64;

// MS:BITS, BITS a sequence of 0 and 1 (1 to 64 of them); false when it is not of that form.
bool ParseHeadsetStep(const std::string &text, HeadsetStep *step);

// The tool's chip starts with no headset plugged (its reports carry bit 1), so that the audio
// passes unchanged until a script's first step plugs one.
void StartWithoutHeadset(Session &session);

class HeadsetScript {
public:
    // The steps are taken in the order of their times. The script acts only on a started
    // family-A chip whose function has a headset processor (the headset product).
    HeadsetScript(Session &session, std::vector<HeadsetStep> steps);

    bool Active() const { return !m_steps.empty(); }

    // The last step's time and two seconds more: what a run without audio goes on for.
    host::Ticks Span() const;

    // Called with the virtual time since the start of playing: a change of the state or of unit
    // 11's override since the last call is noted, then the steps due are given to the chip.
    void AtTime(host::Ticks elapsed);

    // Runs the virtual clock through the script without audio, in steps of 10 ms.
    void RunWithoutAudio();

    // What the device received against what was played, 1 ms at a time: at full scale, at a
    // quarter (within rounding), silent, or otherwise. Integer PCM only.
    void CompareAudio(const AudioClip &played, const std::vector<uint8_t> &received);

    // Whether the device received every played frame at one of the three levels.
    bool LevelsExplained() const;

    // The report's section.
    std::string Describe() const;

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

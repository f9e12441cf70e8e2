//
// HeadsetScript.cpp: --headset-bits, the family-A chip's headset bit scripted over the run.
//
#include "tools/HeadsetScript.h"

#include "tools/AudioClip.h"
#include "tools/Session.h"
#include "tools/StreamComparison.h"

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

namespace usbaudio_sim {

// Also used in Describe's heading, so the option as typed and the report agree.
const std::string kHeadsetBitsOption = "--headset-bits";

namespace {

struct FunctionPeek : public CUac1FamilyAFunction {
    static CHeadsetStateProcessor *Processor(CUac1FamilyAFunction *f) { return static_cast<FunctionPeek *>(f)->m_HeadsetProcessor; }
};
struct StatePeek : public CHeadsetStateProcessor {
    // ReadULongNoFence reads m_State without a memory barrier, so polling never stalls the
    // processor that writes it. ReadUCharNoFence below does the same for m_Override.
    static ULONG State(CHeadsetStateProcessor *p) { return ReadULongNoFence(&static_cast<StatePeek *>(p)->m_State); }
};
struct OverridePeek : public COverrideMuteFeatureUnit {
    static BYTE Override(COverrideMuteFeatureUnit *u) { return ReadUCharNoFence(&static_cast<OverridePeek *>(u)->m_Override); }
};

// The three known states get a name and their effect on the audio. Any other value is printed as a
// bare number.
std::string StateName(ULONG state)
{
    switch (state) {
    case HEADSET_STATE_PASS: return "0 pass (audio at full scale)";
    case HEADSET_STATE_ATTENUATE: return "1 attenuate (audio at a quarter)";
    case HEADSET_STATE_SILENT: return "2 silent (audio muted)";
    default: return std::to_string(state);
    }
}

// Eight columns with three decimals, so 1.5 s prints as "   1.500 s".
std::string SecondsText(host::Ticks at)
{
    char text[32];
    snprintf(text, sizeof(text), "%8.3f s", double(at) / host::Seconds(1));
    return text;
}

// For example, {true, false, true} becomes "101".
std::string Bits(const std::vector<bool> &bits)
{
    std::string text;
    for (bool bit : bits) {
        text += bit ? '1' : '0';
    }
    return text;
}

} // namespace

// Accepts "milliseconds:bits", for example "1500:0110" for bits 0,1,1,0 at 1500 ms. It refuses a
// missing colon, an empty time, an empty bit list, or more than kHeadsetBitsMax bits.
bool ParseHeadsetStep(const std::string &text, HeadsetStep *step)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() ||
        text.size() - colon - 1 > kHeadsetBitsMax) {
        return false;
    }
    char *end = nullptr;
    std::string ms = text.substr(0, colon);
    long long at = std::strtoll(ms.c_str(), &end, 10);
    // The whole time must be digits strtoll consumes. Negative times and anything over 24 hours
    // (86,400,000 ms) are refused.
    if (*end != '\0' || at < 0 || at > 24LL * 3600 * 1000) {
        return false;
    }
    // The time is stored before the bits are checked, so a step can be partly written when this
    // returns false.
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

void StartWithoutHeadset(Session &session)
{
    if (usbsim::FamilyADevice *chip = session.Device().AsFamilyA()) {
        // Only a family-A chip is given this one-bit sequence; other devices are left as they are.
        chip->SetHeadsetBitSequence({true});
    }
}

HeadsetScript::HeadsetScript(Session &session, std::vector<HeadsetStep> steps) : m_steps(std::move(steps))
{
    // The stable sort keeps steps with equal times in the order given, so AtTime applies them in
    // that order on the same call.
    std::stable_sort(m_steps.begin(), m_steps.end(),
                     [](const HeadsetStep &a, const HeadsetStep &b) { return a.atMilliseconds < b.atMilliseconds; });
    if (m_steps.empty()) {
        return;
    }
    m_chip = session.Device().AsFamilyA();
    const Observation &o = session.Observe();
    // Scripting needs a family-A chip, an observed family-A function and a device object.
    // Otherwise m_chip is cleared so AtTime does nothing, and m_why tells the report why.
    if (!m_chip || o.function.functionClass != AudioFunctionFamilyA || !session.Fdo()) {
        m_why = "the device is not a started family-A chip: nothing was scripted";
        m_chip = nullptr;
        return;
    }
    PADAPTERPOWERMANAGEMENT power = host::portcls::AdapterPowerManagement(session.Fdo());
    PUNKNOWN builder = nullptr;
    // The function is reached through the adapter's power-management object: the builder interface
    // is taken as the family-A function object.
    if (power && NT_SUCCESS(power->QueryInterface(IID_IAudioFunctionBuilder, (PVOID *)&builder))) {
        auto *function = static_cast<CUac1FamilyAFunction *>(
            static_cast<CUsbAudioFunction *>(reinterpret_cast<IAudioFunctionBuilder *>(builder)));
        m_processor = FunctionPeek::Processor(function);
        ITopoEntity *unit = nullptr;
        // Unit 11 is kept only if it answers IMuteOverride. The probe's reference is dropped at
        // once, so m_unit11 holds no reference of its own.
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
    // Without a processor, m_chip stays set, so the steps are still sent to the chip, but no state
    // is ever logged.
    if (!m_processor) {
        m_why = "the device's function has no headset processor (HID poll is off): the bit was scripted but "
                "nothing reads it";
    }
}

host::Ticks HeadsetScript::Span() const
{
    // Runs two seconds past the last step, which the constructor's sort makes the latest. A last
    // step at 3000 ms gives a 5 s span; no steps gives 0.
    return m_steps.empty() ? 0 : host::Milliseconds(m_steps.back().atMilliseconds) + host::Seconds(2);
}

// State and override are logged only when they change, and the first call always logs them. Every
// step whose time has come is then applied, so several due steps share one timestamp.
void HeadsetScript::AtTime(host::Ticks elapsed)
{
    if (!m_chip) {
        return;
    }
    if (m_processor) {
        ULONG state = StatePeek::State(m_processor);
        if (!m_state || *m_state != state) {
            m_state = state;
            m_lines.push_back(SecondsText(elapsed) + "  headset state " + StateName(state));
        }
    }
    if (m_unit11) {
        BYTE value = OverridePeek::Override(m_unit11);
        if (!m_override || *m_override != value) {
            m_override = value;
            m_lines.push_back(SecondsText(elapsed) + "  unit 11's mute override " +
                              std::to_string(value) + (value ? " (line monitor muted)" : " (released)"));
        }
    }
    while (m_next < m_steps.size() && host::Milliseconds(m_steps[m_next].atMilliseconds) <= elapsed) {
        m_chip->SetHeadsetBitSequence(m_steps[m_next].bits);
        m_lines.push_back(SecondsText(elapsed) + "  the chip's headset bit: " +
                          Bits(m_steps[m_next].bits) + " (scripted at " +
                          std::to_string(m_steps[m_next].atMilliseconds) + " ms)");
        m_next++;
    }
}

void HeadsetScript::RunWithoutAudio()
{
    m_withoutAudio = true;
    const host::Ticks start = host::clock::Now();
    // Runs in 10 ms steps from 0 through Span inclusive, so a 5 s span makes 501 calls. Each wait
    // is measured against `start`, so delays do not add up.
    for (host::Ticks elapsed = 0; elapsed <= Span(); elapsed += host::Milliseconds(10)) {
        host::clock::RunFor(start + elapsed - host::clock::Now());
        AtTime(elapsed);
    }
}

void HeadsetScript::CompareAudio(const AudioClip &played, const std::vector<uint8_t> &received)
{
    m_segments.clear();
    m_compared = false;
    const ULONG sampleBytes = played.bits / 8;
    // The audio is compared one millisecond at a time: 48000 Hz gives 48 frames, and with 4-byte
    // frames (16-bit stereo) that is a 192-byte chunk. Float audio, sub-byte samples or a rate
    // below 1000 skip the comparison.
    const ULONG frames = played.rate / 1000;
    if (!m_chip || played.isFloat || sampleBytes == 0 || frames == 0) {
        return;
    }
    m_compared = true;
    const size_t chunk = size_t(frames) * played.BlockAlign();
    // Only whole chunks that both buffers hold are compared. `m_missing` is set when the device
    // got less than the played audio's whole chunks.
    const size_t common = std::min(played.data.size(), received.size()) / chunk * chunk;
    m_missing = received.size() < played.data.size() / chunk * chunk;
    for (size_t start = 0; start < common; start += chunk) {
        bool full = true, quarter = true, silent = true;
        for (size_t at = start; at < start + chunk; at += sampleBytes) {
            const int64_t p = SampleValue(played.data.data() + at, sampleBytes);
            const int64_t r = SampleValue(received.data() + at, sampleBytes);
            full = full && r == p;
            // Every sample of every channel counts. A quarter match needs |4r − p| ≤ 4: for p =
            // 1000 that means r from 249 to 251.
            quarter = quarter && std::llabs(r * 4 - p) <= 4;
            silent = silent && r == 0;
        }
        // Full is checked before silent, so an all-zero played chunk counts as full scale. Silent
        // is checked before quarter, so tiny played values received as zeros count as silent.
        const Level level = full ? Level::Full : silent ? Level::Silent : quarter ? Level::Quarter : Level::Other;
        const ULONGLONG frame = start / played.BlockAlign();
        // Consecutive chunks at the same level merge into one segment, whose end moves forward one
        // chunk each time.
        if (m_segments.empty() || m_segments.back().level != level) {
            m_segments.push_back({level, frame, frame});
        }
        m_segments.back().endFrame = frame + frames;
    }
    // The rate is kept so Describe can turn frame counts into seconds.
    m_rate = played.rate;
}

bool HeadsetScript::LevelsExplained() const
{
    // Levels are explained only when a comparison ran, nothing was missing, at least one segment
    // exists, and no segment is at another level.
    if (!m_compared || m_missing || m_segments.empty()) {
        return false;
    }
    return std::none_of(m_segments.begin(), m_segments.end(),
                        [](const Segment &s) { return s.level == Level::Other; });
}

std::string HeadsetScript::Describe() const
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
            // Indexed by the Level value, in the order full, quarter, silent, other.
            static const char *const names[] = {"at full scale", "at a quarter", "silent", "at another level"};
            // Frames become seconds at the played rate: frame 48000 at 48 kHz prints as "   1.000
            // s".
            text += "    " + SecondsText(host::Ticks(double(segment.startFrame) / m_rate * host::Seconds(1))) +
                    " to" + SecondsText(host::Ticks(double(segment.endFrame) / m_rate * host::Seconds(1))) +
                    "  " + names[int(segment.level)] + "\n";
        }
        if (m_missing) {
            text += "    (the device did not receive all of it)\n";
        }
    }
    // Steps from m_next on were never applied because the run ended before their times.
    if (m_next < m_steps.size()) {
        text += "  " + std::to_string(m_steps.size() - m_next) + " step(s) not reached: the run ended first\n";
    }
    return text;
}

} // namespace usbaudio_sim

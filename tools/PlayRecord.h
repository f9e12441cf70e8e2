//
// PlayRecord.h: the tool's main job on a started device: it plays audio through the render filter
// as the audio engine would and records from the capture filter at the same time, then compares
// what the device received with what was played, and what was recorded with what the device sent.
//
// Pin formats come from the filters' data-range intersection (tools/WavePin.h). The device loops
// its render sink back to its capture source when both run at one rate, so that the recording
// carries the played audio's first channel(s).
//
// Create and use it on the system's test thread while the system runs.
//
#pragma once

#include "tools/AudioClip.h"
#include "tools/StreamComparison.h"
#include "tools/WavePin.h"

#include <host/PortCls.h>
#include <host/Time.h>

#include <ksmedia.h>

#include <functional>
#include <string>
#include <vector>

namespace usbaudio_sim {

class Session;

struct PlayRecordOptions {
    AudioClip play;                       // what to play (its format is the render pin's)
    // What the device should receive, when it is not the played audio itself: the first
    // `deviceChannels` channels of every frame (0: all), `deviceDelayFrames` frames late. The
    // frames still held in the render path's delay when the stream stops are not missing.
    USHORT deviceChannels = 0;
    ULONG deviceDelayFrames = 0;
    std::string deviceNote;               // says so in the report
    bool record = true;
    bool loopback = true;                 // the device loops render back to capture where rates agree
    host::Ticks progressEvery = 0;        // 0: no progress lines
    std::function<void(const std::string &)> progress;
    // Called at each wake-up with the virtual time since RUN (an injected fault).
    std::function<void(host::Ticks)> atTime;
    // The device's clock, this many ppm off nominal. A render stream with a feedback endpoint then
    // plays at the device as an asynchronous sink does: from a FIFO at that clock, asking through
    // its feedback for the rate that keeps the FIFO half full.
    int32_t devicePpm = 0;
};

// The render stream's explicit feedback: what the driver measured and how the device's FIFO fared.
struct FeedbackRun {
    uint8_t endpoint = 0;                    // 0: the render stream has no feedback endpoint
    int32_t devicePpm = 0;
    LONG rateMin = 0, rateMax = 0;           // the driver's measured rate (Hz); 0: never measured
    uint32_t fifoDepth = 0;                  // frames
    int64_t fifoMin = 0, fifoMax = 0;        // the FIFO's level once the device played
    bool played = false;
    uint64_t underruns = 0, overruns = 0;
};

// What one direction did.
struct PinRun {
    OpenedPin pin;
    NTSTATUS status = STATUS_SUCCESS;        // the run's first failure
    ULONGLONG clientFrames = 0;              // render: written and completed; capture: read
    ULONGLONG deviceFrames = 0;              // render: received by the device; capture: sent by it
    host::portcls::PinCounters counters;     // Notify calls, services, underruns
    std::vector<KSAUDIO_POSITION> positions; // the pin's position at each wake-up of the run
    ULONGLONG completedTransfers = 0;
    StreamComparison comparison;
    bool refused = false;                    // capture: the pin did not run (pin.error says why)
};

struct PlayRecordResult {
    bool ran = false;
    std::string deviceNote;                  // what the device should receive, when not the played audio
    ULONGLONG heldInDelay = 0;               // played frames the render path still held at the end
    std::string error;                       // why nothing ran
    bool formatRefused = false;              // the file's format is not on offer
    PinRun render, capture;
    std::vector<uint8_t> recording;
    host::Ticks elapsed = 0;
    bool loopback = false;
    bool loopbackDelayKnown = false;
    int64_t loopbackDelayFrames = 0;         // recording frame k holds played frame k - delay
    bool loopbackChecked = false;
    StreamComparison loopbackComparison;     // the recording, after the delay, against the played audio
    FeedbackRun feedback;
    std::vector<std::string> progressLines;
};

// Plays on a family-D device: a clip of fewer channels goes on the front channels of eight, and
// the device is expected to get the front pair after the render path's delay.
void ForFamilyD(PlayRecordOptions *options);

PlayRecordResult PlayAndRecord(Session &session, const PlayRecordOptions &options);

// Whether everything the summary checks holds.
bool PlayRecordHolds(const PlayRecordResult &r);

// The report's section.
std::string FormatPlayRecord(const PlayRecordResult &r, const std::string &playedName, const std::string &recordName);

} // namespace usbaudio_sim

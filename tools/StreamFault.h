//
// StreamFault.h: one fault injected into the tool's play and record run, and what the render
// stream did about it.
//
//   packet     one OUT packet fails (USBD_STATUS_CRC): the stream recovers
//   stall      one OUT packet fails and the recovery's SET_INTERFACE to alternate setting 0
//              stalls: the port is cycled
//   bandwidth  one OUT packet fails and the bus refuses the bandwidth of the render alternate
//              setting when the recovery selects it again: the port is cycled
//   unplug     the device is unplugged and surprise-removed: the stream stops
//
// The fault goes in at a virtual time after RUN (1 s unless given as KIND@SECONDS).
//
#pragma once

#include <host/Time.h>

#include <ntdef.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usbaudio_sim {

class Session;
struct AudioClip;
struct PlayRecordResult;
struct StreamComparison;

enum class StreamFaultKind { None, Packet, Stall, Bandwidth, Unplug };

struct StreamFault {
    StreamFaultKind kind = StreamFaultKind::None;
    host::Ticks at = host::Seconds(1);
};

// KIND or KIND@SECONDS; false when it is neither.
bool ParseStreamFault(const std::string &text, StreamFault *fault);

// Injects the fault once its time has come (from PlayRecordOptions::atTime), then tells what the
// render stream did.
class StreamFaultInjector {
public:
    StreamFaultInjector(Session &session, const StreamFault &fault);

    void AtTime(host::Ticks elapsed);

    // Whether the stream did what it should: recover from a failed packet, give the port up after
    // a failed recovery, stop when the device is gone. A class 2.0 render stream ignores the status
    // of its packets: it goes on past a failed one, which the device never gets.
    bool Expected() const { return m_expected; }
    // What the device received against what it should have after the stream did so; empty when
    // nothing is amiss. The run's audio came back exactly only when this is empty too.
    const std::string &Shortfall() const { return m_shortfall; }

    // What the device should have received given the fault, in place of the whole input: a class
    // 1.0 stream's device restarts its data when the recovery selects the alternate setting again,
    // so the input from where the stream resumed; a class 2.0 stream's device misses the failed
    // packet's frames. Sets the render comparison to that and notes the frames lost; the loopback
    // check no longer holds. Call after the run, before Describe.
    void Account(PlayRecordResult *result, const AudioClip &played);

    // Lines for the report; call after the run, before the device is removed.
    std::string Describe(const PlayRecordResult &result, const AudioClip &played);

private:
    // Whether the restarted stream, where it first differs from the input it resumed with, holds
    // input from before the fault instead, and for how many frames.
    void FindRepeat(const StreamComparison &comparison, const std::vector<uint8_t> &input, const std::vector<uint8_t> &received,
                    ULONG align, ULONG sampleBytes);

    // Where the restarted stream's first frames lie in the played audio.
    static bool FindInInput(const std::vector<uint8_t> &input, const std::vector<uint8_t> &received, ULONG align,
                            ULONG sampleBytes, ULONGLONG *frame);

    Session &m_session;
    StreamFault m_fault;
    bool m_injected = false;
    bool m_uac2 = false;                  // the render stream is of class 2.0
    uint64_t m_earlierBytes = 0;          // the sink's bytes from before this run's stream
    bool m_accounted = false;             // the fault's loss was found
    ULONGLONG m_firstLost = 0, m_lostFrames = 0, m_resumedFrame = 0;
    ULONGLONG m_repeatAt = 0, m_repeatFrom = 0, m_repeatFrames = 0;   // input from before the fault, replayed
    bool m_expected = false;
    std::string m_shortfall;
    host::Ticks m_injectedAt = 0;
    uint8_t m_endpoint = 0;
};

} // namespace usbaudio_sim

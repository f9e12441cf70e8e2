//
// The device side of isochronous streaming: a device clock that may run some ppm off the host,
// an OUT sink whose FIFO shows whether the host's packet sizing keeps up with that clock, an IN
// source that produces what the clock produces, and a feedback source that reports the clock in
// the format of the bus speed.
//
#pragma once

#include "DeviceDescriptors.h"

#include <deque>

namespace usbsim {

using host::usb::BusTime;

// Audio format the device runs an endpoint with.
struct StreamFormat {
    uint32_t rate = 0;          // nominal sampling rate, Hz
    uint32_t blockAlign = 0;    // bytes per audio frame (all channels)
    uint8_t channels = 0;
    uint8_t subframe = 0;       // bytes per sample
};

// Microframes (125 us, 8 per frame also at full speed) from first to now; the 32-bit frame
// number wraps.
inline uint64_t MicroframesBetween(BusTime first, BusTime now)
{
    return uint64_t(uint32_t(now.frame - first.frame)) * 8 + now.microframe - first.microframe;
}

// Audio frames a clock of rate Hz, ppm off nominal, has produced after the given microframes.
uint64_t FramesAfter(uint32_t rate, int32_t ppm, uint64_t microframes);

// The counter pattern of the simulated streams: byte `index` of a stream of the format whose
// sample k, channel c holds (k * channels + c), little endian, truncated to the sample size.
uint8_t PatternByte(const StreamFormat &format, uint64_t index);
// Bytes index .. index + length - 1 of the pattern (each what PatternByte gives), worked out
// sample by sample rather than byte by byte.
void FillPattern(const StreamFormat &format, uint64_t index, uint8_t *out, size_t length);

// Absolute microframes since bus frame 0.
inline uint64_t MicroframeOf(BusTime when)
{
    return uint64_t(when.frame) * 8 + when.microframe;
}

// A device clock whose offset from nominal follows a schedule of steps at given bus times, or one
// that runs at an exact number of samples per microframe in 16.16, whatever the nominal rate.
class ClockSchedule {
public:
    explicit ClockSchedule(int32_t ppm = 0) : m_steps{{0, ppm}} {}
    static ClockSchedule Exact16_16(uint32_t perMicroframe);

    // From the bus time on (microframes since frame 0), the clock runs ppm off nominal.
    void Step(uint64_t microframe, int32_t ppm);
    int32_t PpmAt(uint64_t microframe) const;
    // Audio frames a clock of nominal rate Hz produces from microframe 0 to `microframe`.
    uint64_t FramesAt(uint32_t rate, uint64_t microframe) const;
    // The rate at a bus time, in Hz times 65536.
    uint64_t Rate16At(uint32_t rate, uint64_t microframe) const;

private:
    struct Entry {
        uint64_t microframe;
        int32_t ppm;
    };
    std::vector<Entry> m_steps;
    uint32_t m_exact = 0;           // samples per microframe in 16.16; 0: nominal and ppm
};

class IsoSink {
public:
    struct Packet {
        BusTime when;
        uint32_t bytes;
    };

    // intervalMicroframes: time one packet covers (8 at full speed, 8 >> (bInterval - 1) at high).
    // The retention chosen with KeepData stays.
    void Start(const StreamFormat &format, uint16_t maxPacket, int32_t ppm, uint32_t intervalMicroframes = 8);
    USBD_STATUS Receive(BusTime when, const uint8_t *data, size_t length);

    // Whether Data and Packets keep what arrives (the default). A long run turns it off: the sink
    // then keeps only its counts and checks.
    void KeepData(bool keep) { m_keep = keep; }
    // A long run that keeps its data: room for about this many bytes is taken at each Start, so
    // that the data does not move as it grows. Kept across Start, as KeepData is.
    void ExpectData(size_t bytes) { m_expected = bytes; }
    // The sink plays as an asynchronous device does from a FIFO of depthMicroseconds of audio at
    // the nominal rate: it begins once the FIFO is half full and then takes frames at the clock's
    // pace; a frame due with the FIFO empty counts an underrun, a packet that does not fit an
    // overrun (its excess is lost). Kept across Start, as KeepData is. The clock must outlive
    // the sink's use of it.
    void PlayFromFifo(uint32_t depthMicroseconds, const ClockSchedule *clock);
    // A rate told to the device after its endpoint started and before its first packet (a chip
    // register written after the selection): the sink plays at it. Once packets arrive, the rate
    // stays until the next Start.
    void SetRate(uint32_t rate);

    const StreamFormat &Format() const { return m_format; }
    const Bytes &Data() const { return m_data; }
    const std::vector<Packet> &Packets() const { return m_packets; }
    uint32_t PartialFrames() const { return m_partialFrames; }
    uint32_t Oversized() const { return m_oversized; }
    uint64_t BytesReceived() const { return m_bytes; }
    // Bytes received before the latest Start: the endpoint's earlier streams.
    uint64_t BytesBeforeStart() const { return m_bytesBeforeStart; }
    uint64_t PacketsReceived() const { return m_packetCount; }
    // Bytes that differed from the counter pattern at their place in the stream, and the first.
    uint64_t PatternMismatches() const { return m_mismatches; }
    uint64_t FirstMismatch() const { return m_firstMismatch; }
    // Packets that did not arrive one interval after the packet before them.
    uint64_t Breaks() const { return m_breaks; }
    // Audio frames waiting in the device's FIFO right after the last packet arrived: what the
    // host has sent minus what the device clock has played since the first packet.
    int64_t FifoFrames() const { return m_fifoAfterLast; }
    int64_t FifoMin() const { return m_fifoMin; }
    int64_t FifoMax() const { return m_fifoMax; }

    // The FIFO of PlayFromFifo: its depth and level in frames (after the last packet), whether the
    // device plays, and its faults since it began to play.
    uint32_t FifoDepth() const { return m_depth; }
    int64_t FifoLevel() const { return m_level; }
    bool Playing() const { return m_playing; }
    uint64_t Underruns() const { return m_underruns; }
    uint64_t Overruns() const { return m_overruns; }
    int64_t LevelMin() const { return m_levelMin; }
    int64_t LevelMax() const { return m_levelMax; }

private:
    StreamFormat m_format;
    uint16_t m_maxPacket = 0;
    int32_t m_ppm = 0;
    uint32_t m_interval = 8;
    bool m_keep = true;
    bool m_started = false;
    BusTime m_first, m_last;
    uint64_t m_framesReceived = 0;
    uint64_t m_bytesBeforeStart = 0;
    uint64_t m_bytes = 0, m_packetCount = 0, m_mismatches = 0, m_firstMismatch = 0, m_breaks = 0;
    int64_t m_fifoAfterLast = 0, m_fifoMin = 0, m_fifoMax = 0;
    uint32_t m_partialFrames = 0, m_oversized = 0;
    uint32_t m_depthMicroseconds = 0;
    const ClockSchedule *m_clock = nullptr;
    uint32_t m_depth = 0;
    int64_t m_level = 0, m_levelMin = 0, m_levelMax = 0;
    bool m_playing = false;
    uint64_t m_playStart = 0, m_consumed = 0, m_underruns = 0, m_overruns = 0;
    Bytes m_data;
    size_t m_expected = 0;
    std::vector<Packet> m_packets;
};

class IsoSource {
public:
    // intervalMicroframes: time one packet covers (8 at full speed, 8 >> (bInterval - 1) at high).
    // The retention chosen with KeepData and the loopback choice stay.
    void Start(const StreamFormat &format, uint16_t maxPacket, uint32_t intervalMicroframes,
               int32_t ppm);
    // The source produces at the clock's pace instead of its fixed ppm (null: the ppm again);
    // kept across Start.
    void FollowClock(const ClockSchedule *clock) { m_clock = clock; }
    // The next packet: the frames the clock produced during the packet's interval (plus any
    // backlog), at most maxPacket bytes. The payload counts samples: sample k of the stream,
    // channel c holds (k * channels + c), little endian, truncated to the sample size. In
    // loopback, the payload is what the looped sink received instead (see Loop). Into `packet`
    // (the room it has is reused).
    void Produce(BusTime when, Bytes &packet);

    // What the device sent (the packets that left it successfully, in order), kept unless
    // KeepData(false); the count is kept either way.
    void KeepData(bool keep) { m_keep = keep; }
    // As IsoSink::ExpectData.
    void ExpectData(size_t bytes) { m_expected = bytes; }
    void Sent(const Bytes &packet);
    const Bytes &Data() const { return m_data; }
    uint64_t BytesSent() const { return m_sent; }

    // Loopback: the source sends the frames a sink received, from a fixed delay on. The sink's
    // frames are kept from the first one looped in (across restarts of either side). The delay
    // is set when both run: the source's next frame then carries the sink frame that lies
    // `marginMs` of frames before the sink's latest one. Each frame carries the sink frame's first
    // channels (the sample's high bytes when the sample sizes differ; silence for channels the
    // sink lacks, and for frames the sink has not received). Rates that differ give silence.
    void SetLoopback(bool on, uint32_t marginMs = 2);
    bool Loopback() const { return m_loopback; }
    void LoopIn(const StreamFormat &sinkFormat, const uint8_t *data, size_t length);
    // Source frame k carries sink frame k - delay (counted from the sink's first looped frame);
    // false until both have run.
    bool LoopbackDelay(int64_t *frames) const
    {
        *frames = m_loopDelay;
        return m_loopDelaySet;
    }

    const StreamFormat &Format() const { return m_format; }
    uint64_t FramesDelivered() const { return m_delivered; }
    // Packets asked for other than one interval after the packet before them.
    uint64_t Breaks() const { return m_breaks; }

private:
    void FillFromLoop(uint8_t *packet, uint64_t firstFrame, uint64_t frames);

    StreamFormat m_format;
    uint16_t m_maxPacket = 0;
    uint32_t m_interval = 8;
    int32_t m_ppm = 0;
    const ClockSchedule *m_clock = nullptr;
    bool m_started = false;
    BusTime m_first, m_last;
    uint64_t m_delivered = 0;
    uint64_t m_breaks = 0;
    bool m_keep = true;
    Bytes m_data;
    size_t m_expected = 0;
    uint64_t m_sent = 0;
    // Loopback line: the sink's frames as received, from frame m_loopBase on.
    struct LoopLine {
        StreamFormat format;                   // the sink's
        std::deque<uint8_t> bytes;
        uint64_t base = 0, frames = 0;         // first frame held, frames received in all
    };
    bool m_loopback = false;
    uint32_t m_loopMarginMs = 2;
    LoopLine m_line;
    bool m_loopDelaySet = false;
    int64_t m_loopDelay = 0;                   // source frame k carries sink frame k - delay
};

class FeedbackSource {
public:
    enum class Encoding {
        Exact,        // the clock's rate, rounded down to the format's resolution
        Coarse,       // as Exact with the lowest coarseBits bits cleared
        Zero,         // "not ready"
        Sequence,     // the values given, in turn, then the last one again
        FifoCorrecting,   // the rate the device wants to be fed: its clock's, plus about 1 Hz per
                          // frame its FIFO lies below half full (minus above), rounded down
    };
    // How a value goes on the wire: the format of the bus speed (10.14 per frame in 3 bytes at
    // full speed, 16.16 per microframe in 4 bytes at high speed), or one of two off-format
    // encodings devices use: 16.16 per frame in 4 bytes at full speed, 10.14 per microframe in 4
    // bytes at high speed.
    enum class Wire { BusSpeed, FullSpeed16_16, HighSpeed10_14 };

    void Configure(Encoding encoding, unsigned coarseBits = 0, std::vector<uint32_t> values = {});
    void SetWire(Wire wire) { m_wire = wire; }
    // Value for the clock of rate Hz (times 65536), in the wire's format; sink: the FIFO the
    // correcting encoding looks at (none: no correction). Into `packet` (the room it has is reused).
    void Produce(Speed speed, uint64_t rate16, const IsoSink *sink, Bytes &packet);
    Bytes Produce(Speed speed, uint32_t rate, int32_t ppm);
    // The rate of a clock `ppm` off `rate` Hz, times 65536.
    static uint64_t Rate16(uint32_t rate, int32_t ppm);
    static uint32_t ExactValue(Speed speed, uint32_t rate, int32_t ppm);
    // The rate (Hz times 65536) in the wire's format, rounded down.
    uint32_t Encode(Speed speed, uint64_t rate16) const;

private:
    Encoding m_encoding = Encoding::Exact;
    Wire m_wire = Wire::BusSpeed;
    unsigned m_coarseBits = 0;
    std::vector<uint32_t> m_values;
    size_t m_next = 0;
};

} // namespace usbsim

/*
 * Models the device end of USB isochronous audio streams against bus time counted in 125 µs
 * microframes: a device clock, a counter test pattern, an OUT sink, an IN source and a feedback
 * encoder. Frame counts are taken as totals since a start point and rounded down once, so rounding
 * does not accumulate across packets. The sink checks each packet against the pattern and keeps an
 * open-loop FIFO estimate. Given a ClockSchedule, it also keeps a played FIFO with underruns and
 * overruns. The source sizes packets from the same kind of totals and fills them with the pattern
 * or with sink frames passed in through LoopIn. FeedbackSource turns a rate in Hz times 65536,
 * optionally corrected by a sink's FIFO level, into feedback bytes.
 */
#include "IsoStreams.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

// The result is divided once, by 1e6 (the ppm scale) times 8000 (microframes per second), in
// 128-bit arithmetic. For example, 48000 Hz at +100 ppm over 8000 microframes gives 48004.8,
// rounded down to 48004.
uint64_t FramesAfter(uint32_t rate, int32_t ppm, uint64_t microframes)
{
    unsigned __int128 product = (unsigned __int128)rate * (uint64_t)(1000000 + int64_t(ppm)) *
                                microframes;
    return uint64_t(product / (unsigned __int128)(1000000ull * 8000ull));
}

// A clock built this way ignores its steps and the nominal rate in FramesAt and Rate16At. A
// perMicroframe of 6 << 16 gives six frames per microframe, which is 48000 per second. A
// perMicroframe of 0 leaves an ordinary 0 ppm clock, because 0 marks the non-exact mode.
ClockSchedule ClockSchedule::Exact16_16(uint32_t perMicroframe)
{
    ClockSchedule clock;
    clock.m_exact = perMicroframe;
    return clock;
}

void ClockSchedule::Step(uint64_t microframe, int32_t ppm)
{
    // Steps at or after the new time are discarded, so the list stays sorted by microframe. The
    // first entry is always kept, so the list never empties.
    while (!m_steps.empty() && m_steps.back().microframe >= microframe && m_steps.size() > 1) {
        m_steps.pop_back();
    }
    // This branch is reached only when the kept first entry lies at or after the new time, for
    // example a step at microframe 0. Its ppm is then replaced instead of a second entry being
    // added.
    if (m_steps.back().microframe >= microframe) {
        m_steps.back().ppm = ppm;
    } else {
        m_steps.push_back({microframe, ppm});
    }
}

// Because entries are sorted, the last one at or before the microframe wins. A time before every
// entry gets the first entry's ppm.
int32_t ClockSchedule::PpmAt(uint64_t microframe) const
{
    int32_t ppm = m_steps.front().ppm;
    for (const Entry &e : m_steps) {
        if (e.microframe <= microframe) {
            ppm = e.ppm;
        }
    }
    return ppm;
}

uint64_t ClockSchedule::FramesAt(uint32_t rate, uint64_t microframe) const
{
    if (m_exact != 0) {
        // In 16.16 fixed point, this keeps the integer part of perMicroframe × microframes.
        return uint64_t((unsigned __int128)m_exact * microframe >> 16);
    }
    // Sum of (1e6 + ppm) x microframes over the segments, then the rate, divided once.
    unsigned __int128 weighted = 0;
    // Each segment runs from its step to the next step or to `microframe`, whichever comes first.
    // For example, 48000 Hz at +1000 ppm over 8000 microframes gives 1001000 × 8000 × 48000 / 8e9
    // = 48048.
    for (size_t i = 0; i < m_steps.size() && m_steps[i].microframe < microframe; i++) {
        uint64_t end = i + 1 < m_steps.size() ? std::min(m_steps[i + 1].microframe, microframe) : microframe;
        weighted += (unsigned __int128)(1000000 + int64_t(m_steps[i].ppm)) * (end - m_steps[i].microframe);
    }
    return uint64_t(weighted * rate / (unsigned __int128)(1000000ull * 8000ull));
}

uint64_t ClockSchedule::Rate16At(uint32_t rate, uint64_t microframe) const
{
    if (m_exact != 0) {
        // 16.16 frames per microframe times 8000 microframes per second is Hz × 65536.
        return uint64_t(m_exact) * 8000;
    }
    // Only the ppm in force at that microframe is used; 48000 Hz at 0 ppm gives 3145728000.
    return uint64_t((unsigned __int128)rate * uint64_t(1000000 + int64_t(PpmAt(microframe))) * 65536 / 1000000);
}

uint8_t PatternByte(const StreamFormat &format, uint64_t index)
{
    if (format.blockAlign == 0 || format.subframe == 0) {
        return 0;
    }
    // The index splits into an audio frame and a byte within it. The sample is frame × channels +
    // within / subframe, and the result is byte within % subframe of that sample, little endian.
    // For 2 channels of 2 bytes, index 6 gives sample 3, byte 0, which is 3; index 7 gives 0.
    uint64_t frame = index / format.blockAlign;
    uint32_t within = uint32_t(index % format.blockAlign);
    uint64_t sample = frame * format.channels + within / format.subframe;
    return uint8_t(sample >> (8 * (within % format.subframe)));
}

void FillPattern(const StreamFormat &format, uint64_t index, uint8_t *out, size_t length)
{
    if (format.blockAlign == 0 || format.subframe == 0) {
        memset(out, 0, length);
        return;
    }
    // Where index falls: its frame, its byte within the frame and within its sample; from there
    // on the sample advances with each whole sample and starts over with each frame.
    uint64_t frame = index / format.blockAlign;
    uint32_t within = uint32_t(index % format.blockAlign);
    uint32_t byte = within % format.subframe;
    uint64_t sample = frame * format.channels + within / format.subframe;
    for (size_t i = 0; i < length; i++) {
        out[i] = uint8_t(sample >> (8 * byte));
        // Each output byte matches PatternByte without a division per byte. The frame end is
        // checked first, so it resets byte and sample even where it also ends a sample.
        if (++within == format.blockAlign) {
            within = 0;
            byte = 0;
            sample = ++frame * format.channels;
        } else if (++byte == format.subframe) {
            byte = 0;
            sample++;
        }
    }
}

void IsoSink::PlayFromFifo(uint32_t depthMicroseconds, const ClockSchedule *clock)
{
    m_depthMicroseconds = depthMicroseconds;
    m_clock = clock;
}

void IsoSink::Start(const StreamFormat &format, uint16_t maxPacket, int32_t ppm, uint32_t intervalMicroframes)
{
    // KeepData, ExpectData and PlayFromFifo settings survive the reset to defaults below, as does
    // the running byte total.
    bool keep = m_keep;
    size_t expected = m_expected;
    uint32_t depthMicroseconds = m_depthMicroseconds;
    const ClockSchedule *clock = m_clock;
    const uint64_t before = m_bytesBeforeStart + m_bytes;
    *this = IsoSink();
    // Each stream's bytes are added, so the total covers all earlier streams.
    m_bytesBeforeStart = before;
    m_keep = keep;
    m_expected = expected;
    if (m_keep) {
        m_data.reserve(m_expected);
    }
    m_depthMicroseconds = depthMicroseconds;
    m_clock = clock;
    // The FIFO depth is in frames at the nominal rate; 48000 Hz and 10000 µs give 480.
    m_depth = uint32_t(uint64_t(format.rate) * depthMicroseconds / 1000000);
    m_format = format;
    m_maxPacket = maxPacket;
    m_ppm = ppm;
    m_interval = intervalMicroframes ? intervalMicroframes : 8;
}

void IsoSink::SetRate(uint32_t rate)
{
    // Once packets have arrived, the call is ignored and rate and depth stay as they are.
    if (m_started) {
        return;
    }
    m_format.rate = rate;
    m_depth = uint32_t(uint64_t(rate) * m_depthMicroseconds / 1000000);
}

USBD_STATUS IsoSink::Receive(BusTime when, const uint8_t *data, size_t length)
{
    // An oversized packet is refused before any other state changes. It adds no packet, no data
    // and no timing reference.
    if (length > m_maxPacket) {
        m_oversized++;
        return USBD_STATUS_BABBLE_DETECTED;
    }
    if (!m_started) {
        m_started = true;
        m_first = when;
    } else if (MicroframesBetween(m_last, when) != m_interval) {
        m_breaks++;
    }
    m_last = when;
    m_packetCount++;
    if (m_keep) {
        m_packets.push_back({when, uint32_t(length)});
        m_data.insert(m_data.end(), data, data + length);
    }
    // Against the pattern a block at a time: the first differing byte is looked for only until
    // one was found.
    uint8_t expected[512];
    for (size_t done = 0; done < length;) {
        const size_t block = std::min(length - done, sizeof(expected));
        // Expected bytes continue from the byte offset since Start, so packets need not end on
        // frame boundaries.
        FillPattern(m_format, m_bytes + done, expected, block);
        const uint8_t *got = data + done;
        size_t differing = 0;
        for (size_t i = 0; i < block; i++) {
            differing += got[i] != expected[i];
        }
        // std::mismatch is run only on the block that holds the stream's first differing byte.
        if (differing != 0 && m_mismatches == 0) {
            m_firstMismatch = m_bytes + done + size_t(std::mismatch(got, got + block, expected).first - got);
        }
        m_mismatches += differing;
        done += block;
    }
    m_bytes += length;
    if (m_format.blockAlign != 0) {
        if (length % m_format.blockAlign != 0) {
            m_partialFrames++;
        }
        m_framesReceived = m_bytes / m_format.blockAlign;
    }

    if (m_clock != nullptr && m_depth != 0 && m_format.blockAlign != 0) {
        const uint64_t now = MicroframeOf(when);
        if (m_playing) {
            // This is the frames the clock produced since play began, minus those already taken.
            uint64_t due = m_clock->FramesAt(m_format.rate, now) - m_playStart - m_consumed;
            // An underrun empties the FIFO. The missing frames still count as consumed, so later
            // packets are not charged for them.
            if (int64_t(due) > m_level) {
                m_underruns++;
                m_level = 0;
            } else {
                m_level -= int64_t(due);
            }
            m_consumed += due;
        }
        int64_t frames = int64_t(length / m_format.blockAlign);
        // Frames that do not fit are lost. With depth 480, level 470 and a 48-frame packet, this
        // counts an overrun and sets the level to 480.
        if (m_level + frames > int64_t(m_depth)) {
            m_overruns++;
            m_level = m_depth;
        } else {
            m_level += frames;
        }
        // Play begins at half depth, timed from this packet, so with depth 480 and 48-frame
        // packets the fifth packet starts it. Min and max restart at that point.
        if (!m_playing && m_level >= int64_t(m_depth / 2)) {
            m_playing = true;
            m_playStart = m_clock->FramesAt(m_format.rate, now);
            m_consumed = 0;
            m_levelMin = m_levelMax = m_level;
        }
        m_levelMin = std::min(m_levelMin, m_level);
        m_levelMax = std::max(m_levelMax, m_level);
    }

    // On the first packet nothing has played yet, so the estimate is that packet's own frames.
    int64_t played = int64_t(FramesAfter(m_format.rate, m_ppm, MicroframesBetween(m_first, when)));
    m_fifoAfterLast = int64_t(m_framesReceived) - played;
    if (m_packetCount == 1) {
        m_fifoMin = m_fifoMax = m_fifoAfterLast;
    }
    m_fifoMin = std::min(m_fifoMin, m_fifoAfterLast);
    m_fifoMax = std::max(m_fifoMax, m_fifoAfterLast);
    return USBD_STATUS_SUCCESS;
}

// Retention, the loopback settings, the followed clock and the loop line survive the reset. The
// loop delay is cleared, so it is set again against the restarted frame count.
void IsoSource::Start(const StreamFormat &format, uint16_t maxPacket,
                      uint32_t intervalMicroframes, int32_t ppm)
{
    bool keep = m_keep, loopback = m_loopback;
    size_t expected = m_expected;
    uint32_t margin = m_loopMarginMs;
    LoopLine line = std::move(m_line);
    const ClockSchedule *clock = m_clock;
    *this = IsoSource();
    m_clock = clock;
    m_keep = keep;
    m_expected = expected;
    if (m_keep) {
        m_data.reserve(m_expected);
    }
    m_loopback = loopback;
    m_loopMarginMs = margin;
    m_line = std::move(line);
    m_format = format;
    m_maxPacket = maxPacket;
    m_interval = intervalMicroframes ? intervalMicroframes : 8;
    m_ppm = ppm;
}

void IsoSource::Produce(BusTime when, Bytes &packet)
{
    packet.clear();
    if (!m_started) {
        m_started = true;
        m_first = when;
    } else if (MicroframesBetween(m_last, when) != m_interval) {
        m_breaks++;
    }
    m_last = when;
    if (m_format.blockAlign == 0) {
        return;
    }
    // The target is the total produced up to the end of this packet's interval, counted from the
    // first packet. At 44100 Hz and 0 ppm with an interval of 8, the totals are 44, 88, … 396,
    // 441, so packets carry 44 frames and every tenth carries 45.
    uint64_t produced = m_clock != nullptr
                            ? m_clock->FramesAt(m_format.rate, MicroframeOf(when) + m_interval) -
                                  m_clock->FramesAt(m_format.rate, MicroframeOf(m_first))
                            : FramesAfter(m_format.rate, m_ppm, MicroframesBetween(m_first, when) + m_interval);
    // Frames owed but not sent stay as backlog; the count is never negative.
    uint64_t frames = produced > m_delivered ? produced - m_delivered : 0;
    frames = std::min<uint64_t>(frames, m_maxPacket / m_format.blockAlign);

    packet.resize(frames * m_format.blockAlign);
    if (m_loopback) {
        if (!m_loopDelaySet && m_line.frames != 0) {
            // The sink runs already: the next frame carries the sink frame `margin` before its latest.
            m_loopDelaySet = true;
            // This delay makes source frame `delivered` carry sink frame frames − margin. For
            // example, 2 ms at 48000 Hz is 96 frames, so with 1000 sink frames received it carries
            // sink frame 904.
            m_loopDelay = int64_t(m_delivered) - int64_t(m_line.frames) +
                          int64_t(uint64_t(m_format.rate) * m_loopMarginMs / 1000);
        }
        FillFromLoop(packet.data(), m_delivered, frames);
    } else {
        FillPattern(m_format, m_delivered * m_format.blockAlign, packet.data(), packet.size());
    }
    m_delivered += frames;
}

void IsoSource::Sent(const Bytes &packet)
{
    // BytesSent counts only packets passed here, not what Produce built.
    m_sent += packet.size();
    if (m_keep) {
        m_data.insert(m_data.end(), packet.begin(), packet.end());
    }
}

void IsoSource::SetLoopback(bool on, uint32_t marginMs)
{
    m_loopback = on;
    m_loopMarginMs = marginMs;
    // Any call discards the looped frames and the delay, even when turning loopback on again.
    m_line = LoopLine();
    m_loopDelaySet = false;
}

void IsoSource::LoopIn(const StreamFormat &sinkFormat, const uint8_t *data, size_t length)
{
    if (!m_loopback || sinkFormat.blockAlign == 0) {
        return;
    }
    if (m_line.frames == 0) {
        m_line.format = sinkFormat;
    } else if (sinkFormat.rate != m_line.format.rate || sinkFormat.blockAlign != m_line.format.blockAlign) {
        return;  // the sink restarted in another format: nothing of it is looped
    }
    // Trailing bytes that do not make a whole frame are dropped.
    size_t frames = length / sinkFormat.blockAlign;
    m_line.bytes.insert(m_line.bytes.end(), data, data + frames * sinkFormat.blockAlign);
    m_line.frames += frames;
    if (m_started && !m_loopDelaySet) {
        // The source runs already: the sink's first frame goes out `margin` frames from now.
        m_loopDelaySet = true;
        // This delay puts sink frame 0 at source frame delivered + margin frames.
        m_loopDelay = int64_t(m_delivered) + int64_t(uint64_t(m_format.rate) * m_loopMarginMs / 1000);
    }
}

void IsoSource::FillFromLoop(uint8_t *packet, uint64_t firstFrame, uint64_t frames)
{
    const uint32_t align = m_format.blockAlign;
    const StreamFormat &in = m_line.format;
    // An empty line has a zero format, so it gives silence.
    bool sameRate = in.rate == m_format.rate && in.blockAlign != 0;
    for (uint64_t f = 0; f < frames; f++) {
        int64_t sinkFrame = int64_t(firstFrame + f) - m_loopDelay;
        uint8_t *out = packet + f * align;
        // Each frame starts silent, which leaves skipped frames, missing channels and unfilled low
        // bytes at zero.
        memset(out, 0, align);
        if (!m_loopDelaySet || !sameRate || sinkFrame < int64_t(m_line.base) || sinkFrame >= int64_t(m_line.frames)) {
            continue;
        }
        // This is the byte offset within the held bytes, which begin at frame base.
        size_t at = size_t(uint64_t(sinkFrame) - m_line.base) * in.blockAlign;
        for (uint8_t c = 0; c < m_format.channels && c < in.channels; c++) {
            for (uint8_t b = 0; b < m_format.subframe; b++) {
                // Byte b of the source sample is byte b + (in - out) of the sink sample: its high bytes.
                int source = int(b) + int(in.subframe) - int(m_format.subframe);
                // A 2-byte sink sample going into a 4-byte source sample fills bytes 2 and 3. A
                // 3-byte sink sample going into 2 bytes keeps sink bytes 1 and 2.
                if (source >= 0) {
                    out[size_t(c) * m_format.subframe + b] = m_line.bytes[at + size_t(c) * in.subframe + size_t(source)];
                }
            }
        }
    }
    // Frames before the next one to send are not needed again.
    int64_t next = int64_t(firstFrame + frames) - m_loopDelay;
    if (m_loopDelaySet && sameRate && next > int64_t(m_line.base)) {
        // The drop is bounded by the frames held, so a delay pointing past the received frames
        // only empties the line.
        uint64_t drop = std::min<uint64_t>(uint64_t(next) - m_line.base, m_line.frames - m_line.base);
        m_line.bytes.erase(m_line.bytes.begin(), m_line.bytes.begin() + drop * in.blockAlign);
        m_line.base += drop;
    }
}

void FeedbackSource::Configure(Encoding encoding, unsigned coarseBits,
                               std::vector<uint32_t> values)
{
    m_encoding = encoding;
    m_coarseBits = coarseBits;
    m_values = std::move(values);
    // Configuring again restarts a Sequence at its first value.
    m_next = 0;
}

uint32_t FeedbackSource::ExactValue(Speed speed, uint32_t rate, int32_t ppm)
{
    // rate × (1 + ppm) per frame in 10.14, or per microframe in 16.16.
    unsigned __int128 scaled = (unsigned __int128)rate * (uint64_t)(1000000 + int64_t(ppm));
    // At 48000 Hz and 0 ppm, full speed gives 48 × 16384 = 786432 and high speed gives 6 × 65536 =
    // 393216.
    if (speed == Speed::Full) {
        return uint32_t(scaled * 16384 / (1000000ull * 1000ull));
    }
    return uint32_t(scaled * 65536 / (1000000ull * 8000ull));
}

uint32_t FeedbackSource::Encode(Speed speed, uint64_t rate16) const
{
    // Starting from Hz × 65536, 16.16 per frame divides by 1000, and 10.14 per microframe divides
    // by 8000 and then by 4. At 48000 Hz these give 3145728 and 98304.
    switch (m_wire) {
    case Wire::FullSpeed16_16:
        return uint32_t(rate16 / 1000);
    case Wire::HighSpeed10_14:
        return uint32_t(rate16 / (4 * 8000));
    case Wire::BusSpeed:
        break;
    }
    // Full-speed 10.14 per frame is /1000/4 and high-speed 16.16 per microframe is /8000. At 48000
    // Hz these give 786432 and 393216.
    return speed == Speed::Full ? uint32_t(rate16 / 4000) : uint32_t(rate16 / 8000);
}

uint64_t FeedbackSource::Rate16(uint32_t rate, int32_t ppm)
{
    return uint64_t((unsigned __int128)rate * uint64_t(1000000 + int64_t(ppm)) * 65536 / 1000000);
}

Bytes FeedbackSource::Produce(Speed speed, uint32_t rate, int32_t ppm)
{
    Bytes packet;
    Produce(speed, Rate16(rate, ppm), nullptr, packet);
    return packet;
}

void FeedbackSource::Produce(Speed speed, uint64_t rate16, const IsoSink *sink, Bytes &packet)
{
    uint32_t value = 0;
    switch (m_encoding) {
    case Encoding::Exact:
        value = Encode(speed, rate16);
        break;
    case Encoding::Coarse:
        // With coarseBits 4, 786437 becomes 786432.
        value = Encode(speed, rate16) & ~((1u << m_coarseBits) - 1);
        break;
    case Encoding::Zero:
        value = 0;
        break;
    case Encoding::Sequence:
        if (!m_values.empty()) {
            // The index stops at the last value while m_next keeps counting.
            value = m_values[std::min(m_next, m_values.size() - 1)];
            m_next++;
        }
        break;
    case Encoding::FifoCorrecting: {
        int64_t correction = 0;
        if (sink != nullptr && sink->FifoDepth() != 0) {
            // 65536 per frame is 1 Hz in these units, so depth 480 with level 200 adds 40 Hz. A
            // negative total is clamped to 0.
            correction = (int64_t(sink->FifoDepth() / 2) - sink->FifoLevel()) * 65536;
        }
        int64_t wanted = int64_t(rate16) + correction;
        value = Encode(speed, uint64_t(std::max<int64_t>(wanted, 0)));
        break;
    }
    }
    // Only bus-speed full speed uses 3 bytes. The value is written least significant byte first.
    size_t bytes = (m_wire == Wire::BusSpeed && speed == Speed::Full) ? 3 : 4;
    packet.clear();
    for (size_t i = 0; i < bytes; i++) {
        packet.push_back(uint8_t(value >> (8 * i)));
    }
}

} // namespace usbsim

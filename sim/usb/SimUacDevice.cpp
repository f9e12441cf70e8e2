/*
 * Simulates a USB Audio Class 1 or 2 device from its descriptors. The constructor parses
 * configuration 0 into interfaces, endpoints, terminals, feature and selector controls and clocks,
 * and snapshots the controls for PortReset. A control transfer goes Control, then Answer (fault
 * rules, trimming, logging), then Dispatch (OnControl, vendor replies, then the standard, class or
 * vendor handlers), and request actions run afterwards. Status and bulk IN data wait in queues
 * until TakeInData drains them. Isochronous packets pass through per-endpoint sinks, sources and
 * feedback producers, with injectable faults. Shared state sits behind one recursive mutex, so
 * locked methods may call each other.
 */
#include "SimUacDevice.h"

#include <algorithm>
#include <stdexcept>

namespace usbsim {

namespace {

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

uint32_t Le(const uint8_t *p, size_t n)
{
    // Reads n bytes little-endian: {0x80, 0xBB, 0x00} with n = 3 gives 48000.
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v |= uint32_t(p[i]) << (8 * i);
    }
    return v;
}

void PutLe(Bytes &b, uint32_t v, size_t n)
{
    // Appends the n low bytes of v, low byte first; n = 2 with v = -10 appends F6 FF.
    for (size_t i = 0; i < n; i++) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
}

int32_t Decode(const Bytes &data, uint8_t width, bool isSigned)
{
    uint32_t raw = Le(data.data(), width);
    // Sign-extends from the top bit of the used width: width 2, raw 0xFFF6 becomes -10. Width 4 is
    // skipped because it is already full and 1u << 32 would be undefined.
    if (isSigned && width < 4 && (raw & (1u << (8 * width - 1)))) {
        raw |= ~((1u << (8 * width)) - 1);
    }
    return int32_t(raw);
}

} // namespace

bool ControlMatch::Matches(const SetupPacket &s) const
{
    // An unset field is a wildcard, so a default match accepts every request.
    return (!bmRequestType || *bmRequestType == s.bmRequestType) &&
           (!bRequest || *bRequest == s.bRequest) && (!wValue || *wValue == s.wValue) &&
           (!wIndex || *wIndex == s.wIndex);
}

SimUacDevice::SimUacDevice(DeviceDescriptors descriptors, DevicePolicy policy)
    : m_descriptors(std::move(descriptors)), m_policy(policy)
{
    // A device descriptor is exactly 18 bytes; parsing and enumeration index into it and into
    // configuration 0.
    if (m_descriptors.device.size() != 18 || m_descriptors.configurations.empty()) {
        throw std::invalid_argument("a device needs a device descriptor and a configuration");
    }
    ParseConfiguration();
    // PortReset restores controls from this snapshot, and AddCell keeps it in step.
    m_powerOnCells = m_cells;
}

const Bytes &SimUacDevice::ConfigurationDescriptor(uint8_t index) const
{
    // at() throws std::out_of_range for an index past the configurations.
    return m_descriptors.configurations.at(index);
}

//
// Reading the device's own descriptors.
//

void SimUacDevice::ParseConfiguration()
{
    const Bytes &c = m_descriptors.configurations[0];
    // Parsing stops at wTotalLength (bytes 2 and 3) or at the buffer end, whichever is smaller.
    size_t end = std::min<size_t>(c.size(), c.size() >= 4 ? Le(&c[2], 2) : 0);
    bool haveAc = false;
    bool inAc = false, inAs = false, asVersion2 = false;
    uint8_t ifNumber = 0, ifAlt = 0;
    StreamingAlternate *alt = nullptr;

    // Starts after the configuration descriptor itself, using its own length; a buffer under 9
    // bytes starts at end, so nothing is parsed.
    for (size_t p = c.size() >= 9 ? c[0] : end; p + 2 <= end; p += c[p]) {
        const uint8_t len = c[p], type = c[p + 1];
        // A length under 2 would never advance, and one past the end would read outside the
        // buffer, so either one ends the walk.
        if (len < 2 || p + len > end) {
            break;
        }
        const uint8_t *d = &c[p];

        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 9) {
            ifNumber = d[2];
            ifAlt = d[3];
            // Every (interface, alternate) pair is recorded so SET_INTERFACE can reject unknown
            // pairs. emplace keeps the first entry, so each interface starts at alternate 0.
            m_interfaceAlternates.emplace_back(ifNumber, ifAlt);
            m_currentAlternate.emplace(ifNumber, 0);
            bool audio = d[5] == 1;
            inAc = false;
            // Class 1 is audio; subclass 2 is streaming and subclass 1 control, and protocol 0x20
            // marks the 2.0 layouts.
            inAs = audio && d[6] == 2;
            asVersion2 = d[7] == 0x20;
            alt = nullptr;
            // The first control interface fixes the control interface number and the version. Only
            // its alternate 0 collects unit and terminal descriptors, and other control interfaces
            // are ignored.
            if (audio && d[6] == 1 && (!haveAc || ifNumber == m_acInterface)) {
                inAc = ifAlt == 0;
                if (!haveAc) {
                    haveAc = true;
                    m_acInterface = ifNumber;
                    m_version = d[7] == 0x20 ? UacVersion::V2 : UacVersion::V1;
                }
            }
            continue;
        }
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7) {
            EndpointInfo ep;
            ep.address = d[2];
            ep.attributes = d[3];
            ep.maxPacket = uint16_t(Le(d + 4, 2));
            ep.interval = d[6];
            ep.interfaceNumber = ifNumber;
            ep.alternate = ifAlt;
            ep.audioStreaming = inAs;
            ep.synchAddress = len >= 9 ? d[8] : 0;
            m_endpoints.push_back(ep);
            // bmAttributes bits 0 and 1 give the transfer type (3 interrupt, 2 bulk). Only the
            // first IN endpoint of each type in the control interface is used.
            if (inAc && (ep.attributes & 3) == 3 && ep.IsIn() && m_statusEndpoint == 0) {
                m_statusEndpoint = ep.address;
            }
            if (inAc && (ep.attributes & 3) == 2 && ep.IsIn() && m_bulkEndpoint == 0) {
                m_bulkEndpoint = ep.address;
            }
            continue;
        }
        if (type == kCsEndpoint && len >= 4 && !m_endpoints.empty()) {
            // A class-specific endpoint descriptor describes the endpoint just before it, so its
            // attributes byte goes onto the last endpoint parsed.
            m_endpoints.back().csAttributes = d[3];
            continue;
        }
        if (type != kCsInterface || len < 3) {
            continue;
        }

        const uint8_t subtype = d[2];
        if (inAc) {
            const bool v2 = m_version == UacVersion::V2;
            if (subtype == 0x02 && len >= (v2 ? 17 : 12)) {
                TerminalCell t;
                t.id = d[3];
                t.input = true;
                t.type = uint16_t(Le(d + 4, 2));
                // The channel count sits one byte later in version 2 terminals.
                t.channels = v2 ? d[8] : d[7];
                // Bit 0x04 of the terminal's controls byte enables connector requests; version 1
                // terminals never have it.
                t.connectorControl = v2 && (d[14] & 0x04);
                m_terminals[t.id] = t;
                m_entities[t.id] = {EntityKind::InputTerminal, 0};
            } else if (subtype == 0x03 && len >= (v2 ? 12 : 9)) {
                TerminalCell t;
                t.id = d[3];
                t.type = uint16_t(Le(d + 4, 2));
                t.channels = 2;
                t.connectorControl = v2 && (d[9] & 0x04);
                m_terminals[t.id] = t;
                m_entities[t.id] = {EntityKind::OutputTerminal, 1};
            } else if (subtype == 0x04 && len >= 5) {
                m_entities[d[3]] = {EntityKind::Mixer, d[4]};
            } else if (subtype == 0x05 && len >= 5) {
                m_entities[d[3]] = {EntityKind::Selector, d[4]};
                ControlCell cell;
                // The selector ranges over its input pins (byte 4), at least 1, and starts on pin
                // 1. It is stored at selector 0 for version 1 and 1 for version 2, the keys
                // Uac1Class and Uac2Class read.
                cell.Range(1, std::max<int>(1, d[4]), 1).Cur(1);
                m_cells[{d[3], uint8_t(v2 ? 1 : 0), 0}] = cell;
            } else if (subtype == 0x06 && !v2 && len >= 7 && d[5] != 0) {
                m_entities[d[3]] = {EntityKind::Feature, 1};
                // Byte 5 is the size of each channel's controls field, and entry 0 is the master
                // channel. Example: length 13, size 2 gives 3 entries (master and 2 channels).
                size_t entries = (len - 7) / d[5];
                for (size_t i = 0; i < entries; i++) {
                    // Fields longer than 4 bytes are read only in their low 4 bytes.
                    AddFeatureControls(d[3], uint8_t(i), Le(d + 6 + i * d[5], std::min<size_t>(d[5], 4)), false);
                }
            } else if (subtype == 0x06 && v2 && len >= 6) {
                m_entities[d[3]] = {EntityKind::Feature, 1};
                // Version 2 uses 4 bytes per channel from byte 5, and the trailing string index is
                // excluded: a stereo unit of 18 bytes gives (18 - 6) / 4 = 3 entries.
                size_t entries = (len - 6) / 4;
                for (size_t i = 0; i < entries; i++) {
                    AddFeatureControls(d[3], uint8_t(i), Le(d + 5 + i * 4, 4), true);
                }
            } else if (subtype == 0x0A && v2 && len >= 6) {
                m_entities[d[3]] = {EntityKind::Clock, 0};
                ClockCell clock;
                // Every clock starts with 48000 as its only rate; tests may change the list
                // through Clock().
                clock.rates = {48000};
                clock.cur = 48000;
                // Writable only when both bits of the frequency control field (byte 5) are set.
                clock.programmable = (d[5] & 0x03) == 0x03;
                m_clocks[d[3]] = clock;
            } else if (subtype != 0x01 && len >= 4) {
                m_entities[d[3]] = {EntityKind::Other, 0};
            }
            continue;
        }

        if (inAs) {
            if (subtype == 0x01) {
                // Each general descriptor opens a new streaming alternate, and following format
                // descriptors fill it through alt.
                m_alternates.push_back({});
                alt = &m_alternates.back();
                alt->interfaceNumber = ifNumber;
                alt->alternate = ifAlt;
                if (asVersion2 && len >= 16) {
                    alt->terminalLink = d[3];
                    alt->formatType = d[5];
                    // Version 2 keeps the format type, format bitmap and channel count in the
                    // general descriptor; version 1 keeps only the format tag there.
                    alt->formats = Le(d + 6, 4);
                    alt->channels = d[10];
                } else if (!asVersion2 && len >= 7) {
                    alt->terminalLink = d[3];
                    alt->formats = Le(d + 5, 2);
                }
            } else if (subtype == 0x02 && alt != nullptr && len >= 4) {
                alt->formatType = d[3];
                if (asVersion2 && len >= 6) {
                    alt->subframe = d[4];
                    alt->bits = d[5];
                } else if (!asVersion2 && d[3] != 2 && len >= 8) {
                    alt->channels = d[4];
                    alt->subframe = d[5];
                    alt->bits = d[6];
                    uint8_t n = d[7];
                    // A rate count of 0 means continuous, given as a lower and an upper bound, so
                    // two rates are read.
                    alt->continuous = n == 0;
                    size_t count = n == 0 ? 2 : n;
                    // Each rate takes 3 bytes from byte 8, and reading stops at the descriptor's
                    // length: two rates need a length of at least 14.
                    for (size_t i = 0; i < count && 8 + 3 * i + 3 <= len; i++) {
                        alt->rates.push_back(Le(d + 8 + 3 * i, 3));
                    }
                }
            }
        }
    }

    // Terminals start with their descriptor's type selected and every channel connected.
    for (auto &[id, t] : m_terminals) {
        t.types = {t.type};
        t.activeType = t.type;
        // One bit per channel: 2 channels give 0b11. A count of 32 or more uses all bits, because
        // a 32-bit shift would be undefined.
        t.connected[t.type] = t.channels >= 32 ? 0xFFFFFFFF : (1u << t.channels) - 1;
    }
}

void SimUacDevice::AddFeatureControls(uint8_t unit, uint8_t channel, uint32_t controls,
                                      bool version2)
{
    for (uint8_t selector = 1; selector <= 16; selector++) {
        bool readable, writable;
        if (version2) {
            // Version 2 gives each control 2 bits, readable then writable: controls 0x0000000F
            // make selectors 1 and 2 both readable and writable.
            readable = controls & (1u << (2 * (selector - 1)));
            writable = controls & (2u << (2 * (selector - 1)));
        } else {
            // Version 1 has one bit per control for the first 10 selectors, and a set bit makes a
            // control both readable and writable.
            readable = writable = selector <= 10 && (controls & (1u << (selector - 1)));
        }
        // The graphic equalizer control never gets a cell.
        if ((readable || writable) && selector != USB_AUDIO_FU_GRAPHIC_EQUALIZER_CONTROL) {
            DefaultCell(unit, selector, channel, readable, writable);
        }
    }
}

void SimUacDevice::DefaultCell(uint8_t entity, uint8_t selector, uint8_t channel, bool readable,
                               bool writable)
{
    ControlCell cell;
    cell.readable = readable;
    cell.writable = writable;
    switch (selector) {
    case 2:   // volume: -60..0 dB in 1/256 dB, at -10 dB
        cell.width = 2;
        cell.isSigned = true;
        cell.Range(-60 * 256, 0, 1).Cur(-10 * 256);
        break;
    case 3: case 4: case 5:   // tone: -12..+12 dB in 1/4 dB steps of 1 dB
        cell.isSigned = true;
        cell.Range(-48, 48, 4).Cur(0);
        break;
    case 8:   // delay
        cell.width = 2;
        cell.Range(0, 0x7FFF, 1).Cur(0);
        break;
    case 11: case 12:   // input gain, input gain pad: 0..+20 dB in 1/256 dB steps of 1 dB
        cell.width = 2;
        cell.isSigned = true;
        cell.Range(0, 20 * 256, 256).Cur(0);
        break;
    default:  // on/off controls
        cell.Range(0, 1, 1).Cur(0);
        break;
    }
    // A later call for the same entity, selector and channel replaces the earlier cell.
    m_cells[{entity, selector, channel}] = cell;
}

//
// State access.
//

bool SimUacDevice::HasCell(uint8_t entity, uint8_t selector, uint8_t channel) const
{
    return m_cells.count({entity, selector, channel}) != 0;
}

ControlCell &SimUacDevice::Cell(uint8_t entity, uint8_t selector, uint8_t channel)
{
    // at() throws std::out_of_range when no such cell exists; HasCell checks first.
    return m_cells.at({entity, selector, channel});
}

ControlCell &SimUacDevice::AddCell(uint8_t entity, uint8_t selector, uint8_t channel,
                                   ControlCell cell)
{
    // Writing the power-on snapshot too keeps the added cell and its starting value across
    // PortReset.
    m_powerOnCells[{entity, selector, channel}] = cell;
    return m_cells[{entity, selector, channel}] = cell;
}

ClockCell &SimUacDevice::Clock(uint8_t id)
{
    return m_clocks.at(id);
}

TerminalCell &SimUacDevice::Terminal(uint8_t id)
{
    return m_terminals.at(id);
}

uint8_t SimUacDevice::CurrentAlternate(uint8_t interfaceNumber) const
{
    auto it = m_currentAlternate.find(interfaceNumber);
    // An interface with no known alternate reports 0.
    return it == m_currentAlternate.end() ? 0 : it->second;
}

void SimUacDevice::SetValidAlternates(uint8_t interfaceNumber, uint32_t rate, uint32_t bitmap)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Overrides the valid-alternates bitmap that Uac2Class reports for this interface while its
    // clock runs at rate.
    m_validAlternates[interfaceNumber][rate] = bitmap;
}

void SimUacDevice::SetVendorReply(const ControlMatch &match, Bytes reply)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Replies are appended, and Dispatch uses the first match, so an earlier registration wins
    // over a later one.
    m_vendorReplies.emplace_back(match, std::move(reply));
}

const SimUacDevice::Entity *SimUacDevice::FindEntity(uint8_t id) const
{
    auto it = m_entities.find(id);
    return it == m_entities.end() ? nullptr : &it->second;
}

const EndpointInfo *SimUacDevice::FindEndpoint(uint8_t address) const
{
    // The endpoint of that address in the interface's current alternate setting.
    for (const EndpointInfo &ep : m_endpoints) {
        // One address may appear in several alternates, so the match must belong to the
        // interface's current alternate; otherwise there is no endpoint.
        if (ep.address == address && CurrentAlternate(ep.interfaceNumber) == ep.alternate) {
            return &ep;
        }
    }
    return nullptr;
}

const StreamingAlternate *SimUacDevice::FindAlternate(uint8_t interfaceNumber, uint8_t alt) const
{
    for (const StreamingAlternate &a : m_alternates) {
        if (a.interfaceNumber == interfaceNumber && a.alternate == alt) {
            return &a;
        }
    }
    return nullptr;
}

bool SimUacDevice::IsStreamingInterface(uint8_t number) const
{
    return std::any_of(m_alternates.begin(), m_alternates.end(),
                       [number](const StreamingAlternate &a) { return a.interfaceNumber == number; });
}

//
// Status interrupts.
//

// A change of the IN data the endpoints hold, made under the lock; the bus hears of it after.
void SimUacDevice::ChangeInData(const std::function<void()> &change)
{
    // The listener is copied under the lock and called after it is released, so bus code doesn't
    // run while this call holds the device lock.
    std::function<void()> listener;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        change();
        listener = m_inDataListener;
    }
    if (listener) {
        listener();
    }
}

void SimUacDevice::PostStatus(Bytes message)
{
    ChangeInData([&] { m_status.push_back(std::move(message)); });
}

void SimUacDevice::StallStatus()
{
    // An empty entry makes the next status poll stall instead of returning data.
    ChangeInData([&] { m_status.push_back(std::nullopt); });
}

void SimUacDevice::FloodStatus(std::optional<Bytes> message)
{
    // While set, this message answers every status poll once the queue is empty; nullopt ends the
    // flood.
    ChangeInData([&] { m_statusFlood = std::move(message); });
}

size_t SimUacDevice::StatusPolls() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_statusPolls;
}

void SimUacDevice::PostBulkIn(Bytes data)
{
    ChangeInData([&] { m_bulkIn.push_back(std::move(data)); });
}

size_t SimUacDevice::BulkPolls() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_bulkPolls;
}

bool SimUacDevice::HasInData(uint8_t ep) const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // m_bulkEndpoint is 0 when there is no bulk endpoint, so endpoint 0 never matches it.
    if (ep != 0 && ep == m_bulkEndpoint) {
        return !m_bulkIn.empty();
    }
    // A queued stall entry also counts as data, because the poll must still happen.
    return ep == m_statusEndpoint && (!m_status.empty() || m_statusFlood);
}

bool SimUacDevice::TakeInStall(uint8_t ep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Only a stall entry at the queue's front is taken; it counts as a poll like a delivered
    // message.
    if (ep != m_statusEndpoint || m_status.empty() || m_status.front()) {
        return false;
    }
    m_status.pop_front();
    m_statusPolls++;
    return true;
}

void SimUacDevice::SetInDataListener(std::function<void()> listener)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_inDataListener = std::move(listener);
}

std::vector<RequestRecord> SimUacDevice::Log() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_log;
}

void SimUacDevice::KeepLog(bool keep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_keepLog = keep;
}

std::vector<SetupPacket> SimUacDevice::Unexpected() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_unexpected;
}

void SimUacDevice::ClearLog()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_log.clear();
    m_unexpected.clear();
}

void SimUacDevice::ChangeAndNotify(uint8_t entity, uint8_t selector, uint8_t channel,
                                   int32_t value)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Locking again inside PostStatus relies on the mutex being recursive.
    Cell(entity, selector, channel).cur = value;
    if (m_version == UacVersion::V1) {
        // Version 1 status is two bytes: the pending status type and the originating entity.
        PostStatus({USB_AUDIO_STATUS_INTERRUPT_PENDING, entity});
    } else {
        // Version 2 sends six bytes: info, attribute, then channel and selector, then interface
        // and entity, in the order of wValue and wIndex.
        PostStatus({0x00, USB_AUDIO2_INTERRUPT_ATTRIBUTE_CUR, channel, selector, m_acInterface,
                    entity});
    }
}

void SimUacDevice::SetJackConnection(uint8_t terminal, uint32_t mask, bool notify)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    TerminalCell &t = Terminal(terminal);
    // Only the mask of the active connector type changes; masks of other types stay.
    t.connected[t.activeType] = mask;
    if (!notify) {
        return;
    }
    if (m_version == UacVersion::V1) {
        PostStatus({USB_AUDIO_STATUS_INTERRUPT_PENDING, terminal});
    } else {
        PostStatus({0x00, USB_AUDIO2_INTERRUPT_ATTRIBUTE_CUR, 0x00,
                    USB_AUDIO2_TE_CONNECTOR_CONTROL, m_acInterface, terminal});
    }
}

void SimUacDevice::SetActiveType(uint8_t terminal, uint16_t type, bool notify)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    Terminal(terminal).activeType = type;
    if (!notify) {
        return;
    }
    if (m_version == UacVersion::V1) {
        PostStatus({USB_AUDIO_STATUS_INTERRUPT_PENDING, terminal});
    } else {
        // Same six-byte layout as a connector change, with selector 0x08 in place of the connector
        // control.
        PostStatus({0x00, USB_AUDIO2_INTERRUPT_ATTRIBUTE_CUR, 0x00, 0x08, m_acInterface, terminal});
    }
}

bool SimUacDevice::TakeInData(uint8_t ep, Bytes &data, size_t room)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (ep != 0 && ep == m_bulkEndpoint) {
        if (m_bulkIn.empty()) {
            return false;
        }
        // Bulk data leaves first in, first out, one posted buffer per poll.
        data = std::move(m_bulkIn.front());
        m_bulkIn.pop_front();
        m_bulkPolls++;
    } else if (ep != m_statusEndpoint) {
        return false;
    } else if (!m_status.empty() && m_status.front()) {
        // A queued message comes first; a stall entry at the front falls through to false until
        // TakeInStall removes it.
        data = std::move(*m_status.front());
        m_status.pop_front();
        m_statusPolls++;
    } else if (m_status.empty() && m_statusFlood) {
        // The flood message is copied, not consumed, so it repeats on each poll.
        data = *m_statusFlood;
        m_statusPolls++;
    } else {
        return false;
    }
    if (data.size() > room) {
        // Data beyond the host's buffer is cut off.
        data.resize(room);
    }
    return true;
}

void SimUacDevice::PortReset()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Controls return to their snapshot; queued status and bulk data are dropped, while the flood,
    // log, faults and alternates stay.
    m_cells = m_powerOnCells;
    for (const auto &[id, rate] : m_powerOnClockRates) {
        // Only clocks set since construction are listed, each with the rate it had before its
        // first change.
        m_clocks[id].cur = rate;
    }
    m_status.clear();
    m_bulkIn.clear();
}

void SimUacDevice::SetClockSchedule(const ClockSchedule &clock)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_clockSchedule = clock;
    // From now on, streams started by StartStreams and feedback packets follow this schedule.
    m_scheduled = true;
}

//
// Faults.
//

void SimUacDevice::AddControlFault(const ControlMatch &match, ControlFault fault, int times)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // A negative count never runs out, because it is never decremented; 0 never fires. Rules are
    // tried in order, and the first live match wins.
    m_controlRules.push_back({match, std::move(fault), times});
}

void SimUacDevice::AddIsoFault(uint8_t ep, IsoFault fault, uint32_t fromPacket, int times)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // fromPacket is compared with the endpoint's packet count, the value IsoPacketCount reports.
    m_isoRules.push_back({ep, fault, fromPacket, times});
}

uint32_t SimUacDevice::IsoPacketCount(uint8_t ep) const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_isoPacketCount.find(ep);
    return it == m_isoPacketCount.end() ? 0 : it->second;
}

std::vector<SimUacDevice::FiredIsoFault> SimUacDevice::FiredIsoFaults() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_firedIsoFaults;
}

void SimUacDevice::ClearFaults()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Packet counts and the fired-fault list are kept.
    m_controlRules.clear();
    m_isoRules.clear();
}

//
// Control transfers.
//

void SimUacDevice::OnRequest(const ControlMatch &match, std::function<void()> action, int times)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Unlike faults, every matching action fires on a request, each with its own count, negative
    // meaning unlimited.
    m_requestActions.push_back({match, std::move(action), times});
}

ControlReply SimUacDevice::Control(const SetupPacket &setup, const Bytes &out)
{
    // Answer takes the lock itself and releases it before the actions are collected.
    ControlReply reply = Answer(setup, out);

    // Actions run once the request is answered, outside the device's lock.
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        for (RequestAction &a : m_requestActions) {
            if (a.remaining != 0 && a.match.Matches(setup)) {
                if (a.remaining > 0) {
                    a.remaining--;
                }
                actions.push_back(a.action);
            }
        }
    }
    // Run after the lock is released, so an action may call back into the device or block without
    // holding it; actions fire even when the reply was a stall or another fault.
    for (const auto &action : actions) {
        action();
    }
    return reply;
}

ControlReply SimUacDevice::Answer(const SetupPacket &setup, const Bytes &out)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ControlReply reply;
    ControlRule *rule = nullptr;
    for (ControlRule &r : m_controlRules) {
        if (r.remaining != 0 && r.match.Matches(setup)) {
            rule = &r;
            break;
        }
    }

    if (rule != nullptr) {
        if (rule->remaining > 0) {
            rule->remaining--;
        }
        switch (rule->fault.kind) {
        case ControlFault::Kind::Stall:
            reply = Stall();
            break;
        case ControlFault::Kind::NoResponse:
            reply = {ControlOutcome::NoResponse, {}};
            break;
        case ControlFault::Kind::Hang:
            reply = {ControlOutcome::Hang, {}};
            break;
        case ControlFault::Kind::ShortReply:
            // The normal answer, cut to shortLength bytes: a 9-byte reply with shortLength 4 keeps
            // 4.
            reply = Dispatch(setup, out);
            if (reply.data.size() > rule->fault.shortLength) {
                reply.data.resize(rule->fault.shortLength);
            }
            break;
        case ControlFault::Kind::ReplaceReply:
            reply = Ack(rule->fault.reply);
            break;
        }
    } else {
        reply = Dispatch(setup, out);
    }

    // OUT requests and replies other than Ack carry no data, and IN data is capped at wLength:
    // GET_DESCRIPTOR for a 100-byte configuration with wLength 9 returns its first 9 bytes.
    if (!setup.IsIn() || reply.outcome != ControlOutcome::Ack) {
        reply.data.clear();
    } else if (reply.data.size() > setup.wLength) {
        reply.data.resize(setup.wLength);
    }
    if (m_keepLog) {
        // OUT requests log their data; IN requests log none, since the reply holds it.
        m_log.push_back({setup, setup.IsIn() ? Bytes() : out, reply});
    }
    return reply;
}

ControlReply SimUacDevice::Dispatch(const SetupPacket &s, const Bytes &out)
{
    ControlReply reply;
    // OnControl gets the first chance at every request; when it returns true its reply is final.
    if (OnControl(s, out, reply)) {
        return reply;
    }
    for (const auto &[match, bytes] : m_vendorReplies) {
        if (match.Matches(s)) {
            return Ack(bytes);
        }
    }
    switch (s.Type()) {
    case BMREQUEST_STANDARD:
        return Standard(s, out);
    case BMREQUEST_CLASS:
        // Class requests to an endpoint go to EndpointClass, and those to an interface go to the
        // handler for the parsed version; other recipients end in Unknown.
        if (s.Recipient() == BMREQUEST_TO_ENDPOINT) {
            return EndpointClass(s, out);
        }
        if (s.Recipient() == BMREQUEST_TO_INTERFACE) {
            return m_version == UacVersion::V1 ? Uac1Class(s, out) : Uac2Class(s, out);
        }
        break;
    case BMREQUEST_VENDOR:
        // Vendor requests are answered only for version 1 devices.
        if (s.Recipient() == BMREQUEST_TO_INTERFACE && m_version == UacVersion::V1) {
            return Uac1Vendor(s, out);
        }
        break;
    }
    return Unknown(s);
}

ControlReply SimUacDevice::Unknown(const SetupPacket &s)
{
    // Each unhandled request is kept for Unexpected() and stalled.
    m_unexpected.push_back(s);
    return Stall();
}

ControlReply SimUacDevice::Standard(const SetupPacket &s, const Bytes &out)
{
    switch (s.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        // wValue holds the descriptor type in its high byte and the index in its low byte; the
        // device descriptor ignores the index.
        uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            return Ack(m_descriptors.device);
        }
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index < m_descriptors.configurations.size()) {
            return Ack(m_descriptors.configurations[index]);
        }
        if (type == USB_STRING_DESCRIPTOR_TYPE && m_descriptors.strings.count(index)) {
            return Ack(m_descriptors.strings.at(index));
        }
        return Stall();
    }
    case USB_REQUEST_SET_CONFIGURATION: {
        uint8_t value = uint8_t(s.wValue);
        // Only 0 and configuration 0's bConfigurationValue (byte 5) are accepted. Either one
        // resets every interface to alternate 0.
        if (value != 0 && value != m_descriptors.configurations[0][5]) {
            return Stall();
        }
        m_configuration = value;
        for (auto &[number, alt] : m_currentAlternate) {
            alt = 0;
        }
        return Ack();
    }
    case USB_REQUEST_SET_INTERFACE: {
        uint8_t number = uint8_t(s.wIndex), alt = uint8_t(s.wValue);
        // SET_INTERFACE works only once configured and only for a pair seen while parsing. It then
        // starts streams for the new alternate.
        if (m_configuration == 0 ||
            std::find(m_interfaceAlternates.begin(), m_interfaceAlternates.end(),
                      std::make_pair(number, alt)) == m_interfaceAlternates.end()) {
            return Stall();
        }
        m_currentAlternate[number] = alt;
        StartStreams(number);
        return Ack();
    }
    case USB_REQUEST_GET_CONFIGURATION:
        return Ack({m_configuration});
    case USB_REQUEST_GET_INTERFACE:
        return Ack({CurrentAlternate(uint8_t(s.wIndex))});
    case USB_REQUEST_GET_STATUS:
        // GET_STATUS always answers two zero bytes, and feature requests are acknowledged without
        // effect.
        return Ack({0, 0});
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        return Ack();
    }
    return Unknown(s);
}

ControlReply SimUacDevice::CellRequest(ControlCell &cell, bool get, uint8_t request,
                                       uint16_t length, const Bytes &out)
{
    // A strict device answers only at the control's width; a lenient one at whatever width the
    // host asks, sign-extending or truncating the value.
    if (m_policy.strictWidth && length != cell.width) {
        return Stall();
    }
    // The width used is wLength limited to 1 through 4. Example: a lenient GET_CUR on a 2-byte
    // volume at -2560 (0xF600) with wLength 1 returns 00, the low byte.
    const uint8_t width = uint8_t(std::clamp<uint16_t>(length, 1, 4));
    if (get) {
        int32_t value;
        switch (request) {
        case USB_AUDIO_REQUEST_GET_CUR: value = cell.cur; break;
        case USB_AUDIO_REQUEST_GET_MIN: value = cell.min; break;
        case USB_AUDIO_REQUEST_GET_MAX: value = cell.max; break;
        case USB_AUDIO_REQUEST_GET_RES: value = cell.res; break;
        default: return Stall();
        }
        // The request code is checked before readability, so an unknown GET stalls either way.
        if (!cell.readable) {
            return Stall();
        }
        Bytes data;
        data.reserve(width);
        PutLe(data, uint32_t(value), width);
        return Ack(std::move(data));
    }

    if (request != USB_AUDIO_REQUEST_SET_CUR || !cell.writable || out.size() < width) {
        return Stall();
    }
    int32_t value = Decode(out, width, cell.isSigned);
    // A 2-byte signed control always accepts the silence value, even outside its range.
    bool silence = width == 2 && cell.isSigned && value == USB_AUDIO_VOLUME_SILENCE;
    // Example: for a volume range of -15360 to 0, SET_CUR of 256 stalls under InRange, stores 0
    // under Clamp and stores 256 under Any.
    if (!silence && (value < cell.min || value > cell.max)) {
        switch (cell.onSet) {
        case ControlCell::SetPolicy::InRange:
            return Stall();
        case ControlCell::SetPolicy::Clamp:
            value = std::clamp(value, cell.min, cell.max);
            break;
        case ControlCell::SetPolicy::Any:
            break;
        }
    }
    cell.cur = value;
    return Ack();
}

ControlReply SimUacDevice::Memory(uint8_t unit, uint16_t offset, uint16_t length)
{
    auto it = m_memory.find(unit);
    // wValue is the byte offset. The reply runs to the end of the unit's memory, and Answer cuts
    // it to wLength; an offset equal to the size gives an empty Ack.
    if (it == m_memory.end() || offset > it->second.size()) {
        return Stall();
    }
    Bytes data(it->second.begin() + offset, it->second.end());
    return Ack(std::move(data));
}

ControlReply SimUacDevice::JackList(const TerminalCell &t)
{
    Bytes data;
    auto it = t.jacks.find(t.activeType);
    size_t n = it == t.jacks.end() ? 0 : it->second.size();
    // One count byte, then 8 bytes per jack of the active type (mapping and pin configuration,
    // both little-endian): 2 jacks give 17 bytes.
    data.push_back(uint8_t(n));
    for (size_t i = 0; i < n; i++) {
        PutLe(data, it->second[i].channelMapping, 4);
        PutLe(data, it->second[i].pinConfig, 4);
    }
    return Ack(std::move(data));
}

ControlReply SimUacDevice::Uac1Class(const SetupPacket &s, const Bytes &out)
{
    // wIndex has the entity in its high byte and the interface in its low byte, and it must name
    // the control interface; wValue has the selector high and the channel low.
    uint8_t entity = uint8_t(s.wIndex >> 8);
    const Entity *e = FindEntity(entity);
    if (uint8_t(s.wIndex) != m_acInterface || e == nullptr) {
        return Unknown(s);
    }
    uint8_t selector = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue);
    bool get = s.IsIn();

    if (e->kind == EntityKind::Feature) {
        if (get && s.bRequest == USB_AUDIO_REQUEST_GET_MEM) {
            // The whole wValue is the memory offset here, not a selector and channel.
            return Memory(entity, s.wValue, s.wLength);
        }
        auto it = m_cells.find({entity, selector, channel});
        if (it == m_cells.end()) {
            // A missing cell stalls either way; the strict policy also records it as unexpected.
            return m_policy.strictChannel ? Unknown(s) : Stall();
        }
        return CellRequest(it->second, get, s.bRequest, s.wLength, out);
    }
    if (e->kind == EntityKind::Selector && s.wValue == 0) {
        // Selector units answer only at wValue 0 and use the cell stored at selector 0.
        return CellRequest(Cell(entity, 0, 0), get, s.bRequest, s.wLength, out);
    }
    return Unknown(s);
}

ControlReply SimUacDevice::Uac1Vendor(const SetupPacket &s, const Bytes &out)
{
    uint8_t entity = uint8_t(s.wIndex >> 8);
    const Entity *e = FindEntity(entity);
    if (uint8_t(s.wIndex) != m_acInterface || e == nullptr) {
        return Unknown(s);
    }
    uint8_t selector = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue);

    // Vendor controls of feature units: GET_CUR / SET_CUR in vendor requests.
    if (e->kind == EntityKind::Feature && selector >= 0x80) {
        auto it = m_cells.find({entity, selector, channel});
        if (it == m_cells.end()) {
            return Unknown(s);
        }
        return CellRequest(it->second, s.IsIn(), s.bRequest, s.wLength, out);
    }

    auto t = m_terminals.find(entity);
    if (t == m_terminals.end()) {
        return Unknown(s);
    }
    TerminalCell &terminal = t->second;
    // The vendor terminal requests below give the same replies that Uac2Class gives for connector,
    // jack list and connector type requests.
    if (s.IsIn() && s.bRequest == 0x81 && s.wValue == 0x02FF) {
        return JackList(terminal);
    }
    if (s.IsIn() && s.bRequest == 0x81 && s.wValue == 0x0200) {
        // Six bytes: channel count, 4-byte connected mask of the active type, then a zero byte.
        Bytes data{terminal.channels};
        PutLe(data, terminal.connected[terminal.activeType], 4);
        data.push_back(0);
        return Ack(std::move(data));
    }
    if (s.IsIn() && s.bRequest == 0x81 && s.wValue == 0x0800) {
        Bytes data;
        PutLe(data, terminal.activeType, 2);
        return Ack(std::move(data));
    }
    if (!s.IsIn() && s.bRequest == 0x81 && s.wValue == 0x0800 && out.size() >= 2) {
        uint16_t type = uint16_t(Le(out.data(), 2));
        // The new type must be one of the terminal's types; otherwise the request stalls and the
        // active type stays.
        if (std::find(terminal.types.begin(), terminal.types.end(), type) == terminal.types.end()) {
            return Stall();
        }
        terminal.activeType = type;
        return Ack();
    }
    if (s.IsIn() && s.bRequest == 0x86 && s.wValue == 0x0800) {
        Bytes data;
        // A 2-byte count, then 6 bytes per type: the type and 4 zero bytes.
        PutLe(data, uint32_t(terminal.types.size()), 2);
        for (uint16_t type : terminal.types) {
            PutLe(data, type, 2);
            PutLe(data, 0, 4);
        }
        return Ack(std::move(data));
    }
    return Unknown(s);
}

ControlReply SimUacDevice::Uac2Class(const SetupPacket &s, const Bytes &out)
{
    uint8_t entity = uint8_t(s.wIndex >> 8), interfaceNumber = uint8_t(s.wIndex);
    uint8_t selector = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue);
    bool get = s.IsIn();
    bool cur = s.bRequest == USB_AUDIO2_REQUEST_CUR;
    bool range = s.bRequest == USB_AUDIO2_REQUEST_RANGE && get;

    // Controls of a streaming interface (entity 0).
    if (interfaceNumber != m_acInterface) {
        // Requests to a streaming interface name entity 0 and may only be GET CUR.
        if (entity != 0 || !IsStreamingInterface(interfaceNumber) || !get || !cur) {
            return Unknown(s);
        }
        if (selector == USB_AUDIO2_AS_ACT_ALT_SETTING_CONTROL) {
            return Ack({CurrentAlternate(interfaceNumber)});
        }
        if (selector == USB_AUDIO2_AS_VAL_ALT_SETTINGS_CONTROL) {
            // The rate is the current rate of the clock with the lowest id, or 0 when there is no
            // clock.
            uint32_t rate = m_clocks.empty() ? 0 : m_clocks.begin()->second.cur;
            uint32_t bitmap = 0;
            for (const StreamingAlternate &a : m_alternates) {
                if (a.interfaceNumber == interfaceNumber && a.alternate < 32) {
                    bitmap |= 1u << a.alternate;
                }
            }
            // Bit 0 is always set, because alternate 0 usually has no general descriptor and so no
            // entry in m_alternates.
            bitmap |= 1;
            auto perRate = m_validAlternates.find(interfaceNumber);
            if (perRate != m_validAlternates.end() && perRate->second.count(rate)) {
                bitmap = perRate->second.at(rate);
            }
            // A size byte of 4, then the bitmap: alternates 0, 1 and 2 give 04 07 00 00 00.
            Bytes data{4};
            PutLe(data, bitmap, 4);
            return Ack(std::move(data));
        }
        return Unknown(s);
    }

    const Entity *e = FindEntity(entity);
    if (e == nullptr) {
        return Unknown(s);
    }

    switch (e->kind) {
    case EntityKind::Clock: {
        ClockCell &clock = m_clocks.at(entity);
        // Requests on the clock's sampling rate use wValue 0x0100.
        if (s.wValue == 0x0100 && range) {
            if (clock.rangeReply) {
                // A preset reply is sent unchanged in place of the built one.
                return Ack(*clock.rangeReply);
            }
            Bytes data;
            // A 2-byte count, then 12 bytes per rate (minimum and maximum both the rate,
            // resolution 0): rates 44100 and 48000 give 26 bytes.
            PutLe(data, uint32_t(clock.rates.size()), 2);
            for (uint32_t rate : clock.rates) {
                PutLe(data, rate, 4);
                PutLe(data, rate, 4);
                PutLe(data, 0, 4);
            }
            return Ack(std::move(data));
        }
        if (s.wValue == 0x0100 && cur && get) {
            Bytes data;
            PutLe(data, clock.cur, 4);
            return Ack(std::move(data));
        }
        if (s.wValue == 0x0100 && cur && !get) {
            // Setting needs a writable clock, 4 bytes of data and a rate from the clock's list.
            if (!clock.programmable || out.size() < 4) {
                return Stall();
            }
            uint32_t rate = Le(out.data(), 4);
            if (std::find(clock.rates.begin(), clock.rates.end(), rate) == clock.rates.end()) {
                return Stall();
            }
            // emplace keeps only the first rate recorded, so PortReset returns to the rate from
            // before any change.
            m_powerOnClockRates.emplace(entity, clock.cur);
            clock.cur = rate;
            return Ack();
        }
        if (s.wValue == 0x0200 && cur && get) {
            // One byte: 1 when the clock is valid, otherwise 0.
            return Ack({uint8_t(clock.valid ? 1 : 0)});
        }
        return Unknown(s);
    }
    case EntityKind::Feature: {
        if (s.bRequest == USB_AUDIO2_REQUEST_MEM && get) {
            return Memory(entity, s.wValue, s.wLength);
        }
        auto it = m_cells.find({entity, selector, channel});
        if (it == m_cells.end()) {
            return m_policy.strictChannel ? Unknown(s) : Stall();
        }
        ControlCell &cell = it->second;
        if (range) {
            // Only level controls (wider than a byte or signed) answer RANGE; on/off controls
            // stall.
            bool level = cell.width >= 2 || cell.isSigned;
            if (!level || !cell.readable) {
                return Stall();
            }
            Bytes data;
            // A 2-byte count, then minimum, maximum and resolution at the control's width for each
            // subrange: a 2-byte volume with one subrange gives 8 bytes.
            PutLe(data, cell.subranges, 2);
            for (uint16_t i = 0; i < cell.subranges; i++) {
                PutLe(data, uint32_t(cell.min), cell.width);
                PutLe(data, uint32_t(cell.max), cell.width);
                PutLe(data, uint32_t(cell.res), cell.width);
            }
            return Ack(std::move(data));
        }
        if (!cur) {
            return Stall();
        }
        // Version 2 CUR maps onto the version 1 GET_CUR and SET_CUR paths, so width policy and
        // range handling match.
        return CellRequest(cell, get, get ? USB_AUDIO_REQUEST_GET_CUR : USB_AUDIO_REQUEST_SET_CUR,
                           s.wLength, out);
    }
    case EntityKind::Selector:
        if (s.wValue == 0x0100 && cur) {
            // The selector's position is stored at selector 1.
            return CellRequest(Cell(entity, 1, 0), get,
                               get ? USB_AUDIO_REQUEST_GET_CUR : USB_AUDIO_REQUEST_SET_CUR,
                               s.wLength, out);
        }
        return Unknown(s);
    case EntityKind::InputTerminal:
    case EntityKind::OutputTerminal: {
        TerminalCell &t = m_terminals.at(entity);
        if (selector == USB_AUDIO2_TE_CONNECTOR_CONTROL && cur && get) {
            if (!t.connectorControl) {
                return Stall();
            }
            // Channel 0xFF asks for the jack list rather than the connector state.
            if (channel == 0xFF) {
                return JackList(t);
            }
            Bytes data{t.channels};
            PutLe(data, t.connected[t.activeType], 4);
            data.push_back(0);
            return Ack(std::move(data));
        }
        if (s.wValue == 0x0800 && cur && get) {
            Bytes data;
            PutLe(data, t.activeType, 2);
            return Ack(std::move(data));
        }
        if (s.wValue == 0x0800 && cur && !get && out.size() >= 2) {
            uint16_t type = uint16_t(Le(out.data(), 2));
            if (std::find(t.types.begin(), t.types.end(), type) == t.types.end()) {
                return Stall();
            }
            t.activeType = type;
            return Ack();
        }
        if (s.wValue == 0x0800 && range) {
            Bytes data;
            PutLe(data, uint32_t(t.types.size()), 2);
            for (uint16_t type : t.types) {
                PutLe(data, type, 2);
                PutLe(data, 0, 4);
            }
            return Ack(std::move(data));
        }
        return Unknown(s);
    }
    default:
        return Unknown(s);
    }
}

ControlReply SimUacDevice::EndpointClass(const SetupPacket &s, const Bytes &out)
{
    // wIndex carries the endpoint address, which is looked up in its interface's current
    // alternate.
    const EndpointInfo *ep = FindEndpoint(uint8_t(s.wIndex));
    if (ep == nullptr || s.wValue != 0x0100) {
        return Unknown(s);
    }
    // Bit 0 of the class-specific endpoint attributes enables this control.
    if (!(ep->csAttributes & 0x01)) {
        return Stall();   // no sampling frequency control
    }
    if (s.IsIn() && s.bRequest == USB_AUDIO_REQUEST_GET_CUR) {
        Bytes data;
        // The rate goes out as 3 bytes: 48000 is 80 BB 00.
        PutLe(data, EndpointRate(ep->address), 3);
        return Ack(std::move(data));
    }
    if (!s.IsIn() && s.bRequest == USB_AUDIO_REQUEST_SET_CUR && out.size() >= 3) {
        m_endpointRate[ep->address] = Le(out.data(), 3);
        // A new rate restarts the interface's streams at that rate.
        StartStreams(ep->interfaceNumber);
        return Ack();
    }
    return Stall();
}

//
// Streaming.
//

uint32_t SimUacDevice::EndpointRate(uint8_t address) const
{
    // An endpoint outside its interface's current alternate has rate 0.
    const EndpointInfo *ep = FindEndpoint(address);
    if (ep == nullptr) {
        return 0;
    }
    if (m_version == UacVersion::V2) {
        // Version 2 endpoints all run at the current rate of the clock with the lowest id.
        return m_clocks.empty() ? 0 : m_clocks.begin()->second.cur;
    }
    auto set = m_endpointRate.find(address);
    if (set != m_endpointRate.end()) {
        return set->second;
    }
    const StreamingAlternate *alt = FindAlternate(ep->interfaceNumber, ep->alternate);
    if (alt == nullptr || alt->rates.empty()) {
        return 0;
    }
    // Version 1 falls back to the alternate's first listed rate, which for a continuous range is
    // the lower bound.
    return alt->rates[0];
}

std::optional<StreamFormat> SimUacDevice::EndpointFormat(uint8_t address) const
{
    const EndpointInfo *ep = FindEndpoint(address);
    if (ep == nullptr) {
        return std::nullopt;
    }
    const StreamingAlternate *alt = FindAlternate(ep->interfaceNumber, ep->alternate);
    if (alt == nullptr) {
        return std::nullopt;
    }
    StreamFormat f;
    f.rate = EndpointRate(address);
    f.channels = alt->channels;
    f.subframe = alt->subframe;
    // Bytes per frame: 2 channels of 3-byte subframes give 6.
    f.blockAlign = uint32_t(alt->channels) * alt->subframe;
    return f;
}

void SimUacDevice::StartStreams(uint8_t interfaceNumber)
{
    uint8_t alt = CurrentAlternate(interfaceNumber);
    for (const EndpointInfo &ep : m_endpoints) {
        // Only data endpoints of the current alternate start; feedback endpoints are served in
        // IsoIn.
        if (ep.interfaceNumber != interfaceNumber || ep.alternate != alt || !ep.IsIso() ||
            ep.IsFeedback()) {
            continue;
        }
        std::optional<StreamFormat> format = EndpointFormat(ep.address);
        if (!format) {
            continue;
        }
        uint16_t maxPacket = ep.maxPacket & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
        // Full speed uses 8. Otherwise the interval is 2^(bInterval - 1), with bInterval 0 counted
        // as 1 and the exponent capped at 15: bInterval 4 gives 8.
        uint32_t interval = m_descriptors.speed == Speed::Full
                                ? 8
                                : 1u << std::min<uint8_t>(std::max<uint8_t>(ep.interval, 1) - 1, 15);
        if (ep.IsIn()) {
            // Bytes held back by a Short fault are dropped when the stream restarts.
            m_isoHeld[ep.address].clear();
            Source(ep.address).FollowClock(m_scheduled ? &m_clockSchedule : nullptr);
            Source(ep.address).Start(*format, maxPacket, interval, m_ppm);
        } else {
            // SinkRate decides the rate the sink starts at, given the endpoint's format rate.
            format->rate = SinkRate(ep.address, format->rate);
            Sink(ep.address).Start(*format, maxPacket, m_ppm, interval);
        }
    }
}

namespace {

// The sink or source of endpoint ep, made on first use with the device's data retention.
template <class Stream> Stream &StreamOf(std::map<uint8_t, Stream> &streams, uint8_t ep, bool keepData)
{
    // try_emplace builds a stream only for a new endpoint, and data retention is applied only
    // then; KeepStreamData updates existing streams.
    auto [it, added] = streams.try_emplace(ep);
    if (added) {
        it->second.KeepData(keepData);
    }
    return it->second;
}

} // namespace

IsoSink &SimUacDevice::Sink(uint8_t ep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Returns a reference into a std::map, which stays valid as other endpoints are added.
    return StreamOf(m_sinks, ep, m_keepStreamData);
}

IsoSource &SimUacDevice::Source(uint8_t ep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return StreamOf(m_sources, ep, m_keepStreamData);
}

void SimUacDevice::KeepStreamData(bool keep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_keepStreamData = keep;
    for (auto &[ep, sink] : m_sinks) {
        sink.KeepData(keep);
    }
    for (auto &[ep, source] : m_sources) {
        source.KeepData(keep);
    }
}

USBD_STATUS SimUacDevice::IsoOut(uint8_t ep, BusTime when, const uint8_t *data, size_t length)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // The count advances before fault rules are checked, so dropped packets still take an ordinal.
    uint32_t ordinal = m_isoPacketCount[ep]++;
    for (IsoRule &r : m_isoRules) {
        if (r.ep == ep && r.remaining != 0 && ordinal >= r.fromPacket) {
            if (r.remaining > 0) {
                r.remaining--;
            }
            m_firedIsoFaults.push_back({ep, when});
            // The first live matching rule fires, and the packet never reaches the sink: Drop
            // reports not accessed, and other kinds report the rule's status.
            return r.fault.kind == IsoFault::Kind::Drop ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW
                                                        : r.fault.status;
        }
    }
    USBD_STATUS status = Sink(ep).Receive(when, data, length);
    if (USBD_SUCCESS(status) && m_loopOut != 0 && ep == m_loopOut) {
        // Successful packets on the loopback OUT endpoint are fed to the loopback IN source in the
        // sink's format.
        Source(m_loopIn).LoopIn(Sink(ep).Format(), data, length);
    }
    return status;
}

void SimUacDevice::SetLoopback(uint8_t outEp, uint8_t inEp)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (m_loopOut != 0) {
        // The previous IN source leaves loopback before the new pair is set; outEp 0 turns
        // loopback off.
        Source(m_loopIn).SetLoopback(false);
    }
    m_loopOut = outEp;
    m_loopIn = inEp;
    if (outEp != 0) {
        Source(inEp).SetLoopback(true);
    }
}

void SimUacDevice::IsoIn(uint8_t ep, BusTime when, size_t room, host::usb::IsoInPacket &packet)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const EndpointInfo *info = FindEndpoint(ep);
    if (info != nullptr && info->IsFeedback()) {
        // The rate of the data endpoint this feedback endpoint serves.
        uint32_t rate = 0;
        const IsoSink *sink = nullptr;
        for (const EndpointInfo &other : m_endpoints) {
            if (other.interfaceNumber == info->interfaceNumber &&
                other.alternate == info->alternate && other.IsIso() && !other.IsFeedback()) {
                // When several data endpoints share the alternate, the last one found sets the
                // rate and the sink.
                rate = EndpointRate(other.address);
                auto found = m_sinks.find(other.address);
                sink = found != m_sinks.end() ? &found->second : nullptr;
            }
        }
        if (m_scheduled) {
            // With a schedule, the rate comes from the schedule at this microframe, and the data
            // endpoint's sink is also passed.
            m_feedback[ep].Produce(m_descriptors.speed, m_clockSchedule.Rate16At(rate, MicroframeOf(when)), sink,
                                   packet.data);
        } else {
            // Without a schedule, the rate comes from the nominal rate and the device's ppm offset
            // alone.
            m_feedback[ep].Produce(m_descriptors.speed, FeedbackSource::Rate16(rate, m_ppm), nullptr, packet.data);
        }
    } else {
        Source(ep).Produce(when, packet.data);
        Bytes &held = m_isoHeld[ep];
        if (!held.empty()) {
            // Bytes cut by an earlier Short fault go in front of this packet, so no data is lost.
            packet.data.insert(packet.data.begin(), held.begin(), held.end());
            held.clear();
        }
    }

    // Both feedback and data packets advance the count before faults are checked.
    uint32_t ordinal = m_isoPacketCount[ep]++;
    for (IsoRule &r : m_isoRules) {
        if (r.ep != ep || r.remaining == 0 || ordinal < r.fromPacket) {
            continue;
        }
        if (r.remaining > 0) {
            r.remaining--;
        }
        m_firedIsoFaults.push_back({ep, when});
        switch (r.fault.kind) {
        case IsoFault::Kind::PacketError:
            packet.status = r.fault.status;
            packet.data.clear();
            break;
        case IsoFault::Kind::ZeroLength:
            packet.data.clear();
            break;
        case IsoFault::Kind::Overlong:
            // Overlong makes the packet one byte longer than the larger of its own size and the
            // host's room.
            packet.data.resize(std::max(packet.data.size(), room) + 1);
            break;
        case IsoFault::Kind::Fill:
            // Fill pads the packet with zero bytes up to room.
            packet.data.resize(std::max(packet.data.size(), room));
            break;
        case IsoFault::Kind::Drop:
            packet.status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            packet.data.clear();
            break;
        case IsoFault::Kind::Short: {
            size_t cut = std::min<size_t>(r.fault.bytes, packet.data.size());
            // Short moves the last bytes to the held buffer for the next packet: 192 bytes with a
            // cut of 6 send 186 now and 6 next time.
            m_isoHeld[ep].assign(packet.data.end() - cut, packet.data.end());
            packet.data.resize(packet.data.size() - cut);
            break;
        }
        }
        // Only the first matching rule applies to a packet.
        break;
    }
    if (USBD_SUCCESS(packet.status) && (info == nullptr || !info->IsFeedback())) {
        // The source hears only of successful data packets, with the bytes as finally sent.
        Source(ep).Sent(packet.data);
    }
}

} // namespace usbsim

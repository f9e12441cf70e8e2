//
// FamilyAView.cpp: what the family-A function made of the chip at the device start.
//
#include "tools/FamilyAView.h"

#include "sim/usb/SimUacDevice.h"

#include "config/BuildConfig.h"
#include "usb/function/FamilyADescriptorRebuild.h"
#include "usb/function/FamilyASettings.h"

#include <host/Io.h>
#include <host/Registry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

namespace {

// The byte a one-byte read answered, if it answered one.
std::optional<uint8_t> AnsweredByte(const std::vector<usbsim::RequestRecord> &log, uint16_t index)
{
    // Only the first read of the register counts (request 0x81, bmRequestType 0xC3, wIndex the
    // register). If that read stalled or returned no data, the result is nullopt even when a later
    // read answered.
    for (const usbsim::RequestRecord &record : log) {
        const host::usb::SetupPacket &s = record.setup;
        if (s.bmRequestType == 0xC3 && s.bRequest == 0x81 && s.wIndex == index) {
            if (record.reply.outcome == host::usb::ControlOutcome::Ack && !record.reply.data.empty()) {
                return record.reply.data[0];
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A switch under "Settings" as the driver reads it: at most 4 bytes, over the default.
NTSTATUS ReadRecordedSwitch(PVOID context, PCWSTR name, PULONG value)
{
    // The context is the key path CollectFamilyA passes: the driver key plus "\Settings".
    const std::u16string &key = *static_cast<const std::u16string *>(context);
    host::registry::Value stored;
    if (!host::registry::GetValue(key, reinterpret_cast<const char16_t *>(name), &stored)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A value of more than 4 bytes is refused. A shorter value overwrites only the low bytes of
    // the default: one byte 01 over a default of 0x00000100 gives 0x00000101.
    if (stored.data.size() > sizeof(*value)) {
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(value, stored.data.data(), stored.data.size());
    return STATUS_SUCCESS;
}

//
// The rewrite as the device start ran it: the driver's own rewrite on the bytes the device object
// held (the configuration cut to its wTotalLength), with the switches the start decided.
//
void CollectFamilyARebuild(const usbsim::SimUacDevice &device, FamilyAView *view)
{
    // Works on a copy of the first configuration, so the device's own descriptors stay as they
    // are.
    usbsim::Bytes held = device.Descriptors().configurations.at(0);
    if (held.size() < 9) {
        return;
    }
    // The bytes are cut to the smaller of wTotalLength and the bytes held, and the field is
    // rewritten to match. wTotalLength 500 with 480 bytes held becomes 480.
    size_t total = std::min<size_t>(size_t(held[2] | held[3] << 8), held.size());
    held.resize(total);
    held[2] = uint8_t(total);
    held[3] = uint8_t(total >> 8);
    view->heldLength = uint16_t(total);
    // In the family-A layout, the 9-byte configuration and the 9-byte interface descriptor come
    // first, so the AudioControl header starts at 18 and its wTotalLength sits at bytes 23 and 24.
    if (total >= 25) {
        view->heldControlLength = uint16_t(held[23] | held[24] << 8);
    }
    // The rewrite gets a copy of the switches, so view->settings stays as the start decided it.
    UCHAR switches[BuildConfig::FamilyASwitchCount];
    std::memcpy(switches, view->settings.Switches, sizeof(switches));
    view->rebuildStatus = RebuildFamilyADescriptor(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(held.data()),
                                                   switches, &view->rebuild);
    // Set even when the rewrite fails; rebuildStatus and FamilyARebuildRefusal tell which.
    view->rebuilt = true;
}

} // namespace

// Rebuilds the start from the device's request log. Any identity read marks the function as
// reached, and only an answered read of register 8 lets it decide. The settings are then resolved
// again by the driver's routine over the recorded "Settings" key, and the descriptor is rewritten.
// Last, the recorded register writes are replayed over the defaults.
FamilyAView CollectFamilyA(const usbsim::SimUacDevice &device, PDEVICE_OBJECT pdo, uint16_t vendorId,
                           uint16_t productId)
{
    FamilyAView view;
    std::vector<usbsim::RequestRecord> log = device.Log();
    for (const usbsim::RequestRecord &record : log) {
        // Any identity read sets ran, whether or not it was answered.
        view.ran |= record.setup.bmRequestType == 0xC3 && record.setup.bRequest == 0x81;
        // Each acknowledged class request 0x01 with bmRequestType 0xA1 counts as one input report
        // read.
        if (record.setup.bmRequestType == 0xA1 && record.setup.bRequest == 0x01 &&
            record.reply.outcome == host::usb::ControlOutcome::Ack) {
            view.inputReports++;
        }
    }
    if (!view.ran) {
        return view;
    }
    view.register9 = AnsweredByte(log, 9);
    view.register8 = AnsweredByte(log, 8);
    view.decided = view.register8.has_value();
    if (!view.decided) {
        return view;
    }

    std::u16string key = host::io::DriverKeyPath(pdo) + u"\\Settings";
    // An unanswered register 9 counts as 0, which FamilyALines shows as "not read (0)".
    ResolveFamilyASettings(vendorId, productId, view.register9.value_or(0), *view.register8, ReadRecordedSwitch,
                           &key, &view.settings);

    CollectFamilyARebuild(device, &view);

    // The six registers start from these defaults. Register 1 takes the settings' Register1
    // instead when HasRegister1 is set.
    const uint16_t defaults[6] = {0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000};
    std::memcpy(view.cache, defaults, sizeof(view.cache));
    if (view.settings.HasRegister1) {
        view.cache[1] = view.settings.Register1;
    }
    for (const usbsim::RequestRecord &record : log) {
        const host::usb::SetupPacket &s = record.setup;
        // A register write is class request 0x09 with bmRequestType 0x21 and 4 data bytes: byte 3
        // is the register, and bytes 1 and 2 are the value, little-endian. Data 00 02 30 01 writes
        // 0x3002 to register 1. Every write is listed in log order, but only acknowledged writes
        // to registers 0 to 5 change the cache.
        if (s.bmRequestType == 0x21 && s.bRequest == 0x09 && record.out.size() == 4) {
            FamilyAView::Write write{record.out[3], uint16_t(record.out[1] | record.out[2] << 8),
                                     record.reply.outcome == host::usb::ControlOutcome::Ack};
            if (write.taken && write.reg < 6) {
                view.cache[write.reg] = write.value;
            }
            view.writes.push_back(write);
        }
    }
    return view;
}

namespace {

// Always "0x" followed by at least `digits` uppercase hex digits: (5, 4) gives "0x0005".
std::string FamilyAHex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// The name of switch Switch, as under "Settings".
std::string FamilyASwitchText(ULONG Switch)
{
    std::string name;
    // A null name gives an empty string.
    for (PCWSTR c = FamilyASwitchName(Switch); c && *c; c++) {
        name.push_back(char(*c));
    }
    return name;
}

// The switches of a mask (FAMILY_A_SWITCH_BIT), by name.
std::string FamilyASwitchList(ULONG mask)
{
    std::string list;
    // Names follow switch order, comma-separated; a mask with no switch bits gives an empty
    // string.
    for (ULONG i = 0; i < BuildConfig::FamilyASwitchCount; i++) {
        if (mask & FAMILY_A_SWITCH_BIT(i)) {
            list += (list.empty() ? "" : ", ") + FamilyASwitchText(i);
        }
    }
    return list;
}

} // namespace

std::string FamilyARebuildRefusal(const FamilyAView &v)
{
    // Empty when no rewrite ran or when it succeeded.
    if (!v.rebuilt || NT_SUCCESS(v.rebuildStatus)) {
        return "";
    }
    const FAMILY_A_REBUILD &r = v.rebuild;
    // What RefusedAt holds depends on the refusal: a byte count for FamilyARefusalShort, and an
    // offset for the offset-based cases below.
    const std::string at = std::to_string(r.RefusedAt);
    const std::string layout = "the configuration descriptor is not the family-A chip's layout: ";
    switch (r.Refusal) {
    case FamilyARefusalNoOutputChannels:
        return "both \"Disable6ChOutSupported\" and \"Disable8ChOutSupported\" are set, which leaves no playback "
               "channel count";
    case FamilyARefusalShort:
        return layout + "it holds " + at + " bytes, and the layout has " + std::to_string(FAMILY_A_LAYOUT_END);
    case FamilyARefusalLength:
        return layout + "the descriptor lengths at offset " + at + " do not follow the layout's rows";
    case FamilyARefusalDescriptor:
        return layout + "offset " + at + " holds another kind of descriptor than the layout has there";
    case FamilyARefusalId:
        return layout + "the unit or terminal at offset " + at + " does not have the id the layout gives it";
    case FamilyARefusalInterface:
        return layout + "offset " + at + " is not the streaming interface the layout has there";
    case FamilyARefusalRate:
        return layout + "the playback alternate setting at offset 411 has no discrete sample rate";
    case FamilyARefusalNoMemory:
        return "no memory for the descriptor rewrite";
    // Any refusal value not named above gets this text.
    default:
        return "the rewritten descriptor does not fit the bytes held";
    }
}

namespace {

//
// The rewrite: each row of the chip's layout kept, dropped, changed or regenerated, with the
// switches that decided it, and the new lengths.
//
std::vector<std::string> FamilyARebuildLines(const FamilyAView &v)
{
    // One name per layout row, in the order of r.Rows; FAMILY_A_LAYOUT_ROWS fixes the count.
    static const char *const rowNames[FAMILY_A_LAYOUT_ROWS] = {
        "configuration", "AudioControl interface", "AudioControl header", "playback input terminal 1",
        "microphone input terminal", "microphone recording unit 8", "microphone monitoring unit 9",
        "playback mixer", "playback feature unit", "output terminal", "recording mixer",
        "recording output terminal", "recording selector", "line input terminal", "line recording unit 15",
        "line monitoring unit 11", "S/PDIF input terminal", "stereo-mix recording unit 2",
        "S/PDIF recording unit 16", "playback interface, alternate 0", "alternate block, 8 channels",
        "alternate block, 2 channels", "alternate block, 4 channels", "alternate block, 6 channels",
        "alternate block, one rate", "recording interface"};
    // Indexed by row.Action; a value of 4 or more prints as "kept".
    static const char *const actions[] = {"kept", "dropped", "changed", "regenerated"};

    std::vector<std::string> lines;
    if (!v.rebuilt) {
        return lines;
    }
    const FAMILY_A_REBUILD &r = v.rebuild;
    const std::string implied = r.ImpliedSwitches ? FamilyASwitchList(r.ImpliedSwitches) : "none";
    lines.push_back("implied     " + implied);
    // A refused rewrite prints only the implied switches and the refusal.
    if (!NT_SUCCESS(v.rebuildStatus)) {
        lines.push_back("rewrite     refused: " + FamilyARebuildRefusal(v) +
                        "; the descriptor is left as it was and the start fails");
        return lines;
    }
    lines.push_back("rewrite     wTotalLength " + std::to_string(v.heldLength) + " -> " +
                    std::to_string(r.TotalLength) + ", AudioControl header " + std::to_string(v.heldControlLength) +
                    " -> " + std::to_string(r.ControlTotalLength) + "; the bytes after it stay in the buffer");
    for (ULONG i = 0; i < FAMILY_A_LAYOUT_ROWS; i++) {
        const FAMILY_A_ROW_RESULT &row = r.Rows[i];
        char text[160];
        std::snprintf(text, sizeof(text), "  row %3u %2u  %-32s %-11s", unsigned(row.Offset), unsigned(row.Length),
                      rowNames[i], actions[row.Action < 4 ? row.Action : 0]);
        std::string line = text;
        if (row.Action != FamilyARowDropped) {
            line += " -> at " + std::to_string(row.NewOffset) + ", " + std::to_string(row.NewLength) + " bytes";
        }
        if (row.Switches) {
            line += "  (" + FamilyASwitchList(row.Switches) + ")";
        } else if (row.Action == FamilyARowChanged) {
            // A changed row with no switches is either the one-rate block at offset 411, which had
            // its first rate set, or a row whose wTotalLength changed.
            line += row.Offset == 411 ? "  (its first rate := 96000 Hz)" : "  (wTotalLength)";
        }
        // Drops the padding %-11s leaves after the action when nothing follows it.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace

// The lines stop at the first stage the start did not reach: identity read, then the register 8
// decision. After that come the table row, each switch with its source, the register writes and
// cache, the rewrite, and the poll thread.
std::vector<std::string> FamilyALines(const FamilyAView &v, bool started)
{
    std::vector<std::string> lines;
    if (!v.ran) {
        lines.push_back("not reached: the chip's identity was not read");
        return lines;
    }
    // A register with no answer shows as "not read (0)".
    auto byte = [](const std::optional<uint8_t> &value) {
        return value ? FamilyAHex(*value, 2) : std::string("not read (0)");
    };
    std::string identity = "register 9 " + byte(v.register9) + ", register 8 " + byte(v.register8);
    if (v.register8) {
        identity += " (masked with 0x63: " + FamilyAHex(*v.register8 & 0x63, 2) + ")";
    }
    if (!v.decided) {
        lines.push_back("identity    " + identity);
        lines.push_back("            the read of register 8 failed: the start ends there");
        return lines;
    }
    const FAMILY_A_SETTINGS &s = v.settings;
    identity += s.ChipIdentity ? ": the 6-channel chip" : ": not the 6-channel chip";
    lines.push_back("identity    " + identity);

    // TableRow indexes this build's FamilyADeviceTable, and FAMILY_A_NO_TABLE_ROW means no row
    // matched.
    if (s.TableRow != FAMILY_A_NO_TABLE_ROW) {
        const BuildConfig::FamilyADeviceRow &row = BuildConfig::FamilyADeviceTable[s.TableRow];
        lines.push_back("table       row " + std::to_string(s.TableRow) + " of this build's family-A table (" +
                        FamilyAHex(row.VendorId, 4) + ":" + FamilyAHex(row.ProductId, 4) +
                        (row.MatchChipIdentity ? ", with the chip identity)" : ")"));
    } else if (s.ChipIdentity) {
        lines.push_back("table       no row; the 6-channel chip rule sets \"Disable8ChOutSupported\"");
    } else {
        lines.push_back("table       no row");
    }

    // Indexed by s.Sources[i]: five sources.
    static const char *const sources[] = {"default", "\"Settings\"", "table row", "6-channel chip rule",
                                          "2-channel rule"};
    for (ULONG i = 0; i < BuildConfig::FamilyASwitchCount; i++) {
        std::string name;
        for (PCWSTR c = FamilyASwitchName(i); *c; c++) {
            name.push_back(char(*c));
        }
        char text[96];
        // Only the first switch line carries the "switches" label; the others are indented to the
        // same width.
        std::snprintf(text, sizeof(text), "%s %-26s %u  (%s)", i ? "           " : "switches   ", name.c_str(),
                      unsigned(s.Switches[i]), sources[s.Sources[i]]);
        lines.push_back(text);
    }
    lines.push_back("features    feature mask " + FamilyAHex(s.FeatureMask, 8) + ", HID poll " +
                    (s.HidPoll ? "on" : "off"));

    std::string writes;
    for (const FamilyAView::Write &w : v.writes) {
        writes += (writes.empty() ? "" : ", ") + std::to_string(w.reg) + " := " + FamilyAHex(w.value, 4) +
                  (w.taken ? "" : " (refused)");
    }
    lines.push_back("registers   the device received: " + (writes.empty() ? std::string("nothing") : writes));
    std::string cache;
    for (int reg = 0; reg < 6; reg++) {
        cache += (reg ? ", " : "") + std::to_string(reg) + " " + FamilyAHex(v.cache[reg], 4);
    }
    lines.push_back("cache       " + cache);
    for (const std::string &line : FamilyARebuildLines(v)) {
        lines.push_back(line);
    }
    // The parse line is printed unless the rewrite ran and failed.
    if (!v.rebuilt || NT_SUCCESS(v.rebuildStatus)) {
        lines.push_back("parse       the family's units and streams (the AudioControl and AudioStreaming parse above)");
    }

    // HID poll being off is checked first. Otherwise, any input report read shows the thread ran;
    // failing that, the text tells whether the start ended early or finished without a report.
    std::string poll;
    if (!s.HidPoll) {
        poll = "not running: HID poll is off for this device";
    } else if (v.inputReports) {
        poll = "running (" + std::to_string(v.inputReports) + " input report(s) read)";
    } else if (!started) {
        poll = "not running: HID poll is on, but the start ended before the function was started";
    } else {
        poll = "not running: HID poll is on, but no input report was read";
    }
    lines.push_back("poll thread " + poll);
    return lines;
}

} // namespace usbaudio_sim

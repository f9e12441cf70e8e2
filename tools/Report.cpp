//
// Report.cpp: what a run did, in the terms a driver engineer reads at a glance.
//
#include "tools/Report.h"

#include "tools/Session.h"
#include "tools/StatusNames.h"

#include <host/Verifier.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace usbaudio_sim {

std::string Narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(c >= 0x20 && c < 0x7F ? char(c) : '?');
    }
    return out;
}

// The text of a string descriptor as far as it is printable; other units as \uXXXX.
std::string StringDescriptorText(const usbsim::Bytes &descriptor)
{
    std::string out;
    for (size_t i = 2; i + 1 < descriptor.size(); i += 2) {
        unsigned unit = descriptor[i] | descriptor[i + 1] << 8;
        if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(char(unit));
        } else {
            char text[8];
            snprintf(text, sizeof(text), "\\u%04X", unit);
            out += text;
        }
    }
    return out;
}

// Why the function class was chosen.
std::vector<std::string> ChoiceReasons(const FunctionChoiceView &f)
{
    std::vector<std::string> reasons;
    // Every path pushes at least one reason before it returns. The verdict's call to front()
    // relies on this.
    if (!f.controlInterfaceFound) {
        reasons.push_back("no AudioControl interface (class 1, subclass 1) in the configuration");
        return reasons;
    }
    std::string where = "AudioControl interface " + std::to_string(f.controlInterface) +
                        ", protocol " + Hex(f.protocol, 2);
    // The checks run in this order: a missing AudioControl interface, then protocol 0x20, then any
    // protocol other than 0. Only a class 1.0 function goes on to list the strings that were read.
    if (f.protocol == 0x20) {
        reasons.push_back(where + ": USB Audio Class 2.0; no identification string is read");
        return reasons;
    }
    if (f.protocol != 0) {
        reasons.push_back(where + ": neither class 1.0 (0x00) nor 2.0 (0x20)");
        return reasons;
    }
    reasons.push_back(where + ": USB Audio Class 1.0; the identification string decides");
    // Lists the strings in the order the driver read them. A string that was not answered is
    // reported without its text.
    for (const StringRead &read : f.strings) {
        reasons.push_back("string " + Hex(read.index, 2) + ": " +
                          (read.answered ? "\"" + StringDescriptorText(read.descriptor) + "\""
                                         : std::string("not readable")));
    }
    return reasons;
}

// The chip's name as its identification string begins.
const char *ChipName(CHIP_KIND chip)
{
    switch (chip) {
    case ChipE: return "FMLE";
    case ChipQ0: return "TXK7Q0";
    // Kinds that name no chip get an empty name.
    default: return "";
    }
}

// Why a refused device was refused, in a few words; empty when it was not.
std::string RefusalReason(const Observation &o)
{
    // A family D refusal takes precedence over everything about identification.
    if (std::string family = FamilyDRefusal(o.family); !family.empty()) {
        return family;
    }
    const IdentificationView &v = o.identification;
    // Returns empty when identification never ran or when it succeeded, so the branches below only
    // explain failures.
    if (!v.ran || NT_SUCCESS(v.status)) {
        return "";
    }
    const CHIP_IDENTIFICATION &r = v.result;
    if (r.Chip == ChipNotIdentified) {
        return "the device has no identification string and this build does not list it";
    }
    if (!NT_SUCCESS(r.RequestStatus)) {
        return "the chip's identification request failed";
    }
    // Only a TXK7Q0 chip with exactly two replies gets its variant spelled out. Other failures
    // fall through to the status text.
    if (r.Chip == ChipQ0 && r.ReplyCount == 2) {
        return "chip TXK7Q0 reports a variant this build does not serve (A " + Hex(r.Replies[0], 2) +
               ", B " + Hex(r.Replies[1], 2) + ")";
    }
    return StatusText(v.status);
}

// What the verdict says of a twin: whether the string the simulation added was read at all.
std::string TwinNote(const Observation &o)
{
    // The family-A note takes precedence over the identified-twin notes.
    if (o.familyAIdentityAddedBySimulation) {
        return " (family-A twin: the family-A identification string was added by the simulation)";
    }
    if (!o.identificationAddedBySimulation) {
        return "";
    }
    // Any read of index 0x50 counts, answered or not, since the point is whether the driver asked
    // for it at all.
    for (const StringRead &read : o.function.strings) {
        if (read.index == 0x50) {
            return " (identified twin: the identification string was added by the simulation)";
        }
    }
    // When 0x50 was never read, the note says why. A class 2.0 function skips the identification
    // string entirely.
    return o.function.functionClass == AudioFunctionUac2
               ? " (identified twin: the simulation added string 0x50, which a class 2.0 function never reads)"
               : " (identified twin: the simulation added string 0x50, which the driver never read)";
}

// How the generic function identified the chip, and the feature record that follows.
std::vector<std::string> IdentificationLines(const Observation &o)
{
    std::vector<std::string> lines;
    const IdentificationView &v = o.identification;
    // Identification that never ran yields no lines, so the report shows nothing for it.
    if (!v.ran) {
        return lines;
    }
    const CHIP_IDENTIFICATION &r = v.result;
    // substr(2) drops Hex's two-character prefix, so the id reads as vvvv:pppp.
    const std::string device = Hex(o.vendorId, 4).substr(2) + ":" + Hex(o.productId, 4).substr(2);
    std::string where = "string " + Hex(r.StringIndex, 2);
    for (const StringRead &read : o.function.strings) {
        // Adds the text of the first answered read of the identifying string. An unanswered read
        // leaves only its index.
        if (read.index == r.StringIndex && read.answered) {
            where += " \"" + StringDescriptorText(read.descriptor) + "\"";
            break;
        }
    }
    if (o.identificationAddedBySimulation && r.StringIndex == 0x50) {
        where += " (added by the simulation)";
    }

    std::string identified;
    switch (r.Chip) {
    case ChipNotIdentified:
        identified = "no: strings 0x50 and 0x32 not readable, and " + device +
                     " is not in this build's table of devices identified by id";
        break;
    case ChipListedById:
        identified = "by id: strings 0x50 and 0x32 not readable, and " + device + " is row " +
                     std::to_string(r.TableRow) + " of this build's table of devices identified by id";
        break;
    case ChipOther:
        identified = where + " names no chip of this class: the feature record stays zero";
        break;
    case ChipE:
    case ChipQ0: {
        identified = std::string("chip ") + ChipName(r.Chip) + " (" + where + ")";
        // Reply labels are chosen by chip. ChipQ0 selects row 1, so its first two replies read "A"
        // and "B"; ChipE selects row 0, which has empty labels.
        static const char *const names[2][2] = {{"", ""}, {"A ", "B "}};
        for (ULONG i = 0; i < r.ReplyCount; i++) {
            identified += std::string(i ? ", " : ", its vendor requests answered ") +
                          names[r.Chip == ChipQ0][i] + Hex(r.Replies[i], 2);
        }
        // On failure the chip line is kept but prefixed with "no:", and the refusal reason is
        // appended.
        if (!NT_SUCCESS(v.status)) {
            identified = "no: " + identified + "; " + RefusalReason(o);
        }
        break;
    }
    }
    lines.push_back("identified  " + identified);

    // The feature record is shown only after a successful identification.
    if (NT_SUCCESS(v.status)) {
        std::string record = "record      feature mask " + Hex(r.Record.FeatureMask, 8) +
                             ", second word " + Hex(r.Record.FeatureMask2, 8) + ", flags " +
                             Hex(r.Record.Flags, 8);
        // The same table row reads differently by chip. For FMLE it adjusts the record; for the
        // other kinds it sets the record.
        if (r.TableRow != CHIP_NO_TABLE_ROW) {
            record += r.Chip == ChipE ? " (changed by row " + std::to_string(r.TableRow) +
                                            " of this build's FMLE adjustments)"
                                      : " (set by row " + std::to_string(r.TableRow) +
                                            " of this build's table of devices identified by id)";
        }
        lines.push_back(record);
    }
    return lines;
}

std::string FormatRegistryValue(const host::registry::Write &write)
{
    std::ostringstream out;
    std::string path = Narrow(write.path);
    const std::string machine = "\\registry\\machine\\system\\currentcontrolset\\";
    // The lowercase copy is used only for the prefix test, so a path in any case is shortened. The
    // printed path keeps its own case.
    std::string lower = path;
    for (char &c : lower) {
        c = char(tolower((unsigned char)c));
    }
    if (lower.compare(0, machine.size(), machine) == 0) {
        path = "HKLM\\...\\" + path.substr(machine.size());
    }
    out << path << " : \"" << Narrow(write.name) << "\" = ";
    if (write.type == REG_SZ) {
        std::u16string text;
        // Decodes little-endian UTF-16 up to the first NUL. The byte count printed afterwards is
        // the full data size, terminator included.
        for (size_t i = 0; i + 1 < write.data.size(); i += 2) {
            char16_t c = char16_t(write.data[i] | write.data[i + 1] << 8);
            if (c == 0) {
                break;
            }
            text.push_back(c);
        }
        out << "REG_SZ \"" << Narrow(text) << "\" (" << write.data.size() << " bytes)";
    } else if (write.type == REG_DWORD && write.data.size() == 4) {
        // The top byte is widened to unsigned before the 24-bit shift so it never shifts into the
        // sign bit of an int.
        unsigned value = write.data[0] | write.data[1] << 8 | write.data[2] << 16 |
                         unsigned(write.data[3]) << 24;
        out << "REG_DWORD " << value;
    } else if (write.type == REG_BINARY && write.data.size() == 4) {
        // A control's value as the control reads it: a signed 32-bit number, little-endian, which
        // a level holds in 1/65536 dB.
        int32_t value = int32_t(uint32_t(write.data[0]) | uint32_t(write.data[1]) << 8 |
                                uint32_t(write.data[2]) << 16 | uint32_t(write.data[3]) << 24);
        char level[48];
        snprintf(level, sizeof(level), " (%.2f dB as a level)", value / 65536.0);
        out << "REG_BINARY";
        for (uint8_t byte : write.data) {
            out << " " << Hex(byte, 2).substr(2);
        }
        out << " = " << value << level;
    } else if (write.type == REG_BINARY) {
        out << "REG_BINARY";
        // Longer binary values print only their first 32 bytes, followed by "..." and the total
        // length.
        for (size_t i = 0; i < write.data.size() && i < 32; i++) {
            out << " " << Hex(write.data[i], 2).substr(2);
        }
        if (write.data.size() > 32) {
            out << " ...";
        }
        out << " (" << write.data.size() << " bytes)";
    } else {
        out << "type " << write.type << ", " << write.data.size() << " bytes";
    }
    return out.str();
}

//
// The INI import: what the driver said it looked for and compared, and the values written under
// "Settings" up to and including "IniVersion" (nothing else is written before the import ends).
//
std::string FormatIniImport(const std::string &iniFile, const Observation &o)
{
    std::ostringstream out;
    out << "INI import  (" << iniFile << " placed as \\SystemRoot\\VELDRANE.INI)\n";
    const std::string prefix = "INI import: ";
    bool said = false;
    for (const std::string &line : o.debugOutput) {
        // Only driver messages that begin with "INI import: " are echoed. Their prefix and
        // trailing newlines are stripped, because each line is ended here.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            std::string text = line.substr(prefix.size());
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            out << "  " << text << "\n";
            said = true;
        }
    }
    if (!said) {
        out << "  the driver did not get to compare versions (no hardware id or no buffers)\n";
    }

    std::vector<host::registry::Write> imported;
    bool versionStored = false;
    for (const auto &write : o.registryWrites) {
        std::u16string path = write.path;
        for (char16_t &c : path) {
            // ASCII-only uppercasing, so "\Settings" matches "\SETTINGS" anywhere in the path,
            // whatever its case.
            c = (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
        }
        if (path.find(u"\\SETTINGS") == std::u16string::npos) {
            continue;
        }
        imported.push_back(write);
        // Collection stops at the first "IniVersion" write, so later Settings writes are excluded.
        if (write.name == u"IniVersion") {
            versionStored = true;
            break;
        }
    }
    out << "  values written:";
    // If "IniVersion" was never written, the writes collected so far are dropped and the section
    // reads "none".
    if (!versionStored) {
        out << " none\n";
        return out.str();
    }
    out << "\n";
    for (const auto &write : imported) {
        out << "    " << FormatRegistryValue(write) << "\n";
    }
    return out.str();
}

//
// The whole report. Findings are those of the verifier after the system stopped.
//
std::string FormatReport(const std::string &origin, const std::string &name,
                         const Observation &o,
                         const std::vector<host::verifier::Finding> &findings,
                         const std::string &iniFile, const std::string &power)
{
    std::ostringstream out;
    out << "Device      " << name << "  (" << origin << ")\n";
    out << "            USB " << Hex(o.vendorId, 4) << ":" << Hex(o.productId, 4) << ", "
        << (o.highSpeed ? "high" : "full") << " speed, product string ";
    // Index 0 means the device names no product string. A non-zero index with empty text means the
    // string was not readable.
    if (o.productIndex == 0) {
        out << "none";
    } else if (o.product.empty()) {
        out << "index " << unsigned(o.productIndex) << " (no text)";
    } else {
        out << "\"" << Narrow(o.product) << "\"";
    }
    out << "\n";
    if (o.identificationAddedBySimulation) {
        out << "            identified twin: string 0x50 \"" << Narrow(usbsim::fixtures::GenericIdString)
            << "\" added by the simulation\n";
    }
    if (o.familyAIdentityAddedBySimulation) {
        out << "            family-A twin: the family-A chip's identification string (string 0x50) and its "
               "answers to the identity reads added by the simulation\n";
    }
    out << "\n";

    const FunctionChoiceView &f = o.function;
    out << "Audio function\n";
    if (NT_SUCCESS(f.choiceStatus)) {
        out << "  chosen:   " << FunctionClassName(f.functionClass)
            << (f.created ? "" : "  -- not created") << "\n";
    } else {
        out << "  chosen:   none (" << StatusText(f.choiceStatus) << ")\n";
    }
    for (const std::string &reason : ChoiceReasons(f)) {
        out << "  because   " << reason << "\n";
    }
    for (const std::string &line : IdentificationLines(o)) {
        out << "  " << line << "\n";
    }
    for (const std::string &line : FamilyLines(o.family, o.vendorId, o.productId)) {
        out << "  " << line << "\n";
    }

    // The parse sections appear only for a created function of these classes, or for any device
    // with a non-zero family.
    if (f.created && (f.functionClass == AudioFunctionGeneric || f.functionClass == AudioFunctionUac2 ||
                      f.functionClass == AudioFunctionFamilyA || o.family.family != 0)) {
        out << "\nAudioControl parse\n";
        // The first matching case wins: an AudioControl refusal, then an AudioStreaming refusal,
        // then a reached parse, then a failed initialisation after identification or for class
        // 2.0, and otherwise "not reached".
        if (!o.audioControlRefusal.line.empty()) {
            out << "  AudioControl  " << o.audioControlRefusal.line << "\n";
        } else if (!o.audioStreamingRefusal.line.empty()) {
            out << "  AudioStreaming  refused at " << o.audioStreamingRefusal.line << "\n";
        } else if (o.audioControl.reached) {
            for (const std::string &line : AudioControlLines(o.audioControl)) {
                out << "  " << line << "\n";
            }
            out << "\nAudioStreaming parse\n";
            for (const std::string &line : EngineLines(o.audioControl)) {
                out << "  " << line << "\n";
            }
        } else if (((o.identification.ran && NT_SUCCESS(o.identification.status)) ||
                    f.functionClass == AudioFunctionUac2) &&
                   !NT_SUCCESS(o.start)) {
            out << "  refused: the function's initialisation failed with " << StatusText(o.start)
                << " (the AudioControl or the AudioStreaming parse, or the graph built from them)\n";
        } else {
            out << "  not reached\n";
        }
    }

    if (f.created && f.functionClass == AudioFunctionFamilyA) {
        out << "\nFamily A chip\n";
        for (const std::string &line : FamilyALines(o.familyA, NT_SUCCESS(o.start))) {
            out << "  " << line << "\n";
        }
    }

    out << "\nDevice start\n";
    FailurePoint failure = LocateFailure(o.steps);
    bool started = NT_SUCCESS(o.start);
    // Holds the index of the last step with traces. It stays 0 when there is none, in which case
    // step 0 is only marked by its own state.
    size_t lastDone = 0;
    for (size_t i = 0; i < o.steps.size(); i++) {
        if (o.steps[i].state == StepState::Done) {
            lastDone = i;
        }
    }
    for (size_t i = 0; i < o.steps.size(); i++) {
        const Step &step = o.steps[i];
        // Steps without traces count as done when a later step is; after a failure, steps
        // without traces before the failing one may be where it happened.
        const char *mark = "[  ]";
        // Example: steps 0 done, 1 untraced, 2 done, 3 untraced, failure at 4. Step 1 shows [ok]
        // because it comes before step 2, step 3 shows [ ?], step 4 shows [  ] with the arrow, and
        // later steps stay blank.
        if (!started && i > failure.step) {
            mark = "[  ]";
        } else if (step.state == StepState::NotReached) {
            mark = "[--]";
        } else if (started || i < lastDone || step.state == StepState::Done) {
            mark = "[ok]";
        } else if (i < failure.step) {
            mark = "[ ?]";
        }
        out << "  " << mark << " " << step.label;
        if (!step.detail.empty()) {
            out << "  (" << step.detail << ")";
        }
        // If LocateFailure returns a step past the end, no line gets the arrow.
        if (!started && i == failure.step) {
            out << "   <== failed here";
        }
        out << "\n";
    }

    if (!iniFile.empty()) {
        out << "\n" << FormatIniImport(iniFile, o);
    }

    out << "\nRegistry values written\n";
    if (o.registryWrites.empty()) {
        out << "  none\n";
    }
    for (const auto &write : o.registryWrites) {
        out << "  " << FormatRegistryValue(write) << "\n";
    }

    out << "\nFilters registered with PortCls\n";
    if (o.subdevices.empty()) {
        out << "  none\n";
    }
    for (const auto &subdevice : o.subdevices) {
        out << "  " << Narrow(subdevice) << "\n";
    }
    out << "\nDevice interfaces enabled\n";
    if (o.enabledInterfaces.empty()) {
        out << "  none\n";
    }
    for (const auto &link : o.enabledInterfaces) {
        out << "  " << Narrow(link) << "\n";
    }

    if (!o.topology.empty()) {
        out << "\nTopology filter, as the audio engine reads it\n" << o.topology;
    }
    if (!o.waves.empty()) {
        out << "\nWave filters, as the audio engine reads them\n" << o.waves;
    }

    if (o.controlSet.requested) {
        const ControlSetView &c = o.controlSet;
        out << "\nControl set through kernel streaming: node " << c.node << " channel " << c.channel << " to "
            << c.value << "\n";
        out << "  " << (c.control.empty() ? "no control on that node" : c.control) << ", value sent " << c.sent
            << ": " << StatusText(c.status) << "\n";
        // classRequests and classData are read by the same index. Entry i of classData holds the
        // bytes sent with request i.
        for (size_t i = 0; i < c.classRequests.size(); i++) {
            const host::usb::SetupPacket &setup = c.classRequests[i];
            char text[128];
            std::snprintf(text, sizeof(text),
                          "  the device received: bmRequestType 0x%02X bRequest 0x%02X wValue 0x%04X wIndex "
                          "0x%04X wLength %u",
                          setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength);
            out << text;
            for (uint8_t byte : c.classData[i]) {
                std::snprintf(text, sizeof(text), " %02X", byte);
                out << text;
            }
            out << "\n";
        }
        if (c.classRequests.empty()) {
            out << "  the device received no class request\n";
        }
        for (const auto &write : c.settings) {
            out << "  stored: " << FormatRegistryValue(write) << "\n";
        }
        if (c.settings.empty()) {
            out << "  nothing was stored under \"Settings\"\n";
        }
    }

    if (!o.deviceEvents.empty()) {
        out << "\nChanges made on the device (status interrupts)\n";
    }
    for (const DeviceEventView &v : o.deviceEvents) {
        const DeviceEvent &e = v.event;
        out << "  at " << e.atMilliseconds << " ms: ";
        if (e.kind == DeviceEvent::Kind::Control) {
            out << "unit " << unsigned(e.entity) << " control " << Hex(e.selector, 2) << " channel "
                << unsigned(e.channel) << " set to " << e.value << " on the device\n";
        } else {
            out << "terminal " << unsigned(e.entity) << " jacks connected " << Hex(e.mask, 2) << "\n";
        }
        for (const host::usb::SetupPacket &setup : v.rereads) {
            char text[96];
            std::snprintf(text, sizeof(text),
                          "    the driver asked: bmRequestType 0x%02X bRequest 0x%02X wValue 0x%04X wIndex 0x%04X\n",
                          setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex);
            out << text;
        }
        if (v.rereads.empty()) {
            out << "    the driver asked the device nothing about it\n";
        }
        for (const auto &write : v.settings) {
            out << "    stored: " << FormatRegistryValue(write) << "\n";
        }
        for (const auto &[node, kind] : v.signalled) {
            out << "    control-change event received for node " << node << " (" << kind << ")\n";
        }
        if (v.signalled.empty()) {
            out << "    no control-change event received\n";
        }
        // The wave filter names are compared before and after the event. Only a difference prints
        // the two lists, and an empty list prints as "none".
        if (v.wavesBefore != v.wavesAfter) {
            auto list = [](const std::vector<std::u16string> &names) {
                std::string text;
                for (const auto &name : names) {
                    text += (text.empty() ? "" : " ") + Narrow(name);
                }
                return text.empty() ? std::string("none") : text;
            };
            out << "    wave filters: " << list(v.wavesBefore) << " -> " << list(v.wavesAfter) << "\n";
        } else {
            out << "    wave filters unchanged\n";
        }
    }

    if (!o.asio.empty()) {
        out << "\nASIO host\n" << o.asio;
    }

    if (!power.empty()) {
        out << "\nPower\n" << power;
    }

    if (!o.playRecord.empty()) {
        out << "\n" << o.playRecord;
    }
    if (!o.headsetScript.empty()) {
        out << "\n" << o.headsetScript;
    }

    if (!o.debugOutput.empty()) {
        out << "\nDriver messages\n";
        for (const auto &line : o.debugOutput) {
            // Adds a newline only where the driver's message lacks one, so each message ends on
            // its own line.
            out << "  " << line << (line.empty() || line.back() != '\n' ? "\n" : "");
        }
    }

    out << "\nVerifier\n";
    if (findings.empty()) {
        out << "  no findings (nothing leaked, no misuse)\n";
    }
    for (const auto &finding : findings) {
        out << "  " << finding.category << ": " << finding.text << "\n";
    }

    out << "\nVERDICT: ";
    // The verdict reports the first stage that failed: loading, then AddDevice, then start.
    if (!NT_SUCCESS(o.load)) {
        out << "the driver did not load: DriverEntry returned " << StatusText(o.load) << "\n";
    } else if (!NT_SUCCESS(o.add)) {
        out << "AddDevice failed with " << StatusText(o.add) << "\n";
    } else if (!started) {
        out << "start FAILED with " << StatusText(o.start);
        if (failure.step < o.steps.size()) {
            out << " at \"" << o.steps[failure.step].label << "\"";
            if (!failure.possibly.empty()) {
                out << " (or in a step before it that leaves no trace:";
                for (size_t i = 0; i < failure.possibly.size(); i++) {
                    out << (i ? ", " : " ") << o.steps[failure.possibly[i]].label;
                }
                out << ")";
            }
        }
        std::string refusal = RefusalReason(o);
        // The family-A rebuild refusal is looked up only for a family-A function.
        std::string familyARefusal = f.functionClass == AudioFunctionFamilyA ? FamilyARebuildRefusal(o.familyA) : "";
        // Only the first available reason is printed. They are tried in this order: AudioControl
        // refusal, AudioStreaming refusal, identification refusal, family-A refusal, failed
        // choice, topology step, and then two known statuses.
        if (!o.audioControlRefusal.verdict.empty()) {
            out << "; " << o.audioControlRefusal.verdict;
        } else if (!o.audioStreamingRefusal.verdict.empty()) {
            out << "; " << o.audioStreamingRefusal.verdict;
        } else if (!refusal.empty()) {
            out << "; " << refusal;
        } else if (!familyARefusal.empty()) {
            out << "; " << familyARefusal;
        } else if (!NT_SUCCESS(f.choiceStatus)) {
            // No class serves the function: the choice's own reason.
            out << "; " << ChoiceReasons(f).front() << ", so no audio-function class serves the device";
        } else if (failure.step < o.steps.size() && o.steps[failure.step].label == "topology filter installed") {
            out << "; the topology miniport refused the audio function's entity graph (a filter needs an "
                   "output terminal, and entities and terminals of the kinds it knows)";
        } else if (o.start == STATUS_NOT_SUPPORTED) {
            out << "; this build does not serve this audio-function class yet";
        } else if (o.start == STATUS_NOT_IMPLEMENTED) {
            out << "; a part of the driver that runs here is not built yet";
        }
        out << TwinNote(o);
        out << "\n";
    } else {
        out << "started";
        if (!o.playVerdict.empty()) {
            out << "; " << o.playVerdict;
        }
        if (!findings.empty()) {
            out << ", with verifier findings";
        }
        out << TwinNote(o);
        out << "\n";
    }
    return out.str();
}

} // namespace usbaudio_sim

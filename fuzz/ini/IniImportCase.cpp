//
// IniImportCase.cpp: the INI import run on a fresh simulated system, checked against a reference
// reading of the file.
//
#include "IniImportCase.h"

#include "common/FuzzCase.h"

#include "tools/Session.h"

#include "sim/usb/Fixtures.h"

#include <host/Files.h>
#include <host/Pool.h>
#include <host/Registry.h>
#include <host/System.h>
#include <host/Verifier.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace inifuzz {

namespace {

using fuzzcase::Upcased;

//
// The reference: the file format read straight from its description, on whole strings.
//

struct Value {
    // Relative to "Settings": Compare joins it to the settings path with a backslash.
    std::u16string subkey;      // empty: "Settings" itself
    std::u16string name;
    uint32_t type;
    std::string data;
    // Set by Reference when the subkey contains a backslash; Compare may then skip the value when
    // no write matches.
    bool optional;              // a subkey the registry may refuse
};

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Lines end at CR and the byte after it is skipped; a line longer than 4096 bytes comes in pieces
// of 4097; a last line without CR is lost.
std::vector<std::string> Lines(const std::string &file)
{
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < file.size()) {
        if (file[at] == '\r') {
            lines.push_back(line);
            line.clear();
            at += 2;
            continue;
        }
        line.push_back(file[at++]);
        // A 5000-byte line without CR yields one 4097-byte piece; the other 903 bytes are lost
        // unless a CR follows them.
        if (line.size() == 4097) {
            lines.push_back(line);
            line.clear();
        }
    }
    return lines;
}

// The text up to its first NUL, as a counted registry name sees it.
std::u16string UpToNul(const std::u16string &text) { return text.substr(0, text.find(u'\0')); }

// With a 0x prefix each character counts as a hex digit, non-hex ones as 0: "0x1g" is 16. A token
// starting with a digit is decimal, non-digits as 0: "12a" is 120. Anything else is 0, and
// overflow wraps modulo 2^32.
uint32_t Number(const std::string &token)
{
    uint32_t n = 0;
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        for (size_t i = 2; i < token.size(); i++) {
            char c = token[i];
            uint32_t d = Digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 0;
            n = n * 16 + d;
        }
    } else if (!token.empty() && Digit(token[0])) {
        for (char c : token) {
            n = n * 10 + (Digit(c) ? c - '0' : 0);
        }
    }
    return n;
}

// Returns a value for lines of the form name = tokens; blank, comment, unnamed-limit-breaking and
// '='-less lines give nothing. first receives the first token's number, 0 for text or when no
// token follows.
std::optional<Value> ParseValue(const std::string &line, bool numbersOnly, uint32_t *first)
{
    // Only spaces are skipped, so a line that starts with a tab gets an empty name.
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || line[i] == ';') {
        return std::nullopt;
    }
    size_t nameEnd = line.find_first_of(" \t=", i);
    nameEnd = nameEnd == std::string::npos ? line.size() : nameEnd;
    if (nameEnd - i > 127) {
        return std::nullopt;
    }
    Value value{u"", {}, 3 /* REG_BINARY */, {}, false};
    for (size_t k = i; k < nameEnd; k++) {
        value.name.push_back(char16_t((unsigned char)line[k]));
    }
    size_t equals = line.find('=', nameEnd);
    if (equals == std::string::npos) {
        return std::nullopt;
    }
    bool firstToken = true;
    *first = 0;
    for (size_t p = equals + 1;;) {
        while (p < line.size() && (Blank(line[p]) || line[p] == ',')) {
            p++;
        }
        if (p >= line.size() || line[p] == ';') {
            break;
        }
        size_t end = line.find_first_of(" \t,;", p);
        end = end == std::string::npos ? line.size() : end;
        std::string token = line.substr(p, end - p);
        p = end;
        // A token longer than 19 characters in the version section, or 79 elsewhere, rejects the
        // whole line.
        if (token.size() > (numbersOnly ? 19u : 79u)) {
            return std::nullopt;
        }
        // A four-character 0x token is one byte ("0x41" gives 41). Other numbers, and every token
        // when numbersOnly, are four bytes little-endian ("300" gives 2C 01 00 00). Text is
        // widened byte by byte ("ab" gives 61 00 62 00).
        bool byte = token.size() == 4 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
        bool number = Digit(token[0]);
        uint32_t n = byte || number ? Number(token) : 0;
        if (firstToken) {
            *first = n;
            firstToken = false;
        }
        std::string bytes;
        if (byte) {
            bytes.push_back(char(n));
        } else if (number || numbersOnly) {
            bytes = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
        } else {
            for (char c : token) {
                bytes += {c, '\0'};
            }
        }
        // The whole line is rejected once its data would pass 1024 bytes.
        if (value.data.size() + bytes.size() > 1024) {
            return std::nullopt;
        }
        value.data += bytes;
        // The last token sets the type: "N = abc 5" ends REG_BINARY with 6 + 4 = 10 bytes. A line
        // with nothing after '=' keeps REG_BINARY with empty data.
        value.type = byte || number || numbersOnly ? 3 : 1;  // REG_BINARY : REG_SZ
    }
    return value;
}

bool StartsWith(const std::string &line, const std::string &text) { return line.compare(0, text.size(), text) == 0; }

// What the import should write (without "IniVersion"), and whether the device was found.
struct Expected {
    uint32_t version = 0;
    bool deviceFound = false;
    std::vector<Value> values;
};

Expected Reference(const std::string &file, const std::string &hardwareId)
{
    Expected e;
    std::vector<std::string> lines = Lines(file);
    size_t n = lines.size(), i = 0;
    // A missing header returns n + 1, so loops that start from it never run.
    auto section = [&](const std::string &header, size_t from) {
        for (size_t k = from; k < n; k++) {
            if (StartsWith(lines[k], header)) {
                return k + 1;
            }
        }
        return n + 1;
    };

    // Headers match case-sensitively at column 0. Without a parseable version line the version
    // stays 0, and CheckImport then expects no import.
    for (i = section("[VERSION]", 0); i < n && !StartsWith(lines[i], "["); i++) {
        uint32_t first;
        if (ParseValue(lines[i], true, &first)) {
            e.version = first;
            break;
        }
    }

    std::string name;
    for (i = section("[TOLVEX]", 0); i < n && !StartsWith(lines[i], "["); i++) {
        const std::string &line = lines[i];
        // The line must start with the hardware ID, compared without case, then optional blanks
        // and '='. In "ID = MyDev ; note" the name is "MyDev". Nothing after '=' still finds the
        // device, with an empty name.
        bool same = line.size() >= hardwareId.size();
        for (size_t k = 0; same && k < hardwareId.size(); k++) {
            same = toupper((unsigned char)line[k]) == toupper((unsigned char)hardwareId[k]);
        }
        size_t p = same ? line.find_first_not_of(" \t", hardwareId.size()) : std::string::npos;
        if (p == std::string::npos || line[p] != '=') {
            continue;
        }
        p = line.find_first_not_of(" \t", p + 1);
        if (p != std::string::npos) {
            size_t end = line.find_first_of(" \t;", p);
            // The name is cut to 49 bytes, then at its first NUL.
            name = line.substr(p, std::min<size_t>(end == std::string::npos ? std::string::npos : end - p, 49));
        }
        name = name.substr(0, name.find('\0'));
        e.deviceFound = true;
        break;
    }
    if (!e.deviceFound) {
        return e;
    }

    // Sections: a header of the name starts one; a header, or the line after one that is not an
    // accepted value line, ends it and is looked at again for the next header.
    size_t k = i + 1;
    // True while lines[k] has ended a section and still waits to be looked at as the next header.
    bool inHand = false;
    while (true) {
        std::optional<std::u16string> subkey;
        bool found = false;
        for (; inHand || k < n; k++) {
            inHand = false;
            const std::string &line = lines[k];
            size_t limit = std::min<size_t>(line.size(), 128);
            // Only the first 128 bytes count. The name is compared with case, and must be followed
            // by ']' for "Settings" itself or ':' for a subkey.
            if (limit < name.size() + 2 || line[0] != '[' || line.compare(1, name.size(), name) != 0) {
                continue;
            }
            size_t p = 1 + name.size();
            if (line[p] == ']') {
                found = true;
            } else if (line[p] == ':') {
                size_t close = line.find(']', p + 1);
                // The subkey may have at most 79 characters: "[MyDev:Mix\Out]" gives subkey
                // "Mix\Out", which is optional because it holds a backslash.
                if (close != std::string::npos && close < limit && close - (p + 1) <= 79) {
                    std::u16string text;
                    for (size_t c = p + 1; c < close; c++) {
                        text.push_back(char16_t((unsigned char)line[c]));
                    }
                    subkey = UpToNul(text);
                    found = true;
                }
            }
            if (found) {
                k++;
                break;
            }
        }
        if (!found) {
            return e;
        }
        bool accepted = true;
        // Blank and comment lines are rejected like malformed ones, so any of them ends the
        // section; the next line is then taken in hand as a possible header.
        for (; k < n; k++) {
            if (!accepted || StartsWith(lines[k], "[")) {
                inHand = true;
                break;
            }
            uint32_t first;
            std::optional<Value> value = ParseValue(lines[k], false, &first);
            accepted = value.has_value();
            // Values under an empty subkey, such as "[MyDev:]", are parsed for acceptance but
            // never expected.
            if (accepted && !(subkey && subkey->empty())) {
                value->name = UpToNul(value->name);
                value->subkey = subkey.value_or(u"");
                value->optional = value->subkey.find(u'\\') != std::u16string::npos;
                e.values.push_back(*value);
            }
        }
    }
}

//
// The run.
//

std::string Narrow(const std::u16string &text)
{
    // Used for messages only: anything outside printable ASCII becomes '?'.
    std::string out;
    for (char16_t c : text) {
        out.push_back(c >= 0x20 && c < 0x7F ? char(c) : '?');
    }
    return out;
}

// Compares the writes with the reference; optional reference values may be missing.
std::string Compare(const std::vector<host::registry::Write> &writes, const std::vector<Value> &expected,
                    const std::u16string &settings)
{
    // Writes must come in reference order. The path is compared without case, while name, type and
    // data must match exactly. A missing optional value is passed over without consuming a write.
    size_t w = 0;
    for (const Value &value : expected) {
        std::u16string path = value.subkey.empty() ? settings : settings + u"\\" + value.subkey;
        bool same = w < writes.size() && Upcased(writes[w].path) == Upcased(path) && writes[w].name == value.name &&
                    writes[w].type == value.type &&
                    std::string(writes[w].data.begin(), writes[w].data.end()) == value.data;
        if (same) {
            w++;
        } else if (!value.optional) {
            std::ostringstream out;
            out << "expected \"" << Narrow(value.name) << "\" (" << value.data.size() << " bytes, type " << value.type
                << ") in \"" << Narrow(value.subkey) << "\" as write " << w << " of " << writes.size();
            if (w < writes.size()) {
                out << "; got \"" << Narrow(writes[w].name) << "\" at " << Narrow(writes[w].path);
            }
            return out.str();
        }
    }
    // Any write left over after every expected value has been matched is a failure.
    if (w != writes.size()) {
        return "unexpected write of \"" + Narrow(writes[w].name) + "\" at " + Narrow(writes[w].path);
    }
    return "";
}

} // namespace

// The folder is created once per process and removed at exit. kept is static so the capture-less
// atexit lambda can reach it; if creation fails the process aborts.
const std::string &SystemRootFolder()
{
    static const std::string folder = [] {
        char path[] = "/tmp/inifuzz-root-XXXXXX";
        if (mkdtemp(path) == nullptr) {
            abort();
        }
        static std::string kept = path;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(kept, ignored);
        });
        return kept;
    }();
    return folder;
}

// With the high bit of the first byte set, its low 7 bits become the stored version: 0x85 stores
// 5, while 0x05 stores none. That byte is always dropped, and the rest overwrites VELDRANE.INI in
// the root folder.
IniInput PlaceInput(const uint8_t *data, size_t size)
{
    IniInput input;
    if (size > 0) {
        if (data[0] & 0x80) {
            input.stored = data[0] & 0x7F;
        }
        data++;
        size--;
    }
    input.file.assign(reinterpret_cast<const char *>(data), size);
    std::ofstream out(std::filesystem::path(SystemRootFolder()) / "VELDRANE.INI", std::ios::binary | std::ios::trunc);
    out << input.file;
    return input;
}

void StoreVersion(const std::u16string &settings, std::optional<uint32_t> stored)
{
    if (stored) {
        // Written as REG_BINARY little-endian, the same layout the reference expects for the
        // imported version.
        uint32_t v = *stored;
        host::registry::SetValue(settings, u"IniVersion", 3,
                                 {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
}

// Every write must stay under "Settings", compared without case and ending at a backslash, so
// "...\SettingsX" is refused. Names may be at most 127 characters, data at most 1024 bytes, and
// the type must be 1 or 3.
std::string CheckImport(const std::string &file, std::optional<uint32_t> stored, const std::u16string &settings,
                        const std::u16string &hardwareId)
{
    std::string failure;
    std::vector<host::registry::Write> writes = host::registry::Writes();
    for (const host::registry::Write &write : writes) {
        if (Upcased(write.path.substr(0, settings.size())) != Upcased(settings) ||
            (write.path.size() > settings.size() && write.path[settings.size()] != u'\\')) {
            failure = "a value written outside \"Settings\": " + Narrow(write.path);
        } else if (write.name.size() > 127 || write.data.size() > 1024 || (write.type != 1 && write.type != 3)) {
            failure = "a value over the limits: \"" + Narrow(write.name) + "\"";
        }
    }

    // The reference matches the hardware ID upcased, narrowed and cut to 99 characters.
    Expected expected = Reference(file, Narrow(Upcased(hardwareId)).substr(0, 99));
    // The import is expected only when the file's version is above the stored one (0 when none)
    // and the device was found. Stored 5 with file version 5 expects no writes; otherwise
    // IniVersion is expected last.
    bool imports = expected.version > stored.value_or(0) && expected.deviceFound;
    if (!imports) {
        expected.values.clear();
    } else {
        uint32_t v = expected.version;
        expected.values.push_back(
            {u"", u"IniVersion", 3, {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}, false});
    }
    if (failure.empty()) {
        failure = Compare(writes, expected.values, settings);
    }

    // These checks run after Compare and overwrite its message, so the last problem found is the
    // one reported.
    if (host::files::OpenFileCount() != 0) {
        failure = "the INI file was left open";
    }
    for (ULONG tag : {host::pool::Tag("PINI"), host::pool::Tag(" INI"), host::pool::Tag("hlep")}) {
        if (host::pool::StatsOf(tag).liveBlocks != 0) {
            failure = "pool of tag \"" + host::pool::TagText(tag) + "\" left after the start";
        }
    }
    return failure;
}

std::string RunCase(const uint8_t *data, size_t size)
{
    // A first byte of 0x40-0x7F goes to the saved-settings case, so PlaceInput sees only 0x00-0x3F
    // (no stored version) or 0x80-0xFF.
    if (size > 0 && (data[0] & 0xC0) == 0x40) {
        return RunSavedSettingsCase(data, size);
    }
    const IniInput input = PlaceInput(data, size);
    host::SystemOptions options;
    options.systemRoot = SystemRootFolder();
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(usbsim::fixtures::MalformedByName("no-audio-control"));
        session.Load();
        session.Add();
        // The Settings path comes from the PDO, so it exists only after Add, and the version is
        // stored before Start so the writes checked afterwards include the import's.
        const std::u16string settings = host::io::DriverKeyPath(session.Pdo()) + u"\\Settings";
        StoreVersion(settings, input.stored);
        session.Start();
        return CheckImport(input.file, input.stored, settings, session.Description().hardwareIds.at(0));
    }, options);
}

} // namespace inifuzz

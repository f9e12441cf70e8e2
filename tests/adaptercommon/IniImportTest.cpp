//
// The INI import at device start: small INI files in the simulated "\SystemRoot\", and what the
// start leaves under the driver key's "Settings".
//
#include <support/KernelTest.h>

#include "TestAdapterDriver.h"

#include "tools/Session.h"

#include "sim/usb/Fixtures.h"
#include "sim/usb/PnpDescription.h"

#include <host/Files.h>
#include <host/Io.h>
#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Registry.h>

#include <map>
#include <memory>
#include <optional>

using usbaudio_sim::Session;

namespace fx = usbsim::fixtures;

namespace {

// The same device id twice: UTF-16 for the hardware-id list, narrow for the INI text; the two must
// stay equal for the device to be found.
const std::u16string kDeviceId = u"USB\\VID_1234&PID_5678&REV_0100";
const std::string kId = "USB\\VID_1234&PID_5678&REV_0100";

// Lines joined with CR LF, the last one too.
std::string Ini(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        // Every line ends in CR LF; the tests for a last line without it and for LF-only files
        // build those endings by hand.
        text += line + "\r\n";
    }
    return text;
}

// The usual head of a file: version 5 and the device's line naming MySect.
std::string Head(const std::string &version = "Ver=5", const std::string &section = "MySect")
{
    // With the defaults the file has version 5 and maps kId to MySect, so only [MySect] sections
    // should import.
    return Ini({"[VERSION]", version, "[TOLVEX]", kId + "=" + section});
}

// Widens each ASCII char to a little-endian UTF-16 unit, optionally with a NUL unit; "ab" gives 61
// 00 62 00, then 00 00 if terminated.
std::vector<uint8_t> Utf16(const std::string &text, bool terminated)
{
    std::vector<uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(0);
    }
    if (terminated) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

std::string Narrow(const std::u16string &text)
{
    // Keeps the low byte of each unit; enough for the ASCII names these tests use.
    return std::string(text.begin(), text.end());
}

// A write as the tests spell it: "[Subkey\]Name BIN 01 02" or "Name SZ "text"".
std::string Describe(const std::u16string &relativeKey, const host::registry::Write &write)
{
    std::string out = Narrow(relativeKey);
    if (!out.empty()) {
        out += "\\";
    }
    out += Narrow(write.name);
    if (write.type == REG_SZ) {
        out += " SZ \"";
        // Reads little-endian pairs; i + 1 < size stops before an odd last byte, which is then
        // marked " +1".
        for (size_t i = 0; i + 1 < write.data.size(); i += 2) {
            char16_t c = char16_t(write.data[i] | write.data[i + 1] << 8);
            // Non-printable units are written as a backslash and their decimal code, so bytes 01
            // 00 00 00 show as \1\0.
            out += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : "\\" + std::to_string(unsigned(c));
        }
        out += "\"";
        if (write.data.size() % 2) {
            out += " +1";
        }
        return out;
    }
    // Any type other than REG_SZ and REG_BINARY shows its number after TYPE.
    out += write.type == REG_BINARY ? " BIN" : " TYPE" + std::to_string(write.type);
    // Room for " XX" and the terminating NUL.
    char hex[4];
    for (uint8_t b : write.data) {
        snprintf(hex, sizeof(hex), " %02X", b);
        out += hex;
    }
    return out;
}

// Gives the same text SettingsWrites would for a binary value at the Settings root, for
// expectations too long to spell by hand.
std::string Bin(const std::string &name, const std::vector<uint8_t> &data)
{
    host::registry::Write write{u"", std::u16string(name.begin(), name.end()), REG_BINARY, data, 0};
    return Describe(u"", write);
}

std::string Repeat(const std::string &text, int count)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        out += text;
    }
    return out;
}

// Version 5 as four little-endian bytes; in every expected list that imports it comes last, after
// the section's values.
const std::string kImported5 = "IniVersion BIN 05 00 00 00";

struct Scenario {
    std::map<std::string, std::string> files;            // "\SystemRoot\" relative name: content
    // When set, IniVersion is stored as four little-endian bytes before the start.
    std::optional<uint32_t> storedVersion;
    std::optional<std::pair<ULONG, std::vector<uint8_t>>> moduleName;  // type, data
    // The device's full id first, then a shorter one.
    std::vector<std::u16string> hardwareIds = {kDeviceId, u"USB\\VID_1234&PID_5678"};
};

class IniImportTest : public KernelTest {
protected:
    void TearDown() override
    {
        // The driver and session are released before the base teardown runs.
        EndSession();
        KernelTest::TearDown();
    }

    // Files go in before the session exists; registry presets follow Add, because the Settings
    // path comes from the PDO that Add creates; beforeStart runs last, so its injected failures
    // hit only the start.
    NTSTATUS Start(const Scenario &scenario, const std::function<void()> &beforeStart = nullptr)
    {
        for (const auto &[name, content] : scenario.files) {
            WriteSystemRootFile(name, content);
        }
        testdriver::Current().fake = std::nullopt;
        usbsim::Fixture fixture = fx::Uac1Headset();
        m_session = std::make_unique<Session>(fixture, testdriver::DriverEntry);
        EXPECT_EQ(m_session->Load(), STATUS_SUCCESS);
        host::io::DeviceDescription description = m_session->Description();
        description.hardwareIds = scenario.hardwareIds;
        EXPECT_EQ(m_session->Add(description), STATUS_SUCCESS);

        if (scenario.storedVersion) {
            uint32_t v = *scenario.storedVersion;
            host::registry::SetValue(SettingsPath(), u"IniVersion", REG_BINARY,
                                     {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        }
        if (scenario.moduleName) {
            host::registry::SetValue(SettingsPath(), u"ModuleName", scenario.moduleName->first,
                                     scenario.moduleName->second);
        }
        if (beforeStart) {
            beforeStart();
        }
        NTSTATUS status = m_session->Start();
        // Read before ClearFailures resets the count, so callers can tell whether the start met an
        // injected failure.
        m_injected = host::pool::InjectedFailureCount() != 0;
        host::pool::ClearFailures();
        host::files::ClearFailures();

        // The reader is gone with its file and buffers, whatever happened.
        EXPECT_EQ(host::files::OpenFileCount(), 0u);
        // None of these three pool tags may keep a live block after the start, on success or
        // failure.
        for (ULONG tag : {host::pool::Tag("PINI"), host::pool::Tag(" INI"), host::pool::Tag("hlep")}) {
            EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
        }
        return status;
    }

    void EndSession()
    {
        testdriver::Release();
        m_session.reset();
    }

    std::u16string SettingsPath() const
    {
        return host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings";
    }

    // The values the start wrote below "Settings", in order.
    // What the import wrote under "Settings": the control nodes' own values ("Unit..."), which the
    // start saves as it binds them, are left out.
    std::vector<std::string> SettingsWrites() const
    {
        const std::u16string settings = SettingsPath();
        std::vector<std::string> found;
        for (const auto &write : host::registry::Writes()) {
            // Only "Unit" names directly under Settings are skipped; paths compare
            // case-insensitively through Upper.
            if (write.name.rfind(u"Unit", 0) == 0 && Upper(write.path) == Upper(settings)) {
                continue;
            }
            if (write.path.size() >= settings.size() &&
                Upper(write.path.substr(0, settings.size())) == Upper(settings)) {
                // Whatever follows the Settings path is the subkey; it is empty for values written
                // to Settings itself.
                std::u16string rest = write.path.substr(settings.size());
                if (!rest.empty() && rest[0] == u'\\') {
                    rest = rest.substr(1);
                }
                found.push_back(Describe(rest, write));
            }
        }
        return found;
    }

    // Every value the start wrote anywhere.
    static size_t AllWrites() { return host::registry::Writes().size(); }

    static std::u16string Upper(std::u16string text)
    {
        // Only ASCII a–z are changed; other units stay as they are.
        for (char16_t &c : text) {
            if (c >= u'a' && c <= u'z') {
                c = char16_t(c - u'a' + u'A');
            }
        }
        return text;
    }

    // Runs each case on a fresh system.
    struct Case {
        std::string name;
        Scenario scenario;
        std::vector<std::string> writes;
    };
    // A fresh system between cases keeps one case's files and registry values out of the next.
    void RunCases(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Start(c.scenario), STATUS_SUCCESS);
            EXPECT_EQ(SettingsWrites(), c.writes);
            EndSession();
            RestartSystem();
        }
    }

    std::unique_ptr<Session> m_session;
    bool m_injected = false;    // the last start met an injected allocation failure
};

// VELDRANE.INI is the file read when no usable ModuleName is stored.
Scenario File(const std::string &content, std::optional<uint32_t> stored = std::nullopt)
{
    Scenario s;
    s.files["VELDRANE.INI"] = content;
    s.storedVersion = stored;
    return s;
}

// "0x10, 0x20" gives one byte per short hex token (10 20); the decimal 3 gives four little-endian
// bytes.
const std::string kBasic = Head() + Ini({"[MySect]", "Gain = 0x10, 0x20", "Mode = 3"});
const std::vector<std::string> kBasicWrites = {"Gain BIN 10 20", "Mode BIN 03 00 00 00", kImported5};

TEST_F(IniImportTest, VersionsSectionsAndValues)
{
    // Import happens only when the file's version is above the stored one, compared unsigned
    // (0x80000000 beats 5). Ids match case-insensitively but section headers do not; a comment or
    // blank line ends a section until the next [MySect]. A decimal too large for 32 bits wraps:
    // 4294967297 gives 01 00 00 00. A minus sign makes text. When a line mixes numbers and text,
    // the number's four bytes come first and the text follows.
    RunCases({
        {"no stored version", File(kBasic), kBasicWrites},
        {"older stored version", File(kBasic, 4), kBasicWrites},
        {"same version", File(kBasic, 5), {}},
        {"newer stored version", File(kBasic, 6), {}},
        {"versions compare unsigned", File(Head("Ver=0x80000000") + Ini({"[MySect]", "A=1"}), 5),
         {"A BIN 01 00 00 00", "IniVersion BIN 00 00 00 80"}},
        {"version line after other lines", File(Ini({"[VERSION]", "", "; c", "Ver = 7, 9", "[TOLVEX]",
                                                     kId + " =\tMySect ; comment", "[MySect]", "A=1"})),
         {"A BIN 01 00 00 00", "IniVersion BIN 07 00 00 00"}},
        {"subkey", File(Head() + Ini({"[MySect:Sub]", "Gain = 0x10"})), {"Sub\\Gain BIN 10", kImported5}},
        {"section before the device list", File(Ini({"[VERSION]", "Ver=5", "[MySect]", "X=1", "[TOLVEX]",
                                                     kId + "=MySect", "[MySect]", "Y=2"})),
         {"Y BIN 02 00 00 00", kImported5}},
        {"comment ends a section, a later header imports again",
         File(Head() + Ini({"[MySect]", "A=1", "; comment", "B=2", "[Other]", "C=3", "[MySect]", "D=4", "",
                            "E=5", "[MySect]", "[MySect]", "F=6"})),
         {"A BIN 01 00 00 00", "D BIN 04 00 00 00", "F BIN 06 00 00 00", kImported5}},
        {"text", File(Head() + Ini({"[MySect]", "Name = Hello"})), {"Name SZ \"Hello\"", kImported5}},
        {"lower-case id matches, header case does not",
         File(Ini({"[VERSION]", "Ver=5", "[TOLVEX]", "usb\\vid_1234&pid_5678&rev_0100=MySect", "[mysect]", "A=1",
                   "[MySect]", "B=2"})),
         {"B BIN 02 00 00 00", kImported5}},
        {"last line without CR LF", File(Head() + Ini({"[MySect]", "Gain = 0x10"}) + "Mode = 3"),
         {"Gain BIN 10", kImported5}},
        {"numbers and bytes", File(Head() + Ini({"[MySect]", "Val = 0x1234", "Val2 = 0x12", "Wrap = 4294967297",
                                                 "WrapHex = 0x100000002", "Neg = -5", "Bad = 0xZZ", "Mixed = 1,abc",
                                                 "Runs = 1 ,, \t2", "Digit = 1x2", "HexDigit = 0x1G"})),
         {"Val BIN 34 12 00 00", "Val2 BIN 12", "Wrap BIN 01 00 00 00", "WrapHex BIN 02 00 00 00",
          "Neg SZ \"-5\"", "Bad BIN 00", "Mixed SZ \"\\1\\0abc\"", "Runs BIN 01 00 00 00 02 00 00 00",
          "Digit BIN 66 00 00 00", "HexDigit BIN 10", kImported5}},
        {"negative version", File(Head("Ver=-5") + Ini({"[MySect]", "A=1"})), {}},
        {"empty subkey writes nothing", File(Head() + Ini({"[MySect:]", "A=1", "[MySect]", "B=2"})),
         {"B BIN 02 00 00 00", kImported5}},
    });
}

TEST_F(IniImportTest, ASubkeyNameFillsItsBufferAndNoMore)
{
    // The name is the last thing in the reader's buffers: under special pool a character more
    // than they hold is an overrun the pool reports.
    const std::string longest(79, 'K'), tooLong(80, 'K');
    // A 79-character subkey imports; at 80 the header is rejected and nothing is imported until
    // the next [MySect].
    const std::vector<Case> cases = {
        {"79 characters", File(Head() + Ini({"[MySect:" + longest + "]", "A=1"})),
         {longest + "\\A BIN 01 00 00 00", kImported5}},
        {"80 characters", File(Head() + Ini({"[MySect:" + tooLong + "]", "A=1", "[MySect]", "B=2"})),
         {"B BIN 02 00 00 00", kImported5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Special pool is switched on before every start, so any overrun of the reader's buffers
        // is reported.
        host::pool::SetAllSpecial(true);
        EXPECT_EQ(Start(c.scenario), STATUS_SUCCESS);
        EXPECT_EQ(SettingsWrites(), c.writes);
        EndSession();
        RestartSystem();
    }
}

TEST_F(IniImportTest, NothingIsImportedWithoutFileVersionOrDevice)
{
    // The id must match the device's id whole: kId followed by &MI_00 is another device and maps
    // nothing.
    RunCases({
        {"no file", Scenario{}, {}},
        {"no version section", File(Ini({"[TOLVEX]", kId + "=MySect", "[MySect]", "A=1"}), 4), {}},
        {"version section without a value line", File(Ini({"[VERSION]", "; none", "[TOLVEX]", kId + "=MySect",
                                                           "[MySect]", "A=1"})),
         {}},
        {"device not listed", File(Ini({"[VERSION]", "Ver=5", "[TOLVEX]", "USB\\VID_1234&PID_9999=MySect",
                                        "[MySect]", "A=1"}),
                                   4),
         {}},
        // A longer id is another device (an interface of a composite device); the device's own
        // line follows.
        {"longer id ahead of the device's own",
         File(Ini({"[VERSION]", "Ver=5", "[TOLVEX]", kId + "&MI_00=Wrong", kId + "=MySect", "[Wrong]", "W=1",
                   "[MySect]", "A=1"})),
         {"A BIN 01 00 00 00", kImported5}},
        {"longer id only", File(Ini({"[VERSION]", "Ver=5", "[TOLVEX]", kId + "&MI_00=MySect", "[MySect]", "A=1"})),
         {}},
    });
    // The stored version stays where it was.
    Scenario notListed = File(Ini({"[VERSION]", "Ver=5", "[TOLVEX]", "USB\\X=MySect"}), 4);
    ASSERT_EQ(Start(notListed), STATUS_SUCCESS);
    host::registry::Value value;
    ASSERT_TRUE(host::registry::GetValue(SettingsPath(), u"IniVersion", &value));
    // With the device not listed, nothing is imported and the stored 4 is left unchanged.
    EXPECT_EQ(value.data, std::vector<uint8_t>({4, 0, 0, 0}));
}

TEST_F(IniImportTest, ModuleNameMustBeABareFileName)
{
    const std::string other = Head() + Ini({"[MySect]", "From=2"});
    const std::string fallback = Head() + Ini({"[MySect]", "From=1"});
    const std::vector<std::string> readOther = {"From BIN 02 00 00 00", kImported5};
    const std::vector<std::string> readDefault = {"From BIN 01 00 00 00", kImported5};
    // 49 characters plus a terminator is 100 bytes, the longest accepted; 60 characters are 122
    // bytes.
    const std::string longName(49, 'L');

    struct NameCase {
        std::string name;
        ULONG type;
        std::vector<uint8_t> data;
        std::vector<std::string> writes;
    };
    // Only a bare file name is used. A separator, colon, wildcard, control character, dots alone,
    // empty text or too many bytes makes the start read VELDRANE.INI instead.
    std::vector<NameCase> cases = {
        {"bare name", REG_SZ, Utf16("other.ini", true), readOther},
        {"without terminator, as the import writes it", REG_SZ, Utf16("other.ini", false), readOther},
        {"49 characters", REG_SZ, Utf16(longName, true), readOther},
        {"parent folder", REG_SZ, Utf16("..\\other.ini", true), readDefault},
        {"subfolder", REG_SZ, Utf16("sub\\other.ini", true), readDefault},
        {"forward slash", REG_SZ, Utf16("sub/other.ini", true), readDefault},
        {"drive", REG_SZ, Utf16("C:other.ini", true), readDefault},
        {"object-manager path", REG_SZ, Utf16("\\??\\C:\\other.ini", true), readDefault},
        {"dots only", REG_SZ, Utf16("..", true), readDefault},
        {"wildcard", REG_SZ, Utf16("*.ini", true), readDefault},
        {"control character", REG_SZ, Utf16("other\t.ini", true), readDefault},
        {"50 characters without terminator", REG_BINARY, Utf16(std::string(50, 'L'), false), readDefault},
        {"empty", REG_SZ, Utf16("", true), readDefault},
        {"longer than 100 bytes", REG_SZ, Utf16(std::string(60, 'L'), true), readDefault},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        // A file exists under each rejected spelling, so readDefault shows the name was refused,
        // not that its file was missing.
        s.files = {{"VELDRANE.INI", fallback}, {"other.ini", other}, {"sub/other.ini", other}, {longName, other}};
        s.moduleName = {{c.type, c.data}};
        EXPECT_EQ(Start(s), STATUS_SUCCESS);
        EXPECT_EQ(SettingsWrites(), c.writes);
        EndSession();
        RestartSystem();
    }
}

TEST_F(IniImportTest, LimitsOfNamesTokensAndData)
{
    const std::string name127(127, 'n'), token79(79, 't');
    // 256 decimal 1s at four bytes each make the 1024-byte maximum.
    std::string numbers256 = "1", bytes1024;
    for (int i = 1; i < 256; i++) {
        numbers256 += ",1";
    }
    std::vector<uint8_t> data1024;
    for (int i = 0; i < 256; i++) {
        data1024.insert(data1024.end(), {1, 0, 0, 0});
    }
    std::string sz79;
    for (char c : token79) {
        sz79 += c;
    }

    // A line over a limit writes nothing and ends its section: the line after it is not imported.
    auto rejected = [](const std::string &line) {
        // B follows the line over the limit and is dropped with it; C under the next header is
        // imported again.
        return File(Head() + Ini({"[MySect]", "A=1", line, "B=2", "[MySect]", "C=3"}));
    };
    const std::vector<std::string> rejectedWrites = {"A BIN 01 00 00 00", "C BIN 03 00 00 00", kImported5};

    RunCases({
        {"127-character name", File(Head() + Ini({"[MySect]", name127 + "=1"})),
         {Bin(name127, {1, 0, 0, 0}), kImported5}},
        {"79-character token", File(Head() + Ini({"[MySect]", "T=" + token79})), {"T SZ \"" + sz79 + "\"", kImported5}},
        {"1024 data bytes", File(Head() + Ini({"[MySect]", "D=" + numbers256})), {Bin("D", data1024), kImported5}},
        {"1024 bytes of text", File(Head() + Ini({"[MySect]", "D=" + std::string(6, ' ') + token79 + " " + token79 +
                                                                " " + token79 + " " + token79 + " " + token79 + " " +
                                                                token79 + " " + std::string(38, 'u')})),
         {"D SZ \"" + sz79 + sz79 + sz79 + sz79 + sz79 + sz79 + std::string(38, 'u') + "\"", kImported5}},
        {"128-character name", rejected(name127 + "n=1"), rejectedWrites},
        {"80-character token", rejected("T=" + token79 + "t"), rejectedWrites},
        {"1028 data bytes", rejected("D=" + numbers256 + ",1"), rejectedWrites},
        {"1025 data bytes", rejected("D=" + numbers256 + ",0x01"), rejectedWrites},
        {"1026 bytes of text", rejected("D=" + numbers256.substr(0, 511) + ",x"), rejectedWrites},
        {"thousands of numbers", rejected("D=" + Repeat("7,", 2000)), rejectedWrites},
        {"no equals sign", rejected("Name Hello"), rejectedWrites},
        {"a 20-character version token is no version", File(Head("Ver=" + std::string(20, '5'))), {}},
    });
}

TEST_F(IniImportTest, LongLinesAndLargeFiles)
{
    // "P=1" and 4093 spaces make exactly 4096 bytes before CR LF.
    const std::string spaces4093(4093, ' ');
    std::string padding;
    // Padding of about 4 MiB puts the section far from the start of the file, so the import must
    // read through all of it.
    while (padding.size() < 4 * 1024 * 1024) {
        padding += "; padding line of a large file, read through to the end\r\n";
    }
    RunCases({
        // 4096 bytes and CR LF: one line.
        {"4096 bytes", File(Head() + Ini({"[MySect]", "P=1" + spaces4093, "Q=2"})),
         {"P BIN 01 00 00 00", "Q BIN 02 00 00 00", kImported5}},
        // 4097 bytes: "P=1", spaces and "Q" make the first piece; "=2" is the next line, a value
        // without a name.
        {"4097 bytes", File(Head() + Ini({"[MySect]", "P=1" + spaces4093 + "Q=2"})),
         {"P SZ \"\\1\\0Q\"", " BIN 02 00 00 00", kImported5}},
        {"10000 bytes without CR", File(Head() + Ini({"[MySect]", "Z=" + std::string(9998, 'z'), "A=1", "[MySect]",
                                                      "B=2"})),
         {"B BIN 02 00 00 00", kImported5}},
        {"several megabytes", File(Head() + padding + Ini({"[MySect]", "Far=1"})), {"Far BIN 01 00 00 00", kImported5}},
        // LF alone ends no line: a short file delivers nothing.
        {"LF line ends", File("[VERSION]\nVer=5\n[TOLVEX]\n" + kId + "=MySect\n[MySect]\nA=1\n"), {}},
    });
}

TEST_F(IniImportTest, ReadFailureKeepsWhatWasImported)
{
    std::string padding;
    // About 16 KiB of padding puts the failing read at 12 KiB between A and B: A is written, B is
    // not.
    while (padding.size() < 16 * 1024) {
        padding += "; padding\r\n";
    }
    std::string text = Head() + Ini({"[MySect]", "A=1", ""}) + padding + Ini({"[MySect]", "B=2"});
    ASSERT_EQ(Start(File(text), [&] { host::files::FailRead("VELDRANE.INI", 12 * 1024, STATUS_DATA_ERROR); }),
              STATUS_SUCCESS);
    // Version and device list come before the failure; the import stops at it.
    EXPECT_EQ(SettingsWrites(), std::vector<std::string>({"A BIN 01 00 00 00", kImported5}));

    EndSession();
    RestartSystem();
    // A file that cannot be opened: nothing.
    ASSERT_EQ(Start(File(text), [&] { host::files::FailOpen("VELDRANE.INI", STATUS_ACCESS_DENIED); }),
              STATUS_SUCCESS);
    // When the file cannot be opened, not even the version is written.
    EXPECT_TRUE(SettingsWrites().empty());
}

// Each allocation of the start failed in turn, those of the import among them, in a file of
// several sections: the start stands or fails with a status of its own, nothing is left open or
// allocated, and what was written is the clean import's writes in order, some left out.
TEST_F(IniImportTest, AnAllocationFailingInTheMiddleOfTheFile)
{
    const Scenario file = File(Head() + Ini({"[MySect]", "Gain = 0x10, 0x20", "Mode = 3", "[MySect:Sub]",
                                             "Name = Hello", "[Other]", "X=1", "[MySect]", "Last = 7"}));
    ASSERT_EQ(Start(file), STATUS_SUCCESS);
    const std::vector<std::string> whole = SettingsWrites();
    // Gain, Mode, Sub\Name, Last and IniVersion; X under [Other] is not imported.
    ASSERT_EQ(whole.size(), 5u);
    EndSession();

    // As SweepAllocationFailures does, with the count taken before the start clears it.
    for (uint64_t run = 1;; run++) {
        SCOPED_TRACE(testing::Message() << "allocation " << run << " fails");
        RestartSystem();
        // Run n fails the nth allocation. A run that met no injected failure has passed every
        // allocation, and the loop ends there.
        NTSTATUS status = Start(file, [&] { host::pool::FailNth(run); });
        const bool injected = m_injected;
        EXPECT_TRUE(NT_SUCCESS(status) || injected) << std::hex << status;
        std::vector<std::string> writes = SettingsWrites();
        size_t at = 0;
        for (const std::string &w : writes) {
            // at only moves forward, so every write of a failed run must appear in whole, in the
            // same order.
            while (at < whole.size() && whole[at] != w) {
                at++;
            }
            EXPECT_LT(at, whole.size()) << w;
        }
        EndSession();
        if (!injected) {
            EXPECT_EQ(writes, whole);
            break;
        }
        // Bounds the sweep in case every run keeps meeting a failure.
        ASSERT_LT(run, 2000u);
    }
}

TEST_F(IniImportTest, FailuresOfThePlatform)
{
    struct FailureCase {
        std::string name;
        std::function<void()> inject;
        NTSTATUS status;
    };
    // Only the reader's allocation fails the start; all the other failures let the start succeed
    // with nothing imported, except the skipped registry write.
    std::vector<FailureCase> cases = {
        {"reader", [] { host::pool::FailAllOfTag(host::pool::Tag("PINI")); }, STATUS_INSUFFICIENT_RESOURCES},
        {"buffers", [] { host::pool::FailAllOfTag(host::pool::Tag(" INI")); }, STATUS_SUCCESS},
        {"setting reads", [] { host::pool::FailAllOfTag(host::pool::Tag("hlep")); }, STATUS_SUCCESS},
        {"hardware id", [] { host::portcls::FailCall("PcGetDeviceProperty", STATUS_UNSUCCESSFUL, 1); },
         STATUS_SUCCESS},
        {"registry writes", [] { host::registry::FailNext("set", u"Settings", STATUS_ACCESS_DENIED); },
         STATUS_SUCCESS},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Start(File(kBasic), c.inject), c.status);
        std::vector<std::string> writes = SettingsWrites();
        if (c.name == "registry writes") {
            // The first write failed and was skipped; the rest went on.
            EXPECT_EQ(writes, std::vector<std::string>({"Mode BIN 03 00 00 00", kImported5}));
        } else {
            EXPECT_TRUE(writes.empty());
        }
        // A failed reader allocation leaves no registry write anywhere, not only under Settings.
        if (c.status == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_EQ(AllWrites(), 0u);
        }
        EndSession();
        RestartSystem();
    }

    // A hardware-id list longer than the property buffer: the query fails, nothing is imported.
    Scenario longIds = File(kBasic);
    // A 600-unit id makes the list too long for the buffer the hardware-id query uses.
    longIds.hardwareIds = {kDeviceId, std::u16string(600, u'X')};
    EXPECT_EQ(Start(longIds), STATUS_SUCCESS);
    EXPECT_TRUE(SettingsWrites().empty());
}

} // namespace

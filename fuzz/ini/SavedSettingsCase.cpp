//
// SavedSettingsCase.cpp: a device started over saved "Settings" values of any name, type and size
// (see IniImportCase.h).
//
#include "IniImportCase.h"

#include "common/FuzzCase.h"

#include "tools/Session.h"

#include <host/Clock.h>
#include <host/Files.h>
#include <host/Registry.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace inifuzz {

namespace {

// Names read at start that a plain start need not write back.
const char16_t *const kReadNames[] = {
    u"IniVersion",         u"ModuleName",        u"INITOTTYPEBYSEL",   u"SetJackConnect",
    u"UpdateMiniportDelay", u"HeadPhoneOutName", u"HeadPhoneOutName_00", u"MicroPhoneInName",
    u"MicroPhoneInName_01", u"HeadSetOutName",   u"HeadSetInName",     u"SpdifOutName",
    u"LineInName",          u"ASIOMLDataBitDepth", u"ASIOMLDataLatency", u"ASIOMLSampleRate",
};
// Registry types that a type byte indexes. Bytes 0 to 8 pick from this list; any larger byte is
// stored as the type itself, so byte 3 gives REG_NONE and byte 12 gives type 12.
const ULONG kTypes[] = {REG_BINARY, REG_DWORD, REG_SZ, REG_NONE, REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD,
                        REG_DWORD_BIG_ENDIAN, REG_LINK};

// Where a saved value goes, relative to the device's Settings key.
struct Name {
    std::u16string subkey;  // empty: "Settings" itself
    std::u16string name;
};

usbsim::Fixture DeviceOf(uint8_t choice)
{
    // The caller masks the input's byte to two bits, so a choice of 3 wraps to the headset, like
    // 0.
    switch (choice % 3) {
    case 0:
        return usbsim::fixtures::Uac1Headset();
    case 1:
        return usbsim::fixtures::Uac2Dac();
    default:
        return usbsim::fixtures::FamilyA();
    }
}

std::u16string SettingsOf(usbaudio_sim::Session &session)
{
    return host::io::DriverKeyPath(session.Pdo()) + u"\\Settings";
}

// The names read at start, then those the device's driver wrote under "Settings" in a plain
// start.
std::vector<Name> NamesSavedBy(uint8_t device)
{
    std::vector<Name> names;
    for (const char16_t *name : kReadNames) {
        names.push_back({u"", name});
    }
    // A plain start in its own fresh system, so the names recorded are only those the driver
    // writes itself. The returned string just marks the run as passed.
    fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(DeviceOf(device));
        session.Run();
        host::clock::RunFor(host::Milliseconds(20));
        const std::u16string settings = SettingsOf(session);
        for (const host::registry::Write &write : host::registry::Writes()) {
            // Only writes whose path begins with the Settings path count. A longer path yields the
            // subkey after the separating backslash.
            if (write.path.compare(0, settings.size(), settings) != 0) {
                continue;
            }
            std::u16string subkey = write.path.size() > settings.size() ? write.path.substr(settings.size() + 1) : u"";
            // A name already listed, from kReadNames or an earlier write, is not added again, so
            // each name keeps the index of its first appearance.
            bool known = false;
            for (const Name &name : names) {
                known = known || (name.subkey == subkey && name.name == write.name);
            }
            if (!known) {
                names.push_back({subkey, write.name});
            }
        }
        return std::string();
    });
    return names;
}

const std::vector<Name> &NamesOf(uint8_t device)
{
    // One plain start per device for the whole process. Later inputs reuse the list, so a given
    // name byte means the same name in every run.
    static std::map<uint8_t, std::vector<Name>> names;
    auto found = names.find(device % 3);
    if (found == names.end()) {
        found = names.emplace(device % 3, NamesSavedBy(device % 3)).first;
    }
    return found->second;
}

struct Saved {
    Name name;
    ULONG type;
    std::vector<uint8_t> data;
};

Saved SavedFrom(fuzzcase::Input &in, const std::vector<Name> &names)
{
    Saved saved;
    uint8_t choice = in.Byte();
    // Indices 0 to 15 are kReadNames, and larger indices below the list's size are the driver's
    // own names. Any index past the list gives a raw name, with each byte widened to one char16_t.
    if (choice < names.size()) {
        saved.name = names[choice];
    } else {
        std::vector<uint8_t> raw = in.Take(in.Byte() % 50);
        saved.name.name.assign(raw.begin(), raw.end());
    }
    uint8_t type = in.Byte();
    saved.type = type < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[type] : type;
    uint8_t size = in.Byte();
    // Bit 7 set scales the low seven bits by 64: 0x83 asks for 192 bytes, while 0x40 asks for 64.
    saved.data = in.Take(size & 0x80 ? (size & 0x7F) * 64u : size);
    // If the input ran out early, zeros pad the data to the requested size, so the stored value
    // always has the chosen length.
    saved.data.resize(size & 0x80 ? (size & 0x7F) * 64u : size);
    return saved;
}

} // namespace

std::string RunSavedSettingsCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    uint8_t device = in.Byte() & 3;
    const std::vector<Name> &names = NamesOf(device);
    std::vector<Saved> saved;
    for (uint8_t count = in.Byte() % 16; count > 0; count--) {
        saved.push_back(SavedFrom(in, names));
    }
    {
        // The file is written and closed before the system starts, because systemRoot points the
        // simulated system at this folder.
        std::vector<uint8_t> file = in.Rest();
        std::ofstream out(std::filesystem::path(SystemRootFolder()) / "VELDRANE.INI", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    }

    host::SystemOptions options;
    options.systemRoot = SystemRootFolder();
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(DeviceOf(device));
        session.Load();
        session.Add();
        const std::u16string settings = SettingsOf(session);
        // The values go in after Add and before Start, so the driver's start finds them already
        // there.
        for (const Saved &value : saved) {
            std::u16string path = value.name.subkey.empty() ? settings : settings + u"\\" + value.name.subkey;
            host::registry::SetValue(path, value.name.name, value.type, value.data);
        }
        // A failed start skips the 20 ms run, but the device is removed either way.
        if (NT_SUCCESS(session.Start())) {
            host::clock::RunFor(host::Milliseconds(20));
        }
        session.Remove();
        return host::files::OpenFileCount() != 0 ? std::string("the INI file was left open") : std::string();
    }, options);
}

} // namespace inifuzz

//
// IniParseCase.cpp: the INI reader over the fuzzer's file on a device added to the kept system.
//
#include "IniParseCase.h"

#include "common/KeptSystem.h"
#include "ini/IniImportCase.h"

#include "tools/Session.h"

#include "config/IniFile.h"
#include "config/Settings.h"

#include "sim/usb/Fixtures.h"

#include <cstdlib>
#include <memory>

namespace iniparsefuzz {

namespace {

const WCHAR kIniVersion[] = TEXT("IniVersion");

// The driver loaded and the device added, once per process; removed and unloaded at exit,
// before the system stops.
std::unique_ptr<usbaudio_sim::Session> g_session;

void AddDevice()
{
    g_session = std::make_unique<usbaudio_sim::Session>(usbsim::fixtures::MalformedByName("no-audio-control"));
    g_session->Load();
    g_session->Add();
    atexit([] { g_session.reset(); });
}

// The import as the device start runs it.
void Import(PDEVICE_OBJECT fdo)
{
    CIniFile *ini = new (NonPagedPoolNx, INI_FILE_TAG) CIniFile(fdo);
    if (ini == nullptr || !NT_SUCCESS(ini->BuildPath())) {
        delete ini;
        return;
    }
    ULONG fileVersion = ini->ReadVersion();
    ULONG storedVersion = 0;
    NTSTATUS status = fileVersion == 0 ? STATUS_UNSUCCESSFUL
                                       : AccessBinarySetting(fdo, SETTINGS_READ, &storedVersion,
                                                             sizeof(storedVersion), kIniVersion);
    if ((NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND) && storedVersion < fileVersion &&
        NT_SUCCESS(ini->OpenAndFindDevice())) {
        ini->ImportAll();
        ini->Close();
        AccessBinarySetting(fdo, SETTINGS_WRITE, &fileVersion, sizeof(fileVersion), kIniVersion);
    }
    delete ini;
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    const inifuzz::IniInput input = inifuzz::PlaceInput(data, size);
    host::SystemOptions options;
    options.systemRoot = inifuzz::SystemRootFolder();
    return fuzzcase::InKeptSystem([&] {
        usbaudio_sim::Session &session = *g_session;
        const std::u16string settings = host::io::DriverKeyPath(session.Pdo()) + u"\\Settings";
        inifuzz::StoreVersion(settings, input.stored);
        host::registry::ClearWrites();
        Import(session.Fdo());
        return inifuzz::CheckImport(input.file, input.stored, settings, session.Description().hardwareIds.at(0));
    }, options, AddDevice);
}

} // namespace iniparsefuzz

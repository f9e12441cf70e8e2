//
// IoManager.cpp: the I/O manager's lifetime with the simulated system, its lock and helpers.
//
#include "IoInternal.h"

#include <host/System.h>
#include <host/Verifier.h>

#include <cstdarg>
#include <cstdio>

namespace iomgr {

// A function-local static is built on first use, so it exists before any subsystem's Start takes
// it.
std::recursive_mutex &Lock()
{
    static std::recursive_mutex lock;
    return lock;
}

void BugCheck(const char *name, const std::string &detail, const void *callSite)
{
    host::verifier::BugCheck(name, detail, callSite);
}

// Output longer than 1023 characters is cut off; vsnprintf still ends it with a terminator.
std::string Format(const char *format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

std::string Narrow(const std::u16string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? (char)c : '?');
    }
    return out;
}

// Length counts bytes, so it is halved. A null string or buffer yields an empty string.
std::u16string FromUnicodeString(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer) {
        return std::u16string();
    }
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

static char16_t Upper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? (char16_t)(c - u'a' + u'A') : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (Upper(a[i]) != Upper(b[i])) {
            return false;
        }
    }
    return true;
}

// A GUID formats to 38 characters, which fits in the 40-byte buffer with its terminator.
std::u16string GuidText(const GUID &g)
{
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    std::u16string out;
    for (const char *p = text; *p; p++) {
        out.push_back((char16_t)*p);
    }
    return out;
}

// Every table is cleared before the workers start, so no worker sees state left from an earlier
// run.
static void Start()
{
    ResetDevices();
    ResetIrps();
    ResetInterfaces();
    ResetFiles();
    ResetProcessNotify();
    StartWorkers();
}

// The workers stop first, so no queued work changes the tables while leaks are reported. Files are
// released last.
static void Stop()
{
    StopWorkers();
    ReportMappingLeaks();
    ReportIrpLeaks();
    ReportInterfaceLeaks();
    ReportDeviceLeaks();
    ReleaseFiles();
}

static host::SubsystemRegistration s_registration{{"io", 100, Start, Stop}};

} // namespace iomgr

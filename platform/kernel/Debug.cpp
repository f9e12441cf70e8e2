//
// DbgPrint: every call's output is kept, exactly as formatted, for the tests to assert on.
//
#include "Internal.h"

#include <host/Debug.h>

#include <cstdarg>
#include <cstdio>

namespace {

std::mutex g_outputLock;
std::vector<std::string> g_output;
bool g_echo = false;

// The text is formatted once and stored exactly as produced; echoing to stderr happens under the
// same lock, so echoed lines follow the stored order. The return is always 0.
ULONG Capture(const char *format, va_list args)
{
    std::string line = kern::FormatNarrow(format, args);
    std::lock_guard<std::mutex> guard(g_outputLock);
    g_output.push_back(line);
    if (g_echo) {
        fputs(line.c_str(), stderr);
    }
    return 0;  // STATUS_SUCCESS
}

} // namespace

namespace kern {

void ResetDebugOutput(bool echo)
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    g_output.clear();
    g_echo = echo;
}

} // namespace kern

namespace host::debug {

std::vector<std::string> Output()
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    // Returns a copy, so the caller can read it while other threads keep printing.
    return g_output;
}

void ClearOutput()
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    g_output.clear();
}

void SetEcho(bool echo)
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    g_echo = echo;
}

} // namespace host::debug

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG status = Capture(Format, args);
    va_end(args);
    return status;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // ComponentId and Level are not used, so every DbgPrintEx is captured whatever its level.
    ULONG status = Capture(Format, args);
    va_end(args);
    return status;
}

// A breakpoint is turned into a bug check named BREAKPOINT.
VOID DbgBreakPoint(VOID) { kern::BugCheck("BREAKPOINT", "DbgBreakPoint", KERNEL_CALLER); }

//
// FuzzCase.cpp: one case on a fresh simulated system, and the input reader.
//
#include "FuzzCase.h"

#include <host/Verifier.h>
#include <wdm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Memory the address sanitizer's allocator takes back stays mapped for the next allocations.
// Handing it back to the system every few seconds makes each input pay page faults and TLB
// flushes for memory it reuses at once, and checks nothing.
// Nor does every allocation and free record its call stack while fuzzing: that is a tenth of the
// time of an input, and only names, in a report, where a block was allocated and freed. Every
// access is checked as before; a finding replayed with ASAN_OPTIONS=malloc_context_size=30
// shows both stacks.
extern "C" const char *__asan_default_options()
{
    return "allocator_release_to_os_interval_ms=-1:malloc_context_size=0";
}

namespace fuzzcase {

std::string InFreshSystem(const std::function<std::string()> &body, const host::SystemOptions &options)
{
    host::verifier::ResetPolicies();
    host::StartSystem(options);
    std::string failure = body();
    host::StopSystem();
    for (const host::verifier::Finding &finding : host::verifier::TakeFindings()) {
        if (failure.empty() && host::verifier::GetPolicy(finding.category) == host::verifier::Policy::Fail) {
            failure = "[" + finding.category + "] " + finding.text;
        }
    }
    // A stopped system keeps its records (the registry, the pool's counts by tag) for a test to
    // look at until the next one starts, so an input would free what the one before it kept and
    // keep its own: the host's allocations would differ from input to input, and libFuzzer would
    // run nearly every input a second time under its leak checker. An empty system started and
    // stopped after each input leaves the same records every time.
    host::StartSystem();
    host::StopSystem();
    host::verifier::TakeFindings();
    return failure;
}

std::vector<uint8_t> Input::Take(size_t count)
{
    count = std::min(count, Left());
    std::vector<uint8_t> bytes(m_data + m_at, m_data + m_at + count);
    m_at += count;
    return bytes;
}

int Verdict(const char *harness, const std::string &failure)
{
    if (!failure.empty()) {
        fprintf(stderr, "%s: %s\n", harness, failure.c_str());
        abort();
    }
    return 0;
}

std::u16string Upcased(std::u16string text)
{
    for (char16_t &c : text) {
        c = RtlUpcaseUnicodeChar(c);
    }
    return text;
}

} // namespace fuzzcase

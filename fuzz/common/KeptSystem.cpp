//
// KeptSystem.cpp: the process's one system, and the checks after each input that a fresh
// system's stop would make.
//
#include "KeptSystem.h"

#include <host/Debug.h>
#include <host/Files.h>
#include <host/Pool.h>
#include <host/Registry.h>
#include <host/Verifier.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <unistd.h>

namespace fuzzcase {

namespace {

// The system's stop runs every leak report a fresh system's would; what fails a test there ends
// the process with a failure, as a finding of the last input.
void StopAtExit()
{
    if (!host::SystemRunning()) {
        return;
    }
    host::StopSystem();
    for (const host::verifier::Finding &finding : host::verifier::TakeFindings()) {
        if (host::verifier::GetPolicy(finding.category) == host::verifier::Policy::Fail) {
            fprintf(stderr, "kept system: at its stop: [%s] %s\n", finding.category.c_str(), finding.text.c_str());
            fflush(stderr);
            _exit(1);
        }
    }
}

std::string g_report;
std::string g_harnessLines;  // the input's own, from the harness

// The pool by tag: the blocks live, and the blocks allocated so far.
struct PoolCounts {
    std::map<ULONG, uint64_t> live, allocated;
};

PoolCounts CountPool()
{
    PoolCounts counts;
    for (const host::pool::TagStats &stats : host::pool::Stats()) {
        if (stats.liveBlocks != 0) {
            counts.live[stats.tag] = stats.liveBlocks;
        }
        counts.allocated[stats.tag] = stats.totalBlocks;
    }
    return counts;
}

// How many of the map's counts have grown since before, by key (those that have).
std::map<ULONG, uint64_t> Growth(const std::map<ULONG, uint64_t> &before, const std::map<ULONG, uint64_t> &now)
{
    std::map<ULONG, uint64_t> growth;
    for (const auto &[tag, count] : now) {
        auto was = before.find(tag);
        uint64_t previous = was == before.end() ? 0 : was->second;
        if (count > previous) {
            growth[tag] = count - previous;
        }
    }
    return growth;
}

std::string DescribeInput(const PoolCounts &before, const PoolCounts &after)
{
    std::string report;
    for (const auto &[tag, count] : Growth(before.allocated, after.allocated)) {
        report += "pool \"" + host::pool::TagText(tag) + "\" " + std::to_string(count) + "\n";
    }
    for (const host::registry::Write &write : host::registry::Writes()) {
        report += "registry " + std::string(write.path.begin(), write.path.end()) + " \"" +
                  std::string(write.name.begin(), write.name.end()) + "\" " + std::to_string(write.type) + ":";
        for (uint8_t byte : write.data) {
            report += " " + std::to_string(byte);
        }
        report += "\n";
    }
    for (const std::string &line : host::debug::Output()) {
        report += "debug " + line + (line.empty() || line.back() != '\n' ? "\n" : "");
    }
    return report;
}

// The first tag with more live blocks than before, as the leak report names it.
std::string PoolLeft(const PoolCounts &before, const PoolCounts &after)
{
    const std::map<ULONG, uint64_t> left = Growth(before.live, after.live);
    if (left.empty()) {
        return std::string();
    }
    return "[" + std::string(host::verifier::kPoolLeak) + "] " + std::to_string(left.begin()->second) +
           " block(s) of tag \"" + host::pool::TagText(left.begin()->first) + "\" left after the input";
}

// The tree's text, key by key: each key's path and the lines of its values.
std::map<std::string, std::string> KeysOf(const std::string &text)
{
    std::map<std::string, std::string> keys;
    std::string *values = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '\\') {
            values = &keys[line];
        } else if (values) {
            *values += line + "\n";
        }
    }
    return keys;
}

// Puts the registry back to before: a key the input added or changed goes with its subtree, and
// the text of before brings back what that took.
bool RestoreRegistry(const std::string &before, std::string *error)
{
    const std::string after = host::registry::ToText();
    if (after == before) {
        return true;
    }
    const std::map<std::string, std::string> was = KeysOf(before);
    for (const auto &[path, values] : KeysOf(after)) {
        auto old = was.find(path);
        if (old == was.end() || old->second != values) {
            const std::u16string key = host::registry::Path(path);
            if (host::registry::KeyExists(key)) {
                host::registry::DeleteKeyTree(key);
            }
        }
    }
    return host::registry::FromText(before, error) && host::registry::ToText() == before;
}

} // namespace

std::string InKeptSystem(const std::function<std::string()> &body, const host::SystemOptions &options,
                         const std::function<void()> &setup)
{
    if (!host::SystemRunning()) {
        host::verifier::ResetPolicies();
        host::StartSystem(options);
        atexit(StopAtExit);
        if (setup) {
            setup();
        }
    }
    // Between inputs nothing else writes: the text is what the last restore left.
    static std::string registry;
    if (registry.empty()) {
        registry = host::registry::ToText();
    }
    const PoolCounts before = CountPool();
    host::registry::ClearWrites();
    host::debug::ClearOutput();
    g_harnessLines.clear();

    std::string failure = body();
    const PoolCounts after = CountPool();
    g_report = DescribeInput(before, after) + g_harnessLines;
    host::debug::ClearOutput();

    if (failure.empty()) {
        failure = PoolLeft(before, after);
    }
    if (failure.empty() && host::files::OpenFileCount() != 0) {
        failure = "a file left open after the input";
    }
    for (const host::verifier::Finding &finding : host::verifier::TakeFindings()) {
        if (failure.empty() && host::verifier::GetPolicy(finding.category) == host::verifier::Policy::Fail) {
            failure = "[" + finding.category + "] " + finding.text;
        }
    }
    host::verifier::ResetPolicies();
    std::string error;
    if (!RestoreRegistry(registry, &error)) {
        failure = "the registry could not be put back: " + (error.empty() ? "it differs" : error);
        registry.clear();
    }
    host::registry::ClearWrites();
    return failure;
}

const std::string &LastInputReport() { return g_report; }

void AddToReport(const std::string &lines) { g_harnessLines += lines; }

} // namespace fuzzcase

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

// The pool by tag, in tag order: the blocks live, and the blocks allocated so far.
using PoolCounts = std::vector<host::pool::TagStats>;

PoolCounts CountPool() { return host::pool::Stats(); }

// The tags whose count (the live or the allocated blocks) has grown since before, with how much,
// in tag order.
std::vector<std::pair<ULONG, uint64_t>> Growth(const PoolCounts &before, const PoolCounts &now,
                                               uint64_t host::pool::TagStats::*count)
{
    std::vector<std::pair<ULONG, uint64_t>> growth;
    size_t was = 0;
    for (const host::pool::TagStats &stats : now) {
        while (was < before.size() && before[was].tag < stats.tag) {
            was++;
        }
        const uint64_t previous = was < before.size() && before[was].tag == stats.tag ? before[was].*count : 0;
        if (stats.*count > previous) {
            growth.emplace_back(stats.tag, stats.*count - previous);
        }
    }
    return growth;
}

std::string DescribeInput(const PoolCounts &before, const PoolCounts &after)
{
    std::string report;
    for (const auto &[tag, count] : Growth(before, after, &host::pool::TagStats::totalBlocks)) {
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
    const auto left = Growth(before, after, &host::pool::TagStats::liveBlocks);
    if (left.empty()) {
        return std::string();
    }
    return "[" + std::string(host::verifier::kPoolLeak) + "] " + std::to_string(left.begin()->second) +
           " block(s) of tag \"" + host::pool::TagText(left.begin()->first) + "\" left after the input";
}

// The registry as it was before the first input, key by key: each key's lines (as
// host::registry::KeyText gives them) by its upcased path, so that a parent comes before its
// subkeys. Empty until taken.
class Baseline {
public:
    void Take()
    {
        m_keys = host::registry::KeyTexts();
        host::registry::TakeChangedKeys();
    }

    bool Taken() const { return !m_keys.empty(); }
    void Forget() { m_keys.clear(); }

    // Puts back every key the input created, deleted or changed: a key that was not there goes
    // with its subtree; one that differs, or that went, comes back from the baseline with its
    // subtree. Keys the input did not touch are as they were.
    bool Restore(std::string *error)
    {
        const std::vector<std::u16string> changed = host::registry::TakeChangedKeys();
        for (const std::u16string &path : changed) {
            auto was = m_keys.find(path);
            const std::string now = host::registry::KeyText(path);
            if (was != m_keys.end() && now == was->second) {
                continue;
            }
            if (!now.empty()) {
                host::registry::DeleteKeyTree(path);
            }
            if (was == m_keys.end()) {
                continue;
            }
            std::string subtree = was->second;
            const std::u16string under = path + u"\\";
            for (auto it = m_keys.lower_bound(under); it != m_keys.end() && it->first.compare(0, under.size(), under) == 0;
                 ++it) {
                subtree += it->second;
            }
            if (!host::registry::FromText(subtree, error)) {
                return false;
            }
        }
        // What the restore itself wrote is the baseline again.
        host::registry::TakeChangedKeys();
        return true;
    }

private:
    std::map<std::u16string, std::string> m_keys;
};

Baseline g_baseline;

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
    // Between inputs nothing else writes: the registry is what the last restore left.
    if (!g_baseline.Taken()) {
        g_baseline.Take();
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
    if (!g_baseline.Restore(&error)) {
        failure = "the registry could not be put back: " + error;
        g_baseline.Forget();
    }
    host::registry::ClearWrites();
    return failure;
}

const std::string &LastInputReport() { return g_report; }

void AddToReport(const std::string &lines) { g_harnessLines += lines; }

} // namespace fuzzcase

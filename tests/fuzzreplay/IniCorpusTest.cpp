//
// The INI import harness's seed corpus and every input that once made it fail, replayed with the
// harness's own checks.
//
#include "ini/IniImportCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Collects the regular files in a folder, leaving out names that start with a dot. Because of the
// error_code overload, a missing or unreadable folder gives an empty list instead of throwing.
// Sorting fixes the replay order, since directory iteration order is unspecified.
std::vector<std::filesystem::path> Inputs(const std::string &folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(IniCorpus, EveryInputPassesTheHarnessChecks)
{
    std::vector<std::filesystem::path> seeds = Inputs(USBAUDIO_FUZZ_DIR "/corpus/ini");
    // The seed corpus must contain at least one input, but the regressions folder may be empty or
    // absent.
    ASSERT_FALSE(seeds.empty());
    std::vector<std::filesystem::path> regressions = Inputs(USBAUDIO_FUZZ_DIR "/regressions/ini");
    seeds.insert(seeds.end(), regressions.begin(), regressions.end());
    for (const auto &path : seeds) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // RunCase returns an empty string when every harness check passes; any other text is that
        // input's failure.
        EXPECT_EQ(inifuzz::RunCase(bytes.data(), bytes.size()), "");
    }
}

} // namespace

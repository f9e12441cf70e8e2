//
// CorpusReplay.h: the inputs a harness's corpus and regression folders hold, for the replay tests.
//
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fuzzreplay {

struct CorpusInput {
    std::filesystem::path path;
    std::vector<uint8_t> bytes;
};

// Every input of fuzz/corpus/NAME and fuzz/regressions/NAME, in order of name.
std::vector<CorpusInput> Inputs(const std::string &name);

// A test name made of the input's folder and file name.
std::string InputTestName(const CorpusInput &input);

} // namespace fuzzreplay

//
// CorpusReplay.cpp: reading a harness's committed inputs.
//
#include "CorpusReplay.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace fuzzreplay {

// Corpus inputs come first and regression inputs after them, each folder sorted by path, so the
// order is the same from run to run. With an error_code, a missing folder yields no entries
// instead of throwing.
std::vector<CorpusInput> Inputs(const std::string &name)
{
    std::vector<CorpusInput> inputs;
    for (const char *folder : {"/corpus/", "/regressions/"}) {
        std::vector<std::filesystem::path> files;
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(USBAUDIO_FUZZ_DIR + (folder + name), ignored)) {
            // Directories and hidden dot-files are skipped.
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto &path : files) {
            std::ifstream in(path, std::ios::binary);
            inputs.push_back({path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
        }
    }
    return inputs;
}

std::string InputTestName(const CorpusInput &input)
{
    // Joins the folder above the harness folder with the file name, then turns every
    // non-alphanumeric character into '_'. For example, corpus/asio/seed-1.bin gives
    // corpus_seed_1_bin.
    std::string name = input.path.parent_path().parent_path().filename().string() + "_" +
                       input.path.filename().string();
    for (char &c : name) {
        c = isalnum((unsigned char)c) ? c : '_';
    }
    return name;
}

} // namespace fuzzreplay

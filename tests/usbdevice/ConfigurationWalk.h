//
// ConfigurationWalk: what a configuration descriptor carries, found by walking its bytes
// independently of the driver.
//
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// For each interface number its first alternate-setting-0 descriptor, in number order, at most
// bNumInterfaces of them: the offsets of those descriptors.
inline std::vector<size_t> ExpectedInterfaceOffsets(const std::vector<uint8_t> &configuration)
{
    std::map<uint8_t, size_t> firstByNumber;
    size_t total = std::min<size_t>(configuration.size(), configuration[2] | configuration[3] << 8);
    for (size_t at = 0; at + 2 <= total && configuration[at] >= 2 && at + configuration[at] <= total;
         at += configuration[at]) {
        if (configuration[at + 1] == 4 && configuration[at] >= 9 && configuration[at + 3] == 0) {
            firstByNumber.emplace(configuration[at + 2], at);
        }
    }
    std::vector<size_t> offsets;
    for (const auto &entry : firstByNumber) {
        if (offsets.size() == configuration[4]) {
            break;
        }
        offsets.push_back(entry.second);
    }
    return offsets;
}

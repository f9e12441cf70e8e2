//
// KsPropertyFuzz: mutated IOCTL_KS_PROPERTY requests as a careless or hostile client sends them,
// and the check that an answer to one is clear. A run is seeded and bounded; the seed and step
// count come from the environment when given (PROPERTY_FUZZ_SEED, PROPERTY_FUZZ_STEPS), so that a
// longer run with another seed can be started by hand.
//
#pragma once

#include "sim/ksclient/KsClient.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ksfuzz {

// A request worth mutating: a property the filters serve, and how it names its target.
enum class Target { Filter, Pin, Node };

struct Item {
    const GUID *set = nullptr;
    ULONG id = 0;
    Target target = Target::Filter;
    ULONG where = 0xFFFFFFFF;   // the node or pin that serves it; 0xFFFFFFFF: any of the space's
    int filter = 0;             // which of the caller's filters serves it
};

// What to mutate around: the items (and other sets to put in their place), the node and pin ids
// worth trying, and the value sizes the answers need (each is tried exactly, one short, one over).
struct Space {
    std::vector<Item> items;
    std::vector<const GUID *> otherSets;
    std::vector<ULONG> nodes;
    std::vector<ULONG> pins;
    std::vector<ULONG> neededSizes;
};

struct Request {
    Item item;                  // what was mutated (as it was before)
    ULONG flags = 0;            // the verbs, any combination of GET, SET and BASICSUPPORT
    sim::ks::Bytes input;       // the property with its instance data, at times cut short
    sim::ks::Bytes output;      // the value buffer, filled with extremes
};

class Mutator
{
public:
    Mutator(uint32_t seed, Space space);

    Request Next();
    size_t Pick(size_t count) { return size_t(m_random() % count); }

private:
    std::mt19937 m_random;
    Space m_space;
};

uint32_t SeedFromEnvironment(uint32_t fallback);
int StepsFromEnvironment(int fallback);

// A clear answer: success within the value buffer, one of the statuses a handler or the
// stand-in's routing gives, or a failure the device passed on; a request with more than one
// verb never succeeds; nothing outside the caller's buffers changed. Empty when clear, else why not.
std::string Unclear(const Request &request, const sim::ks::Answer &answer);

} // namespace ksfuzz

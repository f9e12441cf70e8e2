/*
 * Builds randomized IOCTL_KS_PROPERTY requests from a Space and judges the answers to them.
 * Mutator draws every choice through Pick from one mt19937, so a given seed and Space always give
 * the same sequence of requests. Next picks an item and its verbs, sometimes changes the set, id,
 * form or target, then builds the property with the sim::ks helpers, appends instance data and
 * sizes and fills the value buffer. Unclear then takes a request and its Answer and returns the
 * reasons the answer is not clear, or an empty string.
 */
#include "support/KsPropertyFuzz.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ksfuzz {

namespace {

// Boundary values used for mutated ids and for instance and value words: small counts, the sign
// boundary and all ones.
const ULONG kExtremes[] = {0, 1, 2, 3, 4, 7, 0x40000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

// Copies the first length bytes of value as it lies in memory, at most four, so a short tail gives
// a partial word; instance size 6 appends 4 bytes, then 2.
void Append(sim::ks::Bytes *bytes, ULONG value, size_t length)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
    bytes->insert(bytes->end(), p, p + std::min<size_t>(length, sizeof(value)));
}

} // namespace

// The added 0xFFFFFFFF ids and GUID_NULL set make the node, pin and other-set pools non-empty, so
// Pick over their sizes never takes a modulo of zero.
Mutator::Mutator(uint32_t seed, Space space) : m_random(seed), m_space(std::move(space))
{
    m_space.nodes.push_back(0xFFFFFFFF);
    m_space.pins.push_back(0xFFFFFFFF);
    m_space.otherSets.push_back(&GUID_NULL);
}

Request Mutator::Next()
{
    Request request;
    // Space.items must hold at least one item. request.item keeps the chosen item unchanged; the
    // local copy is the one mutated.
    request.item = m_space.items[Pick(m_space.items.size())];
    Item item = request.item;

    // Mostly one verb; now and then any combination of the three, none included.
    static const ULONG single[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET,
                                   KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
    // In 7 of 8 requests there is one verb: GET and SET each 2 in 5, BASICSUPPORT 1 in 5.
    // Otherwise the low three bits of a draw from 0 to 7 pick the verbs, so 0 gives none.
    if (Pick(8) != 0) {
        request.flags = single[Pick(SIZEOF_ARRAY(single))];
    } else {
        size_t verbs = Pick(8);
        request.flags = (verbs & 1 ? KSPROPERTY_TYPE_GET : 0) | (verbs & 2 ? KSPROPERTY_TYPE_SET : 0) |
                        (verbs & 4 ? KSPROPERTY_TYPE_BASICSUPPORT : 0);
    }
    // Now and then another set, an id beside the served one or an extreme one, another form, or
    // another node or pin.
    switch (Pick(16)) {
    // Each of cases 0 to 4 has a 1 in 16 chance; the other 11 in 16 leave the item as served.
    case 0:
        item.set = m_space.otherSets[Pick(m_space.otherSets.size())];
        break;
    case 1:
        // Adding ULONG(-1) wraps to one less, so id 0 becomes 0xFFFFFFFF.
        item.id += Pick(2) ? 1 : ULONG(-1);
        break;
    case 2:
        item.id = kExtremes[Pick(SIZEOF_ARRAY(kExtremes))];
        break;
    case 3:
        // Draws 0, 1 or 2, which are Filter, Pin and Node in the enum's order.
        item.target = Target(Pick(3));
        break;
    case 4:
        // With where set to 0xFFFFFFFF the switch below draws the node or pin from the space's
        // pool.
        item.where = 0xFFFFFFFF;
        break;
    default:
        break;
    }

    // A fixed where is used as it stands; otherwise the id comes from the pool, which includes
    // 0xFFFFFFFF.
    switch (item.target) {
    case Target::Node:
        request.input = sim::ks::NodeProperty(*item.set, item.id, request.flags,
                                              item.where != 0xFFFFFFFF ? item.where
                                                                       : m_space.nodes[Pick(m_space.nodes.size())]);
        break;
    case Target::Pin:
        request.input = sim::ks::PinProperty(*item.set, item.id, request.flags,
                                             item.where != 0xFFFFFFFF ? item.where
                                                                      : m_space.pins[Pick(m_space.pins.size())]);
        break;
    default:
        request.input = sim::ks::Property(*item.set, item.id, request.flags);
        break;
    }
    // Instance data: mostly a channel as the engine sends it, else 0 to 64 bytes of small values
    // and extremes, odd sizes included; now and then a header cut short.
    size_t instance = Pick(2) ? 2 * sizeof(ULONG) : Pick(65);
    for (size_t i = 0; i < instance; i += sizeof(ULONG)) {
        ULONG value = Pick(3) ? ULONG(Pick(3)) : kExtremes[Pick(SIZEOF_ARRAY(kExtremes))];
        Append(&request.input, value, instance - i);
    }
    // In 1 of 16 requests the input is cut to any length from 0 to its full size, which can cut
    // the property header.
    if (Pick(16) == 0) {
        request.input.resize(Pick(request.input.size() + 1));
    }

    ULONG size;
    if (Pick(4) != 0 && !m_space.neededSizes.empty()) {
        // With needed size 4 this gives 3, 4 or 5.
        size = m_space.neededSizes[Pick(m_space.neededSizes.size())] + ULONG(Pick(3)) - 1;
    } else {
        size = ULONG(Pick(257));
    }
    request.output.resize(size);
    // Only whole words are written; the last 1 to 3 bytes of an odd size keep the zeros resize
    // gave them.
    for (size_t i = 0; i + sizeof(ULONG) <= request.output.size(); i += sizeof(ULONG)) {
        ULONG value = Pick(2) ? ULONG(Pick(4)) : kExtremes[Pick(SIZEOF_ARRAY(kExtremes))];
        memcpy(request.output.data() + i, &value, sizeof(value));
    }
    return request;
}

uint32_t SeedFromEnvironment(uint32_t fallback)
{
    const char *text = getenv("PROPERTY_FUZZ_SEED");
    // Base 0 lets strtoul read decimal, 0x hexadecimal or leading-zero octal; text it cannot read
    // gives seed 0, not the fallback.
    return text ? uint32_t(strtoul(text, nullptr, 0)) : fallback;
}

int StepsFromEnvironment(int fallback)
{
    const char *text = getenv("PROPERTY_FUZZ_STEPS");
    // Text atoi cannot read gives 0 steps.
    return text ? atoi(text) : fallback;
}

std::string Unclear(const Request &request, const sim::ks::Answer &answer)
{
    // Reasons are appended, each ending in "; ", so one answer can give several.
    std::ostringstream why;
    if (!answer.guardsIntact) {
        why << "a byte outside the caller's buffers changed; ";
    }
    switch (answer.status) {
    case STATUS_SUCCESS:
        if (answer.bytes > request.output.size()) {
            why << "success with " << answer.bytes << " bytes in a buffer of " << request.output.size() << "; ";
        }
        // x & (x - 1) is nonzero exactly when more than one bit is set: flags 3 gives 3 & 2 = 2
        // and is reported, flags 2 gives 2 & 1 = 0. Flags 0 is not reported.
        if ((request.flags & (request.flags - 1)) != 0) {
            why << "success for verbs 0x" << std::hex << request.flags << std::dec << "; ";
        }
        break;
    case STATUS_BUFFER_OVERFLOW:
    case STATUS_BUFFER_TOO_SMALL:
    case STATUS_INVALID_PARAMETER:
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_UNSUCCESSFUL:
    case STATUS_NOT_FOUND:                  // the stand-in's routing: no such node or item
    case STATUS_DEVICE_PROTOCOL_ERROR:      // the device's failure, passed on
        break;
    // Every status not listed above is reported in hexadecimal.
    default:
        why << "status 0x" << std::hex << ULONG(answer.status) << std::dec << "; ";
        break;
    }
    return why.str();
}

} // namespace ksfuzz

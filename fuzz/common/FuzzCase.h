//
// FuzzCase.h: what every harness shares: the run of one case on a fresh simulated system with
// the verifier on, and the reading of the fuzzer's bytes.
//
#pragma once

#include <host/System.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fuzzcase {

// Runs body on a fresh system with the verifier's default policies and stops the system (its
// leak reports run then). Empty when body found nothing and the verifier found nothing it
// fails a test on; otherwise the first of them.
std::string InFreshSystem(const std::function<std::string()> &body,
                          const host::SystemOptions &options = host::SystemOptions());

// The fuzzer's bytes, taken from the front; past the end every read gives zeros.
class Input {
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    size_t Left() const { return Empty() ? 0 : m_size - m_at; }
    uint8_t Byte() { return Empty() ? 0 : m_data[m_at++]; }
    // The next byte without using it up (0 at the end).
    uint8_t Peek() const { return Empty() ? 0 : m_data[m_at]; }
    uint16_t Word() { uint16_t low = Byte(); return uint16_t(low | Byte() << 8); }
    uint32_t Dword() { uint32_t low = Word(); return low | uint32_t(Word()) << 16; }
    // Up to count bytes (fewer at the end).
    std::vector<uint8_t> Take(size_t count);
    std::vector<uint8_t> Rest() { return Take(Left()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Text upcased as the registry compares key names and RtlUpcaseUnicodeString upcases: beyond
// ASCII too, so that a key made with U+00FB in its name and reached later with U+00DB is the
// same key.
std::u16string Upcased(std::u16string text);

// The runner of a harness: aborts with the failure on stderr, as libFuzzer expects a finding.
int Verdict(const char *harness, const std::string &failure);

} // namespace fuzzcase

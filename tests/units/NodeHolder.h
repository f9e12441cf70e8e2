//
// NodeHolder: a node as a unit's builder makes it, and the saved-value bytes of the tests.
//
#pragma once

#include "usb/units/UacUnit.h"

#include <cstring>
#include <vector>

namespace unit_test {

// A node from pool with the one reference the builder holds, released at the end of the scope.
template <class T> class Node {
public:
    template <class... Args> explicit Node(ULONG id, Args... args)
        : m_node(new (NonPagedPoolNx, UAC1_OBJECT_TAG) T(nullptr, id, args...))
    {
        m_node->AddRef();
    }
    ~Node() { m_node->Release(); }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    T *operator->() const { return m_node; }
    T *get() const { return m_node; }

private:
    T *m_node;
};

inline std::vector<uint8_t> LongBytes(LONG value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

} // namespace unit_test

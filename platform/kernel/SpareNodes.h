//
// SpareNodes.h: the nodes of a map's erased entries, kept (up to a bound) for its next
// insertions, so that the executive's bookkeeping costs no heap allocation in a steady stream of
// entries made and erased. The caller holds whatever lock guards the map.
//
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kern {

template <class Map, size_t kBound = 1024> class SpareNodes {
public:
    // Adds an entry for key, which is not in the map, in a kept node when there is one.
    void Insert(Map &map, const typename Map::key_type &key, typename Map::mapped_type value)
    {
        if (m_nodes.empty()) {
            map.emplace(key, std::move(value));
            return;
        }
        typename Map::node_type node = std::move(m_nodes.back());
        m_nodes.pop_back();
        node.key() = key;
        node.mapped() = std::move(value);
        map.insert(std::move(node));
    }

    // Keeps the node of an entry taken out of the map (map.extract), while there is room.
    void Keep(typename Map::node_type node)
    {
        if (!node.empty() && m_nodes.size() < kBound) {
            m_nodes.push_back(std::move(node));
        }
    }

private:
    std::vector<typename Map::node_type> m_nodes;
};

} // namespace kern

#pragma once
// One walk over a JSON value for the publication fences: every value, the
// root first at level 0, without recursion, so that no nesting is deep
// enough to exhaust the stack and nothing is skipped for being deep.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qm::core {

// `visit(value, level, key)` returns whether to walk into `value`; `key`
// points at the member name for an object member, null for the root and
// for array items.
template <typename Json, typename Visit>
void walk_json(const Json& root, Visit&& visit) {
    std::vector<std::pair<const Json*, std::size_t>> pending;
    if (visit(root, std::size_t{0}, static_cast<const std::string*>(nullptr))) pending.emplace_back(&root, 0);
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        if (value->is_object()) {
            for (auto it = value->begin(); it != value->end(); ++it) {
                const std::string& key = it.key();
                if (visit(*it, level + 1, &key)) pending.emplace_back(&*it, level + 1);
            }
        } else if (value->is_array()) {
            for (const auto& item : *value) {
                if (visit(item, level + 1, static_cast<const std::string*>(nullptr))) {
                    pending.emplace_back(&item, level + 1);
                }
            }
        }
    }
}

}  // namespace qm::core

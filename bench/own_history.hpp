#pragma once
// Reviewed own history for the benchmarks that import it: the ownership
// policy revision, an own account, and own-history tickets for pasted texts.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/store/store.hpp"

namespace own_history {

inline int64_t policy(qm::store::Store& store) {
    return store.ownership_read([](qm::core::Connection& db, const std::function<void()>&) {
        return nlohmann::json(qm::hud_ownership::read_sources(db, nullptr)["policy_revision"]);
    }).get<int64_t>();
}

inline void own_account(qm::store::Store& store, const std::string& room, const std::string& player) {
    const int64_t base = policy(store);
    store.ownership_write([&](qm::core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
        return qm::hud_ownership::save_account(
            db, {{"id", nullptr}, {"room", room}, {"player", player}, {"enabled", true}}, 0, base, stamp, check);
    });
}

// Tickets of every text, resolved as own history in one write.
inline std::vector<nlohmann::json> tickets(qm::store::Store& store, const std::vector<std::string>& texts) {
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& text : texts) inputs.push_back(qm::core::sha256_hex(text));
    const int64_t base = policy(store);
    const nlohmann::json resolved = store.ownership_write(
        [&](qm::core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
            return qm::hud_ownership::resolve_input_sources(db, inputs, "own_history", base, stamp, check);
        });
    std::vector<nlohmann::json> out;
    for (const auto& ticket : resolved["tickets"]) out.push_back(ticket["hud_source"]);
    return out;
}

}  // namespace own_history

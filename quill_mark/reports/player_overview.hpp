#pragma once
// The complete historical overview of one exact room account, or pooled over
// the accounts of one saved alias pinned to the revision the client saw:
// counts, first and last hand, VPIP, PFR, aggression, results per money
// context and per game, and a profit graph of at most 300 points per money
// context bucketed in SQL. Money never adds across currency, unit scale or
// game kind. Reads the caller's connection only.

#include <functional>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/query_filters.hpp"

namespace qm::player_overview {

inline constexpr int64_t MAX_POINTS = 300;
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 8388608;

class PlayerOverview {
public:
    explicit PlayerOverview(core::Connection& db, std::function<void()> check = {});
    // The overview of the account the filters' `room` and `player` name.
    nlohmann::json report(const nlohmann::json& params) const;

protected:
    // Either document: `alias` null for an account.
    nlohmann::json build(const query_filters::QueryFilters& filters, const nlohmann::json& identities,
                         const nlohmann::json& alias) const;
    void check() const {
        if (check_) check_();
    }

    core::Connection* db_;
    std::function<void()> check_;
};

class AliasOverview : public PlayerOverview {
public:
    using PlayerOverview::PlayerOverview;
    // The overview pooled over the saved alias `id` at `alias_revision`.
    nlohmann::json report(const nlohmann::json& params) const;
};

}  // namespace qm::player_overview

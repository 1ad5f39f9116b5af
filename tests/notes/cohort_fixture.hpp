#pragma once
// A real store with small three-handed draw hands in which one raiser opens
// and the two blinds fold or the big blind calls, so that every account's
// voluntary-entry counts are known by construction.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/stored_hands.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing::cohorts {

using nlohmann::json;

// The raiser opens, both blinds fold: one opportunity each, one hit for
// the raiser.
inline json folded(const std::string& id, const std::string& raiser, const std::string& sb, const std::string& bb) {
    json hand = draw_hand({{raiser, 1}, {sb, 2}, {bb, 3}},
                          {ev("post", sb, 1), ev("post", bb, 2), ev("raise", raiser, 4), ev("fold", sb),
                           ev("fold", bb), ev("return", raiser, 2), ev("collect", raiser, 5)},
                          id);
    hand["hero"] = raiser;
    return hand;
}

// The raiser opens, the small blind folds and the big blind calls, then
// folds to a bet after the draw: the big blind enters voluntarily.
inline json called(const std::string& id, const std::string& raiser, const std::string& sb, const std::string& bb) {
    const auto drew = [](const std::string& actor, int count) {
        return json{{"kind", "draw"}, {"actor", actor}, {"draw_count", count}, {"phase", 1}};
    };
    json hand = draw_hand({{raiser, 1}, {sb, 2}, {bb, 3}},
                          {ev("post", sb, 1), ev("post", bb, 2), ev("raise", raiser, 4), ev("fold", sb),
                           ev("call", bb, 2), phase(1), drew(bb, 2), drew(raiser, 1), ev("check", bb),
                           ev("bet", raiser, 2), ev("fold", bb), ev("return", raiser, 2), ev("collect", raiser, 9)},
                          id);
    hand["hero"] = raiser;
    return hand;
}

// The exact pure-draw population of these hands.
inline json population() {
    return {{"room", "PokerStars"}, {"family", "draw"},    {"variant", "deuce_triple"},
            {"ruleset_id", "legacy.deuce_triple.v1"}, {"currency", "USD"}, {"unit_scale", "100"},
            {"betting", "limit"},   {"game_kind", "unknown"}};
}

struct Database {
    TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    core::Connection& db = *store.db;

    int64_t add(const json& hand) { return write_stored_hand(db, hand); }

    std::string definition_hash(const std::string& id, int64_t version = 1) {
        return hud_manifest::canonical_hash(analytics::Analytics(db, false).definition(id, version));
    }
};

// "409 message" for a conflict, "400 message" for a value error, else the
// bare message.
template <typename F>
std::string outcome(F&& body) {
    try {
        body();
    } catch (const core::ConflictError& error) {
        return std::string("409 ") + error.what();
    } catch (const core::ValueError& error) {
        return std::string("400 ") + error.what();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace qm::testing::cohorts

#pragma once
// Stores with the research family installed, hands imported through the real
// import road, and small readers of what the side tables hold.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/hand_fixture.hpp"
#include "support/error_text.hpp"
#include "support/shared_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

// Every store these tests open has the side tables.
inline const bool sidecars_registered = (sidecars::register_sidecars(), true);

using Rows = std::vector<std::vector<core::SqlValue>>;

inline Rows query(core::Connection& db, const std::string& sql) {
    auto select = db.prepare(sql);
    Rows out;
    while (select.step()) {
        std::vector<core::SqlValue> row;
        for (int i = 0; i < select.column_count(); ++i) row.push_back(select.column_value(i));
        out.push_back(std::move(row));
    }
    return out;
}

inline std::string text_of(const core::SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
    return "<null>";
}

// Imports canonical hands (the JSON import road).
inline import_transaction::ImportResult import_hands(store::Store& store, const nlohmann::json& hands,
                                                     int workers = 0) {
    const std::string text = nlohmann::json{{"hands", hands}}.dump();
    import_transaction::ImportRequest request;
    request.text = text;
    return import_transaction::import_text(store, request, {.workers = workers});
}

// A fresh store in `dir` with the side tables installed and `hands`
// imported through the JSON import road.
inline std::unique_ptr<store::Store> store_with_hands(TempDir& dir, const nlohmann::json& hands) {
    (void)sidecars_registered;
    auto store = std::make_unique<store::Store>(dir.file("hands.sqlite3"), nullptr, false);
    EXPECT_EQ(import_hands(*store, hands).imported, static_cast<int64_t>(hands.size()));
    return store;
}

// Imports every shared PokerStars draw history; the number of files read
// (0 when the shared fixtures are absent).
inline int import_shared_stars(store::Store& store) {
    int files = 0;
    const auto folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
    if (!std::filesystem::exists(folder)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".txt") continue;
        const auto text = read_shared_fixture("pokerstars-draw/" + entry.path().filename().string());
        if (!text) continue;
        import_transaction::ImportRequest request;
        request.text = *text;
        import_transaction::import_text(store, request, {.workers = 2});
        ++files;
    }
    return files;
}

// Imports the project's own PokerStars hand files (tests/fixtures/stars);
// the number of files read.
inline int import_own_stars(store::Store& store) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QM_TEST_FIXTURES) / "stars"))
        if (entry.path().extension() == ".txt") paths.push_back(entry.path());
    // Name order, so hand rows are numbered alike on every machine.
    std::sort(paths.begin(), paths.end());
    int files = 0;
    for (const auto& path : paths) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        import_transaction::ImportRequest request;
        request.text = body;
        import_transaction::import_text(store, request, {.workers = 2});
        ++files;
    }
    return files;
}

// A hand with its projected decisions and its replay, as the pure side-table
// cores take them.
struct ReplayInputs {
    nlohmann::json hand;
    std::vector<facts::DecisionFact> decisions;
    nlohmann::json validation;
};

inline ReplayInputs replay_inputs(nlohmann::json hand) {
    parser::fill_missing_phases(hand);
    auto validation = nlohmann::json::parse(engine::to_json(engine::validate_hand(hand)).dump());
    auto decisions = facts::project_hand(hand, 1).decisions;
    EXPECT_TRUE(validation["valid"].get<bool>()) << validation.dump();
    return {std::move(hand), std::move(decisions), std::move(validation)};
}

inline int64_t row_id_of(store::Store& store, const std::string& hand_id) {
    auto select = store.db->prepare("SELECT id FROM hands WHERE hand_id = ?1");
    select.bind(1, hand_id);
    if (!select.step()) return 0;
    return select.column_int64(0);
}

// What opening a fresh store says once `damage` ran on it (empty when it
// opens).
inline std::string refusal_after(const std::string& damage) {
    TempDir other;
    const std::string copy = other.file("copy.sqlite3");
    {
        store::Store store(copy, nullptr, false);
        store.db->exec(damage);
    }
    return error_text([&] { store::Store store(copy, nullptr, false); });
}

// The causal wager ledger's row hash written again after a test changed its
// rows in place.
inline void reseal_ledger(core::Connection& db, int64_t hand) {
    namespace cw = causal_wager_projection;
    nlohmann::json rows = {{"decisions", nlohmann::json::array()}, {"transitions", nlohmann::json::array()}};
    for (const auto& [key, table, columns] :
         {std::tuple{"decisions", "causal_wager_decisions", cw::DECISION_COLUMNS},
          std::tuple{"transitions", "causal_wager_transitions", cw::TRANSITION_COLUMNS}}) {
        auto select = db.prepare(std::string("SELECT ") + columns + " FROM " + table +
                                 " WHERE hand_row_id=?1 ORDER BY event_index");
        select.bind(1, hand);
        while (select.step()) rows[key].push_back(cw::row_json(select, columns));
    }
    auto update = db.prepare("UPDATE causal_wager_hands SET proof_rows_sha256=?1 WHERE hand_row_id=?2");
    update.bind(1, cw::canonical_hash(rows)).bind(2, hand);
    update.run();
}

inline std::string meta(core::Connection& db, const std::string& key) {
    auto select = db.prepare("SELECT value FROM meta WHERE key = ?1");
    select.bind(1, key);
    return select.step() ? select.column_text(0) : std::string("<absent>");
}

inline nlohmann::json with_phase(nlohmann::json event, int phase) {
    event["phase"] = phase;
    return event;
}

inline nlohmann::json show(const std::string& actor, const std::vector<std::string>& cards) {
    return {{"kind", "show"}, {"actor", actor}, {"cards", cards}};
}

inline nlohmann::json drew(const std::string& actor, int count) {
    return {{"kind", "draw"}, {"actor", actor}, {"draw_count", count}};
}

// Four-handed Triple Draw: Ann raises, Bob folds, Cy calls, Dee re-raises,
// Ann folds and Cy calls. Dee then draws one, bets round 1, stands pat in
// rounds 2 and 3 and shows down against Cy.
inline nlohmann::json four_player_hand(const std::string& hand_id = "2001") {
    return draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}},
                     {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Dee", 2), ev("raise", "Ann", 4),
                      ev("fold", "Bob"), ev("call", "Cy", 2), ev("raise", "Dee", 6), ev("fold", "Ann"),
                      ev("call", "Cy", 4), phase(1), drew("Cy", 2), drew("Dee", 1), ev("check", "Cy"),
                      ev("bet", "Dee", 2), ev("call", "Cy", 2), phase(2), drew("Cy", 0), drew("Dee", 0),
                      ev("check", "Cy"), ev("check", "Dee"), phase(3), drew("Cy", 0), drew("Dee", 0),
                      ev("check", "Cy"), ev("check", "Dee"), show("Dee", {"7d", "5c", "4h", "3s", "2d"}),
                      show("Cy", {"Kh", "Qh", "Jc", "9d", "8s"}), ev("collect", "Dee", 25)},
                     hand_id);
}

// Three-handed Five Card Draw: after the draw Ann bets and both call.
inline nlohmann::json two_calls_hand(const std::string& hand_id = "2002") {
    nlohmann::json hand =
        draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                  {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Ann", 2), ev("call", "Bob", 1),
                   ev("check", "Cy"), phase(1), drew("Bob", 0), drew("Cy", 0), drew("Ann", 0), ev("check", "Bob"),
                   ev("check", "Cy"), ev("bet", "Ann", 2), ev("call", "Bob", 2), ev("call", "Cy", 2),
                   show("Ann", {"Ah", "Ad", "Ks", "Kd", "2c"}), show("Bob", {"Qc", "Jd", "9h", "7s", "3c"}),
                   show("Cy", {"8c", "8d", "6h", "5s", "4c"}), ev("collect", "Ann", 12)},
                  hand_id);
    hand["variant"] = "five_card_draw";
    return hand;
}

}  // namespace qm::testing

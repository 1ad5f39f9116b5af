#pragma once
// Hands and requests shared by the line explorer tests: five three-handed
// Triple Draw hands imported through the real import road into a real file.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"

namespace qm::testing::lines {

using nlohmann::json;

// Three-handed Triple Draw with blinds `sb`/`bb`: Ann (button) acts first
// with `opening`, then Bob (small blind) completes or folds, then Cy.
inline json tree_hand(const std::string& hand_id, const json& events, int64_t sb = 1, int64_t bb = 2) {
    json hand = draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}}, events, hand_id);
    hand["small_blind"] = sb;
    hand["big_blind"] = bb;
    return hand;
}

inline json limped(const std::string& id) {
    return tree_hand(id, {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Ann", 2), ev("call", "Bob", 1),
                          ev("check", "Cy"), qm::testing::phase(1), qm::testing::drew("Bob", 1),
                          qm::testing::drew("Cy", 2), qm::testing::drew("Ann", 0), ev("check", "Bob"),
                          ev("check", "Cy"), ev("bet", "Ann", 2), ev("fold", "Bob"), ev("fold", "Cy"),
                          ev("collect", "Ann", 8)});
}

inline json folded_to_blinds(const std::string& id, int64_t sb, int64_t bb) {
    return tree_hand(id,
                     {ev("post", "Bob", sb), ev("post", "Cy", bb), ev("fold", "Ann"), ev("call", "Bob", bb - sb),
                      ev("check", "Cy"), qm::testing::phase(1), qm::testing::drew("Bob", 1),
                      qm::testing::drew("Cy", 0), ev("bet", "Bob", bb), ev("fold", "Cy"),
                      ev("collect", "Bob", 3 * bb)},
                     sb, bb);
}

inline json raised(const std::string& id) {
    return tree_hand(id, {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                          ev("fold", "Cy"), ev("collect", "Ann", 7)});
}

class LineExplorerStore : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;

    void SetUp() override {
        store = qm::testing::store_with_hands(
            dir, json::array({limped("7001"), limped("7002"), raised("7003"), folded_to_blinds("7004", 2, 4),
                              folded_to_blinds("7005", 1, 2)}));
    }

    json body(json path = json::array(), bool sizes = false, json selection = nullptr, int version = 1) {
        const json source = selection.is_null() ? json(nullptr) : json(store->read_revision());
        json out = {{"schema_version", version},
                {"filters", game()},
                {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Ann"}}},
                {"sizes", sizes},
                {"path", std::move(path)},
                {"selection", std::move(selection)},
                {"expected_dataset", "user"},
                {"expected_database_epoch", epoch()},
                {"expected_source_revision", source}};
        if (version >= 2) {
            out["expected_sizing_revision"] = nullptr;
            out["expected_causal_wager_generation"] = nullptr;
        }
        if (version >= 3) out["expected_holding_generation"] = nullptr;
        if (version == 4) {
            out["depth_contract"] = event_depth_conditions::contract_pin();
            out["expected_depth_generation"] = nullptr;
        }
        return out;
    }

    // The exact game and money scope of every fixture hand.
    json game() {
        return {{"family", "draw"},
                {"variant", "deuce_triple"},
                {"ruleset_id", ruleset()},
                {"currency", "USD"},
                {"unit_scale", 100}};
    }

    std::string ruleset() {
        return qm::testing::text_of(qm::testing::query(*store->db, "SELECT ruleset_id FROM hands LIMIT 1")[0][0]);
    }
    std::string epoch() { return qm::testing::meta(*store->db, "database_epoch"); }

    json run(const json& request) {
        const line_explorer::Source source{*store->db, "user", store->read_revision(), {}};
        return line_explorer::detail(source, request);
    }

    int64_t hand(const std::string& id) { return qm::testing::row_id_of(*store, id); }

    // One named request: a tree or page, or a node's details.
    struct Case {
        std::string name;
        json request;
        bool details = false;
    };

    // Each case's whole answer, or its refusal; `compare_rows` reads every
    // hand's stream row by row even where a verdict of it is kept.
    std::vector<std::string> reports(const std::vector<Case>& cases, bool compare_rows = false) {
        std::vector<std::string> out;
        for (const auto& item : cases) {
            line_explorer::Source source{*store->db, "user", store->read_revision(), {}};
            source.compare_rows = compare_rows;
            try {
                out.push_back((item.details ? line_explorer_details::detail(source, item.request)
                                            : line_explorer::detail(source, item.request))
                                  .dump());
            } catch (const std::exception& error) {
                out.push_back(std::string("refused: ") + error.what());
            }
        }
        return out;
    }

    // Runs `sql` with every seal lifted, so that none drops the stream it
    // damages, then puts them back as they were. The triggers that clear the
    // kept stream verdicts stay: they see the damage as any write would.
    void unsealed(const std::string& sql) {
        const auto triggers = qm::testing::query(
            *store->db, "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND name NOT LIKE "
                        "'line\\_stream\\_verdicts\\_%' ESCAPE '\\'");
        for (const auto& row : triggers) store->db->exec("DROP TRIGGER " + qm::testing::text_of(row[0]));
        store->db->exec(sql);
        for (const auto& row : triggers) store->db->exec(qm::testing::text_of(row[1]));
    }
};

inline json context(const char* position, const char* facing, int64_t round = 0, json draw_round = nullptr) {
    return {{"position", position}, {"round", round}, {"draw_round", draw_round}, {"facing", facing}};
}

inline json action(const json& at, const char* kind, json draw_count = nullptr, json size = nullptr) {
    json out = at;
    out["kind"] = kind;
    out["draw_count"] = draw_count;
    out["size"] = size;
    return out;
}

inline json step(const json& taken, const char* cohort = "all") { return {{"action", taken}, {"cohort", cohort}}; }

inline const json* node_at(const json& report, const json& at) {
    for (const json& node : report["nodes"])
        if (node["context"] == at) return &node;
    return nullptr;
}

}  // namespace qm::testing::lines

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_manifest.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "statistics/derived_flags.hpp"
#include "statistics/recorded_funding.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace catalogue = qm::statistic_catalogue;

namespace {

struct GoldenEntry {
    std::string id;
    int64_t version;
    std::string hash;
    std::string text;
};

std::vector<GoldenEntry> golden() {
    std::ifstream in(std::filesystem::path(QM_TEST_FIXTURES) / "statistics" / "builtin_definitions.golden");
    std::vector<GoldenEntry> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        GoldenEntry entry;
        std::string version;
        std::getline(fields, entry.id, '\t');
        std::getline(fields, version, '\t');
        std::getline(fields, entry.hash, '\t');
        std::getline(fields, entry.text);
        entry.version = std::stoll(version);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

TEST(BuiltinCatalogue, MatchesTheIndependentGoldenFileEntryByEntry) {
    const auto entries = golden();
    const auto& registries = catalogue::registries();
    ASSERT_EQ(entries.size(), 111u);
    ASSERT_EQ(registries.revision_order.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [id, version] = registries.revision_order[i];
        EXPECT_EQ(id, entries[i].id) << i;
        EXPECT_EQ(version, entries[i].version) << id;
        const std::string& text = registries.versions.at(id).at(version);
        EXPECT_EQ(text, entries[i].text) << id;
        EXPECT_EQ(qm::hud_manifest::canonical_hash(json::parse(text)), entries[i].hash) << id;
    }
    // Anchors worked out apart from both the catalogue and the generator.
    EXPECT_EQ(qm::hud_manifest::canonical_hash(*catalogue::builtin_revision("vpip", 1)),
              "d7fca39ca98589266e14274519e414cfac2e543ced237d9e43538dad122cbb96");
    EXPECT_EQ(qm::hud_manifest::canonical_hash(*catalogue::builtin_revision("aggression_factor_draw_all", 1)),
              "87be91addc8d8e5eec576206f90699d07d4a8c9fde340ddfb0c3d2d60fd1c32b");
}

TEST(BuiltinCatalogue, IdentifiersRevisionsAndRegistrySizes) {
    const auto& registries = catalogue::registries();
    EXPECT_EQ(registries.order.size(), 106u);
    EXPECT_EQ(registries.builtins.size(), 106u);
    EXPECT_EQ(registries.order.front(), "vpip");
    EXPECT_EQ(registries.order[90], "hybrid_aggression_factor_all");
    EXPECT_EQ(registries.order.back(), "limp_fold_raise");
    EXPECT_EQ(registries.versions.at("three_bet").size(), 3u);
    EXPECT_EQ(registries.versions.at("three_bet").rbegin()->first, 3);
    EXPECT_EQ(registries.versions.at("hybrid_three_bet").rbegin()->first, 3);
    EXPECT_EQ(registries.versions.at("squeeze").rbegin()->first, 2);
    // The pinned revisions never join the identifier catalogue.
    EXPECT_EQ(registries.builtins.at("three_bet")["version"], 1);
    EXPECT_EQ(registries.builtins.at("squeeze")["version"], 1);

    const auto& reserved = catalogue::reserved_identifiers();
    EXPECT_EQ(reserved.size(), 196u);
    EXPECT_EQ(std::set<std::string>(reserved.begin(), reserved.end()).size(), 196u);
    EXPECT_TRUE(std::equal(registries.order.begin(), registries.order.end(), reserved.begin()));
    for (const char* id : {"limp", "squeeze", "barrel_draw_3", "fold_vs_draw_draw_1", "won_after_first_draw",
                           "bvb_folded_sb_open_four_bet", "bb_three_bet_vs_open"}) {
        EXPECT_TRUE(catalogue::is_reserved(id)) << id;
    }
    EXPECT_FALSE(catalogue::is_reserved("my_limp"));

    // The engine's 24 columns, the twelve continuation-bet fields, the four
    // raise-opportunity fields, the four recorded 3-bet fields, then the
    // thirty opening fields.
    EXPECT_EQ(registries.derived_columns.size(), 74u);
    EXPECT_EQ(registries.derived_columns[24].first, "cbet_draw_1");
    EXPECT_EQ(registries.derived_columns[36].first, "raise_v2_three_bet");
    EXPECT_EQ(registries.derived_columns[40].first, "recorded_v3_three_bet");
    EXPECT_EQ(registries.derived_columns[43].first, "hybrid_recorded_v3_three_bet_opportunity");
    EXPECT_EQ(registries.derived_columns[44].first, "limp_opportunity");
    EXPECT_EQ(registries.continuation_fields.size(), 12u);
    EXPECT_EQ(registries.decision_derived_columns.size(), 3u);
    EXPECT_EQ(registries.participant_numbers.size(), 93u);
    EXPECT_EQ(registries.decision_numbers.size(), 18u);
    EXPECT_EQ(registries.contextual_stat_fields.size(), 34u);
    std::set<std::string> provided = registries.opening_fields;
    for (const char* field : {"recorded_v3_three_bet", "recorded_v3_three_bet_opportunity",
                              "hybrid_recorded_v3_three_bet", "hybrid_recorded_v3_three_bet_opportunity"}) {
        provided.insert(field);
    }
    EXPECT_EQ(registries.contextual_stat_fields, provided);
    EXPECT_TRUE(registries.contextual_stat_fields.contains("squeeze_opportunity"));

    // Lookups are fresh copies.
    json first = *catalogue::builtin_revision("vpip", 1);
    first["name"] = "changed";
    EXPECT_EQ((*catalogue::builtin_revision("vpip", 1))["name"], "VPIP");
    EXPECT_FALSE(catalogue::builtin_revision("vpip", 2));
    EXPECT_FALSE(catalogue::builtin_revision("limp", 2));
    EXPECT_FALSE(catalogue::builtin_revision("sb_fold_vs_open", 1));
}

TEST(BuiltinCatalogue, ColumnTextsKeepTheirContract) {
    const auto& columns = catalogue::registries().derived_columns;
    std::map<std::string, std::string> by_field(columns.begin(), columns.end());
    const auto& projected = catalogue::registries().continuation_fields;
    const auto& opening = catalogue::registries().opening_fields;
    const auto engine_columns = catalogue::engine_participant_columns();
    const std::map<std::string, std::string> engine(engine_columns.begin(), engine_columns.end());
    for (const auto& [field, sql] : columns) {
        if (opening.contains(field)) {
            // Family-guarded decision tests, checked with their provider.
            EXPECT_TRUE(sql.starts_with("CASE WHEN p.family='draw' THEN EXISTS (SELECT 1 FROM decision_facts d WHERE "))
                << field;
            continue;
        }
        // Projected fields read their side table; the engine's, unchanged,
        // read decisions.
        if (projected.contains(field)) {
            EXPECT_TRUE(sql.starts_with("(SELECT c.")) << field;
        } else if (field.find("raise_v2_") != std::string::npos) {
            EXPECT_TRUE(sql.starts_with("(SELECT r.")) << field;
        } else if (field.find("recorded_v3_") != std::string::npos) {
            // The first candidate's funding and opening evidence.
            EXPECT_TRUE(sql.starts_with("NULLIF(COALESCE((SELECT CASE WHEN v3_choice_part.family=")) << field;
            EXPECT_NE(sql.find("LEFT JOIN stack_depth_decisions v3_choice_depth ON"), std::string::npos) << field;
        } else {
            EXPECT_EQ(engine.at(field), sql) << field;
            EXPECT_TRUE(sql.starts_with("EXISTS (SELECT 1 FROM decision_facts d WHERE ")) << field;
        }
        EXPECT_TRUE(sql.ends_with(") AS \"" + field + "\"")) << field;
        EXPECT_EQ(sql.find("p."), sql.find("p.hand_row_id")) << field;  // the participant row only through `p`
        for (const char* alias : {" e ", " e.", " s.", " x "}) EXPECT_EQ(sql.find(alias), std::string::npos) << field;
    }
    for (const char* legacy : {"rfi", "three_bet", "fold_three_bet", "steal", "fold_steal"}) {
        for (const std::string& field : {std::string(legacy), std::string(legacy) + "_opportunity"}) {
            const std::string& text = by_field.at(field);
            std::string twin = catalogue::column_expression(text);
            for (std::size_t at = twin.find("phase=0"); at != std::string::npos; at = twin.find("phase=0", at)) {
                twin.replace(at, 7, "betting_round=0");
            }
            EXPECT_EQ(by_field.at("hybrid_" + field), twin + " AS \"hybrid_" + field + "\"");
            EXPECT_NE(text.find("phase=0"), std::string::npos);
        }
        // A hit is its opportunity with one more condition.
        const std::string opportunity = catalogue::column_expression(by_field.at(std::string(legacy) + "_opportunity"));
        const std::string hit = catalogue::column_expression(by_field.at(legacy));
        EXPECT_TRUE(hit.starts_with(opportunity.substr(0, opportunity.size() - 1) + " AND d.kind")) << legacy;
    }
    for (const auto& [field, sql] : catalogue::registries().decision_derived_columns) {
        EXPECT_TRUE(sql.starts_with("CASE WHEN ")) << field;
        EXPECT_EQ(sql.find(" AS "), std::string::npos) << field;
    }
}

namespace {

class OneProvider : public catalogue::StatisticProvider {
public:
    explicit OneProvider(std::string id) : id_(std::move(id)) {}
    std::vector<json> definitions() const override {
        return {{{"id", id_}, {"version", 1}, {"name", "One"}}};
    }
    catalogue::Columns participant_columns() const override { return {{id_, "p.seat AS \"" + id_ + "\""}}; }
    std::vector<std::string> fields() const override { return {id_}; }

private:
    std::string id_;
};

}  // namespace

TEST(BuiltinCatalogue, AssemblyAppendsProvidersInTheirOrder) {
    const OneProvider opening("limp"), blind("sb_fold_vs_open");
    catalogue::Providers providers;
    providers.blind = &blind;
    providers.opening = &opening;
    providers.source_event_expression = [](const std::string& sql) { return "rewritten " + sql; };
    const auto assembled = catalogue::assemble(providers);
    ASSERT_EQ(assembled.order.size(), 93u);
    EXPECT_EQ(assembled.order[91], "limp");
    EXPECT_EQ(assembled.order[92], "sb_fold_vs_open");
    EXPECT_EQ(assembled.revision_order[91].first, "limp");
    EXPECT_EQ(assembled.revision_order.back().first, "hybrid_three_bet");
    EXPECT_EQ(assembled.derived_columns.size(), 26u);
    EXPECT_EQ(assembled.derived_columns[24].first, "limp");
    EXPECT_EQ(assembled.participant_numbers.size(), 45u);
    EXPECT_EQ(assembled.opening_fields, std::set<std::string>{"limp"});
    EXPECT_EQ(assembled.contextual_stat_fields, (std::set<std::string>{"limp", "sb_fold_vs_open"}));
    EXPECT_EQ(assembled.derived_columns[25].second, "p.seat AS \"sb_fold_vs_open\"");  // not a draw-outcome column

    const OneProvider clash("vpip");
    providers.draw_line = &clash;
    EXPECT_EQ(error_text([&] { catalogue::assemble(providers); }), "built-in registered twice: vpip");
}

TEST(BuiltinCatalogue, ResolutionAndListingThroughTheEngine) {
    qm::core::Connection db(":memory:");
    qm::analytics::Analytics engine(db);
    EXPECT_EQ(engine.definition("three_bet")["version"], 1);
    EXPECT_EQ(engine.definition("three_bet", 2)["name"], "Pre-draw 3-bet");
    EXPECT_EQ(error_text([&] { engine.definition("three_bet", 4); }), "Unknown statistic version");
    EXPECT_EQ(error_text([&] { engine.definition("sb_fold_vs_open"); }), "Unknown statistic version");
    EXPECT_TRUE(engine.definition_history("sb_fold_vs_open").empty());
    EXPECT_EQ(engine.definition("limp")["families"], json::array({"draw"}));
    EXPECT_EQ(engine.definition_history("three_bet").size(), 3u);
    const auto listed = engine.definitions();
    ASSERT_EQ(listed.size(), 106u);
    EXPECT_EQ(listed.front()["id"], "vpip");
    for (const json& definition : listed) {
        if (definition["id"] == "three_bet" || definition["id"] == "hybrid_three_bet") {
            EXPECT_EQ(definition["version"], 3);
        }
        if (definition["id"] == "squeeze") {
            EXPECT_EQ(definition["version"], 2);
        }
    }
}

// ---- derived columns over stored hands ---------------------------------------------

namespace {

using qm::testing::ev;

const std::vector<qm::testing::SeatSpec> FOUR = {{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}};

// Seats from the button: Ann BTN, Bob SB, Cy BB, Dee CO; Dee acts first.
json limped_then_raised() {
    return qm::testing::draw_hand(FOUR,
                                  {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Dee", 2),
                                   ev("raise", "Ann", 6), ev("fold", "Bob"), ev("call", "Cy", 4),
                                   ev("raise", "Dee", 8), ev("call", "Ann", 4), ev("fold", "Cy"),
                                   ev("collect", "Ann", 29)},
                                  "501");
}

json stolen_and_reraised() {
    return qm::testing::draw_hand(FOUR,
                                  {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("fold", "Dee"), ev("raise", "Ann", 4),
                                   ev("raise", "Bob", 11), ev("fold", "Cy"), ev("fold", "Ann"),
                                   ev("collect", "Bob", 18)},
                                  "502");
}

json stolen_and_called() {
    return qm::testing::draw_hand(FOUR,
                                  {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("fold", "Dee"), ev("raise", "Ann", 4),
                                   ev("call", "Bob", 3), ev("fold", "Cy"), ev("collect", "Ann", 10)},
                                  "503");
}

// The same events as a draw_community hand in betting round 0.
json hybrid_twin(json hand) {
    hand["schema_version"] = 2;
    hand["family"] = "draw_community";
    hand["variant"] = "drawmaha_high";
    hand["ruleset_id"] = "drawmaha_high.barge.qm1";
    hand["hand_id"] = "h" + hand["hand_id"].get<std::string>();
    int order = 0;
    for (json& event : hand["events"]) event["source_order"] = ++order;
    hand["events"][0]["betting_round"] = 0;
    return hand;
}

const char* LEGACY_FIELDS[] = {"rfi_opportunity",
                               "rfi",
                               "three_bet_opportunity",
                               "three_bet",
                               "fold_three_bet_opportunity",
                               "fold_three_bet",
                               "steal_opportunity",
                               "steal",
                               "fold_steal_opportunity",
                               "fold_steal"};

using qm::testing::Flags;

Flags flags(qm::core::Connection& db, int64_t row, const std::string& prefix,
            const std::vector<std::string>& fields) {
    return qm::testing::derived_flags(db, row, prefix, fields);
}

}  // namespace

TEST(DerivedColumns, LegacyAndHybridFlagsPerPlayerAsWorkedByHand) {
    qm::testing::StoredHands hands;
    const std::vector<std::string> legacy(std::begin(LEGACY_FIELDS), std::end(LEGACY_FIELDS));
    // Columns in the order rfi, three_bet, fold_three_bet, steal, fold_steal,
    // each opportunity then hit.
    const std::vector<std::pair<json, Flags>> cases = {
        // Dee limps first in (an rfi and steal chance he does not take) and
        // re-raises later; Ann's raise is no open and her call no response
        // to her own open.
        {limped_then_raised(),
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
          {"Bob", {0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
          {"Cy", {0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {1, 0, 1, 1, 0, 0, 1, 0, 0, 0}}}},
        // Ann steals from the button, Bob 3-bets from the small blind and
        // Ann folds to it.
        {stolen_and_reraised(),
         {{"Ann", {1, 1, 0, 0, 1, 1, 1, 1, 0, 0}},
          {"Bob", {0, 0, 1, 1, 0, 0, 0, 0, 1, 0}},
          {"Cy", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {1, 0, 0, 0, 0, 0, 1, 0, 0, 0}}}},
        // Bob calls the steal, so the big blind's fold is no fold to steal.
        {stolen_and_called(),
         {{"Ann", {1, 1, 0, 0, 0, 0, 1, 1, 0, 0}},
          {"Bob", {0, 0, 1, 0, 0, 0, 0, 0, 1, 0}},
          {"Cy", {0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {1, 0, 0, 0, 0, 0, 1, 0, 0, 0}}}},
    };
    const Flags zero = {{"Ann", std::vector<int64_t>(10, 0)},
                        {"Bob", std::vector<int64_t>(10, 0)},
                        {"Cy", std::vector<int64_t>(10, 0)},
                        {"Dee", std::vector<int64_t>(10, 0)}};
    for (const auto& [hand, expected] : cases) {
        const int64_t draw = hands.add(hand);
        const int64_t community = hands.add(hybrid_twin(hand));
        EXPECT_EQ(flags(hands.db, draw, "", legacy), expected) << hand["hand_id"];
        EXPECT_EQ(flags(hands.db, community, "hybrid_", legacy), expected) << hand["hand_id"];
        // Each clock reads only its own games.
        EXPECT_EQ(flags(hands.db, community, "", legacy), zero) << hand["hand_id"];
        EXPECT_EQ(flags(hands.db, draw, "hybrid_", legacy), zero) << hand["hand_id"];
    }
}

TEST(DerivedColumns, HybridPreflopVpipAndRaise) {
    qm::testing::StoredHands hands;
    const int64_t row = hands.add(hybrid_twin(limped_then_raised()));
    const Flags expected = {{"Ann", {1, 1, 1, 1}}, {"Bob", {1, 0, 1, 0}}, {"Cy", {1, 1, 1, 0}}, {"Dee", {1, 1, 1, 1}}};
    EXPECT_EQ(flags(hands.db, row, "hybrid_", {"vpip_opportunity", "vpip", "pfr_opportunity", "pfr"}), expected);
}

TEST(DerivedColumns, PotPercentagesPerDecision) {
    qm::testing::StoredHands hands;
    const auto phase = qm::testing::phase;
    const int64_t row = hands.add(qm::testing::draw_hand(
        {{"Ann", 1}, {"Bob", 2}},
        {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("call", "Ann", 1), ev("check", "Bob"), phase(1),
         ev("bet", "Ann", 2), ev("raise", "Bob", 4), ev("fold", "Ann"), ev("collect", "Bob", 10)},
        "601"));
    const int64_t empty_pot = hands.add(qm::testing::draw_hand(
        {{"Ann", 1}, {"Bob", 2}}, {phase(1), ev("bet", "Ann", 2), ev("fold", "Bob"), ev("collect", "Ann", 2)}, "602"));

    std::string select = "SELECT d.kind";
    for (const auto& [field, sql] : catalogue::registries().decision_derived_columns) select += ", " + sql;
    const auto percentages = [&](int64_t hand) {
        auto statement = hands.db.prepare(select + " FROM decision_facts d WHERE d.hand_row_id = ?1 ORDER BY d.event_index");
        statement.bind(1, hand);
        json rows = json::array();
        while (statement.step()) {
            json row = json::array({statement.column_text(0)});
            for (int i = 1; i <= 3; ++i) {
                const auto value = statement.column_value(i);
                row.push_back(std::holds_alternative<double>(value) ? json(std::get<double>(value)) : json(nullptr));
            }
            rows.push_back(row);
        }
        return rows;
    };
    // Columns: bet, call and raise-increment percentages of the pot before.
    const json expected = json::array({
        json::array({"call", nullptr, 100.0 / 3.0, nullptr}),         // pot 3, 1 to call
        json::array({"check", nullptr, 0.0, nullptr}),                // pot 4, nothing to call
        json::array({"bet", 50.0, 0.0, nullptr}),                     // bets 2 into 4
        json::array({"raise", nullptr, 100.0 / 3.0, 100.0 / 3.0}),    // pot 6: 2 to call, raises by 2
        json::array({"fold", nullptr, 20.0, nullptr}),                // pot 10, 2 to call
    });
    EXPECT_EQ(percentages(row), expected);
    // An empty pot gives no percentages.
    EXPECT_EQ(percentages(empty_pot),
              json::array({json::array({"bet", nullptr, nullptr, nullptr}),
                           json::array({"fold", nullptr, 100.0, nullptr})}));
}

TEST(DerivedColumns, PlansSearchDecisionsThroughIndexesOnly) {
    qm::testing::StoredHands hands;
    hands.db.exec("BEGIN");
    qm::draw_continuation::install_schema(hands.db);
    qm::raise_opportunities::install_schema(hands.db);
    qm::testing::install_funding_tables(hands.db);
    hands.db.exec("COMMIT");
    std::vector<std::string> queries;
    for (const auto& [field, sql] : catalogue::registries().derived_columns) {
        queries.push_back("SELECT SUM(" + catalogue::column_expression(sql) +
                          ") FROM participant_facts p WHERE p.player = ?1");
    }
    for (const auto& [field, sql] : catalogue::registries().decision_derived_columns) {
        queries.push_back("SELECT SUM(" + sql +
                          ") FROM participant_facts p JOIN decision_facts d ON d.player = p.player AND "
                          "d.hand_row_id = p.hand_row_id WHERE p.player = ?1");
    }
    for (const auto& query : queries) {
        auto plan = hands.db.prepare("EXPLAIN QUERY PLAN " + query);
        std::string steps;
        while (plan.step()) steps += plan.column_text(3) + "\n";
        for (const char* alias : {"d", "f", "v", "o", "c", "v3_choice", "v3_choice_open", "v3_choice_aggression",
                                  "v3_choice_earlier", "v3_choice_acted", "v3_choice_part", "v3_choice_depth"}) {
            for (const char* end : {"\n", " "}) {
                EXPECT_EQ(steps.find(std::string("SCAN ") + alias + end), std::string::npos) << query << "\n" << steps;
            }
        }
        EXPECT_EQ(steps.find("SCAN decision_facts"), std::string::npos) << steps;
    }
}

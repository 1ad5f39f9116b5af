/*
 * Checks the built-in statistic catalogue in three ways: its contents against a golden file and
 * fixed positions, the SQL text of its derived columns, and what those columns return for stored
 * hands worked out by hand. The registries are read directly for the first two; the last prepares
 * their SQL against a database. Sizes and indexes are tied to one another, so a new built-in or
 * column means changing several expectations together. The final test reads query plans rather
 * than results, to keep the nested lookups on indexes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "statistics/derived_flags.hpp"
#include "statistics/recorded_funding.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace catalogue = qm::statistic_catalogue;

namespace {

// One line of the golden file, in the order in which its tab-separated fields are read.
struct GoldenEntry {
    std::string id;
    int64_t version;
    std::string hash;
    std::string text;
};

// A file that cannot be opened gives an empty list, not an error; the size assertion in the test
// below turns that into a failure.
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
        // Read without a delimiter, so the definition text takes the rest of the line even if it
        // contains a tab.
        std::getline(fields, entry.text);
        // std::stoll throws when the version field is not a number, so a blank line ends the test
        // with an exception.
        entry.version = std::stoll(version);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

TEST(BuiltinCatalogue, MatchesTheIndependentGoldenFileEntryByEntry) {
    const auto entries = golden();
    const auto& registries = catalogue::registries();
    // 201 revisions for 196 identifiers leaves five beyond one each. Two of these come from
    // three_bet, which has three revisions.
    ASSERT_EQ(entries.size(), 201u);
    ASSERT_EQ(registries.revision_order.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [id, version] = registries.revision_order[i];
        EXPECT_EQ(id, entries[i].id) << i;
        EXPECT_EQ(version, entries[i].version) << id;
        const std::string& text = registries.versions.at(id).at(version);
        // The stored text is compared as a string, so spacing and key order count. The hash on the
        // next line is taken from the parsed value.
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
    // Positions count from zero, so an identifier inserted early moves all the later anchors. The
    // 91 that need no provider end at index 90, opening starts at 91 and ends at 105, and the
    // blind ones fill 148 to 195, which is 48.
    EXPECT_EQ(registries.order.size(), 196u);
    EXPECT_EQ(registries.builtins.size(), 196u);
    EXPECT_EQ(registries.order.front(), "vpip");
    EXPECT_EQ(registries.order[90], "hybrid_aggression_factor_all");
    EXPECT_EQ(registries.order[105], "limp_fold_raise");
    EXPECT_EQ(registries.order[106], "break_pat_draw_2");
    EXPECT_EQ(registries.order[117], "fold_to_check_raise_draw_1");
    EXPECT_EQ(registries.order[144], "barrel_draw_3");
    EXPECT_EQ(registries.order[147], "won_after_first_draw");
    EXPECT_EQ(registries.order[148], "sb_fold_vs_open");
    EXPECT_EQ(registries.order[168], "bvb_hu_sb_open");
    EXPECT_EQ(registries.order.back(), "bvb_folded_sb_open_four_bet");
    EXPECT_EQ(registries.versions.at("three_bet").size(), 3u);
    // Versions are keys of an ordered map, so rbegin() is the newest revision.
    EXPECT_EQ(registries.versions.at("three_bet").rbegin()->first, 3);
    EXPECT_EQ(registries.versions.at("hybrid_three_bet").rbegin()->first, 3);
    EXPECT_EQ(registries.versions.at("squeeze").rbegin()->first, 2);
    // The pinned revisions never join the identifier catalogue.
    EXPECT_EQ(registries.builtins.at("three_bet")["version"], 1);
    EXPECT_EQ(registries.builtins.at("squeeze")["version"], 1);

    const auto& reserved = catalogue::reserved_identifiers();
    EXPECT_EQ(reserved.size(), 196u);
    // Putting the ids in a set drops repeats, so an unchanged size means that no id is reserved
    // twice.
    EXPECT_EQ(std::set<std::string>(reserved.begin(), reserved.end()).size(), 196u);
    // The catalogue keeps the reserved order; providers not yet built leave
    // only gaps.
    std::vector<std::string> built;
    for (const auto& id : reserved)
        if (registries.builtins.contains(id)) built.push_back(id);
    // Both lists hold 196 ids at present, so equality here also means that there are no gaps.
    EXPECT_EQ(built, registries.order);
    for (const char* id : {"limp", "squeeze", "barrel_draw_3", "fold_vs_draw_draw_1", "won_after_first_draw",
                           "bvb_folded_sb_open_four_bet", "bb_three_bet_vs_open"}) {
        EXPECT_TRUE(catalogue::is_reserved(id)) << id;
    }
    EXPECT_FALSE(catalogue::is_reserved("my_limp"));

    // The engine's 24 columns, the twelve continuation-bet fields, the four
    // raise-opportunity fields, the four recorded 3-bet fields, the thirty
    // opening fields, the 96 blind fields, then the five draw-outcome fields;
    // the draw-line fields are decision columns.
    EXPECT_EQ(registries.derived_columns.size(), 175u);
    // The groups listed above add up to the offsets: 24 + 12 + 4 + 4 + 30 = 74 is the first blind
    // column, 74 + 96 = 170 the first draw outcome, and 170 + 5 = 175 the total. The 96 are an
    // opportunity and a hit for each of 48 identifiers.
    EXPECT_EQ(registries.derived_columns[74].first, "sb_fold_vs_open_opportunity");
    EXPECT_EQ(registries.derived_columns[170].first, "draw_outcome_participated");
    EXPECT_EQ(registries.derived_columns[24].first, "cbet_draw_1");
    EXPECT_EQ(registries.derived_columns[36].first, "raise_v2_three_bet");
    EXPECT_EQ(registries.derived_columns[40].first, "recorded_v3_three_bet");
    EXPECT_EQ(registries.derived_columns[43].first, "hybrid_recorded_v3_three_bet_opportunity");
    EXPECT_EQ(registries.derived_columns[44].first, "limp_opportunity");
    EXPECT_EQ(registries.continuation_fields.size(), 12u);
    EXPECT_EQ(registries.decision_derived_columns.size(), 15u);
    // Indexes 0 to 2 hold the pot percentages. PotPercentagesPerDecision selects them by position,
    // so the draw-line columns must stay behind them.
    EXPECT_EQ(registries.decision_derived_columns[3].first, "draw_line_previous_count");
    // The 175 derived columns and 19 further numbers. The assembly test below has the same
    // difference, 45 against 26.
    EXPECT_EQ(registries.participant_numbers.size(), 194u);
    EXPECT_EQ(registries.decision_numbers.size(), 30u);
    // Collects by source the fields that must count as contextual: opening, recorded 3-bet, blind,
    // draw outcome and draw line. The comparison is exact, so a continuation-bet or raise_v2 field
    // that got into the set would fail it.
    std::set<std::string> provided = registries.opening_fields;
    for (const char* field : {"recorded_v3_three_bet", "recorded_v3_three_bet_opportunity",
                              "hybrid_recorded_v3_three_bet", "hybrid_recorded_v3_three_bet_opportunity"}) {
        provided.insert(field);
    }
    for (const auto& field : qm::blind_statistics::provider().fields()) provided.insert(field);
    provided.insert(registries.draw_outcome_fields.begin(), registries.draw_outcome_fields.end());
    provided.insert(registries.draw_line_fields.begin(), registries.draw_line_fields.end());
    EXPECT_EQ(registries.contextual_stat_fields, provided);
    for (const char* field : {"squeeze_opportunity", "sb_fold_vs_open", "bvb_folded_sb_open_four_bet_opportunity"}) {
        EXPECT_TRUE(registries.contextual_stat_fields.contains(field)) << field;
    }

    // Lookups are fresh copies.
    json first = *catalogue::builtin_revision("vpip", 1);
    first["name"] = "changed";
    EXPECT_EQ((*catalogue::builtin_revision("vpip", 1))["name"], "VPIP");
    // An unknown revision gives an empty result here, whereas the engine throws for it.
    EXPECT_FALSE(catalogue::builtin_revision("vpip", 2));
    EXPECT_FALSE(catalogue::builtin_revision("limp", 2));
    EXPECT_FALSE(catalogue::builtin_revision("sb_fold_vs_open", 2));
}

TEST(BuiltinCatalogue, ColumnTextsKeepTheirContract) {
    const auto& columns = catalogue::registries().derived_columns;
    // Maps each field to its full column text, alias included, for the lookups by name after the
    // loop.
    std::map<std::string, std::string> by_field(columns.begin(), columns.end());
    const auto& projected = catalogue::registries().continuation_fields;
    const auto& opening = catalogue::registries().opening_fields;
    const auto& outcome = catalogue::registries().draw_outcome_fields;
    const auto blind_fields = qm::blind_statistics::provider().fields();
    const std::set<std::string> blind(blind_fields.begin(), blind_fields.end());
    const auto engine_columns = catalogue::engine_participant_columns();
    const std::map<std::string, std::string> engine(engine_columns.begin(), engine_columns.end());
    // Each column is held to the rules of its own group. The opening, draw-outcome and blind
    // branches leave with continue, because the shared checks at the end expect the first use of p
    // to be p.hand_row_id, and a column that starts with CASE WHEN p.family cannot meet that.
    for (const auto& [field, sql] : columns) {
        if (opening.contains(field)) {
            // Family-guarded decision tests, checked with their provider.
            EXPECT_TRUE(sql.starts_with("CASE WHEN p.family='draw' THEN EXISTS (SELECT 1 FROM decision_facts d WHERE "))
                << field;
            continue;
        }
        if (outcome.contains(field)) {
            // Source events come from the statement's relation, never from
            // the canonical text; the player-hand only as a whole-word `p.`.
            EXPECT_EQ(sql.find("canonical"), std::string::npos) << field;
            EXPECT_EQ(sql.find("json_each"), std::string::npos) << field;
            EXPECT_EQ(sql.find(" p "), std::string::npos) << field;  // no inner row takes the name
            for (const char* alias : {" d.", " e.", " s."}) EXPECT_EQ(sql.find(alias), std::string::npos) << field;
            EXPECT_TRUE(sql.ends_with(" AS \"" + field + "\"")) << field;
            continue;
        }
        if (blind.contains(field)) {
            // Both draw families; the decision is the player-hand's own.
            EXPECT_TRUE(sql.starts_with("CASE WHEN p.family IN ('draw','draw_community') THEN EXISTS (SELECT 1 FROM "
                                        "decision_facts d WHERE d.hand_row_id=p.hand_row_id AND d.player=p.player AND "))
                << field;
            EXPECT_TRUE(sql.ends_with(") ELSE 0 END AS \"" + field + "\"")) << field;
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
            // The engine's columns must come through assembly unchanged. A field that belongs to
            // no group also ends up here, and at() then throws, so a new kind of column needs a
            // branch of its own.
            EXPECT_EQ(engine.at(field), sql) << field;
            EXPECT_TRUE(sql.starts_with("EXISTS (SELECT 1 FROM decision_facts d WHERE ")) << field;
        }
        EXPECT_TRUE(sql.ends_with(") AS \"" + field + "\"")) << field;
        // Compares the first place where "p." occurs with the first "p.hand_row_id". They are
        // equal when the participant row is entered through its row id, and also when neither text
        // occurs.
        EXPECT_EQ(sql.find("p."), sql.find("p.hand_row_id")) << field;  // the participant row only through `p`
        // These names belong to rows of the enclosing statement or to other columns, so a column
        // that used one could bind to the wrong row.
        for (const char* alias : {" e ", " e.", " s.", " x "}) EXPECT_EQ(sql.find(alias), std::string::npos) << field;
    }
    for (const char* legacy : {"rfi", "three_bet", "fold_three_bet", "steal", "fold_steal"}) {
        for (const std::string& field : {std::string(legacy), std::string(legacy) + "_opportunity"}) {
            const std::string& text = by_field.at(field);
            // The alias is removed first, so that the twin can be given the hybrid name at the
            // comparison.
            std::string twin = catalogue::column_expression(text);
            // Replaces each "phase=0", seven characters, with "betting_round=0". The search
            // resumes at the replacement, which does not contain the pattern, so the loop ends.
            for (std::size_t at = twin.find("phase=0"); at != std::string::npos; at = twin.find("phase=0", at)) {
                twin.replace(at, 7, "betting_round=0");
            }
            EXPECT_EQ(by_field.at("hybrid_" + field), twin + " AS \"hybrid_" + field + "\"");
            // Without an occurrence of phase=0 the twin would be the same condition under another
            // name, and the comparison above would show nothing about the two clocks.
            EXPECT_NE(text.find("phase=0"), std::string::npos);
        }
        // A hit is its opportunity with one more condition.
        const std::string opportunity = catalogue::column_expression(by_field.at(std::string(legacy) + "_opportunity"));
        const std::string hit = catalogue::column_expression(by_field.at(legacy));
        // Dropping the last character removes the closing bracket of the opportunity. If that
        // reads EXISTS (A), the hit must begin with EXISTS (A AND d.kind, so a hit cannot occur
        // without its opportunity.
        EXPECT_TRUE(hit.starts_with(opportunity.substr(0, opportunity.size() - 1) + " AND d.kind")) << legacy;
    }
    for (const auto& [field, sql] : catalogue::registries().decision_derived_columns) {
        EXPECT_TRUE(sql.starts_with("CASE WHEN ")) << field;
        // Unlike the participant columns these carry no alias, so they can be put into a larger
        // expression as they are.
        EXPECT_EQ(sql.find(" AS "), std::string::npos) << field;
        // The checks below are for draw-line columns; the pot percentages stop here.
        if (!catalogue::registries().draw_line_fields.contains(field)) continue;
        EXPECT_TRUE(sql.starts_with("CASE WHEN e.family='draw' AND d.phase IN (1,2,3) THEN (")) << field;
        EXPECT_EQ(sql.find("canonical"), std::string::npos) << field;
        EXPECT_EQ(sql.find("json_"), std::string::npos) << field;
    }
    // The rows that test controls and automatic folds read the relation.
    std::map<std::string, std::string> decisions(catalogue::registries().decision_derived_columns.begin(),
                                                 catalogue::registries().decision_derived_columns.end());
    for (const char* field : {"draw_line_live_pat", "draw_line_check_raise_opportunity", "draw_line_barrel_3_opportunity"}) {
        EXPECT_NE(decisions.at(field).find("FROM statistic_source_events control WHERE control.hand_row_id="),
                  std::string::npos) << field;
    }
    for (const char* field : {"draw_line_live_drew", "draw_line_donk_opportunity", "draw_line_barrel_2_opportunity"}) {
        // Folds made automatically are looked up by their place in the hand, so only those before
        // the compared event count.
        EXPECT_NE(decisions.at(field).find("live_fold.automatic=1 AND live_fold.event_index<"), std::string::npos)
            << field;
    }
    EXPECT_NE(by_field.at("draw_outcome_went").find("FROM statistic_source_events outcome_fold"), std::string::npos);
}

namespace {

// A provider with a single id that serves as definition, column and field name, so one string can
// be followed through all the registries. The id also decides whether it fits in or collides with
// a built-in.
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
    // The providers are passed on by address, so these objects must outlive the calls to assemble.
    const OneProvider opening("limp"), blind("sb_fold_vs_open");
    catalogue::Providers providers;
    // Blind is set before opening on purpose: the order in the result must come from assemble and
    // not from these assignments. Providers left unset add nothing.
    providers.blind = &blind;
    providers.opening = &opening;
    // The prefix makes a rewritten column easy to recognise. The blind column is expected without
    // it further down.
    providers.source_event_expression = [](const std::string& sql) { return "rewritten " + sql; };
    const auto assembled = catalogue::assemble(providers);
    // 91 identifiers without providers and one from each of the two set here.
    ASSERT_EQ(assembled.order.size(), 93u);
    EXPECT_EQ(assembled.order[91], "limp");
    EXPECT_EQ(assembled.order[92], "sb_fold_vs_open");
    EXPECT_EQ(assembled.revision_order[91].first, "limp");
    // Later revisions stand after all first ones in revision_order, so hybrid_three_bet is last
    // although limp and sb_fold_vs_open were appended to the identifiers.
    EXPECT_EQ(assembled.revision_order.back().first, "hybrid_three_bet");
    // The engine's 24 columns and one from each provider, which puts limp at 24 and the blind
    // column at 25.
    EXPECT_EQ(assembled.derived_columns.size(), 26u);
    EXPECT_EQ(assembled.derived_columns[24].first, "limp");
    EXPECT_EQ(assembled.participant_numbers.size(), 45u);
    EXPECT_EQ(assembled.opening_fields, std::set<std::string>{"limp"});
    EXPECT_EQ(assembled.contextual_stat_fields, (std::set<std::string>{"limp", "sb_fold_vs_open"}));
    EXPECT_EQ(assembled.derived_columns[25].second, "p.seat AS \"sb_fold_vs_open\"");  // not a draw-outcome column

    const OneProvider clash("vpip");
    // A third provider brings an id that the catalogue already has. Assembly must refuse it and
    // name the id instead of letting one definition replace the other.
    providers.draw_line = &clash;
    EXPECT_EQ(error_text([&] { catalogue::assemble(providers); }), "built-in registered twice: vpip");
}

TEST(BuiltinCatalogue, ResolutionAndListingThroughTheEngine) {
    qm::core::Connection db(":memory:");
    qm::analytics::Analytics engine(db);
    // Without a version the engine answers with revision 1, although definitions() lists the same
    // id at its newest revision, 3. Code that needs a certain revision has to pass the number.
    EXPECT_EQ(engine.definition("three_bet")["version"], 1);
    EXPECT_EQ(engine.definition("three_bet", 2)["name"], "Pre-draw 3-bet");
    EXPECT_EQ(error_text([&] { engine.definition("three_bet", 4); }), "Unknown statistic version");
    EXPECT_EQ(error_text([&] { engine.definition("sb_fold_vs_open", 2); }), "Unknown statistic version");
    EXPECT_EQ(engine.definition_history("sb_fold_vs_open").size(), 1u);
    EXPECT_EQ(engine.definition("bb_fold_vs_open")["families"], json::array({"draw", "draw_community"}));
    EXPECT_EQ(engine.definition("limp")["families"], json::array({"draw"}));
    EXPECT_EQ(engine.definition_history("three_bet").size(), 3u);
    const auto listed = engine.definitions();
    // One row per identifier, not per revision, hence 196 and not 201.
    ASSERT_EQ(listed.size(), 196u);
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
using qm::testing::hybrid_twin;

const std::vector<qm::testing::SeatSpec> FOUR = {{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}};

// Seats from the button: Ann BTN, Bob SB, Cy BB, Dee CO; Dee acts first.
json limped_then_raised() {
    // The amounts are chips added by the event, not totals. Dee's later raise of 8 on top of his 2
    // makes 10, and Ann, already in for 6, calls with 4.
    return qm::testing::draw_hand(FOUR,
                                  {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Dee", 2),
                                   ev("raise", "Ann", 6), ev("fold", "Bob"), ev("call", "Cy", 4),
                                   ev("raise", "Dee", 8), ev("call", "Ann", 4), ev("fold", "Cy"),
                                   ev("collect", "Ann", 29)},
                                  "501");
}

json stolen_and_reraised() {
    // Bob has posted 1, so his raise of 11 brings him to 12. With Ann's 4 and Cy's 2 the pot is
    // 18, which Bob collects.
    return qm::testing::draw_hand(FOUR,
                                  {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("fold", "Dee"), ev("raise", "Ann", 4),
                                   ev("raise", "Bob", 11), ev("fold", "Cy"), ev("fold", "Ann"),
                                   ev("collect", "Bob", 18)},
                                  "502");
}

json stolen_and_called() {
    // Bob's call of 3 completes his posted 1 to Ann's 4. The pot is 4 + 4 + 2 = 10.
    return qm::testing::draw_hand(FOUR,
                                  {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("fold", "Dee"), ev("raise", "Ann", 4),
                                   ev("call", "Bob", 3), ev("fold", "Cy"), ev("collect", "Ann", 10)},
                                  "503");
}

// This order gives the numbers in the expected rows their meaning, so it must not change without
// them. An opportunity stands directly before its hit.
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

// The prefix selects the clock: empty for the plain fields, hybrid_ for their twins.
Flags flags(qm::core::Connection& db, int64_t row, const std::string& prefix,
            const std::vector<std::string>& fields) {
    return qm::testing::derived_flags(db, row, prefix, fields);
}

}  // namespace

TEST(DerivedColumns, LegacyAndHybridFlagsPerPlayerAsWorkedByHand) {
    qm::testing::StoredHands hands;
    // In the second hand Ann's row 1,1 0,0 1,1 1,1 0,0 reads: she opens, has no 3-bet chance,
    // folds to a 3-bet, steals, and faces no steal. Dee's 1,0 under rfi and steal is a chance
    // passed up by folding.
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
    // Flags of the wrong clock must be zero for all four players, not null or missing.
    const Flags zero = {{"Ann", std::vector<int64_t>(10, 0)},
                        {"Bob", std::vector<int64_t>(10, 0)},
                        {"Cy", std::vector<int64_t>(10, 0)},
                        {"Dee", std::vector<int64_t>(10, 0)}};
    // Cy shows how earlier actions decide the chances. After Bob's 3-bet in the second hand he has
    // none. After Bob's call in the third he faces a single raise, so he has a 3-bet chance but
    // still no chance to fold to the steal.
    for (const auto& [hand, expected] : cases) {
        const int64_t draw = hands.add(hand);
        // The same actions are stored again as a community game, so one table of expectations
        // serves both clocks.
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
    // The columns are vpip and pfr, opportunity before hit. Bob posts and folds, so a blind does
    // not count as vpip. Cy calls without raising and gets 1,1 1,0. Dee limps first, yet his later
    // raise still gives him pfr.
    const Flags expected = {{"Ann", {1, 1, 1, 1}}, {"Bob", {1, 0, 1, 0}}, {"Cy", {1, 1, 1, 0}}, {"Dee", {1, 1, 1, 1}}};
    EXPECT_EQ(flags(hands.db, row, "hybrid_", {"vpip_opportunity", "vpip", "pfr_opportunity", "pfr"}), expected);
}

TEST(DerivedColumns, PotPercentagesPerDecision) {
    qm::testing::StoredHands hands;
    const auto phase = qm::testing::phase;
    // The pot before each decision is 3 after the blinds, 4 after Ann's call, 6 after her bet and
    // 10 after Bob's raise. Bob's raise puts in 4, of which 2 call and 2 are the raise.
    const int64_t row = hands.add(qm::testing::draw_hand(
        {{"Ann", 1}, {"Bob", 2}},
        {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("call", "Ann", 1), ev("check", "Bob"), phase(1),
         ev("bet", "Ann", 2), ev("raise", "Bob", 4), ev("fold", "Ann"), ev("collect", "Bob", 10)},
        "601"));
    // Without blinds the pot is 0 at the bet, so there is nothing to take a percentage of. After
    // the bet it is 2, and the 2 that Bob has to call are 100 percent.
    const int64_t empty_pot = hands.add(qm::testing::draw_hand(
        {{"Ann", 1}, {"Bob", 2}}, {phase(1), ev("bet", "Ann", 2), ev("fold", "Bob"), ev("collect", "Ann", 2)}, "602"));

    std::string select = "SELECT d.kind";
    const auto& columns = catalogue::registries().decision_derived_columns;
    // The expressions have no alias, so they are read back by position: kind is column 0 and the
    // percentages are 1 to 3. The table must be named d because the expressions refer to it by
    // that name.
    for (std::size_t i = 0; i < 3; ++i) select += ", " + columns[i].second;  // the three pot percentages
    const auto percentages = [&](int64_t hand) {
        // The order by event_index lets the rows be compared as a list in the order of play. The
        // posts are not decisions and give no row.
        auto statement = hands.db.prepare(select + " FROM decision_facts d WHERE d.hand_row_id = ?1 ORDER BY d.event_index");
        statement.bind(1, hand);
        json rows = json::array();
        while (statement.step()) {
            json row = json::array({statement.column_text(0)});
            for (int i = 1; i <= 3; ++i) {
                const auto value = statement.column_value(i);
                // A value that is not a double becomes null, so a percentage computed as an
                // integer would show up as a missing one.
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
    // The doubles are compared exactly, without a tolerance, so the SQL must give the same result
    // as 100.0 / 3.0 does here.
    EXPECT_EQ(percentages(row), expected);
    // An empty pot gives no percentages.
    EXPECT_EQ(percentages(empty_pot),
              json::array({json::array({"bet", nullptr, nullptr, nullptr}),
                           json::array({"fold", nullptr, 100.0, nullptr})}));
}

TEST(DerivedColumns, PlansSearchDecisionsThroughIndexesOnly) {
    qm::testing::StoredHands hands;
    hands.db.exec("BEGIN");
    // SQLite resolves table names when it prepares a statement, even one that only explains a
    // plan, so the side tables that the columns read must exist first.
    qm::draw_continuation::install_schema(hands.db);
    qm::raise_opportunities::install_schema(hands.db);
    qm::testing::install_funding_tables(hands.db);
    qm::stat_research_projection::install_schema(hands.db);
    hands.db.exec("COMMIT");
    std::vector<std::string> queries;
    // Draw-line and draw-outcome columns read the statement's source events.
    const std::string events =
        "WITH statistic_source_events AS MATERIALIZED (SELECT 1 AS hand_row_id, 0 AS event_index, 'Ann' AS actor, "
        "'fold' AS kind, 1 AS automatic) ";
    // The alias has to go, because AS is not valid inside SUM(). The outer table is named p, as
    // the column texts require.
    for (const auto& [field, sql] : catalogue::registries().derived_columns) {
        queries.push_back(events + "SELECT SUM(" + catalogue::column_expression(sql) +
                          ") FROM participant_facts p WHERE p.player = ?1");
    }
    // Decision columns may refer to the decision as d and to the participant as e, so the query
    // supplies both names.
    for (const auto& [field, sql] : catalogue::registries().decision_derived_columns) {
        queries.push_back(events + "SELECT SUM(" + sql +
                          ") FROM participant_facts p JOIN participant_facts e ON e.hand_row_id = p.hand_row_id AND "
                          "e.player = p.player JOIN decision_facts d ON d.player = p.player AND "
                          "d.hand_row_id = p.hand_row_id WHERE p.player = ?1");
    }
    for (const auto& query : queries) {
        // The parameter stays unbound: the plan is only described and the query itself does not
        // run.
        auto plan = hands.db.prepare("EXPLAIN QUERY PLAN " + query);
        // Column 3 of EXPLAIN QUERY PLAN holds the readable description. The line break added to
        // each step lets the search below recognise the end of an alias.
        std::string steps;
        while (plan.step()) steps += plan.column_text(3) + "\n";
        for (const char* alias : {"d", "f", "v", "o", "c", "v3_choice", "v3_choice_open", "v3_choice_aggression",
                                  "v3_choice_earlier", "v3_choice_acted", "v3_choice_part", "v3_choice_depth"}) {
            // An alias is followed by a line end or by a space, as in "SCAN d" or "SCAN d USING".
            // Testing both finds d without matching a longer name such as dl1.
            for (const char* end : {"\n", " "}) {
                EXPECT_EQ(steps.find(std::string("SCAN ") + alias + end), std::string::npos) << query << "\n" << steps;
            }
        }
        // Catches a scan of the table without an alias. The pattern below leaves out outcome_fold,
        // which reads the statement's own event relation instead of a fact table.
        EXPECT_EQ(steps.find("SCAN decision_facts"), std::string::npos) << steps;
        // Nor the fact rows that the draw-line and draw-outcome tests nest.
        EXPECT_FALSE(std::regex_search(steps, std::regex("SCAN (dl[0-9]+|outcome_(?!fold)[a-z]+)\\b"))) << steps;
    }
}

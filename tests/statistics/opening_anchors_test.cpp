// Opening anchors: contract versions and the context record, the proof
// states of both contracts over a hand-written choice stream, and the
// storage check.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::error_text;
using testing::ev;
namespace core_anchors = core_opening_anchors;
namespace legacy = legacy_opening_anchors;

TEST(OpeningAnchors, ContractVersionsNeedTheExactIntegerOne) {
    struct Case {
        // Both are json rather than string and integer, so that cases can pass values of the wrong
        // type.
        json ident, version;
        int64_t expected;
    };
    // At version 1 the core ids give contract 2 and the legacy ids contract 3; everything else
    // falls back to 1. The type has to be checked as well as the value, since nlohmann compares 1
    // and 1.0 as equal. The last case shows that an id that is no string falls back instead of
    // throwing.
    const std::vector<Case> cases = {
        {"vpip", 1, 2},   {"hybrid_pfr", 1, 2}, {"steal", 1, 3},   {"fold_three_bet", 1, 3}, {"vpip", 2, 1},
        {"vpip", true, 1}, {"vpip", 1.0, 1},    {"vpip", "1", 1},  {"rfi", 1, 1},            {7, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core_anchors::contract_version(c.ident, c.version), c.expected) << c.ident << " " << c.version;
    }
}

// A built-in definition as the catalogue would hand it over. The version is json so that a boolean
// can stand in its place.
json builtin(const std::string& id, json version = 1) {
    return {{"id", id}, {"source", "participant"}, {"builtin", true}, {"version", std::move(version)}};
}

// A custom statistic that borrows a built-in's anchor. Its own id says nothing about the base, so
// the base can be found only through decision_context.
json pinned(const std::string& base, int64_t contract) {
    json definition = {{"id", "my_context"}, {"source", "participant"}, {"builtin", false}, {"version", 1}};
    definition["decision_context"] = {
        {"anchor", {{"base_id", base}, {"base_version", 1}, {"contract_version", contract}}}};
    return definition;
}

// The expected context record. The schema version and the round are the same in all expectations;
// what varies is the kind, the clock, the basis of the hit and the label.
json context(const char* kind, const char* clock, const char* basis, const std::string& label) {
    return {{"schema_version", 1}, {"kind", kind}, {"clock", clock}, {"round", 0}, {"hit_basis", basis},
            {"label", label}};
}

TEST(OpeningAnchors, MetadataNamesTheContextOfAnchoredBuiltins) {
    const json core_phase =
        context("first_opening_decision", "phase", "whole_opening_round", core_anchors::LABEL);
    const json core_round =
        context("first_opening_decision", "betting_round", "whole_opening_round", core_anchors::LABEL);
    // Same id and version as the built-in, but flagged as custom: the id alone must not earn a
    // context.
    json custom_pfr = builtin("pfr");
    custom_pfr["builtin"] = false;
    json decision_vpip = builtin("vpip");
    decision_vpip["source"] = "decision";
    struct Case {
        const char* what;
        json definition;
        json expected;
    };
    // A null expectation means that no context is given. Contract 2 belongs to the core ids and
    // contract 3 to the legacy ones, so "vpip" pinned at 3 matches neither side, while "pfr" at 2
    // and "steal" at 3 each match one.
    const std::vector<Case> cases = {
        {"core built-in", builtin("vpip"), core_phase},
        {"hybrid ids count by betting round", builtin("hybrid_pfr"), core_round},
        {"legacy built-in", builtin("fold_steal"),
         context("legacy_opening_opportunity", "phase", "whole_player_hand",
                 "Context: first blind response to a first-in late-position raise")},
        {"a later version", builtin("vpip", 2), nullptr},
        {"a boolean version", builtin("vpip", true), nullptr},
        {"a custom body with a built-in id", custom_pfr, nullptr},
        {"a decision statistic", decision_vpip, nullptr},
        {"not anchored", builtin("limp"), nullptr},
        {"pinned at contract 2", pinned("pfr", 2), core_phase},
        {"pinned at contract 3", pinned("steal", 3),
         context("legacy_opening_opportunity", "phase", "whole_player_hand",
                 "Context: first eligible late-position opening choice")},
        {"a core id pinned at contract 3 has neither base", pinned("vpip", 3), nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(core_anchors::metadata(c.definition), c.expected) << c.what;
    // Both lookups have to decline the mismatched pin; if one accepted it, the definition would be
    // treated as anchored after all.
    EXPECT_EQ(core_anchors::base_id(pinned("vpip", 3)), std::nullopt);
    EXPECT_EQ(legacy::base_id(pinned("vpip", 3)), std::nullopt);
    EXPECT_EQ(legacy::base_id(builtin("fold_three_bet")), "fold_three_bet");

    json packet = {{"definition", builtin("vpip")}, {"value", 50.0}};
    // Without a second argument, the definition inside the packet decides.
    EXPECT_EQ(core_anchors::attach(packet)["opportunity_context"], core_phase);
    const json steal = builtin("steal");
    // A definition passed explicitly wins over the packet's own: the packet says "vpip", yet the
    // context is that of "steal".
    EXPECT_EQ(core_anchors::attach(packet, &steal)["opportunity_context"]["kind"], "legacy_opening_opportunity");
    json plain = {{"definition", builtin("limp")}, {"value", 50.0}};
    // A packet with no anchor comes back unchanged, without even a null opportunity_context key.
    EXPECT_EQ(core_anchors::attach(plain), (json{{"definition", builtin("limp")}, {"value", 50.0}}));
}

// A choice stream copied from the stored decisions, with a known proof at
// the hand's digest.
struct StreamDatabase : testing::StoredHands {
    // The tables are made by hand so that cases can damage single rows. The key on hand and event
    // index allows one choice per index in a hand.
    StreamDatabase() {
        db.exec(
            "CREATE TABLE line_prefix_hands(hand_row_id INTEGER PRIMARY KEY,source_digest TEXT NOT NULL,"
            "format_version INTEGER NOT NULL,research_format INTEGER NOT NULL,state TEXT NOT NULL,reason TEXT,"
            "decision_count INTEGER NOT NULL);"
            "CREATE TABLE line_prefix_events(hand_row_id INTEGER NOT NULL,player TEXT NOT NULL,event_index INTEGER "
            "NOT NULL,kind TEXT NOT NULL,phase INTEGER,betting_round INTEGER,draw_round INTEGER,source_order INTEGER,"
            "amount INTEGER NOT NULL,pot_before INTEGER NOT NULL,stack_before INTEGER NOT NULL,facing_bet INTEGER NOT "
            "NULL,draw_count INTEGER,position TEXT NOT NULL,PRIMARY KEY(hand_row_id,event_index))");
    }

    int64_t streamed(const json& hand) {
        // The hand goes in first, because both inserts below copy from the rows that storing it
        // produced.
        const int64_t row = add(hand);
        const std::string id = std::to_string(row);
        // The proof takes the hand's own digest and the real number of decisions, so it counts as
        // current until a case changes one of the rows.
        db.exec("INSERT INTO line_prefix_hands SELECT id,digest,1,3,'known',NULL,(SELECT COUNT(*) FROM "
                "decision_facts WHERE hand_row_id=id) FROM hands WHERE id=" + id);
        // Copied column by column from the stored decisions, so stream and decisions agree at the
        // start and any difference comes from a case's damage.
        db.exec("INSERT INTO line_prefix_events SELECT hand_row_id,player,event_index,kind,phase,betting_round,"
                "draw_round,source_order,amount,pot_before,stack_before,facing_bet,draw_count,position FROM "
                "decision_facts WHERE hand_row_id=" + id);
        return row;
    }

    // (state, event index) of the core anchor of `player`.
    std::pair<std::string, std::optional<int64_t>> core_state(const std::string& ident, const std::string& player) {
        // The LEFT JOIN keeps the player's row when no decision matches, so a state is still read
        // and the index is null. The aliases s, h and d are the ones the SQL builders assume by
        // default. The query filters by player and not by hand, so the database should hold a
        // single hand.
        auto select = db.prepare(std::string("SELECT ") + core_anchors::state_sql() + ",d.event_index FROM participant_facts s JOIN "
                                 "hands h ON h.id=s.hand_row_id LEFT JOIN decision_facts d ON "
                                 "d.hand_row_id=s.hand_row_id AND d.player=s.player AND d.event_index=" +
                                 core_anchors::index_sql(ident) + core_anchors::joins() + " WHERE s.player=?1");
        select.bind(1, player);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(select.step());
        return {select.column_text(0), select.column_optional_int64(1)};
    }

    // The event is the anchor's candidate, or the decision at `at`.
    std::pair<std::string, std::optional<int64_t>> legacy_state(const std::string& ident, const std::string& player,
                                                                std::optional<int64_t> at = std::nullopt) {
        // With `at`, the join goes to that decision directly, which lets a test ask for the state
        // of an event the anchor itself did not pick.
        const std::string event = at ? std::to_string(*at) : legacy::index_sql(ident, "a");
        // The second column is the anchor's own candidate even when `at` is given, so callers that
        // pass `at` should look only at the state.
        auto select = db.prepare(std::string("SELECT ") + legacy::state_sql(ident) + "," + legacy::index_sql(ident, "a") +
                                 " FROM participant_facts a JOIN hands h ON h.id=a.hand_row_id LEFT JOIN "
                                 "decision_facts d ON d.hand_row_id=a.hand_row_id AND d.event_index=" + event +
                                 legacy::joins() + " WHERE a.player=?1");
        select.bind(1, player);
        EXPECT_TRUE(select.step());
        return {select.column_text(0), select.column_optional_int64(1)};
    }
};

// Seats from the button: Ann BTN, Bob SB, Cy BB, Dee CO. Dee opens, Ann
// 3-bets, the blinds fold and Dee faces the 3-bet.
json three_bet_hand(std::initializer_list<json> answer) {
    // Event indices count the posts: Bob 0, Cy 1, Dee's raise 2, Ann's raise 3, the folds 4 and 5.
    // The first event of `answer` is therefore 6, which is where the expected indices 2 and 6
    // below come from.
    json events = json::array({ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Dee", 4), ev("raise", "Ann", 6),
                               ev("fold", "Bob"), ev("fold", "Cy")});
    for (const json& event : answer) events.push_back(event);
    return testing::draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}}, events);
}

using State = std::pair<std::string, std::optional<int64_t>>;

TEST(OpeningAnchors, ProofStatesOfBothContracts) {
    struct Case {
        const char* what;
        // SQL run after the hand and its stream are stored, so that it breaks an otherwise current
        // proof.
        std::string damage;
        State core_dee;      // vpip
        State legacy_dee;    // fold_three_bet
    };
    // The indices stay 2 and 6 throughout, because they are found from the decisions and the
    // damage only touches the state. Event 4 is Bob's fold: the core anchor depends on Dee's own
    // choice at 2 and stays known, while the legacy one also needs the other choices to match. A
    // stale digest separates the contracts too: pending for the core, unavailable for the legacy
    // anchor.
    const std::vector<Case> cases = {
        {"a current proof", "", {"known", 2}, {"known", 6}},
        {"no proof", "DELETE FROM line_prefix_hands", {"pending", 2}, {"pending", 6}},
        {"a stale proof is no proof for the core, unavailable for the legacy anchor",
         "UPDATE line_prefix_hands SET source_digest='older'", {"pending", 2}, {"unavailable", 6}},
        {"an unavailable proof", "UPDATE line_prefix_hands SET state='unavailable'", {"unavailable", 2},
         {"unavailable", 6}},
        {"a choice that differs from its decision", "UPDATE line_prefix_events SET amount=5 WHERE event_index=2",
         {"unavailable", 2}, {"unavailable", 6}},
        {"a decision missing from the stream breaks only the legacy bag",
         "DELETE FROM line_prefix_events WHERE event_index=4", {"known", 2}, {"unavailable", 6}},
        {"a differing recorded aggression count",
         "UPDATE decision_facts SET prior_aggressor=1 WHERE event_index=4", {"known", 2}, {"unavailable", 6}},
        {"a rule set that is not the legacy one", "UPDATE hands SET ruleset_id='deuce_triple.club.v2'", {"known", 2},
         {"unavailable", 6}},
        {"a hybrid hand is never known for a legacy anchor", "UPDATE hands SET family='draw_community'",
         {"known", 2}, {"unavailable", 6}},
    };
    for (const Case& c : cases) {
        // Damage would carry over to the next case in a shared database, and the state queries
        // would find more than one hand.
        StreamDatabase base;
        base.streamed(three_bet_hand({ev("fold", "Dee")}));
        if (!c.damage.empty()) base.db.exec(c.damage);
        EXPECT_EQ(base.core_state("vpip", "Dee"), c.core_dee) << c.what;
        EXPECT_EQ(base.legacy_state("fold_three_bet", "Dee"), c.legacy_dee) << c.what;
    }

    // Two decisions satisfy the opportunity equation: no context, the same
    // scalar opportunity.
    StreamDatabase base;
    // Dee now answers at events 6 and 7, and both fit the opportunity, so there is no single
    // candidate and the index is null.
    const int64_t row = base.streamed(three_bet_hand({ev("call", "Dee", 1), ev("call", "Dee", 1)}));
    EXPECT_EQ(base.legacy_state("fold_three_bet", "Dee"), (State{"unavailable", std::nullopt}));
    // Pointing at event 6 by hand does not help: the state stays unavailable while the candidate
    // is ambiguous.
    EXPECT_EQ(base.legacy_state("fold_three_bet", "Dee", 6).first, "unavailable");
    const auto& columns = statistic_catalogue::registries().derived_columns;
    // Turned into a map to look the column's SQL up by field name.
    const std::map<std::string, std::string> by_field(columns.begin(), columns.end());
    // The player-level column still counts one opportunity, so losing the context does not change
    // the statistic.
    EXPECT_EQ(base.db.query_int64(std::string("SELECT ") + by_field.at("fold_three_bet_opportunity") +
                                  " FROM participant_facts p WHERE p.player='Dee' AND p.hand_row_id=" +
                                  std::to_string(row)),
              1);
    // The core anchor is the first opening decision, whatever the hit.
    EXPECT_EQ(base.core_state("pfr", "Cy"), (State{"known", 5}));
}

TEST(OpeningAnchors, WrongIdsAndAliasesAreRefused) {
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // The builders paste their arguments into SQL text, so ids and aliases outside the accepted
    // ones are refused with an error. Ids are checked against the right contract as well: "vpip"
    // is a core anchor and is refused by the legacy builder. Aliases with a digit or a capital,
    // "s1" and "Cd", fail, while "pa" and "dd" below pass.
    const std::vector<Case> cases = {
        {[] { core_anchors::index_sql("rfi"); }, "Choose an internal core opening anchor"},
        {[] { core_anchors::index_sql("vpip", "d"); }, "Choose an internal core opening anchor"},
        {[] { core_anchors::joins("h", "ctx"); }, "Use exact opening-context aliases"},
        {[] { legacy::joins("context_hand", "d"); }, "Use exact opening-context aliases"},
        {[] { core_anchors::state_sql("s"); }, "Use an internal opening decision alias"},
        {[] { legacy::candidate_sql("vpip"); }, "Choose an internal legacy opening anchor"},
        {[] { legacy::candidate_sql("steal", "s1"); }, "Choose an internal legacy opening anchor"},
        {[] { legacy::candidate_sql("steal", "s", "Cd"); }, "Choose an internal legacy opening anchor"},
        {[] { legacy::state_sql("steal", "h", "s", "d"); }, "Use exact legacy opening aliases"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(c.call), c.message);

    // The candidate is the opportunity column rebound in one pass.
    const std::string candidate = legacy::candidate_sql("steal", "pa", "dd");
    EXPECT_TRUE(candidate.starts_with("dd.hand_row_id=pa.hand_row_id AND dd.player=pa.player")) << candidate;
    // No reference to the old alias may remain, or the condition would read a table that the
    // caller's query does not join.
    EXPECT_EQ(candidate.find(" d."), std::string::npos);
    // The column's output name has to be gone, since a condition cannot contain AS.
    EXPECT_EQ(candidate.find("AS \""), std::string::npos);
}

TEST(OpeningAnchors, StorageNeedsTheCurrentFormatAndTheCertifiedStream) {
    const std::string NUMERIC =
        "Literal numeric contexts require the current database format and numeric context capability";
    testing::StoredHands hands;
    // Gives the refusal's text, or "(no error)" when the check passes, so each step below can be
    // compared with one string.
    const auto refused = [&] { return error_text([&] { legacy::assert_storage(hands.db); }); };
    EXPECT_EQ(refused(), NUMERIC);  // the numeric sizing fence runs first
    // Both installs run inside one transaction, so the schema appears as a whole.
    hands.db.exec("BEGIN");
    stat_research_projection::install_schema(hands.db);
    line_prefix_projection::install_schema(hands.db);
    hands.db.exec("COMMIT");
    EXPECT_EQ(refused(), NUMERIC);  // no schema version yet
    // The requirements are met one at a time, and the same refusal has to persist until the last
    // of them holds.
    hands.db.exec("INSERT OR REPLACE INTO meta(key,value) VALUES ('schema_version','" +
                  std::to_string(migrations::SCHEMA_VERSION) + "')");
    EXPECT_EQ(refused(), NUMERIC);  // no numeric context format
    hands.db.exec("INSERT OR REPLACE INTO meta(key,value) VALUES ('numeric_context_version','2')");
    // Schema version and numeric context format are both present now, and the check passes for the
    // first time.
    EXPECT_EQ(refused(), "(no error)");
    // An UPDATE changes only an existing row, so the refusal that follows also shows that
    // installing the schema had recorded this version.
    hands.db.exec("UPDATE meta SET value='2' WHERE key='prior_line_version'");
    // The numeric conditions still hold, so the refusal now comes from the later check, with the
    // text shared with the core anchors.
    EXPECT_EQ(refused(), core_anchors::STORAGE_REFUSED);
}

}  // namespace
}  // namespace qm

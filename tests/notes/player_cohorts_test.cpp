// Cohort discovery: admission in its documented order, membership from exact
// integer counts against inclusive bounds, the candidate cap applied before
// any evaluation, and hashes that identify the question and result but not
// the page.

#include "quill_mark/notes/player_cohorts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "notes/cohort_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"

namespace qm::testing::cohorts {
namespace {

using player_cohorts::PlayerCohorts;
using testing::error_text;

// The questions over the fixture's population.
struct Requests : Database {
    // The single-statistic form carries its version and counts as text, as a query string would.
    // Hash and epoch are read from this database, so an unchanged request passes the pin checks
    // and a test can break one thing at a time.
    json request(const std::string& id = "vpip", int64_t version = 1) {
        json out = population();
        out.update({{"statistic_id", id},
                    {"version", std::to_string(version)},
                    {"expected_definition_hash", definition_hash(id, version)},
                    {"min_opportunities", "1"},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store.database_epoch}});
        return out;
    }

    // Inside a condition the version and counts must be JSON integers; the same numbers as text
    // are refused, unlike in request().
    json condition(const std::string& id, int64_t version = 1, int64_t min_opportunities = 1) {
        return {{"statistic_id", id},
                {"version", version},
                {"expected_definition_hash", definition_hash(id, version)},
                {"min_opportunities", min_opportunities}};
    }

    // conditions may be an array or the text of one, since the tests pass both. The statistic and
    // its minimum belong to each condition; a statistic_id at the top level is refused as unknown.
    json multi(const json& conditions) {
        json out = population();
        out.update({{"conditions", conditions}, {"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}});
        return out;
    }

    // Each call builds a new PlayerCohorts, so two selections in a test share only the database.
    // The dataset "user" must agree with expected_dataset, or the answer is a 409.
    json select(const json& params) { return PlayerCohorts(db).select(params, "user"); }
};

// Ann opens both hands; Bob and Cy call the first; Bob and Dee fold to the
// second. Voluntary entry: Ann 2/2, Bob 1/2, Cy 1/1, Dee 0/1.
struct Small : Requests {
    // In basis points the rates are Ann 10000, Bob 5000, Cy 10000 and Dee 0, from six player-hands
    // in two hands. The bounds in the tests below are chosen around Bob's 5000, so another hand
    // here would shift their expected members.
    Small() {
        add(three_player_hand("c1"));
        add(folded("c2", "Ann", "Bob", "Dee"));
    }
};

// Keeps the order of the entries, so comparing the result checks the order of the accounts as well
// as their names.
std::vector<std::string> players_of(const json& entries) {
    std::vector<std::string> out;
    for (const json& entry : entries) out.push_back(entry["player"]);
    return out;
}

// The stack-depth evidence tables, empty: every hand's recorded 3-bet
// coverage is pending.
void install_stack_depth(core::Connection& db) {
    // Call this once per database: CREATE TABLE without IF NOT EXISTS fails when the table is
    // already there.
    db.exec(
        "CREATE TABLE stack_depth_hands(hand_row_id INTEGER PRIMARY KEY,source_digest TEXT NOT NULL,"
        "format_version INTEGER NOT NULL,research_format INTEGER NOT NULL,state TEXT NOT NULL,reason TEXT,"
        "decision_count INTEGER NOT NULL);"
        "CREATE TABLE stack_depth_decisions(hand_row_id INTEGER NOT NULL,player TEXT NOT NULL,"
        "event_index INTEGER NOT NULL,actor_state TEXT NOT NULL,effective_state TEXT NOT NULL,actor_stack "
        "INTEGER,effective_stack INTEGER,big_blind INTEGER,pot_before INTEGER,live_opponents INTEGER,reason "
        "TEXT,PRIMARY KEY(hand_row_id,player,event_index))");
}

// The expected texts start with the status: 400 for a question that is wrong in itself, 409 for a
// well-formed one whose pinned statistic, dataset or epoch no longer agrees with the database.
TEST(CohortAdmission, RefusesEachMalformedQuestion) {
    Small base;
    // Two revisions of one custom statistic.
    analytics::Analytics engine(base.db);
    const json body = {{"id", "my_vpip"},
                       {"name", "My VPIP"},
                       {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
                       {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}};
    engine.save_definition(body);
    // The second save names version 1 as the revision it builds on and yields version 2, which
    // gives the duplicate-statistic row two valid revisions to pin.
    json again = body;
    again["version"] = 1;
    engine.save_definition(again);

    struct Case {
        const char* what;
        json params;
        std::string expected;
    };
    // Starts from a valid request and applies the changes: null removes a field, anything else
    // sets it. A row can therefore not send a literal null through this helper.
    const auto with = [&](json changes) {
        json out = base.request();
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null()) {
                out.erase(key);
            } else {
                out[key] = value;
            }
        }
        return out;
    };
    // Must come after both saves, because condition() looks up the hash of each revision.
    json two_versions = base.multi(json::array({base.condition("my_vpip", 1), base.condition("my_vpip", 2)}));
    json text_count = base.condition("vpip");
    text_count["max_hits"] = "5";
    // Some rows also fix the order of the checks. The ratio statistic still carries the hash of
    // vpip, yet its kind is refused and not its hash. 30,001 spaces are no JSON either, but the
    // size is answered first. Five plain integers are no conditions, but their number is answered
    // first. The text with the key "a" twice shows that a repeated key is not strict JSON.
    const std::vector<Case> cases = {
        {"unknown keys, sorted", with({{"zeta", "1"}, {"alpha", "1"}}), "400 Unknown cohort fields: alpha, zeta"},
        {"a player", with({{"player", "Ann"}}),
         "400 Cohort discovery selects accounts; clear the single-player filter first"},
        {"an empty exact field", with({{"currency", ""}}),
         "400 Choose one exact room, game family, variant, ruleset, currency, source unit scale, betting structure "
         "and game context"},
        {"a missing exact field", with({{"game_kind", nullptr}}),
         "400 Choose one exact room, game family, variant, ruleset, currency, source unit scale, betting structure "
         "and game context"},
        {"another game's ruleset", with({{"ruleset_id", "legacy.badugi.v1"}}),
         "400 The cohort game/ruleset identity is unsupported or inconsistent"},
        {"another definition hash", with({{"expected_definition_hash", std::string(64, 'a')}}),
         "409 The pinned statistic body changed; reopen its exact revision"},
        {"a malformed definition hash", with({{"expected_definition_hash", "ABC"}}),
         "400 expected_definition_hash must be a lowercase SHA-256 digest"},
        {"inverted rate bounds", with({{"min_rate_bps", "6000"}, {"max_rate_bps", "5000"}}),
         "400 Cohort lower bounds must not exceed upper bounds"},
        {"inverted hit bounds", with({{"min_hits", "3"}, {"max_hits", "2"}}),
         "400 Cohort lower bounds must not exceed upper bounds"},
        {"a rate beyond 10000", with({{"max_rate_bps", "10001"}}),
         "400 max_rate_bps must be an integer between 0 and 10000"},
        {"another dataset", with({{"expected_dataset", "demo"}}),
         "409 The selected hand database changed; reopen the cohort question"},
        {"a malformed epoch", with({{"expected_database_epoch", "now"}}), "400 Cohorts require the selected database epoch"},
        {"a stale epoch", with({{"expected_database_epoch", std::string(32, '0')}}),
         "409 The hand database epoch changed; reopen cohort selection"},
        {"a situation", with({{"situation", "{}"}}),
         "400 Cohort discovery cannot reinterpret an actor-specific study. Choose a pinned conditional percentage "
         "statistic instead"},
        {"a ratio statistic", with({{"statistic_id", "aggression_factor_draw_all"}}),
         "400 Choose one ordinary percentage statistic. Ratios and formulas have different denominator/rate units"},
        {"conditions text of 30,001 characters", base.multi(std::string(30001, ' ')),
         "400 Cohort conditions are too large"},
        {"conditions text that is not strict JSON", base.multi("[{\"a\":1,\"a\":2}]"),
         "400 Conditions require a closed JSON array"},
        {"five conditions", base.multi(json::array({1, 2, 3, 4, 5})), "400 Choose one to four percentage conditions"},
        {"a condition without its minimum", base.multi(json::array({json{{"statistic_id", "vpip"}}})),
         "400 Each condition requires an exact statistic revision/hash and minimum opportunities, with only literal "
         "count/rate bounds"},
        {"\"5\" as text in a condition", base.multi(json::array({text_count})),
         "400 Condition counts, versions and basis-point bounds must be literal integers"},
        {"one statistic twice at two versions", two_versions,
         "400 Use each statistic once; combine its bounds instead of duplicate or conflicting revisions"},
        {"an observed-hand total", base.multi(json::array({base.condition("observed_hands")})),
         "400 Observed hand totals are not percentage cohort conditions"},
        {"unknown multi-condition keys", [&] {
             // Built in place because the stray field goes on an otherwise valid multi-condition
             // question.
             json out = base.multi(json::array({base.condition("vpip")}));
             out["statistic_id"] = "vpip";
             return out;
         }(),
         "400 Unknown multi-condition cohort fields: statistic_id"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { base.select(c.params); }), c.expected) << c.what;
    }
    // An array has no fields to look up, so the type of the whole argument is refused with its own
    // message.
    EXPECT_EQ(outcome([&] { base.select(json::array()); }), "400 Cohort selection requires an object");
    // The refusals leave no savepoint open.
    EXPECT_FALSE(base.db.in_transaction());
}

TEST(CohortSelection, MembershipComesFromExactCountsWithInclusiveBounds) {
    Small base;
    json params = base.request();
    // At most 5000 lets in Bob, 1 of 2, and Dee, 0 of 1; Ann and Cy stand at 10000. The pooled
    // figure adds counts before dividing: 1 hit in 2 + 1 opportunities gives 33.33, where the mean
    // of the two rates, 50 and 0, would give 25. Its overlap is three player-hands less two hands,
    // so 1.
    params["max_rate_bps"] = "5000";
    const json preview = base.select(params);
    EXPECT_EQ(preview["state"], "ready");
    EXPECT_EQ(preview["kind"], "statistic_player_cohort");
    // Bob's 1 of 2 sits exactly on the upper bound.
    EXPECT_EQ(players_of(preview["candidates"]), (std::vector<std::string>{"Ann", "Bob", "Cy", "Dee"}));
    // Collected in candidate order, so each class lines up with the account at the same place in
    // the list above. Accounts that do not match stay in the list with their reason.
    std::vector<std::string> classes;
    for (const json& candidate : preview["candidates"]) classes.push_back(candidate["classification"]);
    EXPECT_EQ(classes, (std::vector<std::string>{"outside_bounds", "matched", "outside_bounds", "matched"}));
    // A member is a room and a player together; the name alone does not identify an account.
    EXPECT_EQ(preview["members"], json::array({{{"room", "PokerStars"}, {"player", "Bob"}},
                                               {{"room", "PokerStars"}, {"player", "Dee"}}}));
    EXPECT_EQ(preview["total"], 2);
    EXPECT_TRUE(preview["members_complete"]);
    // The class counts split the evaluated accounts without overlap: 2 matched and 2 outside the
    // bounds make the 4 candidates.
    EXPECT_EQ(preview["population"], (json{{"candidate_accounts", 4},
                                           {"player_hands", 6},
                                           {"unique_hands", 2},
                                           {"evaluated_accounts", 4},
                                           {"ready_accounts", 4},
                                           {"matched_accounts", 2},
                                           {"coverage_unknown_accounts", 0},
                                           {"no_opportunities_accounts", 0},
                                           {"below_minimum_accounts", 0},
                                           {"outside_bounds_accounts", 2}}));
    // Bob and Dee sat together in one hand: three player-hands, two hands.
    EXPECT_EQ(preview["pooled"], (json{{"hits", 1},
                                       {"opportunities", 3},
                                       {"value", 33.33},
                                       {"player_hands", 3},
                                       {"unique_hands", 2},
                                       {"overlap_player_hands", 1},
                                       {"denominator_unit", "player hands"}}));
    // The hash is rebuilt here from the preview's own question and members, so whoever holds a
    // preview can check its membership hash without asking the database again.
    EXPECT_EQ(preview["membership_hash"],
              hud_manifest::canonical_hash({{"question", player_cohorts::question(preview)}, {"members", preview["members"]}}));

    // The lower bound is inclusive too, and a bound one point past excludes.
    params.erase("max_rate_bps");
    params["min_rate_bps"] = "5000";
    EXPECT_EQ(players_of(base.select(params)["members"]), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
    // Bob's 5000 now falls one point short. The old upper bound of 5000 had to be erased first, or
    // 5001 would be refused as inverted bounds.
    params["min_rate_bps"] = "5001";
    EXPECT_EQ(players_of(base.select(params)["members"]), (std::vector<std::string>{"Ann", "Cy"}));
    // An empty maximum from a query means no upper hit bound.
    params["min_rate_bps"] = "0";
    // With the rate bound back at 0 only the hit bounds decide: Dee's 0 hits fall below 1 and the
    // other three stay.
    params["min_hits"] = "1";
    // Were the empty text read as 0, it would lie below min_hits and the request would be refused
    // as inverted.
    params["max_hits"] = "";
    EXPECT_EQ(players_of(base.select(params)["members"]), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
}

TEST(CohortSelection, NoMatchIsReadyWithAnEmptyMembershipAndNullPooledValue) {
    Small base;
    json params = base.request();
    // Nobody has more than 2 opportunities, so all four accounts fall below the minimum.
    params["min_opportunities"] = "100";
    const json preview = base.select(params);
    EXPECT_EQ(preview["state"], "ready");
    // An empty array says the question was answered and nobody matched; past the candidate cap
    // members is null instead.
    EXPECT_EQ(preview["members"], json::array());
    EXPECT_TRUE(preview["members_complete"]);
    EXPECT_EQ(preview["population"]["below_minimum_accounts"], 4);
    EXPECT_EQ(preview["membership_hash"],
              hud_manifest::canonical_hash({{"question", player_cohorts::question(preview)}, {"members", json::array()}}));
    EXPECT_EQ(preview["pooled"]["hits"], 0);
    EXPECT_EQ(preview["pooled"]["opportunities"], 0);
    // With 0 opportunities there is no rate to show, and a 0 would read as a real percentage.
    EXPECT_TRUE(preview["pooled"]["value"].is_null());
    EXPECT_EQ(preview["pooled"]["unique_hands"], 0);
}

TEST(CohortSelection, PagingKeepsBothHashesAndABoundChangesBoth) {
    Small base;
    json params = base.request();
    const json first = base.select(params);
    // Without rate bounds all four accounts match, in the order Ann, Bob, Cy, Dee. Skipping one
    // and taking one leaves Bob, while both hashes still cover the whole answer.
    params["limit"] = "1";
    params["offset"] = "1";
    const json paged = base.select(params);
    EXPECT_EQ(players_of(paged["players"]), std::vector<std::string>{"Bob"});
    EXPECT_EQ(paged["preview_hash"], first["preview_hash"]);
    EXPECT_EQ(paged["membership_hash"], first["membership_hash"]);
    // 9999 shuts out Ann and Cy at 10000, so both the question and its members differ from the
    // first preview.
    params["max_rate_bps"] = "9999";
    const json bounded = base.select(params);
    EXPECT_NE(bounded["preview_hash"], first["preview_hash"]);
    EXPECT_NE(bounded["membership_hash"], first["membership_hash"]);

    // A client holding the first preview is told when the answer moved.
    params["expected_preview_hash"] = first["preview_hash"];
    // The hash sent is that of the unbounded question while the bound is still 9999, so the
    // recomputed preview cannot agree with it.
    EXPECT_EQ(outcome([&] { base.select(params); }),
              "409 The cohort preview changed. Review its current members before freezing the group");
    // 10000 written out gives the same hash as no upper bound at all. The hash is therefore taken
    // over the bounds as understood, not over the fields as sent, and limit and offset, still set,
    // do not enter it.
    params["max_rate_bps"] = "10000";
    EXPECT_EQ(base.select(params)["preview_hash"], first["preview_hash"]);
}

TEST(CohortSelection, ZeroOpportunitiesAndUnknownCoverageAreClassifiedFirst) {
    Small base;
    // The hero (Ann in both hands) has no opportunity of this statistic.
    analytics::Analytics(base.db).save_definition(
        {{"id", "villain_vpip"},
         {"name", "Villain VPIP"},
         {"opportunity", {{"field", "hero"}, {"op", "eq"}, {"value", 0}}},
         {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}});
    json params = base.request("villain_vpip");
    // Ann's 0 opportunities are also below 5, so her class shows that the missing opportunity is
    // decided before the minimum. Bob has 2 and is simply below it.
    params["min_opportunities"] = "5";
    const json preview = base.select(params);
    EXPECT_EQ(preview["candidates"][0]["classification"], "no_opportunities");
    EXPECT_EQ(preview["candidates"][1]["classification"], "below_minimum");

    // The stack-depth evidence of this 3-bet revision is installed but not
    // projected yet: every hand is pending.
    install_stack_depth(base.db);
    // Ann only opened: her coverage is ready and she has no opportunity.
    const json pending = base.select(base.request("three_bet", 3));
    // Coverage is judged for each account and not for the statistic as a whole: Ann is ready while
    // the others are still waiting.
    EXPECT_EQ(pending["candidates"][0]["classification"], "no_opportunities");
    EXPECT_EQ(pending["candidates"][0]["coverage"]["state"], "ready");
    // Starts at 1 because Ann, the first candidate, was checked above.
    for (std::size_t i = 1; i < 4; ++i) {
        const json& candidate = pending["candidates"][i];
        EXPECT_EQ(candidate["classification"], "coverage_unknown") << candidate.dump();
        EXPECT_EQ(candidate["coverage"]["state"], "calculating") << candidate.dump();
        // While hands are pending the rate stays null, so a partial count is not shown as an
        // answer.
        EXPECT_TRUE(candidate["value"].is_null()) << candidate.dump();
    }
    EXPECT_EQ(pending["population"]["ready_accounts"], 1);
    // An array and not null: no account qualifies yet, but the population was within the cap and
    // was evaluated.
    EXPECT_EQ(pending["members"], json::array());

    // Below the minimum on one condition, unknown on another: unknown wins;
    // Ann's missing opportunity wins over her minimum.
    const json both = base.select(base.multi(
        json::array({base.condition("vpip", 1, 100), base.condition("three_bet", 3)}).dump()));
    // Questions with a conditions list answer in schema 2. The list was sent here as JSON text,
    // which is accepted like the array itself.
    EXPECT_EQ(both["schema_version"], 2);
    std::vector<std::string> classes;
    // The first condition asks for 100 opportunities, which no account has, so each overall class
    // below is set by the second condition.
    for (const json& candidate : both["candidates"]) {
        EXPECT_EQ(candidate["conditions"][0]["classification"], "below_minimum");
        classes.push_back(candidate["classification"]);
    }
    EXPECT_EQ(classes, (std::vector<std::string>{"no_opportunities", "coverage_unknown", "coverage_unknown",
                                                 "coverage_unknown"}));
    // Each condition has its own split of the four accounts: 4 below the minimum for the first, 3
    // unknown and 1 without opportunity for the second.
    EXPECT_EQ(both["condition_partitions"][0]["below_minimum_accounts"], 4);
    EXPECT_EQ(both["condition_partitions"][1]["coverage_unknown_accounts"], 3);
    EXPECT_EQ(both["condition_partitions"][1]["no_opportunities_accounts"], 1);
    EXPECT_EQ(both["pooled"].size(), 2u);
    // Statistics are keyed by id and version, and the pooled list follows the order of the
    // conditions.
    EXPECT_EQ(both["pooled"][1]["key"], "three_bet@3");
    EXPECT_EQ(both["conditions"][0]["key"], "vpip@1");
    // The limit reported to the client is the one that refuses a list of five conditions.
    EXPECT_EQ(both["limits"]["max_conditions"], 4);
}

// The engine's answers are checked, never repaired: a record that does not
// reconcile fails the whole preview.
TEST(CohortEngineChecks, AnswersThatDoNotReconcileAreRefused) {
    // The caller supplies the reader for counts. This one refuses anything but a non-negative
    // integer and puts the label in its message, so a row can tell which member was read. The type
    // is tested first because get on a text would throw an error of its own.
    const auto count = [](const json& value, const std::string& label) -> int64_t {
        if (!value.is_number_integer() || value.get<int64_t>() < 0) throw core::AnalyticsError(label + " is not safe");
        return value.get<int64_t>();
    };
    // The three texts differ so that the expected outcome shows which check refused the record:
    // its shape, its sum or its state.
    const player_cohorts::EngineRefusals refusals{"malformed", "counts", "state", count};
    const auto coverage = [](json state, json total, json known, json pending, json unavailable) {
        return json{{"version", 1},
                    {"state", std::move(state)},
                    {"total_player_hands", std::move(total)},
                    {"known_player_hands", std::move(known)},
                    {"pending_player_hands", std::move(pending)},
                    {"unavailable_player_hands", std::move(unavailable)}};
    };
    // Right in all but its version, so only the version can cause the refusal.
    json unversioned = coverage("ready", 1, 1, 0, 0);
    unversioned["version"] = 2;
    struct Case {
        json record;
        std::string expected;
    };
    // The three parts must add up to the total, and the state must follow from them. Ready with 2
    // of 3 known fails the sum; ready with 2 known and 1 pending adds up but contradicts the
    // state. One unavailable hand makes the record unavailable even with another pending, so
    // calculating is refused for 1, 1 and 1. In the last row -1 + 2 + 0 does equal 1, and only the
    // count reader catches the negative.
    const std::vector<Case> cases = {
        {coverage("ready", 3, 3, 0, 0), "(no error)"},
        {coverage("calculating", 3, 2, 1, 0), "(no error)"},
        {coverage("unavailable", 3, 1, 1, 1), "(no error)"},
        {json::array(), "malformed"},
        {unversioned, "malformed"},
        {coverage("stale", 1, 1, 0, 0), "malformed"},
        {coverage("ready", 3, 2, 0, 0), "counts"},
        {coverage("ready", 3, 2, 1, 0), "state"},
        {coverage("calculating", 3, 1, 1, 1), "state"},
        {coverage("ready", 1, -1, 2, 0), "Coverage known_player_hands is not safe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text([&] { player_cohorts::verified_coverage(c.record, refusals); }), c.expected) << c.record.dump();
    }
    // A null coverage is let through as null and not refused as malformed.
    EXPECT_TRUE(player_cohorts::verified_coverage(nullptr, refusals).is_null());

    // The displayed value must stay within 0.0051 of the raw fraction.
    struct Value {
        json value;
        int64_t hits, opportunities;
        bool accepted;
    };
    // For 1 of 3 the exact value is 33.3333: 33.33 is off by about 0.0033 and passes, 33.3 is off
    // by 0.0333 and fails. 1 of 800 is 0.125, so the shown 0.12 is off by 0.005, just inside the
    // tolerance. A number over 0 opportunities is refused, as is a number sent as text, while null
    // claims nothing and passes.
    for (const Value& v : std::vector<Value>{{33.33, 1, 3, true},
                                             {33.3, 1, 3, false},
                                             {0.12, 1, 800, true},
                                             {100, 2, 2, true},
                                             {50.0, 0, 0, false},
                                             {"50", 1, 2, false},
                                             {nullptr, 1, 2, true}}) {
        EXPECT_EQ(error_text([&] { player_cohorts::verify_value(v.value, v.hits, v.opportunities, "off"); }),
                  v.accepted ? "(no error)" : "off")
            << v.value.dump() << " " << v.hits << "/" << v.opportunities;
    }
}

// Seven accounts over 36 hands at two tables on two days, seated unevenly
// (a fixed pseudo-random draw weighted toward Ann), so that filters and
// bounds cut the population unevenly.
struct Mixed : Requests {
    // Ann fills 3 of the 11 places in the pool, Bob and Cy 2 each and the other four 1 each, which
    // gives the accounts unequal numbers of hands.
    Mixed() {
        const std::vector<std::string> pool = {"Ann", "Ann", "Ann", "Bob", "Bob", "Cy", "Cy",
                                               "Dee", "Eve", "Fay", "Gus"};
        // The seed is fixed and the unsigned 32-bit arithmetic wraps in a defined way, so each run
        // and platform seats the same hands. Changing the seed or the order of the pool changes
        // the counts that the minimums at the end of the tests depend on.
        uint32_t state = 7;
        const auto next = [&]() -> const std::string& {
            state = state * 1103515245u + 12345u;
            // Takes the high bits, since the low bits of such a generator repeat after short
            // periods.
            return pool[(state >> 16) % pool.size()];
        };
        for (int i = 0; i < 36; ++i) {
            std::vector<std::string> seated;
            // Draws again until three different names are seated; the pool has seven, so this
            // ends.
            while (seated.size() < 3) {
                const std::string& name = next();
                if (std::find(seated.begin(), seated.end(), name) == seated.end()) seated.push_back(name);
            }
            const std::string id = "m" + std::to_string(i);
            // Every third hand is called and the rest are folded, 12 and 24 of the 36.
            json hand = i % 3 == 0 ? called(id, seated[0], seated[1], seated[2]) : folded(id, seated[0], seated[1], seated[2]);
            char timestamp[32];
            // The first 20 hands fall on day one and 16 on day two. The minute is the hand number,
            // so no two timestamps are equal.
            std::snprintf(timestamp, sizeof timestamp, "2024-05-0%dT12:%02d:00Z", i < 20 ? 1 : 2, i);
            hand["timestamp"] = timestamp;
            // Hands 3, 7, 11 and so on go to Beta, 9 in all, which leaves 27 at Alpha.
            hand["table_name"] = i % 4 == 3 ? "Beta" : "Alpha";
            add(hand);
        }
        // Decision rows: every action but a draw is an opportunity, a raise
        // a hit.
        analytics::Analytics(db).save_definition({{"id", "my_raises"},
                                                  {"name", "Raises"},
                                                  {"source", "decision"},
                                                  {"families", {"draw"}},
                                                  {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                                                  {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
        // Recorded 3-bets stay pending: their coverage is "calculating".
        install_stack_depth(db);
    }

    // Filters that cut the population unevenly, the last to nothing.
    static std::vector<json> filters() {
        // The empty object comes first so that the uncut population is compared too. The empty
        // result at the end takes the reads through a population with no accounts.
        return {json::object(),
                {{"table_name", "Alpha"}},
                {{"date_to", "2024-05-01T23:59:59+00:00"}},
                {{"min_hands", "12"}},
                {{"table_name", "Nowhere"}}};
    }
};

// The cohort reads its population, accounts, statistics and pooled hands in
// one pass. Each preview must carry what the separate reads answer: the
// population statement over `eligible`, evaluate_many_by_account over its
// inventory, and the distinct hands of the matched accounts' rows.
TEST(CohortSelection, OnePassAnswersAsTheSeparateReads) {
    Mixed base;
    // The three conditions use different kinds of bound: an upper rate, a lower rate and a minimum
    // of hits. Together with the pending 3-bet they reach several classes in one run.
    json bounded = base.condition("vpip", 1, 2);
    bounded["max_rate_bps"] = 4000;
    json raises = base.condition("my_raises", 1, 3);
    raises["min_rate_bps"] = 2000;
    json opening = base.condition("rfi");
    opening["min_hits"] = 1;
    // The same conditions appear alone and combined, so a mistake that shows only when several
    // statistics share the pass is caught as well.
    const std::vector<json> questions = {
        json::array({bounded}),
        json::array({bounded, raises, opening}),
        json::array({raises}),
        json::array({base.condition("three_bet", 3), opening}),
    };
    const std::vector<json> filters = Mixed::filters();
    // Counts the runs in which some but not all accounts match. Only there can the pooled hands
    // differ from the hands of the whole population.
    int partial = 0;
    for (const json& conditions : questions) {
        for (const json& filter : filters) {
            const std::string what = conditions.dump() + " " + filter.dump();
            json params = base.multi(conditions);
            params.update(filter);
            const json preview = base.select(params);

            // The separate reads.
            analytics::Analytics engine(base.db, false);
            // filter_subset leaves out what is not a filter, such as the conditions and the pins.
            // The parsed form then feeds both the scope and the separate evaluation, so the two
            // see the same population.
            const json parsed_filters = query_filters::QueryFilters::parse(query_filters::filter_subset(params)).to_json();
            scope_compiler::ScopeOptions options;
            // These are the columns the statements below read from eligible; one that needs
            // another column must add it here.
            options.projection = std::set<std::string>{"room", "player", "timestamp", "hand_row_id"};
            const auto scope = statistic_evaluation::scope(engine, query_filters::QueryFilters::parse(parsed_filters), options);
            // Appends a SELECT to the scope's SQL, which defines eligible. The scope's values go
            // in front because its parameters come first in the text, and SQLite numbers
            // parameters from 1.
            const auto read = [&](const std::string& tail, std::vector<core::SqlValue> values) {
                auto statement = base.db.prepare(scope.sql + tail);
                values.insert(values.begin(), scope.values.begin(), scope.values.end());
                for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
                return statement;
            };
            // The zero character between room and player keeps pairs apart that would join to the
            // same text, such as "ab" with "c" and "a" with "bc".
            auto totals = read(" SELECT COUNT(DISTINCT room||char(0)||player),COUNT(*),COUNT(DISTINCT hand_row_id) FROM eligible", {});
            ASSERT_TRUE(totals.step());
            EXPECT_EQ(preview["population"]["candidate_accounts"], totals.column_int64(0)) << what;
            EXPECT_EQ(preview["population"]["player_hands"], totals.column_int64(1)) << what;
            EXPECT_EQ(preview["population"]["unique_hands"], totals.column_int64(2)) << what;

            // The ORDER BY lets the rows be paired with the candidates by position, and so also
            // checks that the preview lists them by room and player.
            auto accounts = read(" SELECT room,player,COUNT(*),MIN(timestamp),MAX(timestamp) FROM eligible GROUP BY "
                                 "room,player ORDER BY room,player", {});
            json inventory = json::array();
            std::size_t at = 0;
            while (accounts.step()) {
                // Stops before the index below could run past the candidates when the preview
                // lists too few.
                ASSERT_LT(at, preview["candidates"].size()) << what;
                const json& candidate = preview["candidates"][at++];
                EXPECT_EQ(candidate["room"], accounts.column_text(0)) << what;
                EXPECT_EQ(candidate["player"], accounts.column_text(1)) << what;
                EXPECT_EQ(candidate["player_hands"], accounts.column_int64(2)) << what;
                EXPECT_EQ(candidate["first_hand"], accounts.column_text(3)) << what;
                EXPECT_EQ(candidate["last_hand"], accounts.column_text(4)) << what;
                inventory.push_back({{"room", accounts.column_text(0)}, {"player", accounts.column_text(1)}});
            }
            // The loop alone would miss surplus candidates after the last account; this catches
            // them.
            EXPECT_EQ(at, preview["candidates"].size()) << what;

            // The ids keep the order of the conditions, and versions pins each statistic to the
            // revision the preview was asked for.
            json ids = json::array(), versions = json::object();
            for (const json& condition : conditions) {
                ids.push_back(condition["statistic_id"]);
                versions[condition["statistic_id"].get<std::string>()] = condition["version"];
            }
            // With no accounts there is nothing to evaluate, so an empty map stands for the answer
            // and the loop over the candidates does not run.
            const auto evaluated = inventory.empty() ? std::map<statistic_batches::Account, json>{}
                                                     : statistic_batches::evaluate_many_by_account(
                                                           engine, ids, parsed_filters, inventory, versions);
            json matched = json::array();
            // at() throws when the separate evaluation has no record for a listed account, so a
            // missing one cannot pass as an empty record.
            for (const json& candidate : preview["candidates"]) {
                const json& records =
                    evaluated.at({candidate["room"].get<std::string>(), candidate["player"].get<std::string>()});
                for (std::size_t k = 0; k < conditions.size(); ++k) {
                    const json& entry = candidate["conditions"][k];
                    const json& record = records[conditions[k]["statistic_id"].get<std::string>()];
                    EXPECT_EQ(entry["hits"], record["hits"]) << what << " " << candidate["player"];
                    EXPECT_EQ(entry["opportunities"], record["opportunities"]) << what << " " << candidate["player"];
                    // A record without coverage reads as null here, the same form the preview
                    // gives it.
                    EXPECT_EQ(entry["coverage"], record.value("coverage", json())) << what;
                    // With unknown coverage the preview withholds the value, so there is nothing
                    // to compare with the record's own.
                    if (entry["classification"] != "coverage_unknown") {
                        EXPECT_EQ(entry["value"], record["value"]) << what;
                    }
                }
                // Names are enough to find the accounts again because a cohort question is bound
                // to one exact room.
                if (candidate["classification"] == "matched") matched.push_back(candidate["player"]);
            }
            // The names are bound as one JSON text that json_each opens into rows, so the
            // statement is the same for any number of matches.
            auto pooled = read(" SELECT COUNT(DISTINCT hand_row_id) FROM eligible WHERE player IN (SELECT value FROM "
                               "json_each(?))",
                               {core::canonical_json(matched)});
            ASSERT_TRUE(pooled.step());
            if (!preview["pooled"].is_null()) {
                EXPECT_EQ(preview["pooled"][0]["unique_hands"], pooled.column_int64(0)) << what;
            }
            if (!matched.empty() && matched.size() < preview["candidates"].size()) ++partial;
        }
    }
    // The matched accounts' own hands were counted, not only the whole
    // population's.
    EXPECT_GE(partial, 4);
}

// Past the cap a population is only counted, in its own read of the scope.
// Every cap from 0 to past the population, under each filter, must give the
// counts of the separate population statement; within the cap the listing
// must hold every account.
TEST(CohortSelection, CountedPopulationAnswersAsTheSeparateReads) {
    Mixed base;
    analytics::Analytics engine(base.db, false);
    // One plain statistic is enough, since this test looks at the counts and the size of the
    // listing and not at the rates.
    const json ids = json::array({"vpip"});
    const json versions = {{"vpip", 1}};
    const std::vector<json> filters = Mixed::filters();
    int counted = 0;
    for (const json& filter : filters) {
        const json parsed = query_filters::QueryFilters::parse(filter).to_json();
        scope_compiler::ScopeOptions options;
        options.projection = std::set<std::string>{"room", "player", "hand_row_id"};
        const auto scope = statistic_evaluation::scope(engine, query_filters::QueryFilters::parse(parsed), options);
        auto separate = base.db.prepare(scope.sql +
                                        " SELECT COUNT(DISTINCT room||char(0)||player),COUNT(*),"
                                        "COUNT(DISTINCT hand_row_id) FROM eligible");
        // The appended SELECT has no parameters of its own, so the scope's values fill them all.
        for (std::size_t i = 0; i < scope.values.size(); ++i) separate.bind(static_cast<int>(i + 1), scope.values[i]);
        ASSERT_TRUE(separate.step());
        const int64_t accounts = separate.column_int64(0);
        const json expected = {{"candidate_accounts", accounts},
                               {"player_hands", separate.column_int64(1)},
                               {"unique_hands", separate.column_int64(2)}};
        // With 7 accounts the caps run from 0 to 8: 0 to 6 only count, 7 and 8 list. A cap equal
        // to the population is therefore within it. When the filter leaves no account, caps 0 and
        // 1 both give an empty listing.
        for (int64_t cap = 0; cap <= accounts + 1; ++cap) {
            const std::string what = filter.dump() + " cap " + std::to_string(cap);
            // The totals come back on both sides of the cap; accounts and records are filled only
            // within it.
            const statistic_batches::AccountPopulation read = statistic_batches::evaluate_population_by_account(
                engine, ids, parsed, versions, static_cast<std::size_t>(cap));
            EXPECT_EQ(read.totals, expected) << what;
            if (accounts > cap) {
                ++counted;
                EXPECT_TRUE(read.accounts.empty()) << what;
                EXPECT_TRUE(read.records.empty()) << what;
            } else {
                EXPECT_EQ(static_cast<int64_t>(read.accounts.size()), accounts) << what;
                EXPECT_EQ(static_cast<int64_t>(read.records.size()), accounts) << what;
            }
        }
    }
    // Most caps leave the population past them.
    EXPECT_GE(counted, 15);
}

// The count past the cap reads the population's hand-ordered entries alone
// (no wide fact row per player-hand), and the listing within the cap reads
// the rows in their order; without the entries both read by account and
// must answer the same at every cap and filter.
TEST(CohortSelection, CountedPopulationReadsTheHandOrderedEntriesAndAnswersAsTheRows) {
    Mixed base;
    analytics::Analytics engine(base.db, false);
    const json ids = json::array({"vpip"});
    const json versions = {{"vpip", 1}};
    // Runs the five filters at four caps and returns the 20 answers in a fixed order, so two calls
    // can be compared as whole vectors.
    const auto read_all = [&] {
        std::vector<json> out;
        for (const json& filter : Mixed::filters()) {
            // The exact game fields are laid under each filter because the entries are searched by
            // equality on them, as the expected plan shows.
            json exact = population();
            exact.update(filter);
            const json parsed = query_filters::QueryFilters::parse(query_filters::filter_subset(exact)).to_json();
            // Caps of 0, 1 and 3 are meant to cut the uncut population of seven, while 7 lists it
            // whole.
            for (const std::size_t cap : {0, 1, 3, 7}) {
                auto read = statistic_batches::evaluate_population_by_account(engine, ids, parsed, versions, cap);
                // Each account's hands as a set: the roads list them in their own orders.
                for (auto& hands : read.hands) std::sort(hands.begin(), hands.end());
                // The accounts sit at position 1 of each answer, which the checks on counted and
                // listed reads rely on.
                out.push_back({read.totals, read.accounts, read.hands, read.records});
            }
        }
        return out;
    };
    std::vector<std::string> statements;
    std::vector<json> indexed;
    {
        // The trace lives only in this block, so it ends before the plans are read and before the
        // second run. Its statements are moved out first.
        StatementTrace trace(base.db, true);
        indexed = read_all();
        statements = std::move(trace.sql);
    }
    // The unfiltered population's statements: the count covered by the
    // entries, the listing reading its wide rows through them.
    std::string counted, listed;
    // Statements are told apart by pieces of their text: a table filter, a date filter and a
    // minimum of hands each leave a mark, and those statements are skipped.
    for (const std::string& sql : statements) {
        if (sql.find("table_name") != std::string::npos || sql.find("julianday") != std::string::npos ||
            sql.find("floor_accounts") != std::string::npos) {
            continue;
        }
        // The count reads eligible and the listing reads evaluated. If that wording changes,
        // nothing is collected and the plan checks below fail on an empty text instead of passing
        // unnoticed.
        const bool count = sql.find("FROM eligible WHERE typeof(player)<>'null'") != std::string::npos;
        if (!count && sql.find("FROM evaluated WHERE typeof(player)<>'null'") == std::string::npos) continue;
        std::string& plans = count ? counted : listed;
        // The fourth column of EXPLAIN QUERY PLAN holds the readable description of the step.
        auto plan = base.db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (plan.step()) plans += plan.column_text(3) + "\n";
    }
    // COVERING means the count is answered from the index without touching the table rows, and the
    // seven equalities show that all the exact game fields narrow the search.
    EXPECT_NE(counted.find("SEARCH p USING COVERING INDEX participant_population_hands (room=? AND family=? AND "
                           "variant=? AND ruleset_id=? AND currency=? AND unit_scale=? AND betting=?)"),
              std::string::npos)
        << counted;
    // Not covering here, because the listing still needs the wide rows that the index leads to.
    EXPECT_NE(listed.find("SEARCH p USING INDEX participant_population_hands"), std::string::npos) << listed;
    // Some reads were counted past the cap, some listed within it.
    EXPECT_TRUE(std::any_of(indexed.begin(), indexed.end(), [](const json& r) { return r[1].empty(); }));
    EXPECT_TRUE(std::any_of(indexed.begin(), indexed.end(), [](const json& r) { return r[1].size() > 2; }));

    // Done last, since the index is gone for the rest of the test. The same questions must now
    // find their way through the rows and still give all 20 answers unchanged.
    base.db.exec("DROP INDEX participant_population_hands");
    EXPECT_EQ(read_all(), indexed);
}

// Hero opens every hand against two fresh blinds. Day one: 400 hands whose
// first big blind calls (F0001's single hit); day two: 100 more; one last
// hand at another table brings the 1001st account.
struct Wide : Requests {
    Wide() {
        // Skips the wait for the disk on each write. With 501 hands to store that saves time, and
        // a test database need not survive a power cut.
        db.exec("PRAGMA synchronous=OFF");
        // The padding to four digits makes the text order of the names follow their numbers.
        const auto name = [](int i) {
            char text[16];
            std::snprintf(text, sizeof text, "F%04d", i);
            return std::string(text);
        };
        // Hands 0 to 498 seat F0000 to F0997, two new names each, and hand 499 adds only F0998.
        // With Hero that makes 1000 accounts in 500 hands, or 1500 player-hands.
        for (int i = 0; i < 500; ++i) {
            // The last of these reuses F0000, so they hold exactly 1000 accounts.
            const std::string sb = i == 499 ? name(998) : name(2 * i);
            const std::string bb = i == 499 ? name(0) : name(2 * i + 1);
            json hand = i == 0 ? called("w0", "Hero", sb, bb) : folded("w" + std::to_string(i), "Hero", sb, bb);
            hand["timestamp"] = i < 400 ? "2024-05-01T12:00:00Z" : "2024-05-02T12:00:00Z";
            add(hand);
        }
        // F0999 is the one new name; F0002 and Hero have played before. The total becomes 1001
        // accounts, 501 hands and 1503 player-hands.
        json last = folded("w500", "Hero", name(999), name(2));
        last["table_name"] = "Beta";
        last["timestamp"] = "2024-05-02T12:00:00Z";
        add(last);
    }
};

TEST(CohortSelection, TheCandidateCapComesBeforeAnyEvaluation) {
    Wide base;
    // Checks made by one selection: a listed population checks each account
    // row, a counted one only its few statements.
    int checks = 0;
    // The count starts again for each selection, so the figures of the listed and the counted run
    // do not add up.
    const auto counted = [&](const json& params) {
        checks = 0;
        return PlayerCohorts(base.db, [&] { ++checks; }).select(params, "user");
    };
    json params = base.request();
    // The room's 1001 accounts, 1000 of them at this table: counted past the
    // cap, then listed.
    params["table_name"] = "Alpha";
    const json full = counted(params);
    // Exactly 1000 accounts are still evaluated, so the cap itself is allowed and only 1001 goes
    // past it.
    EXPECT_EQ(full["population"]["candidate_accounts"], 1000);
    EXPECT_EQ(full["population"]["player_hands"], 1500);
    EXPECT_EQ(full["population"]["unique_hands"], 500);
    EXPECT_EQ(full["population"]["evaluated_accounts"], 1000);
    EXPECT_EQ(full["state"], "ready");
    EXPECT_EQ(full["candidates"].size(), 1000u);
    EXPECT_GT(checks, 1000);

    // Dropping the table filter brings in the single Beta hand and with it the account that breaks
    // the cap.
    params.erase("table_name");
    const json capped = counted(params);
    EXPECT_EQ(capped["state"], "candidate_limit_exceeded");
    EXPECT_EQ(capped["population"]["candidate_accounts"], 1001);
    EXPECT_EQ(capped["population"]["player_hands"], 1503);
    EXPECT_EQ(capped["population"]["unique_hands"], 501);
    // The population is larger than before by one account, yet far fewer checks are made, which
    // shows that the accounts were not walked one by one.
    EXPECT_LT(checks, 100);
    EXPECT_EQ(capped["population"]["evaluated_accounts"], 0);
    // Null and not 0: no account was classified, and a zero would claim that none was ready or
    // matched.
    for (const char* key : {"ready_accounts", "matched_accounts", "coverage_unknown_accounts",
                            "no_opportunities_accounts", "below_minimum_accounts", "outside_bounds_accounts"}) {
        EXPECT_TRUE(capped["population"][key].is_null()) << key;
    }
    EXPECT_EQ(capped["candidates"], json::array());
    EXPECT_EQ(capped["players"], json::array());
    // The membership is unknown, which differs from the empty array of a question that matched
    // nobody. Without members there is no pooled figure and no membership hash either.
    EXPECT_TRUE(capped["members"].is_null());
    EXPECT_TRUE(capped["pooled"].is_null());
    EXPECT_TRUE(capped["membership_hash"].is_null());
    EXPECT_FALSE(capped["selection_complete"]);
    // The refusal by size still has a preview hash, 64 hexadecimal digits long, so this answer can
    // be recognised too.
    EXPECT_EQ(capped["preview_hash"].get<std::string>().size(), 64u);

    // 800 blinds of day one with at most one hit: one voluntary entry in 800
    // is displayed half-to-even on the exact quotient.
    params["date_to"] = "2024-05-01T23:59:59+00:00";
    // Day one has 801 accounts, 400 hands with two new blinds each and Hero, so it is within the
    // cap. Hero opens all 400 hands and is shut out by at most one hit, which leaves the 800
    // blinds.
    params["max_hits"] = "1";
    const json rounded = base.select(params);
    EXPECT_EQ(rounded["total"], 800);
    EXPECT_EQ(rounded["pooled"]["hits"], 1);
    EXPECT_EQ(rounded["pooled"]["opportunities"], 800);
    // 1 of 800 is 0.125 percent, midway between 0.12 and 0.13; the tie goes to the even last
    // digit, where rounding half up would give 0.13.
    EXPECT_EQ(rounded["pooled"]["value"], 0.12);
}

}  // namespace
}  // namespace qm::testing::cohorts

// Position buckets of the recorded 3-bet statistics: which unresolved
// opening responses each bucket may hold, proved from imported hands.

#include "quill_mark/research/profile_bucket_coverage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "research/research_store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::ev;
namespace pbc = profile_bucket_coverage;

// Ann BTN, Bob SB, Cy BB, Dee CO; Dee acts first.
json seated_four(json events, const std::string& id) {
    return testing::draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}}, std::move(events), id);
}

// Blinds, Dee's open, the responses, then Dee and Ann heads-up to a
// showdown that Dee wins.
json opened_by_dee(std::initializer_list<json> responses, int64_t pot) {
    // The blinds put in 1 and 2 and Dee raises to 4. These stay in the pot, so the caller's `pot`
    // has to be these 7 chips plus whatever the responses add.
    json events = json::array({ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Dee", 4)});
    for (const json& action : responses) events.push_back(action);
    // Three draw rounds follow. In the first, Dee and Ann each draw one card; in the later two
    // both draw zero. Dee comes before Ann in the draws and in the checks, and no chips go in
    // after the first betting round.
    for (int round = 1; round <= 3; ++round) {
        for (const json& action : {testing::phase(round), testing::drew("Dee", round == 1 ? 1 : 0),
                                   testing::drew("Ann", round == 1 ? 1 : 0), ev("check", "Dee"), ev("check", "Ann")}) {
            events.push_back(action);
        }
    }
    // The hands are lowball hands: Dee's 7-5-4-3-2 beats Ann's king high, which is why the pot
    // goes to Dee.
    for (const json& action : {testing::show("Dee", {"7d", "5c", "4h", "3s", "2d"}),
                               testing::show("Ann", {"Kh", "Qh", "Jc", "9d", "8s"}), ev("collect", "Dee", pot)}) {
        events.push_back(action);
    }
    return events;
}

class BucketCoverage : public testing::ResearchStoreTest {
protected:
    // Index 0 is the definition that `supported` names "three_bet"; the last test pins that order.
    const json definition = recorded_three_bet::provider().definitions()[0];
    int64_t three_bet = 0;   // Ann 3-bets Dee's open
    int64_t called = 0;  // Ann calls Dee's open, the blinds fold to it

    void SetUp() override {
        // The base fixture has to run first, because the imports below write into the store it
        // provides.
        ResearchStoreTest::SetUp();
        // Pot of 15: Bob 1, Cy 2, Ann 6, and Dee 4 plus the 2 of the call. Ann's raise comes
        // before the blinds act, so Bob and Cy answer a 3-bet here and do not count as responders
        // to a single open.
        three_bet = import_one(seated_four(
            opened_by_dee({ev("raise", "Ann", 6), ev("fold", "Bob"), ev("fold", "Cy"), ev("call", "Dee", 2)}, 15),
            "901"));
        // Pot of 11: Bob 1, Cy 2, Dee 4, Ann 4. As Ann just calls, Bob and Cy still face Dee's
        // single raise and their folds are responses too, unlike in the first hand.
        called = import_one(
            seated_four(opened_by_dee({ev("call", "Ann", 4), ev("fold", "Bob"), ev("fold", "Cy")}, 11), "902"));
        // Without funding rows every response waits: pending.
        exec("DELETE FROM stack_depth_hands");
    }

    static std::vector<statistic_coverage::Account> accounts(std::initializer_list<const char*> players) {
        std::vector<statistic_coverage::Account> out;
        for (const char* player : players) out.emplace_back("PokerStars", player);
        return out;
    }

    // Computes the global coverage that `collect` later has to reproduce. Both use empty filters
    // and the same accounts; if either differed, the pending counts would no longer agree and
    // `collect` would raise its mismatch error.
    json base(const std::vector<statistic_coverage::Account>& members) {
        statistic_coverage::CoverageOptions options;
        options.identities = json::array();
        for (const auto& [room, player] : members) options.identities.push_back({{"room", room}, {"player", player}});
        analytics::Analytics engine(*store->db);
        return recorded_three_bet::coverage(engine, definition, query_filters::QueryFilters::parse(json::object()),
                                            options);
    }

    // A null `changed` selects the fixture's definition; a test passes its own to see how an
    // altered one is treated. The revision "rev-7" is fixed so that a test can find it again in
    // the allocation.
    json collect(const std::vector<statistic_coverage::Account>& members, const std::string& dimension,
                 const json& global, const json& changed = nullptr) {
        report_service::ReportService service(*store->db, {.source_revision = std::string("rev-7")});
        return pbc::collect(service, changed.is_null() ? definition : changed,
                            query_filters::QueryFilters::parse(json::object()), members, dimension, global);
    }

    // Builds one expected entry of the allocation's `unresolved` list. A null position or opponent
    // stands for an axis that could not be proved. Unavailable is fixed at 0 because the fixture's
    // open responses are all pending.
    static json pattern(const json& position, const json& opponent, int64_t pending) {
        return {{"position", position},
                {"opponent_position", opponent},
                {"pending_player_hands", pending},
                {"unavailable_player_hands", 0}};
    }
};

// Ann answers Dee's open once in each hand, from the button against the cutoff both times, so the
// two responses merge into one BTN/CO pattern with a count of 2.
TEST_F(BucketCoverage, PendingResponsesCountInEveryBucketTheirProvedPositionsAllow) {
    const auto ann = accounts({"Ann"});
    const json global = base(ann);
    ASSERT_EQ(global["pending_player_hands"], 2);
    const json allocation = collect(ann, "position_vs_opponent", global);
    EXPECT_EQ(allocation["kind"], "recorded_three_bet_positions");
    EXPECT_EQ(allocation["source_revision"], "rev-7");
    EXPECT_EQ(allocation["unresolved"], json::array({pattern("BTN", "CO", 2)}));

    struct Case {
        const char* bucket;
        int64_t pending;
        const char* state;
    };
    // A bucket receives a pattern unless one of its axes contradicts a proved position. The last
    // case matches on BTN but asks for a BTN opponent where CO is proved, so it gets 0 and is
    // ready, although its other axis fits.
    for (const Case& c : std::vector<Case>{{R"({"position":"BTN"})", 2, "calculating"},
                                           {R"({"opponent_position":"CO"})", 2, "calculating"},
                                           {R"({"opponent_position":"CO","position":"BTN"})", 2, "calculating"},
                                           {R"({"position":"SB"})", 0, "ready"},
                                           {R"({"opponent_position":"BTN","position":"BTN"})", 0, "ready"}}) {
        // The final argument is the bucket's known count. With 0 known, the total must equal the
        // pending count, which is why both are compared with the same number.
        const json local = pbc::local_coverage(global, allocation, c.bucket, 0);
        EXPECT_EQ(local["pending_player_hands"], c.pending) << c.bucket;
        EXPECT_EQ(local["total_player_hands"], c.pending) << c.bucket;
        EXPECT_EQ(local["state"], c.state) << c.bucket;
        EXPECT_EQ(local["basis"], pbc::LOCAL_BASIS);
    }
    // The global coverage itself is left as it was.
    EXPECT_EQ(global, base(ann));
}

TEST_F(BucketCoverage, EvidenceIsReadOncePerHandNotPerCandidate) {
    // Four pending responses: Ann has one in each hand, Bob and Cy have one each in the hand where
    // Ann calls, and Dee has none as the opener.
    const auto all = accounts({"Ann", "Bob", "Cy", "Dee"});
    const json global = base(all);
    ASSERT_EQ(global["pending_player_hands"], 4);
    // The trace starts after `base` has run, so the statements of the global computation do not
    // enter the counts below.
    testing::StatementTrace trace(*store->db);
    const json allocation = collect(all, "position", global);
    EXPECT_EQ(allocation["unresolved"],
              json::array({pattern("BTN", "CO", 2), pattern("SB", "CO", 1), pattern("BB", "CO", 1)}));
    // Four candidates in two hands: each of the seven reads runs twice.
    for (const char* read : {"FROM hands WHERE id=", "FROM line_prefix_hands WHERE", "FROM stat_research_hands WHERE",
                             "FROM line_prefix_events WHERE", "FROM decision_facts WHERE hand_row_id=?1",
                             "FROM stat_research_decisions WHERE", "FROM hand_rosters WHERE"}) {
        EXPECT_EQ(trace.count(read), 2u) << read;
    }
    EXPECT_EQ(pbc::unresolved_buckets(allocation),
              (std::set<std::string>{R"({"position":"BB"})", R"({"position":"BTN"})", R"({"position":"SB"})"}));
}

TEST_F(BucketCoverage, ProofDefectsLeaveAxesUnproved) {
    // Reads the evidence of the 3-bet hand once. The cases below damage copies of it in memory,
    // and the stored rows stay as imported.
    const pbc::Evidence real = pbc::EvidenceReader(*store->db).read(three_bet);
    std::size_t at = 0;
    // The search has no end check and relies on the imported hand holding Ann's raise. The rows
    // before it are the posts and Dee's open, which have a text player and kind, as `std::get`
    // requires.
    while (!(std::get<std::string>(real.events[at].at("player")) == "Ann" &&
             std::get<std::string>(real.events[at].at("kind")) == "raise")) {
        ++at;
    }
    // The candidate carries the row's own `event_index`, not the vector offset `at`; the two are
    // separate numbers and must not be swapped.
    const pbc::Candidate ann{three_bet, "PokerStars", "Ann", real.events[at].at("event_index")};
    const auto live_without_dee = [&](pbc::Evidence& e) {
        // Dee is removed both from the event's live list and from the research context, so the two
        // records still agree and the case tests the missing opener instead of a conflict between
        // them.
        e.events[at]["live_players"] = std::string(R"(["Bob","Cy"])");
        for (auto& row : e.contexts) {
            // Context rows are found by event index and player, not by offset `at`, because their
            // order need not follow the events.
            if (row.at("event_index") != ann.event_index || std::get<std::string>(row.at("player")) != "Ann") continue;
            json context = json::parse(std::get<std::string>(row.at("context")));
            json kept = json::array();
            for (const json& opponent : context["opponent_prior_draws"])
                if (opponent["player"] != "Dee") kept.push_back(opponent);
            context["opponent_prior_draws"] = kept;
            row["context"] = context.dump();
        }
    };
    struct Case {
        const char* what;
        std::function<void(pbc::Evidence&)> damage;
        json position, opponent;
    };
    // The first case is the control. The next three disturb just the link to the opener, so Ann's
    // own BTN survives and the opponent becomes null. The others damage her own row, the whole
    // hand or the context, and both axes are lost.
    const std::vector<Case> cases = {
        {"intact evidence proves both axes", [](pbc::Evidence&) {}, "BTN", "CO"},
        {"an opener outside the live list keeps the own position", live_without_dee, "BTN", nullptr},
        {"an aggressor pointer naming another event",
         [&](pbc::Evidence& e) { e.events[at]["aggressor_event_index"] = int64_t{0}; }, "BTN", nullptr},
        {"an opener position the stored aggressor position disagrees with",
         [&](pbc::Evidence& e) { e.events[at]["aggressor_position"] = std::string("HJ"); }, "BTN", nullptr},
        {"a fact draw_count null where the typed row holds 0",
         [&](pbc::Evidence& e) {
             // The typed value is set to 0 explicitly so that the difference is exactly null
             // against 0; a comparison that read null as zero would miss it. `at` indexes `facts`
             // as well, so this relies on both vectors running in the same order.
             e.events[at]["draw_count"] = int64_t{0};
             e.facts[at]["draw_count"] = nullptr;
         },
         nullptr, nullptr},
        {"an integer fact where the typed row holds text",
         [&](pbc::Evidence& e) { e.facts[at]["position"] = int64_t{7}; }, nullptr, nullptr},
        {"an incomplete hand", [](pbc::Evidence& e) { (*e.hand)["status"] = std::string("partial"); }, nullptr,
         nullptr},
        {"a stale choice-stream digest",
         [](pbc::Evidence& e) { (*e.header)["source_digest"] = std::string("older"); }, nullptr, nullptr},
        {"a roster without the opener",
         [](pbc::Evidence& e) {
             // Compare the live-list case above: there the opener was still seated and BTN held,
             // whereas a roster lacking Dee costs both axes.
             e.roster.erase(std::remove(e.roster.begin(), e.roster.end(), core::SqlValue(std::string("Dee"))),
                            e.roster.end());
         },
         nullptr, nullptr},
        {"a research context of another source order",
         [&](pbc::Evidence& e) {
             for (auto& row : e.contexts) {
                 if (row.at("event_index") != ann.event_index) continue;
                 json context = json::parse(std::get<std::string>(row.at("context")));
                 context["source_order"] = "0";
                 row["context"] = context.dump();
             }
         },
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, otherwise the damage would pile up and later cases
        // would pass for the wrong reason.
        pbc::Evidence evidence = real;
        c.damage(evidence);
        EXPECT_EQ(pbc::positions(ann, evidence), std::make_pair(c.position, c.opponent)) << c.what;
    }
    // A blind's response is not the candidate event of Ann.
    EXPECT_EQ(pbc::positions({three_bet, "PokerStars", "Bob", ann.event_index}, real), std::make_pair(json(), json()));
    // A candidate is identified by room and player together, so the same name in another room
    // proves nothing.
    EXPECT_EQ(pbc::positions({three_bet, "Elsewhere", "Ann", ann.event_index}, real), std::make_pair(json(), json()));
}

TEST_F(BucketCoverage, WithoutTheChoiceStreamEveryBucketGetsTheGlobalCounts) {
    // Triggers are dropped before the tables. One that had already gone with its table would make
    // the plain DROP TRIGGER fail, and one left on another table could still refer to a table that
    // no longer exists.
    for (const auto& object : line_prefix_projection::expected_objects()) {
        if (object.type == "trigger") exec("DROP TRIGGER " + object.name);
    }
    exec("DROP TABLE line_prefix_events");
    exec("DROP TABLE line_prefix_hands");
    exec("DELETE FROM meta WHERE key='prior_line_version'");
    const auto ann = accounts({"Ann"});
    const json global = base(ann);
    testing::StatementTrace trace(*store->db);
    // With the stream gone, no roster is read at all; both responses fall into a single pattern
    // with two null axes. Null contradicts no bucket, so SB, unknown and not_applicable each get
    // the full 2.
    const json allocation = collect(ann, "position", global);
    EXPECT_EQ(trace.count("FROM hand_rosters"), 0u);
    EXPECT_EQ(allocation["unresolved"], json::array({pattern(nullptr, nullptr, 2)}));
    for (const char* bucket : {R"({"position":"SB"})", R"({"position":"unknown"})", R"({"position":"not_applicable"})"})
        EXPECT_EQ(pbc::local_coverage(global, allocation, bucket, 0)["pending_player_hands"], 2) << bucket;
    // Only responses of unknown position: a zero-count bucket of its own.
    EXPECT_EQ(pbc::unresolved_buckets(allocation), std::set<std::string>{R"({"position":"unknown"})"});
    // The incoming value is 0.0 from 0 hits in 0 opportunities. It must come back null, since a
    // zero rate would look like a measured result while 2 responses are still pending.
    const json counts = pbc::apply_counts({{"hits", 0}, {"opportunities", 0}, {"value", 0.0}}, {{"coverage", global}},
                                          allocation, R"({"position":"unknown"})", 0);
    EXPECT_EQ(counts["coverage"]["state"], "calculating");
    EXPECT_EQ(counts["coverage"]["known_player_hands"], 0);
    EXPECT_TRUE(counts["value"].is_null());
}

TEST_F(BucketCoverage, OnlyTheTwoPublishedDefinitionsAreAllocated) {
    const auto definitions = recorded_three_bet::provider().definitions();
    EXPECT_EQ(pbc::supported(definitions[0]), "three_bet");
    EXPECT_EQ(pbc::supported(definitions[1]), "hybrid_three_bet");
    EXPECT_EQ(pbc::supported(definitions[2]), std::nullopt);  // squeeze
    json changed = definition;
    // Changing the name alone is enough to lose support, so a user's edited copy is not taken for
    // the published definition. `collect` then returns null and does not raise an error.
    changed["name"] = "My 3-bet";
    EXPECT_EQ(pbc::supported(changed), std::nullopt);
    const auto ann = accounts({"Ann"});
    const json global = base(ann);
    EXPECT_TRUE(collect(ann, "position", global, changed).is_null());

    // Counts the patterns no longer reproduce, and a bucket above the
    // global known count.
    json drifted = global;
    // The patterns add up to 2 pending responses, so a global count of 3 cannot be reproduced and
    // `collect` has to refuse it.
    drifted["pending_player_hands"] = 3;
    EXPECT_EQ(testing::error_text([&] { collect(ann, "position", drifted); }), pbc::MISMATCH);
    // This allocation is built from the unaltered coverage, so the next check reaches the
    // known-count rule: both responses are pending, the global known count is 0, and a bucket
    // claiming 1 is too many.
    const json allocation = collect(ann, "position", global);
    EXPECT_EQ(testing::error_text([&] { pbc::local_coverage(global, allocation, R"({"position":"BTN"})", 1); }),
              pbc::TOO_MANY_KNOWN);
}

}  // namespace
}  // namespace qm

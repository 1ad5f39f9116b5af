// The differential oracle of the HUD counters: a random sequence of reads and
// imports over hands of reviewed and unreviewed PokerStars sources, another
// room, two betting structures and three game kinds; after every step each
// stored counter row and each read answer equals a fresh reviewed
// evaluation of its key.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"

using nlohmann::json;

namespace {

// Drives the HUD counter cache through 160 random steps and compares it with evaluate_many, which
// counts from the stored hands. hand() builds a random hand, store() writes it uncounted, and
// count_hand() or complete() passes its row to the cache inside a transaction, while scope() picks
// the filters of a read. fresh() supplies the expected numbers both for the answers the test reads
// and for the rows check_rows() sweeps. All steps share one database and one random engine, so
// each depends on those before it.
const std::string REVIEW(32, 'b');
const std::string RAW = "raw history";
const std::vector<std::string> IDS = {"vpip", "pfr", "showdown", "pat", "rfi", "three_bet", "won_showdown"};
const std::vector<std::string> ROOMS = {"PokerStars", "Club"};
const std::vector<std::string> PLAYERS = {"Ann", "Bob", "Cy", "Dee"};
const std::vector<std::string> BETTINGS = {"limit", "pot_limit"};
const std::vector<std::string> KINDS = {"cash", "tournament", "unknown"};

struct Oracle : qm::testing::HudStorage {
    // Every choice draws from this one engine with a fixed seed, so a failing step can be
    // repeated. Adding or removing a draw shifts all later choices, and with them the totals
    // checked at the end of the test.
    std::mt19937 random{20261215};

    Oracle() {
        // Ann is an own PokerStars account with an enabled own-history review.
        db.exec("INSERT INTO hud_own_accounts VALUES ('" + std::string(32, 'a') + "', 'PokerStars', 'Ann', 1, 1, 't')");
        // The receipts written by store() carry this review's id and the same 'own_history'
        // purpose.
        db.exec("INSERT INTO hud_source_reviews VALUES ('" + REVIEW + "', 'input', '" + std::string(64, 'c') +
                "', 'own_history', 1, 1, 't', 't')");
    }

    // The upper bound is inclusive, hence size() - 1. The list must not be empty: 0 - 1 would wrap
    // to the largest size_t and index far outside it.
    const std::string& pick(const std::vector<std::string>& items) {
        return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
    }
    bool coin() { return std::uniform_int_distribution<int>(0, 1)(random) == 1; }

    // The test passes its step number as n, and a step builds at most one hand, so no two hands of
    // a run share an id.
    json hand(int n) {
        json hand = coin() ? qm::testing::three_player_hand(std::to_string(n))
                           : qm::testing::replayable_hand(std::to_string(n));
        if (coin()) hand = qm::testing::renamed(hand, "Bob", "Dee");
        hand["room"] = pick(ROOMS);
        hand["betting"] = pick(BETTINGS);
        return hand;
    }

    // Stores the hand as the import does before counting: its row, facts and
    // game context, and for a reviewed source its input and receipt.
    int64_t store(const json& hand, bool reviewed, const std::string& status) {
        const int64_t row = add(hand, status, RAW);
        const std::string kind = pick(KINDS);
        // An UPDATE without a matching row changes nothing, so this relies on add() having written
        // the context row. The tournament id is set for a tournament and cleared for the other two
        // kinds.
        db.exec("UPDATE hand_game_context SET game_kind='" + kind +
                "', tournament_id=" + (kind == "tournament" ? "'T1'" : "NULL") +
                " WHERE hand_row_id=" + std::to_string(row));
        if (reviewed) {
            auto input = db.prepare("INSERT INTO hud_current_hand_inputs VALUES (?1, 1, ?2, ?3)");
            // This digest is computed from the JSON, while the receipt below copies the one stored
            // in hands. Both rows carry the same hash of RAW, the text add() was given.
            input.bind(1, row)
                .bind(2, qm::canonical_identity::hand_digest(hand))
                .bind(3, qm::core::sha256_hex(RAW))
                .run();
            auto receipt = db.prepare(
                "INSERT INTO hud_hand_eligibility_receipts(hand_row_id, canonical_digest, retained_raw_sha256,"
                " source_review_id, source_review_version, purpose_at_receipt, basis, created_at)"
                " VALUES (?1, (SELECT digest FROM hands WHERE id=?1), ?2, ?3, 1, 'own_history', 'import', 't')");
            receipt.bind(1, row).bind(2, qm::core::sha256_hex(RAW)).bind(3, REVIEW).run();
        }
        return row;
    }

    // add_hand runs inside an open transaction. It gives a reason only when the hand was not
    // counted, so an empty reason becomes "added" for the test to compare.
    std::string count_hand(int64_t row) {
        db.exec("BEGIN");
        const auto result = cache->add_hand(row);
        db.exec("COMMIT");
        return result.reason.value_or("added");
    }

    // A pending hand whose complete history arrived: status and facts, then
    // counting, in one transaction.
    std::string complete(int64_t row, const json& hand) {
        db.exec("BEGIN");
        // The status has to change before add_hand runs, because a hand still pending is answered
        // with "not_complete".
        db.exec("UPDATE hands SET status='complete' WHERE id=" + std::to_string(row));
        const json validation = qm::testing::stored_validation(true, true);
        qm::facts::FactWriter(db).write_facts(row, &hand, &validation);
        const auto result = cache->add_hand(row);
        db.exec("COMMIT");
        return result.reason.value_or("added");
    }

    json scope() {
        json scope = {{"room", pick(ROOMS)},
                      {"family", "draw"},
                      {"variant", "deuce_triple"},
                      {"ruleset_id", "legacy.deuce_triple.v1"},
                      {"currency", "USD"},
                      {"unit_scale", 100},
                      {"player", pick(PLAYERS)}};
        // True in three of four cases (1/2 + 1/2 * 1/2). Betting and game kind are set together or
        // left out together, so the reads cover both narrow keys and keys over all structures and
        // kinds.
        if (coin() || coin()) {
            scope["betting"] = pick(BETTINGS);
            scope["game_kind"] = pick(KINDS);
        }
        return scope;
    }

    // A fresh reviewed evaluation; empty betting or game kind select all.
    json fresh(const json& ids, json filters, const json& versions) {
        for (const char* field : {"betting", "game_kind"}) {
            // The contains() test comes first because operator[] would insert a null filter for a
            // missing field. filters is taken by value, so erasing leaves the caller's scope
            // intact.
            if (filters.contains(field) && filters[field] == "") filters.erase(field);
        }
        qm::statistic_batches::ManyOptions options;
        options.reviewed_ownership = true;
        // check_rows() pins the version stored in the row, while the read branch of the test
        // passes null and pins none.
        options.versions = versions;
        return qm::statistic_batches::evaluate_many(*analytics, ids, filters, options);
    }

    void check_rows(const std::string& step) {
        auto select = db.prepare(
            "SELECT definition_id, definition_version, room, family, variant, ruleset_id, betting, game_kind,"
            " currency, unit_scale, player, hits, opportunities FROM hud_statistic_cache");
        while (select.step()) {
            const std::string id = select.column_text(0);
            json filters = json::object();
            // Columns 2 to 10 are the key of the row, and their names serve directly as filter
            // names, so the order of the select list matters. Column 9 is unit_scale, the one
            // integer among them.
            for (int column = 2; column <= 10; ++column) {
                filters[select.column_name(column)] =
                    column == 9 ? json(select.column_int64(column)) : json(select.column_text(column));
            }
            const json expected = fresh({id}, filters, {{id, select.column_int64(1)}})[id];
            EXPECT_EQ(select.column_int64(11), expected["hits"]) << step << " " << id << " " << filters.dump();
            EXPECT_EQ(select.column_int64(12), expected["opportunities"]) << step << " " << id << " " << filters.dump();
        }
    }
};

}  // namespace

TEST(HudCounterOracle, RandomReadsAndImportsAgreeWithAFreshReviewedEvaluation) {
    Oracle oracle;
    std::vector<int64_t> counted;
    // The JSON is kept beside the row id because complete() needs it later to write the facts.
    std::vector<std::pair<int64_t, json>> pending;
    int reads = 0, completions = 0, duplicates = 0;
    for (int step = 0; step < 160; ++step) {
        const std::string label = "step " + std::to_string(step);
        // Of the ten values, 0 to 2 store a complete hand, 3 a pending one, 4 completes a pending
        // hand, 5 counts a hand again and 6 to 9 read. A 4 or 5 with nothing to work on becomes a
        // read too.
        const int action = std::uniform_int_distribution<int>(0, 9)(oracle.random);
        if (action <= 2) {
            const json hand = oracle.hand(step);
            const bool reviewed = hand["room"] == "PokerStars" && oracle.coin();
            const int64_t row = oracle.store(hand, reviewed, "complete");
            // Unreviewed PokerStars hands are expected to answer "added" as well; that they stay
            // out of the numbers shows only in the comparison with the reviewed evaluation.
            ASSERT_EQ(oracle.count_hand(row), "added") << label;
            counted.push_back(row);
        } else if (action == 3) {
            const json hand = oracle.hand(step);
            const int64_t row = oracle.store(hand, hand["room"] == "PokerStars" && oracle.coin(), "pending");
            ASSERT_EQ(oracle.count_hand(row), "not_complete") << label;
            pending.emplace_back(row, hand);
        } else if (action == 4 && !pending.empty()) {
            ASSERT_EQ(oracle.complete(pending.back().first, pending.back().second), "added") << label;
            counted.push_back(pending.back().first);
            pending.pop_back();
            ++completions;
        } else if (action == 5 && !counted.empty()) {
            const int64_t row = counted[std::uniform_int_distribution<std::size_t>(0, counted.size() - 1)(oracle.random)];
            // A second count of the same row must be refused, and the sweep at the end of the step
            // shows that no counter moved.
            ASSERT_EQ(oracle.count_hand(row), "already_counted") << label;
            ++duplicates;
        } else {
            const json scope = oracle.scope();
            json ids = json::array();
            for (const auto& id : IDS) {
                if (oracle.coin()) ids.push_back(id);
            }
            const json answer = oracle.cache->values(ids, scope);
            // With seven ids and a coin for each, 1 read in 128 asks for nothing. It must answer
            // nothing, and it does not count towards reads.
            if (ids.empty()) {
                EXPECT_TRUE(answer.empty()) << label;
                continue;
            }
            const json expected = oracle.fresh(ids, scope, nullptr);
            // The loop below visits the expected ids only, so an extra record in the answer would
            // show up only here.
            ASSERT_EQ(answer.size(), expected.size()) << label;
            for (const auto& [id, record] : expected.items()) {
                EXPECT_EQ(answer[id]["hits"], record["hits"]) << label << " " << id << " " << scope.dump();
                EXPECT_EQ(answer[id]["opportunities"], record["opportunities"]) << label << " " << id;
                EXPECT_EQ(answer[id]["value"], record["value"]) << label << " " << id;
            }
            ++reads;
        }
        // The sweep follows stores, completions and repeats as well as reads, so a row filled by
        // an earlier read must keep up with each later import.
        oracle.check_rows(label);
    }
    // These bounds keep the run from passing without exercising much. About four steps in ten are
    // reads, some 64 of 160, which leaves room above 30.
    EXPECT_GT(reads, 30);
    EXPECT_GT(completions, 0);
    EXPECT_GT(duplicates, 0);
    EXPECT_GT(oracle.counters(), 20);
    // Reviewed and unreviewed PokerStars hands both took part, so the
    // restriction had something to leave out.
    EXPECT_GT(oracle.count("SELECT COUNT(*) FROM hands h WHERE room='PokerStars' AND status='complete' AND NOT EXISTS"
                           " (SELECT 1 FROM hud_hand_eligibility_receipts r WHERE r.hand_row_id=h.id)"),
              0);
    EXPECT_GT(oracle.count("SELECT COUNT(*) FROM hud_hand_eligibility_receipts"), 0);
}

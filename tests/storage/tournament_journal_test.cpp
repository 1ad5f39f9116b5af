// The tournament cash journal: record rules in their order, finances per
// money group (checked against sums made here from the written legs), the
// compare-and-save versions, the immutability triggers and the audit.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/tournament_journal.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace journal = qm::tournament_journal;

namespace {

// The amount is taken as json rather than an integer so that a test can pass nullptr for an
// unknown amount or a negative number to be refused.
json leg(const char* kind, json amount, const char* currency = "USD", int64_t scale = 100) {
    return {{"kind", kind}, {"note", ""}, {"amount", amount}, {"currency", currency}, {"unit_scale", scale}};
}

// Builds a record that passes the rules as it stands: finished, with both lists declared complete.
// Those settings let calculate_finances give a net result, and they leave the refusal tests with a
// single broken rule per case.
json record(json costs = json::array(), json returns = json::array(), const char* status = "finished") {
    json out = journal::empty_record("PokerStars", "555", "Hero");
    out["status"] = status;
    out["costs_complete"] = true;
    out["returns_complete"] = true;
    out["costs"] = std::move(costs);
    out["returns"] = std::move(returns);
    return out;
}

// An in-memory database with the journal schema installed. Every instance opens its own connection
// and so starts empty.
struct Journal {
    qm::core::Connection db{":memory:"};
    Journal() {
        // install_schema refuses to run outside a transaction, so the caller has to open and
        // commit one.
        db.exec("BEGIN");
        journal::install_schema(db);
        db.exec("COMMIT");
    }
    // Supplies the transaction that save_outcome demands from its caller. On an exception it rolls
    // back before passing the error on, so a refused save leaves no rows behind and the connection
    // is free for the next BEGIN.
    json save(const json& r, int64_t expected, const char* stamp = "2024-03-01T18:30:00Z") {
        db.exec("BEGIN IMMEDIATE");
        try {
            json out = journal::save_outcome(db, r, expected, stamp);
            db.exec("COMMIT");
            return out;
        } catch (...) {
            db.exec("ROLLBACK");
            throw;
        }
    }
    // COUNT(*) yields one row even for an empty table, so the result can be dereferenced directly.
    // The table name goes into the SQL as it is and must be a plain literal.
    int64_t count(const char* table) { return *db.query_int64(std::string("SELECT COUNT(*) FROM ") + table); }
};

}  // namespace

TEST(TournamentFinances, GroupsMoneyByCurrencyAndScaleOnly) {
    const json one = journal::calculate_finances(record(json::array({leg("entry", 100)}), json::array({leg("prize", 250)})));
    ASSERT_EQ(one["money_groups"].size(), 1u);
    // 250 returned minus 100 paid is 150, and 150 / 100 * 100 gives an roi_percent of 150.0. The
    // canonical text keeps the ".0", so the percentage remains a float even when it is whole.
    EXPECT_EQ(one["net"], 150);
    EXPECT_EQ(one["currency"], "USD");
    EXPECT_EQ(one["roi_percent"], 150.0);
    EXPECT_EQ(qm::core::canonical_json(one["roi_percent"]), "150.0");

    // Same money and both lists complete, but the tournament still runs: net stays null at the top
    // level and inside the group until the status is finished.
    const json running = journal::calculate_finances(record(json::array({leg("entry", 100)}), json::array({leg("prize", 250)}), "in_progress"));
    EXPECT_TRUE(running["net"].is_null());
    EXPECT_TRUE(running["roi_percent"].is_null());
    EXPECT_TRUE(running["money_groups"][0]["net"].is_null());
    EXPECT_FALSE(running["complete"]);

    // Legs in two currencies and two scales: the test's own sums per group.
    const json costs = json::array({leg("entry", 500, "USD"), leg("fee", 50, "USD"), leg("rebuy", 300, "EUR"),
                        leg("addon", 7, "USD", 1)});
    const json returns = json::array({leg("prize", 900, "USD"), leg("bounty", 20, "EUR"), leg("refund", 3, "USD", 1)});
    // The key is the pair of currency and scale, the value the pair of costs and returns. The sums
    // are EUR/100 with 300 and 20, USD/1 with 7 and 3, and USD/100 with 550 and 900, giving nets
    // of -280, -4 and 350.
    std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> sums;
    for (const auto& c : costs) sums[{c["currency"], c["unit_scale"]}].first += c["amount"].get<int64_t>();
    for (const auto& r : returns) sums[{r["currency"], r["unit_scale"]}].second += r["amount"].get<int64_t>();
    const json mixed = journal::calculate_finances(record(costs, returns));
    EXPECT_TRUE(mixed["mixed_units"]);
    // With more than one group there is no common unit, so the single-value fields are null
    // instead of adding unlike amounts.
    for (const char* single : {"currency", "unit_scale", "net", "roi_percent"}) EXPECT_TRUE(mixed[single].is_null());
    ASSERT_EQ(mixed["money_groups"].size(), sums.size());
    EXPECT_EQ(mixed["money_groups"][0]["currency"], "EUR");
    size_t i = 0;
    // Walks the map in its sorted order, EUR before USD and scale 1 before 100, and reads
    // money_groups by position. The result must therefore be sorted the same way.
    for (const auto& [key, sum] : sums) {
        const json& group = mixed["money_groups"][i++];
        EXPECT_EQ(group["currency"], key.first);
        EXPECT_EQ(group["unit_scale"], key.second);
        EXPECT_EQ(group["costs_known"], sum.first);
        EXPECT_EQ(group["returns_known"], sum.second);
        EXPECT_EQ(group["net"], sum.second - sum.first);
    }

    // An unknown amount in an incomplete list is one unknown leg.
    json open = record(json::array({leg("entry", 100), leg("fee", nullptr)}), json::array());
    // Needed because a list marked complete may not hold an unknown amount. The known part is
    // still summed, so the 100 of the entry leg stays visible beside one unknown leg.
    open["costs_complete"] = false;
    const json unknown = journal::calculate_finances(open);
    EXPECT_EQ(unknown["money_groups"][0]["costs_unknown"], 1);
    EXPECT_EQ(unknown["money_groups"][0]["costs_known"], 100);
    EXPECT_FALSE(unknown["complete"]);
}

TEST(TournamentFinances, RoundsReturnHalfToEvenWithAFraction) {
    struct Case {
        int64_t costs, returns;
        const char* text;
    };
    // The percentage is (returns - costs) / costs * 100, kept to two decimals. For 800 and 801
    // that is 1 / 800 * 100 = 0.125, which goes to the even 0.12; for 800 and 803 it is 0.375 and
    // becomes 0.38. For 20001 and 20000 it is about -0.005, just short of the half, so it becomes
    // -0.0.
    const Case cases[] = {
        {800, 801, "0.12"},     // 0.125 rounds to even
        {800, 803, "0.38"},     // 0.375 rounds to even upwards
        {20001, 20000, "-0.0"}, // a loss that rounds to zero keeps its sign
        {100, 100, "0.0"},
        {3, 4, "33.33"},
        {1, 9007199254740991, "9.007199254740990e+17"},
    };
    for (const Case& c : cases) {
        const json finances = journal::calculate_finances(record(json::array({leg("entry", c.costs)}), json::array({leg("prize", c.returns)})));
        const std::string text = qm::core::canonical_json(finances["roi_percent"]);
        // For the huge ratio the check looks for the exponent alone, so the digits in the table
        // are not compared. The other cases must match to the character.
        if (std::string(c.text).find('e') != std::string::npos) {
            EXPECT_NE(text.find("e+17"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.text) << c.costs << "/" << c.returns;
        }
    }
    // Zero costs leave nothing to divide by, so the percentage is null even though 5 was returned.
    EXPECT_TRUE(journal::calculate_finances(record(json::array({leg("entry", 0)}), json::array({leg("prize", 5)})))["roi_percent"].is_null());
}

TEST(TournamentRecord, RefusesInTheRuleOrder) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* message;
    };
    // Each case damages one aspect of a valid record and names the message it must produce. Types
    // are strict: 1.0 is not accepted as schema version, true not as a position, 0 not as a flag.
    // Sizes that are refused include an identity of 161 characters, 101 legs and a currency code
    // of 13 characters.
    const Case cases[] = {
        {"extra member", [](json& r) { r["extra"] = 1; }, "Choose the complete supported tournament record"},
        {"schema as float", [](json& r) { r["schema_version"] = 1.0; }, "Choose the complete supported tournament record"},
        {"tab in identity", [](json& r) { r["player"] = "He\tro"; }, "player must be a single exact identity"},
        {"blank identity", [](json& r) { r["room"] = "  "; }, "room is invalid or too long"},
        {"long identity", [](json& r) { r["tournament_id"] = std::string(161, '7'); },
         "tournament_id is invalid or too long"},
        {"control in name", [](json& r) { r["name"] = std::string("a\x01"); }, "name is invalid or too long"},
        {"one-hour offset", [](json& r) { r["started_at"] = "2024-03-01T18:30:00+01:00"; },
         "started_at must be UTC or null"},
        {"no offset", [](json& r) { r["finished_at"] = "2024-03-01T18:30:00"; }, "finished_at must be UTC or null"},
        {"finish before start",
         [](json& r) {
             // Both times are valid UTC by themselves, so the refusal can come from their order
             // alone.
             r["started_at"] = "2024-03-02T00:00:00Z";
             r["finished_at"] = "2024-03-01T00:00:00Z";
         },
         "Finished time precedes started time"},
        {"boolean position", [](json& r) { r["finish_position"] = true; },
         "finish_position must be an exact bounded integer"},
        {"position beyond entrants",
         [](json& r) {
             // Position 10 among 9 entrants: each number is acceptable alone, and the rule
             // compares the two.
             r["finish_position"] = 10;
             r["entrants"] = 9;
         },
         "Finish position exceeds entrants"},
        {"status", [](json& r) { r["status"] = "done"; }, "Unknown tournament status"},
        {"flag", [](json& r) { r["archived"] = 0; }, "archived must be boolean"},
        {"too many legs", [](json& r) { r["costs"] = json::array(); for (int i = 0; i < 101; ++i) r["costs"].push_back(leg("fee", 1)); },
         "Use at most 100 costs legs"},
        {"return kind in costs", [](json& r) { r["costs"] = json::array({leg("prize", 1)}); }, "Invalid costs leg"},
        {"negative amount", [](json& r) { r["returns"] = json::array({leg("prize", -1)}); }, "amount must be an exact bounded integer"},
        {"chips", [](json& r) { r["costs"] = json::array({leg("entry", 1, "CHIPS")}); },
         "Cash journal requires an explicit uppercase currency code"},
        {"lowercase", [](json& r) { r["costs"] = json::array({leg("entry", 1, "usd")}); },
         "Cash journal requires an explicit uppercase currency code"},
        {"thirteen characters", [](json& r) { r["costs"] = json::array({leg("entry", 1, "ABCDEFGHIJKLM")}); },
         "Cash journal requires an explicit uppercase currency code"},
        {"unknown in complete list", [](json& r) { r["returns"] = json::array({leg("prize", nullptr)}); },
         "Complete returns cannot contain an unknown amount"},
        {"scale zero", [](json& r) { r["costs"] = json::array({leg("entry", 1, "USD", 0)}); },
         "unit_scale must be an exact bounded integer"},
    };
    for (const Case& c : cases) {
        // A new record per case keeps one change from carrying over into the next.
        json r = record();
        c.change(r);
        EXPECT_EQ(error_text([&] { journal::normalize_record(r); }), c.message) << c.name;
    }
}

// Identity is compared exactly, so the trailing space in the room name must survive. Times are
// brought to one spelling: a zero offset becomes Z, a zero fraction is dropped, and .25 is filled
// up to six digits as .250000.
TEST(TournamentRecord, KeepsIdentityExactAndNormalisesTimes) {
    json r = record();
    r["room"] = "PokerStars ";
    r["started_at"] = "2024-03-01T18:30:00.000000+00:00";
    r["finished_at"] = "2024-03-01T19:00:00.25Z";
    const json normalized = journal::normalize_record(r);
    EXPECT_EQ(normalized["room"], "PokerStars ");
    EXPECT_EQ(normalized["started_at"], "2024-03-01T18:30:00Z");
    EXPECT_EQ(normalized["finished_at"], "2024-03-01T19:00:00.250000Z");
}

TEST(TournamentJournal, SavesVersionsAndRefusesStaleOnes) {
    Journal j;
    const json first = record(json::array({leg("entry", 100)}), json::array({leg("prize", 250)}));
    // The second argument is the version the caller believes is stored, with 0 for no record yet.
    // Expecting 1 on an empty journal is a conflict, and the counts below show that neither table
    // kept a row.
    EXPECT_THROW(j.save(first, 1), journal::TournamentConflict);
    EXPECT_EQ(j.count("tournament_outcomes"), 0);
    EXPECT_EQ(j.count("tournament_outcome_revisions"), 0);

    const json saved = j.save(first, 0);
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["finances"]["net"], 150);
    EXPECT_EQ(saved["updated_at"], "2024-03-01T18:30:00Z");
    json second = first;
    second["archived"] = true;
    // The expected version 1 matches, so the record moves to version 2. The current row is
    // replaced while the revision is added, which leaves one outcome and two revisions.
    EXPECT_EQ(j.save(second, 1, "2024-03-02T00:00:00+00:00")["version"], 2);
    // Repeats the save with version 1, which is now stale. The counts that follow show that the
    // refused attempt added no third revision.
    EXPECT_EQ(error_text([&] { j.save(second, 1); }),
              "The tournament record changed. Review the latest version before saving.");
    EXPECT_EQ(j.count("tournament_outcome_revisions"), 2);
    EXPECT_EQ(*j.db.query_int64("SELECT version FROM tournament_outcomes"), 2);
    EXPECT_EQ(*j.db.query_int64("SELECT archived FROM tournament_outcomes"), 1);
    EXPECT_NO_THROW(journal::audit_journal(j.db));
    EXPECT_EQ(journal::journal_counts(j.db), (json{{"tournament_outcome_count", 1}, {"tournament_revision_count", 2}}));

    // Calls save_outcome directly to pass a null timestamp. Version 2 is the right one here, so
    // the missing timestamp is what causes the refusal.
    j.db.exec("BEGIN");
    EXPECT_EQ(error_text([&] { journal::save_outcome(j.db, first, 2, nullptr); }), "An update timestamp is required");
    // Closes the transaction so that the next call runs without one and meets the ownership rule,
    // despite a correct version and timestamp.
    j.db.exec("ROLLBACK");
    EXPECT_EQ(error_text([&] { journal::save_outcome(j.db, first, 2, "2024-03-02T00:00:00Z"); }),
              "Tournament save requires an owned transaction");
}

TEST(TournamentJournal, RevisionsAreImmutable) {
    Journal j;
    // SQLite triggers fire per row, so the table needs a revision before the statements below can
    // be refused.
    j.save(record(), 0);
    // INSERT OR REPLACE is tested separately because SQLite does not fire delete triggers for the
    // rows it replaces unless recursive triggers are switched on. A guard on UPDATE and DELETE
    // would not be enough.
    for (const char* sql : {"UPDATE tournament_outcome_revisions SET source='manual'",
                            "DELETE FROM tournament_outcome_revisions",
                            "INSERT OR REPLACE INTO tournament_outcome_revisions SELECT * FROM tournament_outcome_revisions"}) {
        EXPECT_EQ(error_text([&] { j.db.exec(sql); }), "Tournament revisions are immutable") << sql;
    }
    EXPECT_EQ(j.count("tournament_outcome_revisions"), 1);
}

TEST(TournamentJournal, AuditFindsEachInconsistency) {
    struct Case {
        const char* name;
        const char* sql;
        const char* message;
    };
    // Each statement forges one kind of damage on a journal holding a single version. The gap case
    // copies version 1 as version 3, so 2 is missing. The "not canonical" case merely adds spaces
    // after commas: the text is still JSON, yet the audit insists on the canonical spelling.
    const Case cases[] = {
        {"gap", "INSERT INTO tournament_outcome_revisions SELECT room,tournament_id,player,3,record,"
                "financial_projection,source,updated_at FROM tournament_outcome_revisions",
         "Tournament revision sequence is not contiguous"},
        {"copied column", "UPDATE tournament_outcomes SET archived=1",
         "Tournament current record does not match its latest revision"},
        {"not canonical", "UPDATE tournament_outcomes SET record=replace(record, ',', ', ')",
         "Stored tournament journal is inconsistent; preserve the database"},
        {"no revision", "DELETE FROM tournament_outcome_revisions", "Tournament current record has no revision"},
        {"no current", "DELETE FROM tournament_outcomes", "Tournament revision has no current record"},
    };
    for (const Case& c : cases) {
        Journal j;
        j.save(record(), 0);
        // The triggers step aside only to forge what an outside edit leaves.
        std::vector<std::pair<std::string, std::string>> triggers;
        // The trigger definitions are copied into memory first, because dropping a trigger also
        // removes its SQL from sqlite_master.
        auto kept = j.db.prepare("SELECT name, sql FROM sqlite_master WHERE type='trigger' ORDER BY name");
        while (kept.step()) triggers.emplace_back(kept.column_text(0), kept.column_text(1));
        // Releases the statement reading sqlite_master before the DROP TRIGGER statements change
        // the schema.
        kept = qm::core::Statement();
        for (const auto& trigger : triggers) j.db.exec("DROP TRIGGER " + trigger.first);
        j.db.exec(c.sql);
        // Puts the triggers back from their saved SQL, so that the audit meets the installed
        // layout and the forged rows are the one difference.
        for (const auto& trigger : triggers) j.db.exec(trigger.second);
        EXPECT_EQ(error_text([&] { journal::audit_journal(j.db); }), c.message) << c.name;
    }
}

TEST(TournamentJournal, InstallRefusesAnotherLayout) {
    qm::core::Connection db(":memory:");
    db.exec("CREATE TABLE tournament_outcomes(room TEXT)");
    // The table is already wrong at this point, but the missing transaction is reported first.
    EXPECT_EQ(error_text([&] { journal::install_schema(db); }), "Tournament journal installation requires a transaction");
    db.exec("BEGIN");
    // A table with the right name and other columns is refused, neither extended nor taken over as
    // it is.
    EXPECT_EQ(error_text([&] { journal::install_schema(db); }),
              "Unexpected tournament journal layout; preserve the database");
    db.exec("ROLLBACK");
}

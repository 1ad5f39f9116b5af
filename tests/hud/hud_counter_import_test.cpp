/*
 * Checks that adding a hand to the stored counters leaves them equal to a count made afresh over
 * the stored hands. A typical test stores a hand, reads or plants counter rows, stores another
 * hand without counting it, calls add_hand and compares the rows with fresh_counts. The order
 * matters: a row read after a hand was stored already includes it. The ledger in
 * hud_cache_completions records which hands were dealt with. Two tests take the same path through
 * a Store import, and the last ones compare the grouped evaluation with one evaluation per key.
 */
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_counter_keys.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::testing::error_text;
using qm::store::Store;
using qm::testing::HudStorage;
using qm::testing::TempDir;

namespace {

using Counts = std::pair<int64_t, int64_t>;

// What a fresh read of the key counts over every hand stored now.
Counts fresh_counts(qm::analytics::Analytics& engine, const std::string& id, int64_t version, const json& scope) {
    qm::statistic_batches::ManyOptions options;
    options.reviewed_ownership = true;
    // Pins the version, because a statistic can have several revisions and each counter row
    // belongs to one of them.
    options.versions = {{id, version}};
    const json record = qm::statistic_batches::evaluate_many(engine, json{id}, scope, options).at(id);
    return {record.at("hits").get<int64_t>(), record.at("opportunities").get<int64_t>()};
}

// The fingerprint a current row carries for this definition in the Club room. It is worked out
// from the database as it is now, so a row planted earlier can become stale when something the
// definition depends on moves.
std::string fingerprint(qm::analytics::Analytics& engine, const std::string& id, int64_t version) {
    return qm::hud_counter_keys::Fingerprints(engine.db())(engine.definition(id, version), "Club");
}

// Keeps the value's own type: a unit scale of 100 is bound as an integer and a room as text. A
// planted version may therefore also be a text, which the stale-row test needs.
void bind_value(qm::core::Statement& statement, int index, const json& value) {
    if (value.is_number_integer()) {
        statement.bind(index, value.get<int64_t>());
    } else {
        statement.bind(index, value.get<std::string>());
    }
}

// Writes the row as told, without checking the id, the version or the hash, so that tests can make
// rows no read would produce.
int64_t plant(qm::core::Connection& db, const std::string& id, const json& version, const json& scope,
              const std::string& hash, Counts counts) {
    auto insert = db.prepare(
        "INSERT INTO hud_statistic_cache(definition_id, definition_version, definition_hash, room, family,"
        " variant, ruleset_id, betting, game_kind, currency, unit_scale, player, hits, opportunities)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    insert.bind(1, id);
    bind_value(insert, 2, version);
    insert.bind(3, hash);
    int index = 4;
    // The nine scope fields fill parameters 4 to 12, so their order has to match the columns from
    // room to player in the statement above. The counts follow at 13 and 14.
    for (auto field : qm::hud_cache::SCOPE_FIELDS) bind_value(insert, index++, scope.at(std::string(field)));
    insert.bind(13, counts.first).bind(14, counts.second).run();
    return db.last_insert_rowid();
}

// A counter row as a read would leave it: counted over the hands stored now,
// under the current fingerprint unless told otherwise.
int64_t read_row(qm::analytics::Analytics& engine, const std::string& id, int64_t version, const json& scope,
             std::optional<std::string> hash = {}) {
    return plant(engine.db(), id, version, scope, hash.value_or(fingerprint(engine, id, version)),
                 fresh_counts(engine, id, version, scope));
}

// A deleted row gives no value, which keeps it apart from a row that stands at 0 of 0.
std::optional<Counts> row_counts(qm::core::Connection& db, int64_t row) {
    auto select = db.prepare("SELECT hits, opportunities FROM hud_statistic_cache WHERE id=?1");
    if (!select.bind(1, row).step()) return std::nullopt;
    return Counts{select.column_int64(0), select.column_int64(1)};
}

// An empty table makes the aggregate null, shown here as an empty text.
std::string ledger_of(qm::core::Connection& db) {
    return db.query_text("SELECT group_concat(hand_row_id) FROM hud_cache_completions").value_or("");
}

// Defaults to the limit cash key. Passing empty texts for the betting and the game kind gives the
// older shape of key, which takes in hands of any betting and kind.
json key(const std::string& player, const std::string& betting = "limit", const std::string& kind = "cash") {
    return {{"room", "Club"},      {"family", "draw"},  {"variant", "deuce_triple"},
            {"ruleset_id", "legacy.deuce_triple.v1"}, {"betting", betting}, {"game_kind", kind},
            {"currency", "USD"},   {"unit_scale", 100}, {"player", player}};
}

qm::import_transaction::ImportResult import_hands(Store& store, std::initializer_list<const char*> ids) {
    json hands = json::array();
    for (const char* id : ids) {
        json hand = qm::testing::replayable_hand(id);
        // The imported hands are moved into the room that key() names; otherwise the planted rows
        // would not belong to them.
        hand["room"] = "Club";
        hands.push_back(std::move(hand));
    }
    const std::string text = json{{"hands", hands}}.dump();
    qm::import_transaction::ImportRequest request;
    request.text = text;
    return qm::import_transaction::import_text(store, request, {.workers = 0});
}

int64_t hand_row(qm::core::Connection& db, const std::string& hand_id) {
    auto select = db.prepare("SELECT id FROM hands WHERE room='Club' AND hand_id=?1");
    // Returns 0 when the hand is not stored, which the import tests use to show that a hand was
    // rolled back.
    return select.bind(1, hand_id).step() ? select.column_int64(0) : 0;
}

// Hands of the worked table in the unrestricted room, with their betting
// structure and recorded game kind, written without counting.
struct Counting : HudStorage {
    int64_t hand(const std::string& id, const std::string& betting = "limit", const std::string& kind = "cash",
                 const std::string& status = "complete") {
        return stored(qm::testing::other_room_hand(id), betting, kind, status);
    }
    int64_t stored(json record, const std::string& betting, const std::string& kind,
                   const std::string& status = "complete") {
        record["betting"] = betting;
        const int64_t row = add(record, status);
        const std::string tournament = kind == "tournament" ? "'T1'" : "NULL";
        // The betting structure is part of the hand record, but the game kind is set in the
        // context table after the hand is stored. A tournament also gets an id, and other kinds
        // have theirs cleared.
        db.exec("UPDATE hand_game_context SET game_kind='" + kind + "', tournament_id=" + tournament +
                " WHERE hand_row_id=" + std::to_string(row));
        return row;
    }

    Counts fresh(const std::string& id, int64_t version, const json& scope) {
        return fresh_counts(*analytics, id, version, scope);
    }
    int64_t read(const std::string& id, int64_t version, const json& scope, std::optional<std::string> hash = {}) {
        return read_row(*analytics, id, version, scope, std::move(hash));
    }
    std::optional<Counts> counts(int64_t row) { return row_counts(db, row); }
    std::string ledger() { return ledger_of(db); }

    // Folds the outcome into one text of state, updated rows and reason, with a dash for no
    // reason: "added 4 -" means counted, four rows updated.
    std::string added(int64_t row) {
        const auto result = cache->add_hand(row);
        return std::string(result.added ? "added" : "not added") + " " + std::to_string(result.updated) + " " +
               result.reason.value_or("-");
    }

    // Three revisions of "my_line" that count Bob (a caller) differently.
    void three_meanings() {
        const auto condition = [](const char* field) { return json{{"field", field}, {"op", "eq"}, {"value", 1}}; };
        // Pairs of opportunity and hit. Bob calls and does not raise, so one hand gives him 1 of 1
        // under the first meaning, 0 of 1 under the second and 0 of 0 under the third.
        const std::vector<std::pair<const char*, const char*>> meanings = {
            {"vpip_opportunity", "vpip"}, {"vpip_opportunity", "pfr"}, {"pfr", "vpip"}};
        json body = {{"id", "my_line"}, {"name", "My line"}};
        for (int version = 1; version <= 3; ++version) {
            body["opportunity"] = condition(meanings[version - 1].first);
            body["hit"] = condition(meanings[version - 1].second);
            // A later save names the version it replaces, so saving with 1 creates 2. The first
            // save names none.
            if (version > 1) body["version"] = version - 1;
            ASSERT_EQ(analytics->save_definition(body)["version"], version);
        }
    }

    // Every counter row as "id:hits/opportunities", and each row's
    // disagreement with a fresh count of its key.
    std::vector<std::string> rows(std::vector<std::string>& wrong) {
        // Disagreements go into the caller's list while the rows are returned, so a test can both
        // compare two runs and check each against the truth.
        std::vector<std::string> out;
        auto select = db.prepare(
            "SELECT id, definition_id, definition_version, room, family, variant, ruleset_id, betting, game_kind,"
            " currency, unit_scale, player, hits, opportunities FROM hud_statistic_cache ORDER BY id");
        while (select.step()) {
            json scope = json::object();
            // Columns 3 to 11 are the scope, taken under their own names. Column 10 is the unit
            // scale, which has to stay an integer for the key to match.
            for (int column = 3; column <= 11; ++column) {
                scope[select.column_name(column)] =
                    column == 10 ? json(select.column_int64(column)) : json(select.column_text(column));
            }
            const Counts stored{select.column_int64(12), select.column_int64(13)};
            const std::string row = std::to_string(select.column_int64(0)) + ":" + std::to_string(stored.first) + "/" +
                                    std::to_string(stored.second);
            if (fresh(select.column_text(1), select.column_int64(2), scope) != stored) {
                wrong.push_back(row + " " + select.column_text(1) + " " + scope.dump());
            }
            out.push_back(row);
        }
        return out;
    }
};

// Forces add_hand onto one evaluation per key for the life of the object.
struct PerKeyRoad {
    explicit PerKeyRoad(bool on) { qm::hud_cache::force_per_key_import(on); }
    // Set back to false even when a test ends early, because the switch lives outside the object
    // and would otherwise carry over into the next test.
    ~PerKeyRoad() { qm::hud_cache::force_per_key_import(false); }
};

// Counts the statements compiled while `on` that read a fact table.
// Installed before anything is prepared: installing an authorizer expires
// every prepared statement of the connection.
class FactCompiles {
public:
    explicit FactCompiles(qm::core::Connection& db) : handle_(db.handle()) {
        // SQLite keeps this object's address for its later calls. That is why the object cannot be
        // copied and why the destructor removes the callback before the address goes bad.
        sqlite3_set_authorizer(handle_, &FactCompiles::seen, this);
    }
    ~FactCompiles() { sqlite3_set_authorizer(handle_, nullptr, nullptr); }
    FactCompiles(const FactCompiles&) = delete;
    FactCompiles& operator=(const FactCompiles&) = delete;
    bool on = false;
    int64_t count = 0;

private:
    // Static because SQLite calls it as a plain function and passes the object back as the first
    // argument. It is called for each column reference while a statement is compiled, so one
    // statement can raise the count more than once; the test relies on zero against more than
    // zero.
    static int seen(void* self, int action, const char* table, const char*, const char*, const char*) {
        auto* compiles = static_cast<FactCompiles*>(self);
        if (compiles->on && action == SQLITE_READ && table != nullptr &&
            (std::string(table) == "participant_facts" || std::string(table) == "decision_facts")) {
            ++compiles->count;
        }
        // Everything is allowed; the callback only watches.
        return SQLITE_OK;
    }
    sqlite3* handle_;
};

}  // namespace

TEST(HudCounterImport, HandsThatAreNotCompleteAreLeftAlone) {
    Counting hud;
    hud.hand("1");
    const int64_t ann = hud.read("vpip", 1, key("Ann"));
    const int64_t pending = hud.hand("2", "limit", "cash", "pending");
    const int64_t invalid = hud.hand("3", "limit", "cash", "invalid");
    const int64_t bare = hud.hand("4");
    // This hand keeps its complete status but loses its participant facts, and it must be treated
    // like an unfinished one.
    hud.db.exec("DELETE FROM participant_facts WHERE hand_row_id=" + std::to_string(bare));

    // Row 99 belongs to no hand. It is answered with the same reason as a pending hand and raises
    // no error, unlike the ids below 1 further down.
    for (int64_t row : {pending, invalid, bare, int64_t{99}}) {
        // An unchanged count shows that the refusal wrote nothing, neither a counter nor a ledger
        // entry.
        const int64_t changes = hud.db.total_changes();
        EXPECT_EQ(hud.added(row), "not added 0 not_complete") << row;
        EXPECT_EQ(hud.db.total_changes(), changes) << row;
    }
    EXPECT_EQ(hud.ledger(), "");
    EXPECT_EQ(hud.counts(ann), hud.fresh("vpip", 1, key("Ann")));

    for (int64_t row : {int64_t{0}, int64_t{-1}}) {
        // Stays in place if nothing is thrown, so the comparison then fails with a readable text.
        std::string kind = "(no error)";
        try {
            hud.cache->add_hand(row);
        } catch (const qm::core::AnalyticsError& error) {
            kind = error.what();
        }
        EXPECT_EQ(kind, "Hand row id must be a positive integer") << row;
    }
}

TEST(HudCounterImport, AHandIsCountedOnceAndBeforeAnyReadOnlyMarked) {
    Counting hud;
    const int64_t first = hud.hand("1");
    // Nothing has been read yet, so there is no counter to update, but the hand still enters the
    // ledger. A later read will count it from the stored facts.
    EXPECT_EQ(hud.added(first), "added 0 -");
    EXPECT_EQ(hud.ledger(), std::to_string(first));
    EXPECT_EQ(hud.counters(), 0);

    hud.read("vpip", 1, key("Ann"));
    const int64_t changes = hud.db.total_changes();
    // The row read in between already contains this hand. Adding it again would count it twice, so
    // the ledger stops it before anything is written.
    EXPECT_EQ(hud.added(first), "not added 0 already_counted");
    EXPECT_EQ(hud.db.total_changes(), changes);
}

TEST(HudCounterImport, RowsOfTheHandsAccountsGrowAsAFreshCountWould) {
    Counting hud;
    hud.hand("1");
    const json limit_cash = key("Ann");
    // Empty betting and kind: the older shape of row, which has to grow with every one of the
    // three hands below.
    const json open = key("Ann", "", "");
    struct Planted {
        const char* name;
        std::string id;
        json scope;
        int64_t row = 0;
    };
    std::vector<Planted> planted = {
        {"vpip limit cash", "vpip", limit_cash},
        {"pfr limit cash", "pfr", limit_cash},
        {"vpip old shape", "vpip", open},
        {"vpip limit tournament", "vpip", key("Ann", "limit", "tournament")},
        {"vpip no-limit cash", "vpip", key("Ann", "no_limit", "cash")},
        {"vpip Bob limit cash", "vpip", key("Bob")},
        {"vpip of a player not seated", "vpip", key("Dee")},
    };
    // The rows are read after hand 1 and before the others, so they start with that hand included
    // and must gain the rest through add_hand.
    for (auto& p : planted) p.row = hud.read(p.id, 1, p.scope);

    // A cash limit hand, a tournament limit hand and a cash no-limit hand:
    // the old-shape row takes all three, every exact row only its own.
    struct Next {
        const char* id;
        const char* betting;
        const char* kind;
        // Counts the rows evaluated and not those that changed. For the limit cash hand that is
        // Ann's two limit cash rows, her limit tournament row, Bob's row and the older shape, so
        // 5. For the no-limit hand it is her no-limit row and the older shape, so 2.
        int64_t updated;  // Ann's and Bob's rows of its betting and Ann's old-shape row
    };
    for (const Next& next : {Next{"2", "limit", "cash", 5}, Next{"3", "limit", "tournament", 5},
                             Next{"4", "no_limit", "cash", 2}}) {
        const auto result = hud.cache->add_hand(hud.hand(next.id, next.betting, next.kind));
        EXPECT_TRUE(result.added);
        EXPECT_EQ(result.updated, next.updated) << next.id;
        for (const auto& p : planted) {
            EXPECT_EQ(hud.counts(p.row), hud.fresh(p.id, 1, p.scope)) << p.name << " after hand " << next.id;
        }
    }
    // The counts really moved, so the comparison above was not vacuous.
    EXPECT_GT(hud.counts(planted[2].row)->second, 1);
    // Dee sits in none of the hands, so her row must stay at 0 of 0.
    EXPECT_EQ(hud.counts(planted[6].row), (Counts{0, 0}));
}

TEST(HudCounterImport, StaleRowsTouchedByTheHandAreDeletedQuietly) {
    Counting hud;
    hud.db.exec("BEGIN");
    // Installs the projection that the continuation-bet statistic draws on, whose generation is
    // moved further down.
    qm::draw_continuation::install_schema(hud.db);
    hud.db.exec("COMMIT");
    hud.hand("1");
    const json ann = key("Ann");
    const int64_t current = hud.read("vpip", 1, ann);
    // Current when it is read. Its fingerprint depends on the projection's generation, so the
    // later update makes it stale without touching the row.
    const int64_t continuation = hud.read("cbet_draw_1", 1, ann);
    const int64_t other_hash = hud.read("pfr", 1, ann, std::string(64, 'a'));
    const int64_t unknown = plant(hud.db, "no_such_statistic", 1, ann, std::string(64, 'a'), {0, 0});
    // The fingerprint is a valid one, so the version alone makes this row unusable; the next row
    // does the same with a text as its version.
    const int64_t version_zero = plant(hud.db, "vpip", 0, key("Bob"), fingerprint(*hud.analytics, "vpip", 1), {0, 0});
    const int64_t version_text = plant(hud.db, "vpip", "one", key("Cy"), fingerprint(*hud.analytics, "vpip", 1), {0, 0});
    // Stale, but no account of the next hand: untouched.
    const int64_t elsewhere = hud.read("pfr", 1, key("Dee"), std::string(64, 'a'));

    // The continuation-bet projection moves to a newer generation.
    hud.db.exec("UPDATE meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='" +
                std::string(qm::draw_continuation::GENERATION_KEY) + "'");
    const int64_t next = hud.hand("2");
    // Only the current row is counted as updated. The five deletions appear neither in the number
    // nor as a reason.
    EXPECT_EQ(hud.added(next), "added 1 -");
    for (int64_t gone : {continuation, other_hash, unknown, version_zero, version_text}) {
        EXPECT_FALSE(hud.counts(gone).has_value()) << gone;
    }
    EXPECT_EQ(hud.counts(current), hud.fresh("vpip", 1, ann));
    // This row is just as stale, but Dee is not in the hand. An addition looks at the rows of the
    // accounts seated in it and leaves others for later.
    EXPECT_TRUE(hud.counts(elsewhere).has_value());
}

TEST(HudCounterImport, VersionsOfOneStatisticAreCountedEachUnderItsOwnMeaning) {
    Counting hud;
    hud.hand("1");
    // Three revisions plus a second statistic: a batch holding two revisions
    // of one id would mix them up.
    hud.three_meanings();
    const json bob = key("Bob");
    std::vector<std::pair<int64_t, int64_t>> rows;  // (row, version)
    // One row for each revision, all for the same player and key, so that the version is the only
    // thing telling them apart.
    for (int64_t version = 1; version <= 3; ++version) rows.emplace_back(hud.read("my_line", version, bob), version);
    const int64_t vpip = hud.read("vpip", 1, bob);

    // Three revisions of my_line and one vpip row make the four updates.
    EXPECT_EQ(hud.added(hud.hand("2")), "added 4 -");
    std::vector<Counts> seen;
    for (const auto& [row, version] : rows) {
        EXPECT_EQ(hud.counts(row), hud.fresh("my_line", version, bob)) << version;
        seen.push_back(*hud.counts(row));
    }
    EXPECT_EQ(hud.counts(vpip), hud.fresh("vpip", 1, bob));
    // After two hands the three meanings give 2 of 2, 0 of 2 and 0 of 0. Different values are
    // needed here: equal ones would not reveal a mix-up between revisions.
    EXPECT_EQ(seen, (std::vector<Counts>{{2, 2}, {0, 2}, {0, 0}}));
}

TEST(HudCounterImport, TheImportCountsEachCompleteHandAndTheLedgerOutlivesTheProcess) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    const json ann = key("Ann", "", "");
    {
        Store store(path, nullptr, false);
        // No counter exists yet, so the first import just marks its hand. The row read afterwards
        // includes that hand, and the next import has to make the row grow.
        ASSERT_EQ(import_hands(store, {"1"}).imported, 1);
        EXPECT_EQ(ledger_of(*store.db), std::to_string(hand_row(*store.db, "1")));
        const int64_t row = read_row(*store.analytics, "vpip", 1, ann);
        const Counts before = *row_counts(*store.db, row);
        ASSERT_EQ(import_hands(store, {"2", "3"}).imported, 2);
        EXPECT_EQ(row_counts(*store.db, row), fresh_counts(*store.analytics, "vpip", 1, ann));
        // Each imported hand gives Ann one more opportunity, so two hands add 2.
        EXPECT_EQ(row_counts(*store.db, row)->second, before.second + 2);
        store.close();
    }
    // Opens the same file again after the first store was closed, so whatever it knows about
    // counted hands comes from the database.
    Store store(path, nullptr, false);
    for (const char* id : {"1", "2", "3"}) {
        const auto result = store.hud_statistics->add_hand(hand_row(*store.db, id));
        EXPECT_EQ(result.reason, "already_counted") << id;
        EXPECT_FALSE(result.added);
    }
}

TEST(HudCounterImport, ACountingFailureRejectsTheHandOrFailsTheWholeImport) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    ASSERT_EQ(import_hands(store, {"1"}).imported, 1);
    const json ann = key("Ann", "", "");
    const int64_t row = read_row(*store.analytics, "vpip", 1, ann);
    const Counts start = *row_counts(db, row);
    const std::string first = ledger_of(db);
    // An exception from C++ code inside the trigger. It is expected to fail the whole import,
    // while an ordinary SQL abort, tried later, rejects one hand.
    db.create_function("test_counting_failure", 1, [](const std::vector<qm::core::SqlValue>&) -> qm::core::SqlValue {
        throw std::runtime_error("counting broke");
    });
    // The third hand fails when it enters the ledger, after the second hand
    // of the same import was counted.
    const auto fail_third = [&](const std::string& action) {
        // The trigger is replaced between the two parts of the test. It is temporary, so it
        // belongs to this connection and leaves the stored schema alone.
        db.exec("DROP TRIGGER IF EXISTS temp.fail_third");
        db.exec("CREATE TEMP TRIGGER fail_third AFTER INSERT ON hud_cache_completions"
                " WHEN NEW.hand_row_id=(SELECT id FROM hands WHERE room='Club' AND hand_id='3') BEGIN " +
                action + "; END");
    };

    fail_third("SELECT test_counting_failure(NEW.hand_row_id)");
    EXPECT_NE(error_text([&] { import_hands(store, {"2", "3"}); }).find("counting broke"), std::string::npos);
    // Hand 2 had been counted before hand 3 failed. The ledger, the counter and the hand itself
    // must all be back where they were.
    EXPECT_EQ(ledger_of(db), first);
    EXPECT_EQ(row_counts(db, row), start);
    EXPECT_EQ(hand_row(db, "2"), 0);

    // This abort undoes hand 3 alone, so hand 2 stays imported and counted, and the error is
    // listed in the result.
    fail_third("SELECT RAISE(ABORT, 'counter refused')");
    const auto result = import_hands(store, {"2", "3"});
    EXPECT_EQ(result.imported, 1);
    EXPECT_EQ(result.invalid, 1);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0]["message"].get<std::string>().find("counter refused"), std::string::npos);
    EXPECT_EQ(hand_row(db, "3"), 0);
    EXPECT_EQ(ledger_of(db), first + "," + std::to_string(hand_row(db, "2")));
    EXPECT_EQ(row_counts(db, row), fresh_counts(*store.analytics, "vpip", 1, ann));
    // Exactly one more opportunity: hand 2 is in, and nothing of hand 3 was left behind in the
    // counter.
    EXPECT_EQ(row_counts(db, row)->second, start.second + 1);
    db.exec("DROP TRIGGER temp.fail_third");
}

TEST(HudCounterImport, StorageDamagedAfterAnEarlierAdditionIsStillRefused) {
    // Layout damage and damaged meta rows, after the first hand was added.
    for (const char* damage : {"UPDATE hud_cache_meta SET value='6' WHERE key='format_version'",
                               "UPDATE hud_cache_meta SET value='x' WHERE key='context_revision'",
                               "UPDATE hud_ownership_meta SET cache_hooks_version=0",
                               "DROP TRIGGER hud_context_insert", "DROP INDEX hud_statistic_cache_scope"}) {
        // A new database for each kind of damage, since the previous one is beyond use.
        Counting hud;
        // The first addition passes the storage check. The damage comes after it, so a result
        // remembered from that pass must not let the second hand through.
        EXPECT_EQ(hud.added(hud.hand("1")), "added 0 -") << damage;
        const int64_t next = hud.hand("2");
        hud.db.exec(damage);
        const std::string refusal = error_text([&] { qm::hud_scope::assert_hud_storage(hud.db); });
        EXPECT_NE(refusal, "(no error)") << damage;
        // The addition has to refuse with the same words as the storage check itself, and the
        // ledger must still hold just the first hand.
        EXPECT_EQ(error_text([&] { hud.cache->add_hand(next); }), refusal) << damage;
        EXPECT_EQ(hud.ledger(), "1") << damage;
    }
}

// The same reads and hands on both roads: rows of the full, old seven-field
// and legacy five-field shapes, of both statistic sources, and three
// revisions of one id, over hands of two betting structures, three game
// kinds and a changed line-up. The grouped evaluation must leave exactly the
// rows one evaluation per key leaves, each equal to a fresh count.
TEST(HudCounterImport, TheGroupedEvaluationCountsWhatEachKeyCountsAlone) {
    // What one run leaves behind: the rows, those that differ from a fresh count, the updates per
    // hand and how many evaluations were grouped.
    struct Road {
        std::vector<std::string> rows;
        std::vector<std::string> wrong;
        std::vector<std::string> results;
        int64_t grouped = 0;
    };
    const auto run = [](bool per_key) {
        // Chosen before the storage exists and put back when the run ends, so the two runs cannot
        // influence each other.
        const PerKeyRoad road_choice(per_key);
        Road road;
        Counting hud;
        hud.hand("1");
        hud.three_meanings();
        const json ids = {"vpip", "pfr", "rfi", "showdown", "pat_draw_1", "draw_1_cards_2", "draw_1_cards_0"};
        // Lacks betting and game kind. The five-field scope below also lacks family and ruleset,
        // so both take in hands that the full keys keep apart.
        const json seven = {{"room", "Club"},     {"family", "draw"}, {"variant", "deuce_triple"},
                            {"ruleset_id", "legacy.deuce_triple.v1"}, {"player", "Ann"},
                            {"currency", "USD"},  {"unit_scale", 100}};
        const json five = {{"room", "Club"}, {"variant", "deuce_triple"}, {"player", "Bob"}, {"currency", "USD"},
                           {"unit_scale", 100}};
        for (const json& scope : {key("Ann"), key("Ann", "limit", "tournament"), key("Ann", "no_limit", "cash"),
                                  key("Bob"), key("Cy", "limit", "unknown"), key("Dee"), seven, five}) {
            // Reading the values is what creates the counter rows, here with hand 1 included. Both
            // runs read in the same order, so their row ids can be compared as well.
            hud.cache->values(ids, scope);
        }
        for (int64_t version = 1; version <= 3; ++version) {
            // One revision per read, so each one gets a row of its own.
            for (const json& scope : {key("Bob"), five}) hud.cache->values({"my_line"}, scope, {{"my_line", version}});
        }
        struct Next {
            json record;
            const char* betting;
            const char* kind;
        };
        const std::vector<Next> hands = {
            {qm::testing::other_room_hand("2"), "limit", "cash"},
            {qm::testing::other_room_hand("3"), "limit", "tournament"},
            {qm::testing::other_room_hand("4"), "no_limit", "cash"},
            {qm::testing::renamed(qm::testing::other_room_hand("5"), "Bob", "Dee"), "limit", "cash"},
            {qm::testing::other_room_hand("6"), "limit", "unknown"},
        };
        for (const Next& next : hands) {
            // In hand 5 Dee takes Bob's place, so her rows, read while she had no hands, begin to
            // grow and Bob's must stand still.
            const auto result = hud.cache->add_hand(hud.stored(next.record, next.betting, next.kind));
            road.results.push_back(std::to_string(result.updated));
            road.grouped += result.grouped;
        }
        road.rows = hud.rows(road.wrong);
        return road;
    };
    const Road grouped = run(false);
    const Road per_key = run(true);
    EXPECT_EQ(grouped.rows, per_key.rows);
    EXPECT_EQ(grouped.results, per_key.results);
    // The text after the check is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(grouped.wrong.empty()) << grouped.wrong.front();
    EXPECT_TRUE(per_key.wrong.empty()) << per_key.wrong.front();
    // Each road really was taken, and the hands moved the counts.
    EXPECT_EQ(per_key.grouped, 0);
    // Guards against a comparison of two identical runs: the grouped road must have been used
    // widely, and the forced one not at all.
    EXPECT_GT(grouped.grouped, 100);
    // Eight scopes with seven statistics and three revisions over two scopes make 62 keys read, so
    // the limit of 50 shows that the comparison covers most of them.
    EXPECT_GT(grouped.rows.size(), 50u);
}

TEST(HudCounterImport, LaterHandsCompileNoStatementOverTheFacts) {
    // Per road: the fact-reading compiles of the third hand's addition.
    const auto compiles_of_third = [](bool per_key) {
        const PerKeyRoad road(per_key);
        Counting hud;
        // Installed before the first hand and the first read. Doing it later would expire the
        // prepared statements, and their recompilation would be counted.
        FactCompiles compiles(hud.db);
        hud.hand("1");
        const json ids = {"vpip", "pfr", "rfi", "pat_draw_1"};
        for (const char* player : {"Ann", "Bob", "Cy"}) hud.cache->values(ids, key(player));
        // Three players with four statistics each give 12 rows. This addition runs uncounted and
        // may compile what later hands reuse.
        EXPECT_EQ(hud.added(hud.hand("2")), "added 12 -");
        // Stored before counting is switched on, so that just the addition is measured and not the
        // writing of the hand.
        const int64_t third = hud.hand("3");
        compiles.on = true;
        EXPECT_EQ(hud.added(third), "added 12 -");
        // Switched off before the rows are checked, because the fresh counts read the fact tables
        // themselves.
        compiles.on = false;
        std::vector<std::string> wrong;
        hud.rows(wrong);
        EXPECT_TRUE(wrong.empty()) << wrong.front();
        return compiles.count;
    };
    // Zero means that the third hand ran entirely on statements compiled earlier, so the cost of
    // compiling does not grow with the number of hands.
    EXPECT_EQ(compiles_of_third(false), 0);
    // The check sees compiles: one evaluation per key compiles its scope on
    // every hand.
    EXPECT_GT(compiles_of_third(true), 0);
}

/*
 * Works out for each participant of a hand whether the player could act before any paid call, bet
 * or raise, and whether that action was a bet or raise, once by phase and once by betting round.
 * hand_flags holds the rule; publish_hand feeds it from facts in memory, backfill from stored
 * ones. Triggers delete a hand's rows when its facts change, so a missing row means the flags must
 * be computed. instance_scope reads stored flags only after capability has matched the markers in
 * meta and the schema text. ensure_projection installs and, if needed, refills within one
 * savepoint.
 */
#include "quill_mark/projections/opening_flags_projection.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::opening_flags_projection {

// Stored tables are compared with this text after collapse_blanks. Any other change to it makes
// capability false and check_refusals throw for a database that already has the table, so it needs
// a new format and a migration.
const std::string_view TABLE_DDL =
    "CREATE TABLE opening_flags(\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    player TEXT NOT NULL,\n"
    "    rfi INTEGER NOT NULL CHECK(typeof(rfi)='integer' AND rfi IN (0,1)),\n"
    "    rfi_opportunity INTEGER NOT NULL CHECK(typeof(rfi_opportunity)='integer' AND rfi_opportunity IN (0,1)),\n"
    "    hybrid_rfi INTEGER NOT NULL CHECK(typeof(hybrid_rfi)='integer' AND hybrid_rfi IN (0,1)),\n"
    "    hybrid_rfi_opportunity INTEGER NOT NULL CHECK(typeof(hybrid_rfi_opportunity)='integer' AND "
    "hybrid_rfi_opportunity IN (0,1)),\n"
    "    PRIMARY KEY(hand_row_id,player)\n"
    ")";

namespace {

constexpr const char* TRIGGER_MISMATCH = "Opening projection trigger has an unexpected definition: ";
// A plain INSERT: a second row for the same hand and player breaks the primary key, so the hand's
// old rows must be gone first.
constexpr const char* INSERT_ROW =
    "INSERT INTO opening_flags(hand_row_id,player,rfi,rfi_opportunity,hybrid_rfi,hybrid_rfi_opportunity) "
    "VALUES (?1,?2,?3,?4,?5,?6)";

// A draw is not counted, so it neither uses up a player's first decision nor ends the opportunity
// of others.
bool is_decision_kind(std::string_view kind) {
    return kind == "fold" || kind == "check" || kind == "call" || kind == "bet" || kind == "raise";
}

// Null counts as no, so a record with an unknown phase or round is on neither clock.
bool is_one(const std::optional<int64_t>& value) { return value && *value == 1; }

// An inner quote is doubled, as SQL requires: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// SQLite changes this number with each schema change. A stored copy that still matches therefore
// shows that no table, index or trigger was altered since it was recorded.
int64_t schema_cookie(core::Connection& db) {
    auto select = db.prepare("PRAGMA schema_version");
    select.step();
    return select.column_int64(0);
}

// The target is the rest of the condition with its operator, such as =NEW.id or IN
// (OLD.id,NEW.id).
std::string delete_statement(std::string_view target) {
    return "DELETE FROM opening_flags WHERE hand_row_id " + std::string(target) + ";";
}

// The text is compared character for character with the stored trigger, so even a changed blank
// here makes existing triggers count as foreign.
Trigger make_trigger(std::string name, const std::string& event, std::string_view table,
                     const std::vector<std::string_view>& targets) {
    std::string sql = "CREATE TRIGGER " + name + " " + event + " ON " + std::string(table) + " BEGIN ";
    for (auto target : targets) sql += delete_statement(target);
    sql += " END";
    return {std::move(name), std::move(sql)};
}

// Whether `hands` has room and hand_id with a unique, non-partial index on
// exactly (room, hand_id) in binary collation: a replacing write then
// displaces another hand row without its delete triggers.
bool has_conflict_target(core::Connection& db, const std::vector<layout::Column>& columns) {
    if (!layout::find_column(columns, "room") || !layout::find_column(columns, "hand_id")) return false;
    for (const auto& index : layout::table_indexes(db, "hands")) {
        // The order of the index columns matters here: an index on (hand_id, room) does not pass,
        // nor does one with a third column.
        if (!index.unique || index.partial || index.columns.size() != 2) continue;
        bool exact = true;
        const char* names[] = {"room", "hand_id"};
        for (size_t i = 0; i < 2; ++i) {
            const auto& column = index.columns[i];
            std::string collation = column.collation;
            std::transform(collation.begin(), collation.end(), collation.begin(), ::toupper);
            if (column.expression || column.name != names[i] || collation != "BINARY") exact = false;
        }
        if (exact) return true;
    }
    return false;
}

std::vector<Trigger> triggers_of(core::Connection& db, bool legacy_update) {
    const auto columns = layout::table_columns(db, "hands");
    const bool conflict = has_conflict_target(db, columns);
    // Finds the hand that a replacing write would push out because it has the same room and
    // hand_id. SQLite does not fire delete triggers for such a row unless recursive triggers are
    // on, so its flags must be cleared beforehand.
    const std::string_view displaced = "IN (SELECT id FROM hands WHERE room=NEW.room AND hand_id=NEW.hand_id)";
    std::string update_event = "BEFORE UPDATE";
    // Lists every column except validation, so that an update of validation alone leaves the flags
    // in place. The rowid aliases are named too, since a write through them can change the hand's
    // id. Sorting makes the text independent of column order: for id, room and validation it reads
    // BEFORE UPDATE OF "_rowid_","id","oid","room","rowid". Without a validation column, or for
    // the legacy text, every update fires.
    if (!legacy_update && layout::find_column(columns, "validation")) {
        std::vector<std::string> names = {"oid", "rowid", "_rowid_"};
        for (const auto& column : columns) {
            if (column.name != "validation") names.push_back(column.name);
        }
        std::sort(names.begin(), names.end());
        update_event += " OF ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) update_event += ',';
            update_event += quote_identifier(names[i]);
        }
    }
    // A write that replaces the row at an existing rowid may take it from another hand. The BEFORE
    // triggers look up that old hand while the row is still there; the AFTER triggers can name
    // only the hands in OLD and NEW.
    const std::string_view decision_row = "IN (SELECT hand_row_id FROM decision_facts WHERE rowid=NEW.rowid)";
    const std::string_view participant_row = "IN (SELECT hand_row_id FROM participant_facts WHERE rowid=NEW.rowid)";
    std::vector<Trigger> out = {
        make_trigger("opening_decision_before_insert", "BEFORE INSERT", "decision_facts", {decision_row}),
        make_trigger("opening_decision_before_update", "BEFORE UPDATE", "decision_facts", {decision_row}),
        make_trigger("opening_decision_insert", "AFTER INSERT", "decision_facts", {"=NEW.hand_row_id"}),
        make_trigger("opening_decision_delete", "AFTER DELETE", "decision_facts", {"=OLD.hand_row_id"}),
        make_trigger("opening_decision_update", "AFTER UPDATE", "decision_facts",
                     {"IN (OLD.hand_row_id,NEW.hand_row_id)"}),
        make_trigger("opening_participant_before_insert", "BEFORE INSERT", "participant_facts", {participant_row}),
        make_trigger("opening_participant_before_update", "BEFORE UPDATE", "participant_facts", {participant_row}),
        make_trigger("opening_participant_insert", "AFTER INSERT", "participant_facts", {"=NEW.hand_row_id"}),
        make_trigger("opening_participant_delete", "AFTER DELETE", "participant_facts", {"=OLD.hand_row_id"}),
        make_trigger("opening_participant_update", "AFTER UPDATE", "participant_facts",
                     {"IN (OLD.hand_row_id,NEW.hand_row_id)"}),
        conflict ? make_trigger("opening_hand_before_insert", "BEFORE INSERT", "hands", {"=NEW.id", displaced})
                 : make_trigger("opening_hand_before_insert", "BEFORE INSERT", "hands", {"=NEW.id"}),
        make_trigger("opening_hand_insert", "AFTER INSERT", "hands", {"=NEW.id"}),
        make_trigger("opening_hand_delete", "BEFORE DELETE", "hands", {"=OLD.id"}),
        conflict ? make_trigger("opening_hand_before_update", update_event, "hands",
                                {"IN (OLD.id,NEW.id)", displaced})
                 : make_trigger("opening_hand_before_update", update_event, "hands", {"IN (OLD.id,NEW.id)"}),
    };
    return out;
}

// The namespace: "opening_flags" and every name matching "opening_*".
std::vector<sidecar::Stored> namespace_objects(core::Connection& db) { return sidecar::stored_with_prefix(db, "opening_"); }

// The markers go together with the rows: without the format marker capability is false, so an
// empty or half-filled table is not read as complete.
void delete_markers_and_rows(core::Connection& db) {
    auto remove = db.prepare("DELETE FROM meta WHERE key IN (?1,?2)");
    remove.bind(1, FORMAT_KEY).bind(2, COOKIE_KEY).run();
    db.exec("DELETE FROM opening_flags");
}

void upsert_meta(core::Connection& db, std::string_view key, std::string_view value) {
    auto upsert = db.prepare(
        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    upsert.bind(1, key).bind(2, value).run();
}

// The caller clears the hand's rows first and passes each player once, or the primary key rejects
// the insert.
void insert_rows(statement_cache::StatementCache& sql, int64_t row_id, const std::vector<Flags>& flags) {
    for (const auto& row : flags) {
        auto insert = sql.use(INSERT_ROW);
        insert->bind(1, row_id)
            .bind(2, row.player)
            .bind(3, row.rfi)
            .bind(4, row.rfi_opportunity)
            .bind(5, row.hybrid_rfi)
            .bind(6, row.hybrid_rfi_opportunity)
            .run();
    }
}

// What capability reads after the markers and the fact layout: nothing
// foreign in the namespace, the exact table text, every trigger exact.
bool objects_exact(core::Connection& db) {
    // Expected triggers are derived from the present columns and indexes of hands, so a change to
    // that table can make triggers inexact that matched before.
    const auto expected = expected_triggers(db);
    const auto stored = namespace_objects(db);
    bool table_seen = false;
    std::set<std::string> seen;
    for (const auto& object : stored) {
        if (object.name == TABLE && object.type == "table") {
            table_seen = true;
            if (!object.sql || layout::collapse_blanks(*object.sql) != layout::collapse_blanks(TABLE_DDL)) {
                return false;
            }
            continue;
        }
        const auto found = std::find_if(expected.begin(), expected.end(),
                                        [&](const Trigger& t) { return t.name == object.name; });
        if (found == expected.end() || object.type != "trigger" || !object.sql || *object.sql != found->sql) {
            return false;
        }
        seen.insert(object.name);
    }
    // Foreign objects have already returned false above, so equal counts mean that no expected
    // trigger is absent.
    return table_seen && seen.size() == expected.size();
}

}  // namespace

// Records must come in event order, as each clock only moves forward. Clock 0 runs on phase zero,
// clock 1 on betting round zero, and one record can move both. Say A folds, B raises 6 and C calls
// 6, all funded and on both clocks: A gets an opportunity without a hit, B gets both, and C gets
// neither because B's money has closed the clock.
std::vector<Flags> hand_flags(const std::vector<std::string>& participants, const std::vector<Record>& records) {
    std::vector<Flags> out;
    out.reserve(participants.size());
    for (const auto& name : participants) out.push_back(Flags{.player = name});
    // The pointer into out stays valid because the vector no longer grows once the participants
    // are in.
    const auto find = [&](const std::string& player) -> Flags* {
        for (auto& row : out) {
            if (row.player == player) return &row;
        }
        return nullptr;
    };
    struct Clock {
        std::set<std::string> seen;
        bool positive = false;
    } clocks[2];
    for (const auto& record : records) {
        const bool on[2] = {is_one(record.phase_zero), is_one(record.betting_zero)};
        for (int c = 0; c < 2; ++c) {
            if (!on[c]) continue;
            Clock& clock = clocks[c];
            Flags* row = find(record.player);
            // Only a player's first decision on a clock counts. A player who checks and later
            // raises keeps an opportunity without a hit. The first decision is used up even when
            // it gives no opportunity, for instance with an empty stack.
            if (is_decision_kind(record.kind) && row != nullptr && clock.seen.insert(record.player).second) {
                const bool opportunity = record.event_index && is_one(record.funded) && !clock.positive;
                const bool hit = opportunity && (record.kind == "bet" || record.kind == "raise");
                (c == 0 ? row->rfi_opportunity : row->hybrid_rfi_opportunity) = opportunity ? 1 : 0;
                (c == 0 ? row->rfi : row->hybrid_rfi) = hit ? 1 : 0;
            }
            // This comes after the flags are set, so that the player who puts in the first money
            // is still judged with the clock open. It also runs for a player who is no
            // participant: such a player gets no row, but the money still ends the opportunity for
            // those behind.
            if (record.event_index &&
                (record.kind == "call" || record.kind == "bet" || record.kind == "raise") &&
                is_one(record.positive)) {
                clock.positive = true;
            }
        }
    }
    return out;
}

// Call this after the hand's facts are written, because the insert triggers on the fact tables
// would delete the flags again. Only the presence of the table is tested here; whether the rows
// may be read is left to capability.
void publish_hand(statement_cache::StatementCache& sql, int64_t row_id,
                  const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions) {
    sidecar::require_transaction(sql.db(), "Opening projection publication requires a transaction");
    if (!sidecar::cached_ready(sql, "opening_flags", [&] { return layout::table_exists(sql.db(), TABLE); })) return;
    std::vector<const facts::DecisionFact*> ordered;
    ordered.reserve(decisions.size());
    for (const auto& decision : decisions) ordered.push_back(&decision);
    // hand_flags depends on event order, which the caller need not supply. Equal indexes keep the
    // order they came in.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->event_index < b->event_index; });
    // Null stays null, as it does in the SQL comparisons of backfill, so both ways in give
    // hand_flags the same records.
    const auto test = [](const std::optional<int64_t>& value, auto predicate) -> std::optional<int64_t> {
        if (!value) return std::nullopt;
        return predicate(*value) ? 1 : 0;
    };
    std::vector<Record> records;
    records.reserve(ordered.size());
    for (const auto* d : ordered) {
        records.push_back(Record{
            .event_index = d->event_index,
            .player = d->player,
            .kind = d->kind,
            .phase_zero = test(d->phase, [](int64_t v) { return v == 0; }),
            .betting_zero = test(d->betting_round, [](int64_t v) { return v == 0; }),
            .positive = d->amount > 0 ? 1 : 0,
            .funded = d->stack_before > 0 ? 1 : 0,
        });
    }
    std::vector<std::string> names;
    names.reserve(participants.size());
    for (const auto& participant : participants) names.push_back(participant.player);
    {
        auto remove = sql.use("DELETE FROM opening_flags WHERE hand_row_id=?1");
        remove->bind(1, row_id).run();
    }
    insert_rows(sql, row_id, hand_flags(names, records));
}

// The statement cache lasts for this one call; for many hands the other overload can reuse its
// prepared statements and the readiness answer.
void publish_hand(core::Connection& db, int64_t row_id, const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions) {
    statement_cache::StatementCache sql(db);
    publish_hand(sql, row_id, participants, decisions);
}

// The result belongs to the current shape of hands and must be asked for again after that table
// changes.
std::vector<Trigger> expected_triggers(core::Connection& db) { return triggers_of(db, false); }

bool facts_layout_admitted(core::Connection& db) {
    return schema::hands_identity_layout_valid(db) && schema::fact_identity_layout_valid(db);
}

// The markers are compared before the triggers, whose expected text has to be built from the
// schema. Any schema change since record_cookie gives false, even one to an unrelated table;
// instance_scope then computes the flags instead.
bool capability(core::Connection& db) {
    if (migrations::meta_value(db, FORMAT_KEY) != "1") return false;
    if (!facts_layout_admitted(db)) return false;
    if (migrations::meta_value(db, COOKIE_KEY) != std::to_string(schema_cookie(db))) return false;
    return objects_exact(db);
}

// Runs before anything is created or deleted, so a refused database is left as it was. Missing
// objects pass, as install_schema can add them; an object in the namespace with another text, type
// or name throws.
void check_refusals(core::Connection& db) {
    if (!facts_layout_admitted(db)) {
        throw std::runtime_error("Opening projection requires the supported fact identity layout");
    }
    const auto format = migrations::meta_value(db, FORMAT_KEY);
    // The literal has to equal the text of FORMAT_VERSION that backfill stores; if only one of
    // them changes, a freshly filled table is refused at the next start.
    if (format && *format != "1") {
        throw std::runtime_error("Unsupported opening projection format; preserve the database");
    }
    const auto stored = namespace_objects(db);
    for (const auto& object : stored) {
        if (object.name != TABLE) continue;
        if (object.type != "table" || !object.sql ||
            layout::collapse_blanks(*object.sql) != layout::collapse_blanks(TABLE_DDL)) {
            throw std::runtime_error("Opening projection table has an unexpected layout");
        }
    }
    const auto expected = expected_triggers(db);
    for (const auto& object : stored) {
        if (object.name == TABLE) continue;
        const bool known = std::any_of(expected.begin(), expected.end(),
                                       [&](const Trigger& t) { return t.name == object.name; });
        if (!known || object.type != "trigger") {
            throw std::runtime_error("Unexpected reserved opening projection object; preserve the database");
        }
    }
    for (const auto& trigger : expected) {
        for (const auto& object : stored) {
            if (object.name == trigger.name && (!object.sql || *object.sql != trigger.sql)) {
                throw std::runtime_error(TRIGGER_MISMATCH + trigger.name);
            }
        }
    }
}

// A true result means the table is now empty and unmarked, and the caller must run backfill in the
// same transaction.
bool install_schema(core::Connection& db) {
    sidecar::require_transaction(db, "Opening projection installation requires a transaction");
    check_refusals(db);
    const auto stored = namespace_objects(db);
    const auto present = [&](std::string_view name) {
        return std::any_of(stored.begin(), stored.end(), [&](const auto& o) { return o.name == name; });
    };
    const auto expected = expected_triggers(db);
    // Decided before the objects are created, since creating them changes both their presence and
    // the schema number. A different number alone forces a refill: a trigger may have been dropped
    // and put back with the same text while facts changed, leaving stale rows that no text
    // comparison would show.
    bool rebuild = !migrations::meta_value(db, FORMAT_KEY) || !present(TABLE) ||
                   migrations::meta_value(db, COOKIE_KEY) != std::to_string(schema_cookie(db));
    for (const auto& trigger : expected) rebuild = rebuild || !present(trigger.name);
    if (!present(TABLE)) db.exec(TABLE_DDL);
    for (const auto& trigger : expected) {
        if (!present(trigger.name)) db.exec(trigger.sql);
    }
    if (rebuild) delete_markers_and_rows(db);
    return rebuild;
}

// Merges two cursors sorted by hand. With participants for hands 3 and 5 and decisions for 2, 3
// and 5, the decisions of 2 are skipped and those of 3 are gathered before 5 begins. A hand
// without decisions still gets a row for each participant.
void backfill(core::Connection& db, startup::StartupProgress* startup) {
    sidecar::require_transaction(db, "Opening projection backfill requires a transaction");
    delete_markers_and_rows(db);
    const auto check = [startup] {
        if (startup != nullptr) startup->check();
    };
    // The join leaves out participants whose hand no longer exists, as their flags would break the
    // foreign key to hands.
    auto participants = db.prepare(
        "SELECT p.hand_row_id, p.player FROM participant_facts p JOIN hands h ON h.id = p.hand_row_id "
        "ORDER BY p.hand_row_id, p.player");
    auto decisions = db.prepare(
        "SELECT hand_row_id, event_index, player, kind, phase=0, betting_round=0, amount>0, stack_before>0 "
        "FROM decision_facts ORDER BY hand_row_id, event_index");
    statement_cache::StatementCache sql(db);
    bool more_participants = participants.step();
    bool more_decisions = decisions.step();
    int64_t hands = 0;
    while (more_participants) {
        check();
        const int64_t hand = participants.column_int64(0);
        std::vector<std::string> names;
        while (more_participants && participants.column_int64(0) == hand) {
            names.push_back(participants.column_text(1));
            more_participants = participants.step();
        }
        while (more_decisions && decisions.column_int64(0) < hand) more_decisions = decisions.step();
        // The decision cursor now stands on this hand or a later one; a later hand's row stays
        // unread until its participants come up.
        std::vector<Record> records;
        while (more_decisions && decisions.column_int64(0) == hand) {
            records.push_back(Record{
                .event_index = decisions.column_optional_int64(1),
                .player = decisions.column_text(2),
                .kind = decisions.column_text(3),
                .phase_zero = decisions.column_optional_int64(4),
                .betting_zero = decisions.column_optional_int64(5),
                .positive = decisions.column_optional_int64(6),
                .funded = decisions.column_optional_int64(7),
            });
            more_decisions = decisions.step();
        }
        insert_rows(sql, hand, hand_flags(names, records));
        if (++hands % 250 == 0 && startup != nullptr) startup->report("schema");
    }
    check();
    // Written last, so a run that stops early leaves no format marker and the next install_schema
    // asks for a refill.
    upsert_meta(db, FORMAT_KEY, std::to_string(FORMAT_VERSION));
    record_cookie(db);
}

// Must follow the last schema change of the transaction, since any later one makes the stored
// number out of date.
void record_cookie(core::Connection& db) { upsert_meta(db, COOKIE_KEY, std::to_string(schema_cookie(db))); }

void ensure_projection(core::Connection& db, startup::StartupProgress* startup) {
    startup::sql_progress_scope(db, startup, [&] {
        // Covers the schema changes as well as the rows, so a failed or cancelled start-up leaves
        // no new trigger beside an unfilled table.
        auto savepoint = core::Savepoint::named(db, "ensure_opening_projection");
        try {
            if (install_schema(db)) backfill(db, startup);
            if (startup != nullptr) startup->check();
        } catch (...) {
            startup::clear_sql_progress(db, startup);
            // Some SQLite errors roll back the whole transaction by themselves, and the savepoint
            // is then already gone; a rollback to it would fail and hide the first error.
            if (db.in_transaction()) savepoint.rollback();
            throw;
        }
        savepoint.release();
    });
}

// Only drops the legacy trigger, which fires on every update of hands. A true result leaves facts
// without that guard until install_schema creates the new text, finds the trigger missing and asks
// for a refill. A missing or current trigger gives false; any other text throws.
bool upgrade_validation_storage_trigger(core::Connection& db) {
    sidecar::require_transaction(db, "Opening trigger upgrade requires a transaction");
    constexpr std::string_view NAME = "opening_hand_before_update";
    const auto stored = layout::catalogue_entry(db, NAME);
    if (!stored) return false;
    const auto pick = [&](bool legacy) {
        for (auto& trigger : triggers_of(db, legacy)) {
            if (trigger.name == NAME) return trigger.sql;
        }
        return std::string();
    };
    // Tested before the legacy text because both are the same when hands has no validation column,
    // and then nothing must be dropped.
    if (stored->sql == pick(false)) return false;
    if (stored->type == "trigger" && stored->sql == pick(true)) {
        db.exec("DROP TRIGGER opening_hand_before_update");
        return true;
    }
    throw std::runtime_error(TRIGGER_MISMATCH + std::string(NAME));
}

// Each doubtful case returns compile(derived), which computes everything, so the stored flags only
// save work. The transaction is required so that the capability check and the later read see the
// same database state.
CompiledScope instance_scope(core::Connection& db, AdmissionCache& cache, const std::vector<std::string>& derived,
                             const std::vector<std::string>& derived_columns,
                             const std::vector<std::pair<std::string, std::string>>& expressions,
                             const std::function<CompiledScope(const std::vector<std::string>&)>& compile) {
    const auto is_field = [](std::string_view name) {
        return std::find(FIELDS.begin(), FIELDS.end(), name) != FIELDS.end();
    };
    const bool all_derived = std::all_of(derived.begin(), derived.end(), [&](const std::string& name) {
        return std::find(derived_columns.begin(), derived_columns.end(), name) != derived_columns.end();
    });
    const bool any_field = std::any_of(derived.begin(), derived.end(), is_field);
    if (!all_derived || !any_field || !db.in_transaction()) return compile(derived);

    std::vector<std::string> rest;
    for (const auto& name : derived) {
        if (!is_field(name)) rest.push_back(name);
    }
    const auto format = migrations::meta_value(db, FORMAT_KEY);
    // The costly capability check is repeated only when one of these values changes. The key does
    // not name the database, so a cache must be kept to one database.
    const auto key = std::make_tuple(schema_cookie(db), format,
                                     format ? migrations::meta_value(db, COOKIE_KEY) : std::nullopt);
    if (cache.key != key) {
        cache.capable = capability(db);
        cache.key = key;
    }
    if (!cache.capable) return compile(derived);

    // The flag fields are left out here, so that the inner query does not compute them for hands
    // that have a stored row.
    CompiledScope inner = compile(rest);
    std::vector<std::string> asked;
    for (const auto& name : derived) {
        if (is_field(name)) asked.push_back(name);
    }
    // Makes the SQL text independent of the order in which the fields were asked for.
    std::sort(asked.begin(), asked.end());
    std::string selections;
    for (const auto& field : asked) {
        const auto found = std::find_if(expressions.begin(), expressions.end(),
                                        [&](const auto& entry) { return entry.first == field; });
        if (found == expressions.end()) return compile(derived);
        const std::string& text = found->second;
        // The last AS is the one before the column name. In CAST(x AS INTEGER) AS rfi, a search
        // from the front would cut inside the cast.
        const auto split = text.rfind(" AS ");
        if (split == std::string::npos) return compile(derived);
        if (!selections.empty()) selections += ",";
        // A hand whose row was cleared by a trigger falls back to the live expression, row by row.
        // That expression is evaluated with both p and o in scope, so a column name found in both
        // must be qualified.
        selections += "CASE WHEN o.hand_row_id IS NULL THEN " + text.substr(0, split) + " ELSE o." +
                      quote_identifier(field) + " END AS " + text.substr(split + 4);
    }
    // The parenthesis opened after eligible is closed by the end of the inner text, and the result
    // in turn ends with one it does not open. The inner query must supply hand_row_id and player
    // for the join. The primary key allows at most one flags row per pair, so the join does not
    // multiply rows.
    inner.sql = "WITH eligible AS " + std::string(core::materialized_hint()) + "(" + inner.sql +
                " SELECT p.*," + selections +
                " FROM eligible p LEFT JOIN opening_flags o ON o.hand_row_id=p.hand_row_id AND o.player=p.player)";
    return inner;
}

}  // namespace qm::opening_flags_projection

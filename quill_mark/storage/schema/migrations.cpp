/*
 * Decides whether a stored database needs work and brings it to the current schema and
 * reconstruction versions inside one savepoint. startup_plan refuses unsupported files and
 * collects the reasons for an upgrade; migrate runs migration_body, which reads and checks the
 * versions again before it changes anything. Both walk the list from subsystems(), whose entries
 * supply optional hooks for refusal, installation, backfill, admission and readiness, and marker
 * rows. List order is run order within each stage. The list is fixed on first use, so
 * add_subsystems has to be called before that.
 */
#include "quill_mark/storage/schema/migrations.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "quill_mark/storage/schema/hud_storage.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/import/capture_revisions.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/import/native_recorded_stakes.hpp"
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"
#include "quill_mark/storage/queries/read_indexes.hpp"
#include "quill_mark/storage/schema/account_counts_schema.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"
#include "quill_mark/storage/schema/note_library_schema.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "quill_mark/storage/schema/report_library_schema.hpp"
#include "quill_mark/storage/schema/session_partitions.hpp"
#include "quill_mark/storage/schema/sizing_storage.hpp"
#include "quill_mark/storage/schema/tournament_journal_schema.hpp"

namespace qm::migrations {

namespace {

using core::Connection;

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// Decimal digits without sign; nullopt otherwise (or beyond 64 bits).
std::optional<int64_t> decimal(const std::optional<std::string>& text) {
    // At most 18 digits keeps the value below 10^18, so the multiplication in the loop cannot
    // overflow 64 bits. Leading zeros are accepted: "007" reads as 7.
    if (!text || text->empty() || text->size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Without a startup object the result is an empty callback, which layout::run_check skips. The
// lambda copies the pointer and not the context, so it may outlive the context but not the
// StartupProgress object.
layout::Check check_of(const MigrationContext& context) {
    if (context.startup == nullptr) return {};
    return [startup = context.startup] { startup->check(); };
}

// A marker that a storage requires from schema `from` on (with the value
// `value_for(schema)`) and that must be absent before.
void require_marker_from(Connection& db, int64_t schema, int64_t from, std::string_view key,
                         const std::function<std::string_view(int64_t)>& value_for, const std::string& missing,
                         const std::string& unexpected) {
    // A missing meta table, a missing row and a stored NULL all count as absent here.
    const auto stored = meta_value(db, key);
    if (schema >= from) {
        if (!stored || *stored != value_for(schema)) refuse(missing);
    } else if (stored) {
        refuse(unexpected);
    }
}

// ---- The identity upgrade of schemas before 11 -------------------------------

bool has_column(Connection& db, std::string_view table, std::string_view column) {
    return layout::find_column(layout::table_columns(db, table), column).has_value();
}

// `declaration` is the whole column definition, starting with the column's name. All three texts
// are spliced into the SQL, so callers pass fixed strings. The test lets the step run on a file
// that already has the column, where ALTER TABLE would fail.
void add_column_when_missing(Connection& db, std::string_view table, std::string_view column,
                             std::string_view declaration) {
    if (!has_column(db, table, column)) {
        db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(declaration));
    }
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Makes the table again under a "_v11" name, fills it from the old one, then drops the old one and
// takes over its name. The copy has to be filled before the drop, since `select_into` usually
// reads the old table. DROP TABLE also removes that table's indexes and triggers, so index
// creation has to follow this step.
void replace_table(Connection& db, std::string_view table, std::string_view ddl_template,
                   const std::string& select_into) {
    const std::string copy = std::string(table) + "_v11";
    db.exec(layout::render_template(ddl_template, copy));
    db.exec("INSERT INTO " + copy + " " + select_into);
    db.exec("DROP TABLE " + std::string(table));
    db.exec("ALTER TABLE " + copy + " RENAME TO " + std::string(table));
}

// Gives hands their identity columns first, because the steps below read family and ruleset_id
// from hands. Each later step tests the present layout before it rebuilds a table, so tables
// already in the new form are left as they are.
void identity_upgrade(Connection& db) {
    schema::add_hand_identity_columns(db);

    add_column_when_missing(db, "participant_facts", "family", "family TEXT NOT NULL DEFAULT 'draw'");
    add_column_when_missing(db, "participant_facts", "ruleset_id", "ruleset_id TEXT NOT NULL DEFAULT ''");
    // The empty default of the new ruleset_id column picks out the rows still to be filled; rows
    // that already carry a ruleset keep their values.
    db.exec(
        "UPDATE participant_facts SET family = (SELECT family FROM hands WHERE hands.id = hand_row_id),"
        " ruleset_id = (SELECT ruleset_id FROM hands WHERE hands.id = hand_row_id) WHERE ruleset_id = ''");

    {
        const auto columns = layout::table_columns(db, "decision_facts");
        const auto phase = layout::find_column(columns, "phase");
        // The table is rebuilt when phase still refuses NULL or when one of the three newer
        // columns is absent. Adding columns alone could not lift the NOT NULL.
        bool stale = phase && phase->not_null;
        for (const char* name : {"betting_round", "draw_round", "source_order"}) {
            if (!layout::find_column(columns, name)) stale = true;
        }
        if (stale) {
            // Both lists grow by one entry per column, so each target lines up with its value. A
            // column the old table lacks is filled with NULL, except draw_round, which takes the
            // phase of rows whose kind is 'draw'.
            std::vector<std::string> targets, values;
            for (auto name : schema::DECISION_COLUMNS) {
                targets.emplace_back(name);
                if (layout::find_column(columns, name)) {
                    values.emplace_back(name);
                } else if (name == "draw_round") {
                    values.emplace_back("CASE WHEN kind = 'draw' THEN phase END");
                } else {
                    values.emplace_back("NULL");
                }
            }
            replace_table(db, "decision_facts", schema::DECISION_DDL,
                          "(" + joined(targets) + ") SELECT " + joined(values) + " FROM decision_facts");
        }
    }
    {
        const auto columns = layout::table_columns(db, "player_totals");
        std::vector<std::string> key(schema::SCOPE_COLUMNS.begin(), schema::SCOPE_COLUMNS.end());
        // Compares names and order, so the same columns in another key order also lead to a
        // rebuild.
        if (layout::primary_key(columns) != key) {
            std::vector<std::string> targets, values;
            for (auto name : schema::SCOPE_COLUMNS) {
                targets.emplace_back(name);
                if (name == "family" && !layout::find_column(columns, name)) {
                    values.emplace_back("'draw'");
                } else if (name == "ruleset_id" && !layout::find_column(columns, name)) {
                    // An old row with variant 'x' gets the ruleset 'legacy.x.v1'. Scope columns
                    // other than family and ruleset_id are copied by name, so the old table must
                    // already have them.
                    values.emplace_back("'legacy.' || variant || '.v1'");
                } else {
                    values.emplace_back(name);
                }
            }
            for (auto name : schema::NUMERIC_TOTALS) {
                targets.emplace_back(name);
                values.emplace_back(name);
            }
            targets.emplace_back("data");
            values.emplace_back("data");
            replace_table(db, "player_totals", schema::TOTALS_DDL,
                          "(" + joined(targets) + ") SELECT " + joined(values) + " FROM player_totals");
        }
    }
    {
        const auto columns = layout::table_columns(db, "table_heads");
        const std::vector<std::string> key = {"room", "table_name", "family", "variant", "ruleset_id"};
        if (layout::primary_key(columns) != key) {
            // The identity columns come from the hand each head points to and not from the old
            // row. The inner join drops heads whose hand no longer exists.
            replace_table(db, "table_heads", schema::HEAD_DDL,
                          "(room, table_name, family, variant, ruleset_id, hand_row_id, timestamp)"
                          " SELECT h.room, h.table_name, h.family, h.variant, h.ruleset_id, t.hand_row_id,"
                          " t.timestamp FROM table_heads t JOIN hands h ON h.id = t.hand_row_id");
        }
    }
}

// ---- Entries ------------------------------------------------------------------

std::optional<std::string> service_reason(Connection& db, std::string_view table) {
    if (schema::service_table_present(db, table)) return std::nullopt;
    // The result looks like "service_schema_repair:player_notes". repair_rank recognises the part
    // up to the colon, so the two texts must stay in step.
    return "service_schema_repair:" + std::string(table);
}

// Neither schema nor replay version moves: no step of the migration writes a
// hand or a derived row.
bool needs_no_upgrade(const MigrationContext& c) {
    return c.source_schema == SCHEMA_VERSION && c.source_reconstruction == RECONSTRUCTION_VERSION;
}

// Whether the game context and recorded stakes of a database that needs no
// upgrade may hold missing or stale rows. Every writer of a hand writes both
// rows in the same transaction, and a changed source deletes the stakes row
// (its trigger, whose layout the install verified), so complete rows mean
// exactly one of each per hand. Counted through indexes, without reading a
// hand row.
bool metadata_rows_may_lag(Connection& db) {
    // The comparison gives 1 only when all three counts agree. With 10 hands, 10 contexts and 9
    // stakes rows it gives 0, the function returns true and the backfill is not skipped.
    return db.query_int64(
                 "SELECT h.n = c.n AND h.n = s.n FROM (SELECT COUNT(*) AS n FROM hands) AS h,"
                 " (SELECT COUNT(*) AS n FROM hand_game_context) AS c,"
                 " (SELECT COUNT(*) AS n FROM hand_recorded_stakes) AS s")
               .value_or(0) != 1;
}

// The order of the entries matters: each stage goes through the list from front to back, so an
// entry that needs another's tables must stand after it. Hooks left out of an initialiser stay
// empty and are skipped.
std::vector<Subsystem> build_subsystems() {
    std::vector<Subsystem> list;

    list.push_back({
        .name = "saved_report_views",
        .install = [](const MigrationContext& c) { report_library_schema::install_views(c.db, check_of(c)); },
    });
    list.push_back({
        .name = "import_source_provenance",
        .install = [](const MigrationContext& c) { import_provenance::install_provenance(c.db); },
    });
    list.push_back({
        .name = "import_job_intents",
        .install = [](const MigrationContext& c) { import_retries::install_schema(c.db); },
    });
    // Both hooks are given the schema version the file had before the migration, not the target
    // version.
    list.push_back({
        .name = "manual_imports",
        .install = [](const MigrationContext& c) { manual_imports::install_schema(c.db, c.source_schema); },
        .refuse = [](Connection& db, int64_t schema) { manual_imports::assert_layout(db, schema); },
    });
    list.push_back({
        .name = "game_context",
        .install = [](const MigrationContext& c) { game_context::install_schema(c.db); },
        .backfill =
            [](const MigrationContext& c) {
                // The counts are consulted only when no version moves; every upgrade runs the
                // backfill without asking them.
                if (needs_no_upgrade(c) && !metadata_rows_may_lag(c.db)) return;
                game_context::backfill(c.db, check_of(c));
            },
    });
    list.push_back({
        .name = "tournament_journal",
        .install = [](const MigrationContext& c) { tournament_journal_schema::install_schema(c.db); },
    });
    list.push_back({
        .name = "recorded_stakes",
        .install = [](const MigrationContext& c) { recorded_stakes::install_schema(c.db, false); },
        .backfill =
            [](const MigrationContext& c) {
                // The counts are taken again here, after the game context's own backfill has run,
                // because that entry stands earlier in the list.
                if (needs_no_upgrade(c) && !metadata_rows_may_lag(c.db)) return;
                recorded_stakes::backfill(c.db, check_of(c));
            },
    });
    // HUD ownership: installed fresh below schema 24, admitted afterwards.
    list.push_back({
        .name = "hud_ownership",
        .install =
            [](const MigrationContext& c) {
                if (c.source_schema < 24) {
                    hud_eligibility::install_schema(c.db);
                } else {
                    hud_eligibility::assert_schema(c.db, check_of(c));
                }
            },
    });
    list.push_back({
        .name = "history_knowledge_store",
        .install =
            [](const MigrationContext& c) {
                // Three routes: below schema 25 the store is created, a file that needs no upgrade
                // gets the check meant for opening, and an upgrade from 25 or later gets the other
                // admission.
                if (c.source_schema < 25) {
                    history_knowledge_store::install_schema(c.db);
                } else if (needs_no_upgrade(c)) {
                    history_knowledge_store::assert_schema_at_open(c.db, check_of(c));
                } else {
                    history_knowledge_store::assert_schema(c.db, check_of(c), true);
                }
            },
        // Again only when the rebuild or the re-encoding rewrote hands since
        // the install step admitted them.
        .admit =
            [](const MigrationContext& c) {
                // Schema below 27 covers both the rebuild, which runs below 25, and the validation
                // re-encoding, which runs below 27. An older reconstruction version starts the
                // rebuild at any schema, hence the second test.
                if (c.source_schema < 27 || c.source_reconstruction < RECONSTRUCTION_VERSION) {
                    history_knowledge_store::assert_schema(c.db, check_of(c), true);
                }
            },
    });
    list.push_back({
        .name = "native_recorded_stakes",
        .install =
            [](const MigrationContext& c) {
                // Storage that is already in place is left alone, its marker included. Otherwise
                // the marker follows the tables, and OR IGNORE keeps a row that is already there.
                if (native_recorded_stakes::schema_ready(c.db)) return;
                native_recorded_stakes::install_schema(c.db);
                auto insert = c.db.prepare("INSERT OR IGNORE INTO meta(key, value) VALUES (?1, '1')");
                insert.bind(1, native_recorded_stakes::META_KEY).run();
            },
        .refuse =
            [](Connection& db, int64_t schema) {
                // From schema 44 the storage and its marker are both required. Before 44 neither
                // may exist, so the install step never meets a table of that name in an older
                // file.
                if (schema >= 44) {
                    if (!native_recorded_stakes::schema_ready(db) ||
                        meta_value(db, native_recorded_stakes::META_KEY) != "1") {
                        refuse("Native stakes storage is unavailable; preserve the database");
                    }
                } else if (layout::catalogue_entry(db, "hand_native_recorded_stakes") ||
                           meta_value(db, native_recorded_stakes::META_KEY)) {
                    refuse("Unexpected native stakes namespace in an older schema; preserve the database");
                }
            },
    });
    // The stored format of statistic expressions: "1" for schemas 34 and 35,
    // "2" from 36; a database written before the marker existed is refused.
    list.push_back({
        .name = "statistic_expressions",
        .refuse =
            [](Connection& db, int64_t schema) {
                // A file at schema 33 must not have the marker, one at 35 must hold "1" and one at
                // 36 must hold "2". The marker listed below is written at the end of the migration
                // whatever the source held.
                require_marker_from(
                    db, schema, 34, "statistic_expressions_version",
                    [](int64_t s) { return s <= 35 ? "1" : "2"; },
                    "Statistic expression format is unavailable or unsupported; preserve the database",
                    "Unexpected statistic expression format in an older schema; preserve the database");
            },
        .markers = {{"statistic_expressions_version", "2"}},
    });
    list.push_back({
        .name = "validation_storage",
        .refuse =
            [](Connection& db, int64_t schema) {
                // Files below 27 have no marker yet: migration_body re-encodes their validation
                // data and then writes the marker with the others.
                require_marker_from(
                    db, schema, 27, validation_storage::META_KEY, [](int64_t) { return "1"; },
                    "Validation storage version is unavailable or unsupported; preserve the database",
                    "Unexpected validation storage version in an older schema; preserve the database");
            },
        .markers = {{validation_storage::META_KEY, "1"}},
    });
    list.push_back({
        .name = "position_labels",
        .refuse =
            [](Connection& db, int64_t schema) {
                // Schemas 26 to 45 must hold "2" and later ones "3". The boundary matches the test
                // for V below 46 in migration_body that starts the position repair, so the two
                // must change together.
                require_marker_from(
                    db, schema, 26, "position_projection_version",
                    [](int64_t s) { return s <= 45 ? "2" : "3"; },
                    "Position projection version is unavailable or unsupported; preserve the database",
                    "Unexpected position projection version in an older schema; preserve the database");
            },
        .markers = {{"position_projection_version", "3"}},
    });
    // The stored source events of every hand with fact rows. A file without
    // them (or with a changed table) is repaired: the table is made again and
    // filled from the stored hands, unless the rebuild writes them anyway.
    list.push_back({
        .name = "fact_source_events",
        .install =
            [](const MigrationContext& c) {
                // This repeats the condition under which migration_body calls rebuild_contents. If
                // the two drift apart, the install step is told wrongly whether the rebuild will
                // write the events.
                const bool rebuilt = c.source_schema < 25 || c.source_reconstruction < RECONSTRUCTION_VERSION;
                fact_events::install_schema(c.db, rebuilt, check_of(c));
            },
        .readiness = [](Connection& db) -> std::optional<std::string> {
            if (fact_events::schema_ready(db)) return std::nullopt;
            return "source_events_repair";
        },
    });
    // Read indexes beyond the layout's own, for new and existing databases
    // alike (the body lives with the reads). Some reads name them with
    // INDEXED BY, so no opened file may lack them.
    list.push_back({
        .name = "read_indexes",
        .install = [](const MigrationContext& c) { read_indexes::install_read_indexes(c.db, check_of(c)); },
    });
    // The research stages' narrow participant rows, kept by triggers; a file
    // without them (or without a trigger) is filled here.
    list.push_back({
        .name = "participant_cashflow_reads",
        .install = [](const MigrationContext& c) { participant_cashflow_reads::install(c.db, check_of(c)); },
    });
    // Counts per account and statistic: the tables and the triggers that
    // move their generation; counted later, so a new file starts stale.
    list.push_back({
        .name = "account_statistic_counts",
        .install = [](const MigrationContext& c) { account_counts_schema::install_schema(c.db); },
    });
    // Money sums per account under the same generation; counted later, so a
    // new file starts stale.
    list.push_back({
        .name = "account_money_sums",
        .install = [](const MigrationContext& c) { account_money::install_schema(c.db); },
    });
    // The stakes inventory's hand counts, trusted at the same generation and
    // the recorded stakes revision; a file with hands starts stale until
    // they are counted, an empty one current.
    list.push_back({
        .name = "stakes_inventory_sums",
        .install = [](const MigrationContext& c) { inventory_sums::install_schema(c.db); },
    });
    // Results by stakes per account, trusted as the inventory's counts are.
    list.push_back({
        .name = "account_stakes_sums",
        .install = [](const MigrationContext& c) { account_stakes::install_schema(c.db); },
    });
    // Created by the store's services after the migration; start-up only
    // compares them.
    list.push_back({
        .name = "statistic_definitions",
        .readiness = [](Connection& db) { return service_reason(db, "statistic_definitions"); },
    });
    list.push_back({
        .name = "player_notes",
        .readiness = [](Connection& db) { return service_reason(db, "player_notes"); },
    });
    // This check has its own function instead of going through service_reason, but its reason
    // carries the same prefix and so ranks with the service layouts.
    list.push_back({
        .name = "notes_version",
        .readiness =
            [](Connection& db) -> std::optional<std::string> {
            if (schema::notes_version_present(db)) return std::nullopt;
            return "service_schema_repair:notes_version";
        },
    });
    // The HUD counter cache is built by the store after the migration; an
    // absent or older cache makes the open an upgrade.
    list.push_back({
        .name = "hud_cache",
        .readiness = [](Connection& db) { return hud_storage::repair_reason(db); },
    });
    // The open-record journal of folder capture; a current file without it
    // is repaired by the migration.
    // The note library: the user's own writing, so a changed layout refuses
    // the file and a missing table is only ever created.
    list.push_back({
        .name = "note_library",
        .install = [](const MigrationContext& c) { note_library_schema::install_schema(c.db); },
        .readiness = [](Connection& db) -> std::optional<std::string> {
            if (note_library_schema::schema_ready(db)) return std::nullopt;
            return "note_library_repair";
        },
    });
    list.push_back({
        .name = "result_comparisons",
        .install = [](const MigrationContext& c) { report_library_schema::install_comparisons(c.db); },
    });
    list.push_back({
        .name = "capture_revisions",
        .install = [](const MigrationContext& c) { capture_revisions::install_schema(c.db); },
        .readiness = [](Connection& db) -> std::optional<std::string> {
            if (capture_revisions::schema_ready(db)) return std::nullopt;
            return "capture_revision_repair";
        },
    });
    // Stored Sessions partitions: repaired (every partition rebuilt) when
    // anything of it is missing or changed, or the file predates it.
    list.push_back({
        .name = "session_projection",
        .install =
            [](const MigrationContext& c) { session_partitions::install_projection(c.db, c.source_schema < 15); },
        .readiness = [](Connection& db) -> std::optional<std::string> {
            // needs_repair answers the opposite question to the schema_ready checks of other
            // entries, hence the negation.
            if (!session_partitions::needs_repair(db)) return std::nullopt;
            return "session_projection_repair";
        },
    });
    // The sizing category library and the numeric context format, installed
    // before the research projections.
    list.push_back({
        .name = "sizing_categories",
        .install = [](const MigrationContext& c) { sizing_storage::install_schema(c.db); },
        .refuse = [](Connection& db, int64_t schema) { sizing_storage::refuse(db, schema); },
        .readiness = [](Connection& db) { return sizing_storage::repair_reason(db); },
        .markers = {{sizing_storage::META_KEY, "1"}, {sizing_storage::NUMERIC_KEY, "2"}},
    });
    return list;
}

// `hook` points to a member of Subsystem, so one loop serves the install, backfill and admit
// stages. The check before each call gives a cancellation point between entries, and an exception
// from a hook ends the stage and reaches the rollback in migration_body.
void run_stage(const MigrationContext& context,
               std::function<void(const MigrationContext&)> Subsystem::*hook) {
    for (const auto& entry : subsystems()) {
        if (entry.*hook) {
            context.check();
            (entry.*hook)(context);
        }
    }
}

// An upgraded file already holds many of these rows with older values, so a conflict has to
// overwrite them. The ON CONFLICT clause needs a unique key column in meta.
void upsert_meta(Connection& db, std::string_view key, std::string_view value) {
    auto upsert = db.prepare(
        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    upsert.bind(1, key).bind(2, value).run();
}

// The steps build on each other: tables come first, then the identity upgrade, the indexes, the
// install hooks, the rebuild or position repair, the backfills, the validation re-encoding and the
// admissions. Markers and version numbers close the run. `startup` may be null, in which case
// reports and checks do nothing.
void migration_body(Connection& db, startup::StartupProgress* startup) {
    const auto report = [startup](std::string_view phase) {
        if (startup != nullptr) startup->report(phase);
    };
    const auto check = [startup] {
        if (startup != nullptr) startup->check();
    };
    report("schema");
    // Reading the versions also runs the refusal hooks. Doing it before the savepoint means that a
    // refused file is turned away before the migration steps begin.
    const MigrationVersions versions = migration_versions(db);
    const int64_t V = versions.schema;
    const int64_t R = versions.reconstruction;
    check();

    auto savepoint = core::Savepoint::named(db, "migrate_facts");
    try {
        // The context keeps the versions found at the start. Hooks choose their route by them, so
        // they stay the same through all stages, even after tables have been changed.
        const MigrationContext context{db, startup, V, R};
        const layout::Check step_check = check_of(context);
        schema::install_migration_tables(db, step_check);
        // Remembered because the rows can be filled only later, after the hands have been rebuilt
        // or repaired.
        const bool betting_added = schema::add_presentation_betting(db);
        schema::install_templated_tables(db);
        schema::ensure_notes(db);
        if (V < 11) {
            identity_upgrade(db);
            // IS NOT also selects rows without any fact_version: NULL IS NOT 1 is true, whereas
            // NULL != 1 would be NULL and would skip them.
            db.exec("UPDATE participant_facts SET data = json_set(data, '$.fact_version', " +
                    std::to_string(facts::FACT_VERSION) + ") WHERE json_extract(data, '$.fact_version') IS NOT " +
                    std::to_string(facts::FACT_VERSION));
            db.exec("DROP INDEX IF EXISTS participant_scope; DROP INDEX IF EXISTS participant_player");
            // The cache may not have been built yet, and deleting from an absent table would fail.
            // Counters and ledger are emptied together, so that no hand stays marked as counted
            // after its counts are gone.
            if (layout::table_exists(db, "hud_statistic_cache")) {
                db.exec("DELETE FROM hud_statistic_cache; DELETE FROM hud_cache_completions");
            }
        }
        // Runs after the identity upgrade, because replacing a table there drops the indexes that
        // stood on it.
        schema::install_migration_indexes(db, step_check);

        run_stage(context, &Subsystem::install);

        // Below schema 25 or with an older reconstruction version the contents are rebuilt.
        // Otherwise schemas 25 to 45 get only the position repair, and later ones neither. A file
        // at schema 30 with the current reconstruction version takes the second route.
        if (V < 25 || R < RECONSTRUCTION_VERSION) {
            // The basis text records both moves; from schema 20 and reconstruction 3 it starts
            // with "schema-20-to-" and its second part with "reconstruction-3-to-".
            const std::string basis = "schema-" + std::to_string(V) + "-to-" + std::to_string(SCHEMA_VERSION) +
                                      ";reconstruction-" + std::to_string(R) + "-to-" +
                                      std::to_string(RECONSTRUCTION_VERSION);
            rebuild::rebuild_contents(db, basis, startup);
        } else if (V < 46) {
            // A changed label would ask for an opening backfill once the
            // opening projection exists.
            rebuild::repair_positions(db, startup);
        }
        // Needed only when the betting column was added just now. Files below schema 25 are left
        // out because the full rebuild has already run for them.
        if (betting_added && V >= 25) facts::hydrate_table_presentations(db, step_check);

        report("verifying");
        check();
        run_stage(context, &Subsystem::backfill);
        // Stands between the backfills and the admissions, so that the admit hooks see the
        // validation data in its final encoding.
        if (V < 27) rebuild::reencode_validation(db, startup);
        run_stage(context, &Subsystem::admit);

        // Written only after every stage has succeeded, and with the current values for all files.
        // The next open compares them in the refusal hooks.
        for (const auto& entry : subsystems()) {
            for (const auto& [key, value] : entry.markers) upsert_meta(db, key, value);
        }
        // The version numbers come last, after all the work they vouch for.
        upsert_meta(db, "reconstruction_version", std::to_string(RECONSTRUCTION_VERSION));
        upsert_meta(db, "schema_version", std::to_string(SCHEMA_VERSION));
        // The last point at which the run can be cancelled. It is still inside the try block, so a
        // raise here undoes everything, the version rows included.
        check();
    } catch (...) {
        // Progress handling is cleared before the rollback, since a SQLite progress handler can
        // interrupt a running statement and the rollback is one too.
        startup::clear_sql_progress(db, startup);
        // After some errors, such as a full disk, SQLite may already have rolled back the whole
        // transaction. The savepoint is then gone, and rolling back to it would raise a second
        // error that hides the first.
        if (db.in_transaction()) savepoint.rollback();
        throw;
    }
    // Reached only when every step returned normally; until here the changes can still be undone
    // together.
    savepoint.release();
}

}  // namespace

// Source versions that are not set appear as null and their keys are not left out, so a reader
// always finds the same keys.
nlohmann::json StartupPlan::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = kind;
    out["source_schema"] = source_schema ? nlohmann::json(*source_schema) : nlohmann::json(nullptr);
    out["source_reconstruction"] =
        source_reconstruction ? nlohmann::json(*source_reconstruction) : nlohmann::json(nullptr);
    out["target_schema"] = target_schema;
    out["target_reconstruction"] = target_reconstruction;
    out["reasons"] = reasons;
    return out;
}

// The table is looked up first, so a database without meta gives nullopt where the SELECT would
// fail. Callers cannot tell a missing table, a missing row and a NULL value apart.
std::optional<std::string> meta_value(Connection& db, std::string_view key) {
    if (!layout::table_exists(db, "meta")) return std::nullopt;
    auto select = db.prepare("SELECT value FROM meta WHERE key = ?1");
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    return select.column_optional_text(0);
}

namespace {

// Holds the entries added from outside until subsystems() copies them; `used` records that this
// has happened.
struct Registered {
    std::vector<Subsystem> entries;
    bool used = false;
};

// The static inside the function is created on first call, so entries can be added during static
// initialisation whatever the order of the source files.
Registered& registered() {
    static Registered value;
    return value;
}

}  // namespace

void add_subsystems(std::vector<Subsystem> entries) {
    auto& state = registered();
    // The list is built only once, so an entry added later would never run. Raising makes such a
    // wrong order visible at once.
    if (state.used) throw std::logic_error("Storage subsystems must be added before the first store opens");
    for (auto& entry : entries) {
        bool known = false;
        // The first entry with a name wins and later ones are dropped without an error, also
        // within one call. Adding the same entries twice therefore changes nothing.
        for (const auto& existing : state.entries) known = known || existing.name == entry.name;
        if (!known) state.entries.push_back(std::move(entry));
    }
}

// Runs the start hooks in list order. It opens no savepoint, so an exception leaves the work of
// earlier hooks as they left it.
void run_start_steps(Connection& db, startup::StartupProgress* startup) {
    for (const auto& entry : subsystems()) {
        if (entry.start) entry.start(db, startup);
    }
}

const std::vector<Subsystem>& subsystems() {
    // The initialiser runs once, even when several threads call at the same time. Entries added
    // from outside follow the built-in ones, so in every stage their hooks run after those and can
    // build on their tables.
    static const std::vector<Subsystem> list = [] {
        auto list = build_subsystems();
        auto& state = registered();
        state.used = true;
        for (const auto& entry : state.entries) list.push_back(entry);
        return list;
    }();
    return list;
}

// Checks the schema number before any refusal hook sees it, and the reconstruction number last. A
// version row that is absent leaves the default of MigrationVersions in place.
MigrationVersions migration_versions(Connection& db) {
    MigrationVersions versions;
    if (const auto stored = meta_value(db, "schema_version")) {
        const auto schema = decimal(stored);
        // Empty text, "abc", "-1" and "0" all end here: decimal rejects the first three and the
        // lower bound the last.
        if (!schema || *schema < 1) refuse("Database schema version is invalid; preserve the original database");
        versions.schema = *schema;
    }
    // A newer file is turned away before the hooks run, since they know the layouts only up to
    // SCHEMA_VERSION.
    if (versions.schema > SCHEMA_VERSION) {
        refuse("Database schema " + std::to_string(versions.schema) + " is newer than supported schema " +
               std::to_string(SCHEMA_VERSION) + "; use the matching Quillmark version");
    }
    for (const auto& entry : subsystems()) {
        if (entry.refuse) entry.refuse(db, versions.schema);
    }
    if (const auto stored = meta_value(db, "reconstruction_version")) {
        const auto value = decimal(stored);
        if (!value || *value < 1) refuse("Database reconstruction version is invalid; preserve the original database");
        versions.reconstruction = *value;
    }
    if (versions.reconstruction > RECONSTRUCTION_VERSION) {
        refuse("Database reconstruction version " + std::to_string(versions.reconstruction) +
               " is newer than supported version " + std::to_string(RECONSTRUCTION_VERSION) +
               "; use the matching Quillmark version");
    }
    return versions;
}

namespace {

// Repair reasons are reported in one fixed order whatever order the
// subsystems were registered in: service layouts, then the projections, the
// note library, and the capture journal last. A projection missing from the
// list keeps its registration order among the projections.
int repair_rank(std::string_view reason) {
    if (reason.starts_with("service_schema_repair:")) return 0;
    static constexpr std::array<std::string_view, 9> ORDER = {
        "opening_projection_repair",     "continuation_projection_repair",   "raise_opportunity_projection_repair",
        "stat_research_projection_repair", "revealed_range_projection_repair", "stack_depth_projection_repair",
        "pair_depth_projection_repair",  "note_library_repair",              "capture_revision_repair"};
    for (std::size_t i = 0; i < ORDER.size(); ++i) {
        // Adding one keeps rank 0 for the service reasons. The list thus gives 1 to 7 for the
        // projections, 8 for the note library and 9 for the capture journal.
        if (reason == ORDER[i]) return static_cast<int>(i) + 1;
    }
    // Reasons such as "session_projection_repair" and "source_events_repair" are not in the list
    // and get 7. The number must move along when a projection is added to the list, or these
    // reasons lose their place.
    return 7;  // beside the pair-depth projection, before the note library
}

}  // namespace

// Tells an empty database, a current one and one that needs work apart. A file that cannot be
// opened raises an error and yields no plan.
StartupPlan startup_plan(Connection& db) {
    StartupPlan plan;
    // The underscore is escaped because LIKE treats a bare one as any character. SQLite's own
    // tables, such as sqlite_sequence, are left out, while a table named sqlitex would count.
    const auto own_objects =
        db.query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (own_objects.value_or(0) == 0) {
        // A file without objects counts as new only when both header numbers are zero. Otherwise
        // it is refused and not filled with a schema.
        if (db.query_int64("PRAGMA user_version").value_or(0) != 0 ||
            db.query_int64("PRAGMA application_id").value_or(0) != 0) {
            refuse("Unrecognized empty database metadata; preserve the original database");
        }
        return plan;
    }
    schema::assert_startup_core(db);
    // Here a missing version row is refused, whereas migration_versions would go on with its
    // default. A file that already has objects must state its schema.
    const auto stored = decimal(meta_value(db, "schema_version"));
    if (!stored || *stored < 1) refuse("Database schema version is invalid; preserve the original database");
    const MigrationVersions versions = migration_versions(db);
    plan.source_schema = versions.schema;
    plan.source_reconstruction = versions.reconstruction;
    if (versions.schema < SCHEMA_VERSION) plan.reasons.emplace_back("schema_upgrade");
    if (versions.reconstruction < RECONSTRUCTION_VERSION) plan.reasons.emplace_back("reconstruction_upgrade");
    // Repairs are asked for only at the current schema; an older file is migrated anyway. The
    // reconstruction reason may stand beside them.
    if (versions.schema == SCHEMA_VERSION) {
        std::vector<std::string> repairs;
        for (const auto& entry : subsystems()) {
            if (!entry.readiness) continue;
            if (auto reason = entry.readiness(db)) repairs.push_back(std::move(*reason));
        }
        // The sort is stable, so reasons of equal rank keep registration order. For example,
        // "note_library_repair", "source_events_repair" and "service_schema_repair:player_notes"
        // come out in the reverse order, with ranks 0, 7 and 8.
        std::stable_sort(repairs.begin(), repairs.end(),
                         [](const std::string& a, const std::string& b) { return repair_rank(a) < repair_rank(b); });
        for (auto& reason : repairs) plan.reasons.push_back(std::move(reason));
    }
    plan.kind = plan.reasons.empty() ? "current" : "upgrade";
    return plan;
}

// The body runs inside the progress scope, so long statements are covered as well as the steps
// between them. `startup` may be null and is passed on as it is.
void migrate(Connection& db, startup::StartupProgress* startup) {
    startup::sql_progress_scope(db, startup, [&] { migration_body(db, startup); });
}

}  // namespace qm::migrations

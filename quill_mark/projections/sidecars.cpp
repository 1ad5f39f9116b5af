/*
 * Connects the side tables to the migrations and to the writer of each hand. One call, made once
 * per process, hands over Subsystem entries, which install and check the storage, then publishers,
 * which write a hand's rows, and a keeper for the schema cookie. Registration itself touches no
 * database: the lambdas are stored and run later with the connection, context or hand they are
 * given. The order of the publisher calls matters, with the opening flags first and the causal
 * wager rows last.
 */
#include "quill_mark/projections/sidecars.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/draw_line_flags.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/line_stream_verdicts.hpp"
#include "quill_mark/projections/opening_flags_projection.hpp"
#include "quill_mark/projections/outcome_flags.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::sidecars {

namespace {

using migrations::MigrationContext;
using migrations::Subsystem;

// A repair reason when the storage is not ready; refusals pass through.
template <class Ready>
auto readiness(Ready ready, const char* reason) {
    // Both values are captured by copy because the lambda outlives this call. `reason` is copied
    // as a pointer only, so it has to be a string literal or something else that lives as long as
    // the entry. An exception from `ready` is not caught, which keeps a refusal apart from a
    // repair.
    return [ready, reason](core::Connection& db) -> std::optional<std::string> {
        if (ready(db)) return std::nullopt;
        return std::string(reason);
    };
}

// The opening flags: installed (and rebuilt when not trusted) by the
// migration, which then records its own later schema changes as the cookie;
// the Store's last start-up step makes sure again.
Subsystem opening_entry() {
    namespace opening = opening_flags_projection;
    // The steps share the format key in `meta` but ask it different questions: the backfill is
    // skipped when the key exists with whatever value, while admit records the cookie only when it
    // is exactly "1".
    return Subsystem{
        .name = "opening_flags_projection",
        .install =
            [](const MigrationContext& c) {
                // The trigger upgrade applies only to files from a schema below 27 and runs before
                // the general install; a file from schema 27 or later goes straight to
                // install_schema.
                if (c.source_schema < 27) opening::upgrade_validation_storage_trigger(c.db);
                opening::install_schema(c.db);
            },
        .backfill =
            [](const MigrationContext& c) {
                if (!migrations::meta_value(c.db, opening::FORMAT_KEY)) opening::backfill(c.db, c.startup);
            },
        .admit =
            [](const MigrationContext& c) {
                if (migrations::meta_value(c.db, opening::FORMAT_KEY) == "1") opening::record_cookie(c.db);
            },
        .readiness =
            [](core::Connection& db) -> std::optional<std::string> {
            // The refusals are checked before the capability, so that storage which must not be
            // touched raises an error and is not reported as merely in need of repair.
            opening::check_refusals(db);
            if (opening::capability(db)) return std::nullopt;
            return std::string("opening_projection_repair");
        },
        .start = [](core::Connection& db, startup::StartupProgress* startup) {
            opening::ensure_projection(db, startup);
        },
    };
}

// A disposable read-side table ("<name>_repair"): made again and refilled
// where any object differs, unless the content rebuild writes the rows
// anyway.
Subsystem disposable_entry(const char* name, bool (*install)(core::Connection&, bool, const layout::Check&),
                           bool (*ready)(core::Connection&)) {
    // The tables registered through this helper share one install and one ready signature, so only
    // the name and two function pointers differ. There is no backfill step, because install does
    // the refill itself.
    return Subsystem{
        .name = name,
        .install =
            [install](const MigrationContext& c) {
                // True means the rows will be written by the content rebuild, so refilling here
                // would do the work twice. A file from schema 24 gets an empty table; one from
                // schema 30 with the current reconstruction version is refilled on the spot if an
                // object differs.
                const bool rebuilt =
                    c.source_schema < 25 || c.source_reconstruction < migrations::RECONSTRUCTION_VERSION;
                // The progress check captures the context by reference, which holds because
                // install uses it only during this call.
                install(c.db, rebuilt, [&c] { c.check(); });
            },
        .readiness = [ready, reason = std::string(name) + "_repair"](
                         core::Connection& db) -> std::optional<std::string> {
            if (ready(db)) return std::nullopt;
            return reason;
        },
    };
}

// The causal wager rows: required from schema 45 on, refused before any
// change otherwise; published last of everything a hand writes.
void register_causal_wager() {
    namespace causal = causal_wager_projection;
    // This entry has no readiness step, so nothing here reports a repair reason for it; a bad
    // layout is met by the refuse step, which is given the file's schema number.
    migrations::add_subsystems({Subsystem{
        .name = "causal_wager_projection",
        .install = [](const MigrationContext& c) { causal::install_schema(c.db); },
        .refuse = [](core::Connection& db, int64_t schema) { causal::preflight_schema(db, schema); },
    }});
    facts::add_sidecar_publisher({
        .name = "causal_wager_projection",
        .prepare =
            [](const nlohmann::json& hand, const facts::Projection& projection, const nlohmann::json& validation,
               std::string_view digest, std::string_view canonical) -> std::shared_ptr<const void> {
            // The result travels as a pointer to const void, so the compiler no longer checks its
            // type. The cast in publish must name the same Prepared type that is returned here;
            // change both together.
            return causal::prepare(hand, projection, validation, digest, canonical);
        },
        .publish =
            [](sidecar::Statements& statements, int64_t row_id, const nlohmann::json& hand,
               const nlohmann::json* validation, const facts::Projection&, const void* prepared) {
                // A null pointer means that no prepared value came with the hand. The rows are
                // then worked out from the hand and its validation at the time of writing.
                if (prepared != nullptr) {
                    causal::publish_prepared(statements, row_id, *static_cast<const causal::Prepared*>(prepared));
                } else {
                    causal::publish_hand(statements, row_id, hand, validation);
                }
            },
    });
}

void register_once() {
    namespace research = stat_research_projection;
    // Most entries need only install and readiness. In this list the opening flags alone add
    // backfill, admit and start, and the line prefix entry alone adds a refuse step.
    migrations::add_subsystems({
        Subsystem{
            .name = "stat_research_projection",
            .install = [](const MigrationContext& c) { research::install_schema(c.db); },
            .readiness = readiness(research::schema_ready, "stat_research_projection_repair"),
        },
        Subsystem{
            .name = "revealed_range_projection",
            .install = [](const MigrationContext& c) { revealed_range_projection::install_schema(c.db); },
            .readiness = readiness(revealed_range_projection::schema_ready, "revealed_range_projection_repair"),
        },
        Subsystem{
            .name = "stack_depth_projection",
            .install = [](const MigrationContext& c) { stack_depth_projection::install_schema(c.db); },
            .readiness = readiness(stack_depth_projection::schema_ready, "stack_depth_projection_repair"),
        },
        Subsystem{
            .name = "line_prefix_projection",
            .install = [](const MigrationContext& c) { line_prefix_projection::install_schema(c.db); },
            // The choice stream belongs to schema 42 and later; an older file
            // must not hold it. A current file without it is completed by
            // the start-up upgrade.
            .refuse =
                [](core::Connection& db, int64_t schema) {
                    // Either trace is enough, the table or the format key. A schema 41 file that
                    // holds line_prefix_hands is refused before it is changed, while at schema 42
                    // the same table is expected and passes.
                    if (schema < 42 && (layout::catalogue_entry(db, "line_prefix_hands") ||
                                        migrations::meta_value(db, line_prefix_projection::FORMAT_KEY))) {
                        throw std::runtime_error(
                            "Unexpected prior-line namespace in an older schema; preserve the database");
                    }
                },
            .readiness = readiness(line_prefix_projection::schema_ready, "line_prefix_projection_repair"),
        },
        Subsystem{
            .name = "pair_depth_projection",
            .install = [](const MigrationContext& c) { pair_depth_projection::install_schema(c.db); },
            .readiness = readiness(pair_depth_projection::schema_ready, "pair_depth_projection_repair"),
        },
        opening_entry(),
        disposable_entry("outcome_flags", outcome_flags::install_schema, outcome_flags::schema_ready),
        disposable_entry("draw_line_flags", draw_line_flags::install_schema, draw_line_flags::schema_ready),
        disposable_entry("line_stream_verdicts", line_stream_verdicts::install_schema,
                         line_stream_verdicts::schema_ready),
        Subsystem{
            .name = "draw_continuation",
            .install = [](const MigrationContext& c) { draw_continuation::install_schema(c.db); },
            .readiness = readiness(draw_continuation::schema_ready, "continuation_projection_repair"),
        },
        Subsystem{
            .name = "raise_opportunities",
            .install = [](const MigrationContext& c) { raise_opportunities::install_schema(c.db); },
            .readiness = readiness(raise_opportunities::schema_ready, "raise_opportunity_projection_repair"),
        },
    });
    // The bulk road's index rebuild moves the schema cookie of an unchanged
    // schema: flags trusted before stay trusted.
    bulk_indexes::add_cookie_keeper([](core::Connection& db, int64_t before) {
        // `before` is the cookie from ahead of the rebuild. If 57 was recorded and `before` is 57,
        // the flags were trusted and the new cookie is recorded. If 55 was recorded, or nothing,
        // the record is left alone and the flags stay untrusted, because the rebuild must not lend
        // them trust they did not have.
        if (migrations::meta_value(db, opening_flags_projection::COOKIE_KEY) == std::to_string(before)) {
            opening_flags_projection::record_cookie(db);
        }
    });
    // Opening flags come first of the sidecars of a hand.
    facts::add_sidecar_publisher({
        .name = "opening_flags_projection",
        .publish =
            [](sidecar::Statements& statements, int64_t row_id, const nlohmann::json&, const nlohmann::json*,
               const facts::Projection& projection, const void*) {
                // Only the projected participants and decisions are used, so these rows do not
                // depend on the hand document or on its validation.
                opening_flags_projection::publish_hand(statements, row_id, projection.participants,
                                                       projection.decisions);
            },
    });
    // Without a prepare step the whole computation happens in publish, while the rows are being
    // written. The last parameter is unnamed because there is no prepared value to read.
    facts::add_sidecar_publisher({
        .name = "outcome_flags",
        .publish =
            [](sidecar::Statements& statements, int64_t row_id, const nlohmann::json& hand, const nlohmann::json*,
               const facts::Projection& projection, const void*) {
                outcome_flags::publish_hand(statements, row_id, hand, projection.participants, projection.decisions);
            },
    });
    facts::add_sidecar_publisher({
        .name = "draw_line_flags",
        .publish =
            [](sidecar::Statements& statements, int64_t row_id, const nlohmann::json& hand, const nlohmann::json*,
               const facts::Projection& projection, const void*) {
                draw_line_flags::publish_hand(statements, row_id, hand, projection.participants,
                                              projection.decisions);
            },
    });
    // The costly part can be done ahead in prepare, which receives no statements and so cannot
    // write; publish then stores the result under the hand's row id.
    facts::add_sidecar_publisher({
        .name = "stat_research_projection",
        .prepare =
            [](const nlohmann::json& hand, const facts::Projection& projection, const nlohmann::json& validation,
               std::string_view digest, std::string_view canonical) -> std::shared_ptr<const void> {
            return research::prepare(hand, projection, validation, digest, canonical);
        },
        .publish =
            [](sidecar::Statements& statements, int64_t row_id, const nlohmann::json& hand,
               const nlohmann::json* validation, const facts::Projection& projection, const void* prepared) {
                // The cast keeps a null pointer null, so publish_prepared has to deal with an
                // unprepared hand itself. That is why the hand, projection and validation are
                // passed along in either case.
                research::publish_prepared(statements, row_id, hand, projection, validation,
                                           static_cast<const research::Prepared*>(prepared));
            },
    });
    // The participants are not handed on: these rows follow from the hand and its decisions alone,
    // as do the raise opportunities below.
    facts::add_sidecar_publisher({
        .name = "draw_continuation",
        .publish =
            [](sidecar::Statements& statements, int64_t row_id, const nlohmann::json& hand, const nlohmann::json*,
               const facts::Projection& projection, const void*) {
                draw_continuation::publish_hand(statements, row_id, hand, projection.decisions);
            },
    });
    facts::add_sidecar_publisher({
        .name = "raise_opportunities",
        .publish =
            [](sidecar::Statements& statements, int64_t row_id, const nlohmann::json& hand, const nlohmann::json*,
               const facts::Projection& projection, const void*) {
                raise_opportunities::publish_hand(statements, row_id, hand, projection.decisions);
            },
    });
    // This call stays at the end, since it adds the publisher that must run after the others. A
    // new publisher belongs above it.
    register_causal_wager();
}

}  // namespace

// May be called from several places and threads: the first call registers, and others wait until
// it has finished, so they return with the lists complete. Without the guard a second call would
// add each publisher again and a hand's rows would be published twice.
void register_sidecars() {
    static std::once_flag once;
    std::call_once(once, register_once);
}

}  // namespace qm::sidecars

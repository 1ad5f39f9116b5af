/*
 * Stores and resolves statistic definitions, joining a fixed built-in catalogue with custom
 * revisions kept in one table. A save checks storage against the submitted body, validates it,
 * checks storage again for the validated form, and then inserts a new row; earlier revisions are
 * left as they are. The version check and the insert run inside one savepoint, so a failure leaves
 * no partial revision. Lookups send reserved identifiers to the catalogue and other identifiers to
 * the table. Each engine also keeps lazily created admission caches for its connection.
 */
#include "quill_mark/statistics/analytics.hpp"

#include <optional>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/projections/draw_line_flags.hpp"
#include "quill_mark/projections/opening_flags_projection.hpp"
#include "quill_mark/projections/outcome_flags.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/storage/schema/sizing_storage.hpp"

namespace qm::analytics {

namespace {

using core::AnalyticsError;
using nlohmann::json;
using statistic_errors::UnknownStatisticDefinition;

constexpr const char* READ_ONLY_SCHEMA = "Existing statistics schema is required for read-only analytics";
constexpr const char* CHANGED_SINCE_LOADED = "Definition changed since it was loaded; reload before saving";

// JSON 0, 1 and null are refused, not converted. The delegating constructor evaluates this first,
// so a bad flag fails before the database is touched.
bool initialize_flag(const json& value) {
    if (!value.is_boolean()) throw core::ValueError("initialize must be a boolean");
    return value.get<bool>();
}

using statistic_errors::non_empty;

// Returns a pointer into the body, valid only while that body lives unchanged. Bodies that are not
// objects are tolerated because the prior-line check runs on raw input before validation.
const json* decision_context(const json& body) {
    if (!body.is_object()) return nullptr;
    auto found = body.find("decision_context");
    if (found == body.end() || !found->is_object()) return nullptr;
    return &*found;
}

// The prior line of a body's decision context, or null.
const json* prior_line(const json& body) {
    const json* context = decision_context(body);
    if (context == nullptr) return nullptr;
    auto found = context->find("prior_line");
    if (found == context->end() || !non_empty(*found)) return nullptr;
    return &*found;
}

// A version written as a float, such as 3.0, gives nullopt, so the checks tied to a schema version
// do not apply to it.
std::optional<int64_t> context_schema(const json& body) {
    const json* context = decision_context(body);
    if (context == nullptr) return std::nullopt;
    auto found = context->find("schema_version");
    if (found == context->end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int64_t>();
}

// The storage check of prior-line conditions, run before validation for a
// body with a prior line.
void check_prior_line_storage(core::Connection& db, const json& body) {
    if (prior_line(body) != nullptr) core_opening_anchors::assert_storage(db);
}

// The storage checks that follow validation: a line proved from recorded
// prices needs the causal wager storage; literal numeric sizing needs the
// current numeric context format.
void check_context_storage(core::Connection& db, const json& body) {
    // The wager check depends on the body being causal and is separate from the sizing check
    // below; a body may need both, one or neither.
    if (opponent_group_consumers::causal(body)) opponent_group_consumers::prior_lines().causal_wager_generation(db);
    const auto schema = context_schema(body);
    bool sized = schema == 3;
    // Schema 3 needs numeric storage outright, while 5 to 7 need it only with non-empty
    // numeric_constraints. The context pointer cannot be null here, since context_schema found a
    // version inside it.
    if (schema && *schema >= 5 && *schema <= 7) {
        const json* context = decision_context(body);
        auto constraints = context->find("numeric_constraints");
        sized = constraints != context->end() && non_empty(*constraints);
    }
    if (sized) sizing_storage::assert_numeric_storage(db);
}

// Names are plain text: no C0 control, DEL or C1 control code points.
// Malformed UTF-8 is left to the Unicode check that follows.
void check_plain_name(const json& body) {
    auto found = body.find("name");
    if (found == body.end() || !found->is_string()) return;
    const auto points = core::decode_utf8(found->get_ref<const std::string&>());
    if (!points) return;
    for (char32_t point : *points) {
        if (point < 32 || (point >= 127 && point <= 159)) {
            throw AnalyticsError("Statistic names must be plain text without control characters");
        }
    }
}

// The stored form: keys sorted, ", " and ": ", every non-ASCII character as
// a \u escape, NaN refused.
std::string stored_text(const json& body) {
    core::JsonTextOptions options;
    options.spaced = true;
    options.ensure_ascii = true;
    try {
        return core::json_text(body, options);
    } catch (const core::JsonWriteError& error) {
        // Only the Unicode failure gets a message for the user; other write failures, such as NaN,
        // propagate unchanged.
        if (error.reason() == core::JsonWriteError::Reason::InvalidUtf8) {
            throw AnalyticsError("Statistic definitions require valid Unicode text");
        }
        throw;
    }
}

// Byte length of the body with sorted keys, the default separators and
// non-ASCII characters written as themselves.
std::size_t literal_size(const json& body) {
    core::JsonTextOptions options;
    options.spaced = true;
    return core::json_text(body, options).size();
}

// Accepts a float with an equal value, so 3.0 matches 3. Strings, booleans and null never match
// and are therefore reported as a changed definition.
bool matches_version(const json& submitted, int64_t current) {
    if (submitted.is_number_integer()) return submitted.get<int64_t>() == current;
    if (submitted.is_number_float()) return submitted.get<double>() == static_cast<double>(current);
    return false;
}

json parse_stored(const std::string& text) { return core::parse_strict_json(text); }

// Inside the save savepoint: the group admission, the version check, the
// new revision's stamps, the size bound and the insert; returns the body.
json insert_revision(Analytics& engine, core::Connection& db, const json& validated) {
    // A save fails when a captured group was deleted or changed since it was
    // captured.
    opponent_group_consumers::authoring(db, engine, {validated});
    const std::string& id = validated["id"].get_ref<const std::string&>();
    // MAX without GROUP BY yields one row even when nothing matches, so the step result needs no
    // check; a NULL in it means the identifier is new.
    auto newest = db.prepare("SELECT MAX(version) FROM statistic_definitions WHERE id = ?1");
    newest.bind(1, id);
    newest.step();
    const std::optional<int64_t> current = newest.column_optional_int64(0);
    // For a new identifier a submitted version is not looked at, and numbering starts at 1.
    if (current) {
        auto submitted = validated.find("version");
        if (submitted == validated.end()) throw AnalyticsError("Updating a definition requires its current version");
        // With revision 3 newest, submitting 3 stores revision 4, while submitting 2 is refused
        // because someone saved in between.
        if (!matches_version(*submitted, *current)) throw AnalyticsError(CHANGED_SINCE_LOADED);
    }

    json body = validated;
    const int64_t version = current ? *current + 1 : 1;
    // Overwrites the submitted version and any submitted builtin flag; the stamps come from this
    // save and not from the caller.
    body["version"] = version;
    body["builtin"] = false;
    const std::string updated_at = core::now();
    body["updated_at"] = updated_at;

    const auto schema = context_schema(body);
    // Measured after the stamps are added, so version, builtin and updated_at count towards the
    // limit.
    if (schema && *schema >= 10 && *schema <= 14 && literal_size(body) > CONTEXT10_BODY_LIMIT) {
        throw AnalyticsError("Context 10 definitions exceed 1 MiB; no revision was saved");
    }
    // The row repeats id, version, name and time beside the JSON so that queries can filter and
    // sort without parsing it. created_at and the body's updated_at come from the same clock
    // reading.
    auto insert = db.prepare(
        "INSERT INTO statistic_definitions(id, version, name, definition, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, id)
        .bind(2, version)
        .bind(3, body["name"].get_ref<const std::string&>())
        .bind(4, stored_text(body))
        .bind(5, updated_at)
        .run();
    return body;
}


}  // namespace

const BuiltinCatalogue& builtin_catalogue() { return statistic_catalogue::registries(); }

json validate_definition(Analytics& engine, const json& definition) {
    return statistic_predicates::validate_definition(
        definition, [&engine](const json& value) { return statistic_expressions::normalize(value, engine); });
}

Analytics::Analytics(core::Connection& db, const json& initialize) : Analytics(db, initialize_flag(initialize)) {}

Analytics::Analytics(core::Connection& db, bool initialize) : db_(&db) {
    if (initialize) {
        db.exec(schema::STATISTIC_DEFINITIONS_DDL);
        return;
    }
    try {
        // LIMIT 0 makes SQLite resolve the table and each named column without reading any rows,
        // so a missing one is reported here and not in a later query.
        db.prepare("SELECT id, version, name, definition, created_at FROM statistic_definitions LIMIT 0").step();
    } catch (const core::SqliteError& error) {
        const std::string text = error.what();
        // SQLite reports both cases under its generic error code, so the message text is what
        // tells them apart from failures such as a locked database.
        if (text.find("no such table") != std::string::npos || text.find("no such column") != std::string::npos) {
            throw AnalyticsError(READ_ONLY_SCHEMA);
        }
        throw;
    }
}

// Created on first use and then kept, so references handed out stay valid for the engine's
// lifetime. Copying an engine after that shares the same cache. Creation is not synchronised.
opening_flags_projection::AdmissionCache& Analytics::opening_admission() {
    if (!opening_admission_) opening_admission_ = std::make_shared<opening_flags_projection::AdmissionCache>();
    return *opening_admission_;
}

outcome_flags::AdmissionCache& Analytics::outcome_admission() {
    if (!outcome_admission_) outcome_admission_ = std::make_shared<outcome_flags::AdmissionCache>();
    return *outcome_admission_;
}

bool Analytics::stored_lines() {
    if (!line_admission_) line_admission_ = std::make_shared<draw_line_flags::AdmissionCache>();
    // The check is asked for on each call with the remembered cache; the answer itself is not held
    // in the engine.
    return draw_line_flags::admitted(*db_, *line_admission_);
}

std::vector<Analytics::Row> Analytics::rows(std::string_view sql, const std::vector<core::SqlValue>& args) {
    auto statement = db_->prepare(sql);
    // Parameters are numbered from 1 but result columns from 0, hence the different offsets in the
    // two loops.
    for (size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
    const auto names = statement.column_names();
    std::vector<Row> out;
    while (statement.step()) {
        Row row;
        // Rows are keyed by column name, so if a statement returns two columns with the same name
        // the later one replaces the earlier. Give them distinct aliases in the SQL.
        for (size_t i = 0; i < names.size(); ++i) row[names[i]] = statement.column_value(static_cast<int>(i));
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<json> Analytics::definitions() {
    std::vector<json> out;
    const auto& catalogue = builtin_catalogue();
    // Versions are kept in ascending order, so the last entry is the highest one.
    for (const auto& id : catalogue.order) out.push_back(parse_stored(catalogue.versions.at(id).rbegin()->second));
    // The join keeps one row per identifier, the one with its highest version. A renamed statistic
    // therefore sorts under its newest name, and older names play no part.
    auto select = db_->prepare(
        "SELECT d.definition FROM statistic_definitions AS d JOIN (SELECT id, MAX(version) AS version"
        " FROM statistic_definitions GROUP BY id) AS newest ON newest.id = d.id AND newest.version = d.version"
        " ORDER BY d.name COLLATE BINARY, d.id COLLATE BINARY");
    while (select.step()) out.push_back(parse_stored(select.column_text(0)));
    return out;
}

std::vector<json> Analytics::definition_history(std::string_view stat_id) {
    std::vector<json> history;
    const auto& catalogue = builtin_catalogue().versions;
    // Reserved identifiers are answered from the catalogue without consulting the table; one that
    // is reserved but not in the catalogue gives an empty history.
    if (statistic_catalogue::is_reserved(stat_id)) {
        auto builtin = catalogue.find(std::string(stat_id));
        if (builtin == catalogue.end()) return history;
        for (auto it = builtin->second.rbegin(); it != builtin->second.rend(); ++it) {
            history.push_back(parse_stored(it->second));
        }
        return history;
    }
    auto select = db_->prepare("SELECT definition FROM statistic_definitions WHERE id = ?1 ORDER BY version DESC");
    select.bind(1, stat_id);
    while (select.step()) history.push_back(parse_stored(select.column_text(0)));
    return history;
}

json Analytics::definition(const json& stat_id, const json& version) {
    if (!stat_id.is_string()) throw AnalyticsError("Statistic id must be a string");
    const auto& id = stat_id.get_ref<const std::string&>();
    std::optional<int64_t> wanted;
    if (!version.is_null()) {
        wanted = statistic_errors::integer(version, "version", 1, DEFINITION_VERSION_MAXIMUM);
    }
    // A reserved identifier whose provider is not built yet has no revision.
    if (statistic_catalogue::is_reserved(id)) {
        // Without a version a built-in resolves to 1 and not to its newest. With versions 1 and 2,
        // definitions() lists 2 while this returns 1, so callers who want the listed one must pass
        // its version.
        auto revision = statistic_catalogue::builtin_revision(id, wanted.value_or(1));
        if (!revision) throw UnknownStatisticDefinition("Unknown statistic version");
        return std::move(*revision);
    }
    // Only the first statement has a second parameter, so the version is bound further down under
    // the same condition.
    auto select = wanted ? db_->prepare("SELECT definition FROM statistic_definitions WHERE id = ?1 AND version = ?2")
                         : db_->prepare(
                               "SELECT definition FROM statistic_definitions WHERE id = ?1"
                               " ORDER BY version DESC LIMIT 1");
    select.bind(1, id);
    if (wanted) select.bind(2, *wanted);
    if (!select.step()) throw UnknownStatisticDefinition("Unknown statistic: " + id);
    return parse_stored(select.column_text(0));
}

// The two storage checks surround validation on purpose: the prior-line check reads the submitted
// body, the context check the validated one. Both run before store_definition opens a transaction,
// so their failures leave nothing to undo.
json Analytics::save_definition(const json& definition) {
    check_prior_line_storage(*db_, definition);
    json validated = validate_definition(*this, definition);
    check_context_storage(*db_, validated);
    // Validation drops `version`; the optimistic check needs the submitted one.
    if (auto submitted = definition.find("version"); submitted != definition.end()) validated["version"] = *submitted;
    return store_definition(validated);
}

json Analytics::store_definition(const json& validated) {
    // Guards the unchecked string references taken to id and name further down, for callers that
    // reach this step without save_definition.
    if (!validated.is_object() || !validated.contains("id") || !validated["id"].is_string() ||
        !validated.contains("name") || !validated["name"].is_string()) {
        throw AnalyticsError("A validated statistic definition needs a text id and name");
    }
    check_plain_name(validated);
    stored_text(validated);  // refuses text that is not valid Unicode before anything is opened

    core::Connection& db = *db_;
    // Remembers who opened the transaction. If the caller did, this method neither commits nor
    // rolls it back, and the new revision becomes permanent only when the caller commits.
    const bool began = !db.in_transaction();
    // IMMEDIATE takes the write lock at the start, so no other connection can add a revision
    // between reading the newest version and inserting the next.
    if (began) db.exec("BEGIN IMMEDIATE");
    try {
        auto savepoint = core::Savepoint::named(db, SAVEPOINT);
        try {
            json body = insert_revision(*this, db, validated);
            // Releasing folds the insert into the enclosing transaction, so it has to come before
            // the commit.
            savepoint.release();
            if (began) db.exec("COMMIT");
            return body;
        } catch (...) {
            // SQLite can end the whole transaction by itself on some errors, such as a full disk.
            // The savepoint is then already gone, and rolling back to it would raise a second
            // error that hides the first.
            if (db.in_transaction()) savepoint.rollback();
            throw;
        }
    } catch (...) {
        // The same test for the outer level, limited to a transaction begun here, so the caller's
        // earlier work survives a failed save.
        if (began && db.in_transaction()) db.exec("ROLLBACK");
        throw;
    }
}

}  // namespace qm::analytics

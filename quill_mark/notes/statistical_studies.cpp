/*
 * Stores studies as append-only JSON revisions, each freezing a group's members, its percentage
 * conditions and the counts a preview found. A capture passes from capture_request through checks
 * of preview, study version and linked group to save_group, and then to validate_record,
 * record_hash and append, all inside the caller's transaction. Archiving and restoring append a
 * further revision instead of changing a row. Reads take the highest version of an id and repeat
 * the hash and record checks, and binding then compares the frozen group with the live alias row.
 * A request based on outdated state raises StatisticalStudyConflict, while malformed input raises
 * ValueError.
 */
#include "quill_mark/notes/statistical_studies.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "quill_mark/core/case_fold.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hud/saved_items.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/notes/player_cohorts.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/revision_budget.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::statistical_studies {

using core::ValueError;

// install_schema runs this text and schema_ready passes it on as the expected table, so an edit
// touches both creation and the check of existing databases. The primary key makes a second insert
// of the same id and version fail.
const std::string TABLE_SQL =
    "CREATE TABLE statistical_study_revisions (id TEXT NOT NULL,"
    "version INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991),name TEXT NOT NULL,"
    "name_key TEXT NOT NULL,body TEXT NOT NULL,deleted INTEGER NOT NULL CHECK(deleted IN (0,1)),"
    "created_at TEXT NOT NULL,updated_at TEXT NOT NULL,PRIMARY KEY(id,version))";
const std::string INDEX_SQL =
    "CREATE INDEX statistical_study_revisions_names ON statistical_study_revisions(name_key,id,version)";

namespace {

// This is 2^53 - 1, the limit up to which a double can hold each whole number exactly. The version
// CHECK in TABLE_SQL carries the same number and has to move with it.
constexpr int64_t MAX_SAFE = 9007199254740991;
constexpr std::string_view INDEX = "statistical_study_revisions_names";
constexpr const char* INTEGRITY = "Saved study integrity could not be verified; preserve the record";
constexpr const char* POPULATION = "Saved study population counts do not reconcile";
constexpr const char* POOLED = "Saved study pooled counts do not reconcile";
constexpr const char* IDENTITY = "Saved study percentage definition identity is invalid";
constexpr const char* SOURCE = "Saved study source identity is unavailable";
const revision_budget::Library LIBRARY{.table = TABLE};

// Storage layout refusals use a plain runtime_error, apart from the ValueError that the record and
// request checks throw.
[[noreturn]] void storage_refusal(const char* message) { throw std::runtime_error(message); }

const json& member(const json& object, std::string_view key) { return note_fields::member(object, key); }

// This has to run before a value's fields are read. Callers then index the listed keys with
// operator[], which on a const json is undefined behaviour for an absent key.
void closed(const json& value, std::initializer_list<std::string_view> keys, std::string_view label) {
    if (!value.is_object() || !note_fields::exact_members(value, keys)) {
        throw ValueError("Saved study " + std::string(label) + " has unsupported fields");
    }
}

int64_t integer(const json& value, const std::string& label, int64_t minimum = 0, int64_t maximum = MAX_SAFE) {
    // Large unsigned values are refused before the signed reads, where they could wrap to a
    // negative or an in-range number. A float such as 3.0 is not an integer here and is refused
    // too.
    if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(MAX_SAFE)) ||
        value.get<int64_t>() < minimum || value.get<int64_t>() > maximum) {
        throw ValueError(label + " requires a bounded whole number");
    }
    return value.get<int64_t>();
}

// A JSON integer, or the text "0" or a decimal without leading zeros.
int64_t query_integer(const json& value, const std::string& label, int64_t minimum, int64_t maximum) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Sixteen digits at most stay far below the int64_t limit, so stoll cannot overflow. The
        // range itself is applied by integer. "0" and "25" pass, while "05", "-1", "+5" and an
        // empty text are refused.
        const bool digits = !text.empty() && text.size() <= 16 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                            (text == "0" || text[0] != '0');
        if (!digits) throw ValueError(label + " requires a bounded whole number");
        return integer(json(std::stoll(text)), label, minimum, maximum);
    }
    return integer(value, label, minimum, maximum);
}

bool group_id_text(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // The cast matters because isalnum has undefined behaviour for a negative char, which bytes of
    // non-ASCII text can be. The limit of 100 counts bytes.
    return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
           });
}

std::string study_id(const json& value) {
    // The tests run in order: substr(6) is reached only once the value is known to be a string
    // starting with the six characters of "study_". With 32 hex digits after them, an id is
    // exactly 38 characters long.
    const bool fine = group_id_text(value) && value.get_ref<const std::string&>().starts_with("study_") &&
                      note_fields::lower_hex(json(value.get_ref<const std::string&>().substr(6)), 32);
    if (!fine) throw ValueError("Choose an exact study ID");
    return value.get<std::string>();
}

std::string group_id(const json& value) {
    if (!group_id_text(value)) throw ValueError("Choose an exact group ID");
    return value.get<std::string>();
}

// Besides preview and alias hashes, this checks stored definition and membership hashes, so its
// message can appear for those fields as well.
std::string digest(const json& value) {
    if (!note_fields::lower_hex(value, 64)) throw ValueError("Provide the exact preview or alias hash");
    return value.get<std::string>();
}

// Gives the trimmed form of a name or throws. Trimming comes before the limit, so 100 letters
// followed by two spaces pass, while a name of spaces alone is refused. Lengths count code points,
// not bytes.
std::string name_text(const json& value) {
    constexpr const char* REFUSED = "Study name requires plain text up to 100 characters";
    if (!value.is_string()) throw ValueError(REFUSED);
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded) throw ValueError(REFUSED);
    // Only the space and code points 9 to 13 are trimmed. Other Unicode spaces stay part of the
    // name.
    const auto blank = [](char32_t c) { return c == ' ' || (c >= 9 && c <= 13); };
    std::u32string text = *decoded;
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    text.erase(0, start);
    if (text.empty() || text.size() > 100) throw ValueError(REFUSED);
    for (char32_t c : text) {
        // Control characters and surrogates are refused wherever they remain. A tab at either end
        // has been trimmed by now, but a tab between two words fails here.
        if (c < 32 || (c >= 127 && c <= 159) || (c >= 0xD800 && c <= 0xDFFF)) throw ValueError(REFUSED);
    }
    std::string out;
    for (char32_t c : text) core::append_utf8(out, c);
    return out;
}

void timestamp(const json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().size() > 40) {
        throw ValueError("Saved study timestamp is invalid");
    }
    const auto parsed = core::parse_iso_datetime(value.get_ref<const std::string&>());
    // A date on its own has neither "T" nor a space in it and is refused, even if the parser
    // accepts it.
    if (!parsed || value.get_ref<const std::string&>().find_first_of("T ") == std::string::npos) {
        throw ValueError("Saved study timestamp is invalid");
    }
    // A time without an offset is refused just like one at +02:00. Only an explicit zero offset
    // counts as UTC.
    if (!parsed->offset || parsed->offset->count() != 0) throw ValueError("Saved study timestamp must be UTC");
}

// Text of 1 to 2000 characters without control characters.
bool revision_text_fine(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    const auto decoded = core::decode_utf8(text);
    // Only code points below 32 are barred, which includes tab and newline. The limit counts code
    // points.
    return decoded && !decoded->empty() && decoded->size() <= 2000 &&
           std::none_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 32; });
}

// Throwing form for stored captures. capture_request calls the boolean form instead, to answer
// with its own message.
void revision_text(const json& value) {
    if (!revision_text_fine(value)) throw ValueError("Saved study capture revision is invalid");
}

// Checks the three fields that origin and capture share. Callers run closed first with their own
// key lists, since a capture carries more fields than an origin.
void source(const json& value) {
    const json& dataset = member(value, "dataset");
    if ((dataset != "user" && dataset != "demo") || !note_fields::lower_hex(member(value, "database_epoch"), 32)) {
        throw ValueError(SOURCE);
    }
    digest(member(value, "preview_hash"));
}

// Gives the name_key column, which orders the library list. read_latest computes it again and
// compares, so a change in how names are folded would make existing rows with affected names
// unreadable.
std::string folded(const std::string& name) {
    const auto key = core::case_fold(name);
    if (!key) throw ValueError("Study name requires plain text up to 100 characters");
    return *key;
}

void filters(const json& value) {
    constexpr const char* REFUSED = "Saved study exact population is unavailable";
    if (!value.is_object()) throw ValueError(REFUSED);
    query_filters::QueryFilters parsed;
    try {
        parsed = query_filters::QueryFilters::parse(value);
    } catch (const std::exception&) {
        // Any parsing failure ends in the same refusal, so callers see one message for an unusable
        // population.
        throw ValueError(REFUSED);
    }
    // The stored filters must equal what the parser writes back, so a form it would complete or
    // normalise is refused. A study describes a group within one exact population: player and
    // situation stay empty, while the other fields tested here must be filled.
    if (parsed.to_json() != value || !parsed.player.empty() || !parsed.situation.is_null() || parsed.room.empty() ||
        parsed.family.empty() || parsed.variant.empty() || parsed.ruleset_id.empty() || parsed.currency.empty() ||
        !parsed.unit_scale || parsed.betting.empty() || parsed.game_kind.empty()) {
        throw ValueError(REFUSED);
    }
}

void bounds(const json& value) {
    closed(value, {"min_opportunities", "min_hits", "max_hits", "min_rate_bps", "max_rate_bps", "bounds", "rate_unit"},
           "bounds");
    integer(value["min_opportunities"], "Minimum opportunities", 1);
    const int64_t min_hits = integer(value["min_hits"], "Minimum hits");
    // A null maximum means no upper limit on hits. Otherwise it may equal the minimum but not fall
    // below it: 3 to 3 passes, 3 to 2 is refused.
    if (!value["max_hits"].is_null() && integer(value["max_hits"], "Maximum hits") < min_hits) {
        throw ValueError("Saved study bounds are unsupported");
    }
    // Rates are whole basis points, so 2500 to 4000 means 25% to 40%, and 10000 is the full 100%.
    const int64_t low = integer(value["min_rate_bps"], "Minimum rate", 0, 10000);
    const int64_t high = integer(value["max_rate_bps"], "Maximum rate", 0, 10000);
    if (low > high || value["bounds"] != "inclusive" || value["rate_unit"] != "basis_points") {
        throw ValueError("Saved study bounds are unsupported");
    }
}

// One pinned condition; returns its definition.
json condition(const json& entry, const std::string& family, std::set<std::string>& ids) {
    closed(entry, {"key", "definition", "definition_hash", "condition"}, "condition");
    const json& definition = entry["definition"];
    // The hash is computed again from the stored definition before any of its fields are used, so
    // a changed body fails here rather than in a later, narrower check.
    if (digest(entry["definition_hash"]) != hud_manifest::canonical_hash(definition)) {
        throw ValueError("Saved immutable statistic body could not be verified");
    }
    if (!definition.is_object()) throw ValueError(IDENTITY);
    // The definition rules run on a copy under a fixed id, so the real id plays no part in them.
    // It is judged by its own tests further down.
    json placeholder = definition;
    placeholder["id"] = "study_body_validation";
    statistic_predicates::validate_definition(placeholder);
    const int64_t version = integer(member(definition, "version"), "Captured definition version", 1);
    if ((definition.contains("builtin") && !definition["builtin"].is_boolean())) {
        throw ValueError("Captured definition metadata is unsupported");
    }
    // Both timestamps are optional in a definition. When present they follow the record's UTC
    // rules, but a failure is reported as a metadata problem.
    for (const char* stamp : {"created_at", "updated_at"}) {
        if (!definition.contains(stamp)) continue;
        try {
            timestamp(definition[stamp]);
        } catch (const ValueError&) {
            throw ValueError("Captured definition metadata is unsupported");
        }
    }
    const json& id = member(definition, "id");
    // The ids set spans all conditions of one record, so the same statistic cannot appear twice,
    // even at two versions. A definition without a unit counts as percent. The key joins id and
    // version: id "steal" at version 3 needs "steal@3".
    if (!id.is_string() || !statistic_predicates::valid_identifier(id.get_ref<const std::string&>()) ||
        id == "observed_hands" || id == "hybrid_observed_hands" || !ids.insert(id.get<std::string>()).second ||
        definition.value("unit", std::string("percent")) != "percent" ||
        entry["key"] != id.get<std::string>() + "@" + std::to_string(version)) {
        throw ValueError(IDENTITY);
    }
    // The record's filters name one game family, and a statistic not defined for that family could
    // not have been counted in it.
    const auto families = statistic_predicates::definition_families(definition);
    if (std::find(families.begin(), families.end(), family) == families.end()) throw ValueError(IDENTITY);
    bounds(entry["condition"]);
    return definition;
}

void population(const json& value, int64_t members) {
    static constexpr std::array<const char*, 10> KEYS = {
        "candidate_accounts",        "evaluated_accounts",        "ready_accounts",
        "matched_accounts",          "coverage_unknown_accounts", "no_opportunities_accounts",
        "below_minimum_accounts",    "outside_bounds_accounts",   "player_hands",
        "unique_hands"};
    closed(value,
           {KEYS[0], KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6], KEYS[7], KEYS[8], KEYS[9]}, "population");
    // This pass proves each count is a whole number from 0 to MAX_SAFE, which the unchecked reads
    // in the lambda below depend on.
    for (const char* key : KEYS) integer(value[key], std::string("Captured ") + key);
    const auto n = [&](const char* key) { return value[key].get<int64_t>(); };
    // Every candidate must fall into exactly one outcome. With 10 candidates, 4 matched, 1 of
    // unknown coverage, 2 without opportunities, 2 below the minimum and 1 outside the bounds add
    // up to 10. Ready accounts are then 10 - 1 = 9, and the frozen group must have 4 members.
    const bool fine = n("candidate_accounts") <= player_cohorts::MAX_CANDIDATES &&
                      n("evaluated_accounts") == n("candidate_accounts") && n("matched_accounts") == members &&
                      n("unique_hands") <= n("player_hands") &&
                      n("ready_accounts") == n("candidate_accounts") - n("coverage_unknown_accounts") &&
                      n("matched_accounts") + n("coverage_unknown_accounts") + n("no_opportunities_accounts") +
                              n("below_minimum_accounts") + n("outside_bounds_accounts") ==
                          n("candidate_accounts");
    if (!fine) throw ValueError(POPULATION);
}

void pooled_entry(const json& entry, const json& condition_entry, int64_t version, int64_t population_hands) {
    // A version 2 capture pools several conditions, so each entry names its key. Version 1 has a
    // single entry and no key, and closed would refuse one there.
    if (version == 2) {
        closed(entry, {"hits", "value", "player_hands", "unique_hands", "opportunities", "denominator_unit",
                       "overlap_player_hands", "key"},
               "pooled counts");
    } else {
        closed(entry, {"hits", "value", "player_hands", "unique_hands", "opportunities", "denominator_unit",
                       "overlap_player_hands"},
               "pooled counts");
    }
    for (const char* key : {"hits", "player_hands", "unique_hands", "opportunities", "overlap_player_hands"}) {
        integer(entry[key], std::string("Pooled ") + key);
    }
    const auto n = [&](const char* key) { return entry[key].get<int64_t>(); };
    const json& definition = condition_entry["definition"];
    // The denominator's unit follows from the definition's source. A definition without a source
    // counts as "participant" and therefore uses player hands.
    const std::string unit = definition.value("source", std::string("participant")) == "decision"
                                 ? "recorded decisions"
                                 : "player hands";
    // A hand shared by several members counts once as unique and again as overlap: 120 unique
    // hands and 30 overlaps must give 150 player hands. One condition cannot cover more player
    // hands than the whole population.
    bool fine = n("hits") <= n("opportunities") && n("unique_hands") + n("overlap_player_hands") == n("player_hands") &&
                n("player_hands") <= population_hands && entry["denominator_unit"] == unit &&
                (version == 1 || entry["key"] == condition_entry["key"]);
    // Without opportunities there is no rate, so the value must be null and not 0. This branch
    // also keeps the division below from having a zero denominator.
    if (n("opportunities") == 0) {
        fine = fine && entry["value"].is_null();
    } else {
        // The stored value must be exactly the two-decimal rounding of the
        // raw fraction: 33.33 for 1 of 3, never 33.3.
        fine = fine && entry["value"].is_number() && !entry["value"].is_null() &&
               entry["value"].get<double>() ==
                   statistic_predicates::round2(static_cast<double>(n("hits")) * 100.0 /
                                                static_cast<double>(n("opportunities")));
    }
    if (!fine) throw ValueError(POOLED);
}

// The statement must take the id as its one parameter and select seven columns in the order read
// here. No row gives JSON null, which read_latest turns into an empty optional.
json row_query(core::Connection& db, const std::string& sql, const std::string& id) {
    auto statement = db.prepare(sql);
    statement.bind(1, id);
    if (!statement.step()) return nullptr;
    return json{{"version", statement.column_int64(0)},
                {"name", statement.column_text(1)},
                {"name_key", statement.column_text(2)},
                {"body", statement.column_optional_text(3) ? json(*statement.column_optional_text(3)) : json(nullptr)},
                {"deleted", statement.column_int64(4)},
                {"created_at", statement.column_text(5)},
                {"updated_at", statement.column_text(6)}};
}

// Counts studies by their highest revision only. A study saved at version 1 and archived at
// version 2 adds nothing, and a recapture at a higher version does not count twice.
int64_t active_studies(core::Connection& db) {
    return db
        .query_int64("SELECT COUNT(*) FROM statistical_study_revisions AS r JOIN (SELECT id, MAX(version) AS head "
                     "FROM statistical_study_revisions GROUP BY id) AS h ON h.id=r.id AND h.head=r.version "
                     "WHERE r.deleted=0")
        .value_or(0);
}

}  // namespace

namespace {

// Anything in the studies' namespace: a partial layout is refused, not repaired.
bool table_present(core::Connection& db) {
    // The prefix is exactly 16 characters long, matching the substr length; both must change
    // together. It finds indexes as well as tables, in any letter case.
    auto any = db.prepare("SELECT 1 FROM sqlite_schema WHERE substr(lower(name), 1, 16) = 'statistical_stud'");
    return any.step();
}

}  // namespace

// A runtime_error from here means different things to its callers. The start-up checks catch it
// and choose their own outcome, while install_schema lets it through, so an unsupported layout
// stops the install before any CREATE runs.
bool schema_ready(core::Connection& db) {
    return layout::table_and_index_ready(
        db, {.prefix = "statistical_stud",
             .table = TABLE,
             .table_sql = TABLE_SQL,
             .index = INDEX,
             .index_sql = INDEX_SQL,
             .unsupported = "Unsupported statistical study storage; preserve the database",
             .incomplete = "Incomplete statistical study storage; preserve the database"});
}

void install_schema(core::Connection& db) {
    // SQLite can roll back DDL, so with an open transaction a failure between the two statements
    // need not leave a table without its index.
    if (!db.in_transaction()) throw ValueError("Study installation requires a transaction");
    if (schema_ready(db)) return;
    db.exec(TABLE_SQL);
    db.exec(INDEX_SQL);
}

void register_storage() {
    static std::once_flag once;
    // Repeated calls register the subsystem once per process.
    std::call_once(once, [] {
        migrations::add_subsystems({migrations::Subsystem{
            .name = "statistical_studies",
            .install = [](const migrations::MigrationContext& c) { install_schema(c.db); },
            .refuse =
                [](core::Connection& db, int64_t schema) {
                    // Decides whether a database may be opened by its schema number, marker and
                    // tables. The first test must stay ahead of the others, as a current file with
                    // neither marker nor tables would otherwise be refused by the branch below.
                    const auto marker = migrations::meta_value(db, META_KEY);
                    // Files of the current schema written before studies existed
                    // hold neither; start-up installs it as a repair.
                    if (schema == migrations::SCHEMA_VERSION && !marker && !table_present(db)) return;
                    if (schema >= 38) {
                        // From schema 38 on, both the marker "1" and a ready layout are required.
                        // Starting at false makes a layout that throws count as not ready.
                        bool ready = false;
                        try {
                            ready = schema_ready(db);
                        } catch (const std::runtime_error&) {
                        }
                        if (marker != "1" || !ready) {
                            storage_refusal(
                                "Statistical study storage is unavailable or unsupported; preserve the database");
                        }
                    } else {
                        // The starting value is the reverse of the branch above. In an older
                        // schema a layout that throws is still study storage, so it must count as
                        // present and lead to a refusal.
                        bool present = true;
                        try {
                            present = schema_ready(db);
                        } catch (const std::runtime_error&) {
                        }
                        if (marker || present) {
                            storage_refusal(
                                "Unexpected statistical study storage in an older schema; preserve the database");
                        }
                    }
                },
            .readiness = [](core::Connection& db) -> std::optional<std::string> {
                // An empty result means nothing needs doing. If the layout throws, is not ready,
                // or lacks the marker, the name of the repair is returned instead.
                bool ready = false;
                try {
                    ready = schema_ready(db);
                } catch (const std::runtime_error&) {
                }
                if (ready && migrations::meta_value(db, META_KEY) == "1") return std::nullopt;
                return std::string("statistical_study_repair");
            },
            .markers = {{META_KEY, "1"}},
        }});
    });
}

// Checks a complete record without its record_hash, which the closed key list would refuse, so
// callers remove the hash or add it afterwards. It runs both before a write and after a read; a
// stricter rule here therefore also applies to revisions already stored.
void validate_record(const json& record) {
    closed(record, {"schema_version", "id", "version", "name", "filters", "conditions", "group", "origin", "capture",
                    "created_at", "updated_at", "deleted"},
           "record");
    // The type test is needed beside the comparison, because nlohmann json treats 1.0 and 1 as
    // equal.
    if (record["schema_version"] != SCHEMA_VERSION || !record["schema_version"].is_number_integer() ||
        !record["deleted"].is_boolean()) {
        throw ValueError("Saved study schema is unsupported");
    }
    study_id(record["id"]);
    integer(record["version"], "Saved study version", 1);
    // A stored name must already be in trimmed form; " Turn study" is refused here although
    // name_text alone would accept it.
    if (name_text(record["name"]) != record["name"]) {
        throw ValueError("Study name requires plain text up to 100 characters");
    }
    timestamp(record["created_at"]);
    timestamp(record["updated_at"]);
    filters(record["filters"]);
    // Both values come from filters that have just passed, so they are nonempty text. The
    // conditions are checked against the family and the members against the room.
    const std::string family = record["filters"]["family"].get<std::string>();
    const std::string room = record["filters"]["room"].get<std::string>();

    const json& conditions = record["conditions"];
    if (!conditions.is_array() || conditions.empty() ||
        conditions.size() > static_cast<std::size_t>(player_cohorts::MAX_CONDITIONS)) {
        throw ValueError("Saved study definitions are unavailable");
    }
    std::set<std::string> ids;
    for (const json& entry : conditions) condition(entry, family, ids);

    const json& group = record["group"];
    closed(group, {"alias_id", "alias_revision", "name", "kind", "members"}, "frozen group");
    if (group["kind"] != "group") throw ValueError("A statistical study cannot assert person identity");
    digest(group["alias_revision"]);
    group_id(group["alias_id"]);
    // The alias is rebuilt from the frozen fields so that its members can be compared with the
    // normalised list. A list that normalize_alias would alter is refused, not corrected.
    const json normalised = alias_scope::normalize_alias(
        {{"id", group["alias_id"]}, {"name", group["name"]}, {"kind", "group"}, {"members", group["members"]}});
    const json& members = group["members"];
    // Every member must sit in the room named by the filters, since the counts were taken over
    // that one population.
    if (normalised.value("members", json()) != members || !members.is_array() || members.empty() ||
        members.size() > static_cast<std::size_t>(player_cohorts::MAX_MEMBERS) ||
        std::any_of(members.begin(), members.end(), [&](const json& m) { return m.value("room", json()) != room; })) {
        throw ValueError("Saved study membership does not match the exact population");
    }

    closed(record["origin"], {"dataset", "database_epoch", "preview_hash"}, "origin");
    source(record["origin"]);
    const json& capture = record["capture"];
    closed(capture, {"dataset", "database_epoch", "preview_hash", "membership_hash", "population_revision",
                     "capture_revision", "population", "pooled", "preview_schema_version"},
           "capture");
    source(capture);
    // The origin stays with the first capture while the capture section follows the latest one.
    // Their epochs may differ after a recapture, but the dataset may not.
    if (capture["dataset"] != record["origin"]["dataset"]) {
        throw ValueError("Saved study capture cannot change database selection");
    }
    digest(capture["membership_hash"]);
    const json& preview_version = capture["preview_schema_version"];
    // A version 1 preview holds a single definition, so it can only go with one condition.
    if (!preview_version.is_number_integer() || (preview_version != 1 && preview_version != 2) ||
        (preview_version == 1 && conditions.size() != 1)) {
        throw ValueError("Saved study preview version is unsupported");
    }
    revision_text(capture["population_revision"]);
    revision_text(capture["capture_revision"]);
    // The frozen member count is passed in because it must equal the number of matched accounts.
    population(capture["population"], static_cast<int64_t>(members.size()));
    const int64_t version = preview_version.get<int64_t>();
    const int64_t hands = capture["population"]["player_hands"].get<int64_t>();
    if (version == 1) {
        pooled_entry(capture["pooled"], conditions[0], 1, hands);
    } else {
        const json& pooled = capture["pooled"];
        if (!pooled.is_array() || pooled.size() != conditions.size()) {
            throw ValueError("Saved study pooled conditions do not reconcile");
        }
        // Pooled entries and conditions are paired by position. The key comparison inside
        // pooled_entry catches lists of equal length in a different order.
        for (std::size_t k = 0; k < pooled.size(); ++k) pooled_entry(pooled[k], conditions[k], 2, hands);
    }
}

// The hash cannot cover itself, so it is removed first. The result is the same whether or not the
// record already carries one.
std::string record_hash(const json& record) {
    json rest = record;
    rest.erase("record_hash");
    return hud_manifest::canonical_hash(rest);
}

// An empty result means only that no revision has this id. A row that fails a check throws, so
// damage is not mistaken for an absent study. Archived studies are returned too, and callers look
// at "deleted" themselves.
std::optional<json> read_latest(core::Connection& db, const std::string& id) {
    const json row = row_query(db,
                               "SELECT version, name, name_key, body, deleted, created_at, updated_at FROM "
                               "statistical_study_revisions WHERE id=?1 ORDER BY version DESC LIMIT 1",
                               id);
    if (row.is_null()) return std::nullopt;
    // The size is tested before parsing, so an oversized body costs no parse.
    if (!row["body"].is_string() || row["body"].get_ref<const std::string&>().size() > MAX_BYTES) {
        throw ValueError("Saved study record exceeds its storage bound");
    }
    json record;
    try {
        record = core::parse_strict_json(row["body"].get_ref<const std::string&>());
    } catch (const std::exception&) {
        throw ValueError("Saved study JSON could not be verified; preserve the record");
    }
    if (!record.is_object()) throw ValueError("Saved study requires a closed record");
    const json stored_hash = member(record, "record_hash");
    // The hash alone shows that the body is whole, not that it belongs to this row. Comparing id,
    // version and the deleted flag with the columns refuses an intact body stored under another
    // study or revision.
    if (!stored_hash.is_string() || stored_hash != record_hash(record) || member(record, "id") != id ||
        member(record, "version") != row["version"] || !member(record, "deleted").is_boolean() ||
        member(record, "deleted").get<bool>() != (row["deleted"] == 1) || member(record, "schema_version") != 1 ||
        !member(record, "schema_version").is_number_integer()) {
        throw ValueError(INTEGRITY);
    }
    json rest = record;
    rest.erase("record_hash");
    validate_record(rest);
    // These columns repeat values from the body for listing and sorting. They are outside the
    // hash, so each is compared with the body it should mirror.
    if (row["name"] != record["name"] || row["name_key"] != folded(record["name"].get<std::string>()) ||
        row["created_at"] != record["created_at"] || row["updated_at"] != record["updated_at"]) {
        throw ValueError("Saved study index metadata does not match its immutable body");
    }
    return record;
}

// Writes the record as given. Callers validate it and set record_hash first, since a record
// without a matching hash would be written here and then refused by read_latest.
void append(core::Connection& db, const json& record) {
    const std::string body = core::canonical_json(record);
    // The limit applies to the canonical text in bytes, the same text and limit that read_latest
    // measures.
    if (body.size() > MAX_BYTES) throw ValueError("Study capture exceeds the bounded record size");
    const std::string id = record.at("id").get<std::string>();
    const bool archiving = record.at("deleted").get<bool>();
    // Only the revisions of studies active after the write count, so an
    // archive always fits and frees budget for later captures.
    if (!revision_budget::admits(db, LIBRARY, id, archiving, MAX_REVISIONS)) {
        throw ValueError("Study revision budget reached; preserve existing captures");
    }
    const std::string name = record.at("name").get<std::string>();
    auto insert = db.prepare(
        "INSERT INTO statistical_study_revisions(id, version, name, name_key, body, deleted, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // The columns are filled from the record itself, which keeps the comparisons in read_latest
    // true for each row written here.
    insert.bind(1, id)
        .bind(2, record.at("version").get<int64_t>())
        .bind(3, name)
        .bind(4, folded(name))
        .bind(5, body)
        .bind(6, int64_t(archiving ? 1 : 0))
        .bind(7, record.at("created_at").get<std::string>())
        .bind(8, record.at("updated_at").get<std::string>())
        .run();
}

// Tells how the live alias relates to the frozen group without changing either. The outcome is one
// of five states, together with the live alias, or null when no row exists.
json binding(core::Connection& db, const json& study) {
    const json& group = study.at("group");
    auto row = db.prepare("SELECT data, deleted FROM player_aliases WHERE id=?1");
    row.bind(1, group.at("alias_id").get<std::string>());
    if (!row.step()) return {{"state", "missing"}, {"alias", nullptr}};
    const bool deleted = row.column_int64(1) != 0;
    // save_group stores the alias without its revision, so the revision compared below comes from
    // normalisation. This also runs for a deleted row, whose alias is still returned.
    const json alias = alias_scope::normalize_alias(core::parse_strict_json(row.column_text(0)));
    std::string state;
    // The order decides the answer when several apply: a deleted alias of another kind is reported
    // as "deleted". Revision and members must both match for "current", so a live group with one
    // more member is "changed".
    if (deleted) {
        state = "deleted";
    } else if (alias.value("kind", std::string()) != "group") {
        state = "wrong_kind";
    } else if (alias.value("revision", json()) == group.at("alias_revision") &&
               alias.value("members", json()) == group.at("members")) {
        state = "current";
    } else {
        state = "changed";
    }
    return {{"state", state}, {"alias", alias}};
}

// An empty check is replaced by a function that does nothing, so the methods can call check_
// without testing it.
StatisticalStudies::StatisticalStudies(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(check ? std::move(check) : [] {}) {}

json StatisticalStudies::read(const json& params, const std::string& dataset, bool detail) {
    // The parameter hides the method of the same name, so the call needs this->.
    return detail ? this->detail(params, dataset) : list(params, dataset);
}

json StatisticalStudies::list(const json& params, const std::string& dataset) {
    if (!params.is_object() ||
        !note_fields::members_within(params, {"expected_dataset", "expected_database_epoch", "limit", "offset",
                                              "include_archived", "expected_library_revision"})) {
        throw ValueError("Unknown study library fields");
    }
    check_();
    const auto control = [&](const char* key, const char* label, int64_t low, int64_t high, int64_t fallback) {
        // An absent control takes its fallback without a range test, so the defaults must lie
        // within their own limits. A control that is present may be a number or decimal text.
        return params.contains(key) ? query_integer(params[key], label, low, high) : fallback;
    };
    const bool archived = control("include_archived", "Archived choice", 0, 1, 0) == 1;
    const int64_t limit = control("limit", "Study page size", 1, MAX_LIST_PAGE, 5);
    const int64_t offset = control("offset", "Study page offset", 0, MAX_REVISIONS, 0);

    // The latest revision of every study, in library order, in one statement.
    auto heads = db_->prepare(
        "SELECT r.id, r.version, r.deleted FROM statistical_study_revisions AS r JOIN (SELECT id, MAX(version) AS "
        "head FROM statistical_study_revisions GROUP BY id) AS h ON h.id=r.id AND h.head=r.version "
        "ORDER BY r.name_key COLLATE BINARY, r.id COLLATE BINARY");
    json inventory = json::array();
    std::vector<std::string> shown;
    while (heads.step()) {
        const std::string id = heads.column_text(0);
        const int64_t deleted = heads.column_int64(2);
        // Archived studies enter the inventory even when they are not shown. Archiving one or
        // adding a revision therefore changes the library revision for both views, with or without
        // archived entries.
        inventory.push_back({id, heads.column_int64(1), deleted});
        if (archived || deleted == 0) shown.push_back(id);
    }
    const std::string library_revision = hud_manifest::canonical_hash(inventory);
    const json& expected = member(params, "expected_library_revision");
    // The first page can be requested without a revision. Passing the returned one with later
    // pages stops a caller from joining pages of two different libraries.
    if (!expected.is_null() && expected != library_revision) {
        throw StatisticalStudyConflict("Study library changed; reload its pages");
    }
    json entries = json::array();
    // Only the studies on this page are read and verified in full. With 12 shown, limit 5 and
    // offset 10 read positions 10 and 11; an offset past the end gives no entries but still the
    // total.
    for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(shown.size()); ++i) {
        check_();
        const auto study = read_latest(*db_, shown[static_cast<std::size_t>(i)]);
        if (!study) throw ValueError("Saved statistical study no longer exists");
        entries.push_back({{"study", *study}, {"binding", binding(*db_, *study)}});
    }
    json page = {{"schema_version", SCHEMA_VERSION},
                 {"entries", std::move(entries)},
                 {"total", shown.size()},
                 {"limit", limit},
                 {"offset", offset},
                 {"library_revision", library_revision},
                 {"dataset", dataset}};
    // Measured as sent, with the epoch the route adds.
    json sent = page;
    // Only the length matters here: an epoch has 32 hex digits, as source requires of a stored
    // one.
    sent["database_epoch"] = std::string(32, '0');
    // A page that is too large is refused as a whole instead of being cut, so the entries returned
    // match the limit that was asked for.
    if (core::json_text(sent, {.spaced = true}).size() > MAX_LIST_BYTES) {
        throw ValueError("Study page exceeds 8 MiB; reload with a smaller page size");
    }
    return page;
}

json StatisticalStudies::detail(const json& params, const std::string& dataset) {
    if (!params.is_object() ||
        !note_fields::members_within(params, {"expected_dataset", "expected_database_epoch", "id"})) {
        throw ValueError("Unknown study library fields");
    }
    check_();
    const std::string id = study_id(member(params, "id"));
    // The deleted flag is not tested, so an archived study can be opened by its id even though the
    // default list leaves it out.
    const auto study = read_latest(*db_, id);
    if (!study) throw ValueError("Saved statistical study no longer exists");
    return {{"schema_version", SCHEMA_VERSION}, {"study", *study}, {"binding", binding(*db_, *study)},
            {"dataset", dataset}};
}

json StatisticalStudies::archive(const json& data, const std::string& dataset) {
    if (!data.is_object() ||
        !note_fields::exact_members(data, {"schema_version", "id", "archived", "expected_version", "expected_dataset",
                                           "expected_database_epoch"}) ||
        !data["schema_version"].is_number_integer() || data["schema_version"] != 1 || !data["archived"].is_boolean()) {
        throw ValueError("Provide exactly the study revision, archive choice and database context");
    }
    // The version is read below and the next one inserted afterwards. Without one transaction
    // around both, another writer could come in between.
    if (!db_->in_transaction()) throw ValueError("Study archival requires an owned transaction");
    const std::string id = study_id(data["id"]);
    const auto current = read_latest(*db_, id);
    const json& expected = data["expected_version"];
    // The range is checked before the comparison, with large unsigned values stopped before the
    // signed read. A malformed version ends as a conflict, the same answer as an outdated one or
    // an unknown study.
    const bool version_fine = expected.is_number_integer() && !expected.is_number_float() &&
                              (!expected.is_number_unsigned() || expected.get<uint64_t>() <= uint64_t(MAX_SAFE)) &&
                              expected.get<int64_t>() >= 1;
    if (!current || !version_fine || (*current)["version"] != expected) {
        throw StatisticalStudyConflict("The study changed; reopen its current revision");
    }
    const bool archived = data["archived"].get<bool>();
    // Repeating a request for the state a study already has is a conflict, so it does not add a
    // revision without a change.
    if ((*current)["deleted"].get<bool>() == archived) {
        throw StatisticalStudyConflict("The study archive state changed; reload it");
    }
    // Only a restore adds an active study. The one being restored is still archived and not in the
    // count, so reaching the limit is enough to refuse.
    if (!archived && active_studies(*db_) >= MAX_ACTIVE) {
        throw ValueError("Active study limit reached; archive a study first");
    }
    // The new revision copies the old one and changes its version, flag and update time.
    // Conditions, frozen group, capture and creation time carry over.
    json record = *current;
    // The old hash must go before validation, which accepts no such field, and a new one is
    // computed once the changes are made.
    record.erase("record_hash");
    record["version"] = record["version"].get<int64_t>() + 1;
    record["deleted"] = archived;
    record["updated_at"] = core::now();
    validate_record(record);
    record["record_hash"] = record_hash(record);
    append(*db_, record);
    return {{"schema_version", SCHEMA_VERSION}, {"study", record}, {"binding", binding(*db_, record)},
            {"dataset", dataset}};
}

json StatisticalStudies::preview(const json& params, const std::string& dataset) {
    json cohort = player_cohorts::PlayerCohorts(*db_, check_).select(params, dataset);
    const auto observed = [](const json& definition) {
        const json id = definition.value("id", json());
        return id == "observed_hands" || id == "hybrid_observed_hands";
    };
    // A cohort may hold one definition or a list of conditions, so both places are searched.
    // condition refuses the same two ids in a record, so stopping here spares the caller a preview
    // that could not be captured.
    bool refused = cohort.contains("definition") && observed(cohort["definition"]);
    for (const json& entry : cohort.value("conditions", json::array())) {
        refused = refused || observed(entry.value("definition", json::object()));
    }
    if (refused) throw ValueError("Observed hand totals are not percentage study conditions");
    return {{"schema_version", SCHEMA_VERSION}, {"preview", std::move(cohort)}, {"dataset", dataset}};
}

namespace {

// These are the states binding can return. A new state there must be added here, or requests that
// name it would be refused.
constexpr std::array<std::string_view, 5> ALIAS_STATES = {"missing", "current", "changed", "deleted", "wrong_kind"};

// An absent flag means false. Reading another type as bool would throw, so capture_request must
// have checked the types first.
bool flag(const json& data, const char* key) { return data.contains(key) && data[key].get<bool>(); }

// Inserts the group alias (no expected revision) or updates it only while it
// is still the reviewed, live group; exactly one row must change.
json save_group(core::Connection& db, const std::string& ident, const std::string& name, const json& members,
                const json& expected_revision, const std::string& stamp) {
    const auto row = saved_items::stored_row(db, "player_aliases", ident);
    // Without an expected revision the id must be entirely unused. A deleted row also counts as
    // existing, so a removed group is not revived under its id.
    if (expected_revision.is_null()) {
        if (row.exists) throw StatisticalStudyConflict("The capture group ID already exists");
    } else {
        if (!row.exists || row.deleted != 0) throw StatisticalStudyConflict("The linked group was removed");
        // The stored text has no revision, so it is normalised again to get one that can be
        // compared with the expected value.
        const json stored = alias_scope::normalize_alias(core::parse_strict_json(row.data));
        if (stored.value("kind", json()) != "group" || stored.value("revision", json()) != expected_revision) {
            throw StatisticalStudyConflict("The linked group changed");
        }
    }
    json alias = alias_scope::normalize_alias(
        {{"id", ident}, {"name", name}, {"kind", "group"}, {"members", members}, {"updated_at", stamp}});
    // The revision is derived from the alias and is left out of the stored text. The returned
    // alias keeps it, because the study record needs it for alias_revision.
    json stored = alias;
    stored.erase("revision");
    // The row read at the start goes along with the write. Any result other than one changed row
    // is treated as a concurrent edit and ends the capture.
    if (saved_items::write_row(db, "player_aliases", ident, name, core::canonical_json(stored), stamp, row) != 1) {
        throw StatisticalStudyConflict("The linked group changed during capture");
    }
    return alias;
}

}  // namespace

// Checks the shape of a request without touching the database and returns the cohort question with
// its three context pins added. capture calls it again only for the checks and ignores the result.
json capture_request(const json& data) {
    static const std::set<std::string_view> REQUIRED = {
        "schema_version",          "id",                      "name",
        "alias_id",                "question",                "expected_version",
        "expected_preview_hash",   "expected_capture_revision", "expected_alias_state",
        "expected_alias_revision", "expected_dataset",        "expected_database_epoch"};
    bool complete = data.is_object();
    if (complete) {
        for (const auto& [key, value] : data.items()) {
            // Only the two optional flags may appear beyond the required names. The second loop
            // then proves that each required name is present, so the lines below can index them
            // directly.
            complete = complete && (REQUIRED.contains(key) || key == "recapture" || key == "recreate_group");
        }
        for (const auto key : REQUIRED) complete = complete && data.contains(std::string(key));
    }
    if (!complete) throw ValueError("Provide exactly the study capture question, revisions and database context");
    if (!data["schema_version"].is_number_integer() || data["schema_version"] != 1) {
        throw ValueError("Unsupported study request version");
    }
    study_id(data["id"]);
    group_id(data["alias_id"]);
    name_text(data["name"]);
    integer(data["expected_version"], "Study version");
    digest(data["expected_preview_hash"]);
    if (!revision_text_fine(data["expected_capture_revision"])) {
        throw ValueError("Provide the original source capture revision");
    }
    const json& state = data["expected_alias_state"];
    if (!state.is_string() || std::find(ALIAS_STATES.begin(), ALIAS_STATES.end(), state.get<std::string>()) ==
                                  ALIAS_STATES.end()) {
        throw ValueError("Provide the reviewed linked-group state");
    }
    // Null stands for a linked group with no alias to compare, as for a new study or one whose
    // alias row is gone.
    if (!data["expected_alias_revision"].is_null()) digest(data["expected_alias_revision"]);
    for (const char* key : {"recapture", "recreate_group"}) {
        if (data.contains(key) && !data[key].is_boolean()) throw ValueError(std::string(key) + " requires true or false");
    }
    const json& question = data["question"];
    if (!question.is_object()) throw ValueError("Provide the exact cohort question");
    for (const char* pin : {"expected_dataset", "expected_database_epoch", "expected_preview_hash"}) {
        // These pins are written into the question below. One already inside it would be silently
        // replaced, so it is refused instead.
        if (question.contains(pin)) throw ValueError("Study question context is supplied separately");
    }
    json out = question;
    for (const char* pin : {"expected_dataset", "expected_database_epoch", "expected_preview_hash"}) out[pin] = data[pin];
    return out;
}

json StatisticalStudies::capture(const json& data, const json& preview, const std::string& dataset,
                                 const std::string& capture_revision) {
    if (!db_->in_transaction()) throw ValueError("Study capture requires an owned transaction");
    capture_request(data);
    // Ties the capture to the source the caller saw: a revision that has moved since the preview
    // needs a new preview, even if the results might be the same.
    if (data["expected_capture_revision"] != capture_revision) {
        throw StatisticalStudyConflict("The source changed; preview the study again");
    }
    // The preview is passed in separately from the request, so its hash, dataset and epoch are
    // compared before any of its contents are used.
    if (!preview.is_object() || member(preview, "preview_hash") != data["expected_preview_hash"] ||
        member(preview, "dataset") != dataset ||
        member(preview, "database_epoch") != data["expected_database_epoch"]) {
        throw StatisticalStudyConflict("The reviewed preview changed; preview the exact question again");
    }
    const json& members = member(preview, "members");
    // A study freezes its whole membership, so a preview with only part of the members or of the
    // selection cannot be captured.
    if (member(preview, "state") != "ready" || member(preview, "members_complete") != true ||
        member(preview, "selection_complete") != true || !members.is_array() || members.empty() ||
        members.size() > static_cast<std::size_t>(player_cohorts::MAX_MEMBERS)) {
        throw ValueError("A study needs a complete preview of 1 to " + std::to_string(player_cohorts::MAX_MEMBERS) +
                         " exact matching accounts");
    }
    check_();
    const std::string id = data["id"].get<std::string>();
    const std::string alias_id = data["alias_id"].get<std::string>();
    const int64_t expected_version = data["expected_version"].get<int64_t>();
    const auto current = read_latest(*db_, id);
    // A new study must send 0 and an existing one its latest version. With version 3 stored, only
    // 3 passes; 0 is refused, so a caller cannot overwrite a study it believes to be new.
    if (current ? expected_version == 0 || (*current)["version"] != expected_version : expected_version != 0) {
        throw StatisticalStudyConflict("The study changed; reopen its current revision");
    }
    const bool recreate = flag(data, "recreate_group");
    // This is the state a new study starts from, so its request must name "missing" and a null
    // revision to pass the comparison below.
    json bound = {{"state", "missing"}, {"alias", nullptr}};
    if (current) {
        if ((*current)["deleted"] == true) {
            throw StatisticalStudyConflict("Restore the archived study before recapturing it");
        }
        if ((*current)["capture"]["dataset"] != dataset) {
            throw StatisticalStudyConflict("This study belongs to another database selection");
        }
        // A different epoch needs the explicit "recapture" flag, because the new counts come from
        // another state of the database than the stored ones.
        if ((*current)["capture"]["database_epoch"] != data["expected_database_epoch"] && !flag(data, "recapture")) {
            throw StatisticalStudyConflict("The study was captured before a restore; explicitly review and recapture it");
        }
        bound = binding(*db_, *current);
    } else {
        if (saved_items::stored_row(*db_, "player_aliases", alias_id).exists) {
            throw StatisticalStudyConflict("That group ID already exists; choose a new capture ID");
        }
        if (recreate) throw ValueError("A new study already creates a new group");
        // The active limit applies only to new studies. A recapture replaces the latest revision
        // of one that is already counted.
        if (active_studies(*db_) >= MAX_ACTIVE) throw ValueError("Active study limit reached; archive a study first");
    }
    const json bound_revision = bound["alias"].is_null() ? json() : bound["alias"].value("revision", json());
    // The caller's view of the group must match both in state and in revision. This comes before
    // any write, so a group edited in the meantime is left untouched.
    if (bound["state"] != data["expected_alias_state"] || bound_revision != data["expected_alias_revision"]) {
        throw StatisticalStudyConflict("The linked group changed; review its current membership");
    }
    json expected_alias_revision = nullptr;
    if (current) {
        const json& group_id_now = (*current)["group"]["alias_id"];
        // A live group is updated in place under its own id, and its revision is passed on so that
        // save_group can check it again. For a new study this section is skipped and the revision
        // stays null, which makes save_group insert.
        if (bound["state"] == "current" || bound["state"] == "changed") {
            if (recreate) throw ValueError("An active research group must be updated with its current revision");
            if (alias_id != group_id_now) throw ValueError("Keep the linked group ID for this update");
            expected_alias_revision = bound_revision;
        } else {
            // A missing, deleted or wrong-kind alias cannot be updated. The caller must ask for a
            // new group and give it an id other than the old one, and the revision stays null so
            // that the group is inserted.
            if (!recreate || alias_id == group_id_now) {
                throw StatisticalStudyConflict("Explicitly recreate a new group to repair this study binding");
            }
            if (saved_items::stored_row(*db_, "player_aliases", alias_id).exists) {
                throw StatisticalStudyConflict("The replacement group ID already exists; choose a fresh ID");
            }
        }
    }

    const std::string stamp = core::now();
    const std::string name = name_text(data["name"]);
    // The alias is written before the record is validated and appended. If a later step throws,
    // the caller must roll back its transaction, or the group would stay changed without a
    // matching study revision.
    const json alias = save_group(*db_, alias_id, name, members, expected_alias_revision, stamp);
    const int64_t preview_version = member(preview, "schema_version").get<int64_t>();
    json conditions = json::array();
    // The single definition of a version 1 preview is put into the list form of version 2, so the
    // stored record has one shape. Its key is built as id@version, as condition requires.
    if (preview_version == 1) {
        const json& definition = member(preview, "definition");
        conditions.push_back({{"key", member(definition, "id").get<std::string>() + "@" +
                                          std::to_string(member(definition, "version").get<int64_t>())},
                              {"definition", definition},
                              {"definition_hash", member(preview, "definition_hash")},
                              {"condition", member(preview, "condition")}});
    } else {
        conditions = member(preview, "conditions");
    }
    const json source = {{"dataset", preview["dataset"]},
                         {"database_epoch", preview["database_epoch"]},
                         {"preview_hash", preview["preview_hash"]}};
    json capture = source;
    capture.update({{"membership_hash", member(preview, "membership_hash")},
                    {"population_revision", member(preview, "population_revision")},
                    {"capture_revision", capture_revision},
                    {"population", member(preview, "population")},
                    {"pooled", member(preview, "pooled")},
                    {"preview_schema_version", preview_version}});
    // A new study starts at 0 + 1 = 1, with the current source as its origin and one timestamp for
    // both times. A recapture of version 3 becomes 4 and keeps the first origin and creation time.
    // The group section uses the alias returned by save_group, so its revision belongs to the row
    // just written.
    json record = {{"schema_version", SCHEMA_VERSION},
                   {"id", id},
                   {"version", expected_version + 1},
                   {"name", name},
                   {"filters", member(preview, "filters")},
                   {"conditions", std::move(conditions)},
                   {"group",
                    {{"alias_id", alias["id"]},
                     {"alias_revision", alias["revision"]},
                     {"name", alias["name"]},
                     {"kind", "group"},
                     {"members", alias["members"]}}},
                   {"origin", current ? (*current)["origin"] : source},
                   {"capture", std::move(capture)},
                   {"created_at", current ? (*current)["created_at"] : json(stamp)},
                   {"updated_at", stamp},
                   {"deleted", false}};
    // Validation also covers what came from the preview, so counts that do not reconcile stop the
    // capture here, before a study row is added. The hash follows because it is not an accepted
    // field of a validated record.
    validate_record(record);
    record["record_hash"] = record_hash(record);
    append(*db_, record);
    return {{"schema_version", SCHEMA_VERSION}, {"study", record}, {"binding", binding(*db_, record)},
            {"dataset", dataset}};
}

}  // namespace qm::statistical_studies

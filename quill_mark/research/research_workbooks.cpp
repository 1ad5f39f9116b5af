/*
 * Defines the storage, the canonical form and the integrity checks of saved research workbooks,
 * and validates the view and pins of a run. A draft card goes through `Cards::hydrate`, which
 * loads its definition and group from the database and builds the stored form; `seal` turns a
 * record into row text with its hash, and `Cards::read` later takes a row back through the
 * matching checks. `hydrate` asks whether a card agrees with the database now, `validate_card`
 * whether a stored card agrees with itself. Meanwhile a `Cards` object notes in `ReadPins` what it
 * read, so that `hold` can tell later whether any of it moved.
 */
#include "quill_mark/research/research_workbooks.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/case_fold.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/research/research_questions.hpp"
#include "quill_mark/research/saved_exact_studies.hpp"
#include "quill_mark/research/saved_research_line.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::research_workbooks {

using core::AnalyticsError;
using core::member;
using ordered_json = nlohmann::ordered_json;

// The same text creates the table in `install_schema` and is handed to the layout check in
// `schema_ready`, so an edit here also changes what counts as a ready database. The primary key
// over id and version refuses a second row for the same revision. The upper bound on version is
// 2^53 - 1, the last point up to which a double holds whole numbers without gaps.
const std::string TABLE_SQL =
    "CREATE TABLE research_workbook_revisions (\n"
    "    id TEXT NOT NULL,version INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991),\n"
    "    name TEXT NOT NULL,name_key TEXT NOT NULL,body TEXT NOT NULL,\n"
    "    deleted INTEGER NOT NULL CHECK(deleted IN (0,1)),\n"
    "    created_at TEXT NOT NULL,updated_at TEXT NOT NULL,PRIMARY KEY(id,version))";
// Not unique on purpose: the revisions of one workbook are separate rows that can share a name
// key.
const std::string INDEX_SQL =
    "CREATE INDEX research_workbook_revisions_names\n"
    "    ON research_workbook_revisions(name_key,id,version)";

namespace {

constexpr const char* UNAVAILABLE = "Saved Research storage is unavailable or unsupported; preserve the database";
constexpr const char* RECORD_INTEGRITY = "Saved Research record failed integrity checks";
constexpr const char* HASH_INTEGRITY = "Saved Research question hash failed integrity checks";

// The fields of a draft card, all required. A stored card has these twelve plus `question_hash`,
// and either form may add `analysis_recipe`; a new field must be added here or the closed checks
// refuse it.
constexpr std::array<std::string_view, 12> CARD = {
    "key",         "label",      "definition", "population",    "presentation",        "filters",
    "controls",    "prior_line", "constraints", "holding_basis", "numeric_constraints", "retrospective_selection"};
constexpr std::array<std::string_view, 10> RECORD = {"schema_version", "id",         "version",    "name",
                                                     "context",        "cards",      "created_at", "updated_at",
                                                     "deleted",        "record_hash"};

// Lower case only, so that one hash has one accepted spelling and plain string equality is enough
// to compare two of them.
bool is_hex(const json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Answers false for anything but an object, null included, so it can be applied straight to the
// result of a `member` lookup.
bool has(const json& value, std::string_view key) { return value.is_object() && value.contains(key); }

// Exactly `required`, plus any of `optional`.
bool members_of(const json& value, const auto& required, std::initializer_list<std::string_view> optional = {}) {
    if (!value.is_object()) return false;
    // Counting replaces a search for unknown keys. With twelve required keys and one optional key
    // present, `found` is 13; an object of 13 members passes, while one with an unknown fourteenth
    // gives 13 against 14 and fails. A key must not stand in both lists, or it would be counted
    // twice.
    std::size_t found = 0;
    for (std::string_view key : required) {
        if (!value.contains(key)) return false;
        ++found;
    }
    for (std::string_view key : optional) found += value.contains(key) ? 1 : 0;
    return found == value.size();
}

// A schema that is absent or not a whole number reads as 0, so comparisons such as `>= 4` or `==
// 5` simply fail for values without one.
int64_t schema_of(const json& value) {
    const json& schema = member(value, "schema_version");
    return schema.is_number_integer() ? schema.get<int64_t>() : 0;
}

bool is_integer(const json& value) { return value.is_number_integer(); }

// Python's str.isspace, which the plain-text rule borrows.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The limit counts code points, not bytes, so accented or non-Latin names get the same room as
// ASCII ones. Control characters, including 127 to 159, and surrogates are refused, and at least
// one character must be something other than white space: "   " fails, " a " passes.
bool plain(const json& value, std::size_t limit) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    if (!points || points->empty() || points->size() > limit) return false;
    bool blank = true;
    for (char32_t c : *points) {
        if (c < 32 || (c >= 127 && c <= 159) || (c >= 0xD800 && c <= 0xDFFF)) return false;
        blank = blank && white_space(c);
    }
    return !blank;
}

// Looser than `plain`: it refuses only characters below 32, so blank text and the range 127 to 159
// pass. It serves opaque tokens that are compared rather than shown as names.
bool bounded_text(const json& value, std::size_t limit) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    return points && !points->empty() && points->size() <= limit &&
           std::none_of(points->begin(), points->end(), [](char32_t c) { return c < 32; });
}

// Start-up refusals are `runtime_error`, not `AnalyticsError`; `assert_storage` relies on that
// type to turn the same refusal into a request error.
[[noreturn]] void refuse_start(const char* message) { throw std::runtime_error(message); }

// Orders by room and then by player. The membership hash covers an array, where order counts, so
// both sides must be sorted the same way before hashing or comparing. Each member needs string
// `room` and `player` values, because `get_ref` throws on another type.
json sorted_members(json members) {
    std::sort(members.begin(), members.end(), [](const json& a, const json& b) {
        return std::tie(a["room"].get_ref<const std::string&>(), a["player"].get_ref<const std::string&>()) <
               std::tie(b["room"].get_ref<const std::string&>(), b["player"].get_ref<const std::string&>());
    });
    return members;
}

// Expects members already put in order by `sorted_members`; the same accounts in another order
// would give another hash.
std::string membership_hash(const json& members) { return hud_manifest::canonical_hash(json{{"members", members}}); }

// Checks the form of a reference only: the id starts with a lower-case letter, continues with
// lower-case letters, digits or underscores, and has at most 80 bytes. Whether the revision exists
// and its body matches the hash is settled by the caller.
json reference(const json& value) {
    closed(value, {"id", "version", "definition_hash"}, "definition reference");
    const json& id = value["id"];
    const bool id_fine = id.is_string() && [&] {
        const auto& t = id.get_ref<const std::string&>();
        return !t.empty() && t.size() <= 80 && t[0] >= 'a' && t[0] <= 'z' &&
               std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    }();
    if (!id_fine) throw AnalyticsError("Choose an exact immutable statistic revision");
    whole(value["version"], "Definition version", 1);
    hash(value["definition_hash"]);
    return {{"id", id}, {"version", value["version"]}, {"definition_hash", value["definition_hash"]}};
}

// Turns the validator's exception into a yes or no, so that `selector` can give one message for a
// wrong kind and a wrong id.
bool alias_id(const json& value) {
    try {
        alias_scope::validate_id(value);
        return true;
    } catch (const core::ValueError&) {
        return false;
    }
}

// The `PopulationSelector` of a population (a stored group loses its name
// and members).
json selector(const json& value) {
    if (!value.is_object()) throw AnalyticsError("Choose one exact account or frozen research group");
    if (value.contains("kind") && value["kind"] == "account") {
        closed(value, {"kind", "room", "player"}, "account");
        text(value["room"], "Room", 160);
        text(value["player"], "Player", 160);
        return value;
    }
    // The closed check refuses a group that still carries `name` and `members`, so a stored
    // population has to go through `reduced_population` before it comes here.
    closed(value, {"kind", "alias_id", "alias_revision", "membership_hash"}, "group reference");
    if (value["kind"] != "group" || !alias_id(value["alias_id"])) {
        throw AnalyticsError("Choose a frozen research group, not person/HUD authority");
    }
    hash(value["alias_revision"]);
    hash(value["membership_hash"]);
    return value;
}

// A group is rebuilt from its four identifying fields, which drops the roster. The membership hash
// stays, so the reduced form still changes when the accounts do. An account has nothing to drop
// and is returned whole.
json reduced_population(const json& population) {
    if (member(population, "kind") == "account") return population;
    return {{"kind", population["kind"]},
            {"alias_id", population["alias_id"]},
            {"alias_revision", population["alias_revision"]},
            {"membership_hash", population["membership_hash"]}};
}

json question_of(const json& card) {
    json question = json::object();
    for (const auto key : research_questions::QUESTION) question[std::string(key)] = member(card, key);
    return question;
}

// The presentation of a card, checked against its question when given.
json presentation(const json& value, const json* question) {
    if (!members_of(value, std::array<std::string_view, 4>{"metric", "dimension", "group_limit", "samples_mode"},
                    {"row_axis"})) {
        throw AnalyticsError("Saved Research presentation has unsupported or missing fields");
    }
    const json& metric = value["metric"];
    const json& dimension = value["dimension"];
    const json& limit = value["group_limit"];
    const json& mode = value["samples_mode"];
    const bool fine = (metric == "observations" || metric == "big_blinds") && dimension.is_string() &&
                      event_context::is_dimension(dimension.get_ref<const std::string&>()) && is_integer(limit) &&
                      (limit == 10 || limit == 25) &&
                      (mode == "opportunities" || mode == "hits" || mode == "misses");
    if (!fine) throw AnalyticsError("Use bounded supported Research presentation");
    // The result starts as a copy and only `row_axis` is rewritten into its normal form.
    // `validate_card` compares this result with the stored value, so normalising an already normal
    // presentation must leave it unchanged.
    json out = value;
    if (value.contains("row_axis")) {
        json axis = core::as_analytics([&] { return holding_groups::normalize_axis(value["row_axis"]); });
        // With a question at hand the axis is checked twice: first for its own shape, then against
        // the family, variant and ruleset of the filters, since an axis can be well formed and
        // still not fit the game.
        if (question != nullptr) {
            if ((*question)["holding_basis"] != research_questions::BEFORE_DECISION) {
                throw AnalyticsError("Holding row axes require before-decision Research");
            }
            const json& filters = (*question)["filters"];
            axis = core::as_analytics([&] {
                return holding_groups::request_axis(axis, filters["family"].get<std::string>(),
                                                    filters["variant"].get<std::string>(),
                                                    filters["ruleset_id"].get<std::string>(), false);
            });
        }
        out["row_axis"] = axis;
    }
    return out;
}

// The saved line of a card, normalised with the card's basis and checked
// against its question's game and its sample population.
json saved_line(const json& recipe, const json& question, const json& presentation, const char* disagree) {
    // The line is normalised first because the checks below read its normal form. From selection
    // schema 4 on, the stages carry holding conditions, and each stage is checked against the game
    // in the question's filters.
    json line = saved_research_line::normalize(recipe, question["holding_basis"]);
    const json& selection = line["selection"];
    if (schema_of(selection) >= 4) {
        for (const json& stage : selection["stages"]) {
            analysis_holding_conditions::validate_game(stage["holding_conditions"], question["filters"]);
        }
    }
    // The histories a card shows and the line it was saved with must count the same population.
    // The message comes from the caller because the same mismatch is bad input in a draft and an
    // integrity failure in a stored card.
    if (member(presentation, "samples_mode") != selection["population"]) throw AnalyticsError(disagree);
    return line;
}

int64_t line_level(int64_t line_schema, int64_t context_schema) {
    // Prior-line schemas 3 to 7 and context schemas 8 to 12 map to levels
    // 3 to 7 one for one.
    int64_t level = 1;
    // Values outside the two ranges leave the level at 1, and when both apply the higher one wins.
    // Line schema 4 with context 11 gives max(4, 11 - 5) = 6; line schema 2 with context 7 gives
    // 1, and `card_level` then falls back to `named_holding`.
    if (line_schema >= 3 && line_schema <= 7) level = line_schema;
    if (context_schema >= 8 && context_schema <= 12) level = std::max(level, context_schema - 5);
    return level;
}

// Returns true or throws, never false, so callers may ignore the result. A time without any offset
// is refused just like one with a nonzero offset, because it would leave the zone open.
bool utc_time(const json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().size() > 40) {
        throw AnalyticsError("Saved Research timestamp is invalid");
    }
    const auto parsed = core::parse_iso_datetime(value.get_ref<const std::string&>());
    if (!parsed) throw AnalyticsError("Saved Research timestamp is invalid");
    if (!parsed->offset || parsed->offset->count() != 0) throw AnalyticsError("Saved Research timestamps must be UTC");
    return true;
}

}  // namespace

// The accepted numbers are not a continuous range: 8 and 10 answer false, as do null and text. A
// new transport number must be added here by hand if it belongs to the group.
bool large_transport(const json& schema_version) {
    return schema_version.is_number_integer() &&
           (schema_version == 5 || schema_version == 6 || schema_version == 7 || schema_version == 9);
}

// ---- Storage -------------------------------------------------------------------

bool schema_ready(core::Connection& db) {
    return layout::table_and_index_ready(db, {.prefix = "research_workbook",
                                              .table = TABLE,
                                              .table_sql = TABLE_SQL,
                                              .index = INDEX,
                                              .index_sql = INDEX_SQL,
                                              .unsupported = "Unsupported Saved Research storage; preserve the database",
                                              .incomplete = "Incomplete Saved Research storage; preserve the database"});
}

// Decides from three facts: the layout is ready, the format row exists, and the schema version. A
// database below 43 with neither table nor format row passes, having nothing to check. As soon as
// either trace exists, or the version is 43 or more, both must be present and the format must be
// the known one; a half-present layout is refused and not touched.
void preflight_schema(core::Connection& db, int64_t version) {
    const bool ready = schema_ready(db);
    const auto format = migrations::meta_value(db, META_KEY);
    // Files of the current schema written before Saved Research existed hold
    // neither; start-up installs it as a repair.
    if (version == migrations::SCHEMA_VERSION && !ready && !format) return;
    if (ready || format || version >= 43) {
        if (!ready || format != FORMAT_VERSION) refuse_start(UNAVAILABLE);
    }
}

void install_schema(core::Connection& db) {
    // The table, the index and the format row must appear together or not at all. Outside a
    // transaction a failure between the statements would leave a half-installed layout, which
    // `preflight_schema` refuses.
    if (!db.in_transaction()) throw core::ValueError("Saved Research installation requires a transaction");
    if (schema_ready(db)) return;
    // A format row without a ready layout means the storage was installed here before. Creating an
    // empty table would hide that something was lost, so installation stops.
    if (migrations::meta_value(db, META_KEY)) refuse_start("Incomplete Saved Research namespace; preserve the database");
    db.exec(TABLE_SQL);
    db.exec(INDEX_SQL);
    auto insert = db.prepare("INSERT INTO meta(key, value) VALUES (?1, ?2)");
    insert.bind(1, META_KEY).bind(2, FORMAT_VERSION).run();
}

void assert_storage(core::Connection& db) {
    const auto schema = migrations::meta_value(db, "schema_version");
    // Meta values are text, so the supported versions are compared as strings. A new database
    // schema has to be added here, or every read of a workbook under it is refused.
    static constexpr std::array<std::string_view, 5> SUPPORTED = {"43", "44", "45", "46", "47"};
    if (!schema || std::find(SUPPORTED.begin(), SUPPORTED.end(), *schema) == SUPPORTED.end()) {
        throw AnalyticsError("Saved Research requires schema 43 through 47");
    }
    // At request time a damaged layout is the request's refusal, not a
    // failure of the server.
    try {
        // Passes 43 rather than the stored version. As long as the current schema is above 43,
        // this keeps a request away from the early return meant for start-up repair, so a database
        // without the table is refused here instead of failing later in the SELECT.
        preflight_schema(db, 43);
    } catch (const std::runtime_error& error) {
        throw AnalyticsError(error.what());
    }
}

void register_storage() {
    // Every program calls this before its first store; later calls (a second
    // application in one process) change nothing.
    static std::once_flag once;
    // If the registration throws, `call_once` leaves the flag unset and the next call tries again;
    // once it has succeeded, later calls return without adding the subsystem a second time.
    std::call_once(once, [] {
        migrations::add_subsystems({migrations::Subsystem{
            .name = "research_workbooks",
            .install = [](const migrations::MigrationContext& c) { install_schema(c.db); },
            .refuse = [](core::Connection& db, int64_t schema) { preflight_schema(db, schema); },
            .readiness = [](core::Connection& db) -> std::optional<std::string> {
                // No value means that there is nothing to do; otherwise the returned text names
                // the repair that is due.
                if (schema_ready(db)) return std::nullopt;
                return std::string("research_workbook_repair");
            },
        }});
    });
}

// ---- Validators -------------------------------------------------------------------

void closed(const json& value, std::initializer_list<std::string_view> keys, std::string_view label) {
    if (!members_of(value, keys)) {
        throw AnalyticsError("Saved Research " + std::string(label) + " has unsupported or missing fields");
    }
}

int64_t whole(const json& value, std::string_view label, int64_t lo, int64_t hi) {
    // The unsigned test must come before the reads as `int64_t`: 18446744073709551615 would be
    // read as -1 and could slip past a low bound. Floating-point numbers are refused even when
    // whole, so 1.0 does not pass as 1.
    if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(SAFE_MAX)) ||
        value.get<int64_t>() < lo || value.get<int64_t>() > hi) {
        throw AnalyticsError(std::string(label) + " requires a bounded whole number");
    }
    return value.get<int64_t>();
}

// For values that may arrive as text, as in a query string. A leading zero is refused, so "0" and
// "17" pass but "017" does not, and each number has one spelling. Sixteen digits reach at most
// 9999999999999999, which fits in 64 bits, so `stoll` cannot overflow; the real bounds are then
// applied by `whole`.
int64_t query_whole(const json& value, std::string_view label, int64_t lo, int64_t hi) {
    if (!value.is_string()) return whole(value, label, lo, hi);
    const auto& t = value.get_ref<const std::string&>();
    const bool digits = !t.empty() && t.size() <= 16 && (t == "0" || t[0] != '0') &&
                        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) throw AnalyticsError(std::string(label) + " requires a bounded whole number");
    return whole(json(std::stoll(t)), label, lo, hi);
}

std::string text(const json& value, std::string_view label, std::size_t limit) {
    if (!plain(value, limit)) throw AnalyticsError(std::string(label) + " must be bounded plain text");
    return value.get<std::string>();
}

std::string hash(const json& value) {
    if (!is_hex(value, 64)) throw AnalyticsError("Provide an exact Saved Research hash");
    return value.get<std::string>();
}

std::string workbook_id(const json& value) {
    // The prefix has 9 characters, so `substr(9)` leaves the part that must be 32 lower-case hex
    // digits, 41 characters in total. The prefix test comes first and short-circuits, so `substr`
    // is not called on a shorter string, where it would throw.
    const bool fine = value.is_string() && value.get_ref<const std::string&>().starts_with("workbook_") &&
                      is_hex(json(value.get_ref<const std::string&>().substr(9)), 32);
    if (!fine) throw AnalyticsError("Choose an exact Saved Research workbook ID");
    return value.get<std::string>();
}

// Compares what the caller expects with what this connection holds, and answers with the
// database's own epoch. An expected field that is absent counts as a mismatch, so a request cannot
// skip the check by leaving it out. Both mismatches are conflicts rather than bad input: the
// request may have been right for another database.
json database_context(core::Connection& db, const json& body, const std::string& dataset) {
    if ((dataset != "user" && dataset != "demo") || member(body, "expected_dataset") != dataset) {
        throw ResearchWorkbookConflict("The Saved Research database changed");
    }
    const auto epoch = migrations::meta_value(db, "database_epoch");
    if (!epoch || member(body, "expected_database_epoch") != *epoch) {
        throw ResearchWorkbookConflict("The Saved Research database epoch changed");
    }
    return {{"dataset", dataset}, {"database_epoch", *epoch}};
}

void source_revision_text(const json& value) {
    if (!bounded_text(value, 2000)) throw AnalyticsError("Provide the exact ephemeral source revision");
}

namespace {

void check_wire(std::size_t size) {
    if (size > MAX_RESPONSE_BYTES) {
        throw AnalyticsError("Saved Research response exceeds 8 MiB; reduce presentation limits");
    }
}

core::JsonTextOptions spaced() {
    core::JsonTextOptions options;
    options.sort_keys = false;
    options.spaced = true;
    return options;
}

}  // namespace

// Measures the packet and hands back the same object, so it can wrap an expression on its way out.
// The result is a reference to the argument, not a copy, and must not outlive it.
const ordered_json& wire(const ordered_json& packet) {
    check_wire(core::json_text(packet, spaced()).size());
    return packet;
}

const json& wire(const json& packet) {
    check_wire(core::json_text(packet, spaced()).size());
    return packet;
}

// ---- Records -------------------------------------------------------------------------

std::string name_key(std::string_view name) {
    // The folded key is stored in each row and worked out again by `Cards::read`. A change to the
    // folding rules would therefore make existing rows whose key comes out differently fail their
    // integrity check.
    const auto folded = core::case_fold(name);
    if (!folded) throw AnalyticsError("Workbook name must be bounded plain text");
    return *folded;
}

std::string record_hash(const json& record) {
    // Written without the member instead of hashing a copy that lacks it: a
    // record may hold megabytes of rosters.
    return core::sha256_hex(core::canonical_json_omitting(record, [](std::string_view name) {
        return name == "record_hash";
    }));
}

std::string body_text(const json& record) { return core::canonical_json(record); }

// Sets `record_hash` in the record and returns the row text, serialising the members only once.
// For name "x" and schema 1 alone, `head` is {"name":"x"} and `tail` is {"schema_version":1};
// joined with a comma and without the inner braces they give the text that is hashed. The text is
// then cut back to the first piece and the hash member is spliced in between. The hash must equal
// what `record_hash` gives for the finished record, since `read` compares the two.
std::string seal(json& record) {
    // `record_hash` sorts between `name` and `schema_version`: the text
    // without it is the members before plus the members after, and the body
    // is the same two pieces with the hash between them.
    record.erase("record_hash");
    const std::string head =
        core::canonical_json_omitting(record, [](std::string_view name) { return name > "record_hash"; });
    const std::string tail =
        core::canonical_json_omitting(record, [](std::string_view name) { return name < "record_hash"; });
    // An empty object is the two characters {}, so a size below 3 means one half has no members
    // and the joining comma would produce broken JSON.
    if (head.size() < 3 || tail.size() < 3) throw std::logic_error("A workbook record has members before and after its hash");
    const std::string_view before(head.data(), head.size() - 1);  // without its closing brace
    const std::string_view after(tail.data() + 1, tail.size() - 1);  // without its opening brace
    std::string text;
    // The inserted member takes 82 characters: 16 for the comma, name and opening quote, 64 for
    // the hash and 2 for the closing quote and comma. The reserve covers both uses of the buffer,
    // so it does not grow in between.
    text.reserve(head.size() + tail.size() + 96);
    text.append(before).append(",").append(after);
    const std::string hash = core::sha256_hex(text);
    text.resize(before.size());
    text.append(",\"record_hash\":\"").append(hash).append("\",").append(after);
    record["record_hash"] = hash;
    return text;
}

// The part of a card that its question hash covers. The definition enters through id, version and
// body hash, and a group through its membership hash, so renaming a group keeps the question hash
// while a change of accounts alters it. A study card is covered by its recipe alone. Adding or
// removing a field here changes the hashes that `validate_card` recomputes for cards already
// stored.
json question_value(const json& card) {
    if (has(card, "study_recipe")) return {{"study_recipe", card["study_recipe"]}};
    json value = question_of(card);
    const json& definition = card["definition"];
    value["definition"] = {{"id", definition["id"]},
                           {"version", definition["version"]},
                           {"definition_hash", definition["definition_hash"]}};
    value["population"] = reduced_population(card["population"]);
    if (has(member(card, "presentation"), "row_axis")) value["row_axis"] = card["presentation"]["row_axis"];
    if (has(card, "analysis_recipe")) value["analysis_recipe"] = card["analysis_recipe"];
    return value;
}

std::string question_hash(const json& card) { return hud_manifest::canonical_hash(question_value(card)); }

// Any one of four signs is enough: a holding group among the controls, a row axis, a prior line of
// schema 2, or a decision context of schema 6 or 7. `read` uses the answer to refuse such cards in
// a workbook of schema 1.
bool named_holding(const json& card) {
    const int64_t context = schema_of(member(member(member(card, "definition"), "body"), "decision_context"));
    return has(member(card, "controls"), "holding_group") || has(member(card, "presentation"), "row_axis") ||
           schema_of(member(card, "prior_line")) == 2 || context == 6 || context == 7;
}

// The lowest workbook schema that may hold this card; `read` refuses a record whose schema is
// below it. Study cards are settled first: a recipe other than `line_tendencies` needs 8, and that
// kind needs 12 for recipe schema 2 and 11 otherwise. Among the ordinary cards the tests run from
// the highest level down, so a card with several features gets the level of the most demanding
// one.
int64_t card_level(const json& card) {
    if (has(card, "study_recipe")) {
        const json& recipe = card["study_recipe"];
        if (member(recipe, "kind") != "line_tendencies") return 8;
        return schema_of(recipe) == 2 ? 12 : 11;
    }
    const int64_t context = schema_of(member(member(member(card, "definition"), "body"), "decision_context"));
    if (context == 14) {
        throw AnalyticsError(
            "Save the root-depth custom statistic itself; saved study cards do not support context 14 yet");
    }
    if (schema_of(member(member(card, "analysis_recipe"), "selection")) == 5) return 10;
    if (has(member(card, "controls"), "holding_predicate") || context == 13) return 9;
    // A prior line of schema 5 gives level 5 here and is returned at once. A prior line of schema
    // 2 gives only 1, so `named_holding` decides and lifts the card to 2.
    const int64_t level = line_level(schema_of(member(card, "prior_line")), context);
    if (level > 1) return level;
    return named_holding(card) ? 2 : 1;
}

// Takes away what `hydrate` added: the question hash, the definition body with its opportunity
// context, and the group's name and members. This is needed before a stored card can be hydrated
// again, because `hydrate` accepts only the draft fields.
json draft_card(const json& card) {
    if (has(card, "study_recipe")) return saved_exact_studies::draft(card);
    json draft = card;
    draft.erase("question_hash");
    draft["definition"] = {{"id", card["definition"]["id"]},
                           {"version", card["definition"]["version"]},
                           {"definition_hash", card["definition"]["definition_hash"]}};
    draft["population"] = reduced_population(card["population"]);
    return draft;
}

// True only if each thing noted can be read again and is the same. `unpinned` answers false at
// once, since something was read that the lists do not cover and no comparison could prove it
// unmoved. Definitions are compared by whole body, aliases by their text and opponent groups by
// their own currency check; a definition or group that can no longer be read counts as moved.
bool ReadPins::hold(core::Connection& db, analytics::Analytics& analytics) const {
    if (unpinned) return false;
    for (const auto& [ref, body] : definitions) {
        try {
            if (analytics.definition(ref["id"], ref["version"]) != body) return false;
        } catch (const core::ValueError&) {
            return false;
        }
    }
    for (const auto& [id, text] : aliases) {
        if (alias_scope::alias_text(db, id) != text) return false;
    }
    for (const auto& resolved : groups) {
        try {
            opponent_group_consumers::prior_lines().assert_current(db, resolved);
        } catch (const core::ConflictError&) {
            return false;
        } catch (const core::ValueError&) {
            return false;
        }
    }
    return true;
}

Cards::Cards(core::Connection& db, analytics::Analytics& analytics, std::function<void()> check)
    : db_(db), analytics_(analytics), check_(std::move(check)) {}

const Cards::Roster& Cards::roster(const json& alias_id, const json& alias_revision) {
    // The cache key joins id and revision with a newline. Two cards on the same frozen group then
    // resolve it once, while another revision of the same group gets an entry of its own.
    const std::string key = alias_id.get<std::string>() + '\n' + alias_revision.get<std::string>();
    if (const auto found = rosters_.find(key); found != rosters_.end()) return found->second;
    alias_scope::ResolvedAlias resolved;
    try {
        // The alias text is noted before the group is resolved, so `hold` can later compare
        // against it. `try_emplace` keeps the first text read for an id.
        reads_.aliases.try_emplace(alias_id.get<std::string>(), alias_scope::alias_text(db_, alias_id));
        resolved = alias_scope::resolve_alias(db_, alias_id, "report", nullptr, nullptr, alias_revision);
    } catch (const std::exception&) {
        throw ResearchWorkbookConflict("The frozen research group changed or is unavailable");
    }
    json members = json::array();
    for (const json& item : resolved.members) members.push_back({{"room", item["room"]}, {"player", item["player"]}});
    Roster out{.kind = member(resolved.alias, "kind"), .name = member(resolved.alias, "name"),
               .members = sorted_members(std::move(members)), .hash = {}};
    // Taken over the sorted members, so it can be compared directly with the hash a card was saved
    // with.
    out.hash = membership_hash(out.members);
    return rosters_.emplace(key, std::move(out)).first->second;
}

// Builds the stored form of a draft card from the database as it is now, or throws. Each source it
// reads is noted in `reads_` for `hold`. Malformed input gives an `AnalyticsError`; a definition
// or group that is gone or differs from the one the card names gives a conflict. With
// `opponent_current` the opponent groups that the definition and prior line depend on must be
// current too.
json Cards::hydrate(const json& card, bool opponent_current) {
    if (check_) check_();
    if (has(card, "study_recipe")) {  // 1
        reads_.unpinned = true;  // an exact study's admission reads more than these pins cover
        return saved_exact_studies::hydrate(*this, card, opponent_current);
    }
    if (!members_of(card, CARD, {"analysis_recipe"})) {  // 2
        throw AnalyticsError("Saved Research card has unsupported or missing fields");
    }
    text(card["label"], "Card label", 80);  // 3
    if (card["key"] != "a" && card["key"] != "b") throw AnalyticsError("Use the two ordered card keys a and b");
    // Only the three reference fields survive, so a caller cannot supply a body; the one stored
    // below comes from the library.
    const json ref = reference(card["definition"]);  // 4
    json body;
    try {
        body = analytics_.definition(ref["id"], ref["version"]);
    } catch (const core::ValueError&) {
        reads_.unpinned = true;  // a missing revision may be written later
        throw ResearchWorkbookConflict("The exact statistic revision is unavailable");
    }
    const json loaded = {{"id", ref["id"]}, {"version", ref["version"]}};
    // Two cards on the same revision note it once, so `hold` does not load the same body twice.
    if (std::none_of(reads_.definitions.begin(), reads_.definitions.end(), [&](const auto& r) { return r.first == loaded; })) {
        reads_.definitions.emplace_back(loaded, body);
    }
    // An expression's operands resolve through revisions of their own.
    if (statistic_expressions::is_expression(body)) reads_.unpinned = true;
    // The id and version found a body, but the card was made against an exact content. A different
    // hash means that the question is no longer the one the user saw.
    if (hud_manifest::canonical_hash(body) != ref["definition_hash"]) {
        throw ResearchWorkbookConflict("The exact statistic body changed");
    }
    // The question is normalised against the loaded body, so this has to wait until the body's
    // hash has been confirmed. All later steps read the normalised filters, not the caller's.
    const json question = research_questions::normalize_question(question_of(card), body);  // 5
    const json& filters = question["filters"];
    json population = selector(card["population"]);  // 6
    if (opponent_current) {  // 7
        std::vector<json> extra;
        // A prior line on the card can name opponent groups besides those in the definition body,
        // so it is passed along as an extra source of dependencies.
        if (!question["prior_line"].is_null()) extra.push_back(question["prior_line"]);
        const auto groups = opponent_group_consumers::dependencies(analytics_, {body}, extra);
        if (!groups.empty()) {
            reads_.groups.push_back(opponent_group_consumers::prior_lines().preflight(
                db_, groups, filters["room"].get<std::string>(), true));
        }
    }
    // The account stands in the card twice, as the population and in the filters. Both must agree,
    // or the card would be labelled with one account and count another.
    if (population["kind"] == "account") {  // 8
        if (population["room"] != filters["room"] || population["player"] != filters["player"]) {
            throw AnalyticsError("The account must equal the exact room/player filters");
        }
    } else {  // 9
        if (filters["player"] != "") throw AnalyticsError("A frozen group cannot also use an account filter");
        const Roster& group = roster(population["alias_id"], population["alias_revision"]);
        // The hash is worked out from the roster as resolved now, so a changed membership is
        // noticed even when the alias and its revision were found.
        if (group.kind != "group" || group.hash != population["membership_hash"]) {
            throw ResearchWorkbookConflict("The frozen group identity or membership changed");
        }
        const json& members = group.members;
        // A group may span several rooms while the filters name one. With members in rooms A and
        // B, a filter on A passes and a filter on C is refused, as it would leave no account to
        // count.
        if (std::none_of(members.begin(), members.end(), [&](const json& m) { return m["room"] == filters["room"]; })) {
            throw AnalyticsError("The frozen group has no account in the selected room");
        }
        population["name"] = group.name;
        population["members"] = members;
    }
    // Starts from the normalised question rather than the incoming card, so the stored fields are
    // already in the normal form that `validate_card` demands on reading. The body is kept inside
    // the card, which lets a stored card be checked without loading its definition again.
    json stored = question;  // 10
    stored["key"] = card["key"];
    stored["label"] = card["label"];
    stored["definition"] = ref;
    stored["definition"]["body"] = body;
    stored["definition"]["opportunity_context"] = core_opening_anchors::metadata(body);
    stored["population"] = population;
    stored["presentation"] = presentation(card["presentation"], &question);
    if (card.contains("analysis_recipe")) {  // 11
        stored["analysis_recipe"] = saved_line(card["analysis_recipe"], question, stored["presentation"],
                                               "Saved Research histories must match the saved line population");
    }
    // Has to come last: the hash reads the definition, population, row axis and analysis recipe
    // from `stored`, so all of them must be in place in their final form.
    stored["question_hash"] = question_hash(stored);  // 12
    return stored;
}

// Checks a stored card against its own contents. Unlike `hydrate` it neither loads the named
// definition for comparison nor resolves the group again, so a card stays readable after its group
// has changed. Each derived part is worked out again and must equal what is stored, with the
// question hash as the last test.
void Cards::validate_card(const json& card) {
    if (check_) check_();
    if (has(card, "study_recipe")) {  // 1
        reads_.unpinned = true;
        return saved_exact_studies::validate_card(*this, card);
    }
    // The stored form requires the draft fields and the question hash, twelve plus one.
    std::array<std::string_view, CARD.size() + 1> keys{};
    std::copy(CARD.begin(), CARD.end(), keys.begin());
    keys.back() = "question_hash";
    if (!members_of(card, keys, {"analysis_recipe"})) {  // 2
        throw AnalyticsError("Saved Research stored card has unsupported or missing fields");
    }
    const json& definition = card["definition"];  // 3
    closed(definition, {"id", "version", "definition_hash", "body", "opportunity_context"}, "stored definition");
    const json ref = reference(
        {{"id", definition["id"]}, {"version", definition["version"]}, {"definition_hash", definition["definition_hash"]}});
    const json& body = definition["body"];
    // The body must match the hash and also carry the same id and version as the reference around
    // it; the hash alone would not notice a reference that names another revision.
    if (!body.is_object() || hud_manifest::canonical_hash(body) != ref["definition_hash"] ||
        member(body, "id") != ref["id"] || member(body, "version") != ref["version"]) {
        throw AnalyticsError("Saved Research immutable body failed integrity checks");
    }
    // Works on a copy under a neutral id, so the validator judges the structure of the body and
    // not its name. The real id has already been compared above, and the stored body stays
    // untouched.
    json structural = body;
    structural["id"] = "workbook_structural_validation";
    analytics::validate_definition(analytics_, structural);
    if (definition["opportunity_context"] != core_opening_anchors::metadata(body)) {
        throw AnalyticsError("Saved Research opportunity timing failed integrity checks");
    }
    const json& population = card["population"];  // 4
    if (member(population, "kind") == "account") {
        selector(population);
    } else {
        closed(population, {"kind", "alias_id", "alias_revision", "membership_hash", "name", "members"}, "stored group");
        selector(reduced_population(population));
        // Checks a frozen roster once and remembers it. An equal population on a later card is
        // accepted by comparison, without normalising and hashing a long member list again. Only
        // rosters that passed are kept. The stored members must already be in sorted order,
        // because they are compared as an array.
        const auto intact = [&] {
            if (std::find(intact_groups_.begin(), intact_groups_.end(), population) != intact_groups_.end()) {
                return true;
            }
            try {
                const json alias = alias_scope::normalize_alias(
                    {{"id", population["alias_id"]}, {"name", population["name"]}, {"kind", "group"},
                     {"members", population["members"]}});
                const bool fine = alias["name"] == population["name"] &&
                                  sorted_members(alias["members"]) == population["members"] &&
                                  membership_hash(population["members"]) == population["membership_hash"];
                if (fine) intact_groups_.push_back(population);
                return fine;
            } catch (const core::ValueError&) {
                return false;
            }
        }();
        if (!intact) throw AnalyticsError("Saved Research frozen roster failed integrity checks");
    }
    const json question = research_questions::normalize_question(question_of(card), body);  // 5
    const json& filters = question["filters"];
    // The same agreement that `hydrate` demands between population and filters, here with a single
    // message, since a mismatch in a stored card is damage and not a choice the user made.
    const bool agree =
        population["kind"] == "account"
            ? population["room"] == filters["room"] && population["player"] == filters["player"]
            : filters["player"] == "" && std::any_of(population["members"].begin(), population["members"].end(),
                                                     [&](const json& m) { return m["room"] == filters["room"]; });
    if (!agree) throw AnalyticsError("Saved Research population and filters disagree");
    text(card["label"], "Card label", 80);  // 6
    // A stored presentation must be its own normal form. One that is valid but spelled
    // differently, such as an axis that normalising would rewrite, is refused.
    if (presentation(card["presentation"], &question) != card["presentation"]) {
        throw AnalyticsError("Saved Research presentation is not canonical");
    }
    if (card.contains("analysis_recipe") &&  // 7
        saved_line(card["analysis_recipe"], question, card["presentation"],
                   "Saved Research line and history population disagree") != card["analysis_recipe"]) {
        throw AnalyticsError("Saved Research line and history population disagree");
    }
    if ((card["key"] != "a" && card["key"] != "b") || card["question_hash"] != question_hash(card)) {  // 8
        throw AnalyticsError(HASH_INTEGRITY);
    }
}

// Returns one revision fully checked, or null when no row matches; a null `version` asks for the
// latest. The checks run from the outside in: row type and size, JSON, hash and fixed fields,
// index columns, then the cards, so each step can rely on the shape established before it.
json Cards::read(const json& id, const json& version) {
    assert_storage(db_);  // 1
    const std::string workbook = workbook_id(id);
    if (!version.is_null()) whole(version, "Workbook version", 1);
    auto select = db_.prepare(  // 2
        std::string("SELECT version, name, name_key, body, typeof(body), deleted, created_at, updated_at FROM ") +
        std::string(TABLE) + " WHERE id=?1" + (version.is_null() ? "" : " AND version=?2") +
        " ORDER BY version DESC LIMIT 1");
    select.bind(1, workbook);
    if (!version.is_null()) select.bind(2, version.get<int64_t>());
    if (!select.step()) return nullptr;
    const int64_t row_version = select.column_int64(0);
    const std::string row_name = select.column_text(1);
    const std::string row_key = select.column_text(2);
    const std::string body = select.column_text(3);
    // SQLite does not enforce column types in such a table, so the type is asked for explicitly.
    // The size is measured in bytes and tested before parsing, which keeps an oversized body away
    // from the JSON parser.
    if (select.column_text(4) != "text" || body.size() > MAX_BYTES) {  // 3
        throw AnalyticsError("Saved Research record exceeds 4 MiB; preserve the record");
    }
    const int64_t row_deleted = select.column_int64(5);
    const std::string row_created = select.column_text(6);
    const std::string row_updated = select.column_text(7);
    json record;
    try {  // 4
        record = core::parse_strict_json(body, check_);
    } catch (const core::ValueError&) {
        throw AnalyticsError("Saved Research JSON failed integrity checks");
    }
    // The order matters. `members_of` comes first because `[]` on this non-const object would
    // insert a null for an absent key and so change the record being checked. The hash, which has
    // to go through the whole record, comes last.
    const bool intact = members_of(record, RECORD) && is_integer(record["schema_version"]) &&  // 5
                        record["schema_version"] >= 1 && record["schema_version"] <= MAX_SCHEMA &&
                        record["deleted"].is_boolean() && record["id"] == workbook &&
                        record["version"] == row_version && is_hex(record["record_hash"], 64) &&
                        record["record_hash"] == record_hash(record);
    if (!intact) throw AnalyticsError(RECORD_INTEGRITY);
    whole(record["version"], "Workbook version", 1);  // 6
    text(record["name"], "Workbook name", 100);
    const json& context = record["context"];
    closed(context, {"dataset", "database_epoch"}, "source context");
    if ((context["dataset"] != "user" && context["dataset"] != "demo") || !is_hex(context["database_epoch"], 32)) {
        throw AnalyticsError("Saved Research source context is invalid");
    }
    utc_time(record["created_at"]);
    utc_time(record["updated_at"]);
    // The row repeats name, deletion flag and times next to the body. The hash covers only the
    // body, so the copies are compared here; otherwise a list built from the columns could
    // disagree with the record itself.
    const bool indexed = row_name == record["name"] && row_key == name_key(row_name) &&  // 7
                         row_deleted == (record["deleted"].get<bool>() ? 1 : 0) && row_created == record["created_at"] &&
                         row_updated == record["updated_at"];
    if (!indexed) throw AnalyticsError("Saved Research index metadata differs from the record");
    const json& cards = record["cards"];  // 8
    // One card must have key a, two must be a and then b. The emptiness and object tests stand
    // before the look at `cards[0]`, which depends on them.
    const bool ordered = cards.is_array() && !cards.empty() && cards.size() <= 2 &&
                         std::all_of(cards.begin(), cards.end(), [](const json& c) { return c.is_object(); }) &&
                         cards[0]["key"] == "a" && (cards.size() == 1 || cards[1]["key"] == "b");
    if (!ordered) throw AnalyticsError("Saved Research requires one or two ordered populated cards");
    const int64_t schema = record["schema_version"].get<int64_t>();
    if (schema >= 11 && std::any_of(cards.begin(), cards.end(), [](const json& c) { return !c.contains("study_recipe"); })) {
        throw AnalyticsError("Workbook 11 and 12 require exact study recipes for every card");
    }
    for (const json& card : cards) {  // 9
        validate_card(card);
        // This test comes before the general one below so that schema 1 gets the message about
        // named holdings. The general rule is that a card may need less than the record's schema
        // but not more: a level 2 card is fine in schema 10, a level 9 card is refused in schema
        // 3.
        if (schema == 1 && named_holding(card)) throw AnalyticsError("Named holding recipes require workbook schema 2");
        if (card_level(card) > schema) throw AnalyticsError("Recorded raiser recipes require workbook schema 3");
    }
    return record;
}

// ---- Runs -------------------------------------------------------------------------------

RunOptions read_options(core::Connection& db, const json& body, const json& holding_basis, bool hands,
                        const json& analysis_recipe, const json& depth_transport) {
    static constexpr std::array<std::string_view, 4> REQUIRED = {"dimension", "group_limit", "group_offset",
                                                                 "group_search"};
    // Checks the view, pins and sample of a run and returns them in normal form. The work is done
    // on a copy of the view, so the request body stays as it was sent. Steps that read the
    // analysis selection come after the saved line has been applied, because that can change the
    // view.
    const json& view = member(body, "view");
    if (!members_of(view, REQUIRED,
                    {"row_axis", "holding_group", "matrix_selection", "holding_classifier", "analysis_selection",
                     "sizing_dimension", "size_range_inspection", "holding_condition_inspection",
                     "depth_condition_inspection", "holding_predicate_inspection", "expected_sizing_revision",
                     "expected_depth_generation"})) {
        throw AnalyticsError("Use one closed Research view");
    }
    RunOptions out;
    out.view = view;
    json& v = out.view;
    const json& transport = member(body, "schema_version");
    const bool before = holding_basis == research_questions::BEFORE_DECISION;
    if (v.contains("holding_predicate_inspection")) {  // 2
        // Transport 10 is accepted as well as 9. The whole-number test comes first, so an absent
        // or textual transport is refused too.
        if (!is_integer(transport) || (transport != 9 && transport != 10)) {
            throw AnalyticsError("Root holding inspection requires explicit workbook transport 9");
        }
        if (!before) throw AnalyticsError("Root holding inspection requires before-decision Research");
    }
    // These three describe holdings before the decision, so they are refused for any other basis
    // before their contents are looked at.
    for (const char* key : {"holding_group", "row_axis", "matrix_selection"}) {  // 3
        if (v.contains(key) && !before) throw AnalyticsError("Named holding groups and cells require before-decision Research");
    }
    core::as_analytics([&] {
        if (v.contains("holding_group")) v["holding_group"] = holding_groups::normalize(v["holding_group"]);
        if (v.contains("row_axis")) v["row_axis"] = holding_groups::normalize_axis(v["row_axis"]);
        if (v.contains("matrix_selection")) v["matrix_selection"] = holding_groups::normalize_cell_selection(v["matrix_selection"]);
        if (v.contains("holding_classifier")) v["holding_classifier"] = holding_composition::normalize_pin(v["holding_classifier"]);
    });
    if (v.contains("analysis_selection")) {  // 4
        if (!before) throw AnalyticsError("Connected spot analysis cannot use shown-unchanged holdings");
        v["analysis_selection"] = spot_analysis::normalize(v["analysis_selection"]);
    }
    if (!analysis_recipe.is_null()) v = saved_research_line::apply(v, analysis_recipe, holding_basis);  // 5
    // Taken after the saved line has been applied, so the partition checks below judge the
    // selection that will really run. Without a selection this is an empty object, whose schema
    // reads as 0.
    const json selection = v.contains("analysis_selection") ? v["analysis_selection"] : json::object();
    if (schema_of(selection) == 5) {  // 6
        // A boolean `depth_transport` decides alone and overrides the request: false refuses even
        // transport 10, true allows transport 4. With any other value only transport 10 passes.
        const bool allowed = depth_transport.is_boolean() ? depth_transport.get<bool>() : transport == 10;
        if (!allowed) throw AnalyticsError("Event-depth Research requires explicit workbook transport 10");
    }
    // Three kinds of inspection exclude one another. The depth branch rules out its two pairs, and
    // the holding branch further down rules out the remaining pair with size ranges.
    constexpr const char* ONE_PARTITION = "Inspect one exact condition partition at a time";  // 7
    if (v.contains("depth_condition_inspection")) {
        if (v.contains("size_range_inspection") || v.contains("holding_condition_inspection")) {
            throw AnalyticsError(ONE_PARTITION);
        }
        v["depth_condition_inspection"] = analysis_depth_conditions::normalize_inspection(v["depth_condition_inspection"], selection);
    }
    if (v.contains("expected_depth_generation") && schema_of(selection) != 5) {
        throw AnalyticsError("Event-depth generation requires selection 5");
    }
    if (v.contains("size_range_inspection")) {
        v["size_range_inspection"] = analysis_size_ranges::normalize_inspection(v["size_range_inspection"], selection);
    }
    if (v.contains("holding_condition_inspection")) {
        if (v.contains("size_range_inspection")) throw AnalyticsError(ONE_PARTITION);
        v["holding_condition_inspection"] =
            analysis_holding_conditions::normalize_inspection(v["holding_condition_inspection"], selection);
    }
    const json& dimension = v["dimension"];  // 8
    const json& limit = v["group_limit"];
    const json& search = v["group_search"];
    // The search text may be empty and is limited to 160 code points; text that does not decode as
    // UTF-8 is refused. The type of the dimension is tested before `get_ref`, which would throw on
    // anything but a string.
    const bool settings = dimension.is_string() && event_context::is_dimension(dimension.get_ref<const std::string&>()) &&
                          is_integer(limit) && (limit == 10 || limit == 25) && search.is_string() &&
                          [&] {
                              const auto points = core::decode_utf8(search.get_ref<const std::string&>());
                              return points && points->size() <= 160;
                          }();
    if (!settings) throw AnalyticsError("Use supported bounded Research view settings");
    whole(v["group_offset"], "Group offset", 0, 100000000);
    out.refinements = stat_research::constraints(member(body, "refinements"));  // 9
    const json& generation = member(body, "expected_generation");  // 10
    const json& retrospective = member(body, "expected_retrospective_generation");
    for (const json* pin : {&generation, &retrospective}) {
        if (!pin->is_null() && !bounded_text(*pin, 2000)) {
            throw AnalyticsError("Provide the exact projection generation or null before first run");
        }
    }
    // A null pin means that the caller has seen no result yet, and nothing is compared. A given
    // pin must equal the current generation, otherwise the report on screen and this run would
    // rest on different projections.
    if (!generation.is_null() && generation != stat_research_projection::generation(db)) {
        throw ResearchWorkbookConflict("Research projection changed \u2014 Refresh both");
    }
    if (!retrospective.is_null() && retrospective != revealed_range_projection::generation(db)) {
        throw ResearchWorkbookConflict("Shown projection changed \u2014 Refresh both");
    }
    out.sample = nullptr;
    // A sample page continues a report, so its rules are stricter: the mode must match the
    // population of the analysis selection if there is one, and the projection pin may not be
    // null. When the basis is not before-decision, the retrospective pin is required as well.
    if (hands) {  // 11
        const json& sample = member(body, "selection");
        closed(sample, {"mode", "bucket", "limit", "offset"}, "sample selection");
        const json& mode = sample["mode"];
        if ((mode != "opportunities" && mode != "hits" && mode != "misses") ||
            (!sample["bucket"].is_null() && !bounded_text(sample["bucket"], 2000))) {
            throw AnalyticsError("Choose an exact Research sample mode and bucket");
        }
        if (v.contains("analysis_selection") && member(v["analysis_selection"], "population") != mode) {
            throw AnalyticsError("History sample must match the connected analysis population");
        }
        whole(sample["limit"], "Sample limit", 1, 100);
        whole(sample["offset"], "Sample offset", 0, 100000000);
        if (generation.is_null() || (!before && retrospective.is_null())) {
            throw AnalyticsError("Exact Research hands require current projection generation pins");
        }
        out.sample = sample;
    }
    return out;
}

json execution_generation(core::Connection& db, const json& body, const json& card, bool hands, const json& view) {
    const json& outer = member(card, "prior_line");  // 1
    // The prior line of the card takes precedence; without one, a line inside the definition
    // itself counts as the active one. A causal statistic thus needs its generation even when the
    // card adds no line.
    const json active =
        outer.is_null() ? opponent_group_consumers::line(member(member(card, "definition"), "body")) : outer;
    const json& transport = member(body, "schema_version");
    const bool wide = is_integer(transport) && transport >= 4 && transport <= 10;
    const json& pinned = member(body, "expected_causal_wager_generation");
    if (!active.is_null() && opponent_group_consumers::causal(active)) {  // 2
        // The field must be present but may hold null at this point, which differs from leaving it
        // out: presence shows that the caller knows about the generation. The value itself is
        // judged by `request_generation`.
        if (!wide || !has(body, "expected_causal_wager_generation")) {
            throw AnalyticsError("The selected causal question requires transport 4 and its generation field");
        }
        return prior_wager::request_generation(db, pinned, hands);
    }
    const json& analysis = member(view, "analysis_selection");  // 3
    // Size ranges in the analysis selection need the wager generation too, even when the prior
    // line is not causal. Here the transport is not tested.
    if (!analysis.is_null() && !analysis_size_ranges::dimensions(analysis).empty()) {
        return prior_wager::request_generation(db, pinned, hands);
    }
    // Any other question must not carry a generation. On transports 4 to 10 the field may be
    // present as null; on another transport it has to be absent. So transport 5 with null gives
    // null, while transport 3 with null is refused.
    if (!pinned.is_null() || (has(body, "expected_causal_wager_generation") && !wide)) {  // 4
        throw AnalyticsError("An ordinary selected question cannot borrow causal wager authority");
    }
    return nullptr;
}

}  // namespace qm::research_workbooks

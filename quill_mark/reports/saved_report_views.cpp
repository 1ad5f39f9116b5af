/*
 * Keeps named report selections as versioned rows of saved_report_views. Requests and stored rows
 * meet the same `validate`: a save turns its request into a `Clean` whose texts are bound to the
 * SQL, and `read_row` rebuilds a request from the columns and validates it again. The version test
 * sits in the WHERE clause of the update and the delete, so a write that changes no row signals a
 * conflict or a limit, which a second query tells apart. A save ends by reading its row back, so
 * it answers in the same form as the listing.
 */
#include "quill_mark/reports/saved_report_views.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/statistics/query_filters.hpp"

namespace qm::saved_report_views {

using core::ValueError;
using nlohmann::json;

namespace {

// One answer covers a stale version, a tombstone, a taken id and a vanished row; the caller's
// remedy is the same for each.
constexpr const char* CHANGED =
    "This saved report view changed, was deleted, or its id is already in use. Reload the saved views before saving "
    "your draft.";
// `read_row` gives this text for whatever it cannot accept, so the cause inside the row is not
// reported.
constexpr const char* UNSUPPORTED_ROW =
    "A saved report view has unsupported or invalid content. Preserve this database and use the matching Quillmark "
    "version.";

// A request after `validate`: `id` is then set, given or generated, and the `_text` members hold
// the exact JSON that is stored and measured. `results_text` stays empty for schema 2, which
// matches the rule in `read_row` that only schema 3 rows fill the results column.
struct Clean {
    std::optional<std::string> id;
    std::string name, page;
    json filters, hands, results;
    int64_t schema = 2;
    int64_t expected_version = 0;
    std::string filters_text, hands_text;
    std::optional<std::string> results_text;
};

// Accepts JSON integers only, so 1.0 is refused. `out` may already be overwritten when the answer
// is false.
bool exact_version(const json& value, int64_t minimum, int64_t& out) {
    if (!value.is_number_integer()) return false;
    // Compared while still unsigned, because the conversion below would turn 18446744073709551615
    // into -1.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(MAX_VERSION)) return false;
    out = value.get<int64_t>();
    return out >= minimum && out <= MAX_VERSION;
}

std::string version_message(int64_t minimum) {
    return "Expected version must be a safe integer from " + std::to_string(minimum) + " through " +
           std::to_string(MAX_VERSION);
}

// Since only ASCII passes, the byte length tested here is also the character count.
bool valid_id(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 100) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Text of at most `limit` characters (counted before trimming) without
// control or surrogate characters.
std::string bounded_text(const json& value, const std::string& label, size_t limit, bool trimmed, bool required) {
    const std::string refusal = label + " must be text up to " + std::to_string(limit) +
                                " characters without control characters";
    if (!value.is_string()) throw ValueError(refusal);
    const auto& text = value.get_ref<const std::string&>();
    const auto decoded = core::decode_utf8(text);
    if (!decoded || decoded->size() > limit) throw ValueError(refusal);
    // Tab and newline fall below 0x20, so names, players and queries are single-line text.
    for (char32_t c : *decoded) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF)) throw ValueError(refusal);
    }
    std::string out = trimmed ? std::string(core::trim(text)) : text;
    // Tested after trimming, so a name made only of spaces is refused as empty.
    if (required && out.empty()) throw ValueError(label + " must not be empty");
    return out;
}

// A writer error becomes a ValueError, so callers see bad Unicode or a non-finite number as a
// refused request.
std::string selection_text(const json& value) {
    try {
        return core::json_text(value, {.spaced = true});
    } catch (const core::JsonWriteError&) {
        throw ValueError("Saved report view must contain valid Unicode and finite values");
    }
}

// Checks the shape first and the values after it, because the later lookups index `request`
// directly and rely on the required fields being there. `read_row` calls this too, so tightening a
// rule here also makes stored rows that break it unreadable.
Clean validate(const json& request) {
    if (!request.is_object()) throw ValueError("Saved report view must be an object");
    // A missing version reads as null and gets the same refusal as a wrong one.
    const json schema = request.value("schema_version", json());
    if (!schema.is_number_integer() || (schema != 2 && schema != 3)) {
        throw ValueError("Saved report view schema_version must be 2 or 3; reload or update Quillmark before saving");
    }
    Clean out;
    out.schema = schema.get<int64_t>();
    std::set<std::string> required{"name", "page", "hands", "filters", "schema_version", "expected_version"};
    if (out.schema == 3) required.insert("results");
    bool exact = true;
    // The two loops together demand an exact field set: the first finds missing fields, the second
    // finds surplus ones. Schema 2 with `results` therefore fails, as does schema 3 without it.
    for (const auto& name : required) exact = exact && request.contains(name);
    for (const auto& item : request.items()) exact = exact && (required.count(item.key()) || item.key() == "id");
    if (!exact) {
        throw ValueError("Saved report view requires its exact versioned fields; only id is optional on creation");
    }
    if (!exact_version(request["expected_version"], 0, out.expected_version)) throw ValueError(version_message(0));
    // Version 0 means creation, the one case where the id may be left out. A creation may still
    // bring its own id, which then has to be unused.
    if (const auto id = request.find("id"); id != request.end()) {
        if (!valid_id(*id)) {
            throw ValueError("Saved report view id must contain 1 to 100 letters, digits, underscores or hyphens");
        }
        out.id = id->get<std::string>();
    } else if (out.expected_version != 0) {
        throw ValueError("Saved report view id is required for an update");
    } else {
        out.id = "view_" + core::random_hex(32);
    }
    out.name = bounded_text(request["name"], "View name", 60, true, true);
    const json& page = request["page"];
    // Comparing JSON with a literal is false for a non-string, so the `get` below cannot meet
    // another type.
    if (!(page == "overview" || page == "sessions" || page == "players" || page == "hands")) {
        throw ValueError("Choose overview, sessions, players or hands for the saved page");
    }
    out.page = page.get<std::string>();

    const json& filters = request["filters"];
    bool known = filters.is_object();
    if (known) {
        for (const auto& item : filters.items()) known = known && query_filters::is_filter_key(item.key());
    }
    if (!known) throw ValueError("Saved filters must contain only explicit report filter fields");
    // The mere presence of the key counts: schema 2 refuses `stakes` even when it is null.
    if (out.schema == 2 && filters.contains("stakes")) {
        throw ValueError("Recorded stakes require saved report view schema_version 3");
    }
    if (filters.contains("situation") && !filters["situation"].is_null() && !filters["situation"].is_object()) {
        throw ValueError("Saved situation must be an object or null");
    }
    if (filters.contains("stakes") && !filters["stakes"].is_null() && !filters["stakes"].is_object()) {
        throw ValueError("Saved stakes must be an object or null");
    }
    // The parser normalizes the values, but only the keys that were sent are copied back, so an
    // omitted filter stays omitted instead of being saved as a default. The copy needs `to_json`
    // to carry each key that `is_filter_key` accepts, since a const JSON object must not be
    // indexed with a missing key.
    const json parsed = query_filters::QueryFilters::parse(filters).to_json();
    out.filters = json::object();
    for (const auto& item : filters.items()) out.filters[item.key()] = parsed[item.key()];

    const json& hands = request["hands"];
    bool hand_keys = hands.is_object();
    if (hand_keys) {
        for (const auto& item : hands.items()) {
            hand_keys = hand_keys && (item.key() == "query" || item.key() == "player" || item.key() == "status");
        }
    }
    if (!hand_keys) throw ValueError("Saved hands selection allows only player, query and status");
    // The player is kept untrimmed, because it is compared exactly with the filter's player below;
    // the query is trimmed.
    const std::string player = bounded_text(hands.value("player", json("")), "Hands player", 160, false, false);
    const std::string query = bounded_text(hands.value("query", json("")), "Hands query", 300, true, false);
    const json status = hands.value("status", json(""));
    if (!(status == "" || status == "complete" || status == "pending" || status == "invalid")) {
        throw ValueError("Hands status must be empty, complete, pending or invalid");
    }
    // Omitted keys are filled with empty strings, so the stored selection has all three members
    // whatever was sent.
    out.hands = {{"player", player}, {"query", query}, {"status", status}};
    // With a situation set, filters naming player A and a Hands player B are refused, and so is B
    // when the filters name no player. An empty Hands player passes in both cases.
    if (!out.filters.value("situation", json()).is_null() && !player.empty() &&
        out.filters.value("player", json("")) != player) {
        throw ValueError(
            "Saved Hands player must match the selected situation player; clear the Hands player for recorded hero "
            "perspective");
    }
    if (out.schema == 3) {
        const json& results = request["results"];
        const bool ok = results.is_object() && results.size() == 1 && results.contains("by") &&
                        (results["by"] == "position" || results["by"] == "blind" || results["by"] == "stakes");
        if (!ok) throw ValueError("Saved Results selection requires exactly by: position, blind or stakes");
        out.results = results;
    }
    out.filters_text = selection_text(out.filters);
    out.hands_text = selection_text(out.hands);
    if (out.schema == 3) out.results_text = selection_text(out.results);
    // The limit counts bytes of the serialized texts, including the spaces the writer adds, plus
    // the name. The id and page are left out of the sum, being short by their own rules.
    const size_t bytes = out.filters_text.size() + out.hands_text.size() +
                         (out.results_text ? out.results_text->size() : 0) + out.name.size();
    if (bytes > MAX_RECORD_BYTES) throw ValueError("Saved report view exceeds its storage limit");
    return out;
}

// `read_row` fetches these columns by position, from 0 for id to 9 for results, so a change in the
// order must be made in both places.
constexpr const char* ROW_SQL =
    "SELECT id, name, page, filters, hands, schema_version, version, created_at, updated_at, results FROM "
    "saved_report_views ";

// Turns the current row into a view, or throws the one unsupported-row message. The listing calls
// it for each row, so a single bad row fails the whole listing instead of being dropped silently.
json read_row(core::Statement& row) {
    try {
        // The storage type is tested first, because SQLite would convert a text value to an
        // integer when asked for one.
        if (row.column_type(5) != core::ColumnType::Integer || row.column_type(6) != core::ColumnType::Integer) {
            throw ValueError(UNSUPPORTED_ROW);
        }
        const int64_t schema = row.column_int64(5);
        const int64_t version = row.column_int64(6);
        if (schema < 1 || schema > 3) throw ValueError(UNSUPPORTED_ROW);
        const json filters = core::parse_strict_json(row.column_text(3));
        const json hands = core::parse_strict_json(row.column_text(4));
        if (!filters.is_object() || !hands.is_object()) throw ValueError(UNSUPPORTED_ROW);
        // Each schema limits the fields its rows may hold: `game_kind` and `tournament_id` need at
        // least schema 2, while `stakes` and a results value need schema 3. A row that breaks this
        // is refused even if its values are valid.
        if (schema == 1 && (filters.contains("game_kind") || filters.contains("tournament_id"))) {
            throw ValueError(UNSUPPORTED_ROW);
        }
        if (schema <= 2 && (filters.contains("stakes") || !row.column_is_null(9))) throw ValueError(UNSUPPORTED_ROW);
        if (version < 1 || version > MAX_VERSION) throw ValueError(UNSUPPORTED_ROW);
        // `validate` knows only schemas 2 and 3, so a schema 1 row is checked as 2. The view below
        // still reports the stored 1.
        json request{{"id", row.column_text(0)},
                     {"schema_version", std::max<int64_t>(2, schema)},
                     {"name", row.column_text(1)},
                     {"page", row.column_text(2)},
                     {"filters", filters},
                     {"hands", hands},
                     {"expected_version", version}};
        if (schema == 3) request["results"] = core::parse_strict_json(row.column_text(9));
        const Clean clean = validate(request);
        // The filters and hands come from the validated copy, while the name and page are returned
        // as stored.
        json view{{"id", row.column_text(0)},
                  {"name", row.column_text(1)},
                  {"page", row.column_text(2)},
                  {"filters", clean.filters},
                  {"hands", clean.hands},
                  {"schema_version", schema},
                  {"version", version},
                  {"created_at", row.column_text(7)},
                  {"updated_at", row.column_text(8)}};
        if (schema == 3) view["results"] = clean.results;
        return view;
    } catch (const std::exception&) {
        throw ValueError(UNSUPPORTED_ROW);
    }
}

// Selects without a `deleted` test, which is enough because a save calls it just after writing a
// live row in the same savepoint.
json read_back(core::Connection& db, const std::string& id) {
    auto select = db.prepare(std::string(ROW_SQL) + "WHERE id=?1");
    select.bind(1, id);
    if (!select.step()) throw SavedReportViewConflict(CHANGED);
    return read_row(select);
}

// Runs after an update that matched no row and always throws. Only a live row that still holds the
// expected version at the maximum gets the limit message. A schema 2 save over a schema 3 row ends
// in the conflict, although its version matches.
[[noreturn]] void diagnose(core::Connection& db, const std::string& id, int64_t expected) {
    auto select = db.prepare("SELECT deleted, version FROM saved_report_views WHERE id=?1");
    select.bind(1, id);
    if (select.step() && select.column_int64(0) == 0 && select.column_int64(1) == expected &&
        expected == MAX_VERSION) {
        throw ValueError("This saved report view reached its safe version limit and cannot be changed again");
    }
    throw SavedReportViewConflict(CHANGED);
}

}  // namespace

json report_views(core::Connection& db) {
    // The limit is one more than MAX_ACTIVE_VIEWS: row 201 proves the excess without reading
    // further. The two numbers must change together.
    auto select = db.prepare(std::string(ROW_SQL) + "WHERE deleted=0 ORDER BY name, id LIMIT 201");
    json views = json::array();
    int64_t count = 0;
    while (select.step()) {
        if (++count > MAX_ACTIVE_VIEWS) {
            throw ValueError("The database exceeds the saved report view limit; no views were discarded");
        }
        views.push_back(read_row(select));
    }
    return views;
}

json save_report_view(core::Connection& db, const json& request) {
    // Validation comes before the savepoint, so a refused request writes nothing.
    const Clean clean = validate(request);
    const std::string stamp = core::now();
    return core::with_savepoint(db, "saved_report_view_", [&] {
        if (clean.expected_version == 0) {
            // The limits are counted inside the insert itself, so count and write are one
            // statement. Tombstones count towards the total but not towards the active views. A
            // taken id, including that of a tombstone, is skipped without an SQL error.
            auto insert = db.prepare(
                "INSERT INTO saved_report_views(id, name, page, filters, hands, schema_version, version, created_at, "
                "updated_at, deleted, results) SELECT ?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7, 0, ?8 WHERE (SELECT COUNT(*) "
                "FROM saved_report_views WHERE deleted=0)<?9 AND (SELECT COUNT(*) FROM saved_report_views)<?10 "
                "ON CONFLICT(id) DO NOTHING");
            insert.bind(1, *clean.id).bind(2, clean.name).bind(3, clean.page).bind(4, clean.filters_text);
            insert.bind(5, clean.hands_text).bind(6, clean.schema).bind(7, stamp).bind(8, clean.results_text);
            insert.bind(9, MAX_ACTIVE_VIEWS).bind(10, MAX_TOTAL_VIEWS);
            insert.run();
            // No inserted row means a taken id or a full table. The id is looked up first, so a
            // conflict is reported even when a limit is reached too.
            if (db.changes() != 1) {
                auto taken = db.prepare("SELECT 1 FROM saved_report_views WHERE id=?1");
                taken.bind(1, *clean.id);
                if (taken.step()) throw SavedReportViewConflict(CHANGED);
                throw ValueError(
                    "Saved report view limit reached (200 active, 10,000 total including deleted views). Delete an "
                    "active view or choose another hand database; deleted identities are retained.");
            }
        } else {
            // The last condition lets a schema 3 request raise an older row, but stops a schema 2
            // request from replacing a schema 3 row and clearing its results.
            auto update = db.prepare(
                "UPDATE saved_report_views SET name=?1, page=?2, filters=?3, hands=?4, schema_version=?5, "
                "results=?6, version=version+1, updated_at=?7 WHERE id=?8 AND deleted=0 AND version=?9 AND "
                "version<?10 AND (?5=3 OR schema_version<=2)");
            update.bind(1, clean.name).bind(2, clean.page).bind(3, clean.filters_text).bind(4, clean.hands_text);
            update.bind(5, clean.schema).bind(6, clean.results_text).bind(7, stamp).bind(8, *clean.id);
            update.bind(9, clean.expected_version).bind(10, MAX_VERSION);
            update.run();
            if (db.changes() != 1) diagnose(db, *clean.id, clean.expected_version);
        }
        return read_back(db, *clean.id);
    });
}

json delete_report_view(core::Connection& db, const json& request) {
    // Two members that include both names leave no room for a third, so unknown fields are
    // refused.
    if (!request.is_object() || request.size() != 2 || !request.contains("id") ||
        !request.contains("expected_version")) {
        throw ValueError("Deleting a saved report view requires exactly id and expected_version");
    }
    if (!valid_id(request["id"])) {
        throw ValueError("Saved report view id must contain 1 to 100 letters, digits, underscores or hyphens");
    }
    int64_t expected = 0;
    // The minimum is 1 because stored rows start at version 1; 0 is reserved for creation.
    if (!exact_version(request["expected_version"], 1, expected)) throw ValueError(version_message(1));
    const std::string id = request["id"];
    const std::string stamp = core::now();
    return core::with_savepoint(db, "saved_report_view_", [&] {
        // The tombstone takes a new version as well. Deleting version 4 leaves version 5, and a
        // later save that expects 4 or 5 fails on `deleted=0`.
        auto update = db.prepare(
            "UPDATE saved_report_views SET deleted=1, version=version+1, updated_at=?1 WHERE id=?2 AND deleted=0 AND "
            "version=?3 AND version<?4");
        update.bind(1, stamp).bind(2, id).bind(3, expected).bind(4, MAX_VERSION);
        update.run();
        if (db.changes() != 1) diagnose(db, id, expected);
        // The update matched `version` against `expected`, so the new version is known without
        // reading the row again.
        return json{{"id", id}, {"deleted", true}, {"version", expected + 1}};
    });
}

}  // namespace qm::saved_report_views

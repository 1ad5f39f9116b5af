/*
 * Keeps named percentage ranges for bet sizing as append-only revisions in SQLite: a save or a
 * delete inserts a new version row, and the highest version of an id is its head. Both dispatch
 * methods call ready() first, which checks the storage and reloads the database epoch that
 * envelope() puts into answers. Rows come back through category_of, which applies the same rules
 * as input and adds the record hash. Writes are optimistic: the client names the version it last
 * saw, and a mismatch throws a conflict carrying the current head. Expansion turns one revision,
 * pinned by hash, into predicate terms.
 */
#include "quill_mark/conditions/sizing_categories.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/case_fold.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/revision_budget.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::sizing_categories {

using core::ValueError;
using nlohmann::json;
using numeric_sizing::bounded_whole;

namespace {

// Used by both dispatchers: as a read it lists, as a write it saves.
constexpr const char* LIST_PATH = "/api/sizing-categories";
constexpr const char* REVISION_PATH = "/api/sizing-categories/revision";
constexpr const char* DELETE_PATH = "/api/sizing-categories/delete";
constexpr const char* EXPAND_PATH = "/api/sizing-categories/expand";

constexpr const char* INCONSISTENT = "Sizing category record is inconsistent; preserve the database";
// Thrown when the expected version is not the live head; the conflict carries that head so the
// client can compare.
constexpr const char* CHANGED =
    "Sizing category changed or was deleted. Your draft is preserved; reload the current revision.";
// Thrown when SQLite reports the database busy; this conflict carries no head.
constexpr const char* BUSY = "Sizing categories changed or are busy. Your draft is preserved; reload before saving.";
constexpr const char* NAME_TEXT = "Sizing category name requires plain Unicode text up to 60 characters";

const revision_budget::Library LIBRARY{.table = sizing_storage::TABLE};

// The heads of every category, as a subquery aliased `h`.
constexpr const char* HEADS =
    "(SELECT r.* FROM sizing_category_revisions AS r JOIN (SELECT id, MAX(version) AS version FROM "
    "sizing_category_revisions GROUP BY id) AS g ON g.id=r.id AND g.version=r.version) AS h";
// category_of reads these by position, 0 to 10, so the order here and its indexes must change
// together. A query using them must alias its source as h.
constexpr const char* COLUMNS = "h.id, h.version, h.name, h.name_key, h.field, h.unit, h.lower_bps, h.upper_bps, "
                                "h.deleted, h.created_at, h.updated_at";

bool is_field(const json& value) {
    return value.is_string() && std::find(std::begin(FIELDS), std::end(FIELDS), value.get<std::string>()) !=
                                    std::end(FIELDS);
}

// Lowercase digits only, so one id, hash or epoch has a single accepted spelling and plain string
// comparison is enough.
bool is_hex(std::string_view text, std::size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "size_" and 32 lowercase hex digits, 37 characters in all. The prefix test runs first, so the
// substr(5) after it cannot throw on short text.
bool is_id(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.starts_with("size_") && is_hex(std::string_view(text).substr(5), 32);
}

// An integer, or decimal text without leading zeros ("0" or a non-zero digit
// followed by digits), within [low, high].
std::optional<int64_t> whole_or_text(const json& value, int64_t low, int64_t high) {
    // Only the read routes accept decimal text, through this function; the write routes call
    // bounded_whole directly.
    if (!value.is_string()) return bounded_whole(value, low, high);
    const auto& text = value.get_ref<const std::string&>();
    // Sixteen digits stay below ten quadrillion, well inside int64_t, so the stoll below cannot
    // overflow. "0" passes, while "" and "007" are refused.
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    // A sign, space or decimal point fails here, so "-1" and "+5" give no value.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const int64_t v = std::stoll(text);
    if (v < low || v > high) return std::nullopt;
    return v;
}

// True when the object holds all required keys and nothing beyond the two lists. Callers rely on
// it before indexing a const json with [], which must not be done for an absent key.
bool exact_members(const json& value, std::initializer_list<const char*> required,
                   std::initializer_list<const char*> optional = {}) {
    if (!value.is_object()) return false;
    std::size_t found = 0;
    for (const char* key : required) {
        if (!value.contains(key)) return false;
        ++found;
    }
    for (const char* key : optional) found += value.contains(key) ? 1 : 0;
    // Named keys that are present are counted, so an unknown one makes the totals differ: five
    // required keys in an object of six members gives 5 against 6. A key must not be listed twice,
    // or it would count double.
    return found == value.size();
}

// Tabs, line feeds and U+0085 are absent because clean_name refuses control characters before it
// trims.
bool name_space(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Lets the trim in clean_name turn a step over one code point into a step over its bytes.
std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The trimmed name; the length limit applies before trimming.
std::string clean_name(const json& value) {
    if (!value.is_string()) throw ValueError(NAME_TEXT);
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    // The limit counts code points, not bytes: 60 characters of three bytes each make 180 bytes
    // and still pass.
    if (!points || points->size() > 60) throw ValueError(NAME_TEXT);
    for (char32_t c : *points) {
        // Refuses the C0 controls, DEL with the C1 controls, and surrogates, wherever they stand
        // in the name, even at its ends.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF)) throw ValueError(NAME_TEXT);
    }
    const std::string& text = value.get_ref<const std::string&>();
    // begin and end walk code points while first and last follow in bytes. For U+00A0 followed by
    // "Big " there are 5 points in 6 bytes: first becomes 2, last becomes 5, and substr(2, 3)
    // yields "Big".
    std::size_t begin = 0, end = points->size(), first = 0, last = text.size();
    while (begin < end && name_space((*points)[begin])) first += utf8_length((*points)[begin++]);
    while (end > begin && name_space((*points)[end - 1])) last -= utf8_length((*points)[--end]);
    // Reached by an empty text as well as by one made only of spaces.
    if (begin == end) throw ValueError("Sizing category name must not be empty");
    return text.substr(first, last - first);
}

// The part of a category that a client chooses. Bounds are hundredths of a percent, and an empty
// upper means the range has no top.
struct Payload {
    std::string name;
    std::string field;
    int64_t lower = 0;
    std::optional<int64_t> upper;
};

// Checks client input and, through category_of, stored rows too. Tightening a rule here therefore
// makes existing rows that break it unreadable, not just new saves refused.
Payload payload(const json& value) {
    if (!exact_members(value, {"name", "unit", "field", "lower_bps", "upper_bps"})) {
        throw ValueError("Choose exactly name,field,unit and range bounds");
    }
    Payload out;
    out.name = clean_name(value["name"]);
    if (!is_field(value["field"]) || value["unit"] != UNIT) {
        throw ValueError("Choose opening-bet paid or amount-to-call percentages");
    }
    out.field = value["field"].get<std::string>();
    const auto range = numeric_sizing::bps_range(value["lower_bps"], value["upper_bps"]);
    out.lower = range.lower;
    out.upper = range.upper;
    return out;
}

// The key under which names count as equal, so "Big" and "BIG" collide. It is stored as name_key
// and recomputed on reading, so a change in folding would make rows whose key differs fail as
// inconsistent.
std::string fold(const std::string& name) {
    auto folded = core::case_fold(name);
    if (!folded) throw ValueError(NAME_TEXT);
    return *folded;
}

// Returns the stored text unchanged once it has parsed; the length and control checks come before
// the parser sees it.
std::string stamp(core::Statement& row, int column) {
    if (row.column_type(column) != core::ColumnType::Text) throw std::runtime_error("Sizing category timestamp is invalid");
    const std::string text = row.column_text(column);
    const bool plain = !text.empty() && text.size() <= 40 &&
                       std::none_of(text.begin(), text.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                       });
    const auto parsed = plain ? core::parse_iso_datetime(text) : std::nullopt;
    if (!parsed) throw std::runtime_error("Sizing category timestamp is invalid");
    // An offset must be present and zero: a time without one is refused just like a time in
    // another zone.
    if (!parsed->offset || parsed->offset->count() != 0) throw std::runtime_error("Sizing category timestamp must be UTC");
    return text;
}

// A stored row (COLUMNS order) as a served revision, re-checked.
json category_of(core::Statement& row) {
    const auto integer = [&](int column) { return row.column_type(column) == core::ColumnType::Integer; };
    const auto text = [&](int column) { return row.column_type(column) == core::ColumnType::Text; };
    // SQLite columns can hold a type other than the declared one, and reading them as text or
    // integer would convert silently, so types are tested before values. Only column 7, the upper
    // bound, may be null.
    if (!text(0) || !integer(1) || !text(2) || !text(3) || !text(4) || !text(5) || !integer(6) ||
        !(integer(7) || row.column_is_null(7)) || !integer(8)) {
        throw std::runtime_error(INCONSISTENT);
    }
    const json id = row.column_text(0);
    const int64_t version = row.column_int64(1);
    const int64_t deleted = row.column_int64(8);
    const std::string name = row.column_text(2);
    json stored = {{"name", name},
                   {"field", row.column_text(4)},
                   {"unit", row.column_text(5)},
                   {"lower_bps", row.column_int64(6)},
                   {"upper_bps", row.column_is_null(7) ? json() : json(row.column_int64(7))}};
    try {
        const Payload clean = payload(stored);
        // Saves store the trimmed name and its folded key, so a stored name that trimming would
        // alter, or a key that differs from a fresh fold, was not written by this path.
        if (!is_id(id) || version < 1 || version > MAX_VERSION || clean.name != name ||
            fold(name) != row.column_text(3) || (deleted != 0 && deleted != 1)) {
            throw std::runtime_error(INCONSISTENT);
        }
    } catch (const ValueError&) {
        // A ValueError would blame the caller's request; here the stored row is at fault, so it
        // becomes a runtime_error.
        throw std::runtime_error(INCONSISTENT);
    }
    json category = stored;
    category["schema_version"] = SCHEMA_VERSION;
    category["id"] = id;
    category["version"] = version;
    category["deleted"] = deleted == 1;
    category["created_at"] = stamp(row, 9);
    category["updated_at"] = stamp(row, 10);
    // Computed last, over the members set above. Adding or renaming one changes the hash of
    // existing revisions, and expand would then refuse hashes that clients already hold.
    category["record_hash"] = record_hash(category);
    return category;
}

// The newest revision even when it is a deletion, so callers must look at "deleted" themselves;
// null for an unknown id.
json head_of(core::Connection& db, const std::string& id) {
    auto row = db.prepare(std::string("SELECT ") + COLUMNS + " FROM sizing_category_revisions AS h WHERE h.id=?1"
                          " ORDER BY h.version DESC LIMIT 1");
    row.bind(1, id);
    return row.step() ? category_of(row) : json();
}

json revision_of(core::Connection& db, const std::string& id, int64_t version) {
    auto row = db.prepare(std::string("SELECT ") + COLUMNS +
                          " FROM sizing_category_revisions AS h WHERE h.id=?1 AND h.version=?2");
    row.bind(1, id).bind(2, version);
    return row.step() ? category_of(row) : json();
}

}  // namespace

std::string record_hash(const json& value) {
    json hashed = value;
    // Dropping the member first lets a served category be hashed again with the same result.
    hashed.erase("record_hash");
    return hud_manifest::canonical_hash(hashed);
}

// The range is half-open: bounds 3300 and 5000 give gte 33.0 and lt 50.0, so a neighbour starting
// at 5000 takes exactly 50 and the two do not overlap. A null upper bound leaves the gte term
// alone.
json predicate(const json& category) {
    const std::string field = category.at("field").get<std::string>();
    json terms = json::array();
    terms.push_back({{"field", field}, {"op", "gte"}, {"value", category.at("lower_bps").get<int64_t>() / 100.0}});
    if (!category.at("upper_bps").is_null()) {
        terms.push_back({{"field", field}, {"op", "lt"}, {"value", category.at("upper_bps").get<int64_t>() / 100.0}});
    }
    return {{"all", std::move(terms)}};
}

// Keeps the address of the connection, which must outlive this object. Unusable storage is refused
// here, before a request arrives.
SizingCategories::SizingCategories(core::Connection& db, const std::string& dataset, Check check)
    : db_(&db), dataset_(dataset), check_(std::move(check)) {
    if (dataset != "user" && dataset != "demo") throw ValueError("Choose user or demo sizing categories");
    ready();
}

// Runs at construction, at each dispatch and again inside the write transaction. The optional
// caller's check comes first, so its exception wins over the storage messages.
void SizingCategories::ready() {
    if (check_) check_();
    bool layout = false;
    try {
        layout = schema_ready(*db_);
    } catch (const std::runtime_error&) {
        layout = false;
    }
    // An absent meta value is an empty optional and compares unequal to a string, so missing keys
    // are refused along with wrong ones.
    if (migrations::meta_value(*db_, "schema_version") != std::to_string(migrations::SCHEMA_VERSION) ||
        migrations::meta_value(*db_, META_KEY) != "1" || !layout) {
        throw std::runtime_error("Sizing category storage is unavailable or unsupported; preserve the database");
    }
    const auto epoch = migrations::meta_value(*db_, "database_epoch");
    if (!epoch || !is_hex(*epoch, 32)) throw std::runtime_error("Sizing category database epoch is unavailable");
    epoch_ = *epoch;
}

// These four members overwrite equal names in the argument. The schema_version set here describes
// the answer; a category inside carries its own.
json SizingCategories::envelope(json members) const {
    members["schema_version"] = 1;
    members["sizing_categories_version"] = 1;
    members["dataset"] = dataset_;
    members["database_epoch"] = epoch_;
    return members;
}

json SizingCategories::dispatch_read(std::string_view path, const json& params) {
    ready();
    return hud_manifest::configuration_snapshot(*db_, [&] {
        if (path == LIST_PATH) return list(params);
        if (path == REVISION_PATH) return revision(params);
        throw ValueError("Unknown sizing category read route");
    });
}

json SizingCategories::list(const json& params) {
    if (!params.is_object()) throw ValueError("Unknown sizing category list controls");
    for (const auto& item : params.items()) {
        // An unknown control is refused instead of ignored, so a misspelt filter cannot quietly
        // return the unfiltered list.
        if (item.key() != "field" && item.key() != "limit" && item.key() != "offset") {
            throw ValueError("Unknown sizing category list controls");
        }
    }
    // A missing limit takes the default of 50; an empty optional can then only mean a value that
    // was given and refused.
    const auto limit = params.contains("limit") ? whole_or_text(params["limit"], 1, 100) : 50;
    if (!limit) throw ValueError("Category page size requires a bounded whole number");
    const auto offset = params.contains("offset") ? whole_or_text(params["offset"], 0, MAX_VERSION) : 0;
    if (!offset) throw ValueError("Category page offset requires a bounded whole number");
    const bool filtered = params.contains("field");
    if (filtered && !is_field(params["field"])) throw ValueError("Unknown sizing percentage field");
    const std::string where = std::string(" WHERE h.deleted=0") + (filtered ? " AND h.field=?1" : "");

    auto count = db_->prepare(std::string("SELECT COUNT(*) FROM ") + HEADS + where);
    if (filtered) count.bind(1, params["field"].get<std::string>());
    count.step();
    const int64_t total = count.column_int64(0);

    // Numbered parameters keep ?2 and ?3 in place when no field filter uses ?1. The id ends the
    // sort so that page boundaries stay fixed. With 120 matches, limit 50 and offset 100 return 20
    // rows while total stays 120.
    auto rows = db_->prepare(std::string("SELECT ") + COLUMNS + " FROM " + HEADS + where +
                             " ORDER BY h.field, h.name_key, h.id LIMIT ?2 OFFSET ?3");
    if (filtered) rows.bind(1, params["field"].get<std::string>());
    rows.bind(2, *limit).bind(3, *offset);
    json categories = json::array();
    while (rows.step()) categories.push_back(category_of(rows));
    return envelope({{"categories", std::move(categories)}, {"total", total}, {"limit", *limit}, {"offset", *offset}});
}

json SizingCategories::revision(const json& params) {
    if (!exact_members(params, {"id", "version"})) throw ValueError("Choose exact sizing category id and revision");
    if (!is_id(params["id"])) throw ValueError("Choose an exact sizing category ID");
    const auto version = whole_or_text(params["version"], 1, MAX_VERSION);
    if (!version) throw ValueError("Category revision requires a bounded whole number");
    const std::string id = params["id"].get<std::string>();
    json category = revision_of(*db_, id, *version);
    // Deleted revisions are served like others; only a missing one conflicts, with the head
    // attached, or null when the id is unknown.
    if (category.is_null()) throw SizingCategoryConflict("Sizing category revision is unavailable.", head_of(*db_, id));
    return envelope({{"category", std::move(category)}});
}

json SizingCategories::expand(const json& data) {
    if (!exact_members(data, {"id", "version", "expected_record_hash"})) {
        throw ValueError("Expand requires exact category id,revision and hash");
    }
    if (!is_id(data["id"])) throw ValueError("Choose an exact sizing category ID");
    const auto version = bounded_whole(data["version"], 1, MAX_VERSION);
    if (!version) throw ValueError("Category revision requires a bounded whole number");
    const json& hash = data["expected_record_hash"];
    if (!hash.is_string() || !is_hex(hash.get_ref<const std::string&>(), 64)) {
        throw ValueError("Choose the exact sizing category revision hash");
    }
    // Opens its own snapshot because it is reached through dispatch_write, which does not provide
    // one. The revision and the head reported on conflict are both read inside it.
    return hud_manifest::configuration_snapshot(*db_, [&] {
        const std::string id = data["id"].get<std::string>();
        json category = revision_of(*db_, id, *version);
        // The deleted flag tested is that of the named revision, not of the head, so an earlier
        // live revision still expands after a later delete.
        if (category.is_null() || category["deleted"] == true || category["record_hash"] != hash) {
            throw SizingCategoryConflict(
                "The selected sizing revision could not be verified. Your statistic draft is preserved.",
                head_of(*db_, id));
        }
        // Must be built before the next line moves category away.
        json terms = predicate(category);
        return envelope({{"category", std::move(category)}, {"predicate", std::move(terms)}});
    });
}

json SizingCategories::dispatch_write(std::string_view path, const json& data) {
    ready();
    if (!data.is_object()) throw ValueError("Sizing category write must be an object");
    if (path == EXPAND_PATH) return expand(data);
    if (path == LIST_PATH) return write(data, false);
    if (path == DELETE_PATH) return write(data, true);
    throw ValueError("Unknown sizing category write route");
}

// Checks the shape of the request before touching the database, then decides against the stored
// state inside a transaction. Deletes and saves share the second half and differ in where the
// values come from.
json SizingCategories::write(const json& data, bool removal) {
    std::optional<Payload> clean;
    int64_t expected = 0;
    std::string id;
    if (removal) {
        if (!exact_members(data, {"id", "expected_version"})) {
            throw ValueError("Delete requires exact category id and expected revision");
        }
        if (!is_id(data["id"])) throw ValueError("Choose an exact sizing category ID");
        const auto version = bounded_whole(data["expected_version"], 1, MAX_VERSION);
        if (!version) throw ValueError("Expected category revision requires a bounded whole number");
        expected = *version;
        id = data["id"].get<std::string>();
    } else {
        if (!exact_members(data, {"name", "unit", "field", "lower_bps", "upper_bps", "schema_version", "expected_version"},
                           {"id"})) {
            throw ValueError("Save requires the complete versioned sizing category");
        }
        // Equal low and high bounds accept exactly one version number.
        if (!bounded_whole(data["schema_version"], SCHEMA_VERSION, SCHEMA_VERSION)) {
            throw ValueError("Unsupported sizing category format");
        }
        json fields = data;
        // payload demands exactly its five members, so the versioning keys have to go first.
        for (const char* key : {"schema_version", "expected_version", "id"}) fields.erase(key);
        clean = payload(fields);
        // Zero is allowed here, unlike for a delete, and means that no revision exists yet.
        const auto version = bounded_whole(data["expected_version"], 0, MAX_VERSION);
        if (!version) throw ValueError("Expected category revision requires a bounded whole number");
        expected = *version;
        if (data.contains("id")) {
            if (!is_id(data["id"])) throw ValueError("Choose an exact sizing category ID");
            id = data["id"].get<std::string>();
        } else {
            // Without an id the request can only create, so a nonzero expected version is refused.
            // An id that is given but not yet stored may also be created with expected version 0.
            if (expected != 0) throw ValueError("Category ID is required for an update");
            id = "size_" + core::random_hex(32);
        }
    }

    core::Connection& db = *db_;
    // A transaction the caller already opened is joined, and committing or rolling it back stays
    // with the caller.
    const bool began = !db.in_transaction();
    try {
        // Takes the write lock at once, so no other connection can write between reading the head
        // and inserting the next version.
        if (began) db.exec("BEGIN IMMEDIATE");
        json written;
        {
            core::Savepoint savepoint(db, "sizing_category_");
            // Storage may have changed between the check in dispatch_write and the lock, so it is
            // checked again under the lock.
            ready();
            const json head = head_of(db, id);
            // With the head at version 3, expected 3 goes on to write 4, while 2 or 0 conflicts. A
            // deleted head matches nothing, so deletion is final for an id. Past this point a
            // removal has a non-null head, since its expected version is at least 1.
            if ((head.is_null() && expected != 0) ||
                (!head.is_null() && (head["version"] != expected || head["deleted"] == true))) {
                throw SizingCategoryConflict(CHANGED, head);
            }
            // The next version would exceed the range that category_of accepts on reading.
            if (expected == MAX_VERSION) {
                throw SizingCategoryConflict("Sizing category revision limit reached; preserve this record.", head);
            }
            if (!revision_budget::admits(db, LIBRARY, id, removal, MAX_REVISIONS)) {
                throw SizingCategoryConflict("Sizing library revision limit reached; preserve the database.", head);
            }
            if (removal) {
                // A deletion row repeats the head's values, so it passes the same checks on
                // reading and still shows what was deleted.
                clean = Payload{head["name"].get<std::string>(), head["field"].get<std::string>(),
                                head["lower_bps"].get<int64_t>(),
                                head["upper_bps"].is_null() ? std::nullopt
                                                            : std::optional<int64_t>(head["upper_bps"].get<int64_t>())};
            }
            const std::string key = fold(clean->name);
            if (!removal) {
                // Names are unique per field among live heads. Excluding the own id lets a
                // category keep its name or change only its case, and a deleted category frees its
                // name.
                auto taken = db.prepare(std::string("SELECT 1 FROM ") + HEADS +
                                        " WHERE h.deleted=0 AND h.field=?1 AND h.name_key=?2 AND h.id<>?3 LIMIT 1");
                taken.bind(1, clean->field).bind(2, key).bind(3, id);
                if (taken.step()) {
                    throw SizingCategoryConflict("This name is already used for that sizing field. Choose another name.",
                                                 head);
                }
                // Only a new id adds to the active count, so updates still work when the library
                // is full.
                if (head.is_null()) {
                    const auto active = db.query_int64(std::string("SELECT COUNT(*) FROM ") + HEADS + " WHERE h.deleted=0");
                    if (active.value_or(0) >= MAX_ACTIVE) {
                        throw SizingCategoryConflict(
                            "The library already has 200 active sizing categories. Remove an unused category first.");
                    }
                }
            }
            const std::string now = core::now();
            auto insert = db.prepare(
                "INSERT INTO sizing_category_revisions(id, version, name, name_key, field, unit, lower_bps, upper_bps,"
                " deleted, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
            // The creation time is carried over from the head, so revisions of one id share it,
            // while updated_at marks the single revision.
            insert.bind(1, id)
                .bind(2, expected + 1)
                .bind(3, clean->name)
                .bind(4, key)
                .bind(5, clean->field)
                .bind(6, UNIT)
                .bind(7, clean->lower)
                .bind(8, clean->upper)
                .bind(9, removal ? 1 : 0)
                .bind(10, head.is_null() ? now : head["created_at"].get<std::string>())
                .bind(11, now);
            insert.run();
            // Reads the row back through category_of, which adds the hash; a row it refuses throws
            // before the release and commit.
            written = revision_of(db, id, expected + 1);
            savepoint.release();
        }
        if (began) db.exec("COMMIT");
        return envelope({{"category", std::move(written)}});
    } catch (const core::SqliteError& error) {
        // Only a transaction begun here is ended here. SQLite may already have rolled it back
        // after some errors, and a second ROLLBACK would itself fail, hence the in_transaction
        // test.
        if (began && db.in_transaction()) db.exec("ROLLBACK");
        if (error.is_busy()) throw SizingCategoryConflict(BUSY);
        throw;
    } catch (...) {
        // Conflicts and validation errors raised inside the transaction end up here, so a refused
        // write does not leave it open.
        if (began && db.in_transaction()) db.exec("ROLLBACK");
        throw;
    }
}

}  // namespace qm::sizing_categories

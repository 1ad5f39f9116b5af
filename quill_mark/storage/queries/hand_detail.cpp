/*
 * Reads stored hands back as JSON and saves the note and tags attached to them. The detail read
 * gathers the hand row, its note, stakes and further evidence under one savepoint, then fixes the
 * member order as its last step. Saving goes through a validated request and one conditional
 * upsert, which examines the stored state only when nothing was written. The listing functions
 * work apart from that path: one loads filtered records, the other reduces such a record to a
 * compact row.
 */
#include "quill_mark/storage/queries/hand_detail.hpp"

#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/storage/import/ante_evidence.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/hands/metadata_text.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace qm::hand_detail {

namespace {

using core::ValueError;
using nlohmann::json;

// The limit is in code points, so multibyte text is not penalised. A non-string fails, and so does
// text whose length cannot be determined because its UTF-8 is malformed.
bool within(const json& value, size_t limit) {
    if (!value.is_string()) return false;
    const auto length = metadata_text::code_points(value.get_ref<const std::string&>());
    return length && *length <= limit;
}

// Uppercase digits are refused because the digest is later compared as plain text with the stored
// one, where a difference in case would look like a changed hand.
bool lower_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A null column and JSON that is not an array both give an empty array, so callers can rely on the
// shape of the result.
json tags_of(const std::optional<std::string>& text) {
    if (!text) return json::array();
    json tags = core::parse_strict_json(*text);
    return tags.is_array() ? tags : json::array();
}

// The recorded stakes of the detail; any failure but a report read error or
// a cancellation degrades to null with its reason.
void add_stakes(core::Connection& db, int64_t row_id, json& detail, const std::function<void()>& check) {
    try {
        detail["recorded_stakes"] = recorded_stakes::read_stakes(db, row_id, check).to_json();
        return;
    } catch (const core::ReportReadError&) {
        throw;
    } catch (const core::SqliteError& error) {
        // An interrupt is a cancellation of the whole read and must propagate; other SQLite errors
        // become a message beside null stakes, and the rest of the hand is still returned.
        if (error.is_interrupt()) throw;
        detail["recorded_stakes_error"] = error.what();
    } catch (const std::runtime_error& error) {
        detail["recorded_stakes_error"] = error.what();
    }
    detail["recorded_stakes"] = nullptr;
    // A closed store or a cancelled read must not pass as unreadable stakes.
    if (check) check();
}

// The detail, and the records in it, with their members in documented order.
nlohmann::ordered_json in_detail_order(const json& detail) {
    // The plain json type keeps object keys sorted, so the order has to be imposed on an ordered
    // copy after all members are present. The nested records need their own pass, since ordering
    // the outer object does not reorder what is inside it.
    nlohmann::ordered_json out =
        core::in_order(detail, {"id", "digest", "hand", "validation", "raw_text", "status", "note", "tags",
                                "note_version", "note_updated_at", "recorded_stakes", "recorded_stakes_error",
                                "ante_evidence", "history_knowledge_version", "history_knowledge"});
    // A record absent from the detail is skipped, so reordering never adds an empty member.
    const auto reorder = [&](const char* key, std::initializer_list<std::string_view> order) {
        if (const auto found = detail.find(key); found != detail.end()) out[key] = core::in_order(*found, order);
    };
    reorder("recorded_stakes", {"schema_version", "betting", "currency", "unit_scale", "small_blind", "big_blind",
                                "small_bet", "big_bet", "ante_amount", "ante_mode", "basis", "issue"});
    reorder("ante_evidence", {"schema_version", "state", "ante_amount", "ante_mode", "basis", "contributor_count",
                              "ante_total", "forced_post_total", "nominal_blind_total", "ante_event_indices", "issue"});
    reorder("history_knowledge", {"schema_version", "status", "basis", "observations", "errors"});
    return out;
}

}  // namespace

// The savepoint keeps the several SELECTs on one view of the database, so the note, stakes and
// knowledge belong to the same state of the hand as the first row.
nlohmann::ordered_json hand(core::Connection& db, int64_t row_id, const std::function<void()>& check) {
    return core::with_savepoint(db, "hand_report_", [&]() -> nlohmann::ordered_json {
        auto row = db.prepare(
            "SELECT h.digest, h.canonical, h.validation, h.raw_text, h.status, n.note, n.tags, n.version, "
            "n.updated_at FROM hands h LEFT JOIN notes n ON n.hand_row_id=h.id WHERE h.id=?1");
        row.bind(1, row_id);
        if (!row.step()) return nullptr;
        // The LEFT JOIN yields nulls when the hand has no note, and the version column stands for
        // the presence of the row. Without a note the detail reports version 0, which a later save
        // can send back as its expected version to mean that no note exists yet.
        const bool has_note = !row.column_is_null(7);
        json detail = {{"id", row_id},
                       {"digest", row.column_text(0)},
                       {"hand", core::parse_strict_json(row.column_text(1))},
                       {"validation", validation_storage::loads(row.column_value(2))},
                       {"raw_text", row.column_text(3)},
                       {"status", row.column_text(4)},
                       {"note", has_note ? row.column_text(5) : std::string()},
                       {"tags", has_note ? tags_of(row.column_optional_text(6)) : json::array()},
                       {"note_version", has_note ? row.column_int64(7) : 0},
                       {"note_updated_at", has_note ? json(row.column_text(8)) : json(nullptr)}};
        // The column values have been copied into the detail by now, so the statement is finished
        // before the other readers use the connection.
        row.reset();
        add_stakes(db, row_id, detail, check);
        detail = ante_evidence::decorate_detail(std::move(detail));
        return in_detail_order(history_knowledge_store::decorate_detail(db, row_id, std::move(detail), check));
    });
}

// Sizes and types are checked before anything is converted, so the string conversions below cannot
// meet a wrong type. One oversized or non-string tag refuses the whole request, as does a
// thirty-first tag.
NoteRequest note_request(const nlohmann::json& note, const nlohmann::json& tags, const nlohmann::json& version,
                         const nlohmann::json& expected_hand_digest) {
    bool bounded = within(note, MAX_NOTE_LENGTH) && tags.is_array() && tags.size() <= MAX_TAGS;
    for (size_t i = 0; bounded && i < tags.size(); ++i) bounded = within(tags[i], MAX_TAG_LENGTH);
    if (!bounded) throw ValueError("Note or tags too large");
    NoteRequest request;
    request.note = note.get<std::string>();
    for (const auto& tag : tags) request.tags.push_back(tag.get<std::string>());
    if (!version.is_null()) {
        // Large unsigned values are compared before conversion to a signed integer, which could
        // wrap: 18446744073709551615 would become -1. Fractional numbers such as 1.0 are refused
        // as well, because they are not stored as integers.
        const bool integer = version.is_number_integer() && !version.is_boolean() &&
                             !(version.is_number_unsigned() && version.get<uint64_t>() > MAX_NOTE_VERSION);
        if (!integer || version.get<int64_t>() < 0 || version.get<int64_t>() > MAX_NOTE_VERSION) {
            throw ValueError("Hand note version must be a nonnegative safe integer");
        }
        request.version = version.get<int64_t>();
    }
    if (!expected_hand_digest.is_null()) {
        if (!expected_hand_digest.is_string() || !lower_hex_digest(expected_hand_digest.get<std::string>())) {
            throw ValueError("Expected hand digest must be a lowercase SHA-256 digest");
        }
        request.expected_hand_digest = expected_hand_digest.get<std::string>();
    }
    return request;
}

// An absent version sets the any-version flag, which bypasses the version tests; the 0 in
// `expected` is then only a filler. An explicit 0 instead demands that no note exists. For
// example, with version 3 stored, expecting 3 writes version 4, while expecting 2 or 0 writes
// nothing. With no note stored, expecting 0 inserts version 1 and expecting 3 writes nothing.
nlohmann::json save_note(core::Connection& db, int64_t row_id, const NoteRequest& request, const std::string& stamp) {
    const int64_t expected = request.version.value_or(0);
    const bool any_version = !request.version.has_value();
    return core::with_savepoint(db, "hand_note_", [&] {
        // One conditional upsert: a new row only for an existing hand (with
        // the expected digest) when no particular version is required or the
        // stored one is the expected one; an update only of the expected
        // version and below the version ceiling.
        auto upsert = db.prepare(
            "INSERT INTO notes(hand_row_id, note, tags, updated_at, version) SELECT ?1, ?2, ?3, ?4, 1 "
            "WHERE EXISTS (SELECT 1 FROM hands WHERE id=?1 AND (?5 IS NULL OR digest=?5)) "
            "AND (?6 OR ?7=0 OR EXISTS (SELECT 1 FROM notes WHERE hand_row_id=?1 AND version=?7)) "
            "ON CONFLICT(hand_row_id) DO UPDATE SET note=excluded.note, tags=excluded.tags, "
            "updated_at=excluded.updated_at, version=notes.version+1 "
            "WHERE (?6 OR notes.version=?7) AND notes.version<?8");
        // Tags are stored as one canonical JSON array, the form that `tags_of` parses when the
        // note is read back.
        json tags = json::array();
        for (const auto& tag : request.tags) tags.push_back(tag);
        upsert.bind(1, row_id)
            .bind(2, request.note)
            .bind(3, core::canonical_json(tags))
            .bind(4, stamp)
            .bind(5, request.expected_hand_digest)
            .bind(6, int64_t{any_version ? 1 : 0})
            .bind(7, expected)
            .bind(8, MAX_NOTE_VERSION);
        upsert.run();
        // The change count belongs to the latest write on the connection, so it has to be read
        // before another one runs. Zero means a condition of the upsert failed, and the query
        // below finds out which. The order matters: a missing hand comes first, then a changed
        // digest, and only then the state of the note.
        if (db.changes() == 0) {
            auto state = db.prepare(
                "SELECT h.digest, (SELECT version FROM notes WHERE hand_row_id=h.id) FROM hands h WHERE h.id=?1");
            state.bind(1, row_id);
            if (!state.step()) throw ValueError("Hand not found");
            if (request.expected_hand_digest && state.column_text(0) != *request.expected_hand_digest) {
                throw HandNoteConflict(
                    "This hand source changed since it was loaded. Reload the hand before changing its note or tags.");
            }
            // The ceiling is reported only if the version would otherwise have been accepted. A
            // caller expecting an older version gets the conflict instead, since reloading is what
            // it needs first. A hand without a note gives no version here and cannot equal the
            // limit.
            if (state.column_optional_int64(1) == MAX_NOTE_VERSION && (any_version || expected == MAX_NOTE_VERSION)) {
                throw ValueError("This hand note reached its safe version limit and cannot be saved again");
            }
            throw HandNoteConflict(
                "This hand note changed since it was loaded. Reload the saved note before saving your draft.");
        }
        // A row must exist at this point because the upsert changed one. Reading it back returns
        // the version the database assigned, which the request does not know when it accepts any
        // version.
        auto saved = db.prepare("SELECT note, tags, version, updated_at FROM notes WHERE hand_row_id=?1");
        saved.bind(1, row_id);
        saved.step();
        return json{{"saved", true},
                    {"id", row_id},
                    {"note", saved.column_text(0)},
                    {"tags", tags_of(saved.column_optional_text(1))},
                    {"note_version", saved.column_int64(2)},
                    {"note_updated_at", saved.column_text(3)}};
    });
}

// The variant, status, family and ruleset filters run in SQL. The player filter cannot, because
// the roster is inside the canonical JSON, so it is applied after parsing and non-matching hands
// still cost a full decode.
nlohmann::json all_records(core::Connection& db, const std::string& variant, const std::string& player,
                           const std::string& status, const std::string& family, const std::string& ruleset_id) {
    std::string sql = "SELECT * FROM hands WHERE 1=1";
    std::vector<std::string> values;
    // Only these fixed column names are joined into the SQL text; the caller's values are bound.
    // Values are collected in the order of their placeholders, so skipping an empty filter keeps
    // both lists aligned.
    for (auto [column, value] : {std::pair{"variant", &variant}, {"status", &status}, {"family", &family},
                                 {"ruleset_id", &ruleset_id}}) {
        if (value->empty()) continue;
        sql += std::string(" AND ") + column + "=?";
        values.push_back(*value);
    }
    // The id breaks ties between equal timestamps, which keeps the order of the result stable.
    auto rows = db.prepare(sql + " ORDER BY timestamp, id");
    for (size_t i = 0; i < values.size(); ++i) rows.bind(static_cast<int>(i) + 1, values[i]);
    json out = json::array();
    while (rows.step()) {
        json record = json::object();
        for (int i = 0; i < rows.column_count(); ++i) {
            const std::string name = rows.column_name(i);
            if (name == "canonical") {
                record["hand"] = core::parse_strict_json(rows.column_text(i));
            } else if (name == "validation") {
                record["validation"] = validation_storage::decode_text(rows.column_value(i));
            } else {
                record[name] = queries::detail::column_json(rows, i);
            }
        }
        if (!player.empty()) {
            // A hand that is not an object, or whose roster is not an array, counts as having no
            // players and is dropped when a player is asked for.
            const json& players = record["hand"].is_object() ? record["hand"].value("players", json()) : json();
            bool seated = false;
            for (const auto& entry : players.is_array() ? players : json::array()) {
                seated = seated || (entry.is_object() && entry.value("name", json()) == player);
            }
            if (!seated) continue;
        }
        out.push_back(std::move(record));
    }
    return out;
}

// Expects an object shaped like the output of `all_records`. Missing plain members become null,
// but a variant that is present must be a string, because its typed lookup throws on another type.
nlohmann::json hand_row(const nlohmann::json& record, const std::string& player) {
    json row = json::object();
    for (const char* key : {"id", "hand_id", "room", "family", "variant", "ruleset_id", "timestamp", "table_name",
                            "hero", "status", "currency", "unit_scale"}) {
        row[key] = record.value(key, json());
    }
    const std::string variant = record.value("variant", std::string());
    const json& ruleset = record.value("ruleset_id", json());
    row["variant_name"] = variants::variant_name(
        variant, ruleset.is_string() ? std::optional<std::string_view>(ruleset.get_ref<const std::string&>())
                                     : std::nullopt);
    const json hand = record.value("hand", json::object());
    const json name = player.empty() ? record.value("hero", json()) : json(player);
    // The net stays null for a hand that is not complete, and also when the money calculation
    // gives no result, so null must not be read as zero.
    std::optional<int64_t> net;
    if (record.value("status", json()) == "complete") net = facts::money_net(hand, name);
    row["net"] = net ? json(*net) : json(nullptr);
    const json players = hand.is_object() ? hand.value("players", json()) : json();
    const json events = hand.is_object() ? hand.value("events", json()) : json();
    // A roster or event list that is missing or not an array counts as 0 rather than failing the
    // row.
    row["player_count"] = players.is_array() ? players.size() : 0;
    row["event_count"] = events.is_array() ? events.size() : 0;
    return row;
}

}  // namespace qm::hand_detail

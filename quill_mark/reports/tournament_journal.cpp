/*
 * Normalizes manually kept tournament records, derives their finances and stores both with a full
 * revision history. A save writes canonical JSON of the record and of its finances to the current
 * row, and the same texts to a new revision under the next version number. Reading trusts neither
 * text: `audit_row` parses the record, normalizes it and recomputes the finances, then demands the
 * same bytes. `audit_journal` applies this to the whole history and ties each current row to its
 * latest revision. The output of `normalize_record` and `finances_of_normalized` is therefore part
 * of the stored format, and changing it makes existing rows fail.
 */
#include "quill_mark/reports/tournament_journal.hpp"

#include <array>
#include <map>
#include <utility>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::tournament_journal {

using core::ValueError;
using nlohmann::json;

namespace {

// `normalize_record` compares the record's size with this list, so a new member becomes mandatory
// at once, and stored records without it are refused.
constexpr std::array<const char*, 16> MEMBERS = {
    "schema_version", "room",     "tournament_id",   "player",           "name",     "notes",
    "started_at",     "finished_at", "finish_position", "entrants",       "status",   "costs_complete",
    "returns_complete", "archived", "costs",          "returns"};
constexpr std::array<const char*, 6> COST_KINDS = {"entry", "fee", "reentry", "rebuy", "addon", "other"};
constexpr std::array<const char*, 4> RETURN_KINDS = {"prize", "bounty", "refund", "other"};
// `finances_of_normalized` treats the last two as settled; the first two leave the net result
// open.
constexpr std::array<const char*, 4> STATUSES = {"unknown", "in_progress", "finished", "cancelled"};


// A value that is not a string is simply no match, so callers need no type check of their own.
template <size_t N>
bool one_of(const json& value, const std::array<const char*, N>& choices) {
    if (!value.is_string()) return false;
    for (const char* choice : choices)
        if (value == choice) return true;
    return false;
}

// Code points of valid UTF-8 text, or nullopt.
std::optional<size_t> characters(const std::string& text) {
    if (!core::is_utf8(text)) return std::nullopt;
    size_t count = 0;
    // Continuation bytes have the form 10xxxxxx and are not counted: "é" is 0xC3 0xA9 and adds
    // one. This holds only for valid UTF-8, hence the test before it.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Tells whether a line break, or a tab, starts at byte `pos`. The multi-byte forms are matched
// from their lead byte, with the length tested before each look ahead.
bool line_break_at(const std::string& text, size_t pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return true;
    // U+0085, U+2028, U+2029.
    if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85) return true;
    return c == 0xE2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
           (static_cast<unsigned char>(text[pos + 2]) == 0xA8 || static_cast<unsigned char>(text[pos + 2]) == 0xA9);
}

// An empty string is blank too, which is how `identity_text` refuses it.
bool blank(const std::string& text) {
    for (unsigned char c : text)
        if (!(c == ' ' || (c >= 0x09 && c <= 0x0D))) return false;
    return true;
}

std::string invalid(std::string_view field) { return std::string(field) + " is invalid or too long"; }

// Accepts JSON integers from `minimum` to SAFE_MAX and refuses 3.0. Unsigned values are compared
// before the conversion, so a huge one cannot turn negative. `out` may be overwritten even when
// the answer is false.
bool exact_integer(const json& value, int64_t minimum, int64_t& out) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(SAFE_MAX)) return false;
        out = static_cast<int64_t>(value.get<uint64_t>());
    } else {
        out = value.get<int64_t>();
    }
    return out >= minimum && out <= SAFE_MAX;
}

std::string integer_message(std::string_view field) { return std::string(field) + " must be an exact bounded integer"; }

// Null passes only when `nullable` is set, and it stays null: an unknown amount is kept apart from
// 0.
json bounded_integer(const json& value, std::string_view field, int64_t minimum, bool nullable) {
    if (nullable && value.is_null()) return nullptr;
    int64_t out = 0;
    if (!exact_integer(value, minimum, out)) throw ValueError(integer_message(field));
    return out;
}

json utc_or_null(const json& value, std::string_view field) {
    if (value.is_null()) return nullptr;
    const auto normalized = normalize_utc(value);
    if (!normalized) throw ValueError(std::string(field) + " must be UTC or null");
    return *normalized;
}

// Checks one list of legs and rebuilds it in the given order. `complete` is the record's own flag
// for this list, and it forbids unknown amounts. One bad leg refuses the whole record.
json normalize_legs(const json& legs, const char* list, bool complete) {
    const std::string name = list;
    if (!legs.is_array() || legs.size() > MAX_LEGS) throw ValueError("Use at most 100 " + name + " legs");
    const bool costs = name == "costs";
    json out = json::array();
    for (const json& leg : legs) {
        // Exactly five members, all named here, so a misspelled or extra field is refused instead
        // of being lost in the rebuilt leg.
        const bool shape = leg.is_object() && leg.size() == 5 && leg.contains("kind") && leg.contains("note") &&
                           leg.contains("amount") && leg.contains("currency") && leg.contains("unit_scale");
        if (!shape || !(costs ? one_of(leg["kind"], COST_KINDS) : one_of(leg["kind"], RETURN_KINDS))) {
            throw ValueError("Invalid " + name + " leg");
        }
        const json amount = bounded_integer(leg["amount"], "amount", 0, true);
        const json& currency = leg["currency"];
        // The length is tested first because `text[0]` below needs a non-empty string. Codes are
        // never converted: "EUR" passes, while "eur" and "1EUR" are refused. The four reserved
        // words have the form of a code and so need their own test.
        bool code = currency.is_string() && !currency.get_ref<const std::string&>().empty() &&
                    currency.get_ref<const std::string&>().size() <= 12;
        if (code) {
            const auto& text = currency.get_ref<const std::string&>();
            code = text[0] >= 'A' && text[0] <= 'Z';
            for (char c : text) code = code && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
            code = code && text != "CHIPS" && text != "PLAY" && text != "UNKNOWN" && text != "MIXED";
        }
        if (!code) throw ValueError("Cash journal requires an explicit uppercase currency code");
        if (complete && amount.is_null()) throw ValueError("Complete " + name + " cannot contain an unknown amount");
        // A scale is required and is at least 1, even when the amount is unknown, because it is
        // half of the key the finances are grouped by.
        const json scale = bounded_integer(leg["unit_scale"], "unit_scale", 1, false);
        out.push_back({{"kind", leg["kind"]},
                       {"note", free_text(leg["note"], "leg note", 200)},
                       {"amount", amount},
                       {"currency", currency},
                       {"unit_scale", scale}});
    }
    return out;
}

// A sum kept at or below the safe ceiling.
void add_bounded(int64_t& total, int64_t amount, const char* member) {
    // Written as a subtraction so that the test cannot overflow. It relies on both numbers lying
    // between 0 and SAFE_MAX, which `bounded_integer` ensures for the amounts.
    if (amount > SAFE_MAX - total) throw ValueError(integer_message(member));
    total += amount;
}

// Keeps the storage type of the column, so that a stored text "1" does not compare equal to the
// integer 1 in the audit.
json column_json(core::Statement& row, int index) {
    switch (row.column_type(index)) {
        case core::ColumnType::Null: return nullptr;
        case core::ColumnType::Integer: return row.column_int64(index);
        case core::ColumnType::Float: return row.column_double(index);
        case core::ColumnType::Text: return row.column_text(index);
        case core::ColumnType::Blob: return json::array();  // never equal to stored text
    }
    return nullptr;
}

// Reads eight adjacent columns, from `first` on, in the order of ROW_COLUMNS. The identity is
// taken as text, while the other five keep their stored type so that `audit_row` can refuse a
// wrong one.
StoredRow stored_row(core::Statement& row, int first) {
    StoredRow out;
    out.room = row.column_text(first);
    out.tournament_id = row.column_text(first + 1);
    out.player = row.column_text(first + 2);
    out.version = column_json(row, first + 3);
    out.record_text = column_json(row, first + 4);
    out.projection_text = column_json(row, first + 5);
    out.source = column_json(row, first + 6);
    out.updated_at = column_json(row, first + 7);
    return out;
}

// The order is shared with `stored_row`. Queries that append the copied columns pass 8 to
// `check_copied`, so adding a column here moves that offset.
constexpr const char* ROW_COLUMNS = "room, tournament_id, player, version, record, financial_projection, source, updated_at";

// The current row's own columns against its audited record.
void check_copied(core::Statement& row, int first, const AuditedRow& audited) {
    const json& record = audited.record;
    // The table repeats these six values outside the JSON. They are compared with the audited
    // record, because an edit of a column alone would leave the stored texts intact. Booleans are
    // stored as 1 or 0.
    const bool same = column_json(row, first) == record["name"] && column_json(row, first + 1) == record["status"] &&
                      column_json(row, first + 2) == json(record["archived"].get<bool>() ? 1 : 0) &&
                      column_json(row, first + 3) == record["started_at"] &&
                      column_json(row, first + 4) == record["finished_at"] &&
                      column_json(row, first + 5) == json(audited.finances["complete"].get<bool>() ? 1 : 0);
    if (!same) throw ValueError("Tournament current record does not match its latest revision");
}

}  // namespace

// Gives a UTC time one spelling, or nullopt for whatever is no string, does not parse, lacks an
// offset or has one other than zero. A local time is refused, not converted.
std::optional<std::string> normalize_utc(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // The lower bound guarantees that index 10, the separator after a ten-character date, exists.
    if (text.size() > 64 || text.size() < 11 || (text[10] != 'T' && text[10] != ' ')) return std::nullopt;
    const auto parsed = core::parse_iso_datetime(text);
    if (!parsed || !parsed->offset || parsed->offset->count() != 0) return std::nullopt;
    std::string out = core::format_utc(parsed->instant());
    // "+00:00" becomes the journal's "Z".
    out.replace(out.size() - 6, 6, "Z");
    return out;
}

// Returns the text unchanged, as an identity is matched exactly in the SQL: surrounding spaces are
// kept and remain significant.
std::string identity_text(const json& value, std::string_view field) {
    if (!value.is_string()) throw ValueError(invalid(field));
    const auto& text = value.get_ref<const std::string&>();
    const auto count = characters(text);
    if (!count) throw ValueError(std::string(field) + " must be UTF8");
    if (*count > 160 || blank(text)) throw ValueError(invalid(field));
    for (size_t i = 0; i < text.size(); ++i) {
        // Tested before the general control check, so a tab or newline gets the single-line
        // message, while other control characters get the general one.
        if (line_break_at(text, i)) throw ValueError(std::string(field) + " must be a single exact identity");
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) throw ValueError(invalid(field));
    }
    return text;
}

// Unlike an identity, this text may be empty and may hold tabs and newlines. A carriage return is
// refused, so text with Windows line endings does not pass.
std::string free_text(const json& value, std::string_view field, size_t limit) {
    if (!value.is_string()) throw ValueError(invalid(field));
    const auto& text = value.get_ref<const std::string&>();
    const auto count = characters(text);
    if (!count) throw ValueError(std::string(field) + " must be UTF8");
    if (*count > limit) throw ValueError(invalid(field));
    for (unsigned char c : text)
        if ((c < 32 && c != '\t' && c != '\n') || c == 127) throw ValueError(invalid(field));
    return text;
}

// Builds a fresh record from validated members and throws at the first fault. `audit_row` compares
// stored text with the result, so a normalized record has to come out unchanged when it is
// normalized again.
json normalize_record(const json& record) {
    // Equal size plus all names present means no unknown member. The next test looks into the
    // record only if this holds, because a const JSON object must not be indexed with a missing
    // key.
    bool shape = record.is_object() && record.size() == MEMBERS.size();
    for (const char* member : MEMBERS) shape = shape && record.contains(member);
    int64_t schema = 0;
    if (!shape || !exact_integer(record["schema_version"], 1, schema) || schema != 1) {
        throw ValueError("Choose the complete supported tournament record");
    }
    json out = json::object();
    out["schema_version"] = 1;
    for (const char* field : {"room", "tournament_id", "player"}) out[field] = identity_text(record[field], field);
    out["name"] = free_text(record["name"], "name", 160);
    out["notes"] = free_text(record["notes"], "notes", 10000);
    out["started_at"] = utc_or_null(record["started_at"], "started_at");
    out["finished_at"] = utc_or_null(record["finished_at"], "finished_at");
    // An order is demanded only when both times are known; equal times pass. The parsed values are
    // used unchecked because `normalize_utc` has just produced both texts.
    if (!out["started_at"].is_null() && !out["finished_at"].is_null()) {
        const auto started = core::parse_iso_datetime(out["started_at"].get<std::string>());
        const auto finished = core::parse_iso_datetime(out["finished_at"].get<std::string>());
        if (finished->instant() < started->instant()) throw ValueError("Finished time precedes started time");
    }
    out["finish_position"] = bounded_integer(record["finish_position"], "finish_position", 1, true);
    out["entrants"] = bounded_integer(record["entrants"], "entrants", 1, true);
    // Position 5 among 4 entrants is refused, but either number may stand alone while the other is
    // null.
    if (!out["finish_position"].is_null() && !out["entrants"].is_null() &&
        out["finish_position"].get<int64_t>() > out["entrants"].get<int64_t>()) {
        throw ValueError("Finish position exceeds entrants");
    }
    if (!one_of(record["status"], STATUSES)) throw ValueError("Unknown tournament status");
    out["status"] = record["status"];
    for (const char* flag : {"costs_complete", "returns_complete", "archived"}) {
        if (!record[flag].is_boolean()) throw ValueError(std::string(flag) + " must be boolean");
        out[flag] = record[flag];
    }
    // The legs come after the flags, since each list is checked against its own completeness flag
    // in `out`.
    out["costs"] = normalize_legs(record["costs"], "costs", out["costs_complete"].get<bool>());
    out["returns"] = normalize_legs(record["returns"], "returns", out["returns_complete"].get<bool>());
    return out;
}

// A starting record with all required members. Unknown times and counts are null, and both
// completeness flags are false, so its finances stay open.
json empty_record(const std::string& room, const std::string& tournament_id, const std::string& player) {
    return {{"schema_version", 1},     {"room", room},           {"tournament_id", tournament_id},
            {"player", player},        {"name", ""},             {"notes", ""},
            {"started_at", nullptr},   {"finished_at", nullptr}, {"finish_position", nullptr},
            {"entrants", nullptr},     {"status", "unknown"},    {"costs_complete", false},
            {"returns_complete", false}, {"archived", false},    {"costs", json::array()},
            {"returns", json::array()}};
}

// Returns `numerator` as a percentage of `denominator` with two decimals. The denominator must be
// positive; the caller passes known costs only after excluding zero. The product needs 128 bits:
// an amount near the safe ceiling times 10000 exceeds 64.
double roi_percent(int64_t numerator, int64_t denominator) {
    // Hundredths of a percent, rounded half to even on the exact quotient.
    const __int128 scaled = static_cast<__int128>(numerator) * 10000;
    // Division truncates towards zero, and the remainder decides the rounding. 1 over 3 gives
    // 3333, remainder 1, hence 33.33. 1 over 32 gives 312 with a remainder of exactly half, and
    // the even 312 stays: 3.12. 3 over 32 gives 937 and half, and the odd 937 rises to 938: 9.38.
    __int128 quotient = scaled / denominator;
    __int128 remainder = scaled % denominator;
    if (remainder < 0) remainder = -remainder;
    const __int128 twice = remainder * 2;
    // The step goes away from zero, so a loss rounds like a gain of the same size.
    if (twice > denominator || (twice == denominator && quotient % 2 != 0)) quotient += scaled < 0 ? -1 : 1;
    // An integer zero has no sign, so a loss too small to show, such as 1 on 1000000, keeps its
    // sign only through this return.
    if (quotient == 0 && scaled < 0) return -0.0;
    return static_cast<double>(quotient) / 100.0;
}

// Derives the totals and results from a record that `normalize_record` has already accepted; it
// checks nothing again except the running sums.
json finances_of_normalized(const json& record) {
    struct Group {
        int64_t costs_known = 0, returns_known = 0, costs_unknown = 0, returns_unknown = 0;
    };
    // Amounts are added only within one currency and one unit scale, so the same currency at two
    // scales makes two groups. The map's sorted keys make the group order independent of the order
    // of the legs.
    std::map<std::pair<std::string, int64_t>, Group> groups;
    for (const char* side : {"costs", "returns"}) {
        const bool cost = side[0] == 'c';
        for (const json& leg : record[side]) {
            Group& group = groups[{leg["currency"].get<std::string>(), leg["unit_scale"].get<int64_t>()}];
            if (leg["amount"].is_null()) {
                // Unknown amounts are counted instead of being added as 0, so a group shows how
                // much of its total is missing.
                ++(cost ? group.costs_unknown : group.returns_unknown);
            } else {
                add_bounded(cost ? group.costs_known : group.returns_known, leg["amount"].get<int64_t>(),
                            cost ? "costs_known" : "returns_known");
            }
        }
    }
    const std::string status = record["status"];
    const bool settled = status == "finished" || status == "cancelled";
    // Both flags must be set as well as a settled status. Normalization refuses a flagged list
    // with an unknown amount, so a complete record has exact totals, and only then is a net given.
    const bool complete = settled && record["costs_complete"].get<bool>() && record["returns_complete"].get<bool>();
    json money = json::array();
    for (const auto& [key, group] : groups) {
        money.push_back({{"currency", key.first},
                         {"unit_scale", key.second},
                         {"costs_known", group.costs_known},
                         {"returns_known", group.returns_known},
                         {"costs_unknown", group.costs_unknown},
                         {"returns_unknown", group.returns_unknown},
                         {"net", complete ? json(group.returns_known - group.costs_known) : json(nullptr)}});
    }
    // A record without legs has no group, so its overall net, currency and scale are null even
    // when it is complete. With several groups each has its own net, but no overall one is formed.
    const bool single = groups.size() == 1;
    json roi = nullptr;
    // Zero known costs would divide by zero, so a free entry with a prize has a net but no
    // percentage. With costs of 110 and returns of 250, the net is 140 and the percentage 127.27.
    if (complete && single && groups.begin()->second.costs_known != 0) {
        roi = roi_percent(money[0]["net"].get<int64_t>(), groups.begin()->second.costs_known);
    }
    return {{"schema_version", 1},
            {"settled", settled},
            {"complete", complete},
            {"mixed_units", groups.size() > 1},
            {"currency", single ? money[0]["currency"] : json(nullptr)},
            {"unit_scale", single ? money[0]["unit_scale"] : json(nullptr)},
            {"net", complete && single ? money[0]["net"] : json(nullptr)},
            {"roi_percent", roi},
            {"money_groups", money}};
}

json calculate_finances(const json& record) { return finances_of_normalized(normalize_record(record)); }

// Saves one version of a record and returns it with its finances. The arguments are validated and
// the finances derived before the database is read. The caller owns the transaction and has to
// commit it.
json save_outcome(core::Connection& db, const json& record, const json& expected_version, const json& updated_at,
                  const Check& check) {
    const json normalized = normalize_record(record);
    int64_t expected = 0;
    if (!exact_integer(expected_version, 0, expected)) throw ValueError(integer_message("version"));
    // Tested apart because null is allowed for the record's own times but not for the update time.
    if (updated_at.is_null()) throw ValueError("An update timestamp is required");
    const auto stamp = normalize_utc(updated_at);
    if (!stamp) throw ValueError("updated_at must be UTC or null");
    if (!db.in_transaction()) throw ValueError("Tournament save requires an owned transaction");
    const json finances = finances_of_normalized(normalized);
    layout::run_check(check);
    assert_schema(db);
    // These two texts go unchanged into both tables; the audit later compares them byte for byte
    // with a new serialization.
    const std::string record_text = core::canonical_json(normalized);
    const std::string finances_text = core::canonical_json(finances);
    const std::string room = normalized["room"], tournament = normalized["tournament_id"],
                      player = normalized["player"];

    // The current row and its revision are written between this point and the release, as one
    // without the other would fail the audit.
    core::Savepoint savepoint = core::Savepoint::named(db, "tournament_save");
    auto current = db.prepare(
        "SELECT version FROM tournament_outcomes WHERE room=?1 AND tournament_id=?2 AND player=?3");
    current.bind(1, room).bind(2, tournament).bind(3, player);
    // A missing row counts as version 0, so expecting 0 means creating, and expecting 0 for an
    // existing record is a conflict.
    const int64_t stored = current.step() ? current.column_int64(0) : 0;
    // Replacing the statement ends the read before the same table is written.
    current = core::Statement();
    if (stored != expected) {
        throw TournamentConflict("The tournament record changed. Review the latest version before saving.");
    }
    // Stops here so that the increment cannot produce a version that `exact_integer` would refuse
    // on the next read.
    if (expected >= SAFE_MAX) throw ValueError(integer_message("version"));
    const int64_t version = expected + 1;
    const int64_t archived = normalized["archived"].get<bool>() ? 1 : 0;
    const int64_t complete = finances["complete"].get<bool>() ? 1 : 0;
    const json started = normalized["started_at"], finished = normalized["finished_at"];
    // An unknown time becomes SQL NULL, which `column_json` reads back as JSON null for the
    // comparison in `check_copied`.
    auto optional_text = [](const json& value) {
        return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
    };
    // One upsert: a new identity inserts its current row, an existing one is
    // updated only while it still holds the expected version.
    auto write = db.prepare(
        "INSERT INTO tournament_outcomes(room, tournament_id, player, version, name, status, archived, started_at, "
        "finished_at, financial_complete, record, financial_projection, source, updated_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'manual', ?13) ON CONFLICT(room, tournament_id, player) DO UPDATE SET "
        "version=excluded.version, name=excluded.name, status=excluded.status, archived=excluded.archived, "
        "started_at=excluded.started_at, finished_at=excluded.finished_at, "
        "financial_complete=excluded.financial_complete, record=excluded.record, "
        "financial_projection=excluded.financial_projection, source=excluded.source, updated_at=excluded.updated_at "
        "WHERE tournament_outcomes.version=?14");
    // Version, texts and copied columns are bound once and reach both the insert and the update
    // through `excluded`. Only ?14 carries the old version, which is tested solely when the
    // identity already exists.
    write.bind(1, room).bind(2, tournament).bind(3, player).bind(4, version);
    write.bind(5, normalized["name"].get<std::string>()).bind(6, normalized["status"].get<std::string>());
    write.bind(7, archived).bind(8, optional_text(started)).bind(9, optional_text(finished)).bind(10, complete);
    write.bind(11, record_text).bind(12, finances_text).bind(13, *stamp).bind(14, expected);
    write.run();
    // No changed row means that the identity existed with another version when the upsert ran.
    if (db.changes() != 1) throw TournamentConflict("The tournament record changed before saving");
    layout::run_check(check);
    // The revision repeats version, texts, source and timestamp of the current row, since
    // `audit_journal` requires all of them to agree. Revisions are only ever added here, one per
    // saved version.
    auto revision = db.prepare(
        "INSERT INTO tournament_outcome_revisions(room, tournament_id, player, version, record, "
        "financial_projection, source, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'manual', ?7)");
    revision.bind(1, room).bind(2, tournament).bind(3, player).bind(4, version).bind(5, record_text);
    revision.bind(6, finances_text).bind(7, *stamp);
    revision.run();
    layout::run_check(check);
    savepoint.release();
    return {{"schema_version", 1}, {"record", normalized}, {"version", version},
            {"finances", finances},  {"source", "manual"},   {"updated_at", *stamp}};
}

// Counts both tables as they stand, without auditing a row.
json journal_counts(core::Connection& db) {
    return {{"tournament_outcome_count", db.query_int64("SELECT COUNT(*) FROM tournament_outcomes").value_or(0)},
            {"tournament_revision_count",
             db.query_int64("SELECT COUNT(*) FROM tournament_outcome_revisions").value_or(0)}};
}

// Proves one stored row by rebuilding it and comparing. It works for current rows and revisions
// alike, because both share the columns of ROW_COLUMNS.
AuditedRow audit_row(const StoredRow& row) {
    // Type and size are tested before parsing, so an oversized text is never parsed and a blob,
    // which arrives as an array, is refused.
    if (!row.record_text.is_string() ||
        row.record_text.get_ref<const std::string&>().size() > MAX_STORED_RECORD_BYTES) {
        throw ValueError("Stored tournament journal is invalid");
    }
    json parsed;
    try {
        parsed = core::parse_strict_json(row.record_text.get_ref<const std::string&>());
    } catch (const core::JsonDuplicateField&) {
        throw ValueError("Duplicate journal field");
    } catch (const core::JsonNonFinite&) {
        throw ValueError("Nonfinite journal value");
    }
    AuditedRow out;
    out.record = normalize_record(parsed);
    out.finances = finances_of_normalized(out.record);
    // The identity columns must repeat the identity inside the JSON, otherwise a row could be
    // found under a key that its record does not name.
    if (row.room != out.record["room"] || row.tournament_id != out.record["tournament_id"] ||
        row.player != out.record["player"] || row.source != "manual") {
        throw ValueError(INCONSISTENT);
    }
    if (!exact_integer(row.version, 1, out.version)) throw ValueError(integer_message("version"));
    const auto stamp = normalize_utc(row.updated_at);
    if (!stamp) throw ValueError("updated_at must be UTC or null");
    // Equal meaning is not enough: a valid record with other spacing, or a time in another
    // spelling, is refused. The finances are recomputed from the record, so an edited net result
    // is caught even if the record itself is intact.
    if (*stamp != row.updated_at || row.record_text != core::canonical_json(out.record) ||
        row.projection_text != core::canonical_json(out.finances)) {
        throw ValueError(INCONSISTENT);
    }
    out.updated_at = *stamp;
    return out;
}

// Returns the audited current row, or nullopt when the identity has none. It does not look at the
// revisions; that link is checked by `audit_journal`.
std::optional<AuditedRow> current_row(core::Connection& db, const std::string& room, const std::string& tournament_id,
                                      const std::string& player) {
    auto select = db.prepare(std::string("SELECT ") + ROW_COLUMNS +
                             ", name, status, archived, started_at, finished_at, financial_complete "
                             "FROM tournament_outcomes WHERE room=?1 AND tournament_id=?2 AND player=?3");
    select.bind(1, room).bind(2, tournament_id).bind(3, player);
    if (!select.step()) return std::nullopt;
    AuditedRow audited = audit_row(stored_row(select, 0));
    check_copied(select, 8, audited);
    return audited;
}

// Walks the revisions in one pass, holding only the last row of the current identity, and throws
// at the first fault. `check` runs before each row, so a caller can act during a long audit.
void audit_journal(core::Connection& db, const Check& check) {
    assert_schema(db);
    // The loop depends on this order: rows of one identity have to be adjacent, with their
    // versions ascending.
    auto revisions = db.prepare(std::string("SELECT ") + ROW_COLUMNS +
                                " FROM tournament_outcome_revisions ORDER BY room, tournament_id, player, version");
    auto current = db.prepare(std::string("SELECT ") + ROW_COLUMNS +
                              ", name, status, archived, started_at, finished_at, financial_complete "
                              "FROM tournament_outcomes WHERE room=?1 AND tournament_id=?2 AND player=?3");
    std::optional<StoredRow> last;
    int64_t expected = 1;
    // Closes one identity: the current row must exist, pass the audit itself and equal the latest
    // revision in version, texts, source and timestamp.
    const auto finish = [&](const StoredRow& latest) {
        // The statement is prepared once and used again for each identity, so the previous result
        // and bindings are cleared first.
        current.reset().clear_bindings();
        current.bind(1, latest.room).bind(2, latest.tournament_id).bind(3, latest.player);
        if (!current.step()) throw ValueError("Tournament revision has no current record");
        const StoredRow row = stored_row(current, 0);
        const AuditedRow audited = audit_row(row);
        if (row.version != latest.version || row.record_text != latest.record_text ||
            row.projection_text != latest.projection_text || row.source != latest.source ||
            row.updated_at != latest.updated_at) {
            throw ValueError("Tournament current record does not match its latest revision");
        }
        check_copied(current, 8, audited);
    };
    while (true) {
        layout::run_check(check);
        if (!revisions.step()) break;
        StoredRow row = stored_row(revisions, 0);
        const AuditedRow audited = audit_row(row);
        // A change in any of the three parts starts a new identity. The previous one is closed
        // first, while `last` still holds its latest revision.
        if (last && (last->room != row.room || last->tournament_id != row.tournament_id || last->player != row.player)) {
            finish(*last);
            expected = 1;
        }
        // Versions start at 1 and have no gaps: 1, 2, 4 fails at 4, where 3 was expected. A
        // missing first revision is found in the same way.
        if (audited.version != expected) throw ValueError("Tournament revision sequence is not contiguous");
        ++expected;
        last = std::move(row);
    }
    // No further row follows to close the final identity, so it is closed here; an empty journal
    // skips this.
    if (last) finish(*last);
    // The loop above starts from revisions and cannot notice a current row that has none, so those
    // are counted separately.
    const auto orphans = db.query_int64(
        "SELECT COUNT(*) FROM tournament_outcomes o WHERE NOT EXISTS (SELECT 1 FROM tournament_outcome_revisions r "
        "WHERE r.room=o.room AND r.tournament_id=o.tournament_id AND r.player=o.player)");
    if (orphans.value_or(0) > 0) throw ValueError("Tournament current record has no revision");
    layout::run_check(check);
}

}  // namespace qm::tournament_journal

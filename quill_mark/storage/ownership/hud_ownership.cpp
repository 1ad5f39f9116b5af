/*
 * Keeps the reviewed ownership settings: the user's own room accounts and the source reviews, both
 * guarded by one policy revision in the meta row. A write runs inside the caller's transaction,
 * passes the fence with the revision its client last saw, compares the version of each existing
 * record, writes the rows and lets finish_policy raise the revision and drop cached statistics if
 * something changed. The paged reads return that revision for the next write to quote. A ticket
 * pairs a review's id with its version, so a later resolve can tell whether the review has been
 * saved anew since. Nothing here rolls back: after an exception, undoing earlier writes is up to
 * the owner of the transaction.
 */
#include "quill_mark/storage/ownership/hud_ownership.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"

namespace qm::hud_ownership {

using core::Connection;
using nlohmann::json;
using hud_eligibility::CEILING;
using hud_eligibility::HudOwnershipConflict;

namespace {

// An empty callback means no check and is skipped, since calling an empty std::function would
// throw. The callback can stop the work only by throwing.
void run(const Check& check) {
    if (check) check();
}

// For damage in stored rows, as opposed to ValueError for bad input and HudOwnershipConflict for a
// stale version.
[[noreturn]] void storage_error() { throw std::runtime_error(hud_eligibility::STORAGE_ERROR); }

// The size test together with the presence of each listed key rules out extra fields, provided the
// listed keys are distinct. Callers rely on it before they index a const json, where a missing key
// must not be read.
bool exact_keys(const json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object() || value.size() != keys.size()) return false;
    for (auto key : keys) {
        if (!value.contains(std::string(key))) return false;
    }
    return true;
}

// The check comes before the conversion, so null, text, fractions and values above CEILING end in
// ValueError with the caller's message. The default minimum of 0 admits the version that a new
// record carries.
int64_t counter_value(const json& value, const char* message, int64_t minimum = 0) {
    if (!is_counter(value, minimum)) throw core::ValueError(message);
    return value.get<int64_t>();
}

std::string new_id() { return core::random_hex(32); }

// ---- Paging ----------------------------------------------------------------------

struct Page {
    int64_t limit = 100;
    int64_t offset = 0;
};

// Takes a JSON integer or its plain decimal text. At most 16 digits are accepted, so std::stoll
// cannot overflow, and a leading zero is refused: "0" and "25" pass, "025", "+5" and "" do not.
// Both forms then meet the same range test, so "501" parses but fails a maximum of 500.
int64_t paging_value(const json& value, int64_t minimum, int64_t maximum, const char* message) {
    json number = value;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const bool digits = !text.empty() && text.size() <= 16 &&
                            text.find_first_not_of("0123456789") == std::string::npos &&
                            (text == "0" || text[0] != '0');
        if (!digits) throw core::ValueError(message);
        number = std::stoll(text);
    }
    if (!is_counter(number, minimum) || number.get<int64_t>() > maximum) throw core::ValueError(message);
    return number.get<int64_t>();
}

// Unknown fields are an error rather than ignored, so a misspelt filter cannot quietly return the
// unfiltered list. Missing paging fields keep the defaults of 100 rows from offset 0.
Page paging(const json& params, std::initializer_list<std::string_view> filters) {
    if (!params.is_object()) throw core::ValueError("Unsupported ownership inventory fields");
    for (const auto& [key, value] : params.items()) {
        bool known = key == "limit" || key == "offset";
        for (auto filter : filters) known = known || key == filter;
        if (!known) throw core::ValueError("Unsupported ownership inventory fields");
    }
    Page page;
    if (params.contains("limit")) page.limit = paging_value(params["limit"], 1, 500, "Invalid limit");
    if (params.contains("offset")) page.offset = paging_value(params["offset"], 0, CEILING, "Invalid offset");
    return page;
}

// Only null stands for "no parameters"; another non-object passes through unchanged and is refused
// by paging.
json object_params(const json& params) { return params.is_null() ? json::object() : params; }

// ---- Rows ------------------------------------------------------------------------

json account_row(core::Statement& select) {
    // A column of another type becomes null instead of being converted by SQLite, so the
    // validators below refuse it.
    const auto text = [&](int column) {
        return select.column_type(column) == core::ColumnType::Text ? json(select.column_text(column)) : json();
    };
    const json id = text(0);
    if (!lower_hex(id, 32) || select.column_type(3) != core::ColumnType::Integer ||
        select.column_type(4) != core::ColumnType::Integer) {
        storage_error();
    }
    const int64_t enabled = select.column_int64(3);
    const int64_t version = select.column_int64(4);
    if ((enabled != 0 && enabled != 1) || version < 1 || version > CEILING) storage_error();
    // Damage in the three labels surfaces as the ValueError of exact_label, unlike the broken id,
    // flag or version above, which raise the storage error.
    return {{"id", id},
            {"room", hud_eligibility::exact_label(text(1), "room")},
            {"player", hud_eligibility::exact_label(text(2), "player")},
            {"enabled", enabled == 1},
            {"version", version},
            {"updated_at", hud_eligibility::exact_label(text(5), "timestamp")}};
}

// The row readers address these columns by position, so the order here and the indexes there must
// change together. The text must also end in the bare table name, because inventory cuts the name
// off after the last space.
const char* ACCOUNT_COLUMNS = "SELECT id, room, player, enabled, version, updated_at FROM hud_own_accounts";
const char* REVIEW_COLUMNS =
    "SELECT id, kind, target, purpose, enabled, version, created_at, updated_at FROM hud_source_reviews";

// A stored review read back: a broken id, kind or flag is damage, a bad
// target, purpose or version reads as bad input would.
json review_row(core::Statement& select) {
    const auto text = [&](int column) {
        return select.column_type(column) == core::ColumnType::Text ? json(select.column_text(column)) : json();
    };
    const json id = text(0);
    const json kind = text(1);
    if (!lower_hex(id, 32) || !kind.is_string() ||
        std::find(hud_eligibility::KINDS.begin(), hud_eligibility::KINDS.end(), kind.get<std::string>()) ==
            hud_eligibility::KINDS.end() ||
        select.column_type(4) != core::ColumnType::Integer) {
        storage_error();
    }
    const int64_t enabled = select.column_int64(4);
    if (enabled != 0 && enabled != 1) storage_error();
    // The stored target passes the same rules as a submitted one, so a watch root that is not
    // absolute on the running platform throws here as well.
    const std::string target = review_target(kind, text(2));
    // A version that is not an integer turns into null, which counter_value below refuses. The two
    // timestamps are not checked: a value that is not text simply reads as null.
    const json version = select.column_type(5) == core::ColumnType::Integer ? json(select.column_int64(5)) : json();
    return {{"id", id},
            {"kind", kind},
            {"target", target},
            {"purpose", purpose_text(text(3))},
            {"enabled", enabled == 1},
            {"version", counter_value(version, "Invalid version", 1)},
            {"created_at", text(6)},
            {"updated_at", text(7)},
            {"target_label", target}};
}

// One page of an inventory table with two optional exact filters, and the
// filtered total. Column names are fixed, never user input.
std::pair<int64_t, json> inventory(Connection& db, const std::string& select_columns, const std::string& first,
                                   const std::string& second, const std::optional<std::string>& a,
                                   const std::optional<std::string>& b, const Page& page,
                                   json (*row)(core::Statement&), const Check& check) {
    // A parameter bound to NULL makes its condition true for each row, which switches that filter
    // off. The same SQL therefore serves none, one or both filters.
    const std::string where = " WHERE (?1 IS NULL OR " + first + "=?1) AND (?2 IS NULL OR " + second + "=?2)";
    // For example, "... FROM hud_own_accounts" yields "hud_own_accounts".
    const std::string table = select_columns.substr(select_columns.rfind(' ') + 1);
    auto count = db.prepare("SELECT COUNT(*) FROM " + table + where);
    count.bind(1, a).bind(2, b);
    count.step();
    json rows = json::array();
    // The id comes last to break ties: many reviews can share a kind and a purpose, and without it
    // their order could differ between two pages, repeating or skipping rows.
    auto select = db.prepare(select_columns + where + " ORDER BY " + first + ", " + second + ", id LIMIT ?3 OFFSET ?4");
    select.bind(1, a).bind(2, b).bind(3, page.limit).bind(4, page.offset);
    while (select.step()) {
        run(check);
        rows.push_back(row(select));
    }
    run(check);
    // The count statement still stands on its single row, so its column can be read after the
    // loop. The total honours the filters but not the limit or offset: 230 matches with limit 100
    // give 100 rows and a total of 230.
    return {count.column_int64(0), std::move(rows)};
}

}  // namespace

// Matches the target byte for byte and returns null if there is no such review. It does not
// validate the target, so callers pass it through review_target or lower_hex first.
json review_by_target(Connection& db, std::string_view kind, std::string_view target) {
    auto select = db.prepare(std::string(REVIEW_COLUMNS) + " WHERE kind=?1 AND target=?2");
    select.bind(1, kind).bind(2, target);
    return select.step() ? review_row(select) : json();
}

// Reads each account and review through its row reader and discards the result. The readers throw
// at the first damaged row, so returning normally means that all rows were readable.
void audit_inventory(Connection& db, const Check& check) {
    {
        auto select = db.prepare(std::string(ACCOUNT_COLUMNS) + " ORDER BY id");
        while (select.step()) {
            run(check);
            account_row(select);
        }
    }
    auto select = db.prepare(std::string(REVIEW_COLUMNS) + " ORDER BY id");
    while (select.step()) {
        run(check);
        review_row(select);
    }
}

// ---- Validators --------------------------------------------------------------------

bool is_counter(const json& value, int64_t minimum) {
    // The unsigned value is compared with CEILING before the cast, because a huge one could
    // otherwise turn negative or wrap into range. Signed integers take the lower branch;
    // floating-point numbers, even 1.0, are refused.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(CEILING) &&
                                          static_cast<int64_t>(value.get<uint64_t>()) >= minimum;
    if (!value.is_number_integer()) return false;
    const int64_t number = value.get<int64_t>();
    return number >= minimum && number <= CEILING;
}

// Upper-case digits are refused, so an id or digest has a single spelling and can be compared as
// plain text.
bool lower_hex(const json& value, size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Checks the stamp only as an exact text; whether it is a real date or time is not examined.
std::string stamp_text(const json& stamp) { return hud_eligibility::exact_label(stamp, "timestamp", 160); }

std::string purpose_text(const json& purpose) {
    if (!purpose.is_string() || std::find(hud_eligibility::PURPOSES.begin(), hud_eligibility::PURPOSES.end(),
                                          purpose.get<std::string>()) == hud_eligibility::PURPOSES.end()) {
        throw core::ValueError("Invalid source purpose");
    }
    return purpose.get<std::string>();
}

// The kind decides what a target may be, so it is checked first. The target is returned exactly as
// given, which is what makes the later lookups by text equality work.
std::string review_target(const json& kind, const json& target) {
    if (!kind.is_string() || std::find(hud_eligibility::KINDS.begin(), hud_eligibility::KINDS.end(),
                                       kind.get<std::string>()) == hud_eligibility::KINDS.end()) {
        throw core::ValueError("Invalid source review kind");
    }
    if (kind == "watch_root") {
        const std::string root = hud_eligibility::exact_label(target, "watch root", 4096);
        // No path is normalised: "/hands" and "/hands/" are two different targets. What counts as
        // absolute follows the running platform, so "C:\hands" passes on Windows and fails on
        // Linux.
        if (!std::filesystem::path(root).is_absolute()) {
            throw core::ValueError("Watch review target must be an exact absolute root");
        }
        return root;
    }
    // The two remaining kinds, "input" and "stored_batch", are both named by a digest of 64 hex
    // digits.
    if (!lower_hex(target, 64)) throw core::ValueError("Source review target must be a lower-case SHA256");
    return target.get<std::string>();
}

// ---- Fence and bump ------------------------------------------------------------------

int64_t policy_fence(Connection& db, const json& expected_policy_revision) {
    // An optimistic lock over all ownership settings: with revision 7 stored, a write quoting 7
    // goes on and one quoting 6 is a conflict, even if it concerns an unrelated record. The schema
    // is admitted first because the revision is read from its meta row.
    hud_eligibility::assert_schema(db);
    const int64_t expected = counter_value(expected_policy_revision, "Invalid expected policy revision");
    if (expected != hud_eligibility::policy_revision(db)) throw HudOwnershipConflict();
    return expected;
}

int64_t finish_policy(Connection& db, int64_t expected, bool changed) {
    // Saving identical settings keeps the revision, so other clients' expected revision stays
    // valid and the cached statistics survive.
    if (!changed) return expected;
    // Unlike the fence, this also requires the cache storage, because the statements below write
    // to its tables.
    hud_eligibility::assert_schema(db, {}, true);
    // The condition repeats the fence and the upper limit in the same statement as the increment.
    // Expecting 7 with 7 stored gives 8; a different stored revision, or one already at the limit,
    // matches no row.
    auto bump = db.prepare(
        "UPDATE hud_ownership_meta SET policy_revision=policy_revision+1 WHERE id=1 AND policy_revision=?1 "
        "AND policy_revision<9007199254740991");
    bump.bind(1, expected).run();
    // Must directly follow the update, since changes() reports on the latest writing statement.
    if (db.changes() != 1) throw HudOwnershipConflict("Ownership policy revision is stale or exhausted");
    // These statistics were counted under the old settings. Rows of other rooms are kept.
    db.exec("DELETE FROM hud_statistic_cache WHERE room='PokerStars'");
    const int64_t context = hud_storage::context_revision(db);
    // By now the revision has been raised and the cache rows deleted, so a caller that catches
    // this must roll back its transaction to keep the three steps together.
    if (context >= hud_storage::MAX_CONTEXT_REVISION) throw core::ValueError("HUD context revision is exhausted");
    auto advance = db.prepare("UPDATE hud_cache_meta SET value=?1 WHERE key='context_revision'");
    advance.bind(1, std::to_string(context + 1)).run();
    return expected + 1;
}

// ---- Accounts ----------------------------------------------------------------------

json read_accounts(Connection& db, const json& raw_params, const Check& check) {
    hud_eligibility::assert_schema(db, check);
    const json params = object_params(raw_params);
    const Page page = paging(params, {"room", "player"});
    std::optional<std::string> room;
    std::optional<std::string> player;
    if (params.contains("room")) room = hud_eligibility::exact_label(params["room"], "room");
    if (params.contains("player")) player = hud_eligibility::exact_label(params["player"], "player");
    // Taken from the database without regard to the filters or the page, so the revision and hash
    // are the same for each page of unchanged settings.
    const auto identity = hud_eligibility::ownership_identity(db, check);
    const auto [total, accounts] =
        inventory(db, ACCOUNT_COLUMNS, "room", "player", room, player, page, account_row, check);
    return {{"schema_version", 1},  {"policy_revision", identity.policy_revision},
            {"accounts_hash", identity.accounts_hash}, {"accounts", accounts},
            {"total", total},       {"limit", page.limit},
            {"offset", page.offset}};
}

json save_account(Connection& db, const json& record, const json& version, const json& expected_policy_revision,
                  const json& stamp, const Check& check) {
    // Comes first so that the fence, the version test and the writes all fall within one
    // transaction.
    hud_eligibility::require_caller_transaction(db);
    const int64_t expected = policy_fence(db, expected_policy_revision);
    run(check);
    // All four keys must be present; a new account carries an "id" of null rather than leaving it
    // out.
    if (!exact_keys(record, {"id", "room", "player", "enabled"}) || !record["enabled"].is_boolean()) {
        throw core::ValueError("Provide an exact room account record");
    }
    const std::string room = hud_eligibility::exact_label(record["room"], "room");
    const std::string player = hud_eligibility::exact_label(record["player"], "player");
    const std::string at = stamp_text(stamp);
    const int64_t base = counter_value(version, "Invalid version");
    const bool enabled = record["enabled"].get<bool>();
    json stored;
    if (!record["id"].is_null()) {
        if (!lower_hex(record["id"], 32)) throw core::ValueError("Invalid account ID");
        auto select = db.prepare(std::string(ACCOUNT_COLUMNS) + " WHERE id=?1");
        select.bind(1, record["id"].get<std::string>());
        // An unknown id is a conflict, not bad input: the client's picture of the accounts no
        // longer matches the database.
        if (!select.step()) throw HudOwnershipConflict();
        stored = account_row(select);
        if (stored["version"] != base) throw HudOwnershipConflict();
        // Room and player are fixed once stored, so "enabled" is all that an update can change.
        // Another player needs a new record.
        if (stored["room"] != room || stored["player"] != player) {
            throw core::ValueError("Room account identity cannot be changed");
        }
    } else {
        // A new account must quote version 0, and its room and player must not exist yet. An
        // existing pair is a conflict, because the client should refresh and then update it by id.
        if (base != 0) throw HudOwnershipConflict();
        auto select = db.prepare("SELECT 1 FROM hud_own_accounts WHERE room=?1 AND player=?2");
        select.bind(1, room).bind(2, player);
        if (select.step()) throw HudOwnershipConflict();
    }
    // An account at version 3 that is saved with the same flag writes nothing and stays at version
    // 3. Flipping the flag stores version 4 with the new timestamp.
    const bool changed = stored.is_null() || stored["enabled"] != enabled;
    std::string id = stored.is_null() ? new_id() : stored["id"].get<std::string>();
    if (changed && stored.is_null()) {
        auto insert = db.prepare(
            "INSERT INTO hud_own_accounts(id, room, player, enabled, version, updated_at) VALUES (?1,?2,?3,?4,1,?5)");
        insert.bind(1, id).bind(2, room).bind(3, player).bind(4, int64_t{enabled}).bind(5, at).run();
    } else if (changed) {
        // account_row refuses versions above CEILING, so going further would leave a row that can
        // no longer be read.
        if (base >= CEILING) throw core::ValueError("Invalid version");
        auto update = db.prepare("UPDATE hud_own_accounts SET enabled=?1, version=?2, updated_at=?3 WHERE id=?4");
        update.bind(1, int64_t{enabled}).bind(2, base + 1).bind(3, at).bind(4, id).run();
    }
    finish_policy(db, expected, changed);
    run(check);
    // The row and the identity are read again after finish_policy, so the reply carries the stored
    // version and the raised revision, ready for the client's next write.
    auto select = db.prepare(std::string(ACCOUNT_COLUMNS) + " WHERE id=?1");
    select.bind(1, id);
    if (!select.step()) storage_error();
    json out = hud_eligibility::ownership_identity(db).to_json();
    out["changed"] = changed;
    out["account"] = account_row(select);
    return out;
}

// ---- Source reviews ---------------------------------------------------------------

json review_by_id(Connection& db, std::string_view id) {
    // This cache lives for a single lookup; callers with many lookups should pass their own to the
    // overload below.
    statement_cache::StatementCache sql(db);
    return review_by_id(sql, id);
}

// Uses a statement kept by the cache, so repeated lookups need not prepare the SQL again. An
// unknown id gives null.
json review_by_id(statement_cache::StatementCache& sql, std::string_view id) {
    auto select = sql.use(std::string(REVIEW_COLUMNS) + " WHERE id=?1");
    select->bind(1, id);
    return select->step() ? review_row(*select) : json();
}

// Needs a real review, not null. Each stored change raises the review's version, so tickets made
// before it no longer resolve.
json ticket_of(const json& review) {
    return {{"schema_version", 1}, {"source_review_id", review["id"]}, {"source_review_version", review["version"]}};
}

json read_sources(Connection& db, const json& raw_params, const Check& check) {
    hud_eligibility::assert_schema(db, check);
    const json params = object_params(raw_params);
    const Page page = paging(params, {"kind", "purpose"});
    std::optional<std::string> kind;
    std::optional<std::string> purpose;
    if (params.contains("kind")) {
        const json& value = params["kind"];
        // An unknown kind is an error, so it cannot be mistaken for an empty inventory.
        if (!value.is_string() || std::find(hud_eligibility::KINDS.begin(), hud_eligibility::KINDS.end(),
                                            value.get<std::string>()) == hud_eligibility::KINDS.end()) {
            throw core::ValueError("Invalid source kind");
        }
        kind = value.get<std::string>();
    }
    if (params.contains("purpose")) purpose = purpose_text(params["purpose"]);
    const auto [total, sources] =
        inventory(db, REVIEW_COLUMNS, "kind", "purpose", kind, purpose, page, review_row, check);
    return {{"schema_version", 1}, {"policy_revision", hud_eligibility::policy_revision(db)},
            {"sources", sources},  {"total", total},
            {"limit", page.limit}, {"offset", page.offset}};
}

json save_source_reviews(Connection& db, const json& updates, const json& expected_policy_revision, const json& stamp,
                         const json& allow_watch, const json& renew_ids, const Check& check) {
    hud_eligibility::require_caller_transaction(db);
    const int64_t expected = policy_fence(db, expected_policy_revision);
    const std::string at = stamp_text(stamp);
    if (!allow_watch.is_boolean() || !updates.is_array() || updates.empty() || updates.size() > MAX_BATCH) {
        throw core::ValueError("Provide a bounded source review batch");
    }
    std::set<std::string> renew;
    if (!renew_ids.is_array()) throw core::ValueError("Invalid renewed watch review IDs");
    for (const auto& id : renew_ids) {
        // insert() reports false for an id already in the set, so a repeated id is refused as well
        // as a malformed one.
        if (!lower_hex(id, 32) || !renew.insert(id.get<std::string>()).second) {
            throw core::ValueError("Invalid renewed watch review IDs");
        }
    }
    if (!renew.empty() && !allow_watch.get<bool>()) {
        throw core::ValueError("Only watch configuration can renew format reviews");
    }

    // One update that has passed its checks, held back until the whole batch has passed.
    struct Planned {
        json stored;  // null for a new review
        std::string kind, target, purpose;
        bool enabled = false;
        bool changed = false;
    };
    std::vector<Planned> plan;
    std::set<std::pair<std::string, std::string>> seen;
    std::set<std::string> renewed_present;
    // This pass only reads and checks. A bad tenth update therefore throws before the first is
    // written, and each lookup sees the state from before the batch.
    for (const auto& update : updates) {
        run(check);
        if (!exact_keys(update, {"record", "version"})) throw core::ValueError("Invalid source review update");
        const int64_t base = counter_value(update["version"], "Invalid version");
        const json& record = update["record"];
        if (!exact_keys(record, {"id", "kind", "target", "enabled", "purpose"}) || !record["enabled"].is_boolean()) {
            throw core::ValueError("Provide an exact source review record");
        }
        Planned item;
        item.target = review_target(record["kind"], record["target"]);
        item.kind = record["kind"].get<std::string>();
        item.purpose = purpose_text(record["purpose"]);
        item.enabled = record["enabled"].get<bool>();
        if (item.kind == "watch_root" && !allow_watch.get<bool>()) {
            throw core::ValueError("Watch reviews must use the capture configuration coordinator");
        }
        if (!record["id"].is_null()) {
            if (!lower_hex(record["id"], 32)) throw core::ValueError("Invalid source review ID");
            item.stored = review_by_id(db, record["id"].get<std::string>());
            if (item.stored.is_null() || item.stored["version"] != base) throw HudOwnershipConflict();
            if (item.stored["kind"] != item.kind || item.stored["target"] != item.target) {
                throw core::ValueError("Source review kind and target are immutable");
            }
        } else {
            // Only creation is barred: a stored batch that already has an id can still change its
            // purpose or flag here.
            if (item.kind == "stored_batch") {
                throw core::ValueError("Stored source batches are created only by reviewed apply");
            }
            if (base != 0 || !review_by_target(db, item.kind, item.target).is_null()) throw HudOwnershipConflict();
        }
        // The lookup above cannot catch this case: two new records with the same target would both
        // find nothing, as neither is written yet.
        if (!seen.insert({item.kind, item.target}).second) {
            throw core::ValueError("Duplicate source target in review batch");
        }
        // Renewal counts as a change even if purpose and flag stay the same. A watch review at
        // version 4 moves to 5, which retires the tickets that quote version 4.
        bool forced = false;
        if (!item.stored.is_null() && renew.count(item.stored["id"].get<std::string>())) {
            if (item.kind != "watch_root") throw core::ValueError("Only watch source formats may be renewed");
            forced = true;
            renewed_present.insert(item.stored["id"].get<std::string>());
        }
        item.changed = item.stored.is_null() || item.stored["purpose"] != item.purpose ||
                       item.stored["enabled"] != item.enabled || forced;
        plan.push_back(std::move(item));
    }
    // Both sets hold distinct ids and the first is a subset of the second, so equal sizes mean
    // that each id to renew was found in the batch.
    if (renewed_present.size() != renew.size()) {
        throw core::ValueError("Renewed watch source must be present in the batch");
    }

    int64_t changed_count = 0;
    json sources = json::array();
    json tickets = json::array();
    // Writes in the order of the updates, so that sources[i] and tickets[i] belong to updates[i];
    // save_source_review and resolve_input_sources depend on this.
    for (auto& item : plan) {
        std::string id;
        if (item.stored.is_null()) {
            id = new_id();
            auto insert = db.prepare(
                "INSERT INTO hud_source_reviews(id, kind, target, purpose, enabled, version, created_at, updated_at) "
                "VALUES (?1,?2,?3,?4,?5,1,?6,?6)");
            insert.bind(1, id).bind(2, item.kind).bind(3, item.target).bind(4, item.purpose);
            insert.bind(5, int64_t{item.enabled}).bind(6, at).run();
        } else {
            id = item.stored["id"].get<std::string>();
            if (item.changed) {
                const int64_t version = item.stored["version"].get<int64_t>();
                if (version >= CEILING) throw core::ValueError("Invalid version");
                auto update = db.prepare(
                    "UPDATE hud_source_reviews SET purpose=?1, enabled=?2, version=?3, updated_at=?4 WHERE id=?5");
                update.bind(1, item.purpose).bind(2, int64_t{item.enabled}).bind(3, version + 1).bind(4, at);
                update.bind(5, id).run();
            }
        }
        changed_count += item.changed ? 1 : 0;
        // Unchanged reviews are read back too, so each update gets a ticket with its current
        // version.
        json stored = review_by_id(db, id);
        if (stored.is_null()) storage_error();
        tickets.push_back(ticket_of(stored));
        sources.push_back(std::move(stored));
    }
    // One bump covers the whole batch: three changed reviews move the revision from 7 to 8, not to
    // 10.
    const int64_t revision = finish_policy(db, expected, changed_count > 0);
    run(check);
    return {{"schema_version", 1}, {"policy_revision", revision}, {"changed_count", changed_count},
            {"sources", sources},  {"tickets", tickets}};
}

json save_source_review(Connection& db, const json& record, const json& version, const json& expected_policy_revision,
                        const json& stamp, const json& allow_watch, const Check& check) {
    // Runs a batch of one with nothing to renew, so the single source and its ticket are at index
    // 0.
    const json batch = save_source_reviews(db, json::array({{{"record", record}, {"version", version}}}),
                                           expected_policy_revision, stamp, allow_watch, json::array(), check);
    return {{"schema_version", 1},
            {"policy_revision", batch["policy_revision"]},
            {"changed", batch["changed_count"] != 0},
            {"source", batch["sources"][0]},
            {"ticket", batch["tickets"][0]}};
}

// Maps each root to its stored review, or to null where none exists yet, so the caller can tell
// new roots from reviewed ones. One invalid or repeated root refuses the whole request.
json watch_source_reviews(Connection& db, const json& roots, const Check& check) {
    hud_eligibility::assert_schema(db, check);
    const char* refusal = "Choose at most 40 unique exact watch roots";
    if (!roots.is_array() || roots.size() > MAX_WATCH_ROOTS) throw core::ValueError(refusal);
    std::set<std::string> seen;
    json out = json::object();
    for (const auto& root : roots) {
        run(check);
        const std::string target = review_target("watch_root", root);
        if (!seen.insert(target).second) throw core::ValueError(refusal);
        out[target] = review_by_target(db, "watch_root", target);
    }
    run(check);
    return out;
}

// ---- Tickets ---------------------------------------------------------------------

json normalize_ticket(const json& value) {
    // Null means that no ticket was given, which is allowed; a malformed ticket is an error and is
    // never treated as absent.
    if (value.is_null()) return nullptr;
    const char* refusal = "Provide an exact version 1 source review ticket";
    // The keys are checked before they are indexed. The integer test matters because JSON
    // comparison would accept 1.0 as equal to 1.
    if (!exact_keys(value, {"schema_version", "source_review_id", "source_review_version"}) ||
        !value["schema_version"].is_number_integer() || value["schema_version"] != 1 ||
        !lower_hex(value["source_review_id"], 32)) {
        throw core::ValueError(refusal);
    }
    // Stored reviews start at version 1, so 0 cannot name one.
    counter_value(value["source_review_version"], "Invalid source review version", 1);
    return value;
}

json resolve_ticket(Connection& db, const json& value, const json& expected_kind, const json& expected_target,
                    const Check& check) {
    // Admits the schema before resolving; a caller that has already done so can call
    // resolve_admitted_ticket directly and spare the repeated check.
    hud_eligibility::assert_schema(db, check);
    return resolve_admitted_ticket(db, value, expected_kind, expected_target, check);
}

json resolve_admitted_ticket(Connection& db, const json& value, const json& expected_kind, const json& expected_target,
                             const Check& check) {
    json ticket = normalize_ticket(value);
    if (ticket.is_null()) return nullptr;
    const std::string target = review_target(expected_kind, expected_target);
    const json review = review_by_id(db, ticket["source_review_id"].get<std::string>());
    run(check);
    // The id alone is not enough: a ticket for version 2 fails once the review stands at 3, and a
    // ticket for another kind or target cannot be used here.
    if (review.is_null() || review["version"] != ticket["source_review_version"] || review["kind"] != expected_kind ||
        review["target"] != target) {
        throw HudOwnershipConflict();
    }
    // Adds the review's current values to the ticket. A disabled review is not refused; the caller
    // has to look at "enabled". With seven fields, the result no longer passes normalize_ticket.
    ticket["kind"] = review["kind"];
    ticket["target"] = review["target"];
    ticket["purpose"] = review["purpose"];
    ticket["enabled"] = review["enabled"];
    return ticket;
}

json resolve_input_sources(Connection& db, const json& inputs, const json& purpose,
                           const json& expected_policy_revision, const json& stamp, const Check& check) {
    hud_eligibility::require_caller_transaction(db);
    // Checked before the lookups below so that they run against the expected revision.
    // save_source_reviews checks it again and still passes, as nothing is written in between.
    policy_fence(db, expected_policy_revision);
    if (!purpose.is_string() || std::find(hud_eligibility::PURPOSES.begin(), hud_eligibility::PURPOSES.end(),
                                          purpose.get<std::string>()) == hud_eligibility::PURPOSES.end()) {
        throw core::ValueError("Choose own_history, reference or unknown source purpose");
    }
    const std::string chosen = purpose.get<std::string>();
    const char* refusal = "Choose 1..500 unique input text SHA256 values";
    if (!inputs.is_array() || inputs.empty() || inputs.size() > MAX_BATCH) throw core::ValueError(refusal);
    std::set<std::string> seen;
    json updates = json::array();
    for (const auto& input : inputs) {
        run(check);
        if (!lower_hex(input, 64) || !seen.insert(input.get<std::string>()).second) throw core::ValueError(refusal);
        const json stored = review_by_target(db, "input", input.get<std::string>());
        // A known input is sent with its own id and version, an unknown one with null and 0, so
        // the version test inside the batch holds and the policy revision is what guards against a
        // stale client. Setting "enabled" to true also switches a disabled review back on.
        updates.push_back({{"record",
                            {{"id", stored.is_null() ? json() : stored["id"]},
                             {"kind", "input"},
                             {"target", input},
                             {"enabled", true},
                             {"purpose", chosen}}},
                           {"version", stored.is_null() ? json(0) : stored["version"]}});
    }
    const json batch =
        save_source_reviews(db, updates, expected_policy_revision, stamp, false, json::array(), check);
    json tickets = json::array();
    // Pairs input and ticket by index, which holds because updates were built in input order and
    // the batch keeps that order.
    for (size_t i = 0; i < inputs.size(); ++i) {
        tickets.push_back({{"input_sha256", inputs[i]}, {"hud_source", batch["tickets"][i]}});
    }
    return {{"schema_version", 1}, {"policy_revision", batch["policy_revision"]},
            {"changed_count", batch["changed_count"]}, {"tickets", tickets}};
}

}  // namespace qm::hud_ownership

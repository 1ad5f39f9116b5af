/*
 * Counts complete histories per distinct recorded game context (room, family, variant, ruleset,
 * currency, scale, betting and game kind) and returns one ranked page of those contexts.
 * `admission` checks the request on its own, without a database; `report` runs it again, then
 * compares the request with the database it was given before any hand is read. An optional group
 * narrows the count to a frozen roster, which must agree both with its own hash and with the
 * stored alias. The compiled filter scope supplies the `eligible` rows; the counting, ranking and
 * paging happen in memory here. A context that cannot be used is still listed, with the reason
 * from `disabled_reason`.
 */
#include "quill_mark/research/recorded_contexts.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::recorded_contexts {

namespace {

using alias_scope::AliasScopeConflict;
using core::AnalyticsError;
using core::member;

// This is 2^53 - 1; up to it every whole number survives being read as a double.
constexpr int64_t MAX_SAFE = 9007199254740991;
// The order is binding: column i of the SELECT in `report` is stored under FIELDS[i]. The list is
// also part of the hashed contract, so changing a name or its place changes `contract_hash`.
constexpr const char* FIELDS[] = {"room",       "family",     "variant", "ruleset_id",
                                  "currency",   "unit_scale", "betting", "game_kind"};
constexpr const char* CLOSED = "Recorded contexts require one closed historical inventory request";
constexpr const char* GROUP_POPULATION =
    "Recorded group contexts require their frozen population without a player override";
constexpr const char* GROUP_PINS = "Recorded group contexts require exact saved revision pins";
constexpr const char* GROUP_ROSTER = "Recorded group contexts require a bounded frozen roster";
constexpr const char* GROUP_ACCOUNTS = "Recorded group contexts require exact account identities";
constexpr const char* ROSTER_CHANGED = "The recorded context group roster changed";

bool whole(const json& value, int64_t low, int64_t high) {
    return numeric_sizing::bounded_whole(value, low, high).has_value();
}

// Text of `low` to `high` code points.
bool text_of_length(const json& value, std::size_t low, std::size_t high) {
    // Length is counted in decoded code points, not bytes, so "é" counts as 1 although UTF-8
    // stores it in 2 bytes. Text that does not decode fails at any length.
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    return points && points->size() >= low && points->size() <= high;
}

// Upper case is refused because these digests are later compared as plain text, where "AB" and
// "ab" would differ.
bool lower_hex(const json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool alias_id(const json& value) {
    // The length test also proves that the value is a string; `get_ref` would throw on any other
    // type.
    if (!text_of_length(value, 1, 100)) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool exactly(const json& value, std::initializer_list<const char*> keys) {
    // Equal size plus every key present means no extra key can exist, provided `keys` holds no
    // repeats. Callers rely on this before indexing a const object, where operator[] requires the
    // key to be there.
    if (!value.is_object() || value.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return value.contains(key); });
}

// The members sorted by room, then player.
json sorted_members(const json& members) {
    // Only room and player are carried over, so two rosters compare or hash alike whatever their
    // order or other fields. Duplicates are kept; `admit_group` looks for them separately.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const json& item : members) pairs.emplace_back(item["room"].get<std::string>(), item["player"].get<std::string>());
    std::sort(pairs.begin(), pairs.end());
    json out = json::array();
    for (const auto& [room, player] : pairs) out.push_back({{"room", room}, {"player", player}});
    return out;
}

// The checks go from shape to pins to roster to hash, and each depends on the one before: the hash
// is computed only once every member is known to hold two strings. A player filter is refused
// because the roster itself is the population.
void admit_group(const json& group, const query_filters::QueryFilters& filters) {
    if (!exactly(group, {"kind", "name", "members", "alias_id", "alias_revision", "membership_hash"}) ||
        group["kind"] != "group" || !filters.player.empty()) {
        throw AnalyticsError(GROUP_POPULATION);
    }
    if (!alias_id(group["alias_id"]) || !lower_hex(group["alias_revision"], 64) ||
        !lower_hex(group["membership_hash"], 64)) {
        throw AnalyticsError(GROUP_PINS);
    }
    const json& members = group["members"];
    if (!text_of_length(group["name"], 1, 100) || !members.is_array() || members.empty() || members.size() > 1000) {
        throw AnalyticsError(GROUP_ROSTER);
    }
    // A repeated account collapses in the set: three members with one listed twice leave `seen` at
    // 2 against a size of 3, and the roster is refused below.
    std::set<std::pair<std::string, std::string>> seen;
    for (const json& item : members) {
        if (!exactly(item, {"room", "player"}) || !text_of_length(item["room"], 1, 160) ||
            !text_of_length(item["player"], 1, 160)) {
            throw AnalyticsError(GROUP_ACCOUNTS);
        }
        seen.emplace(item["room"].get<std::string>(), item["player"].get<std::string>());
    }
    // The hash is taken over the sorted roster, so reordering the members does not invalidate it.
    // A match shows only that the request agrees with itself; `report` compares it with the stored
    // alias.
    if (seen.size() != members.size() ||
        hud_manifest::canonical_hash({{"members", sorted_members(members)}}) != group["membership_hash"]) {
        throw AnalyticsError(ROSTER_CHANGED);
    }
}

// SQLite's grouping and order of one context's fields: the same values
// group together and sort as its ORDER BY would.
struct SqlOrder {
    bool operator()(const std::vector<core::SqlValue>& a, const std::vector<core::SqlValue>& b) const {
        // The first differing field decides. Both keys must have the same length, since `b` is
        // indexed by the size of `a`.
        for (std::size_t i = 0; i < a.size(); ++i) {
            const int c = report_snapshots::compare_values(a[i], b[i]);
            if (c != 0) return c < 0;
        }
        return false;
    }
};

json value_json(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    // Whatever is not an integer, real or text becomes JSON null, which `disabled_reason` then
    // treats as not recorded.
    return nullptr;
}

}  // namespace

json contract() {
    json fields = json::array();
    for (const char* field : FIELDS) fields.push_back(field);
    return {{"schema_version", 1}, {"kind", "research_recorded_contexts"}, {"fields", fields}, {"unit", "complete_histories"}};
}

const std::string& contract_hash() {
    // Computed on the first call and kept; initialisation of a function static is thread-safe.
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

json admission(const json& value) {
    static constexpr const char* REQUIRED[] = {"schema_version", "filters", "limit", "offset", "expected_dataset",
                                               "expected_database_epoch", "expected_source_revision"};
    if (!value.is_object()) throw AnalyticsError(CLOSED);
    for (const char* key : REQUIRED)
        if (!value.contains(key)) throw AnalyticsError(CLOSED);
    // `research_group` is the one optional key; any other unknown key refuses the request instead
    // of being ignored.
    for (const auto& [key, item] : value.items()) {
        if (key != "research_group" && std::none_of(std::begin(REQUIRED), std::end(REQUIRED),
                                                    [&](const char* name) { return key == name; })) {
            throw AnalyticsError(CLOSED);
        }
    }
    const json& schema = value["schema_version"];
    // The type test matters because JSON 1.0 compares equal to 1; it is refused here.
    if (!schema.is_number_integer() || schema != 1) throw AnalyticsError(CLOSED);

    const json& filters = value["filters"];
    if (!filters.is_object()) throw AnalyticsError("Recorded contexts require exact report filters");
    for (const auto& [key, item] : filters.items())
        if (!query_filters::is_filter_key(key)) throw AnalyticsError("Recorded contexts require exact report filters");
    const query_filters::QueryFilters parsed = query_filters::QueryFilters::parse(filters);
    if (parsed.family != "draw" && parsed.family != "draw_community") {
        throw AnalyticsError("Choose the recorded draw game family before its context");
    }
    const json& dataset = value["expected_dataset"];
    if ((dataset != "user" && dataset != "demo") || !lower_hex(value["expected_database_epoch"], 32)) {
        throw AnalyticsError("Recorded contexts require the current database and epoch");
    }
    const json& source = value["expected_source_revision"];
    // Null means the caller pins no source revision, and `report` then accepts whichever one is
    // current.
    if (!source.is_null()) {
        const bool plain = source.is_string() &&
                           std::none_of(source.get_ref<const std::string&>().begin(),
                                        source.get_ref<const std::string&>().end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 32; });
        if (!plain || !text_of_length(source, 1, 2000)) {
            throw AnalyticsError("Recorded contexts require a valid source snapshot");
        }
    }
    // These bounds let `report` read both as int64_t, add them without overflow and use the offset
    // as an index.
    if (!whole(value["limit"], 1, 50) || !whole(value["offset"], 0, 1000000)) {
        throw AnalyticsError("Recorded contexts require bounded pagination");
    }
    const json group = member(value, "research_group");
    if (!group.is_null()) admit_group(group, parsed);
    return value;
}

// Returns null for a usable context, otherwise the reason of the first test that fails. The game
// kind is not tested, so a context whose kind is "unknown" can still be usable.
json disabled_reason(const json& selector) {
    for (const char* key : {"room", "family", "variant", "ruleset_id"}) {
        const json& field = member(selector, key);
        if (!field.is_string() || field.get_ref<const std::string&>().empty()) {
            return "Recorded game identity is incomplete";
        }
    }
    const json& currency = member(selector, "currency");
    // `find_first_not_of` gives npos for an empty string as well as for one of only whitespace, so
    // both count as unrecorded.
    if (!currency.is_string() ||
        currency.get_ref<const std::string&>().find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        return "Currency was not recorded";
    }
    if (!whole(member(selector, "unit_scale"), 1, MAX_SAFE)) return "Recorded amount format is unavailable";
    const json& betting = member(selector, "betting");
    if (betting != "limit" && betting != "no_limit" && betting != "pot_limit") return "Betting structure was not recorded";
    return nullptr;
}

json report(core::Connection& db, const std::function<void()>& check, const std::string& dataset,
            const std::optional<std::string>& source_revision, const json& value) {
    // Calling an empty std::function would throw, so a caller may leave `check` out.
    const auto run_check = [&] {
        if (check) check();
    };
    const json request = admission(value);
    run_check();
    const auto epoch = migrations::meta_value(db, "database_epoch");
    // A missing epoch is a conflict too, which is what makes dereferencing `epoch` in the final
    // packet valid.
    if (request["expected_dataset"] != dataset || !epoch || request["expected_database_epoch"] != *epoch) {
        throw AliasScopeConflict("The recorded-context database changed; reopen its choices");
    }
    const json& expected_source = request["expected_source_revision"];
    // A current source revision is required even when the request pins none, because the packet
    // always reports it.
    if (!source_revision || source_revision->empty() ||
        (!expected_source.is_null() && expected_source != *source_revision)) {
        throw AliasScopeConflict("The recorded-context source changed; reload its choices");
    }
    const json& group = member(request, "research_group");
    json identities = nullptr;
    if (!group.is_null()) {
        // The alias is resolved at the revision the request pins. Its kind, name and sorted
        // members must then equal the request's, so the roster used for counting is the stored one
        // and not merely one with a consistent hash.
        const alias_scope::ResolvedAlias resolved =
            alias_scope::resolve_alias(db, group["alias_id"], "report", nullptr, nullptr, group["alias_revision"]);
        const json& stored = resolved.alias;
        if (member(stored, "kind") != "group" || member(stored, "name") != group["name"] ||
            sorted_members(member(stored, "members")) != sorted_members(group["members"])) {
            throw AliasScopeConflict("The frozen recorded-context group changed; reopen it");
        }
        identities = sorted_members(group["members"]);
    }
    game_context::assert_schema(db);

    analytics::Analytics engine(db, false);
    engine.check = run_check;
    const query_filters::QueryFilters filters = query_filters::QueryFilters::parse(request["filters"]);
    scope_compiler::ScopeOptions options;
    // Every column the SELECT below takes from `eligible` has to be named here, so a new one must
    // be added in both places. The game kind is absent because it comes from `hand_game_context`.
    options.projection =
        std::set<std::string>{"hand_row_id", "room", "family", "variant", "ruleset_id", "currency", "unit_scale", "betting"};
    options.identities = identities;
    options.hand_id = false;
    const scope_compiler::CompiledScope scope = statistic_evaluation::scope(engine, filters, options);

    std::vector<core::SqlValue> args = scope.values;
    // The SELECT continues the scope's text and reads its `eligible` relation. DISTINCT makes a
    // hand with several eligible players count once. The LEFT JOIN keeps hands that have no
    // context row; for those, as for an outdated version, a differing digest or a recorded issue,
    // the CASE yields 'unknown' instead of dropping the history.
    std::string sql = scope.sql;
    // Every player-hand of a history carries the same context, so each is
    // read once; the hand is read from its narrow identity index, never from
    // its stored record. The distinct rows lead the join (CROSS JOIN): SQLite
    // then streams them instead of storing them first. The always true
    // test of `betting` lets them come from the family's hand-ordered entries.
    sql += " SELECT e.room,e.family,e.variant,e.ruleset_id,e.currency,e.unit_scale,e.betting,CASE WHEN "
           "gc.context_version=? AND gc.canonical_digest=h.digest AND gc.issue IS NULL AND gc.game_kind IN "
           "('cash','tournament') THEN gc.game_kind ELSE 'unknown' END AS game_kind FROM (SELECT DISTINCT "
           "hand_row_id,room,family,variant,ruleset_id,currency,unit_scale,betting FROM eligible WHERE "
           "typeof(betting)<>'null') e CROSS JOIN "
           "hands h INDEXED BY hands_row_identity ON h.id=e.hand_row_id LEFT JOIN hand_game_context gc ON "
           "gc.hand_row_id=h.id WHERE h.status='complete'";
    // Parameters are positional: the scope's come first in the text, and the context version is
    // the only one added after them, so it must be appended last.
    args.emplace_back(static_cast<int64_t>(game_context::CONTEXT_VERSION));

    run_check();
    core::Statement statement = db.prepare(sql);
    // SQLite numbers parameters from 1 but result columns from 0, hence the shift here and none in
    // the column loop.
    for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i) + 1, args[i]);
    // Each history is one row of its context (the rows are distinct by
    // history and fields, and the game kind is the history's own), so a
    // context's histories are its rows. Counted here: SQLite's grouping
    // sorted every history's wide key, the larger part of the read.
    std::map<std::vector<core::SqlValue>, int64_t, SqlOrder> counted;
    // One buffer is reused for all rows; the map copies it only when a context is first seen.
    std::vector<core::SqlValue> key(std::size(FIELDS));
    for (;;) {
        // Checked before every step, so a check that throws ends the read between two rows.
        run_check();
        if (!statement.step()) break;
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = statement.column_value(static_cast<int>(i));
        ++counted[key];
    }
    // Most histories first, then the fields in SQLite's order.
    std::vector<std::pair<const std::vector<core::SqlValue>*, int64_t>> ranked;
    // The entries point at keys inside `counted`, so the map must outlive `ranked` and keep its
    // entries; the keys are not copied.
    ranked.reserve(counted.size());
    for (const auto& [fields, histories] : counted) ranked.emplace_back(&fields, histories);
    // Stability keeps the map's field order among equal counts: A 5, B 9, C 5 becomes B, A, C.
    // Pages therefore follow one fixed order over the same data.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const int64_t total = static_cast<int64_t>(ranked.size());
    const int64_t offset = request["offset"].get<int64_t>();
    // An offset past the end gives an empty page, not an error: with total 12, offset 20 and limit
    // 10, `end` is 12 and the loop never runs.
    const int64_t end = std::min(total, offset + request["limit"].get<int64_t>());
    json options_out = json::array();
    for (int64_t ordinal = offset; ordinal < end; ++ordinal) {
        const auto& [fields, histories] = ranked[static_cast<std::size_t>(ordinal)];
        json selector = json::object();
        for (std::size_t i = 0; i < fields->size(); ++i) selector[FIELDS[i]] = value_json((*fields)[i]);
        // A scale beyond MAX_SAFE is sent as text to keep its digits: 9007199254740993 read as a
        // double would become 9007199254740992. This must come before the key is hashed, since the
        // key covers the selector exactly as it is sent.
        json& scale = selector["unit_scale"];
        if (scale.is_number_integer() && (scale.get<int64_t>() > MAX_SAFE || scale.get<int64_t>() < -MAX_SAFE)) {
            scale = std::to_string(scale.get<int64_t>());
        }
        const json reason = disabled_reason(selector);
        options_out.push_back({{"key", hud_manifest::canonical_hash(selector)},
                               {"selector", selector},
                               {"histories", histories},
                               {"usable", reason.is_null()},
                               {"disabled_reason", reason}});
    }
    run_check();
    // With 12 contexts and limit 10, offset 0 gives 0 + 10 < 12, so more remain; offset 10 returns
    // 2 and 10 + 2 < 12 is false.
    const bool truncated = request["offset"].get<int64_t>() + static_cast<int64_t>(options_out.size()) < total;
    return {{"schema_version", 1},
            {"kind", "research_recorded_contexts"},
            {"contract_hash", contract_hash()},
            {"dataset", dataset},
            {"database_epoch", *epoch},
            {"source_revision", *source_revision},
            {"filters", filters.to_json()},
            {"group", group.is_null() ? json() : group},
            {"unit", "complete_histories"},
            {"options", std::move(options_out)},
            {"total", total},
            {"limit", request["limit"]},
            {"offset", request["offset"]},
            {"truncated", truncated}};
}

}  // namespace qm::recorded_contexts

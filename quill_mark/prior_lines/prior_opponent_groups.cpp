/*
 * Validates captured opponent groups and ties them to the stored alias rows they came from. A
 * capture is accepted when both of its hashes can be recomputed from its snapshot; captures are
 * then gathered by alias, bounded and compared with the database. preflight() does this and,
 * outside authoring mode, registers a SQL function that answers membership questions for the
 * execution room. Its ResolvedGroups result keeps the rows and epoch it saw, which
 * assert_current() later compares with the database, so preflight() has to run first.
 * normalize_line() applies the same capture checks to the groups embedded in a line.
 */
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_roles.hpp"
#include "quill_mark/statistics/alias_scope.hpp"

namespace qm::prior_opponent_groups {

using core::AnalyticsError;
using core::ValueError;
using opponent_group_consumers::OpponentGroupConflict;

namespace {

constexpr const char* SNAPSHOT = "Opponent membership requires a complete explicit GROUP snapshot";
constexpr const char* MEMBER_COUNT = "Opponent groups require 1\u20131000 unique exact identities";
constexpr const char* MEMBER_FIELDS = "Each opponent group member requires exactly room and player";
constexpr const char* MEMBER_ORDER = "Capture complete unique group members in Unicode scalar room/player order";
constexpr const char* CAPTURE_FIELDS =
    "Opponent inclusion requires exact alias, revision, membership hash and full capture";
constexpr const char* PINS = "Opponent group capture does not match its exact immutable pins";
constexpr const char* ENVELOPE =
    "Prior-line schema 5 requires pure draw, an explicit actor basis and captured opponent groups";
constexpr const char* TOO_LARGE = "Prior-line schema 5 exceeds 524288 UTF-8 bytes";
constexpr const char* BINDINGS = "Opponent roles require an exact recorded identity basis and anchor relation";
constexpr const char* STEP_HOLDING = "Every schema 5 step retains its earlier holding selector or null";
constexpr const char* INCLUSION_COUNT = "Choose one or two opponent role group inclusions";
constexpr const char* INCLUSION = "Group inclusion requires a unique already-bound opponent role";
constexpr const char* CONFLICTING = "Conflicting captures of one opponent group cannot execute together";
constexpr const char* UNION_COUNT = "Opponent dependency union exceeds 1024 selected groups";
constexpr const char* UNION_BYTES = "Opponent group snapshot union exceeds 8388608 UTF-8 bytes";
constexpr const char* NO_ROOM = "Opponent groups require one explicit exact execution room";
constexpr const char* ROOM_MEMBERS =
    "Every selected opponent group requires at least one saved member in the execution room";
constexpr const char* NO_EPOCH = "Opponent group admission requires the current database epoch";
constexpr const char* DELETED = "Opponent group was deleted; explicitly choose a current group revision";
constexpr const char* INVALID = "Current opponent group is invalid or no longer an explicit GROUP";
constexpr const char* CHANGED = "Opponent group changed; explicitly adopt the current revision";
constexpr const char* EPOCH_CHANGED = "Opponent group database epoch changed";

using closed_members::exact_members;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& options, const json& value) {
    // The type test guards get_ref, which throws when the value is not a string.
    return value.is_string() &&
           std::find(options.begin(), options.end(), value.get_ref<const std::string&>()) != options.end();
}

// 1 to `maximum` scalar values, none a control character (C0, DEL, C1);
// malformed UTF-8 and surrogates never decode.
std::string scalar(const json& value, std::string_view label, std::size_t maximum) {
    const auto failure = [&] {
        return ValueError(std::string(label) + " requires a bounded exact Unicode scalar identity");
    };
    if (!value.is_string()) throw failure();
    const std::string& text = value.get_ref<const std::string&>();
    const auto points = core::decode_utf8(text);
    // The limit counts code points, not bytes. A 100-character name of two-byte letters takes 200
    // bytes and still fits a maximum of 100.
    if (!points || points->empty() || points->size() > maximum) throw failure();
    for (char32_t c : *points) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF)) throw failure();
    }
    return text;
}

std::size_t canonical_size(const json& value) {
    return core::as_analytics([&] { return core::canonical_json(value).size(); });
}

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;  // (room, player) in `value`

// Validates a group snapshot; `canonical` requires its members already in
// order. Nothing is copied: the members are checked and returned as sorted
// text pairs.
Pairs validate_snapshot(const json& value, bool canonical) {
    // "updated_at" is the one optional key, so the exact key set is tried without it and then with
    // it. The "kind" lookup follows these tests because indexing a const object needs the key to
    // exist.
    const bool members_only = exact_members(value, {"id", "kind", "name", "members"});
    if ((!members_only && !exact_members(value, {"id", "kind", "name", "members", "updated_at"})) ||
        value["kind"] != "group") {
        throw ValueError(SNAPSHOT);
    }
    scalar(value["name"], "Group name", 100);
    if (value.contains("updated_at")) scalar(value["updated_at"], "Group timestamp", 160);
    const json& members = value["members"];
    if (!members.is_array() || members.empty() || members.size() > MAX_MEMBERS) throw ValueError(MEMBER_COUNT);
    Pairs pairs;
    pairs.reserve(members.size());
    for (const json& member : members) {
        if (!exact_members(member, {"room", "player"})) throw ValueError(MEMBER_FIELDS);
        scalar(member["room"], "Room", 160);
        scalar(member["player"], "Player", 160);
        // The pairs are views into the strings of `value`, so they must not be used after that
        // JSON is changed or destroyed.
        pairs.emplace_back(member["room"].get_ref<const std::string&>(), member["player"].get_ref<const std::string&>());
    }
    // UTF-8 byte order is code-point order.
    bool ordered = true;
    // The strict comparison makes equal neighbours count as unordered, so a canonical list with a
    // duplicate fails here too. Members (B,1),(A,2) are refused when `canonical` is set and come
    // back as (A,2),(B,1) otherwise.
    for (std::size_t i = 1; i < pairs.size() && ordered; ++i) ordered = pairs[i - 1] < pairs[i];
    if (!ordered) {
        if (canonical) throw ValueError(MEMBER_ORDER);
        std::sort(pairs.begin(), pairs.end());
        // Sorting has put equal pairs side by side, so looking at neighbours is enough to find a
        // duplicate.
        if (std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end()) throw ValueError(MEMBER_ORDER);
    }
    return pairs;
}

// The two hashes of a capture's validated canonical snapshot, and its
// canonical size. The members are written once: the revision is the
// canonical hash of the alias record, which for a canonical snapshot is the
// snapshot itself, and the membership hash that of {"members": ...}.
struct Hashes {
    std::string revision, membership;
    // Length of the text behind `revision` only; union_of() adds these up for its byte limit.
    std::size_t bytes = 0;
};

// The keys are written by hand in alphabetical order: player before room, and id, kind, members,
// name, updated_at outside. One member with room A and player x becomes {"player":"x","room":"A"}.
// Any change to this text changes the hashes, and captures already pinned would stop matching.
// `sorted` must come from validate_snapshot() on the same snapshot.
Hashes hashes_of(const json& snapshot, const Pairs& sorted) {
    const core::JsonTextOptions canonical;
    std::string members = "[";
    for (const auto& [room, player] : sorted) {
        // A length above 1 means that something already follows the opening bracket, so the first
        // member gets no comma.
        if (members.size() > 1) members += ',';
        members += "{\"player\":";
        core::append_json_string(members, player, canonical);
        members += ",\"room\":";
        core::append_json_string(members, room, canonical);
        members += '}';
    }
    members += ']';
    std::string text = "{\"id\":";
    core::append_canonical_json(text, snapshot["id"]);
    text += ",\"kind\":\"group\",\"members\":";
    text += members;
    text += ",\"name\":";
    core::append_canonical_json(text, snapshot["name"]);
    if (snapshot.contains("updated_at")) {
        text += ",\"updated_at\":";
        core::append_canonical_json(text, snapshot["updated_at"]);
    }
    text += "}";
    // The membership hash leaves out id, name and timestamp. Renaming a group therefore changes
    // its revision but not its membership hash, and two aliases with the same members share one
    // membership hash.
    return {core::sha256_hex(text), core::sha256_hex("{\"members\":" + members + "}"), text.size()};
}

// The clean capture and its snapshot's canonical size.
std::pair<json, std::size_t> clean_capture(const json& value) {
    if (!exact_members(value, {"alias_id", "snapshot", "alias_revision", "membership_hash"})) {
        throw ValueError(CAPTURE_FIELDS);
    }
    alias_scope::validate_revision(value["alias_revision"]);
    alias_scope::validate_revision(value["membership_hash"]);
    const json& snapshot = value["snapshot"];
    // A capture must arrive in canonical order; only stored alias records are allowed to be
    // unsorted.
    const Pairs sorted = validate_snapshot(snapshot, true);
    alias_scope::validate_id(snapshot["id"]);
    const Hashes hashes = hashes_of(snapshot, sorted);
    // The pins are compared with values computed from the snapshot, so a capture whose members
    // were altered without new hashes is refused. The outer alias ID must also agree with the one
    // inside the snapshot.
    if (value["alias_id"] != snapshot["id"] || value["alias_revision"] != hashes.revision ||
        value["membership_hash"] != hashes.membership) {
        throw ValueError(PINS);
    }
    return {json{{"alias_id", value["alias_id"]},
                 {"alias_revision", value["alias_revision"]},
                 {"membership_hash", value["membership_hash"]},
                 {"snapshot", snapshot}},
            hashes.bytes};
}

// The groups of the union, one per alias, ordered and bounded.
std::vector<json> union_of(const std::vector<const json*>& captures) {
    // The ordered map makes the output follow alias ID order whatever the order of the captures.
    std::map<std::string, std::pair<json, std::size_t>> by_alias;
    for (const json* capture : captures) {
        auto clean = clean_capture(*capture);
        const std::string id = clean.first["alias_id"].get<std::string>();
        const auto [at, added] = by_alias.emplace(id, std::move(clean));
        if (!added && at->second.first != clean.first) throw AnalyticsError(CONFLICTING);
    }
    // The limit applies to distinct aliases, not to the number of captures passed in.
    if (by_alias.size() > MAX_DEPENDENCIES) throw AnalyticsError(UNION_COUNT);
    std::vector<json> out;
    out.reserve(by_alias.size());
    std::size_t bytes = 0;
    for (auto& [id, clean] : by_alias) {
        // Adds up the canonical size of each snapshot, without the surrounding pins. A total
        // exactly at the limit is accepted.
        bytes += clean.second;
        out.push_back(std::move(clean.first));
    }
    if (bytes > MAX_SNAPSHOT_UNION_BYTES) throw AnalyticsError(UNION_BYTES);
    return out;
}

// The revision of a stored alias record, validated as a group snapshot in
// any member order; `alias` becomes its id. A record already in the clean
// snapshot shape (with or without its stored revision) is hashed directly,
// which is what the alias normaliser would answer for it; any other record
// goes through the normaliser.
std::string stored_revision(json& alias) {
    if (alias.is_object()) {
        // The snapshot check below requires an exact key set, and a stored revision would make it
        // fail.
        alias.erase("revision");
        try {
            const Pairs sorted = validate_snapshot(alias, false);
            alias_scope::validate_id(alias["id"]);
            // A ValueError in this attempt is not a refusal: it only sends the record on to the
            // normaliser below. `alias` has lost nothing but its revision by then.
            return hashes_of(alias, sorted).revision;
        } catch (const ValueError&) {
        }
    }
    alias = alias_scope::normalize_alias(alias);
    std::string revision = alias["revision"].get<std::string>();
    alias.erase("revision");
    // Run for its refusals, with the result dropped: a record that normalises to something other
    // than a group with unique members throws here.
    validate_snapshot(alias, false);
    return revision;
}

// The current rows of the groups, checked against the captures; a row equal
// to the one recorded at admission (`admitted`, by id) is accepted as is.
json current_rows(core::Connection& db, const std::vector<json>& groups, const json* admitted) {
    std::unordered_map<std::string, std::pair<std::string, int64_t>> found;
    // Reading in batches keeps the number of bound parameters per statement at ROW_BATCH or below,
    // since SQLite limits how many one statement may have.
    for (std::size_t start = 0; start < groups.size(); start += ROW_BATCH) {
        const std::size_t end = std::min(groups.size(), start + ROW_BATCH);
        std::string sql = "SELECT id,data,deleted FROM player_aliases WHERE id IN (";
        for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
        auto statement = db.prepare(sql + ")");
        for (std::size_t i = start; i < end; ++i) {
            // Parameter numbers start at 1 and restart with each batch, hence the subtraction of
            // `start`. The first ID of any batch binds to 1.
            statement.bind(static_cast<int>(i - start + 1), groups[i]["alias_id"].get_ref<const std::string&>());
        }
        while (statement.step()) {
            // The query has no ORDER BY, so rows are stored by ID and picked up in group order
            // further down.
            found[statement.column_text(0)] = {statement.column_text(1), statement.column_int64(2)};
        }
    }
    // Holds pointers into `admitted`, which stays alive and unmodified during the call. With a
    // null `admitted` the map is empty and each row takes the full check.
    std::unordered_map<std::string, const json*> recorded;
    if (admitted != nullptr) {
        for (const json& row : *admitted) recorded[row[0].get<std::string>()] = &row;
    }
    json rows = json::array();
    for (const json& group : groups) {
        const std::string& id = group["alias_id"].get_ref<const std::string&>();
        const auto row = found.find(id);
        // A missing row and a non-zero deleted flag are the same conflict, and this is tested even
        // when the row was recorded at admission.
        if (row == found.end() || row->second.second != 0) throw OpponentGroupConflict(DELETED);
        const auto& [data, deleted] = row->second;
        const auto same = recorded.find(id);
        const bool unchanged = same != recorded.end() && (*same->second)[1] == data && (*same->second)[2] == deleted;
        // Identical text skips the parsing and hashing. Different text is not yet a conflict: a
        // row that only lists its members in another order hashes to the same revision and passes.
        if (!unchanged) {
            json alias;
            std::string revision;
            try {
                alias = core::parse_strict_json(data);
                revision = stored_revision(alias);
            } catch (const std::exception&) {
                // A parse failure and a failed snapshot check are reported alike, as a conflict
                // with the stored state.
                throw OpponentGroupConflict(INVALID);
            }
            // The revision is the hash of exactly the snapshot's id, name,
            // kind, sorted members and timestamp, so an equal revision of
            // the same id is an equal snapshot.
            if (alias["id"] != group["alias_id"] || revision != group["alias_revision"]) {
                throw OpponentGroupConflict(CHANGED);
            }
        }
        // The positions matter: this function reads index 0 as the ID, 1 as the data and 2 as the
        // flag when the array comes back as `admitted`.
        rows.push_back(json::array({id, data, deleted}));
    }
    return rows;
}

// Callers treat an empty result differently: preflight() raises an AnalyticsError, while
// assert_current() reports a conflict.
std::optional<std::string> epoch_of(core::Connection& db) {
    return db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
}

// The membership registry of one admission: the players of each admitted
// membership hash in the admitted room.
class Membership {
public:
    Membership(const std::vector<json>& groups, std::optional<std::string> room) : room_(std::move(room)) {
        for (const json& group : groups) {
            // The entry is created before any member is looked at, so call() can tell an admitted
            // hash from an unknown one. Groups with equal membership share the entry.
            auto& players = registry_[group["membership_hash"].get<std::string>()];
            if (!room_) continue;
            for (const json& member : group["snapshot"]["members"]) {
                if (member["room"] == *room_) players.insert(member["player"].get<std::string>());
            }
        }
    }

    // Arguments are membership hash, room and player, in that order. The registration in
    // preflight() fixes their number at three, which the indexing relies on.
    core::SqlValue call(const std::vector<core::SqlValue>& args) const {
        const auto* hash = std::get_if<std::string>(&args[0]);
        const auto* room = std::get_if<std::string>(&args[1]);
        // Another room is an error and not a 0, because the registry holds players of the admitted
        // room only and could not answer for a different one.
        if (hash == nullptr || room == nullptr || !room_ || *room != *room_) throw AnalyticsError(ADMISSION_CHANGED);
        const auto players = registry_.find(*hash);
        if (players == registry_.end()) throw AnalyticsError(ADMISSION_CHANGED);
        const auto* player = std::get_if<std::string>(&args[2]);
        // A player value that is not text, such as SQL NULL, counts as no member and gives 0.
        return static_cast<int64_t>(player != nullptr && players->second.count(*player) ? 1 : 0);
    }

private:
    std::optional<std::string> room_;
    std::unordered_map<std::string, std::unordered_set<std::string>> registry_;
};

}  // namespace

json normalize_group(const json& value) { return clean_capture(value).first; }

json normalize_line(const json& value) {
    if (!exact_members(value, {"schema_version", "family", "actor_basis", "bindings", "steps", "gaps", "anchor_gap",
                               "holding_classifier", "opponent_groups"}) ||
        !value["schema_version"].is_number_integer() || value["schema_version"] != VERSION ||
        value["family"] != "draw" || (value["actor_basis"] != RECORDED && value["actor_basis"] != RETAINED) ||
        !value["bindings"].is_array() || !value["steps"].is_array()) {
        throw AnalyticsError(ENVELOPE);
    }
    // The raw line is measured before its bindings, steps and groups are worked through. The clean
    // line is measured again at the end, because it is rebuilt and may differ in size.
    if (canonical_size(value) > MAX_LINE_BYTES) throw AnalyticsError(TOO_LARGE);

    json shell_bindings = json::array();
    for (const json& binding : value["bindings"]) {
        if (!exact_members(binding, {"role", "basis", "anchor_relation"}) ||
            !one_of(prior_roles::BASES, binding["basis"]) || !one_of(prior_roles::RELATIONS, binding["anchor_relation"])) {
            throw AnalyticsError(BINDINGS);
        }
        // The plain basis is derived from the anchor relation, not from the binding's own basis.
        // This gives finish_line() bindings that carry only a role and a basis.
        shell_bindings.push_back(
            {{"role", binding["role"]}, {"basis", prior_roles::plain_basis(binding["anchor_relation"])}});
    }

    json clean = prior_roles::finish_line(value, std::move(shell_bindings),
                                          prior_roles::split_steps(value["steps"], STEP_HOLDING));

    const json& inclusions = value["opponent_groups"];
    if (!inclusions.is_array() || inclusions.empty() || inclusions.size() > 2) throw AnalyticsError(INCLUSION_COUNT);
    std::set<std::string> bound;
    for (const json& binding : clean["bindings"]) bound.insert(binding["role"].get<std::string>());
    json groups = json::array();
    for (const json& inclusion : inclusions) {
        // Erasing the role does two checks at once. An unbound role erases nothing, and a role
        // used a second time was already taken out by the first inclusion, so both give 0 and are
        // refused.
        if (!exact_members(inclusion, {"role", "group"}) || !inclusion["role"].is_string() ||
            bound.erase(inclusion["role"].get<std::string>()) == 0) {
            throw AnalyticsError(INCLUSION);
        }
        json group = core::as_analytics([&] { return normalize_group(inclusion["group"]); });
        groups.push_back({{"role", inclusion["role"]}, {"group", std::move(group)}});
    }
    // Sorting by role makes the clean line the same whichever order the client listed its
    // inclusions in.
    std::sort(groups.begin(), groups.end(), [](const json& a, const json& b) { return a["role"] < b["role"]; });

    clean["schema_version"] = VERSION;
    clean["actor_basis"] = value["actor_basis"];
    clean["opponent_groups"] = std::move(groups);
    // The result is dropped; the call is here for the limits on the combined groups. It has to
    // follow the assignments above, since dependencies() skips a line without a matching schema
    // version or without its groups.
    dependencies({clean});
    if (canonical_size(clean) > MAX_LINE_BYTES) throw AnalyticsError(TOO_LARGE);
    return clean;
}

std::vector<json> dependencies(const std::vector<json>& lines) {
    std::vector<const json*> captures;
    for (const json& line : lines) {
        if (!line.is_object()) continue;
        const auto schema = line.find("schema_version");
        // Schema versions 5, 6 and 7 contribute groups. Any other line is passed over silently, so
        // mixed lists of lines can be given.
        if (schema == line.end() || !schema->is_number_integer() || *schema < 5 || *schema > 7) continue;
        const auto inclusions = line.find("opponent_groups");
        if (inclusions == line.end() || !inclusions->is_array()) continue;
        for (const json& inclusion : *inclusions) {
            // A null value takes the place of an absent group, so that union_of() refuses it
            // instead of the inclusion being ignored. It is static because the list keeps its
            // address after the loop body ends.
            static const json missing;
            const auto group = inclusion.is_object() ? inclusion.find("group") : inclusion.end();
            captures.push_back(inclusion.is_object() && group != inclusion.end() ? &*group : &missing);
        }
    }
    return union_of(captures);
}

// Keeps only the three pins of each group and drops the snapshots, which keeps the receipt small.
// The order is that of `groups`.
json receipt(const std::vector<json>& groups) {
    json pins = json::array();
    for (const json& group : groups) {
        pins.push_back({{"alias_id", group["alias_id"]},
                        {"alias_revision", group["alias_revision"]},
                        {"membership_hash", group["membership_hash"]}});
    }
    return {{"schema_version", 1}, {"group_pins", std::move(pins)}};
}

ResolvedGroups preflight(core::Connection& db, const std::vector<json>& groups, const std::optional<std::string>& room,
                         bool authoring) {
    std::vector<const json*> captures;
    captures.reserve(groups.size());
    for (const json& group : groups) captures.push_back(&group);
    std::vector<json> admitted = union_of(captures);
    if (room) core::as_analytics([&] { return scalar(*room, "Execution room", 160); });
    // A missing room is accepted in authoring mode or when there is nothing to admit. Outside
    // those cases the membership function would have no room to answer for.
    if (!admitted.empty() && !room && !authoring) throw AnalyticsError(NO_ROOM);
    if (!admitted.empty() && room) {
        for (const json& group : admitted) {
            const json& members = group["snapshot"]["members"];
            // One member in the room is enough. A group with members in room A only is refused
            // when the execution room is B, although its capture is valid.
            if (std::none_of(members.begin(), members.end(), [&](const json& m) { return m["room"] == *room; })) {
                throw AnalyticsError(ROOM_MEMBERS);
            }
        }
    }
    // Passing null for the recorded rows forces the full parse and hash of each row, as nothing
    // has been admitted yet.
    json rows = current_rows(db, admitted, nullptr);
    const auto epoch = epoch_of(db);
    if (!epoch) throw AnalyticsError(NO_EPOCH);
    ResolvedGroups resolved;
    resolved.groups = std::move(admitted);
    resolved.rows = std::move(rows);
    resolved.epoch = *epoch;
    resolved.room = room;
    resolved.authoring = authoring;
    if (!authoring) {
        // Built from resolved.groups because `admitted` has been moved from. The registered
        // function holds a shared pointer, so the registry lives as long as the function does,
        // independent of the returned object.
        auto membership = std::make_shared<const Membership>(resolved.groups, room);
        db.create_function(std::string(MEMBER_FUNCTION), 3,
                           [membership](const std::vector<core::SqlValue>& args) { return membership->call(args); });
    }
    return resolved;
}

// Repeats the database side of the admission without validating the captures again. The epoch is
// compared first, then the rows; those unchanged since preflight() cost only a text comparison.
// Success returns the receipt of the admitted groups.
json assert_current(core::Connection& db, const ResolvedGroups& resolved) {
    const auto epoch = epoch_of(db);
    if (!epoch || *epoch != resolved.epoch) throw OpponentGroupConflict(EPOCH_CHANGED);
    current_rows(db, resolved.groups, &resolved.rows);
    return receipt(resolved.groups);
}

json base(const json& line) {
    json out = line;
    out.erase("actor_basis");
    out.erase("opponent_groups");
    // Reads from `line` because `out` has already lost the key. A retained line becomes schema 4
    // and keeps its basis as "wager_basis"; any other becomes schema 3 with no basis field.
    if (line.value("actor_basis", json()) == RETAINED) {
        out["schema_version"] = 4;
        out["wager_basis"] = RETAINED;
    } else {
        out["schema_version"] = 3;
    }
    return out;
}

}  // namespace qm::prior_opponent_groups

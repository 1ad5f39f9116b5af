/*
 * Checks saved alias records, gives each a content hash as its revision, and narrows an alias to
 * the members one use may combine. Stored text is parsed and normalised again on each read, so the
 * revision is recomputed from the data instead of being taken from the record. Resolving compares
 * that hash with the one the caller last saw and refuses a mismatch. Binding seated players scans
 * the live aliases and refuses a player claimed by two persons. No state is kept between calls.
 */
#include "quill_mark/statistics/alias_scope.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::alias_scope {

namespace {

using core::ValueError;
using nlohmann::json;

// Label and name limits count code points; the id limit counts bytes, which is the same as
// characters there because ids are restricted to ASCII.
constexpr std::size_t LABEL_MAXIMUM = 160;
constexpr std::size_t NAME_MAXIMUM = 100;
constexpr std::size_t ID_MAXIMUM = 100;

// 1 to `maximum` code points, none a control character (below 32, or 127
// to 159); otherwise "<title> must be an exact nonempty identity ...".
std::string label(const json& value, std::string_view title, std::size_t maximum = LABEL_MAXIMUM) {
    const auto failure = [&] {
        return ValueError(std::string(title) + " must be an exact nonempty identity without control characters");
    };
    if (!value.is_string()) throw failure();
    const std::string& text = value.get_ref<const std::string&>();
    const auto points = core::decode_utf8(text);
    // Malformed UTF-8 fails in the same way as empty or overlong text. The length is taken after
    // decoding, so 160 two-byte characters (320 bytes) still fit a limit of 160.
    if (!points || points->empty() || points->size() > maximum) throw failure();
    for (char32_t point : *points) {
        if (point < 32 || (point >= 127 && point <= 159)) throw failure();
    }
    return text;
}

std::string identifier(const json& value) {
    const auto failure = [] { return ValueError("Choose a saved player alias"); };
    if (!value.is_string()) throw failure();
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > ID_MAXIMUM) throw failure();
    // Checked byte by byte: the bytes of a multi-byte character are all 128 or above, so non-ASCII
    // letters fall outside the ranges and are refused.
    for (unsigned char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (!allowed) throw failure();
    }
    return text;
}

// Hashes the fields that define the alias. Members are sorted first, so the same set listed in
// another order gives the same revision. A present updated_at is part of the hash, so a changed
// timestamp changes the revision even when the members stay the same.
std::string revision_of(const json& alias) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const json& member : alias["members"]) {
        pairs.emplace_back(member["room"].get<std::string>(), member["player"].get<std::string>());
    }
    // UTF-8 byte order is code-point order.
    std::sort(pairs.begin(), pairs.end());
    json sorted = json::array();
    for (const auto& [room, player] : pairs) sorted.push_back({{"room", room}, {"player", player}});
    json identity = {{"id", alias["id"]}, {"name", alias["name"]}, {"kind", alias["kind"]}, {"members", sorted}};
    if (alias.contains("updated_at")) identity["updated_at"] = alias["updated_at"];
    return hud_manifest::canonical_hash(identity);
}

// Exact comparison with no case folding or trimming; the same player name in another room is a
// different member.
bool same_member(const json& member, const std::string& room, const std::string& player) {
    return member["room"] == room && member["player"] == player;
}

}  // namespace

std::string validate_id(const json& value) { return identifier(value); }

std::string validate_revision(const json& value) {
    const auto failure = [] { return ValueError("Provide the current alias revision"); };
    if (!value.is_string()) throw failure();
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 64) throw failure();
    for (char c : text) {
        // Uppercase digits are refused, not folded, because resolve_alias compares revisions as
        // plain strings.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw failure();
    }
    return text;
}

json normalize_alias(const json& value) {
    if (!value.is_object()) throw ValueError("Saved alias must be an object");
    // A missing id is passed on as null, so it fails the string check with the same message as an
    // id of the wrong type. The name is handled the same way.
    const std::string id = identifier(value.contains("id") ? value["id"] : json());
    const std::string name = label(value.contains("name") ? value["name"] : json(), "Alias name", NAME_MAXIMUM);
    // The default covers a missing kind only; an explicit null is kept and then refused by the
    // next check.
    const json kind = value.contains("kind") ? value["kind"] : json("group");
    if (kind != "person" && kind != "group") throw ValueError("Choose person or group alias semantics");
    const bool person = kind == "person";
    const std::size_t maximum = person ? MAX_PERSON_MEMBERS : MAX_GROUP_MEMBERS;
    const auto listed = value.find("members");
    // Counted before duplicates are dropped.
    if (listed == value.end() || !listed->is_array() || listed->empty() || listed->size() > maximum) {
        // A person list of 101 entries is refused even if one is a repeat and 100 distinct members
        // would remain.
        throw ValueError("A " + kind.get<std::string>() + " alias needs 1 to " + std::to_string(maximum) +
                         " exact room/player identities");
    }
    json members = json::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (const json& member : *listed) {
        // The size test makes the match exact: a member with an extra key is refused, not
        // stripped.
        if (!member.is_object() || member.size() != 2 || !member.contains("room") || !member.contains("player")) {
            throw ValueError("Each alias member requires exactly room and player");
        }
        std::string room = label(member["room"], "Room");
        std::string player = label(member["player"], "Player");
        // The set decides whether a pair is new and the array keeps first-seen order, so A, B, A
        // becomes A, B. Pairs are compared after label has accepted both texts.
        if (seen.emplace(room, player).second) members.push_back({{"room", room}, {"player", player}});
    }
    json alias = {{"id", id}, {"name", name}, {"kind", kind}, {"members", members}};
    if (value.contains("updated_at")) alias["updated_at"] = label(value["updated_at"], "Alias timestamp");
    // Computed last, from the normalised fields. A revision supplied in the input is never read,
    // so a caller cannot carry an old one through.
    alias["revision"] = revision_of(alias);
    return alias;
}

// An unknown id and a deleted alias both give nullopt; a malformed id throws before the database
// is touched.
std::optional<std::string> alias_text(core::Connection& db, const json& alias_id) {
    const std::string id = identifier(alias_id);
    auto statement = db.prepare("SELECT data FROM player_aliases WHERE id = ?1 AND deleted = 0");
    statement.bind(1, id);
    if (!statement.step()) return std::nullopt;
    return statement.column_text(0);
}

json read_alias(core::Connection& db, const json& alias_id) {
    const auto text = alias_text(db, alias_id);
    if (!text) throw ValueError("Player alias no longer exists; refresh the alias list");
    return normalize_alias(core::parse_strict_json(*text));
}

ResolvedAlias resolve_alias(core::Connection& db, const json& alias_id, std::string_view usage, const json& room,
                            const json& player, const json& expected_revision) {
    if (usage != "report" && usage != "sessions" && usage != "hud") throw ValueError("Unknown alias use");
    json alias = read_alias(db, alias_id);
    const std::string revision = alias["revision"].get<std::string>();
    // Null skips the comparison. A malformed revision is a ValueError from validate_revision,
    // whereas a well-formed one that differs is a conflict, so callers can tell bad input from an
    // alias that has changed.
    if (!expected_revision.is_null() && validate_revision(expected_revision) != revision) {
        throw AliasScopeConflict("Alias membership or semantics changed; reload the selected alias");
    }
    // Groups pass for reports alone; the other two uses treat the members as one person.
    if (usage != "report" && alias["kind"] != "person") {
        throw ValueError(
            "Research groups cannot combine Sessions or HUD player identities; select a single-person alias");
    }
    json members = alias["members"];
    // Narrows to the current room once the seated player is confirmed as a member. With members
    // (R, a), (R, b) and (S, c), player a in room R gives a and b; player c in room R is refused,
    // because the pair must match as a whole.
    if (usage == "hud") {
        const std::string current_room = label(room, "Current room");
        const std::string current_player = label(player, "Current player");
        const bool member = std::any_of(members.begin(), members.end(), [&](const json& item) {
            return same_member(item, current_room, current_player);
        });
        if (!member) throw ValueError("The current exact room/player is not a member of this person alias");
        json kept = json::array();
        for (const json& item : members) {
            if (item["room"] == current_room) kept.push_back(item);
        }
        members = std::move(kept);
    }
    // The returned alias keeps its full member list, while members holds the narrowed one. The
    // revision was copied out earlier, so moving the alias here does not affect it.
    return {std::move(alias), std::move(members), revision, std::string(usage)};
}

json person_aliases_for_players(core::Connection& db, const json& room, const json& players) {
    const std::string current_room = label(room, "Current room");
    if (!players.is_array() || players.size() > 10) {
        throw ValueError("Provide at most ten distinct current player names");
    }
    std::set<std::string> seated;
    for (const json& player : players) {
        if (!seated.insert(label(player, "Current player")).second) {
            throw ValueError("Provide distinct current player names");
        }
    }
    json bindings = json::object();
    auto statement = db.prepare("SELECT data FROM player_aliases WHERE deleted = 0 ORDER BY id");
    while (statement.step()) {
        // Normalised before the kind is checked, so one stored record that no longer validates,
        // even a group, fails the whole call.
        const json alias = normalize_alias(core::parse_strict_json(statement.column_text(0)));
        if (alias["kind"] != "person") continue;
        json same_room = json::array();
        for (const json& member : alias["members"]) {
            if (member["room"] == current_room) same_room.push_back(member);
        }
        for (const json& member : same_room) {
            const std::string& player = member["player"].get_ref<const std::string&>();
            if (!seated.contains(player)) continue;
            // Members are distinct within one alias, so a player already bound here must have come
            // from an earlier alias. Throwing avoids letting id order choose the winner.
            if (bindings.contains(player)) {
                throw AliasScopeConflict(
                    "A player belongs to more than one person alias; resolve the conflicting identities");
            }
            // Two seated players of the same alias each get an entry with the same full list of
            // that alias's members in the room, including members who are not seated.
            bindings[player] = {{"alias_id", alias["id"]},
                                {"name", alias["name"]},
                                {"revision", alias["revision"]},
                                {"kind", "person"},
                                {"members", same_room}};
        }
    }
    return bindings;
}

}  // namespace qm::alias_scope

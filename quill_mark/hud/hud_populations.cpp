/*
 * Finds the person aliases of a table's seated players, and reads counters for one account or for
 * several combined. populations builds the rows that a manifest stores as alias_populations,
 * population picks one player's row from there, and values accepts such a row, or null, as its
 * selection.
 */
#include "quill_mark/hud/hud_populations.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/saved_aliases.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/queries.hpp"

namespace qm::hud_populations {

using core::ValueError;
using nlohmann::json;

namespace {

json seated_players(core::Connection& db, const json& table) {
    if (table.contains("players")) return table["players"];
    const json current = queries::table_lookup(db, table.value("binding_id", json()));
    // Without its own players the row relies on a fresh lookup, so the revision must match;
    // otherwise seats from a newer line-up could enter the manifest.
    if (current.is_null() || current["lineup_revision"] != table.value("lineup_revision", json())) {
        throw ValueError(LINEUP_CHANGED);
    }
    return current["players"];
}

}  // namespace

json populations(core::Connection& db, const json& table) {
    const json& room = table.at("room");
    std::set<std::string> seated;
    for (const json& seat : seated_players(db, table)) seated.insert(seat.at("name").get<std::string>());

    json rows = json::array();
    std::set<std::string> bound;
    std::size_t members = 0;
    bool twice = false;
    for (const json& alias : saved_aliases::aliases(db)) {
        if (alias["kind"] != "person") continue;
        for (const json& member : alias["members"]) {
            if (member["room"] != room) continue;
            const std::string& player = member["player"].get_ref<const std::string&>();
            if (!seated.contains(player)) continue;
            const auto resolved = alias_scope::resolve_alias(db, alias["id"], "hud", room, member["player"]);
            // insert fails when the player already has a row from another alias membership. Such a
            // table is refused below, since one seat cannot have two sums.
            twice = twice || !bound.insert(player).second;
            // Counts accounts per row: two seated players of one five-account alias add 10.
            members += resolved.members.size();
            rows.push_back({{"player", player},
                            {"alias_id", alias["id"]},
                            {"alias_revision", resolved.revision},
                            {"name", resolved.alias["name"]},
                            {"members", resolved.members}});
        }
    }
    // Sorting by player keeps the manifest's hash independent of the order in which aliases are
    // read.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const json& a, const json& b) { return a["player"].get_ref<const std::string&>() <
                                                               b["player"].get_ref<const std::string&>(); });
    // The limits are inclusive, so 10 rows and 100 members still pass.
    if (rows.size() > MAX_ROWS || twice || members > MAX_MEMBERS ||
        core::json_text(rows, {.sort_keys = false, .spaced = true}).size() > MAX_BYTES) {
        throw ValueError(TOO_MANY);
    }
    return {{"version", 1}, {"players", std::move(rows)}};
}

json population(const json& manifest, const std::string& player) {
    if (!manifest.is_object()) return nullptr;
    const auto block = manifest.find("alias_populations");
    if (block == manifest.end() || !block->is_object() || !block->contains("players")) return nullptr;
    for (const json& row : (*block)["players"])
        if (row.value("player", std::string()) == player) return row;
    return nullptr;
}

json values(hud_cache::HudCache& cache, const json& ids, const json& scope, const json& selected, const json& versions) {
    // Null means no alias row applies, so the scope alone identifies the account to read.
    if (selected.is_null()) return cache.values(ids, scope, versions);
    return cache.combined_values(ids, scope, selected.at("members"), versions);
}

}  // namespace qm::hud_populations

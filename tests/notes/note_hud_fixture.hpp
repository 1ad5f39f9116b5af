#pragma once
// Ann and Bob at the club's table Alpha, Ann's second account Annie at Beta;
// the person alias "ann" holds both, and the HUD profile "sum" combines
// person aliases. A HUD note question about Ann's VPIP at Alpha.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/store/store.hpp"
#include "reports/heads_up_hands.hpp"
#include "storage/stored_hands.hpp"

namespace qm::testing {

inline nlohmann::json at_club(nlohmann::json hand, const std::string& table) {
    hand["room"] = "Club";
    hand["table_name"] = table;
    return hand;
}

// The admitted table Alpha of the profile "sum".
inline nlohmann::json admit_club_table(store::Store& store) {
    using nlohmann::json;
    const json hands = json::array({at_club(heads_up("1", 0, true), "Alpha"),
                                    at_club(renamed(heads_up("2", 1, true), "Ann", "Annie"), "Beta")});
    store.import_text(hands.dump(), "hands.json");
    store.save_profile({{"id", "sum"}, {"name", "sum"}, {"family", "draw"}, {"stats", json::array({"vpip"})},
                        {"combine_person_aliases", true}});
    store.save_alias({{"id", "ann"}, {"name", "Ann"}, {"kind", "person"},
                      {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}, {{"room", "Club"}, {"player", "Annie"}}})}});
    const json answer =
        hud_values::manifest_answer(store, {{"profile", "sum"}, {"table", "Alpha"}}, "user", hud_populations::populations);
    return answer["tables"].at(0);
}

inline nlohmann::json club_hud_context(store::Store& store, const nlohmann::json& table) {
    using nlohmann::json;
    const json& manifest = table["hud_manifest"];
    json filters = {{"player", "Ann"}};
    for (const auto field : hud_scope::HUD_SCOPE_FIELDS) filters[std::string(field)] = manifest["scope"][std::string(field)];
    return {{"id", "vpip"},
            {"version", 1},
            {"definition_hash", hud_manifest::canonical_hash(store.analytics->definition("vpip", 1))},
            {"source", "hud"},
            {"filters", filters},
            {"hud", {{"profile", "sum"}, {"binding_id", table["binding_id"]}, {"expected_hud_manifest", manifest["manifest_id"]}}}};
}

}  // namespace qm::testing

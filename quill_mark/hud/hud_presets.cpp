/*
 * Builds the starter catalogue from the GAMES table and, separately, the game scopes that defaults
 * may name from the variants list. preset turns a table row and a generation into a complete
 * profile, and preset_catalog keeps the results in one static object into which find_preset
 * returns pointers. supported_game_scopes derives its list anew on each call, while
 * advertised_keys caches it as canonical text for game_key and is_advertised_key. The two sources
 * are not cross-checked here, so they have to be kept in step.
 */
#include "quill_mark/hud/hud_presets.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::hud_presets {

using core::ValueError;
using nlohmann::json;

namespace {

// One row of the starter table. rounds and largest_draw decide which draw statistics a preset
// lists, so changing them changes the profile users copy.
struct Game {
    std::string_view family;
    std::string_view variant;
    std::string_view ruleset_id;
    std::string_view label;
    int rounds;       // draw rounds
    int largest_draw;  // most cards one draw may replace
};

// The starter games in catalogue order.
constexpr Game GAMES[] = {
    {"draw", "deuce_single", "legacy.deuce_single.v1", "2\u20137 Single Draw", 1, 5},
    {"draw", "deuce_triple", "legacy.deuce_triple.v1", "2\u20137 Triple Draw", 3, 5},
    {"draw", "ace_triple", "legacy.ace_triple.v1", "A\u20135 Triple Draw", 3, 5},
    {"draw", "badugi", "legacy.badugi.v1", "Badugi", 3, 4},
    {"draw", "five_card_draw", "legacy.five_card_draw.v1", "Five Card Draw", 1, 5},
    {"draw", "ace_single", "legacy.ace_single.v1", "A\u20135 Single Draw", 1, 5},
    {"draw", "badugi_single", "legacy.badugi_single.v1", "Single Draw Badugi", 1, 4},
    {"draw", "badeucey", "legacy.badeucey.v1", "Badeucey", 3, 5},
    {"draw", "badacey", "legacy.badacey.v1", "Badacey", 3, 5},
    {"draw", "archie", "legacy.archie.v1", "Archie", 3, 5},
    {"draw", "archie_66", "legacy.archie_66.v1", "Archie 66", 3, 5},
    {"draw", "archie_99", "legacy.archie_99.v1", "Archie 99", 3, 5},
    {"draw_community", "drawmaha_badugi", "drawmadugi.barge.qm1", "Dramadugi (BARGE)", 1, 3},
    {"draw_community", "drawmaha_21", "drawmaha_21.barge.qm1", "Dramaha 21 (BARGE)", 1, 3},
    {"draw_community", "drawmaha_49", "drawmaha_49.barge.qm1", "Dramaha 49 (BARGE)", 1, 3},
    {"draw_community", "drawmaha_ace_five", "drawmaha_ace_five.wsop2026.qm1", "Drawmaha A\u20135 (WSOP 2026 rules)", 1,
     3},
    {"draw_community", "drawmaha_deuce", "drawmaha_deuce.swc.qm1", "Drawmaha 2\u20137 (SwC rules)", 1, 5},
    {"draw_community", "drawmaha_high", "drawmaha_high.barge.qm1", "Dramaha high (BARGE)", 1, 5},
    {"draw_community", "drawmaha_high_triple", "drawmaha_high.barge_triple.qm1", "Triple-draw Dramaha (BARGE)", 3, 5},
    {"draw_community", "drawmaha_high", "drawmaha_high.swc.qm1", "Drawmaha high (SwC rules)", 1, 5},
    {"draw_community", "drawmaha_high", "drawmaha_high.wsop2026.qm1", "Drawmaha high (WSOP 2026 rules)", 1, 3},
    {"draw_community", "sviten_high", "sviten_high.swc.qm1", "Sviten Special (SwC rules)", 1, 5},
};

// Draw ids are built from the variant, for example draw_starter_badugi_v1. Hybrid ids use the rule
// set instead, because the variant drawmaha_high occurs in three rows and would give three equal
// ids; dots become underscores, as in hybrid_starter_drawmaha_21_barge_qm1_v1.
std::string preset_id(const Game& game, int generation) {
    std::string stem;
    if (game.family == "draw") {
        stem = "draw_starter_" + std::string(game.variant);
    } else {
        std::string ruleset(game.ruleset_id);
        std::replace(ruleset.begin(), ruleset.end(), '.', '_');
        stem = "hybrid_starter_" + ruleset;
    }
    return stem + "_v" + std::to_string(generation);
}

json scope_of(const Game& game) {
    return {{"family", game.family}, {"variant", game.variant}, {"ruleset_id", game.ruleset_id}};
}

// The ids come from loops over rounds and draw sizes. Badugi, with 3 rounds and up to 4 cards,
// gets 2 + 3 = 5 main statistics and 3 + 3 * 4 = 15 popup statistics. Hybrid games use the same
// pattern with the prefix hybrid_.
json preset(const Game& game, int generation) {
    const std::string p = game.family == "draw" ? "" : "hybrid_";
    json stats = json::array({p + "vpip", p + "pfr"});
    for (int k = 1; k <= game.rounds; ++k) stats.push_back(p + "pat_draw_" + std::to_string(k));
    json popup = json::array({p + "rfi", p + "three_bet", p + "fold_three_bet"});
    for (int k = 1; k <= game.rounds; ++k) {
        for (int c = 1; c <= game.largest_draw; ++c) {
            popup.push_back(p + "draw_" + std::to_string(k) + "_cards_" + std::to_string(c));
        }
    }
    json versions = json::object();
    for (const json& list : {stats, popup}) {
        for (const json& id : list) versions[id.get<std::string>()] = 1;
    }
    // This must follow the loop, which sets every id to 1. The three_bet version is the one part
    // of the profile that differs between generations.
    versions[p + "three_bet"] = generation;
    json out = {{"id", preset_id(game, generation)},
                {"revision", generation},
                {"label", game.label},
                {"scope", scope_of(game)},
                {"profile",
                 {{"name", std::string(game.label) + " starter"},
                  {"family", game.family},
                  {"stats", stats},
                  {"popup_stats", popup},
                  {"stat_versions", versions},
                  {"opacity", 0.96},
                  {"layout", "grid"},
                  {"preferred_seat", nullptr}}}};
    // The link points back to the same game's previous generation; generation 1 has no such
    // member.
    if (generation > 1) out["supersedes"] = preset_id(game, generation - 1);
    return out;
}

// Built on first use and shared afterwards. If supported_game_scopes throws, the static stays
// uninitialised and the next call tries again.
const std::set<std::string>& advertised_keys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> out;
        const json scopes = supported_game_scopes();
        for (const json& entry : scopes["scopes"]) {
            const json& scope = entry["scope"];
            out.insert(core::canonical_json(json::array({scope["family"], scope["variant"], scope["ruleset_id"]})));
        }
        return out;
    }();
    return keys;
}

}  // namespace

// The table's 22 games times 3 generations make 66 presets, and only the last generation's ids go
// into current_preset_ids. The object is built once and lives to the end of the program, so
// pointers into it stay valid.
const json& preset_catalog() {
    static const json catalog = [] {
        json presets = json::array();
        json current = json::array();
        for (int generation = 1; generation <= GENERATIONS; ++generation) {
            for (const Game& game : GAMES) {
                presets.push_back(preset(game, generation));
                if (generation == GENERATIONS) current.push_back(preset_id(game, generation));
            }
        }
        return json{{"schema_version", 1},
                    {"revision", CATALOG_REVISION},
                    {"presets", std::move(presets)},
                    {"current_preset_ids", std::move(current)}};
    }();
    return catalog;
}

// A linear scan that returns a pointer into the static catalogue, so the caller must not free it.
// Anything but a string yields null.
const json* find_preset(const json& preset_id) {
    if (!preset_id.is_string()) return nullptr;
    for (const json& preset : preset_catalog()["presets"]) {
        if (preset["id"] == preset_id) return &preset;
    }
    return nullptr;
}

json supported_game_scopes() {
    json draw = json::array();
    std::vector<std::pair<std::string, json>> hybrid;
    for (const json& game : variants::canonical_variant_list()) {
        // A missing field reads as null and falls through to the error branch, so a game of an
        // unknown kind stops the whole list instead of being left out.
        const json family = game.value("family", json());
        const json schema = game.value("canonical_schema_version", json());
        if (family == "draw" && schema == 1) {
            draw.push_back({{"label", game["name"]},
                            {"scope",
                             {{"family", "draw"},
                              {"variant", game["id"]},
                              {"ruleset_id", "legacy." + game["id"].get<std::string>() + ".v1"}}}});
        } else if (family == "draw_community" && schema == 2) {
            // A hybrid game yields one scope per rule set, whereas a draw game has a single scope
            // with a rule set id derived from the game id, as in legacy.badugi.v1.
            for (const json& ruleset : game["rulesets"]) {
                hybrid.emplace_back(ruleset["id"].get<std::string>(),
                                    json{{"label", ruleset["name"]},
                                         {"scope",
                                          {{"family", "draw_community"},
                                           {"variant", game["id"]},
                                           {"ruleset_id", ruleset["id"]}}}});
            }
        } else {
            throw ValueError("The supported HUD game catalog has an unsupported family or schema");
        }
    }
    std::stable_sort(hybrid.begin(), hybrid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, entry] : hybrid) draw.push_back(std::move(entry));
    std::set<std::string> identities;
    // Duplicate scopes collapse in the set, so a size below that of the list means one was listed
    // twice.
    for (const json& entry : draw) identities.insert(core::canonical_json(entry["scope"]));
    if (draw.empty() || draw.size() > MAX_GAME_DEFAULTS || identities.size() != draw.size()) {
        throw ValueError("The supported HUD game catalog is invalid or exceeds its bounded capacity");
    }
    return {{"schema_version", 1}, {"revision", 1}, {"scopes", std::move(draw)}};
}

// The array fixes the order of the three parts, giving a text such as
// ["draw","badugi","legacy.badugi.v1"]. The shape is tested before the lookups, and the text is
// returned only if it is advertised, which is the same test the selection document applies to its
// default keys.
std::string game_key(const json& scope) {
    bool exact = scope.is_object() && scope.size() == 3;
    for (const char* key : {"family", "variant", "ruleset_id"}) exact = exact && scope.contains(key);
    if (!exact) throw ValueError("Choose an exact supported game scope");
    const std::string key =
        core::canonical_json(json::array({scope["family"], scope["variant"], scope["ruleset_id"]}));
    if (!is_advertised_key(key)) throw ValueError("Choose an advertised exact game scope");
    return key;
}

bool is_advertised_key(const std::string& key) { return advertised_keys().contains(key); }

}  // namespace qm::hud_presets

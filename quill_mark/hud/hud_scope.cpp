/*
 * Turns a HUD scope object into its normal form, or refuses it. The exact key set is checked
 * first, which is what lets the later reads use at() on known keys. The allowed betting and game
 * kinds follow, then parsing, then a demand that no parsed identity is empty, and last the match
 * between ruleset and variant. The result is rebuilt from the parsed values instead of copied from
 * the input, and the explicit refusals here are AnalyticsErrors.
 */
#include "quill_mark/hud/hud_scope.hpp"

#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::hud_scope {

using core::AnalyticsError;
using nlohmann::json;

namespace {

std::string expected_fields(bool include_player) {
    std::string out;
    for (auto field : HUD_SCOPE_FIELDS) out += (out.empty() ? "" : ", ") + std::string(field);
    if (include_player) out += ", player";
    return out;
}

// Equal size plus the presence of every required name rules out extra keys without looking for
// them: 8 fields, or 9 with player. A scope that carries player when it was not asked for has 9
// keys against 8 and is refused.
bool exact_key_set(const json& scope, bool include_player) {
    const size_t expected = HUD_SCOPE_FIELDS.size() + (include_player ? 1 : 0);
    if (!scope.is_object() || scope.size() != expected) return false;
    for (auto field : HUD_SCOPE_FIELDS) {
        if (!scope.contains(field)) return false;
    }
    return !include_player || scope.contains("player");
}

bool hybrid_variant(std::string_view variant) {
    for (const auto& rule : hybrid_rules::HYBRID_RULES) {
        if (rule.variant == variant) return true;
    }
    return false;
}

}  // namespace

json normalize_scope(const json& scope, bool include_player) {
    if (!exact_key_set(scope, include_player)) {
        throw AnalyticsError("HUD scope requires exactly " + expected_fields(include_player));
    }
    // Comparing the raw JSON with text is exact and case-sensitive, and a number or null simply
    // compares unequal, so a wrong type ends in the same refusal as a wrong word.
    const json& betting = scope.at("betting");
    if (betting != "limit" && betting != "no_limit" && betting != "pot_limit") {
        throw AnalyticsError("HUD betting must be limit, no_limit or pot_limit");
    }
    const json& game_kind = scope.at("game_kind");
    if (game_kind != "cash" && game_kind != "tournament" && game_kind != "unknown") {
        throw AnalyticsError("HUD game_kind must be cash, tournament or unknown");
    }
    const auto parsed = query_filters::QueryFilters::parse(scope);
    const std::string* texts[] = {&parsed.room,    &parsed.family,    &parsed.variant,  &parsed.ruleset_id,
                                  &parsed.betting, &parsed.game_kind, &parsed.currency};
    // The key set check proves only that the names are there; an empty value would still leave the
    // population open. The player is tested only when requested, and has_value() here is what
    // makes the later dereference of unit_scale valid.
    bool explicit_identity = parsed.unit_scale.has_value() && (!include_player || !parsed.player.empty());
    for (const std::string* text : texts) explicit_identity = explicit_identity && !text->empty();
    if (!explicit_identity) throw AnalyticsError("Every HUD scope identity must be explicit");

    // For the draw family the ruleset id is derived, not looked up: a variant V must be listed in
    // VARIANTS, must not belong to a hybrid rule, and accepts only "legacy.V.v1".
    if (parsed.family == "draw") {
        const bool standard = variants::VARIANTS.find(parsed.variant) != nullptr && !hybrid_variant(parsed.variant);
        if (!standard || parsed.ruleset_id != "legacy." + parsed.variant + ".v1") {
            throw AnalyticsError("Legacy HUD ruleset identity does not match the draw variant");
        }
    } else {
        const hybrid_rules::HybridRule* rule = nullptr;
        try {
            // The lookup reports an unknown id as a ValueError; it is rethrown with the same text
            // so that callers see one error type for a refused scope.
            rule = &hybrid_rules::get_hybrid_rule(parsed.ruleset_id);
        } catch (const core::ValueError& error) {
            throw AnalyticsError(error.what());
        }
        if (rule->variant != parsed.variant) {
            throw AnalyticsError("Hybrid HUD ruleset identity does not match the variant");
        }
    }

    json out = json::object();
    out["room"] = parsed.room;
    out["family"] = parsed.family;
    out["variant"] = parsed.variant;
    out["ruleset_id"] = parsed.ruleset_id;
    out["betting"] = parsed.betting;
    out["game_kind"] = parsed.game_kind;
    out["currency"] = parsed.currency;
    out["unit_scale"] = *parsed.unit_scale;
    if (include_player) out["player"] = parsed.player;
    return out;
}

}  // namespace qm::hud_scope

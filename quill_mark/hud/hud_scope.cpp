#include "quill_mark/hud/hud_scope.hpp"

#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/hud/hud_eligibility.hpp"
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
    bool explicit_identity = parsed.unit_scale.has_value() && (!include_player || !parsed.player.empty());
    for (const std::string* text : texts) explicit_identity = explicit_identity && !text->empty();
    if (!explicit_identity) throw AnalyticsError("Every HUD scope identity must be explicit");

    if (parsed.family == "draw") {
        const bool standard = variants::VARIANTS.find(parsed.variant) != nullptr && !hybrid_variant(parsed.variant);
        if (!standard || parsed.ruleset_id != "legacy." + parsed.variant + ".v1") {
            throw AnalyticsError("Legacy HUD ruleset identity does not match the draw variant");
        }
    } else {
        const hybrid_rules::HybridRule* rule = nullptr;
        try {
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

bool canonical_revision(std::string_view value) {
    if (value.empty() || value.size() > 16) return false;
    if (value.size() > 1 && value[0] == '0') return false;
    int64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number <= MAX_CONTEXT_REVISION;
}

int64_t context_revision(core::Connection& db) {
    if (!layout::table_exists(db, "hud_cache_meta")) throw std::runtime_error(REVISION_INVALID);
    auto select = db.prepare("SELECT typeof(value), value FROM hud_cache_meta WHERE key='context_revision'");
    if (!select.step() || select.column_text(0) != "text") throw std::runtime_error(REVISION_INVALID);
    const std::string value = select.column_text(1);
    if (!canonical_revision(value)) throw std::runtime_error(REVISION_INVALID);
    return std::stoll(value);
}

std::string context_trigger_sql(std::string_view event) {
    std::string hands;
    std::string when_changed;
    if (event == "insert") {
        hands = "NEW.hand_row_id";
    } else if (event == "delete") {
        hands = "OLD.hand_row_id";
    } else if (event == "update") {
        hands = "OLD.hand_row_id,NEW.hand_row_id";
        when_changed =
            " AND (OLD.hand_row_id IS NOT NEW.hand_row_id"
            " OR OLD.context_version IS NOT NEW.context_version"
            " OR OLD.canonical_digest IS NOT NEW.canonical_digest"
            " OR OLD.game_kind IS NOT NEW.game_kind OR OLD.issue IS NOT NEW.issue)";
    } else {
        throw std::invalid_argument("unknown HUD context trigger event");
    }
    std::string upper(event);
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    return "CREATE TRIGGER hud_context_" + std::string(event) + " AFTER " + upper +
           " ON hand_game_context"
           " WHEN EXISTS (SELECT 1 FROM hud_cache_completions done"
           " JOIN participant_facts p ON p.hand_row_id=done.hand_row_id"
           " WHERE done.hand_row_id IN (" +
           hands + "))" + when_changed +
           " BEGIN " + std::string(REVISION_GUARD_SQL) +
           " DELETE FROM hud_statistic_cache WHERE EXISTS ("
           " SELECT 1 FROM participant_facts p WHERE p.hand_row_id IN (" +
           hands +
           ")"
           " AND p.room=hud_statistic_cache.room AND p.family=hud_statistic_cache.family"
           " AND p.variant=hud_statistic_cache.variant AND p.ruleset_id=hud_statistic_cache.ruleset_id"
           " AND p.player=hud_statistic_cache.player AND p.currency=hud_statistic_cache.currency"
           " AND p.unit_scale=hud_statistic_cache.unit_scale); " +
           std::string(REVISION_ADVANCE_SQL) + " END";
}

void install_context_invalidation(core::Connection& db) {
    if (!db.in_transaction()) throw std::runtime_error("HUD context setup requires a transaction");
    db.exec("INSERT INTO hud_cache_meta(key,value) VALUES ('context_revision','0') ON CONFLICT(key) DO NOTHING");
    context_revision(db);
    if (!layout::catalogue_entry(db, "hand_game_context")) return;
    game_context::assert_schema(db);
    for (std::string_view event : {"insert", "update", "delete"}) {
        const std::string name = "hud_context_" + std::string(event);
        const std::string expected = context_trigger_sql(event);
        const auto stored = layout::catalogue_entry(db, name);
        if (!stored) {
            db.exec(expected);
        } else if (stored->type != "trigger" || !stored->sql || !layout::same_stripped(*stored->sql, expected)) {
            throw std::runtime_error(TRIGGERS_UNSUPPORTED);
        }
    }
}

void assert_hud_storage(core::Connection& db, const std::function<void()>& check) {
    hud_eligibility::assert_schema(db, check, true);
    hud_cache::assert_cache_storage(db, check);
}

}  // namespace qm::hud_scope

/*
 * Turns a counter read's scope and statistic ids into the values that name stored rows and decide
 * whether they still apply. A scope in one of the two shorter shapes is widened step by step until
 * it passes the same normalizer as the full one, so later code handles a single key layout. The
 * selection half checks ids, versions and game family before handing out definitions. Each
 * definition is then hashed together with the room's policy and the generations of the projections
 * it reads, so a change in one of these gives another hash and the stored row no longer matches.
 */
#include "quill_mark/hud/hud_counter_keys.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::hud_counter_keys {

using core::AnalyticsError;
using nlohmann::json;

namespace {

// The size test plus one lookup per field proves an exact match, because the listed names are
// distinct. One extra or misspelled key makes it false.
template <std::size_t N>
bool exact_keys(const json& value, const std::array<std::string_view, N>& fields) {
    if (value.size() != N) return false;
    return std::all_of(fields.begin(), fields.end(), [&](std::string_view field) { return value.contains(field); });
}

// Needs a known variant that no hybrid rule uses, since the five-field shape carries no ruleset to
// tell hybrid rules apart.
bool standard_draw_variant(const json& variant) {
    if (!variant.is_string()) return false;
    const std::string& name = variant.get_ref<const std::string&>();
    if (variants::VARIANTS.find(name) == nullptr) return false;
    return std::none_of(hybrid_rules::HYBRID_RULES.begin(), hybrid_rules::HYBRID_RULES.end(),
                        [&](const auto& rule) { return rule.variant == name; });
}

// The old shape is checked as a concrete key would be, then opened up to
// every betting structure and game kind.
json old_scope(json value) {
    value["betting"] = "no_limit";
    value["game_kind"] = "unknown";
    json key = hud_scope::normalize_scope(value, true);
    // Blanked only after normalizing, which sees concrete values; the empty text later drops these
    // two fields from the engine filters.
    key["betting"] = "";
    key["game_kind"] = "";
    return key;
}

// Unsigned values get their own branch because reading a number above the int64 range as signed
// could wrap it. Floats such as 1.0, booleans and text are refused.
bool exact_version(const json& version) {
    if (version.is_number_unsigned()) {
        const auto number = version.get<uint64_t>();
        return number >= 1 && number <= static_cast<uint64_t>(MAX_VERSION);
    }
    if (!version.is_number_integer()) return false;
    const auto number = version.get<int64_t>();
    return number >= 1 && number <= MAX_VERSION;
}

}  // namespace

json scope(const json& value) {
    if (!value.is_object()) throw AnalyticsError(SCOPE_NOT_OBJECT);
    if (exact_keys(value, OLD_SCOPE_FIELDS)) return old_scope(value);
    if (exact_keys(value, LEGACY_SCOPE_FIELDS)) {
        const json& variant = value.at("variant");
        if (!standard_draw_variant(variant)) throw AnalyticsError(LEGACY_HYBRID);
        json widened = value;
        // Lifts five fields to seven, so a variant "x" gets the ruleset "legacy.x.v1"; old_scope
        // then adds the last two.
        widened["family"] = "draw";
        widened["ruleset_id"] = "legacy." + variant.get<std::string>() + ".v1";
        return old_scope(std::move(widened));
    }
    return hud_scope::normalize_scope(value, true);
}

bool requires_participation(std::string_view room) { return room == "PokerStars"; }

std::string fingerprint_text(const json& value) { return core::json_text(value, {.ensure_ascii = true}); }

std::string fingerprint_hash(const json& value) { return core::sha256_hex(fingerprint_text(value)); }

json decision_context_projection(core::Connection& db, const json& definition) {
    return decision_contexts::decision_contexts().fingerprint(db, definition).value_or(json());
}

// A generation is added only when the definition reads that projection, so a rebuild of one
// projection leaves the hashes of unrelated statistics alone.
json Fingerprints::record(const json& definition, std::string_view room) {
    json out = json::object();
    out["definition"] = definition;
    out["eligibility"] = requires_participation(room) ? REVIEWED_POLICY : UNRESTRICTED_POLICY;
    if (!draw_continuation::definition_rounds(definition).empty()) {
        if (!continuation_) continuation_ = draw_continuation::generation(*db_);
        out["continuation_projection_generation"] = *continuation_;
    }
    if (!raise_opportunities::definition_fields(definition).empty()) {
        if (!raise_) raise_ = raise_opportunities::generation(*db_);
        out["raise_opportunity_projection_generation"] = *raise_;
    }
    if (definition.is_object() && definition.contains("decision_context") && !definition["decision_context"].is_null()) {
        out["decision_context_projection"] = decision_context_projection(*db_, definition);
    }
    return out;
}

std::string Fingerprints::operator()(const json& definition, std::string_view room) {
    return fingerprint_hash(record(definition, room));
}

Definitions definitions(analytics::Analytics& engine, const json& ids, std::string_view family, const json& versions) {
    // The limit applies to the list as sent, before duplicates are dropped, so 65 copies of one id
    // are refused.
    if (!ids.is_array() || ids.size() > MAX_STATISTICS ||
        !std::all_of(ids.begin(), ids.end(), [](const json& id) { return id.is_string(); })) {
        throw AnalyticsError(TOO_MANY_IDS);
    }
    if (!versions.is_null()) {
        if (!versions.is_object()) throw AnalyticsError(BAD_VERSIONS);
        for (const auto& [id, version] : versions.items()) {
            // A version for an id that was not requested is an error too, not ignored.
            if (std::find(ids.begin(), ids.end(), json(id)) == ids.end() || !exact_version(version)) {
                throw AnalyticsError(BAD_VERSIONS);
            }
        }
    }
    Definitions out;
    std::set<std::string> seen;
    for (const json& id : ids) {
        const std::string& name = id.get_ref<const std::string&>();
        // A repeated id keeps its first position and is looked up once.
        if (!seen.insert(name).second) continue;
        const json version = versions.is_object() && versions.contains(name) ? versions[name] : json(nullptr);
        json definition = engine.definition(id, version);
        const auto families = statistic_predicates::definition_families(definition);
        if (std::find(families.begin(), families.end(), family) == families.end()) {
            throw AnalyticsError(WRONG_FAMILY);
        }
        out.emplace_back(name, std::move(definition));
    }
    return out;
}

}  // namespace qm::hud_counter_keys

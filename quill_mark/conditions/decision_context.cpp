/*
 * Turns the decision_context of a statistic definition into a checked, canonical record, or throws
 * AnalyticsError. normalize picks the rules by schema version: 1 to 9 share one reader, 10 to 12
 * are rewritten as schema 9 to reuse that reader and then get their own version and prior line
 * back, and 13 and 14 go to the root-context modules. validate_definition adds the checks that
 * need the surrounding definition, such as its source, unit and families. preview_definition
 * removes the prior line and lowers the schema to match. authoring writes an anchor for a built-in
 * statistic, and base later checks that anchor against the catalogue.
 */
#include "quill_mark/conditions/decision_context.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/professional_context.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/statistics/opening_statistics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::decision_context {

using nlohmann::json;

bool is_dimension(std::string_view id) {
    return std::any_of(DIMENSIONS.begin(), DIMENSIONS.end(), [&](const Dimension& d) { return d.id == id; });
}

bool is_causal_dimension(std::string_view id) {
    return std::any_of(CAUSAL_DIMENSIONS.begin(), CAUSAL_DIMENSIONS.end(),
                       [&](const Dimension& d) { return d.id == id; });
}

const std::map<CertifiedKey, std::string>& certified() {
    // Built once, on first use, and shared afterwards. Because emplace keeps the first kind
    // entered for an id and version, the order of the add calls below decides the kind if two of
    // the id lists overlap.
    static const std::map<CertifiedKey, std::string> table = [] {
        std::map<CertifiedKey, std::string> out;
        auto add = [&](std::string_view id, int64_t version, const char* kind) {
            out.emplace(CertifiedKey{std::string(id), version}, kind);
        };
        for (const char* id : {"cbet_draw_1", "cbet_draw_2", "cbet_draw_3", "fold_to_cbet_draw_1", "fold_to_cbet_draw_2",
                               "fold_to_cbet_draw_3"})
            add(id, 1, "continuation");
        add("rfi", 1, "rfi");
        add("hybrid_rfi", 1, "rfi");
        // The same ids are certified twice with different kinds, so a lookup has to carry the
        // version: version 2 gives "raise" and version 3 gives "recorded_raise".
        for (std::string_view id : recorded_three_bet::IDS) {
            add(id, 2, "raise");
            add(id, 3, "recorded_raise");
        }
        add("squeeze", 2, "opening_extension");
        for (const std::string& id : opening_statistics::ids()) add(id, 1, "opening_extension");
        for (const std::string& id : blind_statistics::ids()) add(id, 1, "blind_opening");
        for (std::string_view id : core_opening_anchors::CORE) add(id, 1, "core_opening");
        for (std::string_view id : legacy_opening_anchors::IDS) add(id, 1, "legacy_opening");
        return out;
    }();
    return table;
}

std::optional<std::string> certified_kind(const json& base_id, const json& base_version) {
    // Both types are checked before the typed reads below, which makes this usable on raw JSON. A
    // version of 2.0 is a floating-point number and so finds nothing, even where version 2 is
    // certified.
    if (!base_id.is_string() || !base_version.is_number_integer()) return std::nullopt;
    const auto found = certified().find({base_id.get<std::string>(), base_version.get<int64_t>()});
    if (found == certified().end()) return std::nullopt;
    return found->second;
}


namespace {

using core::AnalyticsError;
using core::as_analytics;

constexpr const char* NO_VERSION = "Decision context requires an explicit schema version";
constexpr const char* UNSUPPORTED = "Unsupported decision context schema or fields";
constexpr const char* BAD_CONSTRAINT = "Decision context requires unique causal dimensions and exact bounded labels";
constexpr const char* NO_COMPOSITION = "Schema-5 context requires a known holding-composition condition";
constexpr const char* PIN_NOT_OBJECT = "Schema-7 holding classifier must be an exact object";
constexpr const char* UNKNOWN_BUCKET = "Unknown or partial holdings cannot define a causal composition bucket";
constexpr const char* ROOT_HOLDING = "Schema-7 root holding requires either a pinned singleton or a named group";
constexpr const char* NO_LITERALS = "Schema-3 context requires nonempty literal numeric sizing constraints";
constexpr const char* NO_LINE_4 = "Schema-4 context requires an explicit causal prior line";
constexpr const char* NO_LINE = "A context prior line requires an explicit causal prior line";
constexpr const char* LINE_SCHEMA =
    "Earlier holding lines require copied context schema 7; existing contexts retain prior-line schema 1";
constexpr const char* LINE_PIN = "Root and earlier holding conditions must use the exact same game pin";
constexpr const char* BAD_ANCHOR = "Choose a supported pinned participant opportunity anchor";
constexpr const char* BAD_OPPONENT = "Opponent context needs an explicit aggressor/live basis and hero/other selection";
constexpr const char* BAD_SELECTION = "Anchor selection requires recorded round/decision/facing restrictions";
constexpr const char* NO_CONDITION = "Choose a causal condition, opponent or anchor-event selection";
constexpr const char* DECISION_ANCHOR = "Individual-decision statistics cannot use participant anchors";
constexpr const char* ROUND_FAMILY = "Round-specific context needs one explicit game family";
constexpr const char* NO_ANCHOR = "Participant context requires a certified opportunity anchor";
constexpr const char* BASE_CHANGED_EQUATION =
    "Anchored participant conditions must preserve the exact pinned base equation and family";
constexpr const char* LINE_UNIT = "Prior lines require one compatible ordinary percentage";
constexpr const char* PURE_DRAW = "Holding composition conditions require pure draw only";
constexpr const char* ROUND_EXCEEDS = "The context round exceeds the pinned draw game";
constexpr const char* STEPS_EXCEED = "Prior steps exceed the pinned pure-draw game";
constexpr const char* BASE_CHANGED = "Participant anchor base definition changed or its hash is invalid";
constexpr const char* UNSUPPORTED_REASON =
    "This player-hand statistic has no certified unbiased opportunity event. Decision statistics can use their own "
    "source event.";
constexpr std::size_t MAX_BUCKET_CHARS = 2000;

using core::member;

bool has(const json& value, const char* key) { return value.is_object() && value.contains(key); }


// Schemas 7 to 9 share the root rules: a classifier pin or a group, and a
// required line whose pin matches the root's.
bool rooted(int64_t schema) { return schema >= 7 && schema <= 9; }

// Says from which schema on a member name may appear. Names stay allowed once introduced, except
// holding_classifier, which schema 5 and schemas 7 to 9 take but schema 6 does not. For example,
// numeric_constraints in a schema 2 record is refused rather than ignored.
bool allowed_member(const std::string& name, int64_t schema) {
    if (name == "schema_version" || name == "constraints") return true;
    if (name == "anchor" || name == "opponent" || name == "selection") return schema >= 2;
    if (name == "numeric_constraints") return schema >= 3;
    if (name == "prior_line") return schema >= 4;
    if (name == "holding_classifier") return schema == 5 || rooted(schema);
    if (name == "holding_group") return schema >= 6;
    return false;
}

// Schema 6 is left out on purpose of the rule: it describes its holding by a group, so its
// constraints are read against DIMENSIONS and not CAUSAL_DIMENSIONS.
bool causal_schema(int64_t schema) { return schema == 5 || rooted(schema); }

json clean_constraints(const json& value, int64_t schema) {
    // Dimensions must be unique, so the size of the vocabulary is also the largest possible list.
    // Schema 1 needs at least one entry because it admits no other member that could hold a
    // condition; from schema 2 on the list may be empty.
    const std::size_t limit = causal_schema(schema) ? CAUSAL_DIMENSIONS.size() : DIMENSIONS.size();
    const std::size_t minimum = schema == 1 ? 1 : 0;
    if (!value.is_array() || value.size() < minimum || value.size() > limit) {
        throw AnalyticsError("Choose up to " + std::to_string(limit) + " causal decision-context conditions");
    }
    std::set<std::string> seen;
    std::vector<json> items;
    for (const json& item : value) {
        if (!closed_members::exact_members(item, {"dimension", "bucket"})) throw AnalyticsError(BAD_CONSTRAINT);
        const json& dimension = item["dimension"];
        const json& bucket = item["bucket"];
        if (!dimension.is_string() || !bucket.is_string()) throw AnalyticsError(BAD_CONSTRAINT);
        const std::string& id = dimension.get_ref<const std::string&>();
        const bool in_set = causal_schema(schema) ? is_causal_dimension(id) : is_dimension(id);
        // The insert both records the dimension and detects a repeat, so a second entry for one
        // dimension is refused even when its bucket is the same.
        if (!in_set || !seen.insert(id).second ||
            !holding_composition::plain_text(bucket.get_ref<const std::string&>(), MAX_BUCKET_CHARS)) {
            throw AnalyticsError(BAD_CONSTRAINT);
        }
        items.push_back(item);
    }
    // Two records that list the same constraints in a different order become equal here.
    // Uniqueness was checked above, so there are no ties to settle.
    std::sort(items.begin(), items.end(), [](const json& a, const json& b) {
        return a["dimension"].get_ref<const std::string&>() < b["dimension"].get_ref<const std::string&>();
    });
    return items;
}

bool lower_hex_64(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Checks the form of an anchor without loading its base: the id and version must be certified, the
// hash must be 64 lowercase hex digits, and the contract version must be the one expected for that
// pair. Whether the hash matches the catalogue is left to base, which validate_definition calls.
bool valid_anchor(const json& anchor) {
    if (!closed_members::exact_members(anchor, {"base_id", "base_version", "definition_hash", "contract_version"})) {
        return false;
    }
    if (!certified_kind(anchor["base_id"], anchor["base_version"]) || !lower_hex_64(anchor["definition_hash"])) {
        return false;
    }
    const json& contract = anchor["contract_version"];
    const int64_t expected = core_opening_anchors::contract_version(anchor["base_id"], anchor["base_version"]);
    return closed_members::integer_in(contract, expected, expected);
}

bool valid_opponent(const json& opponent) {
    if (!closed_members::exact_members(opponent, {"basis", "selection"})) return false;
    const json& basis = opponent["basis"];
    const json& selection = opponent["selection"];
    return (basis == "aggressor" || basis == "live") && (selection == "hero" || selection == "other");
}

// Each member is optional and an empty object passes; normalize_record then drops it. A value of
// the wrong type is refused as well, since it compares unequal to both permitted words.
bool valid_selection(const json& selection) {
    if (!selection.is_object()) return false;
    for (const auto& [name, value] : selection.items()) {
        if (name == "round") {
            if (!closed_members::integer_in(value, 0, 3)) return false;
        } else if (name == "decision") {
            if (value != "betting" && value != "draw") return false;
        } else if (name == "facing") {
            if (value != "facing" && value != "unopened") return false;
        } else {
            return false;
        }
    }
    return true;
}

bool has_composition(const json& constraints) {
    return std::any_of(constraints.begin(), constraints.end(),
                       [](const json& item) { return item["dimension"] == holding_composition::CAUSAL_DIMENSION; });
}

// The prior line of schemas 4 to 8, normalised by the prior-line subsystem.
void add_prior_line(json& clean, const json& value, int64_t schema) {
    // Schemas 5 and 6 may omit the line, while schema 4 and schemas 7 to 9 may not. For the latter
    // an absent line still goes to the normaliser, and a null result is reported as missing just
    // below.
    const bool required = schema == 4 || rooted(schema);
    if (!required && !has(value, "prior_line")) return;
    json line = opponent_group_consumers::prior_lines().normalize(member(value, "prior_line"), false);
    if (line.is_null()) throw AnalyticsError(schema == 4 ? NO_LINE_4 : NO_LINE);
    const int64_t wanted = schema == 9 ? 4 : schema == 8 ? 3 : schema == 7 ? 2 : 1;
    if (!closed_members::integer_in(member(line, "schema_version"), wanted, wanted)) throw AnalyticsError(LINE_SCHEMA);
    // The root pin is read from the clean record, so both sides are compared in normalised form.
    // This needs the holding members to be in place before the line is added. If either side has
    // no pin there is nothing to compare.
    if (rooted(schema)) {
        const json& line_pin = member(line, "holding_classifier");
        const json& root_pin = has(clean, "holding_classifier") ? clean["holding_classifier"]
                                                               : member(member(clean, "holding_group"),
                                                                        "holding_classifier");
        if (!line_pin.is_null() && !root_pin.is_null() && line_pin != root_pin) throw AnalyticsError(LINE_PIN);
    }
    clean["prior_line"] = std::move(line);
}

// The classifier pin of a clean record: its own, else its group's, else its
// prior line's; null when none carries one.
json pinned_game(const json& context) {
    if (has(context, "holding_classifier")) return context["holding_classifier"];
    const json& group_pin = member(member(context, "holding_group"), "holding_classifier");
    if (!group_pin.is_null()) return group_pin;
    return member(member(context, "prior_line"), "holding_classifier");
}

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The record rules of schemas 1 to 9, for a version already read as one of
// them.
json normalize_record(const json& value, int64_t schema) {
    // Names are checked before values are read, so an unknown or too early member fails the whole
    // record. The clean record is then built from nothing, and what was not checked cannot slip
    // into it.
    for (const auto& [name, item] : value.items()) {
        if (!allowed_member(name, schema)) throw AnalyticsError(UNSUPPORTED);
    }
    if (!value.contains("constraints")) throw AnalyticsError(UNSUPPORTED);

    json clean = {{"schema_version", schema}, {"constraints", clean_constraints(value["constraints"], schema)}};
    const json& constraints = clean["constraints"];

    // Schema 5 must carry a classifier pin, while schemas 7 to 9 are held to these rules if the
    // member is present. A pin without a composition constraint is refused, because there would be
    // no bucket for it to classify.
    const bool pinned = schema == 5 || (rooted(schema) && has(value, "holding_classifier"));
    if (pinned) {
        if (!has_composition(constraints)) throw AnalyticsError(NO_COMPOSITION);
        const json& pin = member(value, "holding_classifier");
        if (schema != 5 && !pin.is_object()) throw AnalyticsError(PIN_NOT_OBJECT);
        json normalized = as_analytics([&] { return holding_composition::normalize_pin(pin); });
        // A bucket label has meaning only within the pinned game, so it is tested against the
        // normalised pin. This is why the pin is normalised first.
        for (const json& item : constraints) {
            if (item["dimension"] == holding_composition::CAUSAL_DIMENSION &&
                !holding_composition::known_bucket(item["bucket"], normalized)) {
                throw AnalyticsError(UNKNOWN_BUCKET);
            }
        }
        clean["holding_classifier"] = std::move(normalized);
    }
    if (schema == 6 || (rooted(schema) && has(value, "holding_group"))) {
        clean["holding_group"] = as_analytics([&] { return holding_groups::normalize(member(value, "holding_group")); });
    }
    // A root holding is described in one way at a time. A group together with a classifier is
    // refused, and so is a composition bucket with no classifier to read it by; a record that has
    // none of these passes.
    if (rooted(schema) &&
        ((has(clean, "holding_group") && has(clean, "holding_classifier")) ||
         (has_composition(constraints) && !has(clean, "holding_classifier")))) {
        throw AnalyticsError(ROOT_HOLDING);
    }
    // Literals are mandatory in schema 3 and optional later. An empty result is left out, so a
    // record with an empty list and one without the member normalise to the same thing, and the
    // empty list does not count as a condition below.
    if (schema >= 3) {
        json literals =
            as_analytics([&] { return numeric_sizing::normalize_numeric_constraints(member(value, "numeric_constraints")); });
        if (schema == 3 && literals.empty()) throw AnalyticsError(NO_LITERALS);
        if (!literals.empty()) clean["numeric_constraints"] = std::move(literals);
    }
    // Has to follow the holding steps above, because the line's pin is compared with the one they
    // stored in the clean record.
    if (schema >= 4) add_prior_line(clean, value, schema);
    if (has(value, "anchor")) {
        if (!valid_anchor(value["anchor"])) throw AnalyticsError(BAD_ANCHOR);
        clean["anchor"] = value["anchor"];
    }
    if (has(value, "opponent")) {
        if (!valid_opponent(value["opponent"])) throw AnalyticsError(BAD_OPPONENT);
        clean["opponent"] = value["opponent"];
    }
    if (has(value, "selection")) {
        if (!valid_selection(value["selection"])) throw AnalyticsError(BAD_SELECTION);
        if (!value["selection"].empty()) clean["selection"] = value["selection"];
    }
    // An anchor alone does not count, since it names the opportunity without narrowing it. The
    // classifier is not listed because it cannot be present without a constraint.
    const bool condition = !constraints.empty() || has(clean, "opponent") || has(clean, "selection") ||
                           has(clean, "numeric_constraints") || has(clean, "prior_line") ||
                           has(clean, "holding_group");
    if (!condition) throw AnalyticsError(NO_CONDITION);
    return clean;
}

// The root members' version, read as the first two steps of every
// normaliser: an integer, then one of `low`..`high`.
int64_t record_version(const json& value, int64_t low, int64_t high) {
    const json& version = member(value, "schema_version");
    if (!value.is_object() || !version.is_number_integer()) throw AnalyticsError(NO_VERSION);
    if (!closed_members::integer_in(version, low, high)) throw AnalyticsError(UNSUPPORTED);
    return version.get<int64_t>();
}

// Answers instead of throwing, which lets the dispatchers try one version after another.
// record_version is the reader to use where a mismatch should end in an error.
bool exact_version(const json& value, int64_t low, int64_t high) {
    return closed_members::integer_in(member(value, "schema_version"), low, high);
}

}  // namespace

// A line that satisfies the schema 9 rules, used by normalize_professional while it checks the
// rest of a schema 11 or 12 record. Its null classifier keeps the pin comparison in add_prior_line
// from firing, and the caller overwrites the line before returning.
const json& inert_line() {
    static const json line = {
        {"schema_version", 4},
        {"family", "draw"},
        {"wager_basis", "causal_retained_price_v1"},
        {"holding_classifier", nullptr},
        {"bindings", json::array()},
        {"gaps", json::array()},
        {"anchor_gap", "later"},
        {"steps",
         {{{"actor", "self"},
           {"mode", "betting"},
           {"round", 0},
           {"actions", {"check"}},
           {"facing", "any"},
           {"facing_actor", "any"},
           {"occurrence", "any"},
           {"constraints", json::array()},
           {"numeric_constraints", json::array()},
           {"holding", nullptr}}}},
    };
    return line;
}

// Schema 9 has its own entry because the general path in normalize stops at 8. The schema 10 to 12
// normalisers also come through here with a rewritten copy.
json normalize_context9(const json& value) { return normalize_record(value, record_version(value, 9, 9)); }

json normalize_context10(const json& value) {
    if (!exact_version(value, 10, 10)) throw AnalyticsError("Unsupported opponent-group context");
    const json& received = member(value, "prior_line");
    // Only a captured-group line belongs here; the prior-line reader would
    // take any schema.
    if (!exact_version(received, 5, 5)) {
        throw AnalyticsError(
            "Prior-line schema 5 requires pure draw, an explicit actor basis and captured opponent groups");
    }
    // The full line is normalised first and kept. A reduced copy, without its actor basis and
    // opponent groups and relabelled as schema 4, takes its place for the schema 9 check, which
    // accepts no other line schema.
    json line = opponent_group_consumers::prior_lines().normalize(received, false);
    json copy = value;
    copy["schema_version"] = 9;
    json base = line;
    base.erase("actor_basis");
    base.erase("opponent_groups");
    base["schema_version"] = 4;
    base["wager_basis"] = "causal_retained_price_v1";
    copy["prior_line"] = std::move(base);
    json clean = normalize_context9(copy);
    // Restored only after the schema 9 rules have passed. Without these two steps the caller would
    // get a schema 9 record that had lost its opponent groups.
    clean["schema_version"] = 10;
    clean["prior_line"] = std::move(line);
    return clean;
}

json normalize_professional(const json& value) {
    if (!exact_version(value, 11, 12)) throw AnalyticsError("Composed conditions require context schema 11 or 12");
    const int64_t schema = value["schema_version"].get<int64_t>();
    const json& received = member(value, "prior_line");
    json line = received.is_null() ? json() : opponent_group_consumers::prior_lines().normalize(received, false);
    if (!exact_version(line, schema - 5, schema - 5)) {
        throw AnalyticsError("The copied context requires its complete composed prior line");
    }
    json copy = value;
    copy["schema_version"] = 9;
    copy["prior_line"] = inert_line();
    json clean = normalize_context9(copy);
    // The check in add_prior_line saw just the inert line, so the pins have to be compared again
    // here with the real one. The root pin is copied out before the clean record is changed.
    const json root_pin = has(clean, "holding_classifier")
                              ? clean["holding_classifier"]
                              : member(member(clean, "holding_group"), "holding_classifier");
    const json& line_pin = member(line, "holding_classifier");
    if (!line_pin.is_null() && !root_pin.is_null() && line_pin != root_pin) {
        throw AnalyticsError("Root and earlier holdings must use the same exact draw game");
    }
    if (root_pin.is_object()) professional_context::validate_game(line, root_pin["variant"].get<std::string>());
    clean["schema_version"] = schema;
    clean["prior_line"] = std::move(line);
    return clean;
}

json normalize(const json& value) {
    // Only an exact integer version dispatches; anything else is read by the
    // schema 1 to 8 rules, which refuse it.
    if (exact_version(value, 14, 14)) return root_depth_context::normalize(value);
    if (exact_version(value, 13, 13)) return holding_predicate_context::normalize_context13(value);
    if (exact_version(value, 9, 9)) return normalize_context9(value);
    if (exact_version(value, 10, 10)) return normalize_context10(value);
    if (exact_version(value, 11, 12)) return normalize_professional(value);
    // The remaining versions end in one of two errors. Version 0 or 15 is an integer outside the
    // range and is reported as unsupported, while a missing version, the text "2" or the number
    // 2.0 is reported as having no explicit version.
    return normalize_record(value, record_version(value, 1, 8));
}

json validate_definition(const json& definition) {
    // Schemas 13 and 14 check their own members and call back here with
    // their unchanged base.
    const json& context = member(definition, "decision_context");
    if (exact_version(context, 14, 14)) return root_depth_context::validate_definition(definition);
    if (exact_version(context, 13, 13)) return holding_predicate_context::validate_definition(definition);
    json selected = normalize(context);
    const int64_t schema = selected["schema_version"].get<int64_t>();
    const std::vector<std::string> families = statistic_predicates::definition_families(definition);
    const json& selection = member(selected, "selection");
    // A decision statistic counts its own source event, so an anchor would contradict it. A round
    // number is tied to one game family, so a definition spanning several families cannot select
    // by round.
    if (member(definition, "source") == "decision") {
        if (has(selected, "anchor")) throw AnalyticsError(DECISION_ANCHOR);
        if (has(selection, "round") && families.size() > 1) throw AnalyticsError(ROUND_FAMILY);
    } else {
        if (schema < 2 || schema > 12 || !has(selected, "anchor")) throw AnalyticsError(NO_ANCHOR);
        // Loading the base also verifies the anchor's hash. The definition must then agree with it
        // in source, opportunity, hit, unit and families; other members, such as its id, are not
        // compared.
        const json pinned = base(selected["anchor"]);
        // An absent unit reads as percent, so a base that omits it and a definition that spells it
        // out still count as equal.
        const auto unit = [](const json& body) { return has(body, "unit") ? body["unit"] : json("percent"); };
        if (member(definition, "source") != member(pinned, "source") ||
            member(definition, "opportunity") != member(pinned, "opportunity") ||
            member(definition, "hit") != member(pinned, "hit") || unit(definition) != unit(pinned) ||
            families != statistic_predicates::definition_families(pinned)) {
            throw AnalyticsError(BASE_CHANGED_EQUATION);
        }
    }
    const json& line = member(selected, "prior_line");
    if (!line.is_null()) {
        const json unit = has(definition, "unit") ? definition["unit"] : json("percent");
        if (unit != "percent" || families.size() != 1 || member(line, "family") != families.front()) {
            throw AnalyticsError(LINE_UNIT);
        }
    }
    const json pin = pinned_game(selected);
    // Schemas 5 to 7 always carry a pin somewhere; later ones only may.
    if (schema >= 5 && !pin.is_null()) {
        const variants::VariantRecord* game = variants::VARIANTS.find(text_or_empty(member(pin, "variant")));
        // A variant that is not found counts as having no draws, so a round above 0 is then
        // refused. With one draw, rounds 0 and 1 are accepted and round 2 is not; the steps of the
        // prior line are held to the same bound.
        const int64_t draws = game != nullptr ? game->draws : 0;
        if (families != std::vector<std::string>{"draw"}) throw AnalyticsError(PURE_DRAW);
        if (has(selection, "round") && selection["round"].get<int64_t>() > draws) throw AnalyticsError(ROUND_EXCEEDS);
        if (!line.is_null()) {
            bool exceeds = member(line, "family") != "draw";
            for (const json& step : member(line, "steps")) {
                const json& round = member(step, "round");
                exceeds = exceeds || (round.is_number_integer() && round.get<int64_t>() > draws);
            }
            if (exceeds) throw AnalyticsError(STEPS_EXCEED);
        }
    }
    return selected;
}

json preview_definition(const json& definition) {
    json copy = definition;
    if (!has(copy, "decision_context") || !copy["decision_context"].is_object()) return copy;
    json& context = copy["decision_context"];
    // The root contexts keep their own members and preview only their base.
    if (exact_version(context, 14, 14)) return root_depth_context::preview_definition(definition);
    if (exact_version(context, 13, 13)) return holding_predicate_context::preview_definition(definition);
    // A context without a line comes back as it was, neither normalised nor checked, so a
    // successful preview does not prove that the definition is valid.
    if (!has(context, "prior_line")) return copy;
    context.erase("prior_line");
    const auto kept = [&](const char* name) { return statistic_errors::non_empty(member(context, name)); };
    // With the line gone and no other condition left, normalize would refuse the record, so the
    // whole context is removed, including its anchor. preview_base is the variant that puts the
    // anchor back.
    if (!kept("constraints") && !kept("holding_group") && !kept("numeric_constraints") && !kept("opponent") &&
        !kept("selection")) {
        copy.erase("decision_context");
        return copy;
    }
    // An empty list has to go because the schema may drop to 2, which does not admit this member
    // even when it is empty.
    if (!kept("numeric_constraints")) context.erase("numeric_constraints");
    // Picks a schema that does not require a line and still admits what is left. The order
    // matters: a classifier with numeric constraints becomes 5 and a group with them becomes 6, as
    // both of those also take literals, while 3 would reject the holding member.
    const int64_t schema = kept("holding_classifier")    ? 5
                           : kept("holding_group")       ? 6
                           : kept("numeric_constraints") ? 3
                                                         : 2;
    context["schema_version"] = schema;
    context = normalize(context);
    return copy;
}

// Swaps the given base in as the context of a copied definition, so the base loses its line by the
// same rules as an ordinary context. The caller's definition is left unchanged.
json preview_base(const json& definition, const json& base) {
    json copy = definition;
    copy["decision_context"] = base;
    const json previewed = preview_definition(copy);
    if (previewed.contains("decision_context")) return previewed["decision_context"];
    // A base that was only its line: the root's own members stay over an
    // empty base, which keeps the anchor.
    json empty = {{"schema_version", 2}, {"constraints", json::array()}};
    if (base.contains("anchor")) empty["anchor"] = base["anchor"];
    return empty;
}

// Returns nothing for a source other than participant. Otherwise it reports an existing anchor, a
// newly written one, or the reason why none can be given. An existing anchor is reported after the
// whole definition has been validated, so a bad one throws instead of being shown as unsupported.
std::optional<json> authoring(const json& definition) {
    if (member(definition, "source") != "participant") return std::nullopt;
    json report;
    if (!member(member(definition, "decision_context"), "anchor").is_null()) {
        report = {{"supported", true}, {"anchor", validate_definition(definition)["anchor"]}};
    } else if (certified_kind(member(definition, "id"), member(definition, "version")) &&
               member(definition, "builtin") == true) {
        const json& id = definition["id"];
        const json& version = definition["version"];
        report = {{"supported", true},
                  {"anchor",
                   {{"base_id", id},
                    {"base_version", version},
                    {"definition_hash", hud_manifest::canonical_hash(definition)},
                    {"contract_version", core_opening_anchors::contract_version(id, version)}}}};
    } else {
        return json{{"supported", false}, {"reason", UNSUPPORTED_REASON}};
    }
    json opening = core_opening_anchors::metadata(definition);
    if (!opening.is_null()) report["opportunity_context"] = std::move(opening);
    return report;
}

json base(const json& anchor) {
    const json& id = member(anchor, "base_id");
    const json& version = member(anchor, "base_version");
    std::optional<json> body;
    if (id.is_string() && version.is_number_integer()) {
        body = statistic_catalogue::builtin_revision(id.get<std::string>(), version.get<int64_t>());
    }
    // One error covers a malformed id or version, an unknown revision and a changed body. The hash
    // is taken over the complete body, so an edit to a built-in revision makes the anchors saved
    // against it fail here instead of silently counting something else.
    if (!body || member(anchor, "definition_hash") != hud_manifest::canonical_hash(*body)) {
        throw AnalyticsError(BASE_CHANGED);
    }
    return *body;
}

}  // namespace qm::decision_context

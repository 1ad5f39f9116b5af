/*
 * Decides whether a measured stack or stack-to-pot ratio lies within a condition's bounds, and
 * keeps lists of such conditions in one checked, sorted form. A list enters through normalize,
 * which checks its items against the FIELDS table and refuses repeats by their identity; extends
 * and evaluate normalise their input again before reading its members. evaluate then passes the
 * scalar to membership, and combined folds the resulting witness states into one answer for the
 * whole list. Input that breaks a rule is reported by throwing ValueError with one of the fixed
 * messages below.
 */
#include "quill_mark/conditions/event_depth.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::event_depth_conditions {

namespace {

using closed_members::exact_members;
using closed_members::integer_in;
using core::ValueError;

// The limit is spelled out in words, so a change of MAX_CONDITIONS needs this text changed too.
// normalize also throws it for a value that is not a list.
constexpr const char* TOO_MANY = "Choose at most twelve exact event stack or SPR conditions";
constexpr const char* NO_FIELD = "Choose one explicit event stack or SPR quantity";
constexpr const char* NOT_CLOSED = "Use a closed stack condition at an exact recorded event";
constexpr const char* NO_OPPONENT = "Choose a single live, recorded-position or exact faced-action opponent";
constexpr const char* BAD_BOUNDS = "Use bounded inclusive lower and exclusive upper depth limits";
constexpr const char* REPEATED = "Each event quantity and counterparty may appear only once";
constexpr const char* WRONG_CONTRACT = "Use the exact immutable event-depth contract";
constexpr const char* BAD_SCALAR = "Use one exact typed depth scalar";
constexpr const char* BAD_KNOWN = "A known depth scalar needs safe integer chips and a positive divisor";
constexpr const char* INFERRED = "Unavailable depth must not carry inferred numeric values";
constexpr const char* BAD_PARTITIONS = "Use explicit event depth evidence partitions";

// unit and basis are themselves keys of the record in build_semantics, where their meaning is
// written down. counterparty says whether a condition on this quantity must name an opponent or
// must not.
struct Field {
    std::string_view name;
    std::string_view unit;
    std::string_view basis;
    bool counterparty;
};

// The table is hashed into the contract through build_semantics. Adding, renaming or altering a
// row therefore changes the pin, and validate_contract then refuses pins made before the change.
constexpr std::array<Field, 10> FIELDS = {{
    {"actor_stack_bb", "bb", "actor_remaining", false},
    {"effective_stack_bb", "bb", "all_live_call_inclusive", false},
    {"actor_spr", "spr", "actor_remaining", false},
    {"effective_spr", "spr", "all_live_call_inclusive", false},
    {"opponent_stack_bb", "bb", "opponent_remaining", true},
    {"opponent_spr", "spr", "opponent_remaining", true},
    {"pair_remaining_stack_bb", "bb", "pair_min_remaining", true},
    {"pair_remaining_spr", "spr", "pair_min_remaining", true},
    {"pair_commitment_stack_bb", "bb", "pair_call_inclusive", true},
    {"pair_commitment_spr", "spr", "pair_call_inclusive", true},
}};

// The result points into the static table and stays valid. Null stands for a value that is no
// string or no listed name; normalize_item turns it into an error, which is why evaluate can use
// the pointer without a test.
const Field* field_of(const json& value) {
    if (!value.is_string()) return nullptr;
    for (const Field& field : FIELDS) {
        if (field.name == value.get_ref<const std::string&>()) return &field;
    }
    return nullptr;
}

// {kind "faced_action", event "cursor"} or {..., event "ordinal", index 0..63}.
bool faced_action(const json& value) {
    // The type test comes first because value() throws when called on anything but an object.
    if (!value.is_object() || value.value("kind", json()) != "faced_action") return false;
    // A cursor action must come without an index and an ordinal one must have it, so {"event":
    // "cursor", "index": 3} passes neither form.
    if (exact_members(value, {"kind", "event"})) return value["event"] == "cursor";
    return exact_members(value, {"kind", "event", "index"}) && value["event"] == "ordinal" &&
           integer_in(value["index"], 0, 63);
}


// subject_only shuts out faced actions here as valid_target does for the target, so such a
// condition refers to no selected action on either side.
bool valid_counterparty(const json& value, bool subject_only) {
    if (exact_members(value, {"kind"}) && value["kind"] == "only_live") return true;
    if (exact_members(value, {"kind", "position"}) && value["kind"] == "position") {
        const json& position = value["position"];
        if (!position.is_string()) return false;
        const auto& all = positions();
        // The spelling must match exactly: "UTG+60" is found, while "UTG+0" and "UTG+61" are not.
        return std::find(all.begin(), all.end(), position.get_ref<const std::string&>()) != all.end();
    }
    return !subject_only && faced_action(value);
}

// Checks run from the field outwards, because the field decides which members are allowed. The
// item is returned unchanged; normalising alters only the order of a list.
json normalize_item(const json& item, bool subject_only) {
    const Field* field = item.is_object() ? field_of(item.value("field", json())) : nullptr;
    if (field == nullptr) throw ValueError(NO_FIELD);
    const bool closed = field->counterparty
                            ? exact_members(item, {"field", "target", "lower_bps", "upper_bps", "counterparty"})
                            : exact_members(item, {"field", "target", "lower_bps", "upper_bps"});
    // The member check has to come before item["target"] and the reads below it: indexing a const
    // json object by a missing key is undefined.
    if (!closed || !valid_target(item["target"], subject_only)) throw ValueError(NOT_CLOSED);
    if (field->counterparty && !valid_counterparty(item["counterparty"], subject_only)) throw ValueError(NO_OPPONENT);
    const json& lower = item["lower_bps"];
    const json& upper = item["upper_bps"];
    // The upper limit must exceed the lower, so the half-open range is never empty: lower 50000
    // with upper 50000 is refused, with 50001 accepted. A null upper leaves the range open, and it
    // is the only choice when lower is already MAX_BPS.
    if (!integer_in(lower, 0, MAX_BPS) ||
        !(upper.is_null() || integer_in(upper, lower.get<int64_t>() + 1, MAX_BPS))) {
        throw ValueError(BAD_BOUNDS);
    }
    return item;
}

// The wording is part of what is hashed, so even a corrected phrase gives a new contract_hash.
// Edit it only together with a decision about the pins already stored.
json build_semantics() {
    json fields = json::object();
    for (const Field& field : FIELDS) {
        fields[std::string(field.name)] = {
            {"unit", field.unit}, {"basis", field.basis}, {"counterparty", field.counterparty}};
    }
    return {
        {"id", "event_depth_condition"},
        {"version", VERSION},
        {"clock", "actual target actor immediately before the selected source event"},
        {"fields", std::move(fields)},
        {"bounds", "ratio times 10000; inclusive lower, exclusive upper; exact integers"},
        {"bb", "recorded positive big blind of the same hand; never a small/big bet"},
        {"spr", "positive pot immediately before target action; not round-start pot"},
        {"actor_remaining", "target actor remaining chips before target action"},
        {"opponent_remaining", "selected live opponent remaining chips at target action clock"},
        {"pair_min_remaining", "minimum of actor and selected live opponent remaining chips"},
        {"pair_call_inclusive",
         "min(actor remaining,max(0,opponent remaining+opponent live-round commitment-actor live-round commitment))"},
        {"all_live_call_inclusive", "unchanged stack_depth_projection v1 capacity against maximum eligible live opponent"},
        {"position_version", 3},
        {"only_live", "exactly one live enrolled opponent at measurement clock; zero or multiple is not applicable"},
        {"position", "unique certified position in original recorded active roster, not current live lineup"},
        {"faced_action", "actor identity from exact selected cursor or ordinal action; measured at target clock"},
        {"knowledge",
         "missing or malformed evidence is unavailable; pending evidence remains calculating; known zero is zero"},
        {"conjunction", "known nonmatch before not-applicable before unavailable before match"},
        {"inspection", "transient read partition only; not saved question authority"},
    };
}

// Built on first use and then shared, so the hash is worked out once per process.
const json& pin() {
    static const json value = {
        {"id", "event_depth_condition"}, {"version", VERSION}, {"contract_hash", canonical_hash(build_semantics())}};
    return value;
}

}  // namespace

bool valid_target(const json& value, bool subject_only) {
    if (exact_members(value, {"kind"}) && value["kind"] == "subject") return true;
    return !subject_only && faced_action(value);
}

const std::array<std::string, 68>& positions() {
    static const std::array<std::string, 68> all = [] {
        // One "UTG", sixty numbered seats at 1 to 60 and seven named ones from 61 fill the 68
        // slots exactly; changing one group means moving the offset 61 and the array size too.
        std::array<std::string, 68> out;
        out[0] = "UTG";
        for (int i = 1; i <= 60; ++i) out[static_cast<size_t>(i)] = "UTG+" + std::to_string(i);
        const char* tail[] = {"MP", "LJ", "HJ", "CO", "BTN", "SB", "BB"};
        for (size_t i = 0; i < 7; ++i) out[61 + i] = tail[i];
        return out;
    }();
    return all;
}

std::string canonical_hash(const json& value) { return hud_manifest::canonical_hash(value); }

json semantics() { return build_semantics(); }

json contract_pin() { return pin(); }

json validate_contract(const json& value) {
    // nlohmann compares 1 and 1.0 as equal, so the integer test is what refuses a version written
    // as a real number.
    if (!exact_members(value, {"id", "version", "contract_hash"}) || !value["version"].is_number_integer() ||
        value != pin()) {
        throw ValueError(WRONG_CONTRACT);
    }
    return pin();
}

// Two conditions on one field may stand together when their opponents or targets differ:
// pair_remaining_spr against "BTN" and against "CO" have different keys. The same field, target
// and opponent with other bounds has the same key.
std::string identity(const json& condition) {
    json key = {{"target", condition.at("target")}, {"field", condition.at("field")}};
    if (condition.contains("counterparty")) key["counterparty"] = condition["counterparty"];
    core::JsonTextOptions options;
    options.ensure_ascii = true;
    return core::json_text(key, options);
}

json normalize(const json& value, bool subject_only) {
    // An empty list is valid and normalises to an empty list.
    if (!value.is_array() || value.size() > MAX_CONDITIONS) throw ValueError(TOO_MANY);
    std::vector<std::pair<std::string, json>> items;
    for (const json& item : value) {
        json normalized = normalize_item(item, subject_only);
        std::string key = identity(normalized);
        // A plain scan is enough, since with twelve items at most it makes 66 comparisons.
        for (const auto& earlier : items) {
            if (earlier.first == key) throw ValueError(REPEATED);
        }
        items.emplace_back(std::move(key), std::move(normalized));
    }
    // Sorting by key makes the result independent of the order given, so two lists with the same
    // conditions normalise to equal arrays.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::array();
    for (auto& item : items) out.push_back(std::move(item.second));
    return out;
}

bool extends(const json& current, const json& saved) {
    // Either list can throw ValueError here, so a false result means that both were valid and a
    // restriction was lost or widened.
    const json now = normalize(current);
    const json before = normalize(saved);
    for (const json& restriction : before) {
        const std::string key = identity(restriction);
        // Keys are unique after normalize, so at most one candidate gets past the first test. For
        // a saved range of 100000 to 200000, 120000 to 180000 is narrower, but 90000 to 180000 is
        // not, and neither is 120000 with no upper limit.
        const auto narrower = [&](const json& candidate) {
            if (identity(candidate) != key) return false;
            if (candidate["lower_bps"].get<int64_t>() < restriction["lower_bps"].get<int64_t>()) return false;
            if (restriction["upper_bps"].is_null()) return true;
            return !candidate["upper_bps"].is_null() &&
                   candidate["upper_bps"].get<int64_t>() <= restriction["upper_bps"].get<int64_t>();
        };
        // Conditions found only in `now` are not looked at, since an added condition can only
        // narrow the whole. With nothing saved the answer is true.
        if (std::none_of(now.begin(), now.end(), narrower)) return false;
    }
    return true;
}

json evaluate(const json& condition, const json& scalar) {
    // Wrapping the condition in a list puts it through the same checks as a stored one, with faced
    // actions allowed as targets.
    const json normalized = normalize(json::array({condition}))[0];
    if (!exact_members(scalar, {"state", "numerator", "denominator"})) throw ValueError(BAD_SCALAR);
    const json& knowledge = scalar["state"];
    if (!(knowledge == "known" || knowledge == "not_applicable" || knowledge == "unavailable" ||
          knowledge == "calculating")) {
        throw ValueError(BAD_SCALAR);
    }
    const json& numerator = scalar["numerator"];
    const json& denominator = scalar["denominator"];
    // Known values need a divisor of at least 1, and the other states must carry two nulls, so a
    // witness cannot show numbers for a depth that was not measured.
    if (knowledge == "known") {
        if (!integer_in(numerator, 0, MAX_SAFE) || !integer_in(denominator, 1, MAX_SAFE)) throw ValueError(BAD_KNOWN);
    } else if (!numerator.is_null() || !denominator.is_null()) {
        throw ValueError(INFERRED);
    }
    const std::string_view state = membership(normalized, knowledge, numerator, denominator);
    const Field* field = field_of(normalized["field"]);
    // knowledge is kept beside state because membership folds "calculating" into "unavailable"; a
    // reader of the witness can still tell the two apart.
    return {{"schema_version", VERSION}, {"contract", pin()},       {"condition", normalized},
            {"state", state},            {"knowledge", knowledge},  {"unit", field->unit},
            {"basis", field->basis},     {"numerator", numerator},  {"denominator", denominator}};
}

std::string_view membership(const json& condition, const json& knowledge, const json& numerator,
                            const json& denominator) {
    // The values are null in these states, so the return must come before they are read as
    // integers.
    if (knowledge != "known") return knowledge == "not_applicable" ? "not_applicable" : "unavailable";
    // Products reach about 9e24: beyond 64 bits, so 128-bit integers.
    const __int128 chips = static_cast<__int128>(numerator.get<int64_t>()) * 10000;
    const __int128 divisor = denominator.get<int64_t>();
    const json& upper = condition["upper_bps"];
    // Multiplying both sides by the divisor avoids division and rounding. For 250 chips over a
    // divisor of 20, chips is 2500000; a lower limit of 100000 gives 2000000 and holds, while an
    // upper limit of 125000 gives 2500000 and fails, because the upper limit is exclusive.
    const bool holds = chips >= static_cast<__int128>(condition["lower_bps"].get<int64_t>()) * divisor &&
                       (upper.is_null() || chips < static_cast<__int128>(upper.get<int64_t>()) * divisor);
    return holds ? "match" : "nonmatch";
}

std::string combined_states(const std::vector<std::string>& states) {
    // The slots follow the order of STATES, and the fixed indexes 1, 2 and 3 below rely on it.
    std::array<bool, 4> seen{};
    for (const std::string& state : states) {
        const auto it = std::find(STATES.begin(), STATES.end(), state);
        // The whole list is checked before precedence applies, so an unknown state throws even
        // beside a "nonmatch". "calculating" is no state here and is refused as well.
        if (it == STATES.end()) throw ValueError(BAD_PARTITIONS);
        seen[static_cast<size_t>(it - STATES.begin())] = true;
    }
    if (seen[1]) return "nonmatch";
    if (seen[2]) return "not_applicable";
    if (seen[3]) return "unavailable";
    // Reached when all states are "match", and also for an empty list.
    return "match";
}

std::string combined(const json& witnesses) {
    if (!witnesses.is_array()) throw ValueError(BAD_PARTITIONS);
    std::vector<std::string> states;
    for (const json& witness : witnesses) {
        const json& state = witness.is_object() ? witness.value("state", json()) : json();
        // Not one of the states: refused below.
        states.push_back(state.is_string() ? state.get<std::string>() : "");
    }
    return combined_states(states);
}

}  // namespace qm::event_depth_conditions

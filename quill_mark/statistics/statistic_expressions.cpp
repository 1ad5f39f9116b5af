/*
 * Checks, stores and evaluates statistics defined as a formula over the counters of other
 * statistics. A descriptor pins its operands by id, version and definition hash: schema 1 has one
 * operand a side, schema 2 sums one to four a side. `normalize` rebuilds a submission from the
 * stored operands; `evaluate` and `evaluate_mixed` resolve the pins, run each distinct leaf
 * revision once inside one configuration snapshot, and compose components, value and group rows. A
 * pin that no longer resolves becomes an unavailable component, while a composed result that
 * breaks the receipt rules throws. The remaining entry points tie a page of sample hands to the
 * one component it belongs to.
 */
#include "quill_mark/statistics/statistic_expressions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/hands/metadata_text.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::statistic_expressions {

namespace {

using core::AnalyticsError;

// The refusal texts of `check_descriptor`, roughly in the order it tests, then the one text
// `context_shape` uses for its own refusals.
constexpr const char* DESCRIPTOR = "Choose a supported pinned expression descriptor";
constexpr const char* OPERATION = "Choose a supported pinned expression operation";
constexpr const char* TERMS = "Choose 1 to 4 ordinary counter terms per side";
constexpr const char* COMPONENT_IDS = "Expression component IDs must match their exact ordered positions";
constexpr const char* PIN = "Each expression occurrence requires an exact ordinary reference, counter and coverage requirement";
constexpr const char* SHAPE = "Unsupported immutable expression component context";
// Bounds each side of a schema-2 descriptor, so its slots run from left_0 to at most left_3, and
// likewise on the right.
constexpr std::size_t MAX_TERMS = 4;
constexpr std::size_t TEXT_BYTES = 2048;

using core::member;

// True for a member that is present but null. Callers rely on this where an explicit null must be
// treated differently from a missing member.
bool has(const json& value, std::string_view key) { return value.is_object() && value.contains(key); }

// Exactly these members, no more, no fewer (optional ones may be missing).
bool exact_members(const json& value, std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional = {}) {
    if (!value.is_object()) return false;
    // Two passes make the match exact: this one finds missing members, the next finds members that
    // are on neither list.
    for (auto key : required)
        if (!value.contains(key)) return false;
    for (const auto& item : value.items()) {
        const auto& key = item.key();
        const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                           std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!known) return false;
    }
    return true;
}

// An integer JSON value (never a boolean) within [low, high].
bool integer_within(const json& value, int64_t low, int64_t high) {
    // Unsigned values are compared as unsigned, because one of 2^63 or more would turn negative if
    // read as int64_t and could then pass an upper bound. The `low <= 0` test comes first so that
    // a negative bound is not cast to a huge unsigned number.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        return number <= static_cast<uint64_t>(high) && (low <= 0 || number >= static_cast<uint64_t>(low));
    }
    // Floating-point values stop here, so 3.0 is refused where 3 is accepted.
    if (!value.is_number_integer()) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

// Counts read from results and coverage records pass this test before any arithmetic is done on
// them.
bool counter(const json& value) { return integer_within(value, 0, MAX_COUNTER); }

// Hashes are compared as text, so upper-case digits are refused rather than folded.
bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both ratio operations share the fallback. The operation must already have passed
// `check_descriptor`, since an unknown one would also come back as "ratio".
std::string operation_unit(const json& operation) {
    if (operation == "rate_difference") return "percentage_points";
    return "ratio";
}

// ---- Descriptor ----------------------------------------------------------------

std::string slot_name(const std::string& side, std::size_t index) { return side + "_" + std::to_string(index); }

// The descriptor check; `submitted` lets a schema-1 pin omit its coverage
// requirement. Returns the schema version.
int64_t check_descriptor(const json& descriptor, bool submitted) {
    // The four members must be known to exist before the lookups below: operator[] on a const JSON
    // object has no defined result for a missing key. The integer test also keeps a version of 1.0
    // from comparing equal to 1.
    if (!exact_members(descriptor, {"schema_version", "operation", "left", "right"}) ||
        !descriptor["schema_version"].is_number_integer()) {
        throw AnalyticsError(DESCRIPTOR);
    }
    const json& schema = descriptor["schema_version"];
    const json& operation = descriptor["operation"];
    // Schema and operation are accepted only in pairs: schema 1 takes a count ratio or a rate
    // difference, schema 2 takes only the ratio of sums.
    const bool first = schema == 1 && (operation == "count_ratio" || operation == "rate_difference");
    const bool sums = schema == 2 && operation == "count_sum_ratio";
    if (!first && !sums) throw AnalyticsError(OPERATION);
    // Holds pointers into `descriptor`, so that both schemas can go through one loop of pin checks
    // below.
    std::vector<std::pair<const json*, std::string>> pins;
    for (const char* side : {"left", "right"}) {
        const json& value = descriptor[side];
        // Under schema 1 the side's value is itself the pin, and the side's name serves as its
        // slot.
        if (first) {
            pins.emplace_back(&value, side);
            continue;
        }
        if (!value.is_array() || value.empty() || value.size() > MAX_TERMS) throw AnalyticsError(TERMS);
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The stored component id must equal the name derived from the position: the second
            // term on the left has to say left_1. Later code derives slots from positions again,
            // so a gap, a swap or a repeated id here would make the two disagree.
            if (member(value[i], "component") != slot_name(side, i)) throw AnalyticsError(COMPONENT_IDS);
            pins.emplace_back(&value[i], slot_name(side, i));
        }
    }
    for (const auto& [pin, slot] : pins) {
        // A schema-2 pin has to carry its coverage requirement even when submitted. Only a
        // submitted schema-1 pin may leave it out, and `normalize` then fills it in from the
        // operand.
        bool exact = sums ? exact_members(*pin, {"reference", "metric", "coverage_requirement", "component"})
                          : exact_members(*pin, {"reference", "metric", "coverage_requirement"}) ||
                                (submitted && exact_members(*pin, {"reference", "metric"}));
        if (!exact) throw AnalyticsError(PIN);
        const json& metric = (*pin)["metric"];
        // Rates and counts do not mix: a difference takes rates on both sides, and the two ratio
        // operations take counters only.
        const bool allowed = operation == "rate_difference"
                                 ? metric == "rate"
                                 : metric == "hits" || metric == "non_hits" || metric == "opportunities";
        if (!allowed) throw AnalyticsError(PIN);
        // The presence test lets an omitted requirement through, while one that is present but
        // null or unknown is refused.
        if (const json& requirement = member(*pin, "coverage_requirement");
            has(*pin, "coverage_requirement") && requirement != "required" && requirement != "not_required") {
            throw AnalyticsError(PIN);
        }
    }
    return schema.get<int64_t>();
}

// Returns a reference into `definition` without checking the descriptor, so the definition has to
// outlive the result.
const json& descriptor_of(const json& definition) { return member(definition, "expression"); }

// ---- Coverage records ------------------------------------------------------------

bool format_character(char32_t c) {
    // A fixed set of inclusive ranges: a code point outside them passes, whatever category it may
    // be given later.
    return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
           (c >= 0x890 && c <= 0x891) || c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD ||
           (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
           c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// Non-empty text of at most 2048 UTF-8 bytes without control (Cc) or format
// (Cf) characters.
bool clean_text(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // The bound is on bytes and is tested before decoding, which also limits the decoding work. A
    // text of three-byte characters therefore reaches it at 682 characters.
    if (text.empty() || text.size() > TEXT_BYTES) return false;
    const auto points = core::decode_utf8(text);
    // Text that does not decode is refused, since its characters could not be examined.
    if (!points) return false;
    return std::none_of(points->begin(), points->end(), [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || format_character(c);
    });
}

// One unavailable item outweighs any number of pending ones: pending 5 with unavailable 1 gives
// "unavailable". With both at zero the state is "ready", even when the total is zero.
std::string implied_state(int64_t pending, int64_t unavailable) {
    if (unavailable > 0) return "unavailable";
    if (pending > 0) return "calculating";
    return "ready";
}

// total, known, pending and unavailable of one unit ("player_hands" or
// "decisions"), each a counter, adding up, with the state they imply.
bool consistent_counts(const json& record, const std::string& unit) {
    const json& total = member(record, "total_" + unit);
    const json& known = member(record, "known_" + unit);
    const json& pending = member(record, "pending_" + unit);
    const json& unavailable = member(record, "unavailable_" + unit);
    if (!counter(total) || !counter(known) || !counter(pending) || !counter(unavailable)) return false;
    const int64_t t = total.get<int64_t>(), k = known.get<int64_t>(), p = pending.get<int64_t>(),
                  u = unavailable.get<int64_t>();
    // For example, total 10 with known 7, pending 3 and unavailable 0 adds up, and the record must
    // then say "calculating". The same counts marked "ready" are refused.
    if (k + p + u != t) return false;
    return member(record, "state") == implied_state(p, u);
}

// The nested prior-line packet: exactly its eight members, schema 1, counts
// that add up and the state they imply.
bool valid_prior_line_coverage(const json& packet) {
    if (!exact_members(packet, {"schema_version", "state", "total_opportunities", "known_opportunities",
                                "matched_opportunities", "nonmatching_opportunities", "pending_opportunities",
                                "unavailable_opportunities"}) ||
        !integer_within(packet["schema_version"], 1, 1)) {
        return false;
    }
    for (const char* key : {"total_opportunities", "known_opportunities", "matched_opportunities",
                            "nonmatching_opportunities", "pending_opportunities", "unavailable_opportunities"}) {
        // The type test has to come before `n` is used, because reading text or null as an integer
        // would throw instead of refusing the packet.
        if (!counter(packet[key])) return false;
    }
    const auto n = [&](const char* key) { return packet[key].get<int64_t>(); };
    // Two levels have to add up: matched 4 and nonmatching 2 make known 6, and known 6 with
    // pending 1 and unavailable 0 makes total 7, whose state is then "calculating".
    if (n("known_opportunities") != n("matched_opportunities") + n("nonmatching_opportunities")) return false;
    if (n("total_opportunities") != n("known_opportunities") + n("pending_opportunities") + n("unavailable_opportunities")) {
        return false;
    }
    return packet["state"] == implied_state(n("pending_opportunities"), n("unavailable_opportunities"));
}

// Checks a record against a closed set of shapes: no `kind`, or one of three kinds with its own
// member list. Whatever the shape, the player-hand counts must add up at the end.
// `decision_context_allowed` is false for a nested base record, which keeps the nesting to one
// level.
bool valid_coverage(const json& record, bool decision_context_allowed) {
    // These six members are required in each shape, in addition to what its kind demands.
    static constexpr std::array<std::string_view, 6> ORDINARY = {
        "state", "version", "known_player_hands", "total_player_hands", "pending_player_hands",
        "unavailable_player_hands"};
    if (!record.is_object() || !integer_within(member(record, "version"), 1, 1)) return false;
    // Tests the member list of one shape: the six ordinary members and `required` must be there,
    // `optional` may be, and anything else refuses the record.
    const auto extended = [&](std::initializer_list<std::string_view> required,
                              std::initializer_list<std::string_view> optional) {
        std::vector<std::string_view> all(ORDINARY.begin(), ORDINARY.end());
        all.insert(all.end(), required.begin(), required.end());
        for (auto key : all)
            if (!record.contains(key)) return false;
        for (const auto& item : record.items()) {
            const auto& key = item.key();
            if (std::find(all.begin(), all.end(), key) == all.end() &&
                std::find(optional.begin(), optional.end(), key) == optional.end()) {
                return false;
            }
        }
        return true;
    };
    // Goes by presence, not value: a record with an explicit null `kind` is not an ordinary one,
    // and fails below because no kind matches it.
    if (!record.contains("kind")) {
        if (!extended({}, {})) return false;
    } else {
        const json& kind = record["kind"];
        if (kind == "decision_context" && decision_context_allowed) {
            // The member list is tested first, since the lookups that follow in the same condition
            // assume that those members exist.
            if (!extended({"kind", "basis", "known_decisions", "total_decisions", "pending_decisions",
                           "projection_version", "unavailable_decisions"},
                          {"base_coverage", "prior_line_coverage"}) ||
                !integer_within(record["projection_version"], 3, 3) || !clean_text(record["basis"]) ||
                !consistent_counts(record, "decisions")) {
                return false;
            }
            if (record.contains("prior_line_coverage")) {
                const json& line = record["prior_line_coverage"];
                // The prior-line packet splits up the same decisions that this record counts, so
                // its total must equal the record's own total, besides adding up by itself.
                if (!valid_prior_line_coverage(line) || line["total_opportunities"] != record["total_decisions"]) {
                    return false;
                }
            }
            if (record.contains("base_coverage")) {
                const json& base = record["base_coverage"];
                // Passing false refuses a base that is itself a decision context, so this call
                // cannot recurse a second time.
                if (!valid_coverage(base, false)) return false;
                // A base that is not ready has to show in the record that rests on it. A
                // calculating base under a ready record is refused, as is an unavailable base
                // under a calculating one. Once the record is unavailable, the base may be in any
                // valid state.
                if (record["state"] != "unavailable" && base["state"] != "ready" && base["state"] != record["state"]) {
                    return false;
                }
            }
        } else if (kind == "raise_opportunity") {
            if (!extended({"kind"}, {"reason"})) return false;
            if (record.contains("reason") && !clean_text(record["reason"])) return false;
        } else if (kind == "recorded_raise_opportunity") {
            if (!extended({"kind", "basis"}, {}) || !clean_text(record["basis"])) return false;
        } else {
            return false;
        }
    }
    // Runs for all shapes. A decision context has by now passed the same test on its decisions
    // against the same `state`, so both units must imply one state: a pending decision with no
    // pending player hand is refused.
    return consistent_counts(record, "player_hands");
}

// ---- Components ------------------------------------------------------------------

json availability(const std::string& state, const json& reason) { return {{"state", state}, {"reason", reason}}; }

// The form of a slot without usable counts. It has null `counters` and no `metric_value` member at
// all, so the availability state must be tested before a component's value is read.
json failed_component(const json& pin, const std::string& reason) {
    return {{"reference", pin["reference"]},
            {"metric", pin["metric"]},
            {"counters", nullptr},
            {"availability", availability("unavailable", reason)},
            {"coverage", {{"kind", "unavailable"}, {"reason", reason}}}};
}

// One slot's component from the operand's result; `counts` is the group row
// that gives the counters when composing a group.
json component(const json& pin, const json* result, const json* counts) {
    // Only the counters come from the group row. Coverage and receipts below are taken from the
    // operand's whole result, so a group's component has the coverage state of the operand as a
    // whole.
    const json& source = counts != nullptr ? *counts : *result;
    const json& hits = member(source, "hits");
    const json& opportunities = member(source, "opportunities");
    // Hits above opportunities would make `non_hits` negative, so such a pair fails the slot
    // instead of entering the arithmetic.
    if (!counter(hits) || !counter(opportunities) || hits.get<int64_t>() > opportunities.get<int64_t>()) {
        return failed_component(pin, "counter_invalid");
    }
    const int64_t h = hits.get<int64_t>();
    const int64_t o = opportunities.get<int64_t>();
    json out = {{"reference", pin["reference"]},
                {"metric", pin["metric"]},
                {"counters", {{"hits", h}, {"opportunities", o}, {"non_hits", o - h}}}};
    std::string state = "ready";
    json reason = nullptr;
    // Only a pin that requires coverage can lose its ready state from here on; the others keep the
    // state set above.
    if (pin["coverage_requirement"] == "required") {
        const json& record = member(*result, "coverage");
        if (!has(*result, "coverage")) {
            state = "unavailable";
            reason = "coverage_missing";
        } else if (!valid_coverage(record, true)) {
            state = "unavailable";
            reason = "coverage_invalid";
        } else if (record["state"] != "ready") {
            // A valid record can hold only the three states of `implied_state`, so this copies
            // "calculating" or "unavailable" and gives a reason such as "coverage_calculating".
            state = record["state"].get<std::string>();
            reason = "coverage_" + state;
        }
        // A missing or invalid record is replaced by its reason. A valid one is passed on whole
        // even when it is not ready, so a reader can see how much is pending.
        out["coverage"] = reason == "coverage_missing" || reason == "coverage_invalid"
                              ? json{{"kind", "unavailable"}, {"reason", reason}}
                              : json{{"kind", "required"}, {"record", record}};
    } else {
        out["coverage"] = {{"kind", "not_required"}, {"basis", "ordinary_predicate_v1"}};
    }
    out["availability"] = availability(state, reason);
    // The counters stay visible in the other states, but the value is written only when ready. The
    // functions that combine components depend on that.
    if (state == "ready") {
        const json& metric = pin["metric"];
        if (metric == "rate") {
            // The rate is a fraction: 3 hits in 12 opportunities give 0.25. With no opportunities
            // it is null although the component stays ready, and the rate difference then reports
            // an empty sample.
            out["metric_value"] = o == 0 ? json(nullptr) : json(static_cast<double>(h) / static_cast<double>(o));
        } else if (metric == "hits") {
            out["metric_value"] = h;
        } else if (metric == "opportunities") {
            out["metric_value"] = o;
        } else {
            out["metric_value"] = o - h;
        }
    }
    // Copied unchanged from the operand's result, for `assert_causal_receipts` to compare with
    // what the operand's definition calls for.
    for (const char* key : {"opponent_group_receipt", "causal_wager_generation"}) {
        if (has(*result, key)) out[key] = (*result)[key];
    }
    return out;
}

// ---- Values ----------------------------------------------------------------------

struct Value {
    // Stays null in each state but "ready"; `reason` is filled in those other states.
    json value = nullptr;
    std::string state = "ready";
    json reason = nullptr;
    json sums;  // schema 2: {left, right}
};

Value withheld(const std::string& state, const char* reason) {
    Value out;
    out.state = state;
    out.reason = reason;
    return out;
}

// The component-state rule both schemas share: unavailable before calculating.
std::optional<Value> component_states(const std::vector<Part>& parts, const json& components) {
    // An unavailable part ends the search at once, but a calculating one is only noted, because a
    // later part may still be unavailable. An empty result means that all parts are ready and
    // their `metric_value` members can be read.
    bool calculating = false;
    for (const auto& part : parts) {
        const json& state = components[part.slot]["availability"]["state"];
        if (state == "unavailable") return withheld("unavailable", "component_unavailable");
        calculating = calculating || state == "calculating";
    }
    if (calculating) return withheld("calculating", "component_calculating");
    return std::nullopt;
}

// Combines the two schema-1 slots, which are named simply left and right. The state rule must run
// first, since a component that is not ready has no `metric_value` to look up.
Value first_schema_value(const json& descriptor, const std::vector<Part>& parts, const json& components) {
    if (auto states = component_states(parts, components)) return *states;
    const json& left = components["left"]["metric_value"];
    const json& right = components["right"]["metric_value"];
    double value = 0;
    double ceiling = static_cast<double>(MAX_COUNTER);
    double floor = 0;
    if (descriptor["operation"] == "rate_difference") {
        // A null rate comes from an operand without opportunities. That is an undefined
        // difference, not a zero one.
        if (left.is_null() || right.is_null()) return withheld("undefined", "empty_rate_sample");
        // Scales the difference of two fractions to percentage points: 45 of 100 against 30 of 120
        // is 0.45 less 0.25, or about 20.
        value = 100.0 * (left.get<double>() - right.get<double>());
        floor = -100.0;
        ceiling = 100.0;
    } else {
        // The denominator is tested as an integer before the division. A left count of 0 over 5 is
        // an ordinary value of 0, while 5 over 0 is undefined.
        if (right.get<int64_t>() == 0) return withheld("undefined", "zero_denominator");
        value = static_cast<double>(left.get<int64_t>()) / static_cast<double>(right.get<int64_t>());
    }
    // Checks the result against the range its operation can produce: -100 to 100 for a difference,
    // 0 to MAX_COUNTER for a ratio.
    if (!std::isfinite(value) || value < floor || value > ceiling) return withheld("unavailable", "non_finite_result");
    Value out;
    out.value = value;
    return out;
}

// Adds up the terms of each side and divides the sums: terms 3 and 4 over a single 20 give 7 / 20
// = 0.35. The sums are returned even when the value is withheld, with null for a side that could
// not be completed, so one unfinished side does not hide the other.
Value second_schema_value(const std::vector<Part>& parts, const json& components) {
    json sums = {{"left", nullptr}, {"right", nullptr}};
    bool overflow = false;
    for (const char* side : {"left", "right"}) {
        int64_t sum = 0;
        bool known = true;
        for (const auto& part : parts) {
            if (part.side != side) continue;
            const json& item = components[part.slot];
            // A term that is not ready leaves its side's sum null without marking an overflow; the
            // component states report it below.
            if (item["availability"]["state"] != "ready") {
                known = false;
                break;
            }
            const json& term = member(item, "metric_value");
            // Compares the term with the room left instead of adding first, so the sum cannot pass
            // the limit. With 5 left below MAX_COUNTER, a term of 6 is refused and 5 is accepted.
            if (!counter(term) || term.get<int64_t>() > MAX_COUNTER - sum) {
                known = false;
                overflow = true;
                break;
            }
            sum += term.get<int64_t>();
        }
        if (known) sums[side] = sum;
    }
    Value out;
    // The order decides which reason is shown: component states first, then overflow, then a zero
    // denominator. By the last branch all terms are ready and neither side overflowed, so both
    // sums are numbers and can be read.
    if (auto states = component_states(parts, components)) {
        out = *states;
    } else if (overflow) {
        out = withheld("unavailable", "counter_sum_overflow");
    } else if (sums["right"] == 0) {
        out = withheld("undefined", "zero_denominator");
    } else {
        const double value = static_cast<double>(sums["left"].get<int64_t>()) /
                             static_cast<double>(sums["right"].get<int64_t>());
        if (!std::isfinite(value) || value < 0 || value > static_cast<double>(MAX_COUNTER)) {
            out = withheld("unavailable", "non_finite_result");
        } else {
            out.value = value;
        }
    }
    out.sums = std::move(sums);
    return out;
}

// Components and value of one component set (the root or one group row).
json composed_set(const json& definition, const std::vector<Part>& parts, const std::map<std::string, json>& results,
                  const std::map<std::string, std::string>& failures, const std::function<const json*(const Part&)>& row) {
    // `row` is empty for the root set. For a group it supplies the counters of each part, while
    // the operand's whole result still goes along for coverage and receipts.
    const json& descriptor = descriptor_of(definition);
    json components = json::object();
    for (const auto& part : parts) {
        const auto failed = failures.find(part.slot);
        const auto found = results.find(part.slot);
        // A recorded failure takes precedence over a result. A slot with neither is shown as a
        // missing definition, so each part gets a component in any case.
        if (failed != failures.end() || found == results.end()) {
            components[part.slot] =
                failed_component(part.pin, failed != failures.end() ? failed->second : "definition_missing");
            continue;
        }
        components[part.slot] = component(part.pin, &found->second, row ? row(part) : nullptr);
    }
    const bool sums = descriptor["schema_version"] == 2;
    const Value value = sums ? second_schema_value(parts, components) : first_schema_value(descriptor, parts, components);
    json out = {{"value", value.value}, {"availability", availability(value.state, value.reason)}, {"components", components}};
    if (sums) out["sum_counts"] = value.sums;
    return out;
}

// The values stand in the order of `fields`, and `compose` reads them back by index when it writes
// the group members.
std::vector<json> group_key(const json& row, const std::vector<std::string>& fields) {
    std::vector<json> key;
    key.reserve(fields.size());
    for (const auto& field : fields) key.push_back(member(row, field));
    return key;
}

// ---- Resolution ------------------------------------------------------------------

std::string revision_key(const json& id, const json& version) { return id.dump() + "\x1f" + version.dump(); }

// Built in the same form as the keys of whole definitions, so a pinned leaf and a plain statistic
// with the same id and version share one evaluation. The dump keeps the text "1" apart from the
// number 1 and escapes control characters, so the separator cannot occur within an id.
std::string pinned_key(const Part& part) {
    const json& reference = part.pin["reference"];
    return revision_key(member(reference, "id"), member(reference, "version"));
}

// `context_shape` requires exactly these five members and `verify_context` compares the whole
// object, so changing this form invalidates contexts already handed out.
json lineage(const json& root, const Part& part) {
    return {{"schema_version", descriptor_of(root)["schema_version"]},
            {"root", reference(root)},
            {"component", part.slot},
            {"leaf", part.pin["reference"]},
            {"metric", part.pin["metric"]}};
}

// The expression-reference members, each of its required form.
bool valid_operand_reference(const json& reference, const json& source, bool rate) {
    // Mirrors what `definition_reference` writes for an ordinary statistic; the two have to change
    // together.
    if (!exact_members(reference, {"id", "name", "source", "version", "definition_hash"}, {"unit"})) return false;
    if (!reference["id"].is_string() || !statistic_predicates::valid_identifier(reference["id"].get<std::string>())) {
        return false;
    }
    // An operand must have the same source as its root, because a formula does not combine
    // different grains.
    if (!reference["name"].is_string() || reference["source"] != source ||
        !integer_within(reference["version"], 1, MAX_COUNTER) || !lower_hex(reference["definition_hash"], 64)) {
        return false;
    }
    // `unit` is written only for ratio statistics, so no other value is accepted. Under a rate
    // difference it may not appear at all, since those operands must be percent statistics.
    if (reference.contains("unit") && (rate || reference["unit"] != "ratio")) return false;
    return true;
}

// Tests form alone, without the database: the hashes have to look like hashes here, and
// `verify_context` later compares them with the stored root.
bool valid_root_reference(const json& root) {
    if (!exact_members(root, {"id", "version", "source", "definition_hash", "name", "kind", "unit", "expression",
                              "equation_hash"})) {
        return false;
    }
    if (!root["id"].is_string() || !statistic_predicates::valid_identifier(root["id"].get<std::string>()) ||
        !integer_within(root["version"], 1, MAX_COUNTER) ||
        (root["source"] != "participant" && root["source"] != "decision") || !root["name"].is_string() ||
        !lower_hex(root["definition_hash"], 64) || !lower_hex(root["equation_hash"], 64) || root["kind"] != "expression") {
        return false;
    }
    // The descriptor check reports by throwing. This function answers yes or no, so the refusal is
    // turned into false.
    try {
        check_descriptor(root["expression"], false);
    } catch (const AnalyticsError&) {
        return false;
    }
    const json& descriptor = root["expression"];
    if (root["unit"] != operation_unit(descriptor["operation"])) return false;
    const bool rate = descriptor["operation"] == "rate_difference";
    // `ordered_parts` repeats the descriptor check and would throw, which is why it is called only
    // after the guarded check above has passed.
    for (const auto& part : ordered_parts({{"kind", "expression"}, {"expression", descriptor}})) {
        if (!valid_operand_reference(part.pin["reference"], root["source"], rate)) return false;
    }
    return true;
}

}  // namespace

// Admits the decision-context kind; only the check of a nested base record switches it off.
bool coverage_accepted(const json& record) { return valid_coverage(record, true); }

bool is_expression(const json& value) { return value.is_object() && member(value, "kind") == "expression"; }

// Both the schema version and the expression format marker must match exactly. Nothing is
// converted here, so any difference stops the caller before it reads or accepts an expression.
void assert_storage(core::Connection& db) {
    const auto schema = migrations::meta_value(db, "schema_version");
    const auto format = migrations::meta_value(db, META_KEY);
    if (schema != std::to_string(migrations::SCHEMA_VERSION) || format != STORAGE_FORMAT) {
        throw AnalyticsError("Expression definitions require the matching database definition format");
    }
}

// Derives the requirement from the definition itself. `normalize` and `resolve` compare pinned
// values with this result, so adding or removing a field name below makes stored pins of the
// affected statistics stop resolving.
std::string coverage_requirement(const json& definition) {
    // An explicit null decision context counts as none.
    if (has(definition, "decision_context") && !definition["decision_context"].is_null()) return "required";
    // One projected field in either the opportunity or the hit predicate is enough, so both lists
    // are searched together.
    std::vector<std::string> fields = statistic_predicates::predicate_fields(member(definition, "opportunity"));
    const auto hit_fields = statistic_predicates::predicate_fields(member(definition, "hit"));
    fields.insert(fields.end(), hit_fields.begin(), hit_fields.end());
    // The projected and proven families whose results carry a coverage
    // record: continuation-bet rounds, raise opportunities, recorded 3-bets
    // and blind-versus-blind trees (only that provider names fields "bvb_").
    static const std::set<std::string, std::less<>> projected = [] {
        std::set<std::string, std::less<>> names;
        // Round 2, for example, gives cbet_draw_2, cbet_draw_2_opportunity, fold_to_cbet_draw_2
        // and fold_to_cbet_draw_2_opportunity. The set is built once, on the first call.
        for (int round = 1; round <= 3; ++round) {
            for (const char* stem : {"cbet_draw_", "fold_to_cbet_draw_"}) {
                names.insert(stem + std::to_string(round));
                names.insert(stem + std::to_string(round) + "_opportunity");
            }
        }
        for (const char* field : {"raise_v2_three_bet", "hybrid_raise_v2_three_bet", "recorded_v3_three_bet",
                                  "hybrid_recorded_v3_three_bet"}) {
            names.insert(field);
            names.insert(std::string(field) + "_opportunity");
        }
        return names;
    }();
    for (const auto& field : fields) {
        if (projected.contains(field) || field.starts_with("bvb_")) return "required";
    }
    return "not_required";
}

// Describes one operand as a pin must describe it. `normalize` compares submitted pins with this
// and copies its values into the stored descriptor.
json metadata(analytics::Analytics& engine, const json& ident, const json& version) {
    json definition = engine.definition(ident, version);
    // Formulas do not nest, so evaluating one needs its leaves and nothing deeper.
    if (is_expression(definition)) throw AnalyticsError("Expression operands must be ordinary non-expression statistics");
    if (member(member(definition, "decision_context"), "schema_version") == 14) {
        throw AnalyticsError("Root-depth context 14 supports individual statistics; formula operands are not supported yet");
    }
    json out = {{"schema_version", 1},
                {"statistic_expressions_version", METADATA_VERSION},
                {"reference", definition_reference(definition)},
                {"coverage_requirement", coverage_requirement(definition)},
                {"families", statistic_predicates::definition_families(definition)},
                {"group_by", statistic_predicates::effective_groups(definition)}};
    // Moved in last, because the initialiser above still reads `definition`.
    out["definition"] = std::move(definition);
    return out;
}

// Fixes the order in which the rest of the code walks a formula: left before right, then by
// position. Two terms on the left and one on the right give left_0, left_1, right_0; schema 1
// gives left, right. An invalid descriptor throws.
std::vector<Part> ordered_parts(const json& definition) {
    const json& descriptor = descriptor_of(definition);
    const int64_t schema = check_descriptor(descriptor, false);
    std::vector<Part> parts;
    for (const char* side : {"left", "right"}) {
        if (schema == 1) {
            parts.push_back({side, side, descriptor[side]});
            continue;
        }
        for (std::size_t i = 0; i < descriptor[side].size(); ++i) {
            parts.push_back({slot_name(side, i), side, descriptor[side][i]});
        }
    }
    return parts;
}

// Slot names must match exactly, so left_0 is refused on a schema-1 root, whose slots are just
// left and right.
Part part_for(const json& definition, std::string_view slot) {
    for (auto& part : ordered_parts(definition))
        if (part.slot == slot) return std::move(part);
    throw AnalyticsError("Choose an exact occurrence from the pinned expression root");
}

// Turns a submission into the definition body. Pins are checked against the stored operands and
// then rebuilt from them; source, families, grouping and unit are derived, and a submitted value
// for any of these is only compared. A mismatch throws and nothing is corrected silently.
json normalize(const json& value, analytics::Analytics& engine) {
    assert_storage(engine.db());
    // `builtin`, `version`, `created_at` and `updated_at` are accepted but not carried into the
    // result.
    static const std::set<std::string, std::less<>> allowed = {
        "id",       "kind",     "name",       "unit",       "source",     "builtin",    "version",
        "families", "group_by", "created_at", "expression", "updated_at", "description"};
    if (!value.is_object() || member(value, "kind") != "expression") {
        throw AnalyticsError("Unsupported expression definition fields");
    }
    for (const auto& item : value.items()) {
        if (!allowed.contains(item.key())) throw AnalyticsError("Unsupported expression definition fields");
    }
    const json& descriptor = member(value, "expression");
    const int64_t schema = check_descriptor(descriptor, true);
    const bool rate = descriptor["operation"] == "rate_difference";

    json clean_descriptor = {{"schema_version", schema}, {"operation", descriptor["operation"]}};
    std::vector<json> operands;
    for (const char* side : {"left", "right"}) {
        const json& submitted_side = descriptor[side];
        // Brings both schemas to one list of pins, so the operand checks below are written once.
        std::vector<const json*> pins;
        if (schema == 1) {
            pins.push_back(&submitted_side);
        } else {
            for (const json& pin : submitted_side) pins.push_back(&pin);
        }
        json clean_side = json::array();
        for (const json* pin : pins) {
            const json& reference = (*pin)["reference"];
            // The version has to be an explicit integer, so a formula cannot be pinned to an
            // operand without naming its revision.
            if (!reference.is_object() || !member(reference, "version").is_number_integer()) {
                throw AnalyticsError("Expression operands require exact immutable revisions");
            }
            const json operand = metadata(engine, member(reference, "id"), reference["version"]);
            // Compares the whole reference, the definition hash included, so a pin with the right
            // id and version but other content is refused.
            if (reference != operand["reference"]) {
                throw AnalyticsError("Expression operand reference differs from its immutable definition");
            }
            // A schema-1 pin may omit the requirement. When it is given, it must agree with the
            // one derived from the operand.
            if (pin->contains("coverage_requirement") &&
                (*pin)["coverage_requirement"] != operand["coverage_requirement"]) {
                throw AnalyticsError("Expression operand coverage requirement differs from its pinned definition");
            }
            if (rate && member(operand["definition"], "unit") != "percent") {
                throw AnalyticsError("Rate differences require two percent statistics and rate metrics");
            }
            // Rebuilt from the operand rather than copied from the submission, which also supplies
            // a requirement that was left out.
            json clean = {{"reference", operand["reference"]},
                          {"metric", (*pin)["metric"]},
                          {"coverage_requirement", operand["coverage_requirement"]}};
            if (schema == 2) clean["component"] = (*pin)["component"];
            clean_side.push_back(std::move(clean));
            operands.push_back(operand);
        }
        // Restores the shape that `check_descriptor` expects of each schema: a bare pin for schema
        // 1, an array for schema 2.
        clean_descriptor[side] = schema == 1 ? clean_side[0] : clean_side;
    }

    // The list is not empty here, since the descriptor check demands at least one pin on each
    // side.
    const json& first = operands.front();
    const json source = member(first["definition"], "source");
    // Comparing each operand with the first is enough to make them all equal. `compose` joins
    // their group rows on the grouping fields, which only works when those fields are the same.
    for (const json& operand : operands) {
        if (member(operand["definition"], "source") != source || operand["families"] != first["families"] ||
            operand["group_by"] != first["group_by"]) {
            throw AnalyticsError("Expression operands must share grain, game families and grouping identities");
        }
    }

    constexpr const char* IDENTITY = "Expression identity, name or description is invalid";
    const json& id_member = member(value, "id");
    std::string id;
    // A missing or empty id gets a random one. A given id must be a valid identifier that the
    // statistics catalogue has not reserved.
    if (id_member.is_null() || id_member == "") {
        id = "custom_" + core::random_hex(32);
    } else if (id_member.is_string()) {
        id = id_member.get<std::string>();
    }
    if (!statistic_predicates::valid_identifier(id) || statistic_catalogue::is_reserved(id)) {
        throw AnalyticsError(IDENTITY);
    }
    const json& name = member(value, "name");
    if (!name.is_string()) throw AnalyticsError(IDENTITY);
    const std::string trimmed(core::trim(name.get_ref<const std::string&>()));
    // The length is counted in code points on the name as submitted, while the trimmed name is
    // stored, so surrounding spaces count towards the limit.
    const auto name_length = metadata_text::code_points(name.get_ref<const std::string&>());
    if (trimmed.empty() || !name_length || *name_length > statistic_predicates::NAME_LIMIT) {
        throw AnalyticsError(IDENTITY);
    }
    // A missing description becomes empty text, but one that is present and null is refused
    // because it is not a string.
    const json description = has(value, "description") ? value["description"] : json("");
    const auto description_length =
        description.is_string() ? metadata_text::code_points(description.get_ref<const std::string&>()) : std::nullopt;
    if (!description_length || *description_length > statistic_predicates::DESCRIPTION_LIMIT) {
        throw AnalyticsError(IDENTITY);
    }

    const std::string unit = operation_unit(descriptor["operation"]);
    if ((has(value, "unit") && value["unit"] != unit) || (has(value, "source") && value["source"] != source)) {
        throw AnalyticsError("Expression unit and source must match its operation and operands");
    }
    constexpr const char* GROUPING = "Expression families and grouping must match all pinned operands";
    if (has(value, "families")) {
        std::vector<std::string> families;
        // The submitted families go through the same function that produced the operands'
        // families, so both are compared in one form. Its own error is replaced by the grouping
        // text.
        try {
            families = statistic_predicates::definition_families(value);
        } catch (const AnalyticsError&) {
            throw AnalyticsError(GROUPING);
        }
        if (json(families) != first["families"]) throw AnalyticsError(GROUPING);
    }
    if (has(value, "group_by") && value["group_by"] != first["group_by"]) throw AnalyticsError(GROUPING);

    return {{"kind", "expression"},
            {"id", id},
            {"name", trimmed},
            {"description", description},
            {"source", source},
            {"families", first["families"]},
            {"group_by", first["group_by"]},
            {"unit", unit},
            {"expression", clean_descriptor}};
}

// The definition hash covers the whole definition. The equation hash covers only the source,
// families, grouping, unit and expression, so two revisions that differ only in the root's name or
// description share it.
json reference(const json& definition) {
    for (const char* key : {"id", "version", "source", "name", "unit", "expression"}) {
        // `version` is among these members, so a body fresh from `normalize`, which has none,
        // cannot be referenced yet.
        if (!has(definition, key)) {
            throw core::ValueError("An expression reference requires a stored expression revision");
        }
    }
    const json equation = {{"source", definition["source"]},
                           {"families", member(definition, "families")},
                           {"group_by", member(definition, "group_by")},
                           {"unit", definition["unit"]},
                           {"expression", definition["expression"]}};
    return {{"id", definition["id"]},
            {"version", definition["version"]},
            {"source", definition["source"]},
            {"definition_hash", hud_manifest::canonical_hash(definition)},
            {"name", definition["name"]},
            {"kind", "expression"},
            {"unit", definition["unit"]},
            {"expression", definition["expression"]},
            {"equation_hash", hud_manifest::canonical_hash(equation)}};
}

// Loads the operand of each slot and records failures instead of throwing, so a formula with one
// lost operand can still be shown with that component unavailable. Errors other than an unknown
// definition do pass through.
Resolutions resolve(analytics::Analytics& engine, const json& definition) {
    Resolutions out;
    for (const auto& part : ordered_parts(definition)) {
        const json& pinned = part.pin["reference"];
        Resolution resolution;
        try {
            resolution.operand = engine.definition(member(pinned, "id"), member(pinned, "version"));
        } catch (const statistic_errors::UnknownStatisticDefinition&) {
            resolution.failure = "definition_missing";
        }
        // A revision that was found still has to match its pin: an ordinary statistic, the same
        // reference and hash, the same coverage requirement. The operand is cleared along with the
        // failure, so content that differs from the pin is not evaluated.
        if (resolution.resolved() &&
            (is_expression(resolution.operand) ||
             definition_reference(resolution.operand) != pinned ||
             coverage_requirement(resolution.operand) != part.pin["coverage_requirement"])) {
            resolution.operand = nullptr;
            resolution.failure = "definition_hash_mismatch";
        }
        out.emplace(part.slot, std::move(resolution));
    }
    return out;
}

// Assembles the reply from leaf results already at hand and does not touch the database. `results`
// and `failures` are keyed by slot.
json compose(const json& definition, const std::map<std::string, json>& results,
             const std::map<std::string, std::string>& failures, bool full) {
    const std::vector<Part> parts = ordered_parts(definition);
    const json& descriptor = descriptor_of(definition);
    const bool sums = descriptor["schema_version"] == 2;
    json out = reference(definition);
    out["statistic_result_version"] = sums ? 3 : 2;
    json root = composed_set(definition, parts, results, failures, nullptr);
    // The root set's value, availability and components are placed beside the members of the
    // expression's reference.
    for (auto& item : root.items()) out[item.key()] = std::move(item.value());
    if (sums) {
        json slots = json::array();
        for (const auto& part : parts) slots.push_back(part.slot);
        out["samples"] = {{"kind", "components"}, {"slots", slots}};
    } else {
        out["samples"] = {{"kind", "components"}, {"sides", {"left", "right"}}};
    }
    // The short form ends here, without the definition and the group rows.
    if (!full) return out;

    const std::vector<std::string> fields = statistic_predicates::effective_groups(definition);
    // Group rows of every resolved operand by key; the key order is that of
    // the tuples (text by code point, integers by value).
    std::map<std::vector<json>, std::map<std::string, const json*>> rows;
    for (const auto& part : parts) {
        if (failures.contains(part.slot)) continue;
        const auto found = results.find(part.slot);
        if (found == results.end()) continue;
        const json& groups = member(found->second, "groups");
        if (!groups.is_array()) continue;
        // Keys from any operand create a row, so a group known to only one side is kept. The map
        // holds pointers into `results`, which must stay unchanged until the rows are composed.
        for (const json& row : groups) rows[group_key(row, fields)].emplace(part.slot, &row);
    }
    // Stands in for an operand that has no row for a group. Its counts are zero, so on the right
    // of a ratio it gives "zero_denominator", and in a rate difference "empty_rate_sample".
    static const json EMPTY_ROW = {{"hits", 0}, {"opportunities", 0}};
    json groups = json::array();
    for (const auto& [key, by_slot] : rows) {
        json row = composed_set(definition, parts, results, failures, [&](const Part& part) {
            const auto found = by_slot.find(part.slot);
            return found == by_slot.end() ? &EMPTY_ROW : found->second;
        });
        // Puts the grouping values back by index, relying on the key having been built from the
        // same `fields`.
        for (std::size_t i = 0; i < fields.size(); ++i) row[fields[i]] = key[i];
        groups.push_back(std::move(row));
    }
    out["definition"] = definition;
    out["groups"] = std::move(groups);
    out["grouping_note"] = GROUPING_NOTE;
    return out;
}

// Final check of a composed result against the definitions of its leaves. What each slot should
// carry is worked out from the leaves alone, then compared with the root's components and with
// those of each group row. The steps run in order, because the later lookups by slot depend on the
// inventory check.
void assert_causal_receipts(analytics::Analytics& engine, const Resolutions& leaves, const json& result) {
    std::vector<const json*> sets = {&member(result, "components")};
    if (const json& groups = member(result, "groups"); groups.is_array()) {
        for (const json& row : groups) sets.push_back(&member(row, "components"));
    }
    std::set<std::string> causal_slots;
    std::set<std::string> slots;
    for (const auto& [slot, leaf] : leaves) {
        slots.insert(slot);
        // An unresolved leaf is not counted as causal, which agrees with `failed_component`, whose
        // output has no generation.
        if (leaf.resolved() && opponent_group_consumers::causal(leaf.operand)) causal_slots.insert(slot);
    }
    for (const json* components : sets) {
        std::set<std::string> carrying;
        if (components->is_object()) {
            for (const auto& item : components->items()) {
                if (has(item.value(), "causal_wager_generation")) carrying.insert(item.key());
            }
        }
        // The sets must be equal, so both a causal slot without its generation and an ordinary
        // slot with one are refused.
        if (carrying != causal_slots) {
            throw AnalyticsError("An expression component lost or borrowed recorded-price authority");
        }
    }
    bool root_receipt = has(result, "opponent_group_receipt");
    if (const json& groups = member(result, "groups"); groups.is_array()) {
        for (const json& row : groups) root_receipt = root_receipt || has(row, "opponent_group_receipt");
    }
    if (root_receipt) throw AnalyticsError("Expression roots do not carry opponent-group authority");
    for (const json* components : sets) {
        std::set<std::string> present;
        if (components->is_object()) {
            for (const auto& item : components->items()) present.insert(item.key());
        }
        // Each set must have exactly the slots of the leaves. From here on components can be
        // looked up by slot without testing for them.
        if (present != slots) throw AnalyticsError("Expression occurrence inventory changed");
    }
    // Repeated revisions must agree wherever they occur.
    std::map<std::string, std::string> first_slot;
    // The parts are read from the result's own expression, giving the fixed slot order in which
    // the first occurrence of a revision is chosen.
    const std::vector<Part> parts = ordered_parts({{"kind", "expression"}, {"expression", member(result, "expression")}});
    for (const auto& part : parts) {
        const auto leaf = leaves.find(part.slot);
        if (leaf == leaves.end() || !leaf->second.resolved()) continue;
        // `emplace` keeps the first slot of a revision, and later slots are compared with that
        // one. If left_0 and right_0 pin the same statistic, right_0 is checked against left_0.
        const auto [earlier, inserted] = first_slot.emplace(pinned_key(part), part.slot);
        if (inserted) continue;
        for (const json* components : sets) {
            const json& a = (*components)[earlier->second];
            const json& b = (*components)[part.slot];
            // `metric` and `metric_value` are not compared: one occurrence may take the hits and
            // another the opportunities of the same revision.
            for (const char* key : {"counters", "coverage", "availability", "causal_wager_generation",
                                    "opponent_group_receipt"}) {
                if (has(a, key) != has(b, key) || member(a, key) != member(b, key)) {
                    throw AnalyticsError("Repeated immutable expression occurrences disagree");
                }
            }
        }
    }
    for (const auto& [slot, leaf] : leaves) {
        // An unresolved leaf expects no receipt, just like an ordinary one whose definition yields
        // null.
        const json expected = leaf.resolved() ? opponent_group_consumers::scalar_receipt(leaf.operand) : json(nullptr);
        for (const json* components : sets) {
            const json& item = (*components)[slot];
            const bool carries = has(item, "opponent_group_receipt");
            if (leaf.resolved() && expected.is_null() && carries) {
                throw AnalyticsError("An ordinary resolved expression occurrence cannot carry opponent-group authority");
            }
            // Presence must match in both directions, and a receipt that is present must equal the
            // one derived from the definition.
            if (carries != !expected.is_null() || (carries && item["opponent_group_receipt"] != expected)) {
                throw AnalyticsError("An expression occurrence lost or borrowed captured opponent-group authority");
            }
        }
    }
    // The current generation is read once, and only when some slot is causal; all causal
    // components must then carry that same value.
    if (!causal_slots.empty()) {
        const std::string generation = opponent_group_consumers::prior_lines().causal_wager_generation(engine.db());
        for (const json* components : sets) {
            for (const auto& slot : causal_slots) {
                if (member((*components)[slot], "causal_wager_generation") != generation) {
                    throw AnalyticsError("A causal expression component lost or changed its recorded-price authority");
                }
            }
        }
    }
}

namespace {

// Evaluates the definitions' revisions through `evaluate_one` once each and
// composes every expression; the shared body of both evaluators.
struct Plan {
    // `leaves` has one entry for each of these parts, keyed by slot.
    std::vector<Part> parts;
    Resolutions leaves;
};

// Hands each slot the result of its pinned revision, so repeated pins get equal copies.
// `by_revision` must already hold an answer for each resolved leaf, as `at` throws otherwise.
json composed(analytics::Analytics& engine, const json& definition, const Plan& plan,
              const std::map<std::string, json>& by_revision, bool full) {
    std::map<std::string, json> results;
    std::map<std::string, std::string> failures;
    for (const auto& part : plan.parts) {
        const Resolution& leaf = plan.leaves.at(part.slot);
        if (!leaf.resolved()) {
            failures.emplace(part.slot, leaf.failure);
            continue;
        }
        results.emplace(part.slot, by_revision.at(pinned_key(part)));
    }
    json result = compose(definition, results, failures, full);
    assert_causal_receipts(engine, plan.leaves, result);
    return result;
}

}  // namespace

// Evaluates one expression. Resolving, evaluating and checking all happen inside the snapshot
// callback, so the definitions, the leaf results and the generation read at the end belong to one
// configuration.
json evaluate(analytics::Analytics& engine, const json& definition, const LeafEvaluator& evaluator, bool full) {
    assert_storage(engine.db());
    return hud_manifest::configuration_snapshot(engine.db(), engine.check, [&] {
        Plan plan{ordered_parts(definition), resolve(engine, definition)};
        std::map<std::string, json> by_revision;
        for (const auto& part : plan.parts) {
            const Resolution& leaf = plan.leaves.at(part.slot);
            const std::string key = pinned_key(part);
            // A revision pinned in several slots is evaluated once, and an unresolved leaf is not
            // evaluated at all.
            if (leaf.resolved() && !by_revision.contains(key)) by_revision.emplace(key, evaluator(leaf.operand));
        }
        return composed(engine, definition, plan, by_revision, full);
    });
}

// Evaluates plain statistics and expressions together. It collects the distinct revisions needed
// by either, answers them in batches, then composes. The reply is keyed by id, without the
// version.
std::map<std::string, json> evaluate_mixed(analytics::Analytics& engine, const std::vector<json>& definitions,
                                           const BatchEvaluator& evaluator, bool full) {
    // Plain statistics do not depend on the expression format, so a list without expressions skips
    // this check.
    if (std::any_of(definitions.begin(), definitions.end(), is_expression)) assert_storage(engine.db());
    return hud_manifest::configuration_snapshot(engine.db(), engine.check, [&] {
        struct Pending {
            std::string key;
            std::string id;
            // Points into `definitions` or into a plan's leaves, both of which must stay in place
            // until the batches have run.
            const json* body;
        };
        std::vector<Pending> pending;
        std::set<std::string> seen;
        // A map keeps its elements at fixed addresses while more plans are added. The pending
        // entries point into these plans, so a growing vector would leave them dangling.
        std::map<std::size_t, Plan> plans;
        const auto add = [&](const json& body) {
            const std::string key = revision_key(member(body, "id"), member(body, "version"));
            // A revision wanted both on its own and as an operand, or by several expressions, is
            // queued once.
            if (!seen.insert(key).second) return;
            const json& id = member(body, "id");
            // The batch's answers are looked up under this text, and the final loop forms the
            // reply's names in the same way.
            pending.push_back({key, id.is_string() ? id.get<std::string>() : id.dump(), &body});
        };
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            const json& definition = definitions[i];
            if (!is_expression(definition)) {
                add(definition);
                continue;
            }
            Plan& plan = plans[i];
            plan.parts = ordered_parts(definition);
            plan.leaves = resolve(engine, definition);
            for (const auto& part : plan.parts) {
                const Resolution& leaf = plan.leaves.at(part.slot);
                if (leaf.resolved()) add(leaf.operand);
            }
        }
        std::map<std::string, json> by_revision;
        while (!pending.empty()) {
            std::vector<Pending> batch;
            std::vector<Pending> later;
            std::set<std::string> ids;
            for (auto& item : pending) {
                // Answers come back keyed by id, so a batch may hold only one revision of each id.
                // With A v1, B v1 and A v2 pending, the first batch takes A v1 and B v1, and A v2
                // waits for the next.
                if (batch.size() < BATCH_LIMIT && ids.insert(item.id).second) {
                    batch.push_back(std::move(item));
                } else {
                    later.push_back(std::move(item));
                }
            }
            std::vector<json> operands;
            operands.reserve(batch.size());
            for (const auto& item : batch) operands.push_back(*item.body);
            std::map<std::string, json> answered = evaluator(operands);
            for (auto& item : batch) {
                auto found = answered.find(item.id);
                // Every statistic of a batch has an answer; one without is
                // refused rather than shown as a missing value.
                if (found == answered.end()) {
                    throw AnalyticsError("The statistic batch returned no result for " + item.id +
                                         "; evaluate that statistic on its own");
                }
                // Filed by revision again, which keeps two versions of one id apart after their
                // batches.
                by_revision.emplace(item.key, std::move(found->second));
            }
            pending = std::move(later);
        }
        std::map<std::string, json> out;
        // A separate pass after the batches, because an expression can be composed only when all
        // its leaves have answers.
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            const json& definition = definitions[i];
            const json& id = member(definition, "id");
            const std::string name = id.is_string() ? id.get<std::string>() : id.dump();
            if (is_expression(definition)) {
                out[name] = composed(engine, definition, plans.at(i), by_revision, full);
            } else {
                out[name] = by_revision.at(revision_key(id, member(definition, "version")));
            }
        }
        return out;
    });
}

// Finds the leaf and lineage of one slot. Unlike evaluation, which shows a failed operand as
// unavailable, this throws, since there is no leaf to page through.
ComponentContext context(analytics::Analytics& engine, const json& root, std::string_view slot) {
    if (!is_expression(root)) throw AnalyticsError("Choose an expression root and exact component");
    const Part part = part_for(root, slot);
    const Resolutions leaves = resolve(engine, root);
    const Resolution& leaf = leaves.at(part.slot);
    if (!leaf.resolved()) throw AnalyticsError("Expression component unavailable: " + leaf.failure);
    return {leaf.operand, lineage(root, part)};
}

// Marks a leaf's reply as belonging to an expression component. The reference is computed afresh
// from the definition within the reply and must equal the pinned leaf, so a page made from another
// revision is refused.
json attach_component(json result, const json& lineage) {
    const json& definition = member(result, "definition");
    json leaf;
    try {
        leaf = definition_reference(definition);
    } catch (const core::ValueError&) {
        // A reply without a full definition makes `definition_reference` throw; it is reported in
        // the same words as a mismatch.
        throw AnalyticsError("Expression response differs from its immutable leaf");
    }
    if (leaf != member(lineage, "leaf")) throw AnalyticsError("Expression response differs from its immutable leaf");
    result["expression_context"] = lineage;
    result["definition_hash"] = leaf["definition_hash"];
    return result;
}

// Checks a submitted context for consistency within itself, without the database, and returns it
// unchanged.
json context_shape(const json& raw) {
    if (!exact_members(raw, {"schema_version", "root", "component", "leaf", "metric"})) throw AnalyticsError(SHAPE);
    const json& root = raw["root"];
    if (!integer_within(raw["schema_version"], 1, 2) || !valid_root_reference(root) ||
        root["expression"]["schema_version"] != raw["schema_version"] || !raw["component"].is_string()) {
        throw AnalyticsError(SHAPE);
    }
    const json minimal = {{"kind", "expression"}, {"expression", root["expression"]}};
    for (const auto& part : ordered_parts(minimal)) {
        if (part.slot != raw["component"]) continue;
        // Slot names are unique, so once the slot is found with another leaf or metric there is
        // nothing more to try, and the loop leaves for the refusal below.
        if (part.pin["reference"] != raw["leaf"] || part.pin["metric"] != raw["metric"]) break;
        return raw;
    }
    throw AnalyticsError(SHAPE);
}

// Checks a context against stored definitions: form first, then the root it names, then the leaf.
// The form check has to come first because the lookups after it assume its members exist.
VerifiedContext verify_context(analytics::Analytics& engine, const json& raw) {
    const json shaped = context_shape(raw);
    const json& pinned = shaped["root"];
    json root = engine.definition(pinned["id"], pinned["version"]);
    if (!is_expression(root)) throw AnalyticsError("Expression component context differs from its pinned root");
    const Part part = part_for(root, shaped["component"].get<std::string>());
    // The lineage is rebuilt from the stored root and compared whole. It contains the root's
    // reference with both hashes, so any change in the root's definition shows up here.
    if (lineage(root, part) != shaped) throw AnalyticsError("Expression component context differs from its pinned root");
    ComponentContext leaf = context(engine, root, part.slot);
    // The root is moved only now, after `context` has finished reading it.
    return {std::move(root), std::move(leaf.operand)};
}

// Chooses which hands a component's page lists. Null means opportunities for a rate and the pinned
// counter otherwise. "counter" is translated to the pin's metric, so a non_hits pin yields
// "non_hits", a mode that cannot be asked for by that name; for a rate, "counter" is refused.
std::string sample_mode(const json& definition, std::string_view slot, const json& mode) {
    const Part part = part_for(definition, slot);
    const bool rate = part.pin["metric"] == "rate";
    const json chosen = mode.is_null() ? json(rate ? "opportunities" : "counter") : mode;
    const bool allowed = chosen == "hits" || chosen == "opportunities" || (chosen == "counter" && !rate);
    if (!allowed) throw AnalyticsError("Expression component mode must be counter, hits or opportunities");
    if (chosen == "counter") return part.pin["metric"].get<std::string>();
    return chosen.get<std::string>();
}

nlohmann::json definition_reference(const nlohmann::json& definition) {
    // An expression is pinned by the statistics engine's expression reference.
    if (is_expression(definition)) return reference(definition);
    nlohmann::json reference = nlohmann::json::object();
    for (const char* member : {"id", "version", "source", "name"}) {
        if (!definition.is_object() || !definition.contains(member)) {
            throw core::ValueError("A statistic definition reference requires id, version, source and name");
        }
        reference[member] = definition.at(member);
    }
    // The hash covers the whole definition, so a change in a member not listed in the reference
    // still makes an old pin mismatch.
    reference["definition_hash"] = hud_manifest::canonical_hash(definition);
    // Written only for ratio statistics. References are compared as whole objects, so writing
    // other units too would make existing pins differ.
    if (definition.value("unit", nlohmann::json()) == "ratio") reference["unit"] = "ratio";
    return reference;
}


}  // namespace qm::statistic_expressions

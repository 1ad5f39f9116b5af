/*
 * Turns a note's research question into a clean selection built from known members, or throws at
 * the first rule it breaks. The entry point checks the closed key set, then builds the shared
 * selectors, the root holding condition, the numeric literals and the prior line in that order.
 * Later steps read what earlier ones put into the clean object: the holding step needs the cleaned
 * intersections, and the pin comparison needs the finished root holding members.
 */
#include "quill_mark/research/research_notes.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"

namespace qm::research_notes {

using nlohmann::json;
using core::member;
using core::ValueError;

namespace {

constexpr std::size_t MAX_BUCKET = 2000;

// A value that is not a string is no match, so a missing or mistyped selector ends in the caller's
// refusal.
bool one_of(const json& value, std::initializer_list<std::string_view> allowed) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    for (std::string_view item : allowed)
        if (text == item) return true;
    return false;
}

// Length is counted in decoded code points, not bytes, so 2000 two-byte characters still fit. Text
// that fails to decode and empty text are both refused.
bool bounded_text(const json& value) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    return points && !points->empty() && points->size() <= MAX_BUCKET;
}

}  // namespace

json selection_base(const json& value) {
    if (!one_of(member(value, "population"), {"opportunities", "hits", "misses"}) ||
        !one_of(member(value, "decision"), {"all", "betting", "draw"}) ||
        !one_of(member(value, "facing"), {"any", "facing", "unopened"}) ||
        !one_of(member(value, "opponent"), {"any", "hero", "other", "unknown"}) ||
        !one_of(member(value, "opponent_basis"), {"aggressor", "live"})) {
        throw ValueError("Unknown statistic research note selector");
    }
    // Null and the empty string both mean no round and are stored as the empty string, so the two
    // spellings give one selection. Anything else goes through the integer reader with bounds 0
    // and 3.
    const json& round_given = member(value, "round");
    const json round = round_given.is_null() || round_given == ""
                           ? json("")
                           : json(statistic_errors::integer(round_given, "Research round", 0, 3));
    const json& dimension = member(value, "dimension");
    if (!dimension.is_string() || !event_context::is_dimension(dimension.get_ref<const std::string&>())) {
        throw ValueError("Unknown statistic research note dimension");
    }
    // A null bucket is kept as null, while an empty string is refused.
    const json& bucket = member(value, "bucket");
    if (!bucket.is_null() && !bounded_text(bucket)) {
        throw ValueError("Research note bucket must be exact bounded text");
    }
    // Rebuilding by name drops members not listed here. Plain indexing is sound for the five
    // selectors because the checks above have already proved each one to be a present string.
    return {{"schema_version", member(value, "schema_version")},
            {"population", value["population"]},
            {"decision", value["decision"]},
            {"facing", value["facing"]},
            {"opponent", value["opponent"]},
            {"opponent_basis", value["opponent_basis"]},
            {"round", round},
            {"constraints", stat_research::constraints(member(value, "constraints"))},
            {"dimension", dimension},
            {"bucket", bucket}};
}

json normalize_note8(const json& value) {
    static const std::set<std::string> required = {"schema_version", "population", "decision", "facing", "opponent",
                                                   "opponent_basis", "round", "dimension", "bucket", "constraints",
                                                   "prior_line"};
    static const std::set<std::string> optional = {"numeric_constraints", "holding_classifier", "holding_group"};
    // The order of the tests matters: the object and presence checks must pass before the schema
    // member is indexed.
    bool closed = value.is_object() && value.contains("schema_version") && value["schema_version"].is_number_integer() &&
                  value["schema_version"] == 8;
    if (closed) {
        for (const std::string& name : required) closed = closed && value.contains(name);
        // Each key must be required or optional, so a selection that also carries a paging offset
        // is refused rather than trimmed.
        for (const auto& item : value.items()) {
            closed = closed && (required.contains(item.key()) || optional.contains(item.key()));
        }
    }
    if (!closed) throw ValueError("Statistic research notes require the complete versioned selection");
    json clean = selection_base(value);
    // Must follow the base selection, since it reads the cleaned constraints.
    root_holding(value, clean);
    if (value.contains("numeric_constraints")) {
        json literals = numeric_sizing::normalize_numeric_constraints(value["numeric_constraints"]);
        // An empty list is not stored, so a note with no literals and one without the member
        // normalise to the same selection.
        if (!literals.empty()) clean["numeric_constraints"] = std::move(literals);
    }
    json line = prior_lines::normalize(value["prior_line"]);
    if (line.is_null()) throw ValueError("Prior-line research notes require an explicit prefix");
    if (member(line, "schema_version") != 4) {
        throw ValueError("Earlier holding selections require note schema 6; prior note schemas retain prior-line 1");
    }
    // Compare before the line is moved into the result; afterwards the local value no longer holds
    // its pin.
    same_pin(clean, line);
    clean["prior_line"] = std::move(line);
    return clean;
}

void root_holding(const json& value, json& clean) {
    bool composition = false;
    for (const json& item : clean["constraints"]) {
        composition = composition || item["dimension"] == stat_research::CAUSAL_COMPOSITION_DIMENSION;
    }
    const bool pinned = value.contains("holding_classifier");
    // The rule runs both ways: a causal holding intersection without a pin is refused, and so is a
    // pin with no such intersection to use it. Past this point the two flags are equal, so the
    // group check below also covers the intersection.
    if (composition != pinned) throw ValueError("Causal holding research notes require their versioned classifier pin");
    if (pinned && value.contains("holding_group")) {
        throw ValueError("A root holding group cannot combine with a singleton holding condition");
    }
    if (pinned) {
        json pin = holding_composition::normalize_pin(value["holding_classifier"]);
        // Buckets are tested against the normalised pin, because which labels are known depends on
        // it.
        for (const json& item : clean["constraints"]) {
            if (item["dimension"] == stat_research::CAUSAL_COMPOSITION_DIMENSION &&
                !holding_composition::known_bucket(item["bucket"], pin)) {
                throw ValueError("Choose a complete known holding composition");
            }
        }
        clean["holding_classifier"] = std::move(pin);
    }
    if (value.contains("holding_group")) clean["holding_group"] = holding_groups::normalize(value["holding_group"]);
}

void same_pin(const json& clean, const json& line) {
    const json& line_pin = member(line, "holding_classifier");
    // A prior line without a pin constrains nothing, so it fits every root condition.
    if (line_pin.is_null()) return;
    const json& group_pin = member(member(clean, "holding_group"), "holding_classifier");
    // A missing root pin is no mismatch. With line pin A, a root classifier A or a group pinned to
    // A passes, a root with neither passes, and a root pinned to B is refused.
    if ((clean.contains("holding_classifier") && clean["holding_classifier"] != line_pin) ||
        (!group_pin.is_null() && group_pin != line_pin)) {
        throw ValueError("Root and earlier holding conditions require the same exact game pin");
    }
}

}  // namespace qm::research_notes

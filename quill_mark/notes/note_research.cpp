/*
 * Turns a submitted note selection into its clean stored form and throws when the members do not
 * fit the schema number. Schemas 1 to 7 and 9 to 11 are checked here against a closed member set,
 * 8 goes to research_notes, and 12 is unwrapped and sent round again as the schema it was copied
 * from. Whatever path is taken, the intersections are sorted last, so every clean selection leaves
 * in one order. Two small readers then work on the selection: one finds its Research version, the
 * other strips the schema numbers.
 */
#include "quill_mark/notes/note_research.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/professional_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/notes/note_pages.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/research/research_notes.hpp"

namespace qm::note_research {

using core::member;
using core::ValueError;
using nlohmann::json;

namespace {

constexpr const char* INCOMPLETE = "Statistic research notes require the complete versioned selection";

const std::set<std::string> BASE = {"round",     "bucket",     "facing",      "decision",       "opponent",
                                    "dimension", "population", "constraints", "opponent_basis", "schema_version"};

struct Members {
    std::set<std::string> required;
    std::set<std::string> optional;
};

// The members each schema adds to the base ones.
Members schema_members(int64_t schema) {
    // Both callers test the schema range first, because the default case would give any other
    // number the member set of 6 to 11.
    const std::set<std::string> pins = {"numeric_constraints", "holding_classifier", "holding_group"};
    switch (schema) {
        case 1: return {};
        case 2: return {{"numeric_constraints"}, {}};
        case 3: return {{"prior_line"}, {"numeric_constraints"}};
        case 4: return {{"holding_classifier"}, {"numeric_constraints", "prior_line"}};
        case 5: return {{"holding_group"}, {"numeric_constraints", "prior_line"}};
        default: return {{"prior_line"}, pins};  // 6 to 11
    }
}

// The member set is closed: a missing name and an unknown extra name both refuse. A value that is
// not an object contains no names, so it fails on the first base member.
bool has_members(const json& value, const Members& members) {
    for (const std::string& name : BASE)
        if (!value.contains(name)) return false;
    for (const std::string& name : members.required)
        if (!value.contains(name)) return false;
    for (const auto& item : value.items()) {
        if (!BASE.contains(item.key()) && !members.required.contains(item.key()) &&
            !members.optional.contains(item.key())) {
            return false;
        }
    }
    return true;
}

// A float such as 9.0 is refused, since only JSON integers count. An unsigned number too large for
// int64_t turns negative in the conversion and falls below low.
bool exact_schema(const json& value, int64_t low, int64_t high) {
    return value.is_number_integer() && value.get<int64_t>() >= low && value.get<int64_t>() <= high;
}

// Empty ranges are left out of clean but still returned, so that schema 2, which requires them,
// can refuse.
json numeric_members(const json& value, json& clean) {
    json literals = numeric_sizing::normalize_numeric_constraints(member(value, "numeric_constraints"));
    if (!literals.empty()) clean["numeric_constraints"] = literals;
    return literals;
}

// The root pin: the classifier, else the group's classifier, else null.
json root_pin(const json& clean) {
    if (clean.contains("holding_classifier")) return clean["holding_classifier"];
    return member(member(clean, "holding_group"), "holding_classifier");
}

// Schemas 1 to 7.
json normalize_early(const json& value) {
    const json& schema_value = member(value, "schema_version");
    // The range test must stay ahead of schema_members, because get would throw its own type error
    // on a missing or non-integer schema.
    if (!value.is_object() || !exact_schema(schema_value, 1, 7) ||
        !has_members(value, schema_members(schema_value.get<int64_t>()))) {
        throw ValueError(INCOMPLETE);
    }
    const int64_t schema = schema_value.get<int64_t>();
    json clean = research_notes::selection_base(value);
    research_notes::root_holding(value, clean);
    if (schema >= 2) {
        const json literals = numeric_members(value, clean);
        if (schema == 2 && literals.empty()) {
            throw ValueError("Schema-2 research notes require nonempty literal numeric constraints");
        }
    }
    if (value.contains("prior_line")) {
        json line = prior_lines::normalize(value["prior_line"]);
        if (line.is_null()) throw ValueError("Prior-line research notes require an explicit prefix");
        const int64_t expected = schema <= 5 ? 1 : schema - 4;
        if (member(line, "schema_version") != expected) {
            throw ValueError("Earlier holding selections require note schema 6; prior note schemas retain prior-line 1");
        }
        // The comparison has to run before line is moved into clean.
        if (schema >= 6) research_notes::same_pin(clean, line);
        clean["prior_line"] = std::move(line);
    }
    return clean;
}

// Schema 12: a copied selection of schema 1 to 11 with one precise holding
// predicate.
json normalize_precise(const json& value) {
    const json& base = member(value, "base_schema_version");
    if (!exact_schema(base, 1, 11) || !value.contains("holding_predicate")) {
        throw ValueError("Precise holding notes require one copied note schema and predicate");
    }
    // The copy is rewritten to look like the plain note it came from. With base 10 it is
    // normalised as schema 10, then marked 12 again with base 10 kept beside it. The recursion
    // goes one level deep, because base is at most 11.
    json copied = value;
    copied.erase("base_schema_version");
    copied.erase("holding_predicate");
    copied["schema_version"] = base;
    json clean = normalize_research_context(copied);
    clean["schema_version"] = 12;
    clean["base_schema_version"] = base;
    clean["holding_predicate"] = holding_predicates::normalize(value["holding_predicate"]);
    return clean;
}

}  // namespace

json normalize_selection(const json& value) {
    note_pages::bounded(value, MAX_SELECTION_BYTES, "Note 9 selection");
    const json& schema_value = member(value, "schema_version");
    if (!exact_schema(schema_value, 9, 11)) throw ValueError("Opponent research notes require explicit selection 9");
    const int64_t schema = schema_value.get<int64_t>();
    if (!has_members(value, schema_members(schema))) {
        throw ValueError("Note 9 requires the complete closed research selection");
    }
    json clean = research_notes::selection_base(value);
    research_notes::root_holding(value, clean);
    numeric_members(value, clean);
    const json line = prior_lines::normalize(value["prior_line"]);
    if (member(line, "schema_version") != schema - 4) {
        throw ValueError("Note 9 requires an explicit captured opponent prior-line 5");
    }
    research_notes::same_pin(clean, line);
    // A null pin means no holding classifier was chosen, so there is no variant to check the
    // line's game against.
    const json pin = root_pin(clean);
    if (!pin.is_null()) professional_context::validate_game(line, pin["variant"].get<std::string>());
    clean["prior_line"] = line;
    note_pages::bounded(clean, MAX_SELECTION_BYTES, "Note 9 selection");
    return clean;
}

namespace {

// Intersections are kept in one order, by dimension, whatever order they
// were chosen in, so one question has one stored form.
json sorted_constraints(json clean) {
    json& constraints = clean["constraints"];
    std::sort(constraints.begin(), constraints.end(), [](const json& a, const json& b) {
        return a["dimension"].get_ref<const std::string&>() < b["dimension"].get_ref<const std::string&>();
    });
    return clean;
}

// A missing, non-integer or out-of-range schema falls through to normalize_early, which refuses
// it.
json dispatch(const json& value) {
    const json& schema = member(value, "schema_version");
    if (schema.is_number_integer()) {
        if (schema == 12) return normalize_precise(value);
        if (exact_schema(schema, 9, 11)) return normalize_selection(value);
        if (schema == 8) return research_notes::normalize_note8(value);
    }
    return normalize_early(value);
}

}  // namespace

json normalize_research_context(const json& value) { return sorted_constraints(dispatch(value)); }

// A schema 12 selection copied from schema 10 gives 10. The number is not range-checked here.
int64_t research_version(const json& selection) {
    const json& schema = member(selection, "schema_version");
    if (!schema.is_number_integer()) return 0;
    if (schema == 12) {
        const json& base = member(selection, "base_schema_version");
        return base.is_number_integer() ? base.get<int64_t>() : 0;
    }
    return schema.get<int64_t>();
}

// Erasing base_schema_version does nothing when a selection has none, so schemas 1 to 11 need no
// separate case.
json question_controls(const json& selection) {
    json out = selection;
    out.erase("schema_version");
    out.erase("base_schema_version");
    return out;
}

}  // namespace qm::note_research

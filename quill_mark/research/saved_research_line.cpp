/*
 * Checks a saved recipe and folds it into the view of a later run. `normalize` admits a closed
 * object and returns it with its selection normalised, `extends` compares two normalised
 * selections stage by stage, and `apply` uses both before it returns a changed copy of the view. A
 * selection that would widen the saved one ends in an AnalyticsError. Nothing is kept between
 * calls, so each run checks the recipe again.
 */
#include "quill_mark/research/saved_research_line.hpp"

#include <algorithm>

#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/spots/spot_analysis.hpp"

namespace qm::saved_research_line {

using core::AnalyticsError;
using core::member;

namespace {

// A version that is not an integer reads as 0. No branch of `schema_extends` accepts 0 as the
// current side, so such a selection cannot pass as an extension.
int64_t schema_of(const json& selection) {
    const json& schema = member(selection, "schema_version");
    return schema.is_number_integer() ? schema.get<int64_t>() : 0;
}

// A schema-1 selection reads as one stage holding its path.
json stages_of(const json& selection) {
    // With this shape a schema-1 path P becomes [{path: P}], and `extends` can compare it with a
    // staged selection in the same loop.
    if (schema_of(selection) == 1) return json::array({{{"path", member(selection, "path")}}});
    return member(selection, "stages");
}

// Null reads as an empty list, so a stage that leaves a condition list out equals one that carries
// it empty.
json list_of(const json& stage, const char* key) {
    const json& value = member(stage, key);
    return value.is_null() ? json::array() : value;
}

// Plain text here refuses every control and surrogate code point; the
// selection normaliser alone lets a tab through.
bool plain_bucket(const json& bucket) {
    if (!bucket.is_string()) return false;
    const auto points = core::decode_utf8(bucket.get_ref<const std::string&>());
    // Text that fails to decode gives an empty optional and is refused as well.
    return points && std::none_of(points->begin(), points->end(), [](char32_t c) {
               return c < 32 || (c >= 127 && c <= 159) || (c >= 0xD800 && c <= 0xDFFF);
           });
}

bool plain_buckets(const json& selection) {
    const json stages = stages_of(selection);
    for (std::size_t index = 0; index < stages.size(); ++index) {
        for (const json& item : member(stages[index], "path")) {
            if (!plain_bucket(member(item, "bucket"))) return false;
        }
        // Only stages after the first are entered through a `via` item, so index 0 is skipped.
        if (index > 0 && !plain_bucket(member(member(stages[index], "via"), "bucket"))) return false;
    }
    return true;
}

// Which current schemas may extend a saved one.
bool schema_extends(const json& selection, const json& saved) {
    const int64_t now = schema_of(selection);
    const int64_t before = schema_of(saved);
    if (before == 1) return now >= 1 && now <= 5;
    if (before == 5) return now == 5 && member(selection, "depth_contract") == member(saved, "depth_contract");
    // Saved schema 3 admits 3 to 5. The floor of 2 keeps an unreadable saved schema, read as 0,
    // from admitting schema 1.
    return now >= std::max<int64_t>(before, 2) && now <= 5;
}

bool path_prefix(const json& path, const json& saved) {
    // The length test must come first: std::equal walks the whole saved path and would read past a
    // shorter current one.
    if (!path.is_array() || !saved.is_array() || path.size() < saved.size()) return false;
    return std::equal(saved.begin(), saved.end(), path.begin());
}

}  // namespace

json normalize(const json& value, const json& holding_basis) {
    static constexpr const char* CLOSED = "Use one closed versioned saved Research line";
    // Four members plus these four names leave no room for an extra key. The test also guards the
    // lookups below, which need the keys to exist.
    const bool closed = value.is_object() && value.size() == 4 && value.contains("panel") &&
                        value.contains("selection") && value.contains("schema_version") &&
                        value.contains("sizing_dimension");
    if (!closed || !value["schema_version"].is_number_integer() || value["schema_version"] != 1 ||
        !value["panel"].is_string() || !value["selection"].is_object() ||
        std::find(PANELS.begin(), PANELS.end(), value["panel"].get_ref<const std::string&>()) == PANELS.end()) {
        throw AnalyticsError(CLOSED);
    }
    // Checked before the selection: a later-reveal card never reads it.
    if (holding_basis != "before_decision") {
        throw AnalyticsError("Saved Research lines require cards recorded before the decision");
    }
    json line = value;
    line["selection"] = spot_analysis::normalize(value["selection"]);
    const json& sizing = line["sizing_dimension"];
    if (!sizing.is_null() &&
        (!sizing.is_string() || decision_sizing::find_dimension(sizing.get_ref<const std::string&>()) == nullptr)) {
        throw AnalyticsError("Choose one supported saved current-decision sizing quantity");
    }
    // Taken together, the two tests mean that a `sizes` line has both a quantity and a selection
    // that is not schema 1.
    if ((!sizing.is_null() && schema_of(line["selection"]) == 1) || (line["panel"] == "sizes" && sizing.is_null())) {
        throw AnalyticsError("A saved Sizes view needs successive analysis and one exact sizing quantity");
    }
    if (!plain_buckets(line["selection"])) throw AnalyticsError("Saved Research line buckets require bounded plain text");
    return line;
}

bool extends(const json& selection, const json& saved) {
    try {
        if (member(selection, "population") != member(saved, "population")) return false;
        if (!schema_extends(selection, saved)) return false;
        const json now = stages_of(selection);
        const json before = stages_of(saved);
        // An empty saved list is refused here because `last` below is unsigned and would wrap
        // round.
        if (!now.is_array() || !before.is_array() || before.empty() || now.size() < before.size()) return false;
        const std::size_t last = before.size() - 1;
        for (std::size_t index = 0; index < before.size(); ++index) {
            const json& current = now[index];
            const json& old = before[index];
            if (index > 0 && member(current, "via") != member(old, "via")) return false;
            // Stages before the last saved one are frozen. With saved [A, B] and current [A, B2,
            // C], A must be equal, B2 may prolong or narrow B, and C is not compared.
            if (index < last) {
                for (const char* key : {"path", "size_ranges", "holding_conditions", "depth_conditions"}) {
                    if (list_of(current, key) != list_of(old, key)) return false;
                }
                continue;
            }
            if (!path_prefix(member(current, "path"), member(old, "path"))) return false;
            if (!analysis_size_ranges::extends(list_of(current, "size_ranges"), list_of(old, "size_ranges")) ||
                !analysis_holding_conditions::extends(list_of(current, "holding_conditions"),
                                                      list_of(old, "holding_conditions")) ||
                !event_depth_conditions::extends(list_of(current, "depth_conditions"), list_of(old, "depth_conditions"))) {
                return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        // A malformed side is simply not an extension.
        return false;
    }
}

json apply(const json& view, const json& recipe, const json& holding_basis) {
    const json line = normalize(recipe, holding_basis);
    const json& requested = member(view, "analysis_selection");
    // A selection in the view must pass `extends` below; the saved one stands in when the view has
    // none.
    const json selection = requested.is_null() ? line["selection"] : spot_analysis::normalize(requested);
    if (!extends(selection, line["selection"])) throw AnalyticsError(WIDENED);
    json out = view;
    out["analysis_selection"] = selection;
    // A quantity chosen in the view wins over the saved one.
    if (member(view, "sizing_dimension").is_null() && !line["sizing_dimension"].is_null()) {
        out["sizing_dimension"] = line["sizing_dimension"];
    }
    return out;
}

}  // namespace qm::saved_research_line

/*
 * Checks a research line whose bindings name recorded opening roles and returns a clean copy. The
 * line is reduced to a schema-1 shell: each binding gets a plain basis, and each step loses its
 * holding and occurrence. prior_lines::normalize_v1 checks that shell, then the parts kept aside
 * are put back. normalize_role_line drives this through split_steps and finish_line, which pass a
 * RoleSteps value whose lists run parallel to the steps.
 */
#include "quill_mark/prior_lines/prior_roles.hpp"

#include <algorithm>
#include <string>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm::prior_roles {

using core::AnalyticsError;

namespace {

constexpr const char* ROLE_BINDINGS = "Recorded raiser bindings require an exact basis and anchor relation";
constexpr const char* OCCURRENCE = "Every betting step requires an explicit occurrence";
constexpr const char* DRAW_OCCURRENCE = "Draw steps do not have betting occurrence fields";
constexpr const char* ORDINARY = "An ordinary line remains schema 1 or schema 2; remove no existing holding conditions";
constexpr const char* PIN_USE = "Use an exact classifier only with one or two earlier holding conditions";
constexpr std::string_view WAGER_BASIS = "causal_retained_price_v1";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& options, const json& value) {
    // The type test has to come first, because get_ref throws on a value that is not a string; a
    // number or null is simply not an option.
    return value.is_string() &&
           std::find(options.begin(), options.end(), value.get_ref<const std::string&>()) != options.end();
}

using closed_members::exact_members;

}  // namespace

// The relation alone picks the shell basis. An opening_first_raiser binding that is live passes
// the schema-1 check as live_at_anchor and gets its own basis back in finish_line. The last return
// serves "prior"; normalize_role_line refuses unlisted relations before calling this.
const char* plain_basis(const json& relation) {
    if (relation == "live") return "live_at_anchor";
    if (relation == "current_aggressor") return "anchor_aggressor";
    return "prior_opponent";
}

RoleSteps split_steps(const json& steps, const std::string& missing_holding) {
    RoleSteps out;
    for (const json& step : steps) {
        if (!step.is_object() || !step.contains("holding")) throw AnalyticsError(missing_holding);
        // A step without a mode reads as null here and takes the draw branch; its shell step goes
        // on to the schema-1 check as it was received.
        if (step.value("mode", json()) == "betting") {
            if (!step.contains("occurrence") || !one_of(OCCURRENCES, step["occurrence"])) {
                throw AnalyticsError(OCCURRENCE);
            }
            out.first_actor = out.first_actor || step["occurrence"] != "any";
            out.occurrences.push_back(step["occurrence"]);
        } else {
            if (step.contains("occurrence")) throw AnalyticsError(DRAW_OCCURRENCE);
            // The null keeps this list as long as the step list, which finish_line needs because
            // it pairs the two by index.
            out.occurrences.push_back(nullptr);
        }
        out.conditioned += step["holding"].is_null() ? 0 : 1;
        out.holdings.push_back(step["holding"]);
        json bare = step;
        bare.erase("holding");
        bare.erase("occurrence");
        out.shell_steps.push_back(std::move(bare));
    }
    return out;
}

json finish_line(const json& value, json shell_bindings, RoleSteps split) {
    json& holdings = split.holdings;
    const std::size_t conditioned = split.conditioned;
    const bool pinned = !value["holding_classifier"].is_null();
    // Pin and selectors need each other: a classifier without any selector is refused, and so is a
    // selector with a null classifier. With neither, conditioned is 0 and pinned is false, so the
    // line passes.
    if (conditioned > prior_holding::MAX_HOLDING_STEPS || pinned != (conditioned > 0)) throw AnalyticsError(PIN_USE);

    json pin;
    if (pinned) {
        core::as_analytics([&] {
            pin = holding_composition::normalize_pin(value["holding_classifier"]);
            // The sum runs over the whole line, so two selectors that each stay within the limit
            // can still exceed it together. Null holdings pass through normalize_selector too, and
            // each result replaces the received entry.
            std::size_t memberships = 0;
            for (json& holding : holdings) {
                holding = prior_holding::normalize_selector(holding, pin);
                memberships += prior_holding::group_memberships(holding);
            }
            if (memberships > prior_holding::MAX_GROUP_MEMBERSHIPS) {
                throw AnalyticsError(prior_holding::GROUPS_TOO_MANY);
            }
        });
    }

    json clean = prior_lines::normalize_v1({{"schema_version", 1},
                                            {"family", "draw"},
                                            {"bindings", std::move(shell_bindings)},
                                            {"steps", std::move(split.shell_steps)},
                                            {"gaps", value["gaps"]},
                                            {"anchor_gap", value["anchor_gap"]}});
    if (pinned) prior_holding::assert_fits_pin(clean["steps"], pin);
    // The clean bindings keep the schema-1 role order with the received
    // three-field records.
    for (json& binding : clean["bindings"]) {
        // The match is by role, not by index, because the clean order can differ from the received
        // one.
        const auto given = std::find_if(value["bindings"].begin(), value["bindings"].end(),
                                        [&](const json& b) { return b["role"] == binding["role"]; });
        binding = {
            {"role", (*given)["role"]}, {"basis", (*given)["basis"]}, {"anchor_relation", (*given)["anchor_relation"]}};
    }
    for (std::size_t i = 0; i < clean["steps"].size(); ++i) {
        json& step = clean["steps"][i];
        step["holding"] = std::move(holdings[i]);
        if (step["mode"] == "betting") step["occurrence"] = split.occurrences[i];
    }
    // Without a classifier the pin is still null, so the clean line carries this member either
    // way.
    clean["holding_classifier"] = std::move(pin);
    return clean;
}

json normalize_role_line(const json& value, int schema) {
    const std::string name = "schema " + std::to_string(schema);
    const bool priced = schema == 4;
    const bool members = priced ? exact_members(value, {"schema_version", "family", "wager_basis", "bindings", "steps",
                                                        "gaps", "anchor_gap", "holding_classifier"})
                                : exact_members(value, {"schema_version", "family", "bindings", "steps", "gaps",
                                                        "anchor_gap", "holding_classifier"});
    // The member check must stay first: the later clauses read keys of a const value, which
    // nlohmann leaves undefined when a key is absent. The integer test matters as well, since 3.0
    // compares equal to 3.
    if (!members || !value["schema_version"].is_number_integer() || value["schema_version"] != schema ||
        value["family"] != "draw" || !value["bindings"].is_array() || !value["steps"].is_array() ||
        (priced && value["wager_basis"] != WAGER_BASIS)) {
        throw AnalyticsError("Prior-line " + name +
                             " requires pure draw and explicit role, occurrence and holding fields");
    }
    const std::string too_large = "Prior-line " + name + " exceeds 65536 UTF-8 bytes";
    prior_holding::assert_bounded(value, too_large.c_str());

    json shell_bindings = json::array();
    bool new_feature = false;
    for (const json& binding : value["bindings"]) {
        if (!exact_members(binding, {"role", "basis", "anchor_relation"}) || !one_of(BASES, binding["basis"]) ||
            !one_of(RELATIONS, binding["anchor_relation"])) {
            throw AnalyticsError(ROLE_BINDINGS);
        }
        // Only a basis other than prior_opponent counts as new. A schema-3 line with
        // prior_opponent bindings, a live relation and every occurrence "any" is therefore refused
        // as ordinary, even if it has holding selectors.
        new_feature = new_feature || binding["basis"] != "prior_opponent";
        shell_bindings.push_back({{"role", binding["role"]}, {"basis", plain_basis(binding["anchor_relation"])}});
    }

    RoleSteps split =
        split_steps(value["steps"], "Every " + name + " step retains its explicit earlier holding selector or null");
    // Read first_actor before split is moved into finish_line below.
    new_feature = new_feature || split.first_actor;
    if (!priced && !new_feature) throw AnalyticsError(ORDINARY);
    json clean = finish_line(value, std::move(shell_bindings), std::move(split));
    clean["schema_version"] = schema;
    return clean;
}

json normalize_line(const json& value) { return normalize_role_line(value, 3); }

}  // namespace qm::prior_roles

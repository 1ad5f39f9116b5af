#include "quill_mark/prior_lines/prior_bound_opponents.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::prior_bound_opponents {

using closed_members::exact_members;
using closed_members::integer_in;
using core::AnalyticsError;

namespace {

// These messages spell out limits in words while the checks use constants such as MAX_BINDINGS and
// MAX_STEPS, so a changed limit needs its message changed too.
constexpr const char* ENVELOPE =
    "Prior-line schema6 requires pure draw, at most four named opponents and at most six prior steps";
constexpr const char* TOO_LARGE = "Prior-line schema6 exceeds 524288 UTF-8 bytes";
constexpr const char* BINDINGS = "Declare unique named opponent roles with a closed identity basis and anchor relation";
constexpr const char* STEP_HOLDING = "Every schema6 step retains an explicit earlier holding selector or null";
constexpr const char* PIN_USE = "Use an exact classifier only with one or two earlier holding conditions";
constexpr const char* STEP_ROLES = "Every prior step must use self or a declared named opponent";
constexpr const char* OCCURRENCE = "Every betting step requires an explicit occurrence";
constexpr const char* DRAW_OCCURRENCE = "Draw steps do not have a betting occurrence";
constexpr const char* ROOT_GAPS = "A root-only bound situation has no prior gaps and requires anchor_gap later";
constexpr const char* CONTEXT_COUNT = "Choose at most 28 bound-opponent context clauses";
constexpr const char* CONTEXT_FIELDS =
    "Bound context requires unique exact frame/role position, presence, order and draw fields";
constexpr const char* HERO = "Bound versus-Hero requires an explicit boolean or null";
constexpr const char* TABLE_OPPONENTS = "Live table-opponent bounds require exact integer min/max from 0 through 63";
constexpr const char* DRAW_HISTORY = "Bound draw history is an exact before-event list of 0\u20133 recorded draw counts";
constexpr const char* DRAW_HISTORY_PIN = "Bound draw history exceeds the pinned game rules";
constexpr const char* GROUP_COUNT = "Choose at most four captured opponent group inclusions";
constexpr const char* GROUP_ROLE = "Captured group inclusion requires a unique declared opponent role";
constexpr const char* UNUSED = "Use every declared bound opponent in a step, context clause or group inclusion";
constexpr const char* ROOT_MEANING =
    "A root-only situation needs a meaningful anchor bound-opponent condition or captured opponent group";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& options, const json& value) {
    // The type test has to come first: get_ref throws a json type error on a value that is not a
    // string, whereas here a wrong type simply counts as no match.
    return value.is_string() &&
           std::find(options.begin(), options.end(), value.get_ref<const std::string&>()) != options.end();
}

// Serves calls with a braced list written in place, from which the template above cannot deduce N.
bool one_of(std::initializer_list<std::string_view> options, const json& value) {
    return value.is_string() &&
           std::find(options.begin(), options.end(), value.get_ref<const std::string&>()) != options.end();
}

// A lower-case letter, then at most 31 lower-case letters, digits or "_".
bool role_name(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 32 || text[0] < 'a' || text[0] > 'z') return false;
    // The ranges are plain character comparisons, so the result does not depend on the locale, and
    // a byte of a non-ASCII letter fails.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool position_label(const json& value) {
    // Null is accepted and stands for no condition on the position; meaningful() counts it as
    // saying nothing.
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    const auto& labels = facts::POSITION_LABELS;
    return std::find(labels.begin(), labels.end(), value.get_ref<const std::string&>()) != labels.end();
}

// Needs a non-null pin, since it reads the variant name straight away. An unknown variant throws
// instead of returning a null pointer, so callers can use the record without a test.
const variants::VariantRecord& pinned_game(const json& pin) {
    const variants::VariantRecord* game = variants::VARIANTS.find(pin["variant"].get<std::string>());
    if (game == nullptr) throw AnalyticsError(prior_holding::PINNED_GAME);
    return *game;
}

// The frame order: step indices, then the anchor.
int64_t frame_rank(const json& at) {
    // The largest int64 puts the anchor behind every step index. The non-string branch needs an
    // integer, so check_clause tests the frame before it calls this.
    return at.is_string() ? std::numeric_limits<int64_t>::max() : at.get<int64_t>();
}

// One step checked through the schema-1 grammar, with its named roles
// mapped onto the two schema-1 opponent roles; its clean form with the
// names, holding and occurrence put back.
json clean_step(const json& step, const std::set<std::string>& declared, json holding, std::set<std::string>& used) {
    // A missing mode reads as null and takes the non-betting path, where an occurrence is refused.
    const bool betting = step.value("mode", json()) == "betting";
    const json& actor = step.value("actor", json());
    // A step without facing_actor is treated as facing "any", and for a betting step that default
    // is written into the clean form.
    const json facing = step.contains("facing_actor") ? step["facing_actor"] : json("any");
    const auto named = [&](const json& role) {
        return role.is_string() && declared.count(role.get_ref<const std::string&>()) > 0;
    };
    if (!(actor == "self" || named(actor)) || !(facing == "any" || facing == "self" || named(facing))) {
        throw AnalyticsError(STEP_ROLES);
    }
    if (betting) {
        if (!step.contains("occurrence") || !one_of({"any", "first_actor_betting_in_round"}, step["occurrence"])) {
            throw AnalyticsError(OCCURRENCE);
        }
    } else if (step.contains("occurrence")) {
        throw AnalyticsError(DRAW_OCCURRENCE);
    }
    // The set merges an opponent named as both actor and facing actor into one role, so a single
    // binding is made for it.
    std::set<std::string> roles;
    if (named(actor)) roles.insert(actor.get<std::string>());
    if (named(facing)) roles.insert(facing.get<std::string>());
    // Records the names for the final test in normalize_checked that each declared role is
    // mentioned somewhere.
    used.insert(roles.begin(), roles.end());
    std::map<std::string, std::string> mapped;
    json shell_bindings = json::array();
    for (const std::string& role : roles) {
        // Names are handed out in the set's alphabetical order, not by who acts. With actor
        // "villain" facing "caller", "caller" becomes opponent_1 and "villain" opponent_2. A step
        // mentions at most two names, so two plain roles are enough, even when the whole line
        // declares more.
        const std::string plain = mapped.empty() ? "opponent_1" : "opponent_2";
        mapped[role] = plain;
        shell_bindings.push_back({{"role", plain}, {"basis", "prior_opponent"}});
    }
    // Holding and occurrence are taken off the copy because they are handled outside the schema-1
    // grammar; both are put back on the clean step below.
    json shell = step;
    shell.erase("holding");
    shell.erase("occurrence");
    if (named(actor)) shell["actor"] = mapped[actor.get<std::string>()];
    if (betting) shell["facing_actor"] = named(facing) ? json(mapped[facing.get<std::string>()]) : facing;
    // The step is wrapped as a complete one-step line with no gaps, so it is judged on its own and
    // its neighbours cannot affect the result. Gaps are checked separately in clean_gaps.
    json clean = prior_lines::normalize_v1({{"schema_version", 1},
                                            {"family", "draw"},
                                            {"bindings", std::move(shell_bindings)},
                                            {"steps", json::array({std::move(shell)})},
                                            {"gaps", json::array()},
                                            {"anchor_gap", "later"}})["steps"][0];
    // Restores the declared names. Without this the result would keep opponent_1 or opponent_2,
    // whose meaning changes from step to step.
    clean["actor"] = actor;
    if (betting) {
        clean["facing_actor"] = facing;
        clean["occurrence"] = step["occurrence"];
    }
    clean["holding"] = std::move(holding);
    return clean;
}

// The gap grammar of schema 1 over placeholder steps of the same modes.
std::pair<json, json> clean_gaps(const json& value, const json& steps) {
    json placeholders = json::array();
    for (const json& step : steps) {
        if (step["mode"] == "draw") {
            placeholders.push_back({{"mode", "draw"},
                                    {"actor", "self"},
                                    {"round", 1},
                                    {"count", nullptr},
                                    {"constraints", json::array()},
                                    {"numeric_constraints", nullptr}});
        } else {
            placeholders.push_back({{"mode", "betting"},
                                    {"actor", "self"},
                                    {"round", 0},
                                    {"actions", {"check"}},
                                    {"facing", "any"},
                                    {"facing_actor", "any"},
                                    {"constraints", json::array()},
                                    {"numeric_constraints", nullptr}});
        }
    }
    const json clean = prior_lines::normalize_v1({{"schema_version", 1},
                                                  {"family", "draw"},
                                                  {"bindings", json::array()},
                                                  {"steps", std::move(placeholders)},
                                                  {"gaps", value["gaps"]},
                                                  {"anchor_gap", value["anchor_gap"]}});
    // Only the gap parts are returned; the normalized placeholders are dropped and must not
    // replace the real steps.
    return {clean["gaps"], clean["anchor_gap"]};
}

void check_clause(const json& clause, std::size_t steps, const std::set<std::string>& declared,
                  std::set<std::pair<int64_t, std::string>>& frames, const json& pin) {
    // The hero member is optional, so two exact shapes are accepted. Settling the shape first
    // matters because the reads below use operator[] on a const object, which does not handle a
    // missing key.
    const bool plain = exact_members(clause, {"at", "role", "presence", "action_order", "draw_history",
                                              "table_opponents", "subject_position", "opponent_position",
                                              "relative_position"});
    const bool with_hero = exact_members(clause, {"at", "role", "presence", "action_order", "draw_history",
                                                  "table_opponents", "subject_position", "opponent_position",
                                                  "relative_position", "hero"});
    if (!plain && !with_hero) throw AnalyticsError(CONTEXT_FIELDS);
    const json& at = clause["at"];
    // The count is cast to signed before subtracting, so a line with no steps gives an upper bound
    // of -1 instead of wrapping round. No index fits then, and "anchor" is the one frame left.
    const bool frame = at == "anchor" || integer_in(at, 0, static_cast<int64_t>(steps) - 1);
    const json& role = clause["role"];
    // The order of these tests matters: frame_rank and the role lookup need the types established
    // just before them. The emplace both tests and records the pair, so a second clause for the
    // same frame and role is refused, while one role may appear in several frames.
    if (!frame || !role.is_string() || declared.count(role.get_ref<const std::string&>()) == 0 ||
        !frames.emplace(frame_rank(at), role.get<std::string>()).second || !position_label(clause["subject_position"]) ||
        !position_label(clause["opponent_position"]) || !one_of({"any", "ip", "oop"}, clause["relative_position"]) ||
        !one_of({"any", "after", "before"}, clause["action_order"]) ||
        !one_of({"any", "live", "folded", "all_in", "actionable"}, clause["presence"])) {
        throw AnalyticsError(CONTEXT_FIELDS);
    }
    if (with_hero && !clause["hero"].is_null() && !clause["hero"].is_boolean()) throw AnalyticsError(HERO);
    const json& bounds = clause["table_opponents"];
    // Null means no bound. Equal ends are allowed, so min 2 with max 2 asks for exactly two, while
    // min 3 with max 2 is refused.
    if (!bounds.is_null() && (!exact_members(bounds, {"min", "max"}) || !integer_in(bounds["min"], 0, 63) ||
                              !integer_in(bounds["max"], 0, 63) || bounds["min"] > bounds["max"])) {
        throw AnalyticsError(TABLE_OPPONENTS);
    }
    const json& history = clause["draw_history"];
    // Null sets no condition, whereas an empty list is a condition of its own: no draws recorded
    // before the event.
    if (!history.is_null()) {
        if (!history.is_array() || history.size() > 3 ||
            !std::all_of(history.begin(), history.end(), [](const json& n) { return integer_in(n, 0, 5); })) {
            throw AnalyticsError(DRAW_HISTORY);
        }
        // Without a classifier pin there is no known game, so just the general limits above apply.
        // With one, the list must also fit that game: if it has 1 draw, [2, 0] is refused for its
        // length, and if it deals 4 cards, [5] is refused for its count.
        if (!pin.is_null()) {
            const auto& game = pinned_game(pin);
            if (static_cast<int64_t>(history.size()) > game.draws ||
                std::any_of(history.begin(), history.end(), [&](const json& n) { return n.get<int64_t>() > game.cards; })) {
                throw AnalyticsError(DRAW_HISTORY_PIN);
            }
        }
    }
}

// Whether a clause says anything about the anchor situation.
bool meaningful(const json& clause) {
    // A hero value of false counts as a condition, since null or an absent member is what means
    // unset. The same goes for an empty draw history.
    return !clause["subject_position"].is_null() || !clause["opponent_position"].is_null() ||
           !clause["table_opponents"].is_null() || !clause["draw_history"].is_null() ||
           clause["relative_position"] != "any" || clause["action_order"] != "any" || clause["presence"] != "any" ||
           !clause.value("hero", json()).is_null();
}

// The numbered stages run in a fixed order, and the first rule broken decides which message the
// caller sees. Later stages also rely on earlier ones: steps, clauses and inclusions are all
// matched against the roles declared in stage 3.
json normalize_checked(const json& value) {
    // 1: the envelope.
    if (!exact_members(value, {"schema_version", "family", "actor_basis", "bindings", "steps", "gaps", "anchor_gap",
                               "holding_classifier", "opponent_groups", "bound_context"}) ||
        !value["schema_version"].is_number_integer() || value["schema_version"] != VERSION ||
        value["family"] != "draw" ||
        (value["actor_basis"] != prior_opponent_groups::RECORDED &&
         value["actor_basis"] != prior_opponent_groups::RETAINED) ||
        !value["bindings"].is_array() || value["bindings"].size() > MAX_BINDINGS || !value["steps"].is_array() ||
        value["steps"].size() > prior_lines::MAX_STEPS) {
        throw AnalyticsError(ENVELOPE);
    }
    // 2
    if (core::canonical_json(value).size() > prior_opponent_groups::MAX_LINE_BYTES) throw AnalyticsError(TOO_LARGE);
    // 3
    std::set<std::string> declared;
    json bindings = json::array();
    for (const json& binding : value["bindings"]) {
        // The insert doubles as the duplicate test and runs after role_name has established a
        // string. "self" is refused as a name because steps use that word for the actor who is not
        // a named opponent.
        if (!exact_members(binding, {"role", "basis", "anchor_relation"}) || !role_name(binding["role"]) ||
            binding["role"] == "self" || !declared.insert(binding["role"].get<std::string>()).second ||
            !one_of(BASES, binding["basis"]) || !one_of(RELATIONS, binding["anchor_relation"])) {
            throw AnalyticsError(BINDINGS);
        }
        bindings.push_back(binding);
    }
    // Sorting by the unique role name makes the result independent of input order, and slot_map
    // numbers the roles by this order.
    std::sort(bindings.begin(), bindings.end(), [](const json& a, const json& b) { return a["role"] < b["role"]; });
    // 4
    const json& steps = value["steps"];
    for (const json& step : steps) {
        if (!step.is_object() || !step.contains("holding")) throw AnalyticsError(STEP_HOLDING);
    }
    // 5: selectors under the classifier pin.
    std::size_t conditioned = 0;
    for (const json& step : steps) conditioned += step["holding"].is_null() ? 0 : 1;
    // The classifier and the selectors must come together: a classifier with no conditioned step
    // is refused, and so is a conditioned step with no classifier.
    const bool pinned = !value["holding_classifier"].is_null();
    if (conditioned > prior_holding::MAX_HOLDING_STEPS || pinned != (conditioned > 0)) throw AnalyticsError(PIN_USE);
    // Stays null when no classifier is given. That null is returned as holding_classifier and also
    // tells check_clause to skip the limits of a particular game.
    json pin;
    json holdings = json::array();
    for (const json& step : steps) holdings.push_back(step["holding"]);
    if (pinned) {
        pin = holding_composition::normalize_pin(value["holding_classifier"]);
        // The limit applies to the sum over the whole line, so two selectors that each stay below
        // it can still be refused together.
        std::size_t memberships = 0;
        for (json& holding : holdings) {
            if (holding.is_null()) continue;
            holding = prior_holding::normalize_selector(holding, pin);
            memberships += prior_holding::group_memberships(holding);
        }
        if (memberships > prior_holding::MAX_GROUP_MEMBERSHIPS) throw AnalyticsError(prior_holding::GROUPS_TOO_MANY);
    }
    // 6
    std::set<std::string> used;
    json clean_steps = json::array();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Moves each normalized selector into its step by index, leaving the entry in holdings
        // spent; later stages must read holdings from clean_steps.
        clean_steps.push_back(clean_step(steps[i], declared, std::move(holdings[i]), used));
    }
    // 7
    json gaps = json::array();
    json anchor_gap = "later";
    // A line without steps has nothing to separate, so it skips the gap grammar and must carry
    // exactly the default values set above.
    if (!steps.empty()) {
        std::tie(gaps, anchor_gap) = clean_gaps(value, clean_steps);
    } else if (value["gaps"] != json::array() || value["anchor_gap"] != "later") {
        throw AnalyticsError(ROOT_GAPS);
    }
    // 8
    if (pinned) prior_holding::assert_fits_pin(clean_steps, pin);
    // 9
    const json& contexts = value["bound_context"];
    if (!contexts.is_array() || contexts.size() > MAX_CONTEXTS) throw AnalyticsError(CONTEXT_COUNT);
    std::set<std::pair<int64_t, std::string>> frames;
    for (const json& clause : contexts) {
        check_clause(clause, steps.size(), declared, frames, pin);
        // Names reach this set only after they were found in declared, so a later difference
        // between the two sets means an unused role. If "caller" and "villain" are declared and
        // only "villain" is mentioned, the line is refused.
        used.insert(clause["role"].get<std::string>());
    }
    // 10
    const json& inclusions = value["opponent_groups"];
    if (!inclusions.is_array() || inclusions.size() > MAX_BINDINGS) throw AnalyticsError(GROUP_COUNT);
    std::set<std::string> included;
    json groups = json::array();
    for (const json& inclusion : inclusions) {
        // Each role may have one inclusion at most; the insert into included refuses a second one,
        // even for a different group.
        if (!exact_members(inclusion, {"role", "group"}) || !inclusion["role"].is_string() ||
            declared.count(inclusion["role"].get<std::string>()) == 0 ||
            !included.insert(inclusion["role"].get<std::string>()).second) {
            throw AnalyticsError(GROUP_ROLE);
        }
        groups.push_back({{"role", inclusion["role"]}, {"group", prior_opponent_groups::normalize_group(inclusion["group"])}});
        used.insert(inclusion["role"].get<std::string>());
    }
    std::sort(groups.begin(), groups.end(), [](const json& a, const json& b) { return a["role"] < b["role"]; });
    // 11
    if (used != declared) throw AnalyticsError(UNUSED);
    // 12
    if (steps.empty() && groups.empty() && std::none_of(contexts.begin(), contexts.end(), meaningful)) {
        // With no steps, a clause can only sit at the anchor, so a line whose clauses are all
        // "any" or null and which has no group would place no condition at all.
        throw AnalyticsError(ROOT_MEANING);
    }
    // 13
    json clauses = contexts;
    // Frame and role pairs are unique by now, so this order is complete and does not depend on the
    // input. Clauses at 2, "anchor" and 0 come out as 0, 2, "anchor". The clauses themselves are
    // copied unchanged, so a clause without hero stays without it.
    std::sort(clauses.begin(), clauses.end(), [](const json& a, const json& b) {
        return std::make_pair(frame_rank(a["at"]), a["role"].get_ref<const std::string&>()) <
               std::make_pair(frame_rank(b["at"]), b["role"].get_ref<const std::string&>());
    });
    return {{"schema_version", VERSION},
            {"family", "draw"},
            {"actor_basis", value["actor_basis"]},
            {"bindings", std::move(bindings)},
            {"steps", std::move(clean_steps)},
            {"gaps", std::move(gaps)},
            {"anchor_gap", std::move(anchor_gap)},
            {"holding_classifier", std::move(pin)},
            {"opponent_groups", std::move(groups)},
            {"bound_context", std::move(clauses)}};
}

}  // namespace

// A json exception that leaves as_analytics, such as one for a wrong type, is rethrown as
// AnalyticsError with the same text, so callers need not handle the library's own exception type.
json normalize_line(const json& value) {
    try {
        return core::as_analytics([&] { return normalize_checked(value); });
    } catch (const json::exception& error) {
        throw AnalyticsError(error.what());
    }
}

// Slots come from the position in the array, counting from 1, so pass a normalized line: bindings
// "caller" and "villain" give b1 and b2, and an unsorted array would number them differently.
std::map<std::string, std::string> slot_map(const json& line) {
    std::map<std::string, std::string> out;
    const json& bindings = line["bindings"];
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        out[bindings[i]["role"].get<std::string>()] = "b" + std::to_string(i + 1);
    }
    return out;
}

// True when the actor basis is RETAINED or when some clause asks for presence "all_in" or
// "actionable"; "live" and "folded" do not count. Absent members fall back to defaults and clauses
// that are not objects are skipped, but the line itself must be an object, or value() throws.
bool needs_money(const json& line) {
    if (line.value("actor_basis", json()) == prior_opponent_groups::RETAINED) return true;
    const json& clauses = line.value("bound_context", json::array());
    return std::any_of(clauses.begin(), clauses.end(), [](const json& clause) {
        return clause.is_object() && (clause.value("presence", json()) == "all_in" ||
                                      clause.value("presence", json()) == "actionable");
    });
}

}  // namespace qm::prior_bound_opponents

// The closed line explorer request: every refusal is decided here, in a
// fixed order, before the service reserves a reader.

#include <algorithm>
#include <numeric>
#include <set>

#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::line_explorer {

using core::AnalyticsError;

namespace {

using Names = std::vector<std::string_view>;

// The names in a list are distinct and an object's keys are unique, so equal sizes plus every name
// present proves there is no extra member. With three names, a fourth member fails on size and a
// misspelt one fails on presence. Callers run this before reading members, because indexing a
// const json object by an absent key is undefined behaviour.
void complete(const json& value, const Names& names, std::string_view label) {
    const bool exact = value.is_object() && value.size() == names.size() &&
                       std::all_of(names.begin(), names.end(), [&](std::string_view name) {
                           return value.contains(std::string(name));
                       });
    if (!exact) throw AnalyticsError("Choose the complete " + std::string(label));
}

// The label completes the refusal text, so each caller names its own field. The range test comes
// before the conversion, so a value of another type ends in an AnalyticsError and not in a json
// exception.
int64_t whole(const json& value, int64_t low, int64_t high, std::string_view label) {
    if (!closed_members::integer_in(value, low, high)) throw AnalyticsError("Invalid " + std::string(label));
    return value.get<int64_t>();
}

// Length limits count decoded characters, not bytes. A string that fails to decode is measured by
// its byte length, so it still gets a finite count to compare.
std::size_t characters(const std::string& text) {
    const auto decoded = core::decode_utf8(text);
    return decoded ? decoded->size() : text.size();
}

// Both bounds are inclusive, and a value that is not a string is simply false, so a caller that
// allows null has to test for it first.
bool bounded_text(const json& value, std::size_t low, std::size_t high) {
    if (!value.is_string()) return false;
    const std::size_t count = characters(value.get_ref<const std::string&>());
    return count >= low && count <= high;
}

// The string test must stay first, since get_ref on another json type throws the library's own
// type error and would bypass the caller's refusal message.
template <std::size_t N>
bool one_of(const json& value, const std::array<std::string_view, N>& names) {
    return value.is_string() &&
           std::find(names.begin(), names.end(), value.get_ref<const std::string&>()) != names.end();
}

struct Schema {
    int version = 1;
    bool sizes = false;
};

// Each version keeps the members of the one before it: 9 names for version 1, 11 for version 2, 12
// for version 3 and 14 for version 4. The optional inspections are left out because request()
// strips them from its copy before comparing.
Names request_members(int version) {
    Names names = {"schema_version", "filters",         "population",
                   "sizes",          "path",            "selection",
                   "expected_dataset", "expected_database_epoch", "expected_source_revision"};
    if (version >= 2) {
        names.push_back("expected_sizing_revision");
        names.push_back("expected_causal_wager_generation");
    }
    if (version >= 3) names.push_back("expected_holding_generation");
    if (version == 4) {
        names.push_back("depth_contract");
        names.push_back("expected_depth_generation");
    }
    return names;
}

// The array is indexed directly by version, with slot 0 as a filler, so the argument must lie in 0
// to 4; request() passes only 1 to 4. Version 1 has no inspections, so one sent with it stays in
// the compared object and fails the member check.
const Names& inspection_names(int version) {
    static const Names names[] = {{}, {}, {"size_range_inspection"},
                                  {"size_range_inspection", "holding_condition_inspection"},
                                  {"size_range_inspection", "holding_condition_inspection",
                                   "depth_condition_inspection"}};
    return names[version];
}

// Path steps and the selection both extend their lists here, so the two always carry the same
// condition lists for a version. A version 3 step, for example, has action, cohort, size_ranges
// and holding_conditions.
void condition_members(Names& names, int version) {
    if (version >= 2) names.push_back("size_ranges");
    if (version >= 3) names.push_back("holding_conditions");
    if (version == 4) names.push_back("depth_conditions");
}

// UNKNOWN is accepted beside the listed labels, so an action whose position was not recorded can
// still be named.
bool canonical_position(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text == "UNKNOWN" ||
           std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(), text) != facts::POSITION_LABELS.end();
}

}  // namespace

// Takes exactly these four members. check_action therefore rebuilds a context from its own fields
// before calling, while check_selection passes the context it was sent.
void check_context(const json& context) {
    complete(context, {"round", "facing", "position", "draw_round"}, "recorded choice context");
    if (!canonical_position(context["position"])) throw AnalyticsError("Choose a canonical recorded position");
    whole(context["round"], 0, 3, "recorded betting round");
    if (!context["draw_round"].is_null()) whole(context["draw_round"], 1, 3, "recorded draw round");
    static constexpr std::array<std::string_view, 4> FACING = {"none", "positive", "unknown", "draw"};
    if (!one_of(context["facing"], FACING)) throw AnalyticsError("Choose a recorded price context");
    // Both sides are booleans, so this refuses whenever just one of them is true: facing "draw"
    // with a null draw_round, or facing "none" with draw_round 1. Facing "draw" with draw_round 2
    // passes.
    if ((context["facing"] == "draw") != !context["draw_round"].is_null()) {
        throw AnalyticsError("A draw context needs its independent draw clock");
    }
}

namespace {

// Accepts 1 to 16 ASCII digits without a leading zero, so a number has only one spelling: "7"
// passes and "07" does not. Zero itself passes only where the caller allows it, which is the
// numerator.
bool decimal_term(std::string_view text, bool zero_allowed) {
    if (text.empty() || text.size() > 16) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (text == "0") return zero_allowed;
    return text[0] != '0';
}

// Accepts "unknown" or a fraction in lowest terms, so equal sizes are equal strings. "3/2" passes,
// while "6/4" has divisor 2 and is refused. A second slash, as in "1/2/3", lands in the
// denominator text and fails its digit test.
void check_size(const std::string& text) {
    if (text == "unknown") return;
    const auto slash = text.find('/');
    if (slash == std::string::npos || !decimal_term(std::string_view(text).substr(0, slash), true) ||
        !decimal_term(std::string_view(text).substr(slash + 1), false)) {
        throw AnalyticsError("Choose the exact returned paid/BB fraction");
    }
    // These conversions cannot overflow or throw, because decimal_term has already limited both
    // parts to 16 digits, well inside a signed 64-bit integer.
    const int64_t numerator = std::stoll(text.substr(0, slash));
    const int64_t denominator = std::stoll(text.substr(slash + 1));
    // For a zero numerator the divisor is the denominator itself, so "0/1" is the only accepted
    // spelling of zero and "0/5" is refused.
    const int64_t divisor = numerator == 0 ? denominator : std::gcd(numerator, denominator);
    if (numerator > MAX_EXACT || denominator > MAX_EXACT || divisor != 1) {
        throw AnalyticsError("Choose the canonical exact paid/BB fraction");
    }
}

}  // namespace

// Ties the kind, the context, the draw count and the size together. The sizes flag is the
// request-wide choice, so every step and the selected action follow the same sizing rule.
void check_action(const json& action, bool sizes) {
    complete(action, {"round", "facing", "position", "draw_round", "kind", "draw_count", "size"},
             "recorded action descriptor");
    // The whole action cannot be passed on, since its three further members would fail the exact
    // member check on a context.
    check_context(json{{"round", action["round"]},
                       {"facing", action["facing"]},
                       {"position", action["position"]},
                       {"draw_round", action["draw_round"]}});
    if (!one_of(action["kind"], KINDS)) throw AnalyticsError("Unknown recorded action");
    const std::string& kind = action["kind"].get_ref<const std::string&>();
    const bool draw = kind == "draw";
    if (draw) {
        whole(action["draw_count"], 0, 5, "recorded draw count");
    } else if (!action["draw_count"].is_null()) {
        throw AnalyticsError("Only a draw choice has a draw count");
    }
    // Together with check_context this makes three fields agree: kind is "draw" exactly when
    // facing is "draw", which holds exactly when draw_round is set.
    if (draw != (action["facing"] == "draw")) throw AnalyticsError("The action and draw clock disagree");
    // With sizes on, a bet, call or raise must carry a size string and any other kind must carry
    // null. With sizes off, even a bet must carry null.
    const bool sized = sizes && (kind == "bet" || kind == "call" || kind == "raise");
    if (!sized) {
        if (!action["size"].is_null()) throw AnalyticsError("This action has no selected paid/BB size");
        return;
    }
    if (!action["size"].is_string()) throw AnalyticsError("Choose the exact returned paid/BB fraction");
    check_size(action["size"].get_ref<const std::string&>());
}

namespace {

// A condition list in its canonical subject-only form, or `refusal` (the
// normaliser's own refusal included).
template <typename Normalize>
void canonical(const json& list, Normalize normalize, const char* refusal) {
    json normal;
    try {
        normal = normalize(list);
    } catch (const core::ValueError&) {
        throw AnalyticsError(refusal);
    }
    // A list that the normaliser accepts but would change is refused, not quietly rewritten, so
    // what the client sent is already the form used for comparison.
    if (normal != list) throw AnalyticsError(refusal);
}

}  // namespace

// Unlike canonical(), this keeps the normaliser's own message and throws it as a plain ValueError.
// The refusal text passed in is used only when the list is valid but not in its normal form.
void canonical_depths(const json& list, const char* refusal) {
    json normal;
    try {
        normal = event_depth_conditions::normalize(list, true);
    } catch (const core::ValueError& error) {
        throw core::ValueError(error.what());
    }
    if (normal != list) throw AnalyticsError(refusal);
}

namespace {

// These two wrappers fix the normalisers' second argument, so that canonical() can call either one
// with the list alone.
json size_ranges(const json& list) { return analysis_size_ranges::normalize(list, true); }
json holdings(const json& list) { return analysis_holding_conditions::normalize(list, true); }

// The filters are the parsed ones with the population already merged in, so holding conditions are
// validated against the game the report will use. The canonical check precedes validate_game,
// which therefore only receives a normalised list.
void check_step(const json& step, int version, bool sizes, const json& filters) {
    Names names = {"action", "cohort"};
    condition_members(names, version);
    complete(step, names, "chronological path step");
    check_action(step["action"], sizes);
    if (version >= 2) canonical(step["size_ranges"], size_ranges, "Use canonical table-action size ranges");
    if (version >= 3) {
        canonical(step["holding_conditions"], holdings, "Use canonical table-action holding conditions");
        analysis_holding_conditions::validate_game(step["holding_conditions"], filters);
    }
    if (version == 4) canonical_depths(step["depth_conditions"], "Use canonical ordered table-action depth conditions");
    if (!one_of(step["cohort"], COHORTS)) throw AnalyticsError("Choose the acting account cohort");
}

// Reports failure as false, so each caller supplies its own message. The selection has not been
// validated yet when request() calls this, which is why its type, the member and the array are all
// tested before use.
bool valid_inspection(const json& value, std::size_t path_length, const json& selection, const char* kind,
                      std::initializer_list<std::string_view> states) {
    if (!closed_members::exact_members(value, {"stage_index", "state"})) return false;
    // Both bounds are the path length, so one index is allowed. With a path of 3 steps, occupying
    // indexes 0 to 2, stage_index must be 3, the action that follows the path.
    if (!closed_members::integer_in(value["stage_index"], static_cast<int64_t>(path_length),
                                    static_cast<int64_t>(path_length))) {
        return false;
    }
    if (!selection.is_object() || !selection.contains(kind) || !selection[kind].is_array() ||
        selection[kind].empty()) {
        return false;
    }
    const json& state = value["state"];
    return state.is_string() &&
           std::find(states.begin(), states.end(), state.get_ref<const std::string&>()) != states.end();
}

// Null is valid here and means no generation was given; check_selection later refuses that null if
// hands are requested.
bool generation_text(const json& value) { return value.is_null() || bounded_text(value, 1, 2000); }

// Runs last in request(), after the generation fields have been checked for type, so only null
// remains to be ruled out here. Listing hands needs every generation of the request's version,
// whereas a request with a null selection may leave them null.
void check_selection(const json& body, const json& selection, int version, bool sizes, const json& filters) {
    Names names = {"context", "action", "cohort", "limit", "offset"};
    condition_members(names, version);
    complete(selection, names, "contributing hand selection");
    if (version >= 2) {
        canonical(selection["size_ranges"], size_ranges, "Use canonical current table-action size ranges");
        if (body["expected_sizing_revision"].is_null() || body["expected_causal_wager_generation"].is_null()) {
            throw AnalyticsError("Table range histories require their exact sizing and causal generations");
        }
    }
    if (version >= 3) {
        canonical(selection["holding_conditions"], holdings, "Use canonical current table-action holding conditions");
        analysis_holding_conditions::validate_game(selection["holding_conditions"], filters);
        if (body["expected_holding_generation"].is_null()) {
            throw AnalyticsError("Table holding histories require their exact projection generation");
        }
    }
    if (version == 4) {
        canonical_depths(selection["depth_conditions"], "Use canonical ordered table-action depth conditions");
        if (body["expected_depth_generation"].is_null()) {
            throw AnalyticsError("Table depth histories require their exact projection generation");
        }
    }
    check_context(selection["context"]);
    if (!selection["action"].is_null()) {
        check_action(selection["action"], sizes);
        // The action repeats the context's fields, so the copies must match: an action in round 2
        // under a context in round 1 is refused. Each part has passed its own check by now, so the
        // members exist.
        for (const auto field : CONTEXT_FIELDS) {
            if (selection["action"][std::string(field)] != selection["context"][std::string(field)]) {
                throw AnalyticsError("The sample action belongs to another context");
            }
        }
    }
    if (!one_of(selection["cohort"], COHORTS)) throw AnalyticsError("Choose the sample acting cohort");
    whole(selection["limit"], 1, 100, "hand page limit");
    whole(selection["offset"], 0, 100000000, "hand page offset");
    // Unlike the generation checks above, this one holds for every version, version 1 included.
    if (body["expected_source_revision"].is_null()) {
        throw AnalyticsError("Contributing hands require their exact source revision");
    }
}

// The filters come in by value because the account branch writes room and player into them.
// Parsing happens after that merge, so the returned filters already name the account. A missing or
// unknown kind falls through to the last refusal.
json population_filters(const json& body, json filters_value) {
    const json& population = body["population"];
    if (!population.is_object()) throw AnalyticsError("Choose one exact profile population");
    const json kind = population.value("kind", json());
    if (kind == "account") {
        complete(population, {"kind", "room", "player"}, "account population");
        if (!bounded_text(population["room"], 1, 160) || !bounded_text(population["player"], 1, 160)) {
            throw AnalyticsError("Choose one exact room and player");
        }
        for (const char* field : {"room", "player"}) {
            // An absent, null or empty filter is filled from the population, an equal one is kept
            // and a different one is refused. The population can thus complete the filters but
            // never override them.
            const json sent = filters_value.value(field, json());
            const bool empty = sent.is_null() || (sent.is_string() && sent.get_ref<const std::string&>().empty());
            if (!empty && sent != population[field]) throw AnalyticsError("The account and report filters disagree");
            filters_value[field] = population[field];
        }
        return query_filters::QueryFilters::parse(filters_value).to_json();
    }
    if (kind == "alias") {
        complete(population, {"id", "kind", "revision"}, "saved alias population");
        const json& id = population["id"];
        // An id is 1 to 100 bytes of ASCII letters, digits, underscore or hyphen. The ranges are
        // spelled out, so the result does not depend on the locale.
        const bool pattern = id.is_string() && !id.get_ref<const std::string&>().empty() &&
                             id.get_ref<const std::string&>().size() <= 100 &&
                             std::all_of(id.get_ref<const std::string&>().begin(),
                                         id.get_ref<const std::string&>().end(), [](char c) {
                                             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                    (c >= '0' && c <= '9') || c == '_' || c == '-';
                                         });
        if (!pattern) throw AnalyticsError("Choose a saved alias");
        alias_scope::validate_revision(population["revision"]);
        const json parsed = query_filters::QueryFilters::parse(filters_value).to_json();
        // The test reads the parsed filters, so it sees the player as the parser left it. A room
        // filter is not refused here and may stand beside an alias.
        if (!parsed.value("player", std::string()).empty()) {
            throw AnalyticsError("An alias cannot substitute a single-player filter");
        }
        return parsed;
    }
    throw AnalyticsError("Choose an account or saved alias population");
}

}  // namespace

// Checks go from shape to content, and the first failure decides the message, so moving a check
// changes which refusal a client sees. Returns the parsed filters with the population merged in.
json request(const json& body) {
    const json* version_value = body.is_object() && body.contains("schema_version") ? &body["schema_version"] : nullptr;
    int version = 1;
    // The version is needed before the member check, because it decides which members are
    // expected. Any unsupported value is treated as version 1 for now: a request marked 7 with
    // version 1's members passes the member check and is then refused as an unsupported schema.
    if (version_value != nullptr && closed_members::integer_in(*version_value, 2, 4)) {
        version = static_cast<int>(version_value->get<int64_t>());
    }
    // Optional inspections may stand beside the schema's fixed set.
    json fixed = body.is_object() ? body : json();
    if (fixed.is_object()) {
        // Only the copy loses the inspections; body keeps them for the checks further down.
        // Erasing an absent name does nothing.
        for (const auto name : inspection_names(version)) fixed.erase(std::string(name));
    }
    complete(fixed, request_members(version), "Line explorer request");
    if (!closed_members::integer_in(body["schema_version"], 1, 4)) {
        throw AnalyticsError("Unsupported Line explorer schema");
    }
    if (version == 4) event_depth_conditions::validate_contract(body["depth_contract"]);

    const json& filters_value = body["filters"];
    if (!filters_value.is_object() ||
        !std::all_of(filters_value.items().begin(), filters_value.items().end(),
                     [](const auto& item) { return query_filters::is_filter_key(item.key()); })) {
        throw AnalyticsError("Unknown Line explorer filters");
    }
    // This first parse serves only to test the required choices. population_filters starts again
    // from the filters as sent, because room and player may still have to be added.
    const json parsed = query_filters::QueryFilters::parse(filters_value).to_json();
    const std::string family = parsed.value("family", std::string());
    if ((family != "draw" && family != "draw_community") || parsed.value("variant", std::string()).empty() ||
        parsed.value("ruleset_id", std::string()).empty() || parsed.value("currency", std::string()).empty() ||
        parsed.value("unit_scale", json()).is_null()) {
        throw AnalyticsError("Choose one exact family, game, ruleset, currency and source unit scale");
    }
    const json filters = population_filters(body, filters_value);

    if (!body["sizes"].is_boolean()) throw AnalyticsError("The exact sizing choice must be a boolean");
    const bool sizes = body["sizes"].get<bool>();
    const json& path = body["path"];
    // The length is tested before the steps are walked, so an oversized path is refused without
    // checking its contents.
    if (!path.is_array() || path.size() > MAX_CHOICES) {
        throw AnalyticsError("The path exceeds the accepted source limit of 4096 choices");
    }
    for (const json& step : path) check_step(step, version, sizes, filters);

    const json& source = body["expected_source_revision"];
    if (!source.is_null()) {
        // bounded_text comes first, so the string access after it is never reached for another
        // type. The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be
        // negative and would be mistaken for control characters.
        const bool text = bounded_text(source, 1, 2000) &&
                          std::none_of(source.get_ref<const std::string&>().begin(),
                                       source.get_ref<const std::string&>().end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 32; });
        if (!text) throw AnalyticsError("Invalid Line explorer source revision");
    }

    const json& selection = body["selection"];
    const std::size_t length = path.size();
    const bool ranges_inspected = body.contains("size_range_inspection");
    const bool holdings_inspected = body.contains("holding_condition_inspection");
    if (ranges_inspected && !valid_inspection(body["size_range_inspection"], length, selection, "size_ranges",
                                              {"nonmatch", "not_applicable", "unavailable"})) {
        throw AnalyticsError("Inspect one current table-action range rejection partition");
    }
    // At most one inspection may be present. If size ranges and holdings are both sent, a valid
    // range inspection passes above and the request is refused here with the holding message.
    if (holdings_inspected &&
        (ranges_inspected || !valid_inspection(body["holding_condition_inspection"], length, selection,
                                               "holding_conditions", {"nonmatch", "indeterminate", "unavailable"}))) {
        throw AnalyticsError("Inspect one current table-action holding partition");
    }
    if (body.contains("depth_condition_inspection") &&
        (ranges_inspected || holdings_inspected ||
         !valid_inspection(body["depth_condition_inspection"], length, selection, "depth_conditions",
                           {"nonmatch", "not_applicable", "unavailable"}))) {
        throw AnalyticsError("Inspect one current table-action depth partition");
    }

    // The version guards here and below are needed, since a lower version has no such member and a
    // const object must not be indexed by an absent key.
    if (version == 4 && !generation_text(body["expected_depth_generation"])) {
        throw AnalyticsError("Choose the exact event-depth generation");
    }
    if (version >= 3 && !generation_text(body["expected_holding_generation"])) {
        throw AnalyticsError("Choose the exact causal holding generation");
    }
    if (version >= 2) {
        if (!body["expected_sizing_revision"].is_null()) {
            whole(body["expected_sizing_revision"], 0, MAX_EXACT, "recorded sizing revision");
        }
        if (!generation_text(body["expected_causal_wager_generation"])) {
            throw AnalyticsError("Choose the exact causal source generation");
        }
    }
    // Must follow the generation checks above, because check_selection tests those fields only for
    // null.
    if (!selection.is_null()) check_selection(body, selection, version, sizes, filters);
    return filters;
}

// request() must run first: it throws on a bad body and guarantees the members read below. The
// source revision is copied only when set, so an absent key, not a null, tells the receiver that
// none was given.
json admission(const json& body) {
    json out = request(body);
    out["expected_dataset"] = body["expected_dataset"];
    out["expected_database_epoch"] = body["expected_database_epoch"];
    if (!body["expected_source_revision"].is_null()) out["expected_source_revision"] = body["expected_source_revision"];
    return out;
}

}  // namespace qm::line_explorer

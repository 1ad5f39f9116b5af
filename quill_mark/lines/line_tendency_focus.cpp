/*
 * Finds a bookmarked line again in the present ranking of its saved question. normalize proves
 * that the bookmark is well formed, belongs to the question and hashes to its own line id. resolve
 * then runs the version 2 report with a page selector that looks the line up by id and steers the
 * report to the page holding its rank. validate_resolution checks the outcome against the finished
 * report before it is returned. Both sides rebuild the semantic key with line_key, so a line is
 * accepted on its full key as well as its id.
 */
#include "quill_mark/lines/line_tendency_focus.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::line_tendency_focus {

using core::AnalyticsError;
namespace lt = line_tendencies;

namespace {

// A value that is not a string gives false, so callers can pass null or a number without testing
// the type first.
bool in(const json& value, std::initializer_list<const char*> names) {
    return value.is_string() && std::any_of(names.begin(), names.end(), [&](const char* name) { return value == name; });
}

// An absent, null, non-string or empty filter places no limit on the bookmark.
bool set_filter(const json& filters, const char* name) {
    const json value = filters.value(name, json());
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Needs a string, since get_ref throws on other types. Check a position with position_label before
// ranking it.
int rank_of(const json& position) { return lt::position_rank(position.get_ref<const std::string&>()); }

// Tests one prior action against the step before it and the current choice. previous is null for
// the first step and otherwise a step that has already passed, so its round can be read directly.
void check_step(const json& step, const json& previous, const json& current, int64_t round, int64_t cards) {
    static const char* LOST = "The bookmarked prior action lost its exact chronology or actor";
    lt::complete(step, {"action", "cohort"}, "bookmarked prior step");
    const json& action = step["action"];
    lt::complete(action, {"kind", "size", "round", "facing", "position", "draw_count", "draw_round"},
                 "bookmarked prior action");
    const int64_t step_round = lt::whole(action["round"], 0, round, "bookmarked action round");
    const json& cohort = step["cohort"];
    const bool selected_position = action["position"] == current["position"];
    const bool draw = action["kind"] == "draw";
    // The cohort must be "selected" exactly when the action's position is that of the current
    // choice. Rounds may repeat but not go back: round 1 then 1 passes, 1 then 0 fails. The size
    // must be null, and a draw must face "draw" while no other action may.
    if (!lt::position_label(action["position"]) || !in(cohort, {"selected", "opponents"}) ||
        (cohort == "selected") != selected_position ||
        (previous.is_object() && step_round < previous["action"]["round"].get<int64_t>()) ||
        !in(action["kind"], {"draw", "fold", "call", "check", "bet", "raise"}) || !action["size"].is_null() ||
        !in(action["facing"], {"none", "positive", "draw"}) || draw != (action["facing"] == "draw")) {
        throw AnalyticsError(LOST);
    }
    if (draw) {
        // The range starts at 1, so a line in round 0 cannot contain a draw. A count of 0 is valid
        // and records a player who drew no cards.
        lt::whole(action["draw_round"], 1, round, "bookmarked draw round");
        lt::whole(action["draw_count"], 0, cards, "bookmarked draw count");
    } else if (!action["draw_round"].is_null() || !action["draw_count"].is_null()) {
        throw AnalyticsError("A bookmarked betting choice cannot invent a draw");
    }
}

}  // namespace

// Returns the bookmark unchanged: a form that is not canonical is refused, not repaired. The
// numbered checks run in order, later ones read values that earlier ones have tested, and the
// first failure decides the message.
json normalize(const json& bookmark, const json& question) {
    const json& filters = question.value("filters", json::object());
    const bool bluffs = question.value("mode", json()) == "bluffs";
    const int64_t round = question.value("round", json(0)).get<int64_t>();
    // 1
    lt::complete(bookmark, {"key", "line_id", "classification"}, "semantic line bookmark");
    if (!lt::hex64(bookmark["line_id"])) throw AnalyticsError("Invalid bookmarked line ID");
    const bool classified = bluffs ? in(bookmark["classification"], {"all", "bluff_candidate", "value_candidate", "unknown"})
                                   : in(bookmark["classification"], {"all", "fold", "call", "raise"});
    if (!classified) throw AnalyticsError("Choose a source classification from this line mode");
    // 2
    const json& key = bookmark["key"];
    lt::complete(key,
                 {"schema_version", "mode", "variant", "ruleset_id", "grouping", "prefix", "current", "table_context",
                  "anchor_kind"},
                 "semantic line key");
    // The type test is needed because 2.0 would compare equal to 2. Mode, variant, rule set and
    // grouping must all be those of the question, since they are part of the hashed key.
    if (!key["schema_version"].is_number_integer() || key["schema_version"] != 2 || key["mode"] != question["mode"] ||
        key["variant"] != filters.value("variant", json()) || key["ruleset_id"] != filters.value("ruleset_id", json()) ||
        key["grouping"] != question.value("grouping", json())) {
        throw AnalyticsError("The bookmarked line belongs to another saved question");
    }
    const auto* game = variants::VARIANTS.find(key["variant"].get<std::string>());
    // A variant not found in the table gives 0 cards, so the only draw count its steps may then
    // carry is 0.
    const int64_t cards = game ? game->cards : 0;
    // 3
    const json& current = key["current"];
    lt::complete(current, {"round", "facing", "position", "draw_round"}, "bookmarked current choice");
    // The current choice is a betting decision, so its draw round is null and it faces nothing or
    // a positive price. The position filter is compared only when one is set.
    if (!lt::position_label(current["position"]) || !current["round"].is_number_integer() || current["round"] != round ||
        !current["draw_round"].is_null() || !in(current["facing"], {"none", "positive"}) ||
        (set_filter(filters, "position") && current["position"] != filters["position"])) {
        throw AnalyticsError("The bookmarked current choice changed its exact position or round");
    }
    // 4
    const json& anchor = key["anchor_kind"];
    // In bluffs mode a bet requires facing "none" and a raise requires facing "positive". In the
    // other mode there is no anchor and the player must face a price, as there is otherwise
    // nothing to fold to.
    const bool opportunity = bluffs ? in(anchor, {"bet", "raise"}) && ((anchor == "bet") == (current["facing"] == "none"))
                                    : anchor.is_null() && current["facing"] == "positive";
    if (!opportunity) throw AnalyticsError("The bookmarked action changed its original opportunity");
    // 5
    const json& table = key["table_context"];
    lt::complete(table, {"betting", "players_dealt", "live_opponents", "price_actor_position", "counterparty_position"},
                 "bookmarked table context");
    const int64_t dealt = lt::whole(table["players_dealt"], 2, 64, "bookmarked dealt players");
    const json& live = table["live_opponents"];
    auto position_or_null = [](const json& value) { return value.is_null() || lt::position_label(value); };
    // The current player is one of those dealt in, so live opponents must be fewer than the
    // players dealt: with 6 dealt, at most 5.
    if (!in(table["betting"], {"limit", "pot_limit", "no_limit"}) ||
        (set_filter(filters, "betting") && table["betting"] != filters["betting"]) || !live.is_array() ||
        static_cast<int64_t>(live.size()) >= dealt || !position_or_null(table["price_actor_position"]) ||
        !position_or_null(table["counterparty_position"])) {
        throw AnalyticsError("The bookmarked table context is invalid");
    }
    // 6
    for (const json& opponent : live) {
        lt::complete(opponent, {"position", "all_in"}, "bookmarked live opponent");
        // Confirms each label before the ranks are compared below, and keeps the current player
        // out of the opponent list.
        if (!lt::position_label(opponent["position"]) || opponent["position"] == current["position"] ||
            !opponent["all_in"].is_boolean()) {
            throw AnalyticsError("The bookmarked opponent context is invalid");
        }
    }
    for (std::size_t i = 1; i < live.size(); ++i) {
        // Ranks must rise strictly, so this one test rejects both a wrong order and a repeated
        // position. Lists of zero or one opponent skip the loop.
        if (rank_of(live[i - 1]["position"]) >= rank_of(live[i]["position"])) {
            throw AnalyticsError("Save canonical unique live opponent positions");
        }
    }
    // 7
    const json& counterparty = table["counterparty_position"];
    const json& opponent_position = question.value("opponent_position", json());
    // In bluffs mode the counterparty is the sole live opponent and must be null when there are
    // none or several. In the other mode it is the player who set the price, who must be present.
    bool role = bluffs ? counterparty == (live.size() == 1 ? live[0]["position"] : json(nullptr))
                       : !table["price_actor_position"].is_null() && counterparty == table["price_actor_position"];
    if (!opponent_position.is_null()) role = role && counterparty == opponent_position && (!bluffs || live.size() == 1);
    if (!role) throw AnalyticsError("The bookmarked counterparty changed its recorded role");
    // 8-9
    const json& prefix = key["prefix"];
    // The length is tested before the walk, so an oversized prefix is refused without checking its
    // steps.
    if (!prefix.is_array() || prefix.size() > 4096) throw AnalyticsError("The bookmarked prior line is unbounded");
    json previous = nullptr;
    for (const json& step : prefix) {
        check_step(step, previous, current, round, cards);
        previous = step;
    }
    // 10
    if (line_tendencies_v2::project_prefix(prefix, key["grouping"].get<std::string>(), round, current, table) != prefix) {
        // The prefix must already be what project_prefix produces for this grouping; two spellings
        // of one line would otherwise hash to different ids.
        throw AnalyticsError("Save the exact canonical line grouping");
    }
    // 11
    if (round >= 1) {
        // From round 1 on, the current player and each live opponent need exactly one draw in this
        // round. In round 2 with two opponents that makes three draws with draw_round 2; draws of
        // round 1 do not count. None and two are both refused.
        std::vector<json> players = {current["position"]};
        for (const json& opponent : live) players.push_back(opponent["position"]);
        for (const json& position : players) {
            const auto draws = std::count_if(prefix.begin(), prefix.end(), [&](const json& step) {
                const json& action = step["action"];
                return action["kind"] == "draw" && action["draw_round"] == round && action["position"] == position;
            });
            if (draws != 1) throw AnalyticsError("A bookmarked line requires every current player's explicit draw");
        }
    }
    // 12
    if (hud_manifest::canonical_hash(key) != bookmark["line_id"]) {
        throw AnalyticsError("The bookmarked line failed its semantic key hash");
    }
    return bookmark;
}

// Builds the key under which a report row would be bookmarked. It must have the same nine members
// as the key checked in normalize, because the two are compared whole. Missing values become null,
// so an incomplete row fails the comparison without throwing here.
json line_key(const json& question, const json& row) {
    const json& filters = question.value("filters", json::object());
    json key = {{"schema_version", 2},
                {"mode", question.value("mode", json())},
                {"variant", filters.value("variant", json())},
                {"ruleset_id", filters.value("ruleset_id", json())},
                {"grouping", question.value("grouping", json())}};
    for (const char* member : {"prefix", "current", "table_context", "anchor_kind"}) {
        key[member] = row.is_object() ? row.value(member, json()) : json();
    }
    return key;
}

std::tuple<json, json, json> resolve(const report_service::ReportService& service, const json& question,
                                     const json& bookmark) {
    const json normal = normalize(bookmark, question);
    const std::string line_id = normal["line_id"].get<std::string>();
    const int64_t floor = question["min_samples"].get<int64_t>();
    const int64_t limit = question["limit"].get<int64_t>();
    // Starts as "no match"; the selector below changes it only when it finds the line.
    json resolution = {{"schema_version", 1},
                       {"state", "no_current_match"},
                       {"line_id", line_id},
                       {"classification", normal["classification"]},
                       {"line", nullptr},
                       {"rank", nullptr}};
    lt::Hooks hooks;
    // Called by the report while it runs, and its return value is the offset of the page to show.
    // It writes to resolution by reference, so that object is final only once the report has
    // returned.
    hooks.page_selector = [&](const json& by_id, const json& ranked) -> json {
        const auto found = by_id.find(line_id);
        if (found == by_id.end()) return 0;
        if (line_key(question, *found) != normal["key"]) {
            throw AnalyticsError("The bookmarked line changed its semantic identity");
        }
        // Stored before the sample test, so a line below the floor is still shown, but without a
        // rank.
        resolution["line"] = *found;
        if ((*found)["sample_count"].get<int64_t>() < floor) {
            resolution["state"] = "below_min_samples";
            return 0;
        }
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            if (ranked[i]["line_id"] == line_id) {
                const int64_t rank = static_cast<int64_t>(i) + 1;
                resolution["state"] = "matched";
                resolution["rank"] = rank;
                // Rounds the rank down to the start of its page. With a limit of 25, rank 25 gives
                // 0 and rank 26 gives 25. validate_resolution divides by PAGE, so a match passes
                // only where both give the same offset.
                return ((rank - 1) / limit) * limit;
            }
        }
        // The line meets the sample floor yet is absent from the ranking. That contradiction is
        // raised as an error and not passed off as a missing line.
        throw AnalyticsError("The bookmarked rank failed to reconcile");
    };
    // Dumping and parsing turns the ordered JSON into the plain type, which the later comparisons
    // with the stored line use.
    const json report = json::parse(line_tendencies_v2::report(service, question, false, hooks).dump());
    json resolved = question;
    // The returned question carries the offset that was really used, so it describes the same page
    // as the report.
    resolved["offset"] = report["offset"];
    validate_resolution(normal, resolved, resolution, report);
    return {std::move(resolved), report, std::move(resolution)};
}

// Takes nothing from resolve on trust: it normalizes the bookmark again and compares the
// resolution with the report itself. On success the resolution comes back unchanged.
json validate_resolution(const json& bookmark, const json& question, const json& resolution, const json& report) {
    const json normal = normalize(bookmark, question);
    // 1
    lt::complete(resolution, {"schema_version", "state", "line_id", "classification", "line", "rank"},
                 "line bookmark resolution");
    const json& state = resolution["state"];
    if (!resolution["schema_version"].is_number_integer() || resolution["schema_version"] != 1 ||
        !in(state, {"matched", "below_min_samples", "no_current_match"}) || resolution["line_id"] != normal["line_id"] ||
        resolution["classification"] != normal["classification"]) {
        throw AnalyticsError("The resolved line changed its saved focus");
    }
    const json offset = report.value("offset", json());
    // 2
    if (state == "no_current_match") {
        // A missing line must leave line and rank null and the report on its first page. An absent
        // offset reads as null, which differs from 0 and also fails.
        if (!resolution["line"].is_null() || !resolution["rank"].is_null() || offset != 0) {
            throw AnalyticsError("A missing bookmarked line cannot substitute a current line");
        }
        return resolution;
    }
    // 3
    const json& line = resolution["line"];
    if (!line.is_object() || line.value("line_id", json()) != normal["line_id"] ||
        line_key(question, line) != normal["key"]) {
        throw AnalyticsError("The resolved line changed its semantic key");
    }
    const int64_t floor = question["min_samples"].get<int64_t>();
    const json& samples = line.value("sample_count", json());
    // 4
    if (state == "below_min_samples") {
        // The count must lie from 0 to one less than the floor. With a floor of 10, 9 belongs
        // here, while 10 would have to be ranked. No rank may be given, and the offset stays 0.
        if (!resolution["rank"].is_null() || offset != 0 || !samples.is_number_integer() ||
            samples.get<int64_t>() < 0 || samples.get<int64_t>() >= floor) {
            throw AnalyticsError("The bookmarked sample floor cannot be relaxed");
        }
        return resolution;
    }
    // 5
    const int64_t rank = lt::whole(resolution["rank"], 1, lt::MAX_SAFE, "bookmarked current rank");
    const int64_t page = ((rank - 1) / PAGE) * PAGE;
    const json& lines = report.value("lines", json::array());
    // Index of the line within its page, never negative because the rank is at least 1. If PAGE
    // were 25, rank 27 would give page 25 and index 1.
    const int64_t at = rank - 1 - page;
    // The bounds test comes before the lookup. The row at that index must equal the resolved line
    // in full, so a changed count under the same id is refused.
    if (offset != page || !lines.is_array() || at >= static_cast<int64_t>(lines.size()) ||
        lines[static_cast<std::size_t>(at)] != line || !samples.is_number_integer() || samples.get<int64_t>() < floor) {
        throw AnalyticsError("The bookmarked line does not match its exact native rank page");
    }
    return resolution;
}

}  // namespace qm::line_tendency_focus

/*
 * Builds the built-in poker statistics as JSON bodies, each with an opportunity and a hit
 * condition, together with the SQL column texts those conditions read. Small builders fill a
 * vector of bodies and a list of columns; assemble joins them with what the providers supply, in a
 * fixed order, and throws std::logic_error when an id, a revision or a derived column name occurs
 * twice. registries() runs assemble on first use and keeps the result, from which the lookups by
 * name read. The column texts use the row aliases p for a participant and d for a decision.
 */
#include "quill_mark/statistics/statistic_catalogue.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/draw_line_statistics.hpp"
#include "quill_mark/statistics/draw_outcome_statistics.hpp"
#include "quill_mark/statistics/opening_statistics.hpp"
#include "quill_mark/statistics/projected_evidence.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"

namespace qm::statistic_catalogue {

namespace {

using nlohmann::json;
using statistic_predicates::condition;

// Quotes a column alias for SQL. A double quote inside the name is not doubled, so a name passed
// here must not contain one; the callers build theirs from fixed identifiers.
std::string quoted_name(std::string_view field) {
    std::string out(1, '"');
    out.append(field);
    out.push_back('"');
    return out;
}

// Resumes the search behind the inserted text, so a replacement that itself contains the search
// text cannot loop. The search text must not be empty, because an empty string is found at each
// position.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

json default_groups() {
    json groups = json::array();
    for (auto field : statistic_predicates::DEFAULT_GROUPS) groups.push_back(field);
    return groups;
}

// One engine body with the members every built-in shares.
json body(const std::string& id, const std::string& name, const std::string& description, const char* source,
          json opportunity, json hit, const char* family = nullptr) {
    // Percent and version 1 are starting values that some callers overwrite on the returned
    // object: aggression_factors sets the unit to ratio and engine_raise_revisions sets the
    // version to 2.
    json out = {{"id", id},
                {"name", name},
                {"description", description},
                {"source", source},
                {"opportunity", std::move(opportunity)},
                {"hit", std::move(hit)},
                {"unit", "percent"},
                {"version", 1},
                {"builtin", true},
                {"group_by", default_groups()}};
    // Without a family the key is left out rather than stored as null, so a reader has to test for
    // its presence.
    if (family != nullptr) out["families"] = json::array({family});
    return out;
}

// The doubled braces in the return make an object with the single key "all", whose value is the
// list. Children are copied because an initializer_list gives const access to its elements.
json all_of(std::initializer_list<json> children) {
    json list = json::array();
    for (const json& child : children) list.push_back(child);
    return {{"all", std::move(list)}};
}

json kinds(std::initializer_list<const char*> names) {
    json list = json::array();
    for (const char* name : names) list.push_back(name);
    return list;
}

// Puts the glue before each part except the first, so an empty list gives an empty string and a
// single part comes back alone: bet and raise with " or " give "bet or raise".
std::string joined(const std::vector<std::string>& parts, std::string_view glue) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(glue) : std::string()) + parts[i];
    return out;
}

// The id serves three purposes: statistic id, key into derived_explanations, and name of the hit
// column, with _opportunity appended for the denominator column.
struct Legacy {
    const char* id;
    const char* name;
};
// Position matters, since legacy_columns pairs entry i with conjunctions[i]. An entry added,
// removed or moved here needs the same change there, and a new id also needs a text in
// derived_explanations. The hybrid statistics and columns follow from the same table with a
// hybrid_ prefix.
constexpr Legacy LEGACY[] = {{"rfi", "Raise first in"},
                             {"three_bet", "3-bet pre-draw"},
                             {"fold_three_bet", "Fold to 3-bet"},
                             {"steal", "Attempt to steal"},
                             {"fold_steal", "Fold to steal"}};

// A missing text throws and so stops the catalogue from being built, instead of leaving a
// statistic with an empty description.
std::string explanation(std::string_view id) {
    for (const auto& [key, text] : derived_explanations())
        if (key == id) return text;
    throw std::logic_error("no explanation for a legacy statistic");
}

// Stand pat and card counts per draw, for one clock field.
void per_draw(std::vector<json>& out, bool hybrid) {
    // Hybrid bodies count by draw_round because, as their own text says, the betting street is
    // independent of the draw; the other bodies can use phase for both.
    const char* clock = hybrid ? "draw_round" : "phase";
    const std::string prefix = hybrid ? "hybrid_" : "";
    for (int round = 1; round <= 3; ++round) {
        const std::string r = std::to_string(round);
        // Shared by the pat body and the card-count bodies of this round, which gives them one
        // common denominator. The test is gte 0, not gt 0, because a count of zero is a real
        // decision: standing pat.
        const json opportunity =
            all_of({condition("kind", "draw"), condition(clock, round), condition("draw_count", 0, "gte")});
        // A negative card count selects the stand-pat wording, while 0 to 5 select the exact-count
        // wording.
        const auto description = [&](int cards) {
            if (hybrid) {
                if (cards < 0) return "Recorded draw-" + r + " decisions with a known count; betting street is independent.";
                return "Draw exactly " + std::to_string(cards) + " cards on actual draw " + r +
                       "; unsupported rounds have no opportunities.";
            }
            const std::string denominator = "Denominator: recorded draw-" + r + " decisions with a known draw count.";
            if (cards < 0) return "Stand pat on draw " + r + ". " + denominator;
            return "Draw exactly " + std::to_string(cards) + " cards on draw " + r + ". " + denominator +
                   " Unsupported rounds contribute no opportunities.";
        };
        const char* family = hybrid ? "draw_community" : nullptr;
        out.push_back(body(prefix + "pat_draw_" + r, (hybrid ? "Hybrid pat on draw " : "Pat on draw ") + r,
                           description(-1), "decision", opportunity, condition("draw_count", 0), family));
        // Zero cards repeats the hit of the pat body under a second id, so pat_draw_1 and
        // draw_1_cards_0 count the same decisions. With the pat body each round yields seven
        // entries, or 21 per call.
        for (int cards = 0; cards <= 5; ++cards) {
            const std::string c = std::to_string(cards);
            out.push_back(body(prefix + "draw_" + r + "_cards_" + c,
                               (hybrid ? "Hybrid draw " : "Draw ") + c + " on draw " + r, description(cards),
                               "decision", opportunity, condition("draw_count", cards), family));
        }
    }
}

void pure_draw_base(std::vector<json>& out) {
    // Relies on the naming rule that a hit column has a partner ending in _opportunity. For vpip,
    // pfr, showdown and pat both are stored participant numbers; for the LEGACY ids both are built
    // in legacy_columns.
    const auto flag = [](const std::string& field) {
        return std::make_pair(condition(field + "_opportunity"), condition(field));
    };
    const std::pair<const char*, const char*> simple[] = {
        {"vpip", "VPIP"}, {"pfr", "Pre-draw raise"}, {"showdown", "Recorded showdown"}, {"pat", "Pat on any draw"}};
    // Matched by index with the names above, so the two arrays and the bound of 4 in the loop have
    // to change together.
    const char* descriptions[] = {
        "Voluntarily put money in the pot before the first draw. Denominator: hands with a recorded pre-draw decision; "
        "forced posts excluded.",
        "Bet or raise before the first draw. Denominator: hands with a recorded pre-draw decision.",
        "Player explicitly shows a holding. Denominator: hands with a recorded betting/draw decision. Mucked or "
        "unrecorded holdings are not inferred; this is not a certified WTSD statistic.",
        "Stand pat at least once. Denominator: hands with a recorded draw decision; one opportunity per hand."};
    for (std::size_t i = 0; i < 4; ++i) {
        auto [opportunity, hit] = flag(simple[i].first);
        out.push_back(body(simple[i].first, simple[i].second, descriptions[i], "participant", opportunity, hit));
    }
    // Hit and opportunity are the same condition, so the percentage is 100 as soon as one hand
    // exists; the useful figure is the count.
    out.push_back(body("observed_hands", "Observed participant hands",
                       "Count of recorded participant hands in the selected scope. Hits and opportunities are the "
                       "same; use the counts rather than the percentage for HUD sample size.",
                       "participant", condition("seat", 0, "gt"), condition("seat", 0, "gt")));
    for (const auto& legacy : LEGACY) {
        auto [opportunity, hit] = flag(legacy.id);
        out.push_back(body(legacy.id, legacy.name, explanation(legacy.id), "participant", opportunity, hit));
    }
    // The denominator is the showdown flag itself, not showdown_opportunity. If a player showed in
    // 10 hands and was paid in 4 of those, the result is 40 percent, however many hands ended
    // without a show.
    out.push_back(body("won_showdown", "Won money at recorded showdown",
                       "Received a positive recorded payout and explicitly showed. Split-pot partial wins count as "
                       "hits; this does not assert that the player scooped or was profitable.",
                       "participant", condition("showdown"), condition("won", 0, "gt")));
    per_draw(out, false);
}

void hybrid_base(std::vector<json>& out) {
    const char* family = "draw_community";
    // Prefixes the id and both column names, so it suits fields that have hybrid_ columns of their
    // own: vpip, pfr and the LEGACY ids. Showdown and pat read the stored columns without a prefix
    // and therefore call body directly.
    const auto flag = [&](const std::string& field, const std::string& name, const std::string& description) {
        return body("hybrid_" + field, name, description, "participant", condition("hybrid_" + field + "_opportunity"),
                    condition("hybrid_" + field), family);
    };
    out.push_back(flag("vpip", "Hybrid preflop VPIP",
                       "Voluntary positive investment in betting round zero; one opportunity per player-hand with an "
                       "observed preflop decision."));
    out.push_back(flag("pfr", "Hybrid preflop raise",
                       "A bet or raise in betting round zero; one opportunity per player-hand with an observed preflop "
                       "decision."));
    out.push_back(body("hybrid_showdown", "Hybrid recorded showdown",
                       "An explicit show event; unrecorded holdings are not inferred.", "participant",
                       condition("showdown_opportunity"), condition("showdown"), family));
    out.push_back(body("hybrid_pat", "Hybrid pat on any draw",
                       "Stood pat on at least one actual draw; one opportunity per player-hand with a recorded draw.",
                       "participant", condition("pat_opportunity"), condition("pat"), family));
    out.push_back(body("hybrid_observed_hands", "Hybrid observed participant hands",
                       "Count of recorded hybrid participant hands; hits equal opportunities.", "participant",
                       condition("seat", 0, "gt"), condition("seat", 0, "gt"), family));
    for (const auto& legacy : LEGACY) {
        const std::string name = "Hybrid " + replaced(legacy.name, "pre-draw", "preflop");
        // Two passes are needed because replaced is case-sensitive: "Pre-draw 3-bet" becomes
        // "Preflop 3-bet" in the outer call, and "Fold to pre-draw 3-bet" is handled by the inner
        // one.
        const std::string description =
            replaced(replaced(explanation(legacy.id), "pre-draw", "preflop"), "Pre-draw", "Preflop") +
            " Uses betting_round zero.";
        out.push_back(flag(legacy.id, name, description));
    }
    out.push_back(body("hybrid_won_showdown", "Hybrid money at recorded showdown",
                       "A positive source payout and explicit show; this does not assert a scoop or profit.",
                       "participant", condition("showdown"), condition("won", 0, "gt"), family));
    per_draw(out, true);
}

void post_draw_rates(std::vector<json>& out) {
    // One row of the table below. The kinds in actions form the denominator and hits must be a
    // subset of them; facing is the operator that compares facing_bet with 0.
    struct Rate {
        const char* stem;
        const char* label;
        std::vector<std::string> actions;
        const char* facing;
        std::vector<std::string> hits;
        const char* phrase;
    };
    const char* facing_phrase = "recorded fold, call or raise decisions facing a positive call amount";
    // The operators eq, gt and gte separate decisions with nothing to call, something to call, and
    // either. With 2 bets, 1 raise, 3 calls and 4 folds after one draw, aggression_frequency is 3
    // out of 10, or 30 percent; checks do not enter because its list leaves them out.
    const Rate rates[] = {
        {"bet_no_bet", "Bet with no bet to call", {"check", "bet"}, "eq", {"bet"},
         "recorded check or bet decisions with no bet to call"},
        {"raise_facing_bet", "Raise facing a bet", {"fold", "call", "raise"}, "gt", {"raise"}, facing_phrase},
        {"fold_facing_bet", "Fold facing a bet", {"fold", "call", "raise"}, "gt", {"fold"}, facing_phrase},
        {"aggression_frequency", "Aggression frequency", {"bet", "raise", "call", "fold"}, "gte", {"bet", "raise"},
         "recorded bet, raise, call or fold decisions with a known nonnegative call amount; checks excluded"},
    };
    for (int round = 1; round <= 3; ++round) {
        const std::string r = std::to_string(round);
        for (const auto& rate : rates) {
            const std::string description =
                "After draw " + r + ": hits are " + joined(rate.hits, " or ") + " decisions. Denominator: " +
                rate.phrase +
                " in that betting round. Each matching decision counts, including repeated decisions in one hand. "
                "Unknown facing amounts are excluded. This is not a hand percentage or continuation-bet statistic.";
            // These are decision-level bodies, so a player who faces two bets in one round adds
            // two opportunities to fold_facing_bet for that round.
            out.push_back(body(std::string(rate.stem) + "_draw_" + r,
                               std::string(rate.label) + " after draw " + r + " · decision %", description, "decision",
                               all_of({condition("phase", round), condition("kind", rate.actions, "in"),
                                       condition("facing_bet", 0, rate.facing)}),
                               condition("kind", rate.hits, "in"), "draw"));
        }
    }
}

// The columns named by these bodies are neither stored numbers nor engine columns, so a provider
// has to supply them when assemble runs.
void continuation(std::vector<json>& out) {
    const std::string tail =
        " At most one opportunity per player-hand in this round. Only current, known chronological projections "
        "count; coverage reports pending or unavailable contexts.";
    const std::string cbet =
        "The final bettor/raiser of the immediately preceding round makes the first eligible check/bet decision with "
        "nothing to call, a positive stack and another live funded opponent. Earlier aggression/donks exclude it; a "
        "checked-through preceding round supplies no aggressor. Hit: bets.";
    const std::string fold =
        "The first direct fold/call/raise response facing a qualifying continuation bet, before any intervening "
        "raise. A raise counts as a response, not a fold; facing a subsequent re-raise is excluded. Hit: folds.";
    for (int round = 1; round <= 3; ++round) {
        const std::string r = std::to_string(round);
        // Both tuples must have the same element types, or the braces would not form a list to
        // loop over. The texts are passed by pointer to avoid copying the strings.
        for (const auto& [stem, name, text] : {std::tuple{"cbet_draw_", "Continuation bet", &cbet},
                                               std::tuple{"fold_to_cbet_draw_", "Fold to continuation bet", &fold}}) {
            // The id is also the hit column name: cbet_draw_2 reads cbet_draw_2_opportunity and
            // cbet_draw_2. Renaming a statistic therefore means renaming its columns.
            const std::string id = stem + r;
            out.push_back(body(id, std::string(name) + " after draw " + r, *text + tail, "participant",
                               condition(id + "_opportunity"), condition(id), "draw"));
        }
    }
}

void aggression_factors(std::vector<json>& out) {
    // Opportunities are bets, raises and calls, and hits are the bets and raises, so the calls are
    // opportunities minus hits. With 2 bets, 1 raise and 3 calls there are 6 opportunities and 3
    // hits, and the factor is 3 / 3 = 1.0. With no calls the division has no result, hence the
    // "undefined" in the text.
    const auto factor = [&](const std::string& id, const char* family, json clock, const std::string& name,
                            const std::string& scope) {
        json definition = body(id, name,
                               scope +
                                   ": (recorded bets + raises) / recorded calls. Each matching decision counts, "
                                   "including repeated actions in one hand. Checks and folds are excluded; unknown or "
                                   "negative facing amounts are excluded. No recorded calls means undefined, even if "
                                   "bets or raises exist. This is a ratio, not aggression frequency or a percentage.",
                               "decision",
                               all_of({std::move(clock), condition("kind", kinds({"bet", "raise", "call"}), "in"),
                                       condition("facing_bet", 0, "gte")}),
                               condition("kind", kinds({"bet", "raise"}), "in"), family);
        // Marks the body as a ratio in place of the percent set by body. The labels are needed
        // because the opportunity count is not the denominator: it also holds the bets and raises,
        // which is what population_label states.
        definition["unit"] = "ratio";
        definition["numerator_label"] = "bets + raises";
        definition["denominator_label"] = "calls";
        definition["population_label"] = "bets, raises and calls";
        out.push_back(std::move(definition));
    };
    for (int round = 1; round <= 3; ++round) {
        const std::string r = std::to_string(round);
        factor("aggression_factor_draw_" + r, "draw", condition("phase", round), "Aggression factor after draw " + r,
               "After draw " + r);
    }
    // One condition over three phases pools the decisions, so a round with many actions weighs
    // more than it would in an average of the three separate factors. Phase 0 is left out.
    factor("aggression_factor_draw_all", "draw", condition("phase", json::array({1, 2, 3}), "in"),
           "Post-draw aggression factor", "After draws 1–3");
    factor("hybrid_aggression_factor_betting_0", "draw_community", condition("betting_round", 0),
           "Hybrid preflop aggression factor", "Hybrid betting round 0");
    for (int round = 1; round <= 3; ++round) {
        const std::string r = std::to_string(round);
        factor("hybrid_aggression_factor_betting_" + r, "draw_community", condition("betting_round", round),
               "Hybrid aggression factor in betting round " + r, "Hybrid betting round " + r);
    }
    factor("hybrid_aggression_factor_all", "draw_community", condition("betting_round", json::array({1, 2, 3}), "in"),
           "Hybrid postflop aggression factor", "Hybrid postflop betting rounds 1–3");
}

// ---- legacy derived participant columns ------------------------------------

constexpr const char* EXISTS_PREFIX = "EXISTS (SELECT 1 FROM decision_facts d WHERE ";
// Ties the decision d to the outer participant row p. The phase test must be spelled exactly
// phase=0 here and in the texts below, because hybrid_columns swaps that literal text for
// betting_round=0 and would miss a version with spaces.
constexpr const char* SAME_PLAYER = "d.hand_row_id=p.hand_row_id AND d.player=p.player AND d.phase=0";
// Rows of another kind are ignored where this list is used, so they neither count as a
// raise-first-in decision nor use up the player's chance.
constexpr const char* ACTIONS = "('fold','check','call','bet','raise')";
// No voluntary call, bet or raise of positive amount by anyone earlier in
// phase 0 than the decision `alias`.
std::string unopened_before(const char* alias) {
    const std::string a = alias;
    // The alias v is local to this subquery. It can be nested in texts that use d, o, f or c, but
    // v itself must not be passed as the argument.
    return "NOT EXISTS (SELECT 1 FROM decision_facts v WHERE v.hand_row_id=" + a + ".hand_row_id AND v.phase=0 AND "
           "v.event_index<" + a + ".event_index AND v.kind IN ('call','bet','raise') AND v.amount>0)";
}

// EXISTS gives one yes or no per participant row, so a player with several matching decisions in a
// hand still counts once.
std::string exists_column(const std::string& conjunction, std::string_view field) {
    return EXISTS_PREFIX + conjunction + ") AS " + quoted_name(field);
}

// Each hit is its opportunity conjunction plus a test on the action. The same decision row d has
// to satisfy both, so a hit cannot occur without its opportunity.
Columns legacy_columns() {
    const std::string facing = std::string(SAME_PLAYER) + " AND d.kind IN ('fold','call','raise') AND d.facing_bet>0";
    // The player's first listed action in phase 0, with chips left and no positive call, bet or
    // raise by anyone before it. If one player folds and CO then raises, both had an opportunity
    // and CO has the hit; BTN gets none, because unopened_before finds the raise.
    const std::string rfi = std::string(SAME_PLAYER) + " AND d.kind IN " + ACTIONS +
                            " AND d.stack_before>0 AND NOT EXISTS (SELECT 1 FROM decision_facts f WHERE "
                            "f.hand_row_id=d.hand_row_id AND f.player=d.player AND f.phase=0 AND "
                            "f.event_index<d.event_index AND f.kind IN " + ACTIONS + ") AND " + unopened_before("d");
    const std::string steal = rfi + " AND d.position IN ('CO','BTN','SB')";
    // prior_aggressor is used as the number of earlier bets and raises: 1 means facing an open, 2
    // means facing a 3-bet.
    const std::string three_bet = facing + " AND d.prior_aggressor=1";
    // Row o is the player's own opening raise. CO opens, BTN re-raises, and CO decides with
    // prior_aggressor 2: that is an opportunity, and a fold is a hit. SB facing the same two
    // raises cold has no row o, and a player who raised over a limper fails unopened_before, so
    // neither counts.
    const std::string fold_three_bet =
        facing + " AND d.prior_aggressor=2 AND EXISTS (SELECT 1 FROM decision_facts o WHERE "
                 "o.hand_row_id=d.hand_row_id AND o.player=d.player AND o.phase=0 AND o.event_index<d.event_index AND "
                 "o.kind IN ('bet','raise') AND o.prior_aggressor=0 AND " + unopened_before("o") + ")";
    // Row f rules out a blind who already has a phase-0 row of any kind, o is the opening raise
    // from CO, BTN or SB, and c is a positive call between that raise and this decision. If BTN
    // raises and SB folds, BB has an opportunity; if SB calls instead, row c exists and BB has
    // none.
    const std::string fold_steal =
        facing + " AND d.prior_aggressor=1 AND d.position IN ('SB','BB') AND NOT EXISTS (SELECT 1 FROM decision_facts "
                 "f WHERE f.hand_row_id=d.hand_row_id AND f.player=d.player AND f.phase=0 AND "
                 "f.event_index<d.event_index) AND EXISTS (SELECT 1 FROM decision_facts o WHERE "
                 "o.hand_row_id=d.hand_row_id AND o.phase=0 AND o.event_index<d.event_index AND o.kind IN "
                 "('bet','raise') AND o.prior_aggressor=0 AND o.position IN ('CO','BTN','SB') AND " +
        unopened_before("o") +
        " AND NOT EXISTS (SELECT 1 FROM decision_facts c WHERE c.hand_row_id=d.hand_row_id AND c.phase=0 AND "
        "c.event_index>o.event_index AND c.event_index<d.event_index AND c.kind='call' AND c.amount>0))";
    // Must keep the order of LEGACY, which the loop below indexes in parallel. The three-bet hit
    // needs no bet kind, because its facing conjunction admits fold, call and raise alone.
    const std::pair<std::string, std::string> conjunctions[] = {
        {rfi, "d.kind IN ('raise','bet')"},   {three_bet, "d.kind='raise'"}, {fold_three_bet, "d.kind='fold'"},
        {steal, "d.kind IN ('raise','bet')"}, {fold_steal, "d.kind='fold'"}};
    Columns columns;
    for (std::size_t i = 0; i < std::size(LEGACY); ++i) {
        const std::string field = LEGACY[i].id;
        const auto& [opportunity, hit] = conjunctions[i];
        columns.emplace_back(field + "_opportunity", exists_column(opportunity, field + "_opportunity"));
        columns.emplace_back(field, exists_column(opportunity + " AND " + hit, field));
    }
    return columns;
}

// Reuses the legacy texts with another clock: the old alias is cut off, each phase=0 is swapped,
// nested subqueries included, and a new alias is added. Without the cut the text would carry two
// aliases. The column rfi thus becomes hybrid_rfi, with d, f and v all tested on betting_round=0.
Columns hybrid_columns(const Columns& legacy) {
    Columns columns;
    for (const auto& [field, sql] : legacy) {
        const std::string name = "hybrid_" + field;
        columns.emplace_back(name, replaced(column_expression(sql), "phase=0", "betting_round=0") + " AS " + quoted_name(name));
    }
    // The vpip and pfr columns are stored numbers with no SQL text to convert, so their hybrid
    // forms are written out here. A check, a fold or a call of amount 0 gives an opportunity
    // without a hit.
    const std::string round_zero = "d.hand_row_id=p.hand_row_id AND d.player=p.player AND d.betting_round=0 AND "
                                   "d.kind IN ('bet','raise','call','check','fold')";
    columns.emplace_back("hybrid_vpip_opportunity", exists_column(round_zero, "hybrid_vpip_opportunity"));
    columns.emplace_back("hybrid_vpip",
                         exists_column(round_zero + " AND d.kind IN ('bet','raise','call') AND d.amount>0", "hybrid_vpip"));
    columns.emplace_back("hybrid_pfr_opportunity", exists_column(round_zero, "hybrid_pfr_opportunity"));
    columns.emplace_back("hybrid_pfr",
                         exists_column(round_zero + " AND d.kind IN ('bet','raise') AND d.amount>0", "hybrid_pfr"));
    return columns;
}

// ---- assembly ------------------------------------------------------------------

void add_unique(std::vector<std::string>& names, const std::string& name) {
    // The linear search over a vector keeps names in first-seen order.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Each column is checked against the growing target, so a name repeated within the incoming list
// is caught too. After a throw the earlier columns remain in the target; assemble lets the
// exception pass, which discards its half-filled result.
void add_columns(Columns& into, const Columns& columns) {
    for (const auto& column : columns) {
        const bool taken = std::any_of(into.begin(), into.end(), [&](const auto& held) { return held.first == column.first; });
        if (taken) throw std::logic_error("derived column registered twice: " + column.first);
        into.push_back(column);
    }
}

// Turns a null provider into an empty field list, which keeps the project step in assemble from
// calling expression on a null pointer.
std::vector<std::string> provider_fields(const StatisticProvider* provider) {
    return provider ? provider->fields() : std::vector<std::string>{};
}

// Stores the body as canonical JSON text under its id and version. An id may return with another
// version, as three_bet does with 1 and 2, but a repeated pair throws. revision_order follows the
// order of the calls.
void add_revision(Registries& out, const json& definition) {
    const std::string id = definition.at("id").get<std::string>();
    const int64_t version = definition.at("version").get<int64_t>();
    if (!out.versions[id].emplace(version, core::canonical_json(definition)).second) {
        throw std::logic_error("built-in revision registered twice: " + id);
    }
    out.revision_order.emplace_back(id, version);
}

}  // namespace

// Default for providers that deliver finished columns instead. assemble calls expression just for
// the continuation and raise_opportunities providers, so those have to override it as soon as they
// name a field.
std::string StatisticProvider::expression(std::string_view, bool) const {
    throw std::logic_error("this statistic provider projects no sidecar fields");
}

// Nothing checks these texts against the SQL in legacy_columns, so a change to one calls for a
// change to the other. hybrid_base replaces the spellings pre-draw and Pre-draw; other spellings
// would reach the hybrid descriptions unaltered.
const std::vector<std::pair<std::string, std::string>>& derived_explanations() {
    static const std::vector<std::pair<std::string, std::string>> explanations = {
        {"rfi",
         "Raise first in: first recorded pre-draw decision while nobody has voluntarily called, bet or raised. "
         "Forced posts do not close the opportunity."},
        {"three_bet",
         "Pre-draw 3-bet: a recorded decision facing a positive call amount after exactly one prior voluntary "
         "bet/raise. At most one opportunity per player-hand."},
        {"fold_three_bet",
         "Fold to pre-draw 3-bet: the original first-in raiser later faces a positive call amount after exactly two "
         "prior voluntary bet/raises. Cold calls, limped opens and four-bets are excluded."},
        {"steal",
         "Attempt to steal: raise first in from CO, BTN or SB. This is position-based and is not an estimate of "
         "intent."},
        {"fold_steal",
         "Fold to steal: first recorded pre-draw decision in SB/BB facing a first-in raise from CO/BTN/SB, with no "
         "intervening voluntary caller."}};
    return explanations;
}

// Seeds participant_numbers ahead of the derived names. A derived column that reused one of these
// names would not throw, because add_unique merges it silently, so the two groups have to be kept
// apart by hand.
const std::vector<std::string>& stored_participant_numbers() {
    static const std::vector<std::string> fields = {
        "net",      "pat",        "pfr",       "won",        "hero",       "seat",           "vpip",
        "calls",    "draws",      "invested",  "showdown",   "big_blind",  "aggressive",     "unit_scale",
        "drawn_cards", "pat_opportunity", "pfr_opportunity", "vpip_opportunity", "showdown_opportunity"};
    return fields;
}

// Seeds decision_numbers, including the three clocks the bodies use: phase, draw_round and
// betting_round. The kind column is compared with strings and so does not belong here.
const std::vector<std::string>& stored_decision_numbers() {
    static const std::vector<std::string> fields = {
        "pat",        "hero",       "seat",        "phase",        "amount",        "draw_count",    "draw_round",
        "facing_bet", "pot_before", "unit_scale",  "event_index",  "source_order",  "stack_before",  "betting_round",
        "prior_aggressor"};
    return fields;
}

// Cuts at the last " AS ", which must be the column's own alias: EXISTS (...) AS "rfi" gives
// EXISTS (...). Text without an alias, such as the engine's decision columns, comes back
// unchanged.
std::string column_expression(const std::string& column) {
    const std::size_t at = column.rfind(" AS ");
    return at == std::string::npos ? column : column.substr(0, at);
}

// Searches the participant columns and not decision_derived_columns; a name without a registered
// text gives null. The pointer leads into the static registry, so the caller must not free it.
const std::string* derived_column(std::string_view name) {
    for (const auto& [field, sql] : registries().derived_columns)
        if (field == name) return &sql;
    return nullptr;
}

// Yields the ten legacy columns first, then fourteen hybrid ones: the ten converted texts plus
// opportunity and hit for vpip and pfr.
Columns engine_participant_columns() {
    Columns columns = legacy_columns();
    const Columns hybrid = hybrid_columns(columns);
    columns.insert(columns.end(), hybrid.begin(), hybrid.end());
    return columns;
}

// The CASE has no ELSE, so a row that fails its test gives NULL instead of a misleading 0, and
// pot_before>0 prevents division by zero. The factor 100.0 forces floating-point division. With a
// pot of 200, a bet of 100 gives 50, facing 50 gives 25, and a raise with amount 150 facing 50
// gives 100*(150-50)/200 = 50.
Columns engine_decision_columns() {
    return {{"bet_pot_percent",
             "CASE WHEN d.kind='bet' AND d.facing_bet=0 AND d.amount>=0 AND d.pot_before>0 "
             "THEN 100.0*d.amount/d.pot_before END"},
            {"call_pot_percent",
             "CASE WHEN d.kind IN ('fold','check','call','bet','raise') AND d.facing_bet>=0 AND d.pot_before>0 "
             "THEN 100.0*d.facing_bet/d.pot_before END"},
            {"raise_increment_pot_percent",
             "CASE WHEN d.kind='raise' AND typeof(d.amount)='integer' AND typeof(d.facing_bet)='integer' AND "
             "typeof(d.pot_before)='integer' AND d.amount>d.facing_bet AND d.facing_bet>=0 AND d.pot_before>0 "
             "THEN 100.0*(d.amount-d.facing_bet)/d.pot_before END"}};
}

// The order of these calls becomes the order of the ids in the registry. The bodies are rebuilt on
// each call; reserved_identifiers calls it again just for the ids.
std::vector<json> engine_definitions() {
    std::vector<json> out;
    pure_draw_base(out);
    hybrid_base(out);
    post_draw_rates(out);
    continuation(out);
    aggression_factors(out);
    return out;
}

// Second versions of ids that engine_definitions already supplies, reading other columns: version
// 1 of three_bet reads three_bet, version 2 reads raise_v2_three_bet. They must go through
// add_revision alone, since the repeated id would throw in builtins.
std::vector<json> engine_raise_revisions() {
    const std::string tail =
        ": recorded first-round decision facing exactly one prior voluntary bet/raise, with chips above the call, "
        "another live opponent able to fund a higher wager and established reopening. A short no-limit/pot-limit "
        "opening all-in does not reopen a prior caller. Fixed-limit short-opening or undocumented room-cap rules are "
        "unavailable; missing or uncertain source projection masks the percentage. One opportunity per player-hand. "
        "This definition does not certify whole-hand action order.";
    std::vector<json> out;
    for (const auto& [id, label, family, field] :
         {std::tuple{"three_bet", "Pre-draw", "draw", "raise_v2_three_bet"},
          std::tuple{"hybrid_three_bet", "Hybrid preflop", "draw_community", "hybrid_raise_v2_three_bet"}}) {
        json definition = body(id, std::string(label) + " 3-bet", label + tail, "participant",
                               condition(std::string(field) + "_opportunity"), condition(field), family);
        definition["version"] = 2;
        out.push_back(std::move(definition));
    }
    return out;
}

// Null providers are skipped at each step, so a partial set can be assembled. The step order
// matters: it fixes the order of ids and columns, and the final rewrite needs the finished columns
// and field sets.
Registries assemble(const Providers& providers) {
    Registries out;
    // Steps 1 and 2: the engine's bodies, then the providers' version-1 bodies.
    std::vector<json> version_one = engine_definitions();
    for (const StatisticProvider* provider : {providers.opening, providers.draw_line, providers.draw_outcome,
                                              providers.blind}) {
        if (provider == nullptr) continue;
        for (json& definition : provider->definitions()) version_one.push_back(std::move(definition));
    }
    for (const json& definition : version_one) {
        const std::string id = definition.at("id").get<std::string>();
        // The key is the id alone, so builtins keeps one body per id, and a caller who wants a
        // later version has to look in versions.
        if (!out.builtins.emplace(id, definition).second) throw std::logic_error("built-in registered twice: " + id);
        out.order.push_back(id);
    }
    // Step 3: every revision.
    for (const json& definition : version_one) add_revision(out, definition);
    for (const json& definition : engine_raise_revisions()) add_revision(out, definition);
    // These bodies enter the revision tables but not builtins or order.
    if (providers.recorded_three_bet != nullptr) {
        for (const json& definition : providers.recorded_three_bet->definitions()) add_revision(out, definition);
    }

    // Step 4: the engine's columns.
    out.participant_numbers = stored_participant_numbers();
    out.decision_numbers = stored_decision_numbers();
    add_columns(out.derived_columns, engine_participant_columns());
    for (const auto& [field, sql] : out.derived_columns) add_unique(out.participant_numbers, field);
    add_columns(out.decision_derived_columns, engine_decision_columns());
    for (const auto& [field, sql] : out.decision_derived_columns) add_unique(out.decision_numbers, field);

    // Step 5: projected sidecar fields.
    const auto project = [&](const StatisticProvider* provider, std::set<std::string>* fields) {
        // A null fields pointer means that the names are not gathered in a set of their own, as
        // for raise_opportunities. Going through add_columns makes a clash with an engine column
        // throw.
        for (const auto& field : provider_fields(provider)) {
            add_columns(out.derived_columns, {{field, provider->expression(field, true)}});
            add_unique(out.participant_numbers, field);
            if (fields != nullptr) fields->insert(field);
        }
    };
    project(providers.continuation, &out.continuation_fields);
    project(providers.raise_opportunities, nullptr);

    // Step 6: recorded three-bet, then the opening, blind and draw-outcome columns.
    const auto participant = [&](const StatisticProvider* provider, std::set<std::string>* fields) {
        if (provider == nullptr) return;
        // Column texts and field names come from separate calls. A column that fields() does not
        // name is registered here but does not become a known number or a contextual field.
        add_columns(out.derived_columns, provider->participant_columns());
        for (const auto& field : provider->fields()) {
            add_unique(out.participant_numbers, field);
            out.contextual_stat_fields.insert(field);
            if (fields != nullptr) fields->insert(field);
        }
    };
    participant(providers.recorded_three_bet, nullptr);
    participant(providers.opening, &out.opening_fields);
    participant(providers.blind, nullptr);
    participant(providers.draw_outcome, &out.draw_outcome_fields);

    // Steps 7 and 8: draw-line decision columns; the contextual fields are
    // gathered above and here.
    if (providers.draw_line != nullptr) {
        // Draw-line columns describe single decisions, so they go into the decision tables and
        // cannot use the participant helper above.
        add_columns(out.decision_derived_columns, providers.draw_line->decision_columns());
        for (const auto& field : providers.draw_line->fields()) {
            add_unique(out.decision_numbers, field);
            out.contextual_stat_fields.insert(field);
            out.draw_line_fields.insert(field);
        }
    }

    // Step 9: draw-outcome and draw-line columns read statement-local events.
    if (providers.source_event_expression) {
        for (auto& [field, sql] : out.derived_columns)
            if (out.draw_outcome_fields.contains(field)) sql = providers.source_event_expression(sql);
        for (auto& [field, sql] : out.decision_derived_columns)
            if (out.draw_line_fields.contains(field)) sql = providers.source_event_expression(sql);
    }
    return out;
}

namespace {

// A side projection's fields as a provider: its column texts and nothing else.
class ProjectedFields final : public StatisticProvider {
public:
    // Keeps a reference and not a copy, so the projection must outlive this object.
    explicit ProjectedFields(const projected_evidence::Projection& projection) : projection_(projection) {}
    std::vector<std::string> fields() const override { return projection_.fields(); }
    std::string expression(std::string_view field, bool available) const override {
        return projection_.expression(field, available);
    }

private:
    const projected_evidence::Projection& projection_;
};

}  // namespace

Providers registered_providers() {
    // Both adapters are static because Providers carries plain pointers to them, which have to
    // stay valid after this function returns.
    static const ProjectedFields continuation(projected_evidence::continuation());
    static const ProjectedFields raise(projected_evidence::raise_opportunity());
    Providers providers;
    providers.opening = &opening_statistics::provider();
    providers.recorded_three_bet = &recorded_three_bet::provider();
    providers.draw_line = &draw_line_statistics::provider();
    providers.draw_outcome = &draw_outcome_statistics::provider();
    providers.blind = &blind_statistics::provider();
    providers.continuation = &continuation;
    providers.raise_opportunities = &raise;
    providers.source_event_expression = [](const std::string& sql) {
        return statistic_source_events::source_event_expression(sql);
    };
    return providers;
}

// The static is initialized once, even with several threads, and a throw from assemble leaves it
// unset so that the next call tries again. Code that runs during assembly, provider methods
// included, must not call this function or a lookup built on it: re-entering the initialization of
// the same static is undefined behavior.
const Registries& registries() {
    static const Registries assembled = assemble(registered_providers());
    return assembled;
}

// Collects ids from the engine bodies, the opening ids and the literal names below, without going
// through registries(). Repeats are not removed here; the set in is_reserved takes care of them.
const std::vector<std::string>& reserved_identifiers() {
    static const std::vector<std::string> identifiers = [] {
        std::vector<std::string> ids;
        for (const json& definition : engine_definitions()) ids.push_back(definition.at("id").get<std::string>());
        for (const auto& id : opening_statistics::ids()) ids.push_back(id);
        for (const char* round : {"2", "3"}) {
            for (const char* stem : {"break_pat_draw_", "pat_retention_draw_", "pat_after_draw_1_draw_",
                                     "pat_after_draw_2_draw_", "pat_after_draw_3plus_draw_"}) {
                ids.push_back(std::string(stem) + round);
            }
        }
        for (const char* round : {"1", "2", "3"}) {
            for (const char* stem : {"check_raise", "fold_to_check_raise", "donk", "fold_to_donk", "bet_pat_vs_draw",
                                     "bet_draw_vs_pat", "bet_draw_vs_draw", "fold_vs_pat", "fold_vs_draw"}) {
                // The underscore and the word draw are added here, giving ids such as donk_draw_1,
                // whereas the stems in the loop above already end in _draw_.
                ids.push_back(std::string(stem) + "_draw_" + round);
            }
        }
        ids.emplace_back("barrel_draw_2");
        ids.emplace_back("barrel_draw_3");
        for (const char* id : {"wtsd_after_first_draw", "won_at_draw_showdown", "won_after_first_draw"}) {
            ids.emplace_back(id);
        }
        for (const char* id : {"sb_fold_vs_open", "sb_call_vs_open", "sb_three_bet_vs_open", "bb_fold_vs_open",
                               "bb_call_vs_open", "bb_three_bet_vs_open"}) {
            ids.emplace_back(id);
        }
        // Three prefixes with fourteen stems reserve 42 ids. The prefix keeps bvb_bb_fold_vs_open
        // distinct from the plain bb_fold_vs_open reserved just above.
        for (const char* prefix : {"bvb_", "bvb_hu_", "bvb_folded_"}) {
            for (const char* stem : {"sb_open", "sb_limp", "sb_fold", "bb_fold_vs_open", "bb_call_vs_open",
                                     "bb_three_bet_vs_open", "bb_check_vs_limp", "bb_raise_vs_limp",
                                     "sb_limp_fold_vs_raise", "sb_limp_call_vs_raise", "sb_limp_reraise",
                                     "sb_open_fold_vs_three_bet", "sb_open_call_vs_three_bet", "sb_open_four_bet"}) {
                ids.push_back(std::string(prefix) + stem);
            }
        }
        return ids;
    }();
    return identifiers;
}

// Building the set from two calls works because both return a reference to the same vector, so the
// iterators match. The second test also catches provider ids absent from the list, and triggers
// assembly only when the first finds nothing. std::less<> allows the lookup without making a
// std::string.
bool is_reserved(std::string_view id) {
    static const std::set<std::string, std::less<>> reserved(reserved_identifiers().begin(),
                                                             reserved_identifiers().end());
    return reserved.contains(id) || registries().builtins.contains(std::string(id));
}

// An unknown id and an unknown version both give nullopt. For three_bet, version 2 returns the
// body from engine_raise_revisions, while builtins still holds version 1.
std::optional<json> builtin_revision(std::string_view id, int64_t version) {
    const auto& versions = registries().versions;
    const auto found = versions.find(std::string(id));
    if (found == versions.end()) return std::nullopt;
    const auto revision = found->second.find(version);
    if (revision == found->second.end()) return std::nullopt;
    // Parsing the stored text anew gives the caller a separate object, so changes to it cannot
    // reach the registry.
    return core::parse_strict_json(revision->second);
}

}  // namespace qm::statistic_catalogue

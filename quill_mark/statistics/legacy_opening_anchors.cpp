/*
 * Builds SQL that locates the one decision behind a legacy opening statistic and reports whether
 * that context can be relied on. candidate_sql() cuts the predicate out of the statistic's
 * registered opportunity column and rebinds its aliases; count_sql() and index_sql() wrap it to
 * count candidates and pick a unique one. state_sql() combines that count with checks of the
 * hand's stored proof, and its text works only in a statement that also includes the join from
 * joins(). Identifiers and aliases are checked before they enter the SQL text.
 */
#include "quill_mark/statistics/legacy_opening_anchors.hpp"

#include <algorithm>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace qm::legacy_opening_anchors {

namespace {

using nlohmann::json;

// Must match the opening of the registered opportunity columns character for character, since
// candidate_sql() strips it by length.
constexpr std::string_view OPPORTUNITY_PREFIX = "EXISTS (SELECT 1 FROM decision_facts d WHERE ";

struct Labelled {
    std::string_view id, label;
};
// This table decides which ids are accepted, because is_legacy() asks only whether a label exists.
// An entry with an empty label would be rejected, and the ids must agree with IDS in the header.
constexpr Labelled LABELS[] = {
    {"steal", "Context: first eligible late-position opening choice"},
    {"fold_steal", "Context: first blind response to a first-in late-position raise"},
    {"fold_three_bet", "Context: recorded response to a 3-bet after opening"}};

bool is_legacy(std::string_view ident) { return !label(ident).empty(); }

// Aliases are pasted into SQL unquoted, so anything beyond lower-case letters and underscores is
// refused, including digits and the empty string.
bool lower_alias(std::string_view alias) {
    return !alias.empty() && std::all_of(alias.begin(), alias.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::string variant_list() {
    std::string out;
    for (const auto& record : variants::VARIANTS) {
        out += out.empty() ? "'" : ",'";
        out.append(record.id);
        out.push_back('\'');
    }
    return out;
}

// Null-safe equality of every shared column, the derived `pat`, and the
// recorded aggression count rebuilt from the stream: bets and raises of S's
// phase after the latest earlier row of another phase.
std::string stream_proves(const std::string& f, const std::string& s) {
    // `f` is a decision_facts row and `s` a line_prefix_events row. The comparisons that follow
    // use IS because a plain = between two nulls is null and would reject rows that agree.
    std::string out = s + ".hand_row_id=" + f + ".hand_row_id AND " + s + ".event_index=" + f + ".event_index";
    for (const char* column : {"player", "kind", "phase", "betting_round", "draw_round", "source_order", "amount",
                               "pot_before", "stack_before", "facing_bet", "draw_count", "position"}) {
        out += " AND " + s + "." + column + " IS " + f + "." + column;
    }
    // A null draw_count requires a null pat, a count of 0 requires 1, and a count of 2 requires 0.
    out += " AND " + f + ".pat IS (CASE WHEN " + s + ".draw_count IS NULL THEN NULL ELSE " + s + ".draw_count=0 END)";
    // If phase 0 ends at event 2 and phase 1 holds a bet at 3, a raise at 4 and a call at 5, the
    // call must record 2 prior aggressions. The -1 fallback covers the first phase, where no
    // earlier row of another phase exists.
    out += " AND " + f + ".prior_aggressor IS (SELECT COUNT(*) FROM line_prefix_events legacy_raise WHERE "
           "legacy_raise.hand_row_id=" + s + ".hand_row_id AND legacy_raise.event_index<" + s +
           ".event_index AND legacy_raise.phase IS " + s +
           ".phase AND legacy_raise.kind IN ('bet','raise') AND legacy_raise.event_index>COALESCE((SELECT "
           "MAX(legacy_turn.event_index) FROM line_prefix_events legacy_turn WHERE legacy_turn.hand_row_id=" + s +
           ".hand_row_id AND legacy_turn.event_index<" + s + ".event_index AND legacy_turn.phase IS NOT " + s +
           ".phase),-1))";
    return out;
}

// The proof's decision count must equal the rows in both tables, and each fact must have a
// matching stream row. The counts matter because the match runs one way: a surplus stream row
// would otherwise go unnoticed.
std::string complete_bag(const std::string& proof, const std::string& h) {
    return proof + ".decision_count=(SELECT COUNT(*) FROM decision_facts legacy_fact WHERE legacy_fact.hand_row_id=" +
           h + ".id) AND " + proof +
           ".decision_count=(SELECT COUNT(*) FROM line_prefix_events legacy_choice WHERE legacy_choice.hand_row_id=" +
           h + ".id) AND NOT EXISTS (SELECT 1 FROM decision_facts legacy_fact WHERE legacy_fact.hand_row_id=" + h +
           ".id AND NOT EXISTS (SELECT 1 FROM line_prefix_events legacy_choice WHERE " +
           stream_proves("legacy_fact", "legacy_choice") + "))";
}

}  // namespace

std::string_view label(std::string_view ident) {
    for (const Labelled& entry : LABELS)
        if (entry.id == ident) return entry.label;
    return {};
}

// Passes is_legacy as the id test, so ids outside LABELS are not accepted as a base.
std::optional<std::string> base_id(const json& definition) {
    return core_opening_anchors::detail::base_id_of(definition, CONTRACT_VERSION, is_legacy);
}

json metadata(const json& definition) {
    const auto id = base_id(definition);
    if (!id) return nullptr;
    return {{"schema_version", 1},
            {"kind", "legacy_opening_opportunity"},
            {"clock", "phase"},
            {"round", 0},
            {"hit_basis", "whole_player_hand"},
            {"label", std::string(label(*id))}};
}

void assert_storage(core::Connection& db) { core_opening_anchors::assert_storage(db); }

std::string candidate_sql(std::string_view ident, std::string_view actor, std::string_view event) {
    if (!is_legacy(ident) || !lower_alias(actor) || !lower_alias(event)) {
        throw core::ValueError("Choose an internal legacy opening anchor");
    }
    const std::string field = std::string(ident) + "_opportunity";
    const std::string* column = statistic_catalogue::derived_column(field);
    const std::string text = column == nullptr ? std::string() : *column;
    // Searches from the end because the predicate may itself contain this text. From "EXISTS
    // (SELECT 1 FROM decision_facts d WHERE d.phase=0) AS steal_opportunity" the cut leaves
    // "d.phase=0", without the closing parenthesis of EXISTS.
    const std::size_t alias = text.rfind(") AS ");
    // An unregistered column arrives here as an empty string and fails the prefix test. The last
    // condition keeps the length subtraction below from wrapping around.
    if (!text.starts_with(OPPORTUNITY_PREFIX) || alias == std::string::npos || alias < OPPORTUNITY_PREFIX.size()) {
        throw std::runtime_error("Legacy opportunity expression contract changed");
    }
    const std::string_view predicate =
        std::string_view(text).substr(OPPORTUNITY_PREFIX.size(), alias - OPPORTUNITY_PREFIX.size());
    return sql_rewrite::rebind_aliases(predicate, actor, event);
}

// The predicate is the only filter, so the tie to the actor's hand has to come from it.
std::string count_sql(std::string_view ident, std::string_view actor) {
    std::string out = "(SELECT COUNT(*) FROM decision_facts legacy_candidate WHERE ";
    out += candidate_sql(ident, actor, "legacy_candidate");
    out += ")";
    return out;
}

// An aggregate without GROUP BY returns one row even when nothing matches, and the CASE has no
// ELSE. Zero or two candidates therefore give null, while a single one gives its own index through
// MAX.
std::string index_sql(std::string_view ident, std::string_view actor) {
    std::string out =
        "(SELECT CASE WHEN COUNT(*)=1 THEN MAX(legacy_candidate.event_index) END FROM decision_facts legacy_candidate "
        "WHERE ";
    out += candidate_sql(ident, actor, "legacy_candidate");
    out += ")";
    return out;
}

// The left join keeps hands that have no proof row; their null hand_row_id is what state_sql()
// reports as 'pending'. `event` is only checked as part of the alias pair.
std::string joins(std::string_view hand, std::string_view event) {
    if (!((hand == "h" && event == "d") || (hand == "context_hand" && event == "ctx"))) {
        throw core::ValueError("Use exact opening-context aliases");
    }
    const std::string h(hand);
    return " LEFT JOIN line_prefix_hands legacy_opening_proof ON legacy_opening_proof.hand_row_id=" + h + ".id";
}

// The missing proof is tested first, so 'pending' wins over every other finding. After that one
// failed check is enough for 'unavailable': a stale digest, differing formats, an unlisted
// variant, a ruleset other than 'legacy.' plus the variant plus '.v1', an incomplete decision bag,
// or a candidate count other than 1.
std::string state_sql(std::string_view ident, std::string_view hand, std::string_view actor, std::string_view event) {
    if (!((hand == "h" && actor == "a" && event == "d") || (hand == "context_hand" && actor == "s" && event == "ctx"))) {
        throw core::ValueError("Use exact legacy opening aliases");
    }
    const std::string h(hand), e(event), proof = "legacy_opening_proof";
    // COALESCE turns the null that IN gives for a null variant into 0, so such a hand becomes
    // unavailable instead of slipping past the test.
    return "CASE WHEN " + proof + ".hand_row_id IS NULL THEN 'pending' WHEN " + proof + ".state<>'known' OR " + proof +
           ".source_digest IS NOT " + h + ".digest OR " + proof + ".format_version<>1 OR " + proof +
           ".research_format<>3 OR " + h + ".family IS NOT 'draw' OR " + "COALESCE(" + h + ".variant IN (" + variant_list() +
           "),0)=0 OR " + h + ".ruleset_id IS NOT ('legacy.'||" + h + ".variant||'.v1') OR NOT (" + complete_bag(proof, h) +
           ") OR " + count_sql(ident, actor) + "<>1 OR " + e + ".event_index IS NULL THEN 'unavailable' ELSE 'known' END";
}

}  // namespace qm::legacy_opening_anchors

#pragma once
// The SQL vocabulary of decision contexts: what a causal dimension reads at
// one decision, whether its evidence is known, which decision anchors a
// participant player-hand, and the opponent and selection clauses. Every
// builder takes a clean decision-context record (or a definition holding
// one) and returns SQL text over fixed relation aliases:
//   s             the statistic's source row (hand_row_id, player[, event_index])
//   context_hand  the hands row of s
//   ctx           the decision_facts row of s's player at the anchor event
//   m             the research header of the hand at its present digest
//   r             the research decision row of ctx (only when m is known)
//   context_last  the current aggressor's decision before ctx
// The text carries only validated integers, pin texts and registry names.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::decision_context_sql {

// True when the presence evidence of research row `research` (the decision
// `decision`) is well formed: a bounded array of distinct live opponents,
// each an object naming a player other than the actor, with a draws array.
// Missing or malformed evidence is never zero opponents. `native` reads the
// evidence through the presence functions (register_context_functions),
// with the same answers.
std::string presence_known_sql(std::string_view research = "r", std::string_view decision = "ctx",
                               bool native = false);

// `player` (an `alias.column` expression) is listed among the live
// opponents of presence evidence already known to be well formed.
std::string listed_sql(std::string_view player, std::string_view research = "r", bool native = false);

// The later reveal's label of research row `research` whose reveal is
// known to describe the decision: `column` "holding" (the revealed holding)
// or "draws" (own draw events and exchanges), else "no later complete
// reveal". `native` reads it through the context functions.
std::string later_reveal_sql(std::string_view column, std::string_view research = "r", bool native = false);

// Installs on `db`, once, the functions the native road calls.
// Each reads the context text in one pass and answers only for plain JSON
// (no control characters, integers only, no repeated or escaped member
// name where the answer reads, no NUL or surrogate escape in a text it
// reads);
// for any other text it answers NULL and the SQL reads the evidence with
// SQLite's JSON functions as before, so both roads answer alike.
void register_context_functions(core::Connection& db);

// The SQL truth that the dimension's evidence is known at the decision.
// The classifier pin is accepted for symmetry with dimension_sql and not read.
std::string dimension_known_sql(std::string_view dimension, std::string_view research = "r",
                                std::string_view decision = "ctx", std::string_view hand = "context_hand",
                                const std::optional<nlohmann::json>& pin = std::nullopt);

// The SQL truth that `player` (an `alias.column` expression) was a live
// opponent before the decision; 0 unless the evidence is well formed.
std::string live_opponent_sql(std::string_view player, std::string_view research = "r",
                              std::string_view decision = "ctx");

struct Aliases {
    std::string_view decision = "ctx";
    std::string_view research = "r";
    std::string_view header = "m";
    std::string_view aggressor = "context_last";
    std::string_view hand = "context_hand";
    // Read the presence evidence through the presence functions.
    bool native = false;
};

// The SQL text expression of the dimension's bucket. `available` false (the
// research projection is not ready) gives the fixed unavailable labels. The
// pin is required for the composition dimension. ValueError for an unknown
// dimension or alias.
std::string dimension_sql(std::string_view dimension, const Aliases& aliases = {}, bool available = true,
                          const std::optional<nlohmann::json>& pin = std::nullopt);

// The predicate that decision row `event` is a candidate anchor decision of
// the player-hand `actor` under the anchor pin's certified kind; `first`
// keeps only a player's first candidate where the kind has that rule.
std::string anchor_candidate(const nlohmann::json& anchor, std::string_view actor = "s", std::string_view event = "cd",
                             bool first = true);

// The anchor event index of row `actor` as an SQL integer expression, null
// when it has none: a decision statistic's own event; a participant's pinned
// anchor (ambiguous raise, opening-extension and blind player-hands have
// none). A participant definition is validated first.
std::string anchor_index(const nlohmann::json& definition, std::string_view actor = "s");

// True when the research projection of the joined format is installed and
// its stored layout ready.
bool available(core::Connection& db);

// The joins of the fixed aliases for source alias `s`, to follow a FROM
// clause that names `s` or a seed row inside a subquery correlated with it.
// The anchor event index defaults to anchor_index(definition).
std::string joins(const nlohmann::json& definition, const std::optional<std::string>& event_index = std::nullopt);

// (known, match) of the record's `opponent`; ("1", "1") without one.
std::pair<std::string, std::string> opponent(const nlohmann::json& selected);

// The record's selection clause over `ctx`; "1" without one. The round
// column follows the definition's families.
std::string selection(const nlohmann::json& selected, const nlohmann::json& definition);

// The whole context of `definition` as one boolean conjunct over the source
// alias `s`: true only where the anchor decision exists, its research row is
// known and every condition is proved. "1=1" without a context, "0" while
// the research projection is not ready. Storage checks run before any SQL;
// the values are appended to `args` in placeholder order, only on success.
std::string condition(core::Connection& db, const nlohmann::json& definition, std::vector<core::SqlValue>& args,
                      std::string_view alias = "s", const std::optional<std::string>& event_index = std::nullopt);

// The dependency receipt under which the HUD keeps counts of a context
// statistic; nullopt without a context.
std::optional<nlohmann::json> fingerprint(core::Connection& db, const nlohmann::json& definition);

// Installs the conditions behind the statistics engine's decision-context
// call site. Idempotent.
void install();

}  // namespace qm::decision_context_sql

#pragma once
// Expression statistics: arithmetic over the pooled counters of ordinary
// statistics, each operand pinned to one exact immutable revision. An
// expression never selects a population of its own: the caller evaluates
// every operand over the same scope with its own evaluator of ordinary
// statistics, and this module resolves the pins (never to a newer revision),
// composes the result with explicit availability and per-component coverage,
// checks that recorded-price and opponent-group authority travel only with
// the components that own them, and gives the lineage a client uses to drill
// into one component.
//
// Operand problems are not errors: a missing or changed revision, invalid
// counters or coverage become a component's availability. Only authoring
// and drill-down mistakes (AnalyticsError, 400), broken authority and a
// database of another definition format raise.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::analytics {
class Analytics;
}

namespace qm::statistic_expressions {

using nlohmann::json;

inline constexpr int64_t MAX_COUNTER = 9007199254740991;
// The stored definition format the database's `meta` must name.
inline constexpr std::string_view META_KEY = "statistic_expressions_version";
inline constexpr std::string_view STORAGE_FORMAT = "2";
// The operand metadata record's own version; not the storage format.
inline constexpr int METADATA_VERSION = 1;
// Distinct operand revisions handed to a batch evaluator at once.
inline constexpr std::size_t BATCH_LIMIT = 64;
inline constexpr const char* GROUPING_NOTE =
    "Expression components use the same exact scope and grouping identity; counters are pooled before "
    "arithmetic. Component coverage is retained separately.";

// An object whose `kind` is "expression".
bool is_expression(const json& value);

// Whether an expression operand accepts `record` as its statistic's
// coverage.
bool coverage_accepted(const json& record);

// The database's `meta` holds the current schema version and the expression
// format "2"; else AnalyticsError "Expression definitions require the
// matching database definition format".
void assert_storage(core::Connection& db);

// "required" when the definition's evidence has its own coverage (a
// decision context, continuation-bet, raise-opportunity, recorded three-bet
// or blind-versus-blind fields), else "not_required".
std::string coverage_requirement(const json& definition);

// The operand metadata of one exact ordinary revision: {schema_version 1,
// statistic_expressions_version 1, definition, reference,
// coverage_requirement, families, group_by}.
json metadata(analytics::Analytics& engine, const json& ident, const json& version);

// One occurrence of a descriptor: its slot ("left", "right" or "left_0" …),
// its side and its pin.
struct Part {
    std::string slot;
    std::string side;
    json pin;
};
// The occurrences in order: left, right; or left_0 … then right_0 ….
std::vector<Part> ordered_parts(const json& definition);
// AnalyticsError "Choose an exact occurrence from the pinned expression
// root" for an unknown slot.
Part part_for(const json& definition, std::string_view slot);

// Validates a submitted expression body against its stored operands and
// returns the clean body (kind, id, name, description, source, families,
// group_by, unit, expression). Called by definition validation.
json normalize(const json& value, analytics::Analytics& engine);

// The expression's DefinitionReference: id, version, source,
// definition_hash, name, kind, unit, expression, equation_hash.
json reference(const json& definition);

// The pinned reference of one statistic revision: id, version, source,
// `definition_hash` (canonical_hash of the whole definition) and name, plus
// unit "ratio" for ratio statistics. An expression gets the statistic
// expressions' reference (with `kind`, `unit`, `expression` and
// `equation_hash`).
nlohmann::json definition_reference(const nlohmann::json& definition);

// One slot's resolution: the pinned operand body, or a failure
// ("definition_missing" or "definition_hash_mismatch").
struct Resolution {
    json operand;         // null when failed
    std::string failure;  // empty when resolved
    bool resolved() const { return failure.empty(); }
};
using Resolutions = std::map<std::string, Resolution>;  // by slot

Resolutions resolve(analytics::Analytics& engine, const json& definition);

// The ExpressionResult from per-slot operand results (each the ordinary
// full result the evaluator returned) and per-slot failures. `full` adds
// `definition`, `groups` and `grouping_note`.
json compose(const json& definition, const std::map<std::string, json>& results,
             const std::map<std::string, std::string>& failures, bool full);

// The caller's evaluator of one ordinary statistic revision: given the
// exact operand body, its ordinary result (the full form, with `groups`).
using LeafEvaluator = std::function<json(const json& operand)>;
// The caller's evaluator of a batch of ordinary revisions, at most
// BATCH_LIMIT and never two of one identifier: one result per identifier.
using BatchEvaluator = std::function<std::map<std::string, json>(const std::vector<json>& operands)>;

// Inside one configuration snapshot: resolves, evaluates each distinct
// operand revision once, composes and checks the receipts.
json evaluate(analytics::Analytics& engine, const json& definition, const LeafEvaluator& evaluator, bool full);

// Ordinary definitions and expressions together, in one configuration
// snapshot: every distinct ordinary revision (the definitions' own and the
// expressions' resolved operands) is evaluated once, in batches. The answer
// maps each definition's identifier to its ordinary result or its composed,
// checked expression result.
std::map<std::string, json> evaluate_mixed(analytics::Analytics& engine, const std::vector<json>& definitions,
                                           const BatchEvaluator& evaluator, bool full);

// The authority check of a composed result over its resolved leaves.
void assert_causal_receipts(analytics::Analytics& engine, const Resolutions& leaves, const json& result);

// ---- Component drill-down ------------------------------------------------

struct ComponentContext {
    json operand;  // the pinned leaf body
    json lineage;  // expression_context
};
// The leaf of one slot of an expression root with its lineage.
ComponentContext context(analytics::Analytics& engine, const json& root, std::string_view slot);

// Adds `expression_context` and `definition_hash` to a component's result,
// whose definition must be the lineage's leaf.
json attach_component(json result, const json& lineage);

// Structural check of a received lineage, without the database; a deep copy.
json context_shape(const json& raw);

struct VerifiedContext {
    json root;
    json operand;
};
// The received lineage must be exactly the one the stored root gives now.
VerifiedContext verify_context(analytics::Analytics& engine, const json& raw);

// The ordinary sample mode ("hits", "opportunities" or "non_hits") of one
// component for the requested mode (null: the pin's default).
std::string sample_mode(const json& definition, std::string_view slot, const json& mode);

}  // namespace qm::statistic_expressions

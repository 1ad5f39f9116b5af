#pragma once
// The built-in statistic catalogue and the derived-column registries that
// predicates may name. Both are assembled once per process from the engine's
// own bodies and columns and from the built-in statistic providers, and are
// read-only afterwards. Built-in bodies are exact data: their canonical
// hashes are pinned elsewhere, so a changed meaning is a new version.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::statistic_catalogue {

// Field name to SQL text, in registration order.
using Columns = std::vector<std::pair<std::string, std::string>>;

// The contract of a built-in statistic module. The engine calls these only
// while assembling the registries.
class StatisticProvider {
public:
    virtual ~StatisticProvider() = default;
    // Fresh built-in bodies, never one a registry already holds.
    virtual std::vector<nlohmann::json> definitions() const { return {}; }
    // Derived participant columns: expression over `p`, " AS ", quoted name.
    virtual Columns participant_columns() const { return {}; }
    // Derived decision columns: expression over `d` (and `e`), no alias.
    virtual Columns decision_columns() const { return {}; }
    // The field names the provider adds.
    virtual std::vector<std::string> fields() const { return {}; }
    // Projected sidecar fields: the column text of one field, or when the
    // projection is not available "NULL AS" and the quoted name.
    virtual std::string expression(std::string_view field, bool available = true) const;
};

// The providers in the one order assembly reads them. Each slot is filled by
// the work that builds that provider; an empty slot contributes nothing, and
// its identifiers stay reserved (RESERVED_IDENTIFIERS) until it arrives.
struct Providers {
    const StatisticProvider* opening = nullptr;
    const StatisticProvider* draw_line = nullptr;
    const StatisticProvider* draw_outcome = nullptr;
    const StatisticProvider* blind = nullptr;
    const StatisticProvider* recorded_three_bet = nullptr;
    const StatisticProvider* continuation = nullptr;        // continuation-bet projection
    const StatisticProvider* raise_opportunities = nullptr;  // raise-opportunity projection
    // Rewrites a draw-outcome or draw-line column to read statement-local
    // source events; absent leaves the text as it is.
    std::function<std::string(const std::string&)> source_event_expression;
};

// The registration point of the built-in providers.
Providers registered_providers();

struct Registries {
    // BUILTINS: identifiers with a body, in catalogue order, and the
    // version-1 bodies.
    std::vector<std::string> order;
    std::map<std::string, nlohmann::json> builtins;
    // BUILTIN_DEFINITION_VERSIONS: compact JSON text by identifier and
    // version, and the (identifier, version) pairs in assembly order.
    std::map<std::string, std::map<int64_t, std::string>> versions;
    std::vector<std::pair<std::string, int64_t>> revision_order;
    Columns derived_columns;           // DERIVED_COLUMNS
    Columns decision_derived_columns;  // DECISION_DERIVED_COLUMNS
    std::vector<std::string> participant_numbers;  // PARTICIPANT_NUMBERS
    std::vector<std::string> decision_numbers;     // DECISION_NUMBERS
    std::set<std::string> contextual_stat_fields;  // CONTEXTUAL_STAT_FIELDS
    // The provider field sets that family restrictions read.
    std::set<std::string> continuation_fields;
    std::set<std::string> opening_fields;
    std::set<std::string> draw_outcome_fields;
    std::set<std::string> draw_line_fields;
};

// Assembly in the catalogue's order; exposed so that providers can be
// checked against it.
Registries assemble(const Providers& providers);

// The process-wide registries, assembled on first use.
const Registries& registries();

// The 196 identifiers of the full catalogue in catalogue order. Custom
// definitions may never take one.
const std::vector<std::string>& reserved_identifiers();
bool is_reserved(std::string_view id);

// A fresh copy of one built-in revision, or nullopt.
std::optional<nlohmann::json> builtin_revision(std::string_view id, int64_t version);

// The five legacy derived statistics and their explanations.
const std::vector<std::pair<std::string, std::string>>& derived_explanations();

// The stored numeric fields of each source, before derived fields join.
const std::vector<std::string>& stored_participant_numbers();
const std::vector<std::string>& stored_decision_numbers();

// The engine's 24 legacy and hybrid participant columns and three
// pot-percentage decision expressions.
Columns engine_participant_columns();
Columns engine_decision_columns();

// The engine's own bodies: 91 version-1 bodies, then the two raise
// revisions (version 2).
std::vector<nlohmann::json> engine_definitions();
std::vector<nlohmann::json> engine_raise_revisions();

// A column text cut at the last " AS ": the expression part.
std::string column_expression(const std::string& column);

// The registered text of derived column `name` ("expression AS name"), or
// null for a name that is not one.
const std::string* derived_column(std::string_view name);

}  // namespace qm::statistic_catalogue

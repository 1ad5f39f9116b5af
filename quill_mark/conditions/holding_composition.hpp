#pragma once
// Composition labels: the canonical short text of the holding a player had
// just before one recorded event of a pure-draw game ("Pair · K",
// "2–7 8–6 low", "4-card Badugi · 8–5–3–2"), the classifier pin that makes a
// label a causal condition bucket, and the SQLite functions that compute the
// label and its state inside queries.
//
// Classification never raises: every defect of game or snapshot becomes an
// "Unclassified · " label with its state and reason.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::holding_composition {

using nlohmann::json;

inline constexpr std::string_view DIMENSION = "holding_composition";
inline constexpr std::string_view LABEL = "Holding composition";
inline constexpr int CLASSIFIER_VERSION = 1;
inline constexpr std::string_view SQL_FUNCTION = "quillmark_holding_composition_v1";
inline constexpr std::string_view STATE_FUNCTION = "quillmark_holding_composition_state_v1";
inline constexpr std::string_view CAUSAL_DIMENSION = "holding_composition_v1";
inline constexpr std::string_view CLASSIFIER_ID = "draw_holding_composition";
inline constexpr std::size_t MAX_CONTEXT_BYTES = 1048576;  // counted in characters

// The SHA-256 of the contract record's canonical JSON (the pin's contract_hash).
const std::string& semantic_contract_sha256();
// A new copy of the contract record.
json semantic_contract();

// {schema_version, state, label, components}; `context` is a map or its JSON text.
json classify(const json& context, const json& family, const json& variant, const json& ruleset_id);
std::string bucket(const json& context, const json& family, const json& variant, const json& ruleset_id);
std::string state(const json& context, const json& family, const json& variant, const json& ruleset_id);

// The label and state of a stored context text, without building a tree.
struct Summary {
    std::string_view state;
    std::string label;
};
Summary summarize_text(std::string_view context, std::string_view family, std::string_view variant,
                       std::string_view ruleset_id);

// 1 to `max_chars` characters of well-formed UTF-8 (no surrogate), none of
// them below U+0020 or in U+007F..U+009F.
bool plain_text(std::string_view text, std::size_t max_chars);

json normalize_pin(const json& value);  // a map or JSON text
json pin_for(std::string_view family, std::string_view variant, std::string_view ruleset_id);
bool known_bucket(const json& value, const std::optional<json>& pin = std::nullopt);
json descriptor(const json& value, const json& pin);
// The admitted pin of a request's composition constraints, or nothing.
std::optional<json> request_pin(const json& value, const json& constraints, std::string_view family,
                                std::string_view variant, std::string_view ruleset_id, bool supplied = false,
                                const std::optional<json>& saved_context = std::nullopt);

// SQL_FUNCTION and STATE_FUNCTION, four arguments each; runs no SQL.
void register_functions(core::Connection& connection);

std::string dimension_sql(std::string_view context = "r.context", std::string_view family = "p.family",
                          std::string_view variant = "p.variant", std::string_view ruleset = "p.ruleset_id",
                          bool available = true);
std::string state_sql(std::string_view context = "r.context", std::string_view family = "p.family",
                      std::string_view variant = "p.variant", std::string_view ruleset = "p.ruleset_id",
                      bool available = true);
std::string scope_sql(const json& pin, std::string_view family = "context_hand.family",
                      std::string_view variant = "context_hand.variant",
                      std::string_view ruleset = "context_hand.ruleset_id");

// Whether a request or selection asks anywhere for `dimension`.
bool uses(const json& value, std::string_view dimension = DIMENSION);

// Sets holding_composition_detail (or, retrospectively,
// retrospective_holding_composition_detail from retrospective_observation).
void detail(json& decision, bool retrospective = false);

}  // namespace qm::holding_composition

#pragma once
// The holding predicate language: bounded card-set predicates over the
// holding one player had before one recorded event of a pure-draw game. An
// expression is normalised into one canonical form (identified by its
// expression_hash), compiled once into an immutable program and evaluated
// three-valued over snapshots in which some slots may still be unknown. An
// unknown card is never given an identity: a partial holding is decided only
// where the known cards and the number of unresolved slots prove the answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_snapshot.hpp"

namespace qm::holding_predicates {

using nlohmann::json;

inline constexpr std::string_view CONTRACT_ID = "draw_holding_predicate";
inline constexpr int CONTRACT_VERSION = 1;
inline constexpr std::size_t MAX_BYTES = 32768;
inline constexpr int MAX_NODES = 64;
inline constexpr int MAX_DEPTH = 8;
inline constexpr int MAX_TERMS = 16;

// The SHA-256 of the contract record's canonical JSON.
const std::string& semantic_contract_hash();
json semantic_contract();
json contract_pin();

// The normal form, or core::ValueError with the language's message.
json normalize(const json& value);
std::string expression_hash(const json& value);

enum class Truth : uint8_t { Match, Nonmatch, Indeterminate };

// A witness names observed cards only, as a deck-order card mask.
struct Witness {
    bool select = false;  // else exists_subset
    uint64_t observed = 0;
    int unresolved_min = 0;
    int unresolved_max = 0;
};

struct PredicateEvaluation {
    // "complete", "partial", "unknown", "pending", "unavailable" or "calculating".
    std::string_view knowledge = "unavailable";
    int card_count = 0;
    bool counted = false;  // the three counts below are known
    int known_count = 0;
    int unknown_count = 0;
    int pending_replacements = 0;
    Truth truth = Truth::Indeterminate;
    // "proven", "pending_replacements", "unresolved_cards", "source_unavailable",
    // "source_calculating" or "malformed_snapshot".
    std::string_view reason = "malformed_snapshot";
    boost::container::small_vector<Witness, 4> witnesses;
};

class CompiledPredicate {
public:
    const json& body() const;  // the normal form
    const std::string& expression_hash() const;

    // Never raises for a bad snapshot or source state.
    PredicateEvaluation evaluate(const holding_snapshot::Snapshot& snapshot,
                                 std::string_view source_state = "known") const;
    PredicateEvaluation evaluate(const json& snapshot, std::string_view source_state = "known") const;
    // The evaluation as its record, members in their documented order.
    nlohmann::ordered_json to_json(const PredicateEvaluation& evaluation) const;

    struct Program;

private:
    friend CompiledPredicate compile_expression(const json& value);
    explicit CompiledPredicate(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const Program> program_;
};

CompiledPredicate compile_expression(const json& value);
// Compiles, then evaluates once.
nlohmann::ordered_json evaluate(const json& value, const json& snapshot, std::string_view source_state = "known");

std::string_view truth_text(Truth truth);

}  // namespace qm::holding_predicates

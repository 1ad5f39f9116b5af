#pragma once
// The records of terminal card evidence: the envelope of mucked holdings a
// source reports at the end of a hand and the knowledge result kept with every
// validation. Their functions live in history_knowledge.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::history_knowledge {

inline constexpr int HISTORY_KNOWLEDGE_VERSION = 1;
inline constexpr int64_t MAX_INTEGER = 9007199254740991;
inline constexpr int MAX_OBSERVATIONS = 10;

enum class Basis { none, pokerstars_summary, canonical_terminal };
std::string_view basis_text(Basis basis);

// One mucked holding (kind "mucked").
struct TerminalObservation {
    std::string actor;
    std::vector<std::string> cards;  // normalised, in source order
    int64_t source_line = 0;
    bool operator==(const TerminalObservation&) const = default;
};

// The evidence envelope (schema_version 1).
struct TerminalEnvelope {
    Basis basis = Basis::none;
    std::vector<TerminalObservation> observations;
    bool operator==(const TerminalEnvelope&) const = default;
};

// The knowledge result kept as the `history_knowledge` of a validation.
struct HistoryKnowledge {
    bool valid = true;  // status "valid" or "invalid"
    Basis basis = Basis::none;
    std::vector<TerminalObservation> observations;  // empty when invalid
    std::vector<std::string> errors;
    bool operator==(const HistoryKnowledge&) const = default;
};

}  // namespace qm::history_knowledge

#pragma once
// Terminal card evidence: the holdings a source says were mucked at the very
// end of a hand (a PokerStars summary, or a declaration inside a canonical
// hand), the checked envelope that carries them, the knowledge result stored
// with every hand, and the single validation entry for incoming and stored
// hands.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/terminal_evidence.hpp"

namespace qm::history_knowledge {

TerminalEnvelope empty_terminal_observations();
HistoryKnowledge knowledge_result(const TerminalEnvelope* envelope = nullptr,
                                  const std::vector<std::string>& errors = {});

// Checks one envelope against its hand; raises qm::core::ValueError. With
// `canonical` only the basis "canonical_terminal" is accepted.
TerminalEnvelope normalize_terminal_observations(const nlohmann::json& hand, const nlohmann::json& envelope,
                                                 bool canonical = false);

// The evidence a replay uses: the resolved envelope `given` (may be null),
// which must equal the hand's own declaration when it has one, else that
// declaration; nothing when there is neither. Raises qm::core::ValueError.
std::optional<TerminalEnvelope> resolve_declared_evidence(const nlohmann::json& hand, const nlohmann::json* given);
// The same for an envelope already normalised against this hand.
TerminalEnvelope resolve_declared_evidence(const nlohmann::json& hand, const TerminalEnvelope& given);

// Folds the evidence verdict into a finished replay: each evidence issue
// becomes one replay error and the knowledge result; evidence that was never
// applied is reported as such.
void settle_terminal_evidence(const TerminalEnvelope& envelope, const std::vector<std::string>& issues,
                              bool applied, std::vector<std::string>& errors, HistoryKnowledge& knowledge);

nlohmann::ordered_json to_json(const TerminalObservation& observation);
nlohmann::ordered_json to_json(const TerminalEnvelope& envelope);
nlohmann::ordered_json to_json(const HistoryKnowledge& knowledge);

// Raises a value error when a mucked holding collides with a holding known at
// the same time in the frames of a finished replay.
void check_terminal_intervals(const nlohmann::json& hand, const std::vector<engine::ReplayFrame>& frames,
                              const std::vector<TerminalObservation>& observations);

// Cancellation hook for long work: returns normally or throws.
using Check = std::function<void()>;

// The evidence envelope of a hand, from its explicit declaration or from the
// summary of its PokerStars source text. Raises a value error when the
// evidence is malformed or contradicts the hand; errors of `check` pass
// through.
TerminalEnvelope resolve_terminal_observations(const nlohmann::json& hand,
                                               const std::optional<std::string_view>& raw_text = std::nullopt,
                                               const Check& check = nullptr);

struct SourceValidation {
    engine::HandValidation validation;
    std::optional<TerminalEnvelope> envelope;  // absent when resolution failed
    std::optional<std::string> issue;          // the resolution failure, if any
};

// The single validation entry for incoming and stored hands. A hand is
// "invalid" when not valid, "complete" when valid and complete, otherwise
// "pending" (see hand_status).
SourceValidation validate_source_hand(const nlohmann::json& hand,
                                      const std::optional<std::string_view>& raw_text = std::nullopt,
                                      const Check& check = nullptr);

// validate_source_hand(hand, raw_text, check) without parsing the source
// again: `parsed_source` must be parser::parse_stars of the trimmed
// `raw_text`. For an unchanged PokerStars hand from parser::parse_text (whose
// `_raw_text` is its trimmed block) that is the hand itself:
// validate_parsed_source_hand(hand, raw_text, hand). The source text is still
// read for its summary; a text that is not a PokerStars hand ignores
// `parsed_source`.
SourceValidation validate_parsed_source_hand(const nlohmann::json& hand, std::string_view raw_text,
                                             const nlohmann::json& parsed_source, const Check& check = nullptr);

}  // namespace qm::history_knowledge

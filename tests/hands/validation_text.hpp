#pragma once
// One text for everything a source validation decides: the stored replay,
// the resolved envelope and the resolution issue. Two roads to a validation
// are the same when these texts are equal.

#include <string>

#include "quill_mark/hands/history_knowledge.hpp"

namespace qm::testing {

inline std::string validation_text(const qm::history_knowledge::SourceValidation& result) {
    nlohmann::ordered_json out;
    out["validation"] = qm::engine::to_json(result.validation);
    out["envelope"] = result.envelope ? qm::history_knowledge::to_json(*result.envelope) : nlohmann::ordered_json();
    out["issue"] = result.issue ? nlohmann::ordered_json(*result.issue) : nlohmann::ordered_json();
    return out.dump();
}

}  // namespace qm::testing

#pragma once
// The statistic question a read may be tied to: one exact statistic revision
// under report filters, seen in the history reports or on one admitted HUD
// table. Binding validates the client's context, checks it against the
// stored definitions and, for HUD contexts, the table's current manifest,
// and returns the normalised context with its key, under which reads of the
// same question are grouped.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::note_contexts {

// A stale or competing note-library request: the user's draft is kept and a
// reload asked for (409).
class NoteLibraryConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

inline constexpr const char* NOT_AVAILABLE =
    "Note research and decision contexts are not available in this version of Quillmark";
inline constexpr const char* DEFINITION_CHANGED = "Statistic definition changed; reopen its current note context";

// Full: saves and attachment resolution. View: listing and queries.
// Unchecked: drafts, nothing read from the stored definitions or the HUD.
enum class Mode { Full, View, Unchecked };

struct Environment {
    core::Connection& db;
    analytics::Analytics& engine;
    std::string dataset;
};

struct Binding {
    nlohmann::json context = nullptr;  // null: no statistic question
    std::string key;
    bool bound() const { return !context.is_null(); }
    bool hud() const { return bound() && context.value("source", "") == "hud"; }
};

// A null `value` binds nothing.
Binding bind(const Environment& env, const nlohmann::json& value, const std::string& room, const std::string& player,
             Mode mode);

// The canonical hash of a bound context without its `hud` member.
std::string statistic_key(const nlohmann::json& context);

// The transport that admits a bound HUD context's manifest again: its
// filters with scope "hud", the root statistic, the database context and the
// three table controls.
nlohmann::json hud_transport(core::Connection& db, const nlohmann::json& context, const std::string& dataset);

}  // namespace qm::note_contexts

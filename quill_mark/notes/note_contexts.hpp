#pragma once
// The statistic question a read may be tied to: one exact statistic revision
// under report filters, seen in the history reports or on one admitted HUD
// table. Binding validates the client's context, checks it against the
// stored definitions and, for HUD contexts, the table's current manifest,
// and returns the normalised context with its key, under which reads of the
// same question are grouped. Three kinds of context change how saves,
// attachments and routes behave: captured-opponent-group contexts (their
// prior lines name mutable captured groups), depth contexts (root depth
// conditions) and holding contexts (an immutable holding predicate).

#include <functional>
#include <string>
#include <vector>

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

inline constexpr const char* DEFINITION_CHANGED = "Statistic definition changed; reopen its current note context";

// Full: saves and attachment resolution. View: listing and queries.
// Unchecked: drafts, nothing read from the stored definitions or the HUD.
enum class Mode { Full, View, Unchecked };

struct Environment {
    core::Connection& db;
    analytics::Analytics& engine;
    std::string dataset;
    // Raises to cancel; none: never cancelled.
    std::function<void()> check = nullptr;
    // The store's current `read_revision` (depth receipts); none: no source
    // snapshot, and depth receipts are refused.
    std::function<std::string()> source_revision = nullptr;
};

struct Binding {
    nlohmann::json context = nullptr;  // null: no statistic question
    std::string key;
    // The stored definition of the revision: verified in full and view
    // modes, looked up unverified in unchecked mode; null when unreadable.
    nlohmann::json definition = nullptr;
    bool group = false;
    bool depth = false;
    bool holding = false;
    bool bound() const { return !context.is_null(); }
    bool hud() const { return bound() && context.value("source", "") == "hud"; }
    // The context has a research selection, or is of one of the three kinds:
    // its hands are checked against the prepared Research question.
    bool researched() const { return bound() && (context.contains("research") || group || depth || holding); }
};

// A null `value` binds nothing.
Binding bind(const Environment& env, const nlohmann::json& value, const std::string& room, const std::string& player,
             Mode mode);

// The kinds of a client's context value, from the stored definition of its
// id and version (a failed lookup counts as not of the kind) and its
// research selection's schema. `depth_context` is false unless the value
// has a text `id` and an integer `version`.
bool group_context(analytics::Analytics& engine, const nlohmann::json& value);
bool depth_context(analytics::Analytics& engine, const nlohmann::json& value);
bool holding_context(analytics::Analytics& engine, const nlohmann::json& value);

// The captured-group dependencies of a bound group context in `room`: the
// definition's prior lines and the selection's. Every game pin of the
// definition's decision context must name the filters' game first.
std::vector<nlohmann::json> group_dependencies(const Environment& env, const Binding& bound);

// The canonical hash of a bound context without its `hud` member.
std::string statistic_key(const nlohmann::json& context);

// The transport that admits a bound HUD context's manifest again: its
// filters with scope "hud", the root statistic, the database context and the
// three table controls.
nlohmann::json hud_transport(core::Connection& db, const nlohmann::json& context, const std::string& dataset);

}  // namespace qm::note_contexts

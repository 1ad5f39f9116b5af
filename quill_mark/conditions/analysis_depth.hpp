#pragma once
// The request and publication side of event-depth answers: one combined
// depth generation (research plus pair depth) that a client pins, the
// immutable receipt every depth answer carries, and the fence that refuses
// to publish a receipt which no longer describes the database.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::analysis_depth_conditions {

using nlohmann::json;

inline constexpr std::size_t MAX_LEVEL = 64;
inline constexpr const char* PAIR_CONTRACT_HASH = "10be8c5d7b107b210619cb77f811614de8365f5f03325244377e46ed35605e5b";

// {id "same_clock_pair_depth", version 1, contract_hash}: what the pair rows
// depth answers read must carry.
json pair_contract();

// A connected selection of schema 5.
bool uses(const json& selection);

// A copy of a valid depth rejection partition {stage_index, state} (strict
// JSON text accepted), else AnalyticsError.
json normalize_inspection(const json& value, const json& selection);

// {pair, aggregate}: whether the pair-depth and stack-depth projections are
// installed; refused unless the pair projection pins this module's contract.
json readiness(core::Connection& db);

// {research, pair}: the two generations as decimal text, pair "0" before the
// pair projection was ever installed.
json generation_components(core::Connection& db);
// The decimal text of their sum, or AnalyticsError when the parts break
// their rules.
std::string sum_generation(const json& parts);
std::string generation(core::Connection& db);

// SQLite's schema change counter on this connection.
int64_t schema_cookie(core::Connection& db);

// Admits the depth part of a research request into the view's members
// (`params`, `analysis_selection`, `definition`).
void prepare_request(core::Connection& db, json& view);

// The eight-member receipt from the prepared view; `selection` defaults to
// the view's `analysis_selection`.
json context(const json& view, const json& selection = nullptr);
// The same receipt read directly from the database for a caller's record.
json tree_context(core::Connection& db, const json& semantic);

// Refuses to publish a packet whose depth or root-depth receipts are
// malformed (400) or no longer current (409, HudManifestConflict).
void assert_publication(core::Connection& db, const nlohmann::ordered_json& packet);

}  // namespace qm::analysis_depth_conditions

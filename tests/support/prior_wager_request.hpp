/*
 * Assembles one JSON request from two values read off the given store, a line normalized and
 * hashed here, and constants for the rest.
 */
#pragma once
// A complete retained-price proof request on a store: a one-step schema-4
// line (the anchor's player called earlier), every pin current or
// well-formed, and a selected witness of that line.

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::testing {

// Nothing is looked up for the selected anchor, so the call succeeds whether or not the store
// holds hand row 1 with an event 3 by Ann. The generation is copied in, so a request built before
// it changes keeps the old one.
inline nlohmann::json priced_proof_request(store::Store& store) {
    using nlohmann::json;
    std::string generation;
    {
        // Held just for the read through the store's connection; the string is declared outside
        // this block to outlive the guard.
        std::lock_guard guard(store.lock);
        generation = causal_wager_projection::generation(*store.db);
    }
    // Single braces around "call" make a one-element array. Empty lists need json::array(), since
    // bare braces would not yield an array.
    const json step = {{"mode", "betting"},   {"actor", "self"},        {"round", 0},
                       {"actions", {"call"}}, {"facing", "any"},        {"facing_actor", "any"},
                       {"constraints", json::array()}, {"numeric_constraints", nullptr},
                       {"holding", nullptr},  {"occurrence", "any"}};
    // Normalized before use because the same object is both embedded as prior_line and hashed into
    // line_hash; altering one alone would make them disagree.
    const json line = prior_lines::normalize({{"schema_version", 4},
                                              {"family", "draw"},
                                              {"wager_basis", "causal_retained_price_v1"},
                                              {"bindings", json::array()},
                                              {"steps", {step}},
                                              {"gaps", json::array()},
                                              {"anchor_gap", "later"},
                                              {"holding_classifier", nullptr}});
    return {{"expected_dataset", "user"},
            {"expected_database_epoch", store.database_epoch},
            {"expected_source_revision", "1"},
            {"expected_definition_hash", std::string(64, 'a')},
            {"expected_generation", "1"},
            {"expected_causal_wager_generation", generation},
            {"statistic_id", "vpip"},
            {"version", 1},
            {"prior_line", line},
            {"selected_anchor",
             {{"player", "Ann"},
              {"event_index", 3},
              {"hand_row_id", 1},
              {"source_digest", std::string(64, 'b')},
              {"line_hash", hud_manifest::canonical_hash(line)},
              {"witness_hash", std::string(64, 'c')}}}};
}

}  // namespace qm::testing

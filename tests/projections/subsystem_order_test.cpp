// Storage reaches the layers above it only through what they register: the
// migration's ordered entries and the import's side-table publishers. Several
// install steps read what earlier ones created, and publishers read the rows
// earlier ones wrote, so both orders are part of the stored behaviour.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

// Locks down two orders that the rest of the program relies on, by comparing the registered names
// with literal lists. Registration has to run first, because both lists are read after it. The
// test then copies the names of the migration entries and of the import publishers into string
// vectors and compares each vector whole, so an added, dropped, renamed or swapped name fails it.
TEST(SubsystemOrder, MigrationEntriesAndImportPublishersKeepTheirOrder) {
    qm::sidecars::register_sidecars();
    std::vector<std::string> entries;
    for (const auto& entry : qm::migrations::subsystems()) entries.emplace_back(entry.name);
    // Vector equality checks length and position together. A new entry has to be put here at the
    // exact place where it is registered, not merely appended.
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "saved_report_views",       "import_source_provenance",  "import_job_intents",
                           "manual_imports",           "game_context",              "tournament_journal",
                           "recorded_stakes",          "hud_ownership",             "history_knowledge_store",
                           "native_recorded_stakes",   "statistic_expressions",     "validation_storage",
                           "position_labels",          "fact_source_events",        "read_indexes",
                           "participant_cashflow_reads",
                           "account_statistic_counts", "account_money_sums",       "stakes_inventory_sums",
                           "account_stakes_sums",
                           "statistic_definitions",
                           "player_notes",             "notes_version",             "hud_cache",
                           "note_library",
                           "result_comparisons",       "capture_revisions",         "session_projection",
                           "sizing_categories",        "stat_research_projection", "revealed_range_projection", "stack_depth_projection",
                           "line_prefix_projection",   "pair_depth_projection",     "opening_flags_projection",
                           "outcome_flags",            "draw_line_flags",           "line_stream_verdicts",      "draw_continuation",         "raise_opportunities",
                           "causal_wager_projection",
                       }));

    // The publishers form a shorter list with an order of its own, which can't be derived from the
    // entries above. For example, stat_research_projection is installed before
    // opening_flags_projection, but here it comes after opening_flags_projection, outcome_flags
    // and draw_line_flags.
    std::vector<std::string> publishers;
    for (const auto name : qm::facts::sidecar_publisher_names()) publishers.emplace_back(name);
    EXPECT_EQ(publishers, (std::vector<std::string>{"opening_flags_projection", "outcome_flags", "draw_line_flags",
                                                    "stat_research_projection", "draw_continuation",
                                                    "raise_opportunities", "causal_wager_projection"}));
}

}  // namespace

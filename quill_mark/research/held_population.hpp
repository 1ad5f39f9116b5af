#pragma once
// A connected report reads the view's context population from every one of
// its statements (coverage, groups, page, outcomes, cashflow, the walk's
// roots, the panels). The population is computed once inside the report's
// snapshot and every later statement reads the copy, never the chain
// again. The copy is a connection-local table named outside every stored
// and stage prefix, registered only while the report runs.

#include <memory>
#include <string>
#include <string_view>

#include "quill_mark/core/sqlite_held_rows.hpp"
#include "quill_mark/research/stat_research.hpp"

namespace qm::held_population {

class HeldPopulation {
public:
    // Holds `view`'s context population and points its chain at the copy
    // when the view carries an analysis selection (one exact account, so the
    // copy stays small); any other view is left as it is. The bind values
    // are unchanged: the chain's own stage stays in the text, unread.
    HeldPopulation(stat_research::StatResearch& research, stat_research::ResearchView& view);
    HeldPopulation(const HeldPopulation&) = delete;
    HeldPopulation& operator=(const HeldPopulation&) = delete;
    ~HeldPopulation();

    bool held() const { return rows_ != nullptr; }

private:
    std::unique_ptr<core::HeldRows> rows_;
};

// A fresh name for a connection-local copy: reports nest (a branch answers
// beside its original question), so each copy has a name of its own.
std::string fresh_name(std::string_view prefix = "held_population_");

// While one lives on this thread, reports compute the population in every
// statement as before: the differential tests' old road.
class RecomputeEveryStatement {
public:
    RecomputeEveryStatement();
    RecomputeEveryStatement(const RecomputeEveryStatement&) = delete;
    RecomputeEveryStatement& operator=(const RecomputeEveryStatement&) = delete;
    ~RecomputeEveryStatement();

private:
    bool before_;
};

// Whether a RecomputeEveryStatement lives on this thread.
bool recomputing();

}  // namespace qm::held_population

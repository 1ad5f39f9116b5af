#pragma once
// A connected report reads the view's context population from every one of
// its statements (coverage, groups, page, outcomes, cashflow, the walk's
// roots, the panels). The population is computed once inside the report's
// snapshot and every later statement reads the copy, never the chain
// again. The copy is a connection-local table named outside every stored
// and stage prefix, registered only while the report runs. A report whose
// readers share a view's research_base without a connected selection holds
// that stage instead, narrowed to the columns they read (HeldBase).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// One view's `research_base` stage held once, narrowed to the columns its
// readers name: the stage's JSON-derived columns are most of a chain's cost,
// and a whole copy costs more than the readers that share it. While it
// lives on this thread, a statement an engine reads (`held_statement`) that
// repeats the view's chain up to the end of that stage, with the same bound
// values there, reads the copy when every column of the stage it names is
// held and nothing it does could see the missing ones (a star expanded into
// a set operation, a natural join, an ordinal, its own result columns).
// The copy is made at the first such statement, with that statement's
// columns and those of `readers` (texts known ahead); any other statement
// computes the stage itself as before. Under RecomputeEveryStatement it does
// nothing.
//
// `wider`, when given, is a chain whose `research_base` holds the view's
// rows and more: the same text before the stage, and the same stage but for
// its closing filter, the view's condition where the wider one has `1=1`
// (and no bound value of its own). The copy is then taken once from the
// wider stage with the view's condition kept as a column, and statements
// repeating either chain read it; a wider chain that differs otherwise is
// not held.
class HeldBase {
public:
    HeldBase(core::Connection& db, const stat_research::ResearchView& view, const std::vector<std::string>& readers,
             std::function<void()> check = {}, const stat_research::ResearchView* wider = nullptr);
    HeldBase(const HeldBase&) = delete;
    HeldBase& operator=(const HeldBase&) = delete;
    ~HeldBase();

    // The text to read in place of `sql` with the same `args`, or nothing.
    std::optional<std::string> rewrite(std::string_view sql, const std::vector<core::SqlValue>& args);
    // Statements that read the copy so far.
    std::size_t served() const { return served_; }
    // Whether the wider chain is held beside the view's.
    bool widened() const { return !wide_stage_.empty(); }

private:
    // The text after the stage when `sql` repeats the view's chain (or the
    // wider one, `wide`) up to its end with the same values bound there;
    // `hint` is the stage head's hint, if any. Without `args` only the texts
    // are compared.
    std::optional<std::string_view> downstream(std::string_view sql, const std::vector<core::SqlValue>* args,
                                               std::string_view& hint, bool& wide) const;
    // Takes `wider` when its stage is the view's without the closing filter.
    void widen(const stat_research::ResearchView& wider);
    // The stage's columns `downstream` names, or nothing when the text
    // could see columns it does not name.
    std::optional<std::set<std::string>> named(std::string_view downstream) const;

    core::Connection* db_;
    std::function<void()> check_;
    bool active_ = false;
    HeldBase* before_ = nullptr;
    std::string prefix_, stage_;
    std::string plain_prefix_;  // the prefix without its stages' inline hints
    std::vector<core::SqlValue> args_;
    // The wider chain's stage and values, and the view's condition over it
    // (empty when the two stages are the same rows).
    std::string wide_stage_, filter_;
    std::vector<core::SqlValue> wide_args_;
    std::vector<std::string> columns_;
    std::set<std::string> wanted_;
    std::set<std::string> held_columns_;
    std::string held_list_;  // the held columns, as the copy lists them
    std::unique_ptr<core::HeldRows> rows_;
    std::size_t served_ = 0;

    friend std::optional<std::string> held_statement(std::string_view, const std::vector<core::SqlValue>&);
    friend bool held_chain(std::string_view, const std::vector<core::SqlValue>&);
};

// The text a HeldBase living on this thread reads in place of `sql`, or
// nothing; the innermost that serves it answers.
std::optional<std::string> held_statement(std::string_view sql, const std::vector<core::SqlValue>& args);

// Whether a HeldBase living on this thread holds the stage of `chain`
// bound with `args`: a reader of it then needs no narrowing of its own.
bool held_chain(std::string_view chain, const std::vector<core::SqlValue>& args);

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

#include "quill_mark/research/held_population.hpp"

#include <atomic>
#include <string>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::held_population {

namespace {

constexpr std::string_view STAGE = ",context_population AS (";

thread_local bool recompute = false;

}  // namespace

std::string fresh_name(std::string_view prefix) {
    static std::atomic<uint64_t> next{0};
    return std::string(prefix) + std::to_string(++next);
}

bool recomputing() { return recompute; }

HeldPopulation::HeldPopulation(stat_research::StatResearch& research, stat_research::ResearchView& view) {
    if (recompute || !core::member(view.members, "analysis_selection").is_object()) return;
    const auto at = view.sql.find(STAGE);
    if (at == std::string::npos || view.sql.find(STAGE, at + 1) != std::string::npos) return;
    const std::string read = view.sql + " SELECT * FROM context_population";
    if (!core::HeldRows::distinct_columns(research.db(), read)) return;
    research.check();
    rows_ = std::make_unique<core::HeldRows>(research.db(), fresh_name(), read, view.args,
                                             [&research] { research.check(); });
    view.sql.replace(at, STAGE.size(),
                     ",context_population AS (SELECT * FROM " + rows_->name() + ")," + rows_->name() + "_source AS (");
}

HeldPopulation::~HeldPopulation() = default;

RecomputeEveryStatement::RecomputeEveryStatement() : before_(recompute) { recompute = true; }

RecomputeEveryStatement::~RecomputeEveryStatement() { recompute = before_; }

}  // namespace qm::held_population

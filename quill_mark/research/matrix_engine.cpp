#include "quill_mark/research/matrix_engine.hpp"

#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/research/research_samples.hpp"

namespace qm::matrix_engine {

std::vector<matrix_aggregation::Row> ResearchMatrixEngine::rows(std::string_view sql,
                                                                const std::vector<core::SqlValue>& args) {
    return research_->rows(sql, args);
}

void ResearchMatrixEngine::check() { research_->check(); }

void inline_population(stat_research::ResearchView& view) { view.sql = research_samples::inlined_stages(view.sql); }

std::string ResearchMatrixEngine::big_blind_aggregates() const { return research_cashflow::big_blind_aggregates_sql(); }

}  // namespace qm::matrix_engine

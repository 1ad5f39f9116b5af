#include "quill_mark/research/matrix_engine.hpp"

#include "quill_mark/research/research_cashflow.hpp"

namespace qm::matrix_engine {

std::vector<matrix_aggregation::Row> ResearchMatrixEngine::rows(std::string_view sql,
                                                                const std::vector<core::SqlValue>& args) {
    return research_->rows(sql, args);
}

void ResearchMatrixEngine::check() { research_->check(); }

std::string ResearchMatrixEngine::big_blind_aggregates() const { return research_cashflow::big_blind_aggregates_sql(); }

}  // namespace qm::matrix_engine

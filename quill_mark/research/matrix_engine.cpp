#include "quill_mark/research/matrix_engine.hpp"

#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/research/research_samples.hpp"

namespace qm::matrix_engine {

std::vector<matrix_aggregation::Row> ResearchMatrixEngine::rows(std::string_view sql,
                                                                const std::vector<core::SqlValue>& args) {
    return research_->rows(sql, args);
}

void ResearchMatrixEngine::check() { research_->check(); }

void inline_population(stat_research::ResearchView& view) {
    view.sql = research_samples::inlined_stages(view.sql);
    // An evaluation whose text leaves the choice to SQLite is read by the
    // population and again by the base counts: copying every wide row of it
    // once cost more than evaluating it twice.
    const auto inlined = sql_rewrite::rewrite(
        view.sql, {{sql_rewrite::Rule::Kind::marker, ", evaluated AS (", ", evaluated AS NOT MATERIALIZED ("}});
    if (inlined.counts[0] == 1) view.sql = inlined.sql;
}

std::string ResearchMatrixEngine::big_blind_aggregates() const { return research_cashflow::big_blind_aggregates_sql(); }

}  // namespace qm::matrix_engine

#pragma once
// The research engine as the reader of the spot matrices: the matrix
// aggregation ranks below the engine and reads only through this adapter.

#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/spots/matrix_aggregation.hpp"

namespace qm::matrix_engine {

class ResearchMatrixEngine : public matrix_aggregation::Engine {
public:
    explicit ResearchMatrixEngine(stat_research::StatResearch& research) : research_(&research) {}
    std::vector<matrix_aggregation::Row> rows(std::string_view sql, const std::vector<core::SqlValue>& args) override;
    void check() override;
    std::string big_blind_aggregates() const override;

private:
    stat_research::StatResearch* research_;
};

inline matrix_aggregation::View matrix_view(const stat_research::ResearchView& view) {
    return {view.sql, view.args, view.members};
}

// The view's chain with its population stages and its evaluation (unless
// the evaluation asks to be stored) inlined: the matrix stores only its own
// narrow population, and left to itself SQLite would store every wide stage
// beneath a stage read twice.
void inline_population(stat_research::ResearchView& view);

}  // namespace qm::matrix_engine

#pragma once
// The research store with the engine on its connection: saved custom
// statistics and the research rows of a request.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "research/research_store_fixture.hpp"

namespace qm::testing {

class ResearchStore : public ResearchStoreTest {
protected:
    // The application installs the prior-line subsystem at start-up; the
    // engine admits every line's captured groups through it.
    void SetUp() override {
        ResearchStoreTest::SetUp();
        prior_lines::install_prior_lines();
    }

    core::Connection& db() { return *store->db; }

    // A saved custom participant statistic over stored participant fields.
    nlohmann::json custom(const std::string& opportunity, const std::string& hit) {
        analytics::Analytics engine(db());
        return engine.save_definition({{"name", "Custom " + hit},
                                       {"source", "participant"},
                                       {"families", {"draw"}},
                                       {"opportunity", {{"field", opportunity}, {"op", "eq"}, {"value", 1}}},
                                       {"hit", {{"field", hit}, {"op", "eq"}, {"value", 1}}}});
    }

    // The research rows of a request, through the engine's own reader.
    std::vector<stat_research::StatResearch::Row> research_rows(const nlohmann::json& params,
                                                                const stat_research::PrepareOptions& options = {},
                                                                const std::string& select = "SELECT * FROM research") {
        stat_research::StatResearch research(db());
        const auto view = research.prepare(params, options);
        return research.rows(view.sql + " " + select, view.args);
    }
};

inline int64_t int_of(const core::SqlValue& value) {
    const auto* number = std::get_if<int64_t>(&value);
    return number ? *number : -1;
}

}  // namespace qm::testing

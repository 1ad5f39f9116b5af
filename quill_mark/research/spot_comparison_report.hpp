#pragma once
// The spot comparison: one exact Research opportunity population laid out
// as recorded action by holding known before the decision, for an account,
// a frozen saved group or a profile pin. Admission runs in its fixed order
// before any population is read; the matrix is one aggregate statement over
// the admitted view, and every cell carries the pins that reopen it as
// ordinary Research. Read-only: a savepoint keeps every read on one view
// and is always rolled back.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/stat_research.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::spot_comparison_report {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

class SpotComparison {
public:
    // ValueError "Comparison check must be callable" without a check.
    SpotComparison(core::Connection& db, std::function<void()> check);

    // Called once inside the snapshot, before the matrix is read, with a
    // copy of the admitted view: it may point the copy's chain at rows it
    // keeps. The matrix reads the copy; every other statement reads the view
    // as admitted.
    using Hold = std::function<void(stat_research::StatResearch&, stat_research::ResearchView&)>;

    // The "draw_spot_comparison" document. `dataset` is the served dataset;
    // `source_revision` the read revision the snapshot was admitted under.
    ordered_json report(const json& params, const std::string& dataset,
                        const std::optional<std::string>& source_revision, const Hold& hold = {});

    std::vector<stat_research::StatResearch::Row> rows(std::string_view sql, const std::vector<core::SqlValue>& args) {
        return research_.rows(sql, args);
    }

private:
    core::Connection* db_;
    std::function<void()> check_;
    stat_research::StatResearch research_;
};

// The report facade's spot comparison on its snapshot: a profile pin is
// admitted first; the later-reveal basis has its own refusals.
ordered_json spot_comparison(const report_service::ReportService& service, const json& params);

}  // namespace qm::spot_comparison_report

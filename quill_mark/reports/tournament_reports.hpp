#pragma once
// The four tournament pages over one caller-owned snapshot: accounts with
// tournaments, one account's tournament list with its money summary, one
// tournament's detail with its observed hands, and one journal record's
// revisions. Two sources are joined and never mixed: hands seen through a
// current game context (chip results, in the hands' own units) and money
// from the cash journal. Only normalised columns are read; canonical hand
// text is never decoded.

#include <functional>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::tournament_reports {

class TournamentReports {
public:
    // Verifies the journal and game-context layouts.
    TournamentReports(core::Connection& db, std::function<void()> check = {});

    nlohmann::json accounts(const nlohmann::json& params) const;
    nlohmann::json list(const nlohmann::json& params) const;
    nlohmann::json detail(const nlohmann::json& params) const;
    nlohmann::json history(const nlohmann::json& params) const;

    // One of the four by name ("accounts", "list", "detail", "history");
    // any other name is refused with "Unknown tournament report".
    nlohmann::json run(std::string_view report, const nlohmann::json& params) const;

private:
    core::Connection* db_;
    std::function<void()> check_;
    bool indexed_ = false;
};

}  // namespace qm::tournament_reports

#pragma once
// The line explorer's five three-handed hands (Ann on the button, Bob in
// the small blind, Cy in the big blind) as positional profile populations:
// statistic pins and breakdown requests over their exact game.

#include <string>

#include <nlohmann/json.hpp>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::testing {

class ProfileStore : public lines::LineExplorerStore {
protected:
    void SetUp() override {
        prior_lines::install_prior_lines();
        LineExplorerStore::SetUp();
    }

    // The immutable pin of a definition, and of a built-in by id.
    static nlohmann::json statistic(const nlohmann::json& definition) {
        return {{"id", definition["id"]},
                {"version", definition["version"]},
                {"definition_hash", hud_manifest::canonical_hash(definition)}};
    }
    nlohmann::json builtin(const std::string& id) { return statistic(analytics::Analytics(*store->db).definition(id)); }
    nlohmann::json saved(const nlohmann::json& body) {
        return statistic(analytics::Analytics(*store->db).save_definition(body));
    }

    static nlohmann::json account(const std::string& player) {
        return {{"kind", "account"}, {"room", "PokerStars"}, {"player", player}};
    }

    // A breakdown request on the current database; a page pins the source.
    nlohmann::json breakdown_request(const nlohmann::json& pinned, const std::string& dimension,
                                     nlohmann::json population = account("Bob"), nlohmann::json selection = nullptr) {
        return {{"schema_version", 1},
                {"filters", game()},
                {"population", std::move(population)},
                {"statistic", pinned},
                {"dimension", dimension},
                {"selection", selection},
                {"expected_dataset", "user"},
                {"expected_database_epoch", epoch()},
                {"expected_source_revision",
                 selection.is_null() ? nlohmann::json(nullptr) : nlohmann::json(store->read_revision())}};
    }

    report_service::ReportService service() {
        return report_service::ReportService(*store->db, {.source_revision = store->read_revision()});
    }
};

}  // namespace qm::testing

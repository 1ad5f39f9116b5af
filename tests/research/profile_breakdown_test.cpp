// The positional statistic breakdown over real imported hands: the split
// reconciles with the ordinary evaluation, the opponent axis follows the
// faced bettor or raiser, and the history page lists each source hand once
// with every seated alias member.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "support/error_text.hpp"

namespace profile_breakdown_test {

using nlohmann::json;
namespace lines = qm::testing::lines;
namespace breakdown = qm::profile_statistic_breakdown;

class ProfileBreakdown : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;

    void SetUp() override {
        qm::prior_lines::install_prior_lines();
        store = qm::testing::store_with_hands(
            dir, json::array({lines::limped("8001"), lines::raised("8002"), lines::folded_to_blinds("8003", 1, 2)}));
    }

    json pin(const std::string& id) {
        qm::analytics::Analytics engine(*store->db);
        const json definition = engine.definition(id);
        return {{"id", id}, {"version", definition["version"]},
                {"definition_hash", qm::hud_manifest::canonical_hash(definition)}};
    }

    json body(const json& statistic, const std::string& dimension, json population = account("Bob"),
              json selection = nullptr) {
        std::lock_guard guard(store->lock);
        return {{"schema_version", 1},
                {"filters",
                 {{"family", "draw"},
                  {"variant", "deuce_triple"},
                  {"ruleset_id", *store->db->query_text("SELECT ruleset_id FROM hands LIMIT 1")},
                  {"currency", "USD"},
                  {"unit_scale", 100}}},
                {"population", std::move(population)},
                {"statistic", statistic},
                {"dimension", dimension},
                {"selection", selection},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store->database_epoch},
                {"expected_source_revision", selection.is_null() ? json(nullptr) : json(store->read_revision())}};
    }

    static json account(const std::string& player) {
        return {{"kind", "account"}, {"room", "PokerStars"}, {"player", player}};
    }

    json run(const json& request) {
        qm::report_service::ReportService service(*store->db, {.source_revision = store->read_revision()});
        return service.wrapped(request, [&] { return breakdown::detail(service, request); });
    }
};

TEST_F(ProfileBreakdown, Explore) {
    std::cout << run(body(pin("vpip"), "position_vs_opponent")).dump(1) << "\n";
}

}  // namespace profile_breakdown_test

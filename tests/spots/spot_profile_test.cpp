// A spot comparison rooted at one positional profile bucket: the matrix
// partitions exactly the bucket's opportunities and every cell pins the
// profile it reopens.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "research/profile_fixture.hpp"

namespace spot_profile_test {

using nlohmann::json;

// Adds no state of its own; the derived type gives these tests their own suite name over the
// shared profile store.
class SpotProfile : public qm::testing::ProfileStore {};

TEST_F(SpotProfile, ABucketIsPartitionedAndPinnedInEveryCell) {
    auto reports = service();
    const json answered =
        qm::profile_statistic_breakdown::detail(reports, breakdown_request(builtin("vpip"), "position_vs_opponent"));
    // Indexing a const json array has no bounds check, so the breakdown must yield at least two
    // groups. The reference points into `answered`, which has to outlive it.
    const json& group = answered["groups"][1];
    // Every pin is copied from the breakdown's own answer, so the selection names the same
    // dataset, epoch and revision that produced the bucket's count.
    const json selection = {{"schema_version", answered["schema_version"]},
                            {"filters", answered["filters"]},
                            {"population", answered["population"]},
                            {"statistic", answered["statistic"]},
                            {"dimension", answered["dimension"]},
                            {"bucket", group["bucket"]},
                            {"expected_dataset", answered["dataset"]},
                            {"expected_database_epoch", answered["database_epoch"]},
                            {"expected_source_revision", answered["source_revision"]}};
    // The filters become the top level of the request, and the pins are then repeated beside them,
    // so the request carries each one both there and inside `profile_selection`.
    json params = selection["filters"];
    params["statistic_id"] = selection["statistic"]["id"];
    params["version"] = selection["statistic"]["version"];
    params["expected_dataset"] = selection["expected_dataset"];
    params["expected_database_epoch"] = selection["expected_database_epoch"];
    params["expected_source_revision"] = selection["expected_source_revision"];
    params["expected_definition_hash"] = selection["statistic"]["definition_hash"];
    params["profile_selection"] = selection;

    const json out = json(qm::spot_comparison_report::spot_comparison(reports, params));
    EXPECT_EQ(out["kind"], "draw_spot_comparison");
    EXPECT_EQ(out["counts"]["opportunities"], group["opportunities"]);
    EXPECT_EQ(out["controls"]["profile_selection"], selection);
    EXPECT_TRUE(out.contains("profile_selection_receipt"));
    int64_t cells = 0;
    for (const json& row : out["rows"]) {
        for (const json& cell : row["cells"]) {
            cells += cell["opportunities"].get<int64_t>();
            // Cells use camelCase keys where the request uses snake_case, but the nested selection
            // must come back unchanged.
            EXPECT_EQ(cell["research"]["profileSelection"], selection);
            EXPECT_EQ(cell["research"]["expectedDefinitionHash"], selection["statistic"]["definition_hash"]);
        }
    }
    // An opportunity counted in two cells would push the sum above the total, and a dropped one
    // would leave it short.
    EXPECT_EQ(cells, out["totals"]["opportunities"]);
    // Without this, a matrix with no rows would pass as 0 == 0.
    EXPECT_GT(cells, 0);

    // A profile pin of another source is refused by its own admission.
    json moved = params;
    moved["profile_selection"]["expected_source_revision"] = "elsewhere";
    // Both copies of the revision move together, so the refusal can't come from the two
    // disagreeing.
    moved["expected_source_revision"] = "elsewhere";
    EXPECT_ANY_THROW(qm::spot_comparison_report::spot_comparison(reports, moved));
}

}  // namespace spot_profile_test

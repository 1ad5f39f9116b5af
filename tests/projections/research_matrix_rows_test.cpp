// The spot-matrix row expression over the research rows an import writes.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conditions/matrix_rows.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace {

using nlohmann::json;

// The research rows an import writes for the shared PokerStars histories:
// each decision's row id from the SQL equals the one decided here from its
// stored context, and the cells of one axis partition the rows.
TEST(ResearchMatrixRows, RowsOfImportedResearchDecisions) {
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    // An import of zero hands means that the shared histories are absent, and the test is skipped
    // because every check below needs real rows.
    if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
    qm::core::Connection& db = *store.db;
    // The view below calls quillmark_holding_composition_v1, which SQLite can resolve only on a
    // connection where the function has been registered.
    qm::holding_composition::register_functions(db);
    // This view supplies the columns that the axis and cell SQL read under the alias d. A context
    // counts as known only when its research row is known, has format 3 and carries the hand's
    // present digest, so a row left from older hand text does not qualify. Draws are split by
    // size, as in "draw 2" or "draw unknown", while other actions keep their kind.
    db.exec("CREATE TEMP VIEW research_matrix AS SELECT s.hand_row_id,s.player,s.event_index,s.context,s.holding,"
            "h.family,h.variant,h.ruleset_id,CASE WHEN f.kind='draw' THEN 'draw '||coalesce(f.draw_count,'unknown') "
            "ELSE f.kind END AS action,(r.state='known' AND r.format_version=3 AND "
            "r.source_digest=h.digest) AS context_known,CASE WHEN r.state='unavailable' THEN 'unavailable' ELSE "
            "'ready' END AS projection_state,"
            "quillmark_holding_composition_v1(s.context,h.family,h.variant,h.ruleset_id) AS holding_composition_v1 "
            "FROM stat_research_decisions s JOIN stat_research_hands r ON r.hand_row_id=s.hand_row_id "
            "JOIN hands h ON h.id=s.hand_row_id JOIN decision_facts f ON f.hand_row_id=s.hand_row_id AND "
            "f.player=s.player AND f.event_index=s.event_index");

    for (const std::string variant : {"five_card_draw", "badugi"}) {
        const json game = qm::holding_composition::pin_for("draw", variant, "legacy." + variant + ".v1");
        // The game's most frequent known labels, in three groups.
        std::vector<std::string> common;
        {
            // Equal counts are ordered by label, so the same data gives the same groups on every
            // run. Unclassified labels are left out because the groups are to be built from named
            // holdings.
            auto labels = db.prepare("SELECT holding_composition_v1,COUNT(*) n FROM research_matrix d WHERE " +
                                     qm::holding_composition::scope_sql(game, "d.family", "d.variant", "d.ruleset_id") +
                                     " AND holding_composition_v1 NOT LIKE 'Unclassified%' GROUP BY 1 "
                                     "ORDER BY n DESC,1 LIMIT 9");
            while (labels.step()) common.push_back(labels.column_text(0));
        }
        ASSERT_GE(common.size(), 3u) << variant;
        std::vector<json> groups;
        // The step is three but a group takes two labels, so nine labels give the groups 0-1, 3-4
        // and 6-7 and leave 2, 5 and 8 in no group. With at least three labels there is thus a
        // group to test and also a label outside every group.
        for (size_t i = 0; i + 1 < common.size(); i += 3) {
            json group = {{"schema_version", 1}, {"name", "Group " + std::to_string(i)}, {"holding_classifier", game},
                          {"buckets", std::vector<std::string>(common.begin() + static_cast<long>(i),
                                                               common.begin() + static_cast<long>(std::min(i + 2, common.size())))}};
            groups.push_back(group);
        }
        const std::vector<json> axes = {
            qm::holding_groups::normalize_axis({{"schema_version", 1}, {"mode", "composition"}, {"holding_classifier", game}}),
            qm::holding_groups::normalize_axis({{"schema_version", 1}, {"mode", "groups"}, {"holding_classifier", game}, {"groups", groups}}),
        };
        for (const json& axis : axes) {
            // axis_row_sql fills this list while it writes its text. Its parameters are the only
            // ones in the statement, as the scope adds no arguments, so they are bound from 1 in
            // list order.
            std::vector<qm::core::SqlValue> args;
            const std::string scope = qm::holding_groups::scope_sql(groups[0], "d.family", "d.variant", "d.ruleset_id");
            auto rows = db.prepare("SELECT (" + qm::holding_groups::axis_row_sql(axis, args) +
                                   "),d.context,d.context_known,d.projection_state,d.action FROM research_matrix d WHERE " +
                                   scope);
            for (size_t i = 0; i < args.size(); ++i) rows.bind(static_cast<int>(i + 1), args[i]);
            std::map<std::pair<std::string, std::string>, int64_t> cells;
            int64_t total = 0;
            while (rows.step()) {
                const std::string row_id = rows.column_text(0);
                const json context = qm::core::parse_strict_json(rows.column_text(1));
                // The expected id is worked out in C++ from the stored context and the same known
                // flag and state that the SQL saw, so the two decisions are compared row by row
                // and not just in total.
                EXPECT_EQ(row_id, qm::testing::matrix_row_of(axis, context, rows.column_int64(2) == 1, rows.column_text(3), variant))
                    << rows.column_text(1);
                // An id is of use only if the axis can describe it again, so every id that the SQL
                // produces is put through the descriptor as well.
                EXPECT_NO_THROW(qm::holding_groups::row_descriptor(axis, row_id)) << row_id;
                ++cells[{row_id, rows.column_text(4)}];
                ++total;
            }
            ASSERT_GT(total, 0) << variant;
            // Each cell counts exactly the rows the matrix put in it.
            for (const auto& [cell, count] : cells) {
                // The selection names a cell by row id and action and carries the axis with its
                // hash, which ties the row id to the axis that produced it.
                const json selection = {{"schema_version", 1}, {"axis", axis}, {"axis_hash", qm::holding_groups::axis_hash(axis)},
                                        {"row_id", cell.first}, {"action", cell.second}};
                // The cell query has its own argument list. Reusing the one from the row query
                // would shift the positions that the cell's parameters are bound to.
                std::vector<qm::core::SqlValue> cell_args;
                auto counted = db.prepare("SELECT COUNT(*) FROM research_matrix d WHERE " + scope + " AND " +
                                          qm::holding_groups::cell_sql(selection, cell_args));
                for (size_t i = 0; i < cell_args.size(); ++i) counted.bind(static_cast<int>(i + 1), cell_args[i]);
                ASSERT_TRUE(counted.step());
                EXPECT_EQ(counted.column_int64(0), count) << cell.first << " " << cell.second;
            }
        }
    }
}

}  // namespace

// What stage statements share: the lineage fields bound as compact target
// rows read exactly as the whole lineages do, and a stage's rows are placed
// by their own (lineage, condition) numbers whatever order they come in,
// with a missing, repeated or stray row refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "support/error_text.hpp"

namespace navigation_lineages_test {

using nlohmann::json;
namespace nl = qm::navigation_lineages;

constexpr const char* LOST = "Stage lost an original lineage";

// Every stage column of every lineage, as text, by the given stages.
std::vector<std::string> stage_rows(qm::core::Connection& db, const std::string& stages, const std::string& bound) {
    std::string columns = "quote(_index)";
    for (const auto field : nl::TARGET_FIELDS) {
        columns += "||'|'||quote(" + std::string(field) + ")||'/'||typeof(" + std::string(field) + ")";
    }
    auto select = db.prepare("WITH " + stages.substr(1) + " SELECT " + columns + " FROM inputs ORDER BY _index");
    select.bind(1, bound);
    std::vector<std::string> out;
    while (select.step()) out.push_back(select.column_text(0));
    return out;
}

TEST(NavigationLineages, TargetRowsReadAsWholeLineages) {
    qm::core::Connection db(":memory:");
    // Whole lineages with every kind of member value, missing members, and
    // values that are not lineages at all.
    const json lineages = json::array(
        {{{"hand_row_id", 7}, {"player", "Ann"}, {"subject_event", 3}, {"faced_start", 1}, {"faced_end", 2},
          {"faced_known", 1}, {"steps", "[1,2]"}, {"root_event", 0}},
         {{"hand_row_id", 8}, {"player", "Bö \"quoted\""}, {"subject_event", nullptr}, {"faced_known", true}},
         {{"hand_row_id", 9.5}, {"player", json::array({"x"})}, {"faced_start", {{"a", 1}}}, {"faced_end", -4}},
         json::object(),
         json::array({1, 2}),
         42,
         {{"hand_row_id", 9007199254740993LL}, {"player", ""}, {"faced_known", false}}});
    const auto whole = stage_rows(db, nl::inputs_sql("seed", "?1", "inputs", "_index"), qm::core::canonical_json(lineages));
    const auto compact = stage_rows(db, nl::target_inputs_sql("seed", "?1", "inputs", "_index"), nl::target_fields(lineages));
    ASSERT_EQ(whole.size(), lineages.size());
    EXPECT_EQ(compact, whole);
    // The values really travel: the first lineage's members are all there.
    EXPECT_EQ(compact[0], "0|7/integer|'Ann'/text|3/integer|1/integer|2/integer|1/integer");
}

// A stage statement's rows from a literal table: (index, number, text).
std::vector<std::string> read(const std::string& rows, std::size_t count, std::size_t conditions) {
    qm::core::Connection db(":memory:");
    return nl::read_stage(db, {}, "WITH r(i,n,t) AS (VALUES " + rows + ") SELECT i,n,t FROM r WHERE ?1 IS NOT NULL",
                          std::string("[]"), count, conditions, LOST);
}

TEST(NavigationLineages, StageRowsArePlacedByTheirNumbers) {
    // Any order: the texts come back by lineage, then condition.
    EXPECT_EQ(read("(1,1,'d'),(0,1,'b'),(1,0,'c'),(0,0,'a')", 2, 2), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(read("(0,0,'only')", 1, 1), std::vector<std::string>{"only"});

    struct Case {
        const char* name;
        const char* rows;
    };
    for (const Case& lost : std::vector<Case>{{"missing", "(0,0,'a'),(1,0,'b'),(1,1,'c')"},
                                              {"repeated", "(0,0,'a'),(0,1,'b'),(1,0,'c'),(1,1,'d'),(1,1,'e')"},
                                              {"repeated in place of one", "(0,0,'a'),(0,1,'b'),(1,0,'c'),(1,0,'d')"},
                                              {"lineage past the end", "(0,0,'a'),(0,1,'b'),(1,0,'c'),(2,1,'d')"},
                                              {"condition past the end", "(0,0,'a'),(0,2,'b'),(1,0,'c'),(1,1,'d')"},
                                              {"negative", "(0,0,'a'),(0,1,'b'),(1,0,'c'),(-1,1,'d')"},
                                              {"not an integer", "(0,0,'a'),(0,1,'b'),(1,0,'c'),('1',1,'d')"},
                                              {"no text", "(0,0,'a'),(0,1,'b'),(1,0,'c'),(1,1,NULL)"}}) {
        SCOPED_TRACE(lost.name);
        EXPECT_EQ(qm::testing::error_text([&] { read(lost.rows, 2, 2); }), LOST);
    }
}

}  // namespace navigation_lineages_test

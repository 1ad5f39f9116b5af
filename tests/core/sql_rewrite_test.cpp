// The one SQL rewriter: whole tokens only, never inside literals, quoted
// identifiers or comments, never a column written after ".", and markers
// counted.

#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sql_rewrite.hpp"

namespace {

using qm::sql_rewrite::Rule;

struct RewriteCase {
    const char* sql;
    const char* expected;
};

TEST(SqlRewrite, RebindsOnlyWholeQualifierTokensOutsideQuotedText) {
    const RewriteCase cases[] = {
        {"p.x=1", "e.x=1"},
        {"sp.x=p.x", "sp.x=e.x"},
        {"p.x='p.x'", "e.x='p.x'"},
        {"p.x='it''s p.x' AND p.y", "e.x='it''s p.x' AND e.y"},
        {"\"p\".x=p.x", "\"p\".x=e.x"},
        {"p.x -- p.x\n+p.y", "e.x -- p.x\n+e.y"},
        {"p.x /* p.x */ + p.y", "e.x /* p.x */ + e.y"},
        {"t.p.x", "t.p.x"},
        {"p_1.x+p$.x+p", "p_1.x+p$.x+p"},
        {"d.kind=p.kind", "cd.kind=e.kind"},
    };
    for (const auto& c : cases) {
        // Here p becomes e and d becomes cd, but only as a whole token directly qualifying a
        // column. In "sp.x=p.x" the token sp is left alone; in "t.p.x" the p follows a dot and
        // stays; a bare p with no dot after it stays too.
        EXPECT_EQ(qm::sql_rewrite::rebind_aliases(c.sql, "e", "cd"), c.expected) << c.sql;
    }
}

TEST(SqlRewrite, RenamesStageTokensButNotColumnsNamedAlike) {
    // Identifier rules match whole tokens, so research inside stat_research_hands or research_base
    // is no match, and neither is a name after a dot, even with spaces around that dot.
    const std::vector<Rule> rules = {{Rule::Kind::identifier, "evaluated", "shown"},
                                     {Rule::Kind::identifier, "research", "original"}};
    const RewriteCase cases[] = {
        {"SELECT evaluated.hit FROM evaluated", "SELECT shown.hit FROM shown"},
        {"SELECT \"evaluated\" FROM stat_research_hands", "SELECT \"evaluated\" FROM stat_research_hands"},
        {"SELECT t.research FROM research t", "SELECT t.research FROM original t"},
        {"SELECT t . research, 'research' FROM x", "SELECT t . research, 'research' FROM x"},
        {"SELECT research_base FROM research", "SELECT research_base FROM original"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::sql_rewrite::rewrite(c.sql, rules).sql, c.expected) << c.sql;
}

TEST(SqlRewrite, ARebindIsNeverRewrittenAgain) {
    // p becomes d and d becomes e in the same pass: the new d stays.
    EXPECT_EQ(qm::sql_rewrite::rebind_aliases("p.a=d.b", "d", "e"), "d.a=e.b");
}

TEST(SqlRewrite, MarkersNeedTheirStatedCount) {
    // The caller supplies the refusal text, and the exception must carry exactly that.
    const std::string refusal = "contract changed";
    const std::string once = "WITH a AS (1),context_population AS (SELECT 2),research AS (SELECT 3)";
    EXPECT_EQ(qm::sql_rewrite::replace_marker(once, ",context_population AS (", ",pre AS (", 1, refusal),
              "WITH a AS (1),pre AS (SELECT 2),research AS (SELECT 3)");
    const std::string twice = once + ",context_population AS (SELECT 4)";
    // The marker stands only inside a string literal here, so it counts as zero occurrences.
    const std::string quoted = "WITH a AS (SELECT ',context_population AS (')";
    // One statement has the marker twice and the other not at all; both miss the stated count of 1
    // and must be refused rather than partly rewritten.
    for (const std::string& sql : {twice, quoted}) {
        try {
            qm::sql_rewrite::replace_marker(sql, ",context_population AS (", ",pre AS (", 1, refusal);
            ADD_FAILURE() << sql;
        } catch (const qm::core::AnalyticsError& error) {
            EXPECT_EQ(std::string(error.what()), refusal);
        }
    }
    // rewrite() itself refuses nothing: it reports the matches of each rule, at the rule's index,
    // and leaves judging the count to the caller.
    const auto counted = qm::sql_rewrite::rewrite(twice, {{Rule::Kind::marker, ",context_population AS (", ",x AS ("}});
    EXPECT_EQ(counted.counts.at(0), 2u);
}


// Only words outside every parenthesis count; a parenthesis inside a
// literal, quoted name or comment neither opens nor closes one.
TEST(SqlRewrite, TopLevelWordsSkipEveryParenthesisedPart) {
    // Joins the words with single spaces so that a case compares as one string; the expected words
    // are lower case whatever the SQL used.
    const auto top = [](const std::string& sql) {
        std::string out;
        for (const auto& word : qm::sql_rewrite::top_level_words(sql)) out += (out.empty() ? "" : " ") + word.text;
        return out;
    };
    const struct {
        std::string sql, words;
    } cases[] = {
        {"SELECT a, MAX(b) FROM t", "select a max from t"},
        {"SELECT (SELECT COUNT(*) FROM u) AS n FROM t WHERE x IN (1, 2)", "select as n from t where x in"},
        {"SELECT ')' AS p, COUNT(*) FROM t", "select as p count from t"},
        {"SELECT \"(\" FROM t GROUP BY a", "select from t group by a"},
        {"SELECT a /* ( */ FROM t -- )\nORDER BY a", "select a from t order by a"},
        {"SELECT f((a)) OVER () FROM t", "select f over from t"},
    };
    // A parenthesis wrongly counted inside a quoted name would leave the depth above zero: for the
    // "(" column, everything from FROM onward would vanish from the result.
    for (const auto& c : cases) EXPECT_EQ(top(c.sql), c.words) << c.sql;
}

}  // namespace

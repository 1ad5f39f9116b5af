// The research question a note saves (selection schema 8): its closed member
// set, selectors, round, dimension and bucket, and its prior line and root
// holding condition.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/research_notes.hpp"

namespace {

using nlohmann::json;
using qm::research_notes::normalize_note8;

// A retained-price line the prior-line reader accepts.
const json& line() { return qm::decision_context::inert_line(); }

// Each refusal case changes or removes members of this accepted selection, so a message can be
// traced to that change. The round is sent as the text "2", which cleaning turns into the number
// 2, and the null constraints come back as an empty array.
json selection() {
    return {{"schema_version", 8}, {"population", "hits"},  {"decision", "betting"}, {"facing", "any"},
            {"opponent", "other"}, {"opponent_basis", "live"}, {"round", "2"},        {"dimension", "holding"},
            {"bucket", nullptr},   {"constraints", nullptr}, {"prior_line", line()}};
}

// The value is taken by copy, so the caller's selection stays as it was. The key is overwritten
// when present and added when absent, which is how "page" becomes an extra member.
json with(json value, const std::string& key, const json& replacement) {
    value[key] = replacement;
    return value;
}

std::string refusal(const json& value) {
    try {
        normalize_note8(value);
    } catch (const std::exception& error) {
        return error.what();
    }
    // An input accepted by mistake yields this text, so the comparison fails with a readable
    // difference.
    return "(accepted)";
}

TEST(ResearchNoteSelection, RefusesWithItsOwnMessages) {
    json missing = selection();
    missing.erase("bucket");
    json composition = selection();
    composition["constraints"] = {{{"dimension", "holding_composition_v1"}, {"bucket", "Pair \u00b7 K"}}};
    json line_one = line();
    line_one["schema_version"] = 1;
    // One message covers a missing member, an unknown extra member and a version other than 8.
    const std::string complete = "Statistic research notes require the complete versioned selection";
    const std::vector<std::pair<json, std::string>> cases = {
        {missing, complete},
        {with(selection(), "page", 1), complete},
        {with(selection(), "schema_version", 7), complete},
        {with(selection(), "population", "all"), "Unknown statistic research note selector"},
        {with(selection(), "opponent_basis", "hero"), "Unknown statistic research note selector"},
        {with(selection(), "dimension", "colour"), "Unknown statistic research note dimension"},
        {with(selection(), "bucket", ""), "Research note bucket must be exact bounded text"},
        {with(selection(), "bucket", std::string(2001, 'a')), "Research note bucket must be exact bounded text"},
        {composition, "Causal holding research notes require their versioned classifier pin"},
        {with(selection(), "prior_line", nullptr), "Prior-line research notes require an explicit prefix"},
    };
    for (const auto& [value, message] : cases) EXPECT_EQ(refusal(value), message) << value.dump();
    // Round 4 is out of range; only part of its message is compared.
    EXPECT_NE(refusal(with(selection(), "round", 4)).find("Research round"), std::string::npos);
}

TEST(ResearchNoteSelection, CleanFormReadsRoundAndDropsEmptyLiterals) {
    // An empty numeric_constraints array is admitted although selection() lacks that member, and
    // it is then dropped, unlike "page", which is refused.
    const json clean = normalize_note8(with(selection(), "numeric_constraints", json::array()));
    EXPECT_EQ(clean["round"], 2);
    EXPECT_FALSE(clean.contains("numeric_constraints"));
    EXPECT_EQ(clean["constraints"], json::array());
    EXPECT_EQ(clean["prior_line"]["schema_version"], 4);
    // A null round is cleaned to the empty string, not kept as null.
    EXPECT_EQ(normalize_note8(with(selection(), "round", nullptr))["round"], "");
}

}  // namespace

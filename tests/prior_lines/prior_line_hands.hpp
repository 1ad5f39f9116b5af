#pragma once
// The two small prior-line fixture hands (tests/fixtures/prior_lines/
// hands.json) in a store whose rows the cases may change in place.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm::testing {

inline void load_prior_line_hands(store::Store& store) {
    std::ifstream in(std::string(QM_TEST_FIXTURES) + "/prior_lines/hands.json");
    ASSERT_EQ(import_hands(store, nlohmann::json::parse(in)["hands"]).imported, 2);
    prior_lines::assert_storage(*store.db);
    // Cases change rows in place: no trigger may queue or drop evidence.
    std::vector<std::string> triggers;
    auto select = store.db->prepare("SELECT name FROM sqlite_master WHERE type='trigger'");
    while (select.step()) triggers.push_back(select.column_text(0));
    for (const auto& name : triggers) store.db->exec("DROP TRIGGER " + name);
}

}  // namespace qm::testing

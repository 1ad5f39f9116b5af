#pragma once
// A fresh store with the research family's side tables registered, for the
// tests that run research stages over imported hands.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/lines/line_explorer_studies.hpp"
#include "quill_mark/lines/line_tendency_studies.hpp"
#include "quill_mark/research/research_workbooks.hpp"

namespace qm::testing {

// Saved Research storage and the table-line and line-tendency studies are
// registered by the service; stores here get them too.
inline const bool workbooks_registered = (sidecars::register_sidecars(), research_workbooks::register_storage(),
                                          line_explorer_studies::register_studies(),
                                          line_tendency_studies::register_studies(), true);

class ResearchStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<store::Store> store;

    void SetUp() override {
        (void)sidecars_registered;
        (void)workbooks_registered;
        store = std::make_unique<store::Store>(dir.file("hands.sqlite3"), nullptr, false);
    }

    // Imports one canonical hand; its row id.
    int64_t import_one(const nlohmann::json& hand) {
        EXPECT_EQ(import_hands(*store, nlohmann::json::array({hand})).imported, 1);
        return row_id_of(*store, hand["hand_id"].get<std::string>());
    }
    void exec(const std::string& text) { store->db->exec(text); }
};

}  // namespace qm::testing

#include <gtest/gtest.h>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/schema.hpp"
#include "support/error_text.hpp"

using qm::analytics::Analytics;
using qm::testing::error_text;

TEST(Analytics, WriteCapableEngineCreatesDefinitionStorage) {
    qm::core::Connection db(":memory:");
    EXPECT_EQ(error_text([&] { Analytics reader(db, false); }),
              "Existing statistics schema is required for read-only analytics");
    Analytics engine(db);
    EXPECT_TRUE(qm::schema::service_table_present(db, "statistic_definitions"));
    EXPECT_NO_THROW(Analytics(db, false));

    qm::core::Connection partial(":memory:");
    partial.exec("CREATE TABLE statistic_definitions (id TEXT, version INTEGER)");
    EXPECT_EQ(error_text([&] { Analytics reader(partial, false); }),
              "Existing statistics schema is required for read-only analytics");
}

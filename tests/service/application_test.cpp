/*
 * Exercises the application object against real database files in a temporary folder, covering how
 * it opens, switches between and closes its two stores. Stores are watched from outside by a
 * second owner that tries to take the same database exclusively. Reports are claimed first and run
 * later, so a test can change the dataset or begin shutdown in between and compare the resulting
 * status and message. Failed and cancelled starts are checked through what they leave on disk or
 * still locked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/application.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::application::Application;
using qm::database_admission::DatabaseAdmission;
using qm::testing::error_text;
namespace fs = std::filesystem;

namespace {

// True when another owner can take the database exclusively, that is when no
// store holds it open.
bool database_free(const fs::path& path) {
    DatabaseAdmission other(path.string());
    try {
        other.acquire(true);
    } catch (const qm::database_admission::DatabaseAdmissionBusy&) {
        other.close();
        return false;
    }
    // Reached only once the exclusive claim has succeeded. Closing here keeps the probe from
    // holding the database itself, and a close that returns false also counts as not free.
    return other.close();
}

// The outcome of a shared report claimed before `between` runs.
std::pair<int, std::string> report_outcome(Application& app, const std::function<void()>& between) {
    // The claim has to come before `between`, so that the change hits a report already admitted
    // but not yet run. The report body returns an empty payload, so a ReportReadError can't come
    // from its own work. 200 with empty text is this helper's mark for a run without that error.
    auto execution = app.report_executor().claim("report");
    between();
    try {
        execution->run([](qm::report_executor::ReportExecution&) { return qm::report_executor::ReportPayload{}; });
    } catch (const qm::core::ReportReadError& error) {
        return {error.status(), error.what()};
    }
    return {200, ""};
}

}  // namespace

TEST(Application, OpensBothStoresAndSwitchesBetweenThem) {
    qm::testing::TempDir data;
    Application app(data.path().string());
    EXPECT_EQ(app.dataset(), "user");
    // `fs::canonical` throws on a missing path, so this also requires the file to exist on disk
    // already.
    EXPECT_EQ(app.store().path, fs::canonical(data.path() / "hands.sqlite3").string());
    EXPECT_EQ(app.store_of("demo").path, fs::canonical(data.path() / "demo.sqlite3").string());
    EXPECT_NE(app.store_of("user").database_epoch, app.store_of("demo").database_epoch);

    // The generation counts real changes, not calls: user on user stays at 0, demo makes it 1,
    // demo again leaves it at 1, and going back to user makes it 2.
    const struct {
        const char* dataset;
        uint64_t generation;
    } steps[] = {{"user", 0}, {"demo", 1}, {"demo", 1}, {"user", 2}};
    for (const auto& step : steps) {
        app.set_dataset(step.dataset);
        EXPECT_EQ(app.dataset(), step.dataset);
        EXPECT_EQ(app.dataset_generation(), step.generation) << step.dataset;
        // Addresses are compared, so the active store must be the very object `store_of` returns,
        // not an equal copy.
        EXPECT_EQ(&app.store(), &app.store_of(step.dataset));
    }
    EXPECT_EQ(error_text([&] { app.set_dataset("archive"); }), "Choose user or demo dataset");
    EXPECT_EQ(app.dataset_generation(), 2u);
}

TEST(Application, SwitchFailsRunningSharedReportsButSameDatasetDoesNot) {
    qm::testing::TempDir data;
    Application app(data.path().string());
    const auto switched = std::make_pair(
        409, std::string("The active database changed while this report was running. Refresh before continuing."));
    // Must run while user is still the active dataset, otherwise it would be a real switch. Each
    // call claims a report of its own, so the first outcome can't leak into the second.
    EXPECT_NE(report_outcome(app, [&] { app.set_dataset("user"); }), switched);
    EXPECT_EQ(report_outcome(app, [&] { app.set_dataset("demo"); }), switched);
}

TEST(Application, CloseStopsAdmissionAndClosesStoresAndIsRepeatable) {
    qm::testing::TempDir data;
    Application app(data.path().string());
    EXPECT_FALSE(database_free(data.path() / "hands.sqlite3"));
    // Beginning shutdown cancels the claimed report with 503 but leaves the stores open; they
    // close only in `close()` below.
    EXPECT_EQ(report_outcome(app, [&] { app.begin_shutdown(); }),
              std::make_pair(503, std::string("Quillmark is closing. The report was cancelled.")));
    EXPECT_TRUE(app.closing.is_set());
    EXPECT_FALSE(app.store_of("user").closed());

    app.close();
    EXPECT_TRUE(app.store_of("user").closed());
    EXPECT_TRUE(app.store_of("demo").closed());
    EXPECT_TRUE(database_free(data.path() / "hands.sqlite3"));
    EXPECT_TRUE(database_free(data.path() / "demo.sqlite3"));
    EXPECT_NO_THROW(app.close());
    // After closing, the claim itself throws, so no execution is handed out.
    EXPECT_EQ(error_text([&] { app.report_executor().claim("later"); }),
              "Quillmark is closing. The report was cancelled.");
}

TEST(Application, AFailedStartClosesTheStoresItOpened) {
    qm::testing::TempDir data;
    DatabaseAdmission blocker((data.path() / "demo.sqlite3").string());
    // Holding demo exclusively makes the constructor throw. C++ runs no destructor for an object
    // whose constructor threw, so the user store's hold must be released during that unwinding for
    // the next check to pass.
    blocker.acquire(true);
    EXPECT_THROW(Application app(data.path().string()), qm::database_admission::DatabaseAdmissionBusy);
    EXPECT_TRUE(database_free(data.path() / "hands.sqlite3"));
    EXPECT_TRUE(blocker.close());
}

TEST(Application, CancelledStartOpensNothingFurther) {
    qm::testing::TempDir data;
    qm::startup::StartupControl control;
    // Cancelled before construction begins; the missing user file then shows that the start
    // stopped before creating it.
    ASSERT_TRUE(control.request_cancel());
    EXPECT_THROW(Application app(data.path().string(), &control), qm::startup::StartupCancelled);
    EXPECT_FALSE(fs::exists(data.path() / "hands.sqlite3"));
}

TEST(Application, ReportsPreparationUnderEachDataset) {
    qm::testing::TempDir data;
    qm::startup::StartupControl control;
    Application app(data.path().string(), &control);
    const auto status = control.snapshot();
    EXPECT_EQ(status.phase, "finishing");
    // Once construction is over, the last reported phase belongs to neither dataset, so the field
    // is empty.
    EXPECT_FALSE(status.dataset);
    EXPECT_GT(status.progress_sequence, 2);
}

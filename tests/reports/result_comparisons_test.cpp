// Result comparison snapshots over a real profit series: the library's
// compare-and-set version, the immutability ledger with its identity hash
// (12.0 and 12 are one identity), adopt, and the snapshot checks in order.

#include <gtest/gtest.h>

#include <functional>

#include "quill_mark/core/json.hpp"
#include "quill_mark/reports/result_comparisons.hpp"
#include "quill_mark/store/store.hpp"
#include "reports/heads_up_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace comparisons = qm::result_comparisons;

namespace {

// Saves comparison snapshots through the store and validates them directly, checking both what is
// accepted and the exact text of each refusal. The fixture imports four hands and reads one profit
// series; snapshot() wraps that series in a full record, and save() sends a list of records with
// the version the caller last saw. An accepted ordinary save raises the library's version by one
// and a refused one leaves it alone, so the version numbers in a test depend on the calls before
// them.
constexpr const char* IMMUTABLE = "A captured snapshot is immutable. Save the changed report as a new snapshot.";
constexpr const char* OTHER_WINDOW =
    "Saved comparisons changed in another window. Reload the library before retrying; this window is preserved.";

// Every integral real as an integer, as another client may send it back.
json integral_reals(const json& value) {
    if (value.is_structured()) {
        json out = value;
        for (auto& item : out) item = integral_reals(item);
        return out;
    }
    // The cast to int64_t and back must reproduce the value: 12.0 becomes 12, while 2.5 would come
    // back as 2.0 and so stays a real.
    if (value.is_number_float() && value.get<double>() == static_cast<double>(static_cast<int64_t>(value.get<double>()))) {
        return static_cast<int64_t>(value.get<double>());
    }
    return value;
}

// Asks integral_reals itself which leaves it would convert, so both helpers share one definition
// of an integral real.
bool has_integral_real(const json& value) {
    if (value.is_structured()) {
        for (const auto& item : value)
            if (has_integral_real(item)) return true;
        return false;
    }
    return value.is_number_float() && integral_reals(value).is_number_integer();
}

class ResultComparisons : public ::testing::Test {
protected:
    void SetUp() override {
        json hands = json::array();
        for (int i = 0; i < 4; ++i) hands.push_back(qm::testing::heads_up(std::to_string(800 + i), i, true));
        ASSERT_EQ(store.import_text(hands.dump(), "hands.json").to_json()["imported"], 4);
        series = store.results_series(json::object());
        // The validator compares the report's epoch with the snapshot's own, so the series must
        // carry the same value that snapshot() writes under "epoch".
        series["database_epoch"] = store.database_epoch;
    }

    // Equal arguments give equal content, so a second snapshot("a") stands for the same capture
    // sent again, and a different name alone makes it a changed one.
    json snapshot(const std::string& id, const std::string& name = "Week") const {
        return {{"id", id},           {"name", name},
                {"capturedAt", "2024-05-02T10:00:00Z"}, {"dataset", "user"},
                {"epoch", store.database_epoch},        {"result", series}};
    }
    json save(json snapshots, int64_t expected, bool adopt = false) {
        return store.save_result_comparisons(
            {{"schema_version", 1}, {"expected_version", expected}, {"snapshots", std::move(snapshots)}}, "user", adopt);
    }

    qm::testing::TempDir dir;
    // Declared after dir because its path comes from dir; members are destroyed in reverse order,
    // so the store goes before its directory.
    qm::store::Store store{dir.file("hands.sqlite3")};
    json series;
};

}  // namespace

TEST_F(ResultComparisons, VersionsLedgerAndIdentity) {
    // Without such a value the resend below would be identical to the first save and prove nothing
    // about number forms.
    ASSERT_TRUE(has_integral_real(series)) << "the series should carry a real such as a big-blind net";
    const json first = save({snapshot("a")}, 0);
    EXPECT_EQ(first["version"], 1);
    EXPECT_EQ(first["database_epoch"], store.database_epoch);
    // The library is already at version 1, so a caller still expecting 0 is refused even though
    // "b" is a new ID.
    EXPECT_EQ(error_text([&] { save({snapshot("b")}, 0); }), OTHER_WINDOW);

    // The same snapshot with its integral reals sent as integers is the same
    // identity; the library keeps the bytes it first stored.
    const json resent = save({integral_reals(snapshot("a"))}, 1);
    EXPECT_EQ(resent["version"], 2);
    // Compared as canonical text because json equality treats 12 and 12.0 as equal and would miss
    // a change of number form.
    EXPECT_EQ(qm::core::canonical_json(resent["snapshots"][0]), qm::core::canonical_json(snapshot("a")));

    EXPECT_EQ(error_text([&] { save({snapshot("a", "Renamed")}, 2); }), IMMUTABLE);
    EXPECT_EQ(save(json::array(), 2)["version"], 3);
    // The empty save above removed "a" from the library, yet its ID stays bound to its first
    // content: a renamed copy is still refused.
    EXPECT_EQ(error_text([&] { save({snapshot("a", "Renamed")}, 3); }), IMMUTABLE);
    EXPECT_EQ(save({snapshot("a")}, 3)["snapshots"].size(), 1u);  // it may come back unchanged

    json foreign = snapshot("c");
    // Both epochs change together, so the record agrees with itself and only its origin is left to
    // refuse.
    foreign["epoch"] = std::string(32, 'e');
    foreign["result"]["database_epoch"] = foreign["epoch"];
    EXPECT_EQ(error_text([&] { save({foreign}, 4); }),
              "This new comparison belongs to another database capture. Its original bytes were preserved.");

    json seven = json::array();
    // Distinct IDs keep the duplicate check out of it, leaving the count as the reason for
    // refusal.
    for (int i = 0; i < 7; ++i) seven.push_back(snapshot("s" + std::to_string(i)));
    EXPECT_EQ(error_text([&] { save(seven, 4); }), "Keep at most six comparison snapshots");
    EXPECT_EQ(error_text([&] { save({snapshot("d"), snapshot("d")}, 4); }), "Comparison IDs must be distinct");
    // The three refusals since version 4 did not move it, and saves to "user" never touched the
    // version of "demo".
    EXPECT_EQ(store.result_comparisons("user")["version"], 4);
    EXPECT_EQ(store.result_comparisons("demo")["version"], 0);
}

TEST_F(ResultComparisons, AdoptOnlyIntoAnEmptyLibraryAndRepeatsQuietly) {
    EXPECT_EQ(save({snapshot("a")}, 0, true)["version"], 1);
    // An ordinary save expecting 0 would be refused here; adopting the same content again succeeds
    // and leaves the version at 1.
    EXPECT_EQ(save({snapshot("a")}, 0, true)["version"], 1);
    EXPECT_EQ(error_text([&] { save({snapshot("b")}, 0, true); }), OTHER_WINDOW);
}

TEST_F(ResultComparisons, SnapshotChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"missing key", [](json& s) { s.erase("name"); }, "Choose a complete recorded comparison snapshot"},
        {"blank name", [](json& s) { s["name"] = " "; }, "Comparison name requires bounded valid text"},
        {"no offset", [](json& s) { s["capturedAt"] = "2024-05-02T10:00:00"; }, "Capture timestamp must be timezone-qualified"},
        {"date alone", [](json& s) { s["capturedAt"] = "2024-05-02"; }, "Capture timestamp must be timezone-qualified"},
        {"dataset", [](json& s) { s["dataset"] = "other"; }, "Comparison requires an exact capture database"},
        {"series version", [](json& s) { s["result"]["series_version"] = 2; },
         "Comparison requires the supported complete profit report schema"},
        {"epoch", [](json& s) { s["result"]["database_epoch"] = std::string(32, 'f'); },
         "Comparison report does not match its capture context"},
        {"token", [](json& s) { s["result"]["selection_token"] = "x"; },
         "Comparison requires an exact graph selection identity"},
        {"room", [](json& s) { s["result"]["filters"]["room"] = "Elsewhere"; },
         "Comparison account or money scope does not match its graph"},
        {"point limit", [](json& s) { s["result"]["point_limit"] = 1; }, "Comparison has invalid graph bounds"},
        {"no hands",
         [](json& s) {
             // All three counters go to zero together so that they still agree with one another.
             for (const char* key : {"hands", "known_net_hands", "bb_samples"}) s["result"]["summary"][key] = 0;
         },
         "Comparison must contain recorded hands with consistent coverage"},
        {"endpoint", [](json& s) { s["result"]["points"] = json::array({s["result"]["points"][0]}); },
         "Comparison graph endpoint does not match its summary"},
        {"net subtotal",
         [](json& s) { s["result"]["summary"]["net"] = s["result"]["summary"]["net"].get<int64_t>() + 1; },
         "Comparison outcome subtotals do not match its result"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh valid snapshot, so changes do not pile up and the message
        // belongs to that one change.
        json s = snapshot("a");
        c.change(s);
        EXPECT_EQ(error_text([&] { comparisons::validate_snapshot(s); }), c.message) << c.name;
    }
    EXPECT_NO_THROW(comparisons::validate_snapshot(snapshot("a")));
    EXPECT_EQ(comparisons::identity_hash(snapshot("a")), comparisons::identity_hash(integral_reals(snapshot("a"))));
}

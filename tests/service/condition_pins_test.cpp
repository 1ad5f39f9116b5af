// Sizing, holding and depth receipts re-checked on the snapshot road before
// a result is published, wherever in the result they sit.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "service/route_application.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using qm::testing::RouteApp;

namespace {

// "published" with the published keys, or "<status> <message>".
std::string published(RouteApp& app, const ordered_json& data, json* out = nullptr) {
    // The admission binds the report to a store, a dataset and a dataset generation. The hand
    // route is run to obtain a live lease: its own reply is dropped, and `data` is published under
    // that lease in its place.
    const qm::server::SnapshotAdmission admission{&app.store(), app.dataset(), app.dataset_generation()};
    const auto request = app.store().report_reader_request();
    auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission, request);
    try {
        const auto reply = qm::server::publish_snapshot_report(app, qm::server::ApiReply{data}, *execution.lease, admission);
        if (out != nullptr) *out = json(reply.data);
    } catch (const qm::core::ReportReadError& error) {
        // Status and text are joined into one string so that a table row can state the whole
        // answer. An exception of a type not listed here escapes and fails the test.
        return std::to_string(error.status()) + " " + error.what();
    } catch (const qm::table_replays::HudManifestConflict& error) {
        return std::string("409 ") + error.what();
    } catch (const qm::core::ValueError& error) {
        return std::string("400 ") + error.what();
    }
    return "published";
}

// A result whose member `report` holds `value` below `levels` maps and lists.
ordered_json nested(ordered_json value, int levels) {
    // Even steps wrap the value in a map and odd ones in a list, so two levels give [{"inner":
    // value}] and 40 levels give 20 of each. A search that followed maps alone would miss the
    // receipt.
    for (int i = 0; i < levels; ++i) value = i % 2 ? ordered_json::array({value}) : ordered_json{{"inner", value}};
    return {{"report", value}};
}

// The revision is taken as JSON and not as an integer, so the tests can put text, a boolean or a
// floating-point number where the integer belongs.
ordered_json sizing(const json& revision) {
    return {{"analysis_sizing_context",
             {{"schema_version", 1}, {"dimension", nullptr}, {"stakes_revision", revision}, {"selection_hash", "x"}}}};
}

// `key` chooses the name under which the receipt is filed. The fixed source revision "r" passes in
// the published case for both names used there, so the generation decides the answer.
ordered_json holding(const char* key, const json& generation) {
    return {{key, {{"projection_generation", generation}, {"source_revision", "r"}}}};
}

// A receipt can fail in two ways. An exact value that is not the current one is reported as
// changed; a value in the wrong form is reported as inexact. Both are 409 for sizing and for
// cards.
constexpr const char* STAKES_MOVED = "409 Recorded stakes changed while the sizing report was running; refresh its question.";
constexpr const char* STAKES_INEXACT = "409 Sizing publication requires an exact recorded-stakes revision.";
constexpr const char* CARDS_MOVED =
    "409 Before-action card evidence changed while the report was running; refresh its question.";
constexpr const char* CARDS_INEXACT = "409 Holding publication requires an exact card-projection generation.";

TEST(ConditionPins, SizingReceiptsMustAllPinTheCurrentStakesRevision) {
    RouteApp app;
    const int64_t current = qm::recorded_stakes::metadata_revision(*app.store().db);
    json out;
    // Two receipts in separate branches both match, and the reply still carries its sizing
    // context: unlike the note receipt in the next test, it is not stripped.
    ASSERT_EQ(published(app, {{"report", sizing(current)}, {"pages", {sizing(current)}}}, &out), "published");
    EXPECT_EQ(out["report"]["analysis_sizing_context"]["stakes_revision"], current);

    // One stale receipt refuses the whole result, even beside a current one or 200 levels down.
    // The form is strict as well: the current revision as text, a negative number, true, 1.0 and
    // 2^53 (9007199254740992) are answered as inexact and not as moved, and so is a context that
    // is a string instead of a map.
    const struct {
        ordered_json data;
        const char* answer;
    } cases[] = {
        {{{"a", sizing(current)}, {"b", sizing(current + 1)}}, STAKES_MOVED},
        {nested(sizing(current + 1), 40), STAKES_MOVED},
        {nested(sizing(current + 1), 200), STAKES_MOVED},
        {sizing(std::to_string(current)), STAKES_INEXACT},
        {sizing(-1), STAKES_INEXACT},
        {sizing(true), STAKES_INEXACT},
        {sizing(1.0), STAKES_INEXACT},
        {sizing(9007199254740992), STAKES_INEXACT},
        {{{"analysis_sizing_context", "7"}}, STAKES_INEXACT},
    };
    for (const auto& c : cases) EXPECT_EQ(published(app, c.data), c.answer) << c.data.dump().substr(0, 160);
}

TEST(ConditionPins, HoldingReceiptsMustAllPinTheCurrentResearchGeneration) {
    RouteApp app;
    auto& db = *app.store().db;
    ASSERT_TRUE(qm::stat_research_projection::schema_ready(db));
    const std::string current = qm::stat_research_projection::generation(db);
    // The generation is text. "missing" would make `std::stoll` throw below, and "0" is itself
    // refused as inexact, so a positive number is required before a later one is derived from it,
    // for example "8" from "7".
    ASSERT_NE(current, "missing");
    ASSERT_NE(current, "0");
    const std::string later = std::to_string(std::stoll(current) + 1);
    json out;
    ASSERT_EQ(published(app,
                        {{"a", holding("analysis_holding_context", current)},
                         {"b", nested(holding("root_holding_context", current), 50)},
                         {"_note_holding_context",
                          {{"projection_generation", current}, {"source_revision", app.store().read_revision()}}}},
                        &out),
              "published");
    // The note receipt is private; the others are the answer's own.
    EXPECT_FALSE(out.contains("_note_holding_context"));
    EXPECT_TRUE(out["a"].contains("analysis_holding_context"));

    // The generation must be its exact decimal text. With "7" current, "8" has moved, while "07",
    // the number 7, "0" and null are inexact. The note receipt is held to the same form although
    // it is not published.
    const struct {
        ordered_json data;
        const char* answer;
    } cases[] = {
        {{{"a", holding("analysis_holding_context", current)}, {"b", holding("root_holding_context", later)}}, CARDS_MOVED},
        {nested(holding("analysis_holding_context", later), 40), CARDS_MOVED},
        {holding("analysis_holding_context", "0" + current), CARDS_INEXACT},
        {holding("root_holding_context", std::stoll(current)), CARDS_INEXACT},
        {holding("analysis_holding_context", "0"), CARDS_INEXACT},
        {{{"_note_holding_context", {{"projection_generation", nullptr}}}}, CARDS_INEXACT},
    };
    for (const auto& c : cases) EXPECT_EQ(published(app, c.data), c.answer) << c.data.dump().substr(0, 160);
}

TEST(ConditionPins, DepthReceiptsPassTheirFenceAtPublication) {
    RouteApp app;
    auto& db = *app.store().db;
    const json selection = {{"schema_version", 5}, {"stages", json::array()}};
    const json receipt = qm::analysis_depth_conditions::tree_context(db, selection);
    // The receipt was issued against this database, so it starts out valid. It passes through text
    // to get from the sorted `json` type to the ordered one used by the answer.
    const ordered_json answer = nested({{"analysis_depth_context", ordered_json::parse(receipt.dump())},
                                        {"depth_generation", receipt["projection_generation"]}},
                                       30);
    ASSERT_EQ(published(app, answer), "published");
    // Creating an index changes no row, but SQLite raises the schema cookie on a schema change.
    // The same answer that was published a moment ago is therefore refused.
    db.exec("CREATE INDEX moved_cookie ON meta(value)");
    EXPECT_EQ(published(app, answer),
              "409 Event-depth source or projection changed during publication; refresh the exact line");
    // Sizing is checked before depth.
    ordered_json both = answer;
    // The depth receipt is stale by now too, so the message that comes back tells which check ran
    // first.
    both["sizing"] = sizing(-1);
    EXPECT_EQ(published(app, both), STAKES_INEXACT);
}

}  // namespace

// Retained-price answers name the causal wager generation they were read at;
// a stale one anywhere in the answer, however deep, is never published.
TEST(ConditionPins, CausalGenerationsMustAllBeTheCurrentOne) {
    RouteApp app;
    auto& db = *app.store().db;
    ASSERT_TRUE(qm::causal_wager_projection::capability(db));
    const std::string current = qm::causal_wager_projection::generation(db);
    const std::string later = std::to_string(std::stoll(current) + 1);
    const auto causal = [](const json& generation) { return ordered_json{{"causal_wager_generation", generation}}; };
    // An unavailable status has no generation to name, so its null is accepted. The "01" inside it
    // has the leading zero that is refused in the table below, which shows that the contents of
    // such a status are not held to the rule.
    const ordered_json unavailable_status = {{"kind", "prior_wager_status"},
                                             {"available", false},
                                             {"causal_wager_generation", nullptr},
                                             {"inner", causal("01")}};
    constexpr const char* MOVED = "409 Causal wager authority changed while the report was running; refresh its question.";
    constexpr const char* INEXACT = "400 Causal wager publication requires an exact generation";
    // The last row is the counterpart of the unavailable status: with `available` true, the same
    // null is refused.
    const struct {
        ordered_json data;
        const char* answer;
    } cases[] = {
        {{{"a", causal(current)}, {"b", nested(causal(current), 50)}}, "published"},
        {unavailable_status, "published"},
        {nested(causal(later), 40), MOVED},
        {{{"a", causal(current)}, {"b", causal(later)}}, MOVED},
        {causal("0" + current), INEXACT},
        {causal("0"), INEXACT},
        {causal(std::stoll(current)), INEXACT},
        {causal("9007199254740992"), INEXACT},
        {causal(nullptr), INEXACT},
        {{{"kind", "prior_wager_status"}, {"available", true}, {"causal_wager_generation", nullptr}}, INEXACT},
    };
    for (const auto& c : cases) EXPECT_EQ(published(app, c.data), c.answer) << c.data.dump().substr(0, 160);

    // Without retained-price storage no generation can be current.
    db.exec("UPDATE meta SET value='44' WHERE key='schema_version'");
    // This is the very generation that was published above, and just the stored schema version
    // differs. The answer is "moved" and not "inexact", because the form is still right.
    EXPECT_EQ(published(app, causal(current)), MOVED);
    // The real version is put back so that the app closes over the schema it was opened with.
    db.exec("UPDATE meta SET value='" + std::to_string(qm::migrations::SCHEMA_VERSION) + "' WHERE key='schema_version'");
}

// The depth generation, its admission and the publication fence over a
// store whose research and pair-depth projections are installed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using qm::store::Store;
using namespace qm::testing;
namespace depth_fence = qm::analysis_depth_conditions;

namespace {

// Takes the depth evidence fence from a generation read out of meta, through admission of a
// request view, to a receipt and the check that lets an answer holding that receipt be published.
// The fixture sets the research part to 7 and the pair part to 5, so 12 is the current generation
// until a test rewrites meta. Tests admit a view or build a receipt first, then change the store
// or the receipt, and then publish. This selection has depth conditions in stage 0 and none in
// stage 1, which lets the tests refuse an inspection of an existing stage.
const json FIVE = {{"schema_version", 5},
                   {"stages", json::array({{{"path", json::array()}, {"depth_conditions", json::array({{{"x", 1}}})}},
                                           {{"path", json::array()}, {"depth_conditions", json::array()}}})}};

class AnalysisDepth : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
        set_generations("7", "5");
    }

    void set_generations(const std::string& research, const std::string& pair) {
        store->db->exec("INSERT OR REPLACE INTO meta(key,value) VALUES('stat_research_generation','" + research +
                        "'),('pair_depth_generation','" + pair + "')");
    }

    // Objects are dropped in reverse of their listed order. SQLite removes a table's indexes and
    // triggers together with the table, so dropping a table before the ones listed after it would
    // make their own DROP fail.
    void uninstall_pair() {
        const auto objects = qm::pair_depth_projection::expected_objects();
        for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
            store->db->exec("DROP " + std::string(it->type == "table" ? "TABLE " : it->type == "index" ? "INDEX " : "TRIGGER ") +
                            it->name);
        }
        // With the meta keys gone as well, the pair part reads as "0" and its readiness as false,
        // instead of leaving a recorded generation for objects that no longer exist.
        store->db->exec("DELETE FROM meta WHERE key IN ('pair_depth_format','pair_depth_generation')");
    }

    // prepare_request writes its results into the view it is given, so the view is returned for
    // inspection. A refusal leaves here as an exception.
    json admitted(const json& params, const json& selection = FIVE) {
        json view = {{"params", params}, {"analysis_selection", selection}};
        depth_fence::prepare_request(*store->db, view);
        return view;
    }

    // A packet carrying one receipt beside its generation, `levels` deep in lists.
    ordered_json packet(const json& receipt, int levels = 0) {
        // The text round trip turns a sorted json into an ordered_json. The generation beside the
        // receipt is copied from the receipt itself, so the two agree unless a test edits one
        // later. The receipt must have projection_generation, because operator[] on a const json
        // needs an existing key.
        ordered_json inner = {{"analysis_depth_context", ordered_json::parse(receipt.dump())},
                              {"depth_generation", receipt["projection_generation"]}};
        for (int i = 0; i < levels; ++i) inner = ordered_json::array({inner});
        return {{"report", inner}};
    }

    // The prefix records which exception type was thrown: 409 for evidence that has moved on, 400
    // for anything else. Handlers are tried in order, so the conflict type is named before the
    // general one.
    std::string publish(const ordered_json& answer) {
        try {
            depth_fence::assert_publication(*store->db, answer);
        } catch (const qm::table_replays::HudManifestConflict& conflict) {
            return std::string("409 ") + conflict.what();
        } catch (const std::exception& error) {
            return std::string("400 ") + error.what();
        }
        return "published";
    }

    // Members are destroyed in reverse order, so the store goes before the directory that holds
    // its database file.
    TempDir dir;
    std::unique_ptr<Store> store;
};

TEST_F(AnalysisDepth, GenerationSumsResearchAndPairParts) {
    EXPECT_EQ(depth_fence::generation_components(*store->db), json({{"research", "7"}, {"pair", "5"}}));
    EXPECT_EQ(depth_fence::generation(*store->db), "12");
    uninstall_pair();
    // Only the pair part falls to zero; the sum goes from 7 + 5 = 12 to 7 + 0 = 7.
    EXPECT_EQ(depth_fence::generation_components(*store->db), json({{"research", "7"}, {"pair", "0"}}));
    EXPECT_EQ(depth_fence::generation(*store->db), "7");
    EXPECT_EQ(depth_fence::readiness(*store->db)["pair"], false);

    // Each part must be a string in plain decimal form, without sign, leading zero or non-ASCII
    // digit, and exactly the two keys must be present. A zero pair part is allowed but a zero
    // research part is not, even beside a pair of 5. The large case fails on its sum,
    // 9007199254740992, although each part is well formed.
    const json refused[] = {
        {{"research", "007"}, {"pair", "0"}},  {{"research", "-1"}, {"pair", "0"}},
        {{"research", "0"}, {"pair", "5"}},    {{"research", "missing"}, {"pair", "0"}},
        {{"research", "7"}, {"pair", "05"}},   {{"research", "7"}, {"pair", "٣"}},
        {{"research", 7}, {"pair", "0"}},      {{"research", "7"}},
        {{"research", "9007199254740991"}, {"pair", "1"}},
        {{"research", "7"}, {"pair", "0"}, {"extra", "0"}},
    };
    for (const json& parts : refused) {
        EXPECT_EQ(error_text([&] { depth_fence::sum_generation(parts); }), "The recorded event-depth generation is unavailable")
            << parts.dump();
    }
    // The highest sum accepted: 9007199254740990 + 1 is 2^53 - 1, one below the refused sum above.
    EXPECT_EQ(depth_fence::sum_generation({{"research", "9007199254740990"}, {"pair", "1"}}), "9007199254740991");
}

TEST_F(AnalysisDepth, AdmissionPinsTheCurrentGeneration) {
    const json view = admitted({{"expected_depth_generation", "12"}});
    EXPECT_EQ(view["_depth_active"], true);
    EXPECT_EQ(view["_depth_generation"], "12");
    EXPECT_EQ(view["_depth_generations"], json({{"research", "7"}, {"pair", "5"}}));
    EXPECT_EQ(view["_depth_ready"], json({{"pair", true}, {"aggregate", true}}));
    // The cookie depends on how many schema changes built the store, so only its lower bound is
    // tested.
    EXPECT_GE(view["_depth_schema_cookie"].get<int64_t>(), 1);
    EXPECT_EQ(admitted(json::object())["_depth_generation"], "12");  // a first run pins nothing

    // These pins fail on form before they are compared with the store: a number instead of a
    // string, an empty string, a zero, a sign or leading zeros.
    for (const json& pin : {json("007"), json("0"), json("-1"), json(12), json("")}) {
        EXPECT_EQ(error_text([&] { admitted({{"expected_depth_generation", pin}}); }),
                  "Choose the exact recorded event-depth generation")
            << pin.dump();
    }
    // "11" is well formed but differs from the current 12, so it must raise the conflict type. The
    // explicit catch proves the type as well as the text; another exception would escape and fail
    // the test.
    bool conflict = false;
    try {
        admitted({{"expected_depth_generation", "11"}});
    } catch (const qm::table_replays::HudManifestConflict& error) {
        conflict = std::string(error.what()) == "Event-depth evidence changed; refresh this exact line";
    }
    EXPECT_TRUE(conflict);

    // Without a schema-5 selection a pin or an inspection is refused.
    json four = FIVE;
    four["schema_version"] = 4;
    for (const json& params : {json({{"expected_depth_generation", "12"}}),
                               json({{"depth_condition_inspection", {{"stage_index", 0}, {"state", "nonmatch"}}}})}) {
        EXPECT_EQ(error_text([&] { admitted(params, four); }),
                  "Depth evidence requires an explicit version-five event selection");
    }
    // A version 4 selection with neither pin nor inspection is no error: the view passes through
    // without being marked active.
    EXPECT_FALSE(admitted(json::object(), four).contains("_depth_active"));

    // One inspection at a time; each names a stage with depth conditions.
    EXPECT_EQ(error_text([&] {
                  admitted({{"depth_condition_inspection", {{"stage_index", 0}, {"state", "nonmatch"}}},
                            {"size_range_inspection", {{"stage_index", 0}, {"state", "nonmatch"}}}});
              }),
              "Inspect one exact condition partition at a time");
    // An inspection may also arrive as JSON text, and the view then holds the parsed object.
    EXPECT_EQ(admitted({{"depth_condition_inspection", R"({"stage_index":0,"state":"unavailable"})"}})
                  ["depth_condition_inspection"],
              json({{"stage_index", 0}, {"state", "unavailable"}}));
    // In order: a stage past the two that exist, a state that is not a rejection, a stage without
    // depth conditions, a boolean index, a repeated key and cut-off text. The repeated key matters
    // because a plain nlohmann parse would keep the last value and yield a valid-looking
    // inspection.
    for (const json& bad : {json({{"stage_index", 2}, {"state", "nonmatch"}}), json({{"stage_index", 0}, {"state", "match"}}),
                            json({{"stage_index", 1}, {"state", "nonmatch"}}), json({{"stage_index", true}, {"state", "nonmatch"}}),
                            json(R"({"stage_index":0,"stage_index":0,"state":"nonmatch"})"), json("{")}) {
        EXPECT_EQ(error_text([&] { admitted({{"depth_condition_inspection", bad}}); }),
                  "Choose one exact depth rejection partition")
            << bad.dump();
    }
}

TEST_F(AnalysisDepth, ReceiptsArePublishedOnlyWhileCurrent) {
    const json receipt = depth_fence::context(admitted(json::object()));
    EXPECT_EQ(receipt.size(), 8u);
    EXPECT_EQ(receipt["pair_contract"], qm::pair_depth_projection::pin());
    EXPECT_EQ(receipt["contract"], qm::event_depth_conditions::contract_pin());
    // The receipt taken from an admitted view and the one built straight from the store and
    // selection must be identical, since either may end up in an answer.
    EXPECT_EQ(receipt, depth_fence::tree_context(*store->db, FIVE));
    EXPECT_EQ(publish(packet(receipt)), "published");
    EXPECT_EQ(publish(packet(receipt, 40)), "published");
    EXPECT_EQ(publish({{"rows", 1}}), "published");

    // A schema change alone moves the cookie.
    store->db->exec("CREATE INDEX moved_cookie ON meta(value)");
    // The generation is still 12 here, so the refusal that follows can come only from the schema
    // cookie.
    EXPECT_EQ(depth_fence::generation(*store->db), receipt["projection_generation"]);
    EXPECT_EQ(publish(packet(receipt)),
              "409 Event-depth source or projection changed during publication; refresh the exact line");
    const json fresh = depth_fence::tree_context(*store->db, FIVE);
    // Two receipts, one nested in a list of another member: both are checked.
    ordered_json two = packet(fresh);
    two["pages"] = ordered_json::array({packet(fresh)});
    EXPECT_EQ(publish(two), "published");
    // The outer receipt is current and the nested one is stale; a single stale receipt is enough
    // to refuse the whole answer.
    two["pages"] = ordered_json::array({packet(receipt)});
    EXPECT_EQ(publish(two), "409 Event-depth source or projection changed during publication; refresh the exact line");
    // Now the generation moves, from 12 to 8 + 5 = 13, while the cookie stays put because writing
    // rows is not a schema change.
    set_generations("8", "5");
    EXPECT_EQ(publish(packet(fresh)),
              "409 Event-depth source or projection changed during publication; refresh the exact line");
}

TEST_F(AnalysisDepth, MalformedReceiptsAreRefusedBeforeAnyComparison) {
    const json good = depth_fence::tree_context(*store->db, FIVE);
    // A null value means "erase this key", so this helper cannot set a member to null. Each call
    // works on its own copy of the good receipt.
    const auto changed = [&](const char* key, const json& value) {
        json r = good;
        if (value.is_null()) r.erase(key);
        else r[key] = value;
        return r;
    };
    json float_version = good;
    // nlohmann::json treats the integer 1 and the float 1.0 as equal, so this case needs a check
    // of the type as well as the value.
    float_version["pair_contract"]["version"] = 1.0;
    // All answers here are 400, never 409: the receipt is judged by itself before it is held
    // against the store. With a pair part of "4" the parts add up to 11 while the receipt still
    // claims 12, and "007" already fails while the parts are being summed.
    const struct {
        json receipt;
        const char* answer;
    } cases[] = {
        {changed("extra", 1), "400 Depth publication requires the exact immutable event context"},
        {changed("schema_cookie", nullptr), "400 Depth publication requires the exact immutable event context"},
        {changed("schema_version", true), "400 Depth publication requires the exact immutable event context"},
        {changed("schema_cookie", 0), "400 Depth publication requires the exact immutable event context"},
        {changed("selection_hash", std::string(64, 'A')), "400 Depth publication requires the exact immutable event context"},
        {changed("readiness", {{"pair", 1}, {"aggregate", true}}),
         "400 Depth publication requires the exact immutable event context"},
        {float_version, "400 Depth publication requires the exact immutable event context"},
        {changed("projection_generations", {{"research", "7"}, {"pair", "4"}}),
         "400 Depth publication lost its exact generation components"},
        {changed("projection_generations", {{"research", "007"}, {"pair", "5"}}),
         "400 The recorded event-depth generation is unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(publish(packet(c.receipt)), c.answer) << c.receipt.dump();

    // The generation beside a receipt must be its own.
    ordered_json lost = packet(good);
    lost["report"]["depth_generation"] = "13";
    EXPECT_EQ(publish(lost), "400 Depth publication lost its exact generation context");
    // A root receipt has its own pair of member names, and leaving out the generation beside it is
    // refused just like a wrong one.
    ordered_json root = {{"root_depth_context", ordered_json::parse(good.dump())}};
    EXPECT_EQ(publish(root), "400 Root depth publication lost its exact generation context");
    root["root_depth_generation"] = "12";
    EXPECT_EQ(publish(root), "published");

    // 64 levels are walked; a value below them is refused.
    ordered_json deep = 1;
    // There is no receipt in this value, so depth alone decides: the number sits under 64 lists
    // here and under 65 once the next check wraps it again.
    for (int i = 0; i < 64; ++i) deep = ordered_json::array({deep});
    EXPECT_EQ(publish(deep), "published");
    EXPECT_EQ(publish(ordered_json::array({deep})), "400 Depth publication nesting exceeds its bounded contract");
}

}  // namespace

// Batch evaluation answers, for every definition, what evaluating it alone
// answers; the batching bounds and SQLite's limits only change how many
// statements run.

#include "quill_mark/statistics/statistic_batches.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/store/store.hpp"
#include "statistics/situation_database.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"
#include "support/shared_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::error_text;
namespace batches = statistic_batches;

using testing::StatementTrace;

// Statements that batch definitions together.
std::size_t batched(const StatementTrace& trace) { return trace.count("batch_0_evaluated"); }

// The index fixes variant, month and day; the generator supplies the rest. Index 30 gives badugi
// (30 % 3 is 0), month 3 + 2 = 05 and day 1 + 2 = 03. Days stop at 28, so the date exists in
// whatever month it lands. The generator is drawn from in a set order, so adding or moving a draw
// changes all the hands that follow.
json generated(std::mt19937& random, int index) {
    json hand = testing::random_hand(random, "g" + std::to_string(index));
    // Twelve possible names, Z0 to Z11, let a player come back in several hands.
    hand = testing::renamed(hand, "Cy", "Z" + std::to_string(random() % 12));
    hand["variant"] = index % 3 == 0 ? "badugi" : "deuce_triple";
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-%02d-%02dT%02d:00:00Z", 3 + index % 4, 1 + index % 28,
                  static_cast<int>(random() % 24));
    hand["timestamp"] = stamp;
    return hand;
}

// The shared histories (when present) and generated hands in a real store.
struct BatchDatabase {
    // Members are built in this order and destroyed in reverse: the store needs the directory, db
    // refers into the store, and engine uses db. Reordering them would leave a reference to
    // something not yet built.
    testing::TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    core::Connection& db = *store.db;
    analytics::Analytics engine{db, false};

    // Fixture histories are imported whenever their folder exists, even for zero hands, so a test
    // that asks for 0 must not assume an empty store.
    explicit BatchDatabase(int hands) {
        const std::filesystem::path folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
        if (std::filesystem::exists(folder)) {
            for (const auto& file : std::filesystem::directory_iterator(folder)) {
                if (file.path().extension() != ".txt") continue;
                const auto name = file.path().filename().string();
                if (const auto text = testing::read_shared_fixture("pokerstars-draw/" + name)) store.import_text(*text, name);
            }
        }
        // The fixed seed repeats the same generator sequence on each run.
        std::mt19937 random(32);
        for (int i = 0; i < hands; ++i) testing::write_stored_hand(db, generated(random, i));
        if (hands == 0) return;
        // Two more draw hands and one of the other family.
        for (const json& hand : {testing::replayable_hand("r1"), testing::replayable_hand("r2"), testing::hybrid_hand()})
            testing::write_stored_hand(db, hand);
    }

    // Takes the definitions as a vector and hands them over as a JSON array, so an empty vector
    // arrives as an empty array.
    json full_many(const std::vector<json>& definitions, const json& filters, int64_t limit = 500) {
        batches::FullManyOptions options;
        options.sample_limit = limit;
        return batches::evaluate_full_many(engine, json(definitions), filters, options);
    }

    // The version is pinned from the definition itself, so this path and the batch answer for the
    // same revision.
    json alone(const json& definition, const json& filters, int64_t limit = 500) {
        statistic_evaluation::EvaluationOptions options;
        options.version = definition["version"];
        options.sample_limit = limit;
        return statistic_evaluation::evaluate(engine, definition["id"], filters, options);
    }

    // Works out the batch's observed_hands independently, as the opportunities of the two counting
    // statistics added together. The filters must be a JSON object, because value() throws on
    // null.
    int64_t observed(const json& filters) {
        int64_t sum = 0;
        const std::string family = filters.value("family", std::string());
        for (const char* id : {"observed_hands", "hybrid_observed_hands"}) {
            const bool hybrid = std::string(id) == "hybrid_observed_hands";
            // With family draw_community the plain count is skipped, with draw the hybrid one, and
            // without a family both are added.
            if (!family.empty() && (family == "draw_community") != hybrid) continue;
            sum += alone(engine.definition(id), filters)["opportunities"].get<int64_t>();
        }
        return sum;
    }

    // The batch answers as each definition alone, and the totals agree.
    void expect_as_alone(const std::vector<json>& definitions, const json& filters, int64_t limit = 500) {
        // The size is asserted before the loop because the loop indexes batch["statistics"] by the
        // position of the definition. A failed ASSERT returns from this helper alone; the calling
        // test goes on.
        const json batch = full_many(definitions, filters, limit);
        ASSERT_EQ(batch["statistics"].size(), definitions.size());
        json ids = json::array();
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            SCOPED_TRACE(definitions[i]["id"].dump());
            // Compares the complete record, so the batch must return its statistics in the order
            // of the request and keep to the same sample limit.
            EXPECT_EQ(batch["statistics"][i], alone(definitions[i], filters, limit));
            ids.push_back(definitions[i]["id"]);
        }
        EXPECT_EQ(batch["observed_hands"], observed(filters));
        // No versions are pinned here, so the definitions passed in must be the revisions that
        // evaluate_many picks for their bare ids.
        const json totals = batches::evaluate_many(engine, ids, filters);
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            const json& single = batch["statistics"][i];
            const json& record = totals[definitions[i]["id"].get<std::string>()];
            EXPECT_EQ(record["hits"], single["hits"]) << definitions[i]["id"];
            EXPECT_EQ(record["opportunities"], single["opportunities"]) << definitions[i]["id"];
            EXPECT_EQ(record["value"], single["value"]) << definitions[i]["id"];
            // Compares whether coverage is present, not what it holds.
            EXPECT_EQ(record.contains("coverage"), single.contains("coverage")) << definitions[i]["id"];
        }
    }

    // Keeps the catalogue order, which callers rely on when they take the first 16 or 17. An empty
    // family keeps all definitions; otherwise a definition stays if the family is among those it
    // supports.
    std::vector<json> builtins(const std::string& family = {}) {
        std::vector<json> out;
        for (const auto& id : analytics::builtin_catalogue().order) {
            json definition = engine.definition(id);
            if (family.empty() || std::ranges::count(statistic_predicates::definition_families(definition), family) > 0) {
                out.push_back(std::move(definition));
            }
        }
        return out;
    }

    // sqlite3_limit acts on this connection alone and stays in force until changed, so call it
    // after the cases that need the normal limits.
    void lower_limits(int parameters, int compound_terms) {
        sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, parameters);
        sqlite3_limit(db.handle(), SQLITE_LIMIT_COMPOUND_SELECT, compound_terms);
    }
};

// True when either predicate reads a registered contextual field. Both keys must be present, since
// operator[] on a const JSON object does not add a missing one.
bool contextual(const json& definition) {
    const auto& fields = statistic_catalogue::registries().contextual_stat_fields;
    for (const char* key : {"opportunity", "hit"}) {
        for (const auto& field : statistic_predicates::predicate_fields(definition[key]))
            if (fields.contains(field)) return true;
    }
    return false;
}

// The empty object filters nothing. The date range runs from 10 April to 20 May, inside the March
// to June stamps of the generated hands, so it cuts at both ends.
const std::vector<json> FILTER_SETS = {
    json::object(),
    {{"player", "Ann"}},
    {{"variant", "badugi"}},
    {{"family", "draw"}},
    {{"date_from", "2024-04-10T00:00:00Z"}, {"date_to", "2024-05-20T00:00:00Z"}},
    {{"min_hands", 20}},
};

TEST(StatisticBatches, RandomSubsetsAnswerAsEachDefinitionAlone) {
    BatchDatabase base(300);
    std::mt19937 random(5);
    // One trace covers all cases of a run, including the lone evaluations made for comparison, and
    // expect sees it once at the end. The parameter smallest sets the least size that is drawn.
    const auto run_cases = [&](int cases, std::size_t smallest, const std::function<void(const StatementTrace&)>& expect) {
        StatementTrace trace(base.db);
        for (int c = 0; c < cases; ++c) {
            // The filters are picked before the pool, because a family filter makes the batch
            // refuse a definition of the other family.
            const json& filters = FILTER_SETS[random() % FILTER_SETS.size()];
            auto pool = base.builtins(filters.value("family", std::string()));
            std::shuffle(pool.begin(), pool.end(), random);
            // Mostly batchable sizes, sometimes the whole 64.
            const std::size_t size = c % 4 == 3 ? std::min<std::size_t>(64, pool.size()) : smallest + random() % (17 - smallest);
            // With smallest 1 the draw gives 1 to 16 definitions, with 3 it gives 3 to 16. Cases
            // 3, 7 and 11 ask for up to 64. The second min keeps resize from padding a small pool
            // with null definitions.
            pool.resize(std::min(size, pool.size()));
            SCOPED_TRACE(filters.dump() + " with " + std::to_string(pool.size()) + " definitions");
            // Odd cases use a sample limit of 3 and even ones 500, so truncated samples are
            // compared as well.
            base.expect_as_alone(pool, filters, c % 2 ? 3 : 500);
        }
        expect(trace);
    };
    // Without this check the comparison would also pass if the batch evaluated each definition
    // alone.
    run_cases(12, 1, [](const StatementTrace& trace) { EXPECT_GT(batched(trace), 0u); });
    // Limits so low that no shared statement of three or more statistics
    // fits: those fall back to each statistic alone, which still runs.
    base.lower_limits(250, 12);
    // Outputs are numbered from zero, so "o2" marks a statement with a third statistic. Starting
    // at 3 makes the requests large enough to need the fallback; a shared statement for two
    // statistics is still allowed.
    run_cases(6, 3, [](const StatementTrace& trace) {
        EXPECT_EQ(std::ranges::count_if(trace.sql,
                                        [](const std::string& sql) {
                                            return sql.find("batch_0_evaluated") != std::string::npos &&
                                                   sql.find("AS \"o2\"") != std::string::npos;
                                        }),
                  0);
    });
}

// A custom participant statistic counting VPIP under extra groups.
json grouped(analytics::Analytics& engine, const std::string& id, const json& group_by, const char* source = "participant") {
    // The two sources need different fields: a decision has phase and kind, here bets in phase 1,
    // while a participant has the vpip pair.
    json body = {{"id", id}, {"name", id}, {"source", source}, {"group_by", group_by}};
    if (std::string(source) == "decision") {
        body["opportunity"] = {{"field", "phase"}, {"op", "eq"}, {"value", 1}};
        body["hit"] = {{"field", "kind"}, {"op", "eq"}, {"value", "bet"}};
    } else {
        body["opportunity"] = {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}};
        body["hit"] = {{"field", "vpip"}, {"op", "eq"}, {"value", 1}};
    }
    // Callers must use the returned definition rather than the body, because the batch requires an
    // exact id and version and compares the content with what was saved.
    return engine.save_definition(body);
}

TEST(StatisticBatches, BoundsClustersAndFamilies) {
    BatchDatabase base(60);
    const auto draw = base.builtins("draw");
    std::vector<json> ordinary;
    for (const json& definition : draw)
        if (!contextual(definition)) ordinary.push_back(definition);
    // The seventeen-definition case below reads up to begin() + 17, so fewer would run past the
    // end.
    ASSERT_GE(ordinary.size(), 17u);

    // The shared statements each request costs: past the bounds the request
    // is split, cluster by cluster.
    struct Case {
        std::string name;
        std::vector<json> definitions;
        std::size_t statements;
    };
    // The sets are all subsets of position, betting and table_name, 2 * 2 * 2 = 8, the empty one
    // included.
    std::vector<json> shapes;
    const std::vector<json> group_sets = {json::array(),          {"position"},         {"betting"},
                                          {"table_name"},         {"position", "betting"}, {"position", "table_name"},
                                          {"betting", "table_name"}, {"position", "betting", "table_name"}};
    for (std::size_t i = 0; i < group_sets.size(); ++i) {
        shapes.push_back(grouped(base.engine, "shape_" + std::to_string(i), group_sets[i]));
    }
    // Copied before the decision statistic is added, so this stays at eight while shapes grows to
    // nine. The ninth has the same empty group_by as shape_0 but another source, which is enough
    // to count as a further shape.
    std::vector<json> eight = shapes;
    shapes.push_back(grouped(base.engine, "shape_decision", json::array(), "decision"));
    std::vector<Case> cases = {
        {"sixteen compatible", std::vector<json>(ordinary.begin(), ordinary.begin() + 16), 1},
        {"seventeen compatible", std::vector<json>(ordinary.begin(), ordinary.begin() + 17), 2},
        {"eight group shapes", eight, 1},
        {"nine group shapes", shapes, 2},
    };
    // Every contextual field the catalogue registers sends its statistic
    // alone; the other statistic still takes a shared statement.
    for (const auto& field : statistic_catalogue::registries().contextual_stat_fields) {
        // Picks the first draw definition whose opportunity or hit reads the field.
        const auto found = std::find_if(draw.begin(), draw.end(), [&](const json& definition) {
            for (const char* key : {"opportunity", "hit"}) {
                const auto fields = statistic_predicates::predicate_fields(definition[key]);
                if (std::ranges::count(fields, field) > 0) return true;
            }
            return false;
        });
        if (found == draw.end()) continue;  // a draw_community field
        // The expected 1 is the statement for ordinary[0], which is shared in form even with a
        // single statistic in it.
        cases.push_back({"contextual " + field, {ordinary[0], *found}, 1});
    }
    // Four cases are fixed, so a fifth proves that the loop added at least one contextual field.
    ASSERT_GT(cases.size(), 4u) << "the catalogue registers no contextual draw field";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatementTrace trace(base.db);
        const json batch = base.full_many(c.definitions, json::object());
        // Counted before expect_as_alone, which runs the batch again under the same trace and
        // would raise the number.
        EXPECT_EQ(batched(trace), c.statements);
        base.expect_as_alone(c.definitions, json::object());
    }

    // A family filter refuses a definition of the other family by its id
    // before any statement runs.
    const auto hybrid = base.builtins("draw_community");
    ASSERT_FALSE(hybrid.empty());
    StatementTrace trace(base.db);
    // The first definition fits the filter, so the refusal comes from the second. Its lookup runs
    // inside the traced call too, so the zero below covers that as well.
    EXPECT_EQ(error_text([&] { base.full_many({hybrid[0], base.engine.definition("vpip")}, {{"family", "draw_community"}}); }),
              "Statistic vpip is incompatible with game family draw_community");
    EXPECT_EQ(trace.count(), 0u);
}

TEST(StatisticBatches, Refusals) {
    BatchDatabase base(0);
    const json vpip = base.engine.definition("vpip");
    // Same id and version as the saved vpip but another name, so the content comparison is what
    // must catch it.
    json stale = vpip;
    stale["name"] = "Changed";
    json unpinned = vpip;
    unpinned.erase("version");
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    // The count-and-value constructor makes an array of 65 copies. Repeated ids are otherwise
    // merged, so this refusal shows that the length is checked before merging.
    const json many(65, "vpip");
    // In the changed-body case the first definition is valid, so a check of the first entry alone
    // would miss the second. The boolean case matters because true could pass for 1, and
    // 9007199254740992 is 2^53, one more than the largest safe integer.
    const std::vector<Case> cases = {
        {"no definitions", [&] { base.full_many({}, nullptr); }, "Choose 1 to 64 resolved statistic definitions"},
        {"65 definitions", [&] { base.full_many(std::vector<json>(65, vpip), nullptr); },
         "Choose 1 to 64 resolved statistic definitions"},
        {"not an object", [&] { batches::evaluate_full_many(base.engine, json::array({"vpip"}), nullptr); },
         "Choose 1 to 64 resolved statistic definitions"},
        {"no version", [&] { base.full_many({unpinned}, nullptr); }, "Statistic definitions require an exact id and version"},
        {"changed body", [&] { base.full_many({vpip, stale}, nullptr); },
         "Statistic definition differs from its exact saved version"},
        {"sample limit", [&] { base.full_many({vpip}, nullptr, 501); }, "sample_limit must be an integer between 1 and 500"},
        {"no ids", [&] { batches::evaluate_many(base.engine, json::array(), nullptr); }, "Choose 1 to 64 statistic ids"},
        {"65 ids", [&] { batches::evaluate_many(base.engine, many, nullptr); }, "Choose 1 to 64 statistic ids"},
        {"id not text", [&] { batches::evaluate_many(base.engine, {1}, nullptr); }, "Choose 1 to 64 statistic ids"},
        {"version of another id",
         [&] { batches::evaluate_many(base.engine, {"vpip"}, nullptr, {.versions = {{"pfr", 1}}}); },
         "Statistic versions must map selected ids to positive safe integers"},
        {"boolean version",
         [&] { batches::evaluate_many(base.engine, {"vpip"}, nullptr, {.versions = {{"vpip", true}}}); },
         "Statistic versions must map selected ids to positive safe integers"},
        {"unsafe version",
         [&] { batches::evaluate_many(base.engine, {"vpip"}, nullptr, {.versions = {{"vpip", 9007199254740992}}}); },
         "Statistic versions must map selected ids to positive safe integers"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(c.call), c.message) << c.name;
}

TEST(StatisticBatches, TotalsEvaluateRepeatedIdsOnceInOneStatementPerSource) {
    BatchDatabase base(40);
    StatementTrace trace(base.db);
    // Four ids with vpip twice give three records, because the answer is keyed by id.
    const json totals = batches::evaluate_many(base.engine, {"vpip", "pfr", "vpip", "aggression_frequency_draw_1"},
                                               json::object());
    EXPECT_EQ(totals.size(), 3u);
    // Taken before the loop, whose lone evaluations run under the same trace.
    EXPECT_EQ(trace.count("evaluated AS"), 2u);  // participant, decision
    for (const char* id : {"vpip", "pfr", "aggression_frequency_draw_1"}) {
        const json alone = base.alone(base.engine.definition(id), json::object());
        EXPECT_EQ(totals[id]["hits"], alone["hits"]) << id;
        EXPECT_EQ(totals[id]["opportunities"], alone["opportunities"]) << id;
        EXPECT_EQ(totals[id]["definition"], alone["definition"]) << id;
        // Guards against an agreement of zeros, which would prove nothing.
        EXPECT_GT(totals[id]["opportunities"].get<int64_t>(), 0) << id;
    }
}

TEST(StatisticBatches, CheckRaisingOnItsFifthCallStopsTheBatch) {
    BatchDatabase base(20);
    int calls = 0;
    batches::FullManyOptions options;
    // The batch calls this while it works. It has to do so at least five times for these three
    // definitions, or nothing would be thrown.
    options.check = [&] {
        if (++calls == 5) throw std::runtime_error("stopped at five");
    };
    json answer;
    const json definitions = {base.engine.definition("vpip"), base.engine.definition("pfr"),
                              base.engine.definition("showdown")};
    EXPECT_EQ(error_text([&] { answer = batches::evaluate_full_many(base.engine, definitions, nullptr, options); }),
              "stopped at five");
    // Exactly five means that the exception was not swallowed and followed by further checks.
    EXPECT_EQ(calls, 5);
    // The throw comes before the assignment, so no partial answer reaches the caller.
    EXPECT_TRUE(answer.is_null());
}

TEST(StatisticBatches, ExpressionBatchEvaluatesASharedLeafOnce) {
    BatchDatabase base(30);
    // Builds one operand of an expression. The reference and the coverage requirement are copied
    // from the engine's metadata for version 1, so they agree with the pinned statistic.
    const auto pin = [&](const char* id) {
        const json metadata = statistic_expressions::metadata(base.engine, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", "rate"},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    // Saves vpip minus the statistic named by right. Both expressions therefore have the same left
    // leaf.
    const auto expression = [&](const char* name, const char* right) {
        return base.engine.save_definition(
            {{"kind", "expression"},
             {"name", name},
             {"expression",
              {{"schema_version", 1}, {"operation", "rate_difference"}, {"left", pin("vpip")}, {"right", pin(right)}}}});
    };
    const json first = expression("VPIP less PFR", "pfr");
    const json second = expression("VPIP less showdown", "showdown");
    StatementTrace trace(base.db);
    // The request uses vpip three times and pfr and showdown once each: five uses, three distinct
    // leaves.
    const json batch = base.full_many({first, second, base.engine.definition("vpip")}, json::object());
    // One batch statement over the three distinct leaves: vpip once.
    EXPECT_EQ(batched(trace), 1u);
    // Outputs o0 to o2 hold the three leaves; an "o3" would mean that vpip was evaluated again.
    EXPECT_EQ(trace.count("\"o2\""), 1u);
    EXPECT_EQ(trace.count("\"o3\""), 0u);
    ASSERT_EQ(batch["statistics"].size(), 3u);
    EXPECT_EQ(batch["statistics"][0], base.alone(first, json::object()));
    EXPECT_EQ(batch["statistics"][1], base.alone(second, json::object()));
    EXPECT_EQ(batch["statistics"][2], base.alone(base.engine.definition("vpip"), json::object()));
    EXPECT_EQ(batch["observed_hands"], base.observed(json::object()));

    // Keeps the id and version but not the saved content. Expressions report this with their own
    // message, unlike ordinary statistics.
    json changed = first;
    changed["name"] = "Renamed";
    EXPECT_EQ(error_text([&] { base.full_many({changed}, nullptr); }), "Statistic differs from its immutable definition");
    EXPECT_EQ(error_text([&] { base.full_many({first}, {{"family", "draw_community"}}); }),
              "Statistic is incompatible with the selected family");
}

TEST(StatisticBatches, PerAccountTotals) {
    BatchDatabase base(0);
    // The same three players in another room. Ann then has two accounts, since an account is a
    // room and player pair.
    json other = testing::three_player_hand("2");
    other["room"] = "Club";
    testing::write_stored_hand(base.db, testing::three_player_hand("1"));
    testing::write_stored_hand(base.db, other);
    const json ids = {"vpip", "pfr"};
    const json versions = {{"vpip", 1}, {"pfr", 1}};

    {
        // An empty inventory is a valid request and is answered without a statement.
        StatementTrace trace(base.db);
        EXPECT_TRUE(batches::evaluate_many_by_account(base.engine, ids, nullptr, json::array(), versions).empty());
        EXPECT_EQ(trace.count(), 0u);
    }
    const json accounts = {{{"room", "PokerStars"}, {"player", "Ann"}},
                           {{"room", "Club"}, {"player", "Ann"}},
                           {{"room", "PokerStars"}, {"player", "Nobody"}}};
    StatementTrace trace(base.db);
    const auto answer = batches::evaluate_many_by_account(base.engine, ids, nullptr, accounts, versions);
    // One grouped statement serves all three accounts and both statistics.
    EXPECT_EQ(trace.count("GROUP BY room,player"), 1u);
    ASSERT_EQ(answer.size(), 3u);
    const json& stars = answer.at({"PokerStars", "Ann"});
    const json& club = answer.at({"Club", "Ann"});
    for (const json* record : {&stars, &club}) {
        // Ann plays one hand in each room, so 1 shows that the rooms are kept apart; merged by
        // name she would have 2.
        EXPECT_EQ((*record)["vpip"]["opportunities"], 1);
        EXPECT_EQ((*record)["vpip"]["hits"], 1);
        EXPECT_EQ((*record)["pfr"]["hits"], 1);
        EXPECT_EQ((*record)["vpip"]["definition"]["id"], "vpip");
    }
    // An account without hands still gets a record: zero opportunities, and a null value because
    // there is nothing to divide by.
    const json& nobody = answer.at({"PokerStars", "Nobody"});
    EXPECT_EQ(nobody["vpip"]["opportunities"], 0);
    EXPECT_TRUE(nobody["vpip"]["value"].is_null());

    struct Case {
        json ids, accounts, versions;
        std::string message;
    };
    const std::string shape = "Choose up to four pinned statistics and a bounded exact account inventory";
    // json::array keeps this a one-element list; plain braces around a single json value can be
    // read as a copy of it.
    const json ann = json::array({accounts[0]});
    // The first five rows break the shape: no ids, five ids, a version for an id not selected, a
    // repeated id, and 1001 accounts. Those accounts are identical, yet the shape message is
    // expected, so the size is checked before duplicates are. The later rows have an acceptable
    // size and fail on the content of a pair, a repeated pair or the kind of statistic.
    const std::vector<Case> cases = {
        {json::array(), ann, json::object(), shape},
        {{"vpip", "pfr", "showdown", "pat", "rfi"}, ann,
         {{"vpip", 1}, {"pfr", 1}, {"showdown", 1}, {"pat", 1}, {"rfi", 1}}, shape},
        {{"vpip"}, ann, {{"vpip", 1}, {"pfr", 1}}, shape},
        {{"vpip", "vpip"}, ann, {{"vpip", 1}}, shape},
        {{"vpip"}, json(std::vector<json>(1001, accounts[0])), {{"vpip", 1}}, shape},
        {{"vpip"}, {{{"room", "PokerStars"}}}, {{"vpip", 1}}, "Account inventory requires exact room/player pairs"},
        {{"vpip"}, {{{"room", "PokerStars"}, {"player", ""}}}, {{"vpip", 1}},
         "Account inventory requires exact room/player pairs"},
        {{"vpip"}, {accounts[0], accounts[0]}, {{"vpip", 1}}, "Account inventory cannot contain duplicate identities"},
        {{"aggression_factor_draw_1"}, ann, {{"aggression_factor_draw_1", 1}},
         "Account cohorts require ordinary percentage statistics"},
    };
    // The rows have no names, so the failure message prints ids and accounts to tell them apart.
    for (const Case& c : cases) {
        EXPECT_EQ(error_text([&] { batches::evaluate_many_by_account(base.engine, c.ids, nullptr, c.accounts, c.versions); }),
                  c.message)
            << c.ids.dump() << c.accounts.dump();
    }
}

}  // namespace
}  // namespace qm

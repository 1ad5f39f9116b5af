/*
 * Drives the statistics engine over in-memory databases, from opening its storage and reading
 * typed rows to the numbered revisions of custom definitions. A test builds a JSON body, saves it
 * through the storage steps alone or through the public save with validation in front, then reads
 * it back through the engine or with plain SQL. Saves build on each other: the first yields
 * version 1, and a later one must submit the current version to add the next row. Refusals are
 * compared as exact text, and several tests also check the transaction state afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::analytics::Analytics;
using qm::testing::error_text;

namespace {

// The answer to a submitted version that is not the current one, including one of the wrong type.
// Leaving the version out of an update has its own message.
constexpr const char* CHANGED = "Definition changed since it was loaded; reload before saving";

// The storage steps of a save, reached with bodies that stand for what
// validation accepts.
class StoringAnalytics : public Analytics {
public:
    using Analytics::Analytics;
    using Analytics::store_definition;
};

// The hit reads a predicate field, my_limp, that validation does not know, so this body can be
// stored through store_definition but is refused by save_definition.
json body(const std::string& id, const std::string& name = "Limp rate") {
    return {{"id", id},
            {"name", name},
            {"description", "Limps first in"},
            {"source", "participant"},
            {"unit", "percent"},
            {"opportunity", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}},
            {"hit", {{"field", "my_limp"}, {"op", "eq"}, {"value", 1}}}};
}

// A body that validation accepts.
json valid(const std::string& id) {
    // Description, source and unit are left out; validation accepts the body without them.
    return {{"id", id},
            {"name", "My VPIP"},
            {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
            {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}};
}

// Passing json(nullptr) stores a version member that is null, which a save answers differently
// from a body without the member.
json with_version(json value, json version) {
    value["version"] = std::move(version);
    return value;
}

class DefinitionStore : public ::testing::Test {
protected:
    // Members are constructed in declaration order, so the connection must stand before the engine
    // that is built on it.
    qm::core::Connection db{":memory:"};
    StoringAnalytics engine{db};

    // Counts the stored revisions of an id: an accepted save adds a row and leaves the earlier
    // ones in place.
    int64_t rows(const std::string& id) {
        auto select = db.prepare("SELECT COUNT(*) FROM statistic_definitions WHERE id = ?1");
        select.bind(1, id);
        select.step();
        return select.column_int64(0);
    }
};

TEST(Analytics, WriteCapableEngineCreatesDefinitionStorage) {
    qm::core::Connection db(":memory:");
    // Must run before the writing engine below, which creates the tables on this same connection;
    // after that the read-only engine opens without error.
    EXPECT_EQ(error_text([&] { Analytics reader(db, false); }),
              "Existing statistics schema is required for read-only analytics");
    Analytics engine(db);
    EXPECT_TRUE(qm::schema::service_table_present(db, "statistic_definitions"));
    EXPECT_NO_THROW(Analytics(db, false));

    // The table has the right name but only two columns. The read-only engine still refuses, so
    // finding the name alone is not enough for it.
    qm::core::Connection partial(":memory:");
    partial.exec("CREATE TABLE statistic_definitions (id TEXT, version INTEGER)");
    EXPECT_EQ(error_text([&] { Analytics reader(partial, false); }),
              "Existing statistics schema is required for read-only analytics");
}

TEST(Analytics, InitializeMustBeABoolean) {
    qm::core::Connection db(":memory:");
    // The argument is JSON, and no value is coerced: 1 and the text true are refused just like
    // null, and the refused constructor has created no table.
    for (const json& value : {json(1), json("true"), json(nullptr)}) {
        EXPECT_EQ(error_text([&] { Analytics engine(db, value); }), "initialize must be a boolean") << value.dump();
    }
    EXPECT_FALSE(qm::schema::service_table_present(db, "statistic_definitions"));
    Analytics engine(db, json(true));
    EXPECT_TRUE(qm::schema::service_table_present(db, "statistic_definitions"));
}

TEST(Analytics, RowsAreMapsOfTypedColumnValues) {
    qm::core::Connection db(":memory:");
    Analytics engine(db);
    // A compound select takes its column names from the first SELECT, which is why the second row
    // is read by the name b as well. The bound 41 stays an integer through the addition and gives
    // 42, while 0.5 in the same column comes back as a double: types belong to the value, not to
    // the column.
    const auto rows = engine.rows("SELECT ?1 AS a, ?2 + 1 AS b, NULL AS c, x'00ff' AS d UNION ALL SELECT 'z', 0.5, 3, ''",
                                  {std::string("text"), int64_t{41}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("a"), qm::core::SqlValue(std::string("text")));
    EXPECT_EQ(rows[0].at("b"), qm::core::SqlValue(int64_t{42}));
    EXPECT_EQ(rows[0].at("c"), qm::core::SqlValue(nullptr));
    // The length is passed because the text begins with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(rows[0].at("d"), qm::core::SqlValue(qm::core::Blob{std::string("\x00\xff", 2)}));
    EXPECT_EQ(rows[1].at("b"), qm::core::SqlValue(0.5));
    EXPECT_TRUE(engine.rows("SELECT 1 WHERE 0").empty());
}

TEST_F(DefinitionStore, FirstSaveIgnoresTheSubmittedVersionAndStampsTheRevision) {
    // The submitted 7 is ignored, since an id without stored revisions starts at 1.
    json saved = engine.store_definition(with_version(body("my_limp"), 7));
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["builtin"], false);
    const std::string updated_at = saved["updated_at"];
    // The microseconds may be absent, but the offset has to be written as +00:00.
    EXPECT_TRUE(RE2::FullMatch(updated_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")) << updated_at;

    auto row = db.prepare("SELECT version, name, definition, created_at FROM statistic_definitions WHERE id = 'my_limp'");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_int64(0), 1);
    EXPECT_EQ(row.column_text(1), "Limp rate");
    // The stored JSON equals the returned body, including the version, builtin and updated_at
    // members that the save added.
    EXPECT_EQ(json::parse(row.column_text(2)), saved);
    EXPECT_EQ(row.column_text(3), updated_at);
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(DefinitionStore, StoredTextIsSortedSpacedAndAscii) {
    json saved = engine.store_definition(body("naïve", "Naïve 🂡"));
    const std::string text = db.query_text("SELECT definition FROM statistic_definitions").value();
    EXPECT_EQ(text.find("naïve"), std::string::npos);
    EXPECT_NE(text.find(R"("id": "na\u00efve")"), std::string::npos) << text;
    // The card U+1F0A1 lies outside the 16-bit range and is escaped as a surrogate pair: 0x1F0A1 -
    // 0x10000 = 0xF0A1, whose upper ten bits give d83c and lower ten bits dca1.
    EXPECT_NE(text.find(R"("name": "Na\u00efve \ud83c\udca1")"), std::string::npos) << text;
    // The first 16 characters show three things at once: builtin comes first although the body
    // starts with id, a space follows the colon, and none follows the brace.
    EXPECT_EQ(text.substr(0, 16), R"({"builtin": fals)");
    // The name column keeps the plain UTF-8 text; only the JSON text is escaped.
    EXPECT_EQ(db.query_text("SELECT name FROM statistic_definitions").value(), "Naïve 🂡");
    EXPECT_EQ(engine.definition("naïve"), saved);
}

TEST_F(DefinitionStore, VersionRulesOfLaterRevisions) {
    engine.store_definition(body("my_limp"));
    struct Case {
        json version;  // null: the member is left out
        std::string expected;
    };
    // The stored version is 1, so 0 and 2 miss it by one on either side. true, the text 1 and a
    // one-element array are not coerced to it.
    const std::vector<Case> refused = {
        {nullptr, "Updating a definition requires its current version"},
        {0, CHANGED},
        {2, CHANGED},
        {true, CHANGED},
        {"1", CHANGED},
        {json::array({1}), CHANGED},
    };
    for (const auto& c : refused) {
        json submitted = c.version.is_null() ? body("my_limp") : with_version(body("my_limp"), c.version);
        EXPECT_EQ(error_text([&] { engine.store_definition(submitted); }), c.expected) << c.version.dump();
    }
    // Six refusals have added no row.
    EXPECT_EQ(rows("my_limp"), 1);

    EXPECT_EQ(engine.store_definition(with_version(body("my_limp", "Second"), 1))["version"], 2);
    // The revision loaded at version 1 is stale now.
    EXPECT_EQ(error_text([&] { engine.store_definition(with_version(body("my_limp"), 1)); }), CHANGED);
    // The double 2.0 is accepted as version 2 when saving, whereas definition refuses 1.0 as a
    // version to look up.
    EXPECT_EQ(engine.store_definition(with_version(body("my_limp", "Third"), 2.0))["version"], 3);
    // A version member holding null counts as a wrong version, not as a missing one.
    EXPECT_EQ(error_text([&] { engine.store_definition(with_version(body("my_limp"), nullptr)); }), CHANGED);
    EXPECT_EQ(rows("my_limp"), 3);
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(DefinitionStore, NamesAndTextMustBePlainUnicode) {
    struct Case {
        std::string name;
        std::string description;
        std::string expected;  // empty: saved
    };
    const std::string control = "Statistic names must be plain text without control characters";
    const std::string unicode = "Statistic definitions require valid Unicode text";
    // C2 85 and C2 9F encode U+0085 and U+009F, both in the C1 control range, and C2 A0 is the
    // first character after it, which is allowed. ED A0 80 would encode the surrogate U+D800, E2
    // 82 is a three-byte sequence without its last byte, and FF occurs nowhere in UTF-8.
    const std::vector<Case> cases = {
        {"Tab\tname", "ok", control},
        {"Delete\x7f", "ok", control},
        {"Next line \xc2\x85", "ok", control},
        {"Last C1 \xc2\x9f", "ok", control},
        {"No-break\xc2\xa0space", "ok", ""},
        {"Plain", "lone surrogate \xed\xa0\x80", unicode},
        {"Cut \xe2\x82", "ok", unicode},
        {"Plain", "bad byte \xff", unicode},
    };
    int saved = 0;
    for (const auto& c : cases) {
        // The id advances only after a successful save. The first five cases all submit name100,
        // which the no-break space finally stores, and the rest submit name101. Each submission is
        // thus a first save, which needs no version.
        json submitted = body("name" + std::to_string(saved + 100), c.name);
        submitted["description"] = c.description;
        const std::string outcome = error_text([&] { engine.store_definition(submitted); });
        // error_text answers with this fixed text when nothing is thrown.
        EXPECT_EQ(outcome, c.expected.empty() ? "(no error)" : c.expected) << c.name;
        if (c.expected.empty()) ++saved;
    }
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM statistic_definitions"), saved);
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(DefinitionStore, LargeContextTenBodiesAreBoundedByTheirLiteralUtf8Size) {
    auto sized = [](const std::string& id, int64_t schema, const std::string& description) {
        json value = body(id);
        value["decision_context"] = {{"schema_version", schema}};
        value["description"] = description;
        return value;
    };
    // The description alone fills 1 MiB, 1048576 bytes, so the rest of the body puts the
    // definition over the bound.
    const std::string big(1048576, 'x');
    const std::string refused = "Context 10 definitions exceed 1 MiB; no revision was saved";
    for (int64_t schema : {10, 12, 14}) {
        EXPECT_EQ(error_text([&] { engine.store_definition(sized("big", schema, big)); }), refused) << schema;
    }
    EXPECT_EQ(rows("big"), 0);
    // Other contexts are not bounded here.
    EXPECT_EQ(engine.store_definition(sized("nine", 9, big))["version"], 1);
    // 300,000 two-byte characters: 600,000 bytes as written, over 1.8 MB as
    // the stored \u escapes; the bound counts the former.
    std::string accented;
    for (int i = 0; i < 300000; ++i) accented += "\xc3\xa9";
    EXPECT_EQ(engine.store_definition(sized("accented", 10, accented))["version"], 1);
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(DefinitionStore, FailedSaveInsideCallersTransactionLeavesItOpenAndUnchanged) {
    engine.store_definition(body("my_limp"));
    // From here the transaction is the caller's. A refused save may undo its own work but must
    // neither commit nor roll back what the caller has done, which the row in caller_work shows.
    db.exec("BEGIN");
    db.exec("CREATE TABLE caller_work(n INTEGER)");
    db.exec("INSERT INTO caller_work VALUES (1)");
    EXPECT_EQ(error_text([&] { engine.store_definition(with_version(body("my_limp"), 5)); }), CHANGED);
    ASSERT_TRUE(db.in_transaction());
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM caller_work"), 1);
    EXPECT_EQ(rows("my_limp"), 1);

    // A successful save inside the caller's transaction is the caller's to commit.
    EXPECT_EQ(engine.store_definition(body("other"))["version"], 1);
    ASSERT_TRUE(db.in_transaction());
    // The rollback takes the saved definition other with it, while my_limp stays because it was
    // stored before BEGIN.
    db.exec("ROLLBACK");
    EXPECT_EQ(rows("other"), 0);
    EXPECT_EQ(rows("my_limp"), 1);
}

TEST_F(DefinitionStore, FailedInsertRollsBackTheTransactionItBegan) {
    // A trigger that refuses the insert stands for a database error after the
    // version check.
    db.exec(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON statistic_definitions WHEN NEW.id = 'refused'"
        " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the save
    // itself has to roll back the one it began.
    EXPECT_EQ(error_text([&] { engine.store_definition(body("refused")); }), "refused by trigger");
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(rows("refused"), 0);

    // In SQLite a SAVEPOINT outside a transaction opens one without a BEGIN. The save has to
    // recognise that as the caller's and leave it open.
    db.exec("SAVEPOINT outer_work");
    EXPECT_EQ(error_text([&] { engine.store_definition(body("refused")); }), "refused by trigger");
    EXPECT_TRUE(db.in_transaction());
    db.exec("RELEASE outer_work");
}

TEST_F(DefinitionStore, HistoryAndResolutionOfCustomIdentifiers) {
    engine.store_definition(body("my_limp", "One"));
    engine.store_definition(with_version(body("my_limp", "Two"), 1));
    engine.store_definition(with_version(body("my_limp", "Three"), 2));

    // Newest revision first. An id that was never stored gives an empty history here, while
    // definition throws for it.
    const auto history = engine.definition_history("my_limp");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["name"], "Three");
    EXPECT_EQ(history[2]["name"], "One");
    EXPECT_TRUE(engine.definition_history("never").empty());

    EXPECT_EQ(engine.definition("my_limp")["name"], "Three");
    // A version may also be given as decimal text when looking up, although a save refuses the
    // text form.
    EXPECT_EQ(engine.definition("my_limp", "2")["name"], "Two");
    EXPECT_EQ(engine.definition("my_limp", 1)["name"], "One");
    // Changing the returned body must not reach what the engine answers next time.
    json copy = engine.definition("my_limp", 1);
    copy["name"] = "changed";
    EXPECT_EQ(engine.definition("my_limp", 1)["name"], "One");

    struct Case {
        json id, version;
        std::string expected;
    };
    const std::string bounds = "version must be an integer between 1 and 9007199254740991";
    // A null version asks for the newest revision. 9007199254740991 is 2^53 - 1, so the text one
    // above it is out of bounds. Version 4 is within bounds but only three revisions exist, hence
    // the unknown-statistic message.
    const std::vector<Case> refused = {
        {7, nullptr, "Statistic id must be a string"},
        {"my_limp", 0, bounds},
        {"my_limp", "0", bounds},
        {"my_limp", true, bounds},
        {"my_limp", 1.0, bounds},
        {"my_limp", "9007199254740992", bounds},
        {"my_limp", 4, "Unknown statistic: my_limp"},
        {"never", nullptr, "Unknown statistic: never"},
        {"never", 1, "Unknown statistic: never"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(error_text([&] { engine.definition(c.id, c.version); }), c.expected)
            << c.id.dump() << " " << c.version.dump();
    }
    EXPECT_THROW(engine.definition("never"), qm::statistic_errors::UnknownStatisticDefinition);
    EXPECT_THROW(engine.definition("my_limp", 0), qm::core::AnalyticsError);
}

TEST_F(DefinitionStore, ListingShowsTheNewestRevisionByNameThenId) {
    // Built-ins come first in the listing, so the custom definitions start at this offset.
    const std::size_t builtins = qm::analytics::builtin_catalogue().order.size();
    EXPECT_EQ(engine.definitions().size(), builtins);
    engine.store_definition(body("b_limp", "my_limp"));
    // Saved after b_limp under the same name, so the tie is settled by id and not by the order of
    // saving.
    engine.store_definition(body("a_limp", "my_limp"));
    engine.store_definition(body("my_steal", "Steal"));
    engine.store_definition(body("zeta", "Old name"));
    // The new name moves zeta to the front; only its revision 2 is listed.
    engine.store_definition(with_version(body("zeta", "Aggression"), 1));
    std::vector<std::string> listed;
    const auto definitions = engine.definitions();
    for (auto definition = definitions.begin() + static_cast<std::ptrdiff_t>(builtins); definition != definitions.end();
         ++definition) {
        listed.push_back((*definition)["id"].get<std::string>() + "@" + (*definition)["version"].dump());
    }
    // Upper case sorts before lower case in binary order.
    EXPECT_EQ(listed, (std::vector<std::string>{"zeta@2", "my_steal@1", "a_limp@1", "b_limp@1"}));
}

TEST_F(DefinitionStore, PublicSaveRefusesInvalidBodiesLeavingTheCallersTransaction) {
    db.exec("BEGIN");
    db.exec("CREATE TABLE caller_work(n INTEGER)");
    // The first body fails on its predicate field, the two valid ones only on their built-in ids,
    // and the expression is refused by its kind although it has no id at all.
    const std::pair<json, std::string> refused[] = {
        {body("my_limp"), "Unknown predicate field: my_limp"},
        {json("not an object"), "Definition must be an object"},
        {valid("vpip"), "Built-in definitions are immutable; save a copy with a new id"},
        {valid("limp"), "Built-in definitions are immutable; save a copy with a new id"},
        {json{{"kind", "expression"}}, "Expression definitions require the matching database definition format"},
    };
    for (const auto& [submitted, message] : refused) {
        EXPECT_EQ(error_text([&] { engine.save_definition(submitted); }), message) << submitted.dump();
    }
    EXPECT_TRUE(db.in_transaction());
    db.exec("ROLLBACK");
    EXPECT_EQ(rows("my_limp") + rows("vpip") + rows("limp"), 0);
}

TEST_F(DefinitionStore, PublicSaveChecksTheSubmittedVersion) {
    EXPECT_EQ(engine.save_definition(with_version(valid("my_vpip"), 7))["version"], 1);
    const json second = engine.save_definition(with_version(valid("my_vpip"), 1));
    EXPECT_EQ(second["version"], 2);
    EXPECT_EQ(second["builtin"], false);
    EXPECT_EQ(engine.definition("my_vpip", 2), second);
    // The stored version is 2 by now, so 1 is stale, and the text 2 is refused for its type.
    for (const json& stale : {json(1), json(true), json("2")}) {
        EXPECT_EQ(error_text([&] { engine.save_definition(with_version(valid("my_vpip"), stale)); }), CHANGED)
            << stale.dump();
    }
    EXPECT_EQ(error_text([&] { engine.save_definition(valid("my_vpip")); }),
              "Updating a definition requires its current version");
    EXPECT_EQ(rows("my_vpip"), 2);
}

TEST_F(DefinitionStore, PriorLineBodiesMeetTheStorageFenceBeforeValidation) {
    json line = body("line");
    line["decision_context"] = {{"schema_version", 10}, {"prior_line", {{"schema_version", 5}}}};
    // A bare database has neither the numeric sizing format nor the
    // certified choice stream; the numeric fence speaks first.
    EXPECT_EQ(error_text([&] { engine.save_definition(line); }),
              "Literal numeric contexts require the current database format and numeric context capability");
    // store_definition goes straight to the storage steps, so the numeric check does not speak and
    // the prior-line check is reached.
    EXPECT_EQ(error_text([&] { engine.store_definition(line); }),
              "Prior-line opponent dependencies are not available in this build");
    EXPECT_EQ(rows("line"), 0);
    // An empty prior_line object names no dependency, and the same body is then stored.
    line["decision_context"]["prior_line"] = json::object();
    EXPECT_EQ(engine.store_definition(line)["version"], 1);
}

}  // namespace

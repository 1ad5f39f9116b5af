// Holding groups, matrix row axes and cell selections: one normal form and
// hash per meaning, every bound and message, and the row expression run on a
// database against rows classified here one by one.

#include "quill_mark/conditions/holding_groups.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "conditions/matrix_rows.hpp"

namespace {

using nlohmann::json;
namespace hg = qm::holding_groups;
namespace hcomp = qm::holding_composition;

// Every group and axis has to embed the pin of its game, so the helpers below share this one.
// Passing another variant gives a valid pin that does not fit the five-card groups.
json draw_pin(const std::string& variant = "five_card_draw") {
    return hcomp::pin_for("draw", variant, "legacy." + variant + ".v1");
}

json hand_context(const std::vector<std::string>& cards, int unknown = 0, int pending = 0) {
    return {{"cards", cards}, {"unknown_count", unknown}, {"pending_replacements", pending}};
}

// Distinct canonical labels of five-card draw, taken from the classifier
// itself over a walk of complete hands, with one hand that has each.
struct Labelled {
    // The two lists run in step: hands[i] is a hand that classifies as labels[i]. Later tests use
    // the same index in both.
    std::vector<std::string> labels;
    std::vector<json> hands;
};

const Labelled& five_card_labels() {
    // The walk runs once, on first use, and the tests share the result. Its order is fixed, so an
    // index means the same label in each test.
    static const Labelled out = [] {
        Labelled found;
        const std::string ranks = "23456789TJQKA";
        const std::string suits = "cdhs";
        std::set<std::string> seen;
        // The limit of 200 is tested in the outermost loop alone, so a pass that has begun is
        // finished and the list can end up longer than 200.
        for (size_t a = 0; a < 13 && found.labels.size() < 200; ++a)
            for (size_t b = a; b < 13; ++b)
                for (size_t c = b; c < 13; ++c)
                    for (size_t d = c; d < 13; ++d) {
                        // The fifth rank is derived from two of the others, which spares a fifth
                        // loop. With a = 0 and d = 1 it is 3, the rank 5, so the first hand kept
                        // is 2c 2d 2h 3s 5c.
                        const size_t e = (a * 7 + d * 3) % 13;
                        std::vector<std::string> cards = {
                            {ranks[a], suits[0]}, {ranks[b], suits[1]}, {ranks[c], suits[2]},
                            {ranks[d], suits[3]}, {ranks[e], suits[(a + b) % 4]}};
                        // The first four cards have four different suits, so just the fifth can
                        // repeat one. For a = b = c = d = 0 it is 2c again, and the hand is
                        // skipped because a repeated card would be classified as unavailable.
                        std::set<std::string> unique(cards.begin(), cards.end());
                        if (unique.size() != 5) continue;
                        const std::string label =
                            hcomp::bucket(hand_context(cards), "draw", "five_card_draw", "legacy.five_card_draw.v1");
                        // insert reports whether the label is new, so the first hand with a label
                        // is the one that stands for it.
                        if (seen.insert(label).second) {
                            found.labels.push_back(label);
                            found.hands.push_back(hand_context(cards));
                        }
                    }
        return found;
    }();
    return out;
}

// Passes the labels on unchecked and unsorted, so the tests can also build groups that are empty,
// too long or repeated.
json holding_group(const std::vector<std::string>& labels, const std::string& name = "Made hands") {
    return {{"schema_version", 1}, {"name", name}, {"holding_classifier", draw_pin()}, {"buckets", labels}};
}

// first + count must not go past the end of the list, because the iterators are not checked. The
// largest use is label 128, which needs at least 129 labels.
std::vector<std::string> labels_from(size_t first, size_t count) {
    const auto& all = five_card_labels().labels;
    return {all.begin() + static_cast<long>(first), all.begin() + static_cast<long>(first + count)};
}

// Puts the groups under a five-card pin without checking them, so their order, names and overlaps
// reach normalize_axis as given.
json groups_axis(const std::vector<json>& groups) {
    return {{"schema_version", 1}, {"mode", "groups"}, {"holding_classifier", draw_pin()}, {"groups", groups}};
}

// Turns a refusal into its text, and success into a text that no refusal uses, so that one
// comparison covers both. Exceptions other than ValueError pass through and fail the test.
std::string value_error(const std::function<void()>& body) {
    try {
        body();
    } catch (const qm::core::ValueError& error) {
        return error.what();
    }
    return "(accepted)";
}

const std::string PAIR_OF_KINGS = "Pair \u00b7 K";

TEST(HoldingGroups, OneNormalFormAndHashPerGroup) {
    // The axis tests read labels up to index 128, so this guards the supply before the fixed
    // ranges are relied on.
    ASSERT_GE(five_card_labels().labels.size(), 130u);
    const json group = holding_group({PAIR_OF_KINGS, "Pair \u00b7 A", "Two pair \u00b7 K\u2013Q"});
    const json reordered = holding_group({"Two pair \u00b7 K\u2013Q", PAIR_OF_KINGS, "Pair \u00b7 A"});
    const json clean = hg::normalize(group);
    // The buckets come out in text order, whatever order they were given in. That is what lets the
    // reordered group share both normal form and hash.
    EXPECT_EQ(clean["buckets"], json({"Pair \u00b7 A", PAIR_OF_KINGS, "Two pair \u00b7 K\u2013Q"}));
    EXPECT_EQ(clean, hg::normalize(reordered));
    EXPECT_EQ(hg::group_hash(group), hg::group_hash(reordered));
    // The hash is taken over the normal form and not over the input, so hashing a group as typed
    // or after normalize gives one value.
    EXPECT_EQ(hg::group_hash(group), qm::hud_manifest::canonical_hash(clean));
    // Text is accepted here because the second argument allows it. The same text without that flag
    // is refused in the next test.
    EXPECT_EQ(hg::normalize(reordered.dump(), true), clean);
    EXPECT_EQ(*hg::request_group(reordered.dump(), "draw", "five_card_draw", "legacy.five_card_draw.v1"), clean);
    EXPECT_NE(hg::group_hash(group), hg::group_hash(holding_group({PAIR_OF_KINGS, "Pair \u00b7 A"})));
    // The name is part of the hash: the same labels under another name make another group.
    EXPECT_NE(hg::group_hash(group), hg::group_hash(holding_group(clean["buckets"], "Made")));
}

TEST(HoldingGroups, GroupRefusals) {
    const std::string shape = "Use one version-1 holding group with a bounded plain name";
    const std::string buckets = "Choose 1 to 64 complete known holding buckets for the exact game";
    json extra = holding_group({PAIR_OF_KINGS});
    extra["note"] = 1;
    json text_pin = holding_group({PAIR_OF_KINGS});
    // A classifier pin may be given as text elsewhere, but inside a group it must be the object
    // itself.
    text_pin["holding_classifier"] = draw_pin().dump();
    json boolean_version = holding_group({PAIR_OF_KINGS});
    boolean_version["schema_version"] = true;
    struct Case {
        const char* what;
        json value;
        bool allow_json;
        std::string message;
    };
    // Names are measured in characters, not bytes: 79 letters and an é take 81 bytes and still
    // pass. A no-break space counts as a blank at the edge, and U+0085 as a control character. The
    // name of 40000 letters gets the message about size and not the one about names, so the
    // overall size is checked first. Labels may number 64 but not 65. A repeated label is refused
    // outright, not merged.
    const std::vector<Case> cases = {
        {"name of 80", holding_group({PAIR_OF_KINGS}, std::string(80, 'n')), false, ""},
        {"name of 80 with a non-ASCII letter", holding_group({PAIR_OF_KINGS}, std::string(79, 'n') + "\u00e9"), false, ""},
        {"name of 81", holding_group({PAIR_OF_KINGS}, std::string(81, 'n')), false, shape},
        {"trailing blank", holding_group({PAIR_OF_KINGS}, "Kings "), false, shape},
        {"leading no-break space", holding_group({PAIR_OF_KINGS}, "\u00a0Kings"), false, shape},
        {"empty name", holding_group({PAIR_OF_KINGS}, ""), false, shape},
        {"control in name", holding_group({PAIR_OF_KINGS}, "Ki\u0085ngs"), false, shape},
        {"extra member", extra, false, shape},
        {"boolean version", boolean_version, false, shape},
        {"pin as text", text_pin, false, shape},
        {"64 labels", holding_group(labels_from(0, 64)), false, ""},
        {"65 labels", holding_group(labels_from(0, 65)), false, buckets},
        {"no labels", holding_group({}), false, buckets},
        {"label of another game", holding_group({"2\u20137 8\u20136 low"}), false, buckets},
        {"unclassified label", holding_group({"Unclassified \u00b7 partial"}), false, buckets},
        {"repeated label", holding_group({PAIR_OF_KINGS, "Pair \u00b7 A", PAIR_OF_KINGS}), false,
         "Holding group buckets must be unique; duplicate buckets are not a union"},
        {"text not allowed", holding_group({PAIR_OF_KINGS}).dump(), false, "Holding group requires one closed object"},
        {"text with a repeated key", R"({"schema_version":1,"schema_version":1})", true,
         "Holding group requires one bounded closed JSON object"},
        {"text over the bound", std::string(32769, ' ') + "{}", true, "Holding group requires one bounded closed JSON object"},
        {"too large", holding_group({PAIR_OF_KINGS}, std::string(40000, 'n')), false,
         "Holding group is too large or contains invalid JSON values"},
    };
    for (const Case& c : cases) {
        // An empty message in a case stands for acceptance, which value_error reports as
        // "(accepted)".
        EXPECT_EQ(value_error([&] { hg::normalize(c.value, c.allow_json); }), c.message.empty() ? "(accepted)" : c.message)
            << c.what;
    }

    // Request admission: the game, then the saved context's immutable group
    // or singleton.
    const json group = holding_group({PAIR_OF_KINGS});
    // The true argument says that the request did supply a group, which matters when the value is
    // null.
    const auto admit = [&](const json& value, const std::string& variant, const std::optional<json>& saved) {
        return value_error([&] { hg::request_group(value, "draw", variant, "legacy." + variant + ".v1", true, saved); });
    };
    EXPECT_EQ(admit(group, "badugi", std::nullopt), "The holding group must equal the exact pure-draw Research game");
    // Sending the saved group again is no change and passes.
    EXPECT_EQ(admit(group, "five_card_draw", json{{"holding_group", group}}), "(accepted)");
    // The request has fewer labels than the saved group, and it is refused all the same: the saved
    // group is fixed, so narrowing it counts as replacing it.
    EXPECT_EQ(admit(group, "five_card_draw", json{{"holding_group", holding_group({PAIR_OF_KINGS, "Pair \u00b7 A"})}}),
              "An immutable holding group cannot be replaced or broadened");
    // Here the saved context holds a classifier pin without a group, which marks a condition on a
    // single label. A group may not take its place even for the same game.
    EXPECT_EQ(admit(group, "five_card_draw", json{{"holding_classifier", draw_pin()}}),
              "An immutable singleton holding condition cannot be replaced by a holding group");
    // A null that was not supplied means that no group was asked for, and gives an empty result.
    EXPECT_FALSE(hg::request_group(nullptr, "draw", "five_card_draw", "legacy.five_card_draw.v1", false).has_value());
}

TEST(HoldingGroups, AxisRefusalsAndStoredOrder) {
    const json kings = holding_group({PAIR_OF_KINGS, "Pair \u00b7 A"}, "High pairs");
    const json others = holding_group({"Pair \u00b7 Q", PAIR_OF_KINGS}, "Pairs");
    std::vector<json> thirteen;
    // One different label and one different name per group, so the number of groups is the one
    // thing wrong with the thirteen.
    for (size_t i = 0; i < 13; ++i) thirteen.push_back(holding_group(labels_from(i, 1), "G" + std::to_string(i)));
    std::vector<json> twelve(thirteen.begin(), thirteen.begin() + 12);
    // Two full groups make 64 + 64 = 128 labels, exactly the limit for an axis. The third group
    // below adds the one label too many, while each group stays within its own limit of 64.
    const std::vector<json> many = {holding_group(labels_from(0, 64), "A"), holding_group(labels_from(64, 64), "B")};
    const std::vector<json> too_many = {holding_group(labels_from(0, 64), "A"), holding_group(labels_from(64, 64), "B"),
                                        holding_group(labels_from(128, 1), "C")};
    json class_with_pin = {{"schema_version", 1}, {"mode", "class"}, {"holding_classifier", draw_pin()}};
    json composition_without_pin = {{"schema_version", 1}, {"mode", "composition"}};
    json composition_text_pin = {{"schema_version", 1}, {"mode", "composition"}, {"holding_classifier", draw_pin().dump()}};
    json other_game_group = holding_group({"Pair \u00b7 A"}, "Aces");
    other_game_group["holding_classifier"] = draw_pin("five_card_draw");
    json badugi_axis = groups_axis({kings});
    // The axis now names badugi while its group still carries the five-card pin. Both pins are
    // valid, so the mismatch is what gets refused.
    badugi_axis["holding_classifier"] = draw_pin("badugi");
    const std::string shape = "Choose one closed version-1 class, composition or groups row axis";
    struct Case {
        const char* what;
        json value;
        std::string message;
    };
    // A class axis carries no pin and a composition axis must carry one, as an object. The two
    // groups of one name share no label, so the name alone is at fault there. For overlaps the
    // message lists the shared labels in text order: A comes before K although the first group was
    // written with K first.
    const std::vector<Case> cases = {
        {"class", {{"schema_version", 1}, {"mode", "class"}}, ""},
        {"class with a pin", class_with_pin, shape},
        {"composition without a pin", composition_without_pin, shape},
        {"composition with a text pin", composition_text_pin, "A holding row axis embeds its exact classifier object"},
        {"unknown mode", {{"schema_version", 1}, {"mode", "rows"}}, shape},
        {"version 2", {{"schema_version", 2}, {"mode", "class"}}, shape},
        {"twelve groups", groups_axis(twelve), ""},
        {"thirteen groups", groups_axis(thirteen), "Choose 1 to 12 disjoint holding groups for the matrix"},
        {"no groups", groups_axis({}), "Choose 1 to 12 disjoint holding groups for the matrix"},
        {"128 labels", groups_axis(many), ""},
        {"129 labels", groups_axis(too_many), "A matrix axis supports at most 128 total group buckets"},
        {"a group of another game", badugi_axis, "Every matrix group must use the exact same holding classifier game"},
        {"two groups of one name", groups_axis({kings, holding_group({"Pair \u00b7 Q"}, "High pairs")}),
         "Matrix holding groups require distinct names"},
        {"overlap", groups_axis({kings, others}), "Matrix holding groups overlap on: Pair \u00b7 K"},
        {"overlap on two", groups_axis({kings, holding_group({"Pair \u00b7 A", PAIR_OF_KINGS, "Pair \u00b7 Q"}, "P")}),
         "Matrix holding groups overlap on: Pair \u00b7 A, Pair \u00b7 K"},
        {"group as text", groups_axis({kings.dump()}), "Holding group requires one closed object"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_error([&] { hg::normalize_axis(c.value); }), c.message.empty() ? "(accepted)" : c.message) << c.what;
    }

    // Normalizing sorts the groups by their hash, not by name or by the order given, and the check
    // below holds it to that.
    const json axis = hg::normalize_axis(groups_axis(twelve));
    std::vector<std::string> hashes;
    for (const json& group : axis["groups"]) hashes.push_back(hg::group_hash(group));
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
    std::vector<json> reversed(twelve.rbegin(), twelve.rend());
    // Because of that fixed order, the same groups given backwards have the same axis hash.
    EXPECT_EQ(hg::axis_hash(groups_axis(reversed)), hg::axis_hash(groups_axis(twelve)));
    EXPECT_EQ(hg::normalize_axis(groups_axis(twelve).dump(), true), axis);
    // The axis is valid by itself, but its pin is for five-card draw and the request is for
    // badugi.
    EXPECT_EQ(value_error([&] { hg::request_axis(groups_axis({kings}), "draw", "badugi", "legacy.badugi.v1"); }),
              "The holding row axis must equal the exact pure-draw Research game");
    // A class axis has no pin, so there is no game to compare and it passes for badugi.
    // request_axis also takes text, without a flag.
    EXPECT_EQ(hg::request_axis(R"({"schema_version":1,"mode":"class"})", "draw", "badugi", "legacy.badugi.v1")["mode"],
              "class");
}

TEST(HoldingGroups, RowsAndCellSelections) {
    const json kings = holding_group({PAIR_OF_KINGS, "Pair \u00b7 A"}, "High pairs");
    const json axis = hg::normalize_axis(groups_axis({kings}));
    const json composition = hg::normalize_axis({{"schema_version", 1}, {"mode", "composition"}, {"holding_classifier", draw_pin()}});
    // The row id holds the group's hash, which covers its name and labels. Changing either gives
    // the row another id, and an old id no longer finds it.
    const std::string kings_row = "group:" + hg::group_hash(kings);
    EXPECT_EQ(hg::row_descriptor(axis, kings_row), json({{"row_id", kings_row}, {"label", "High pairs"}, {"holding_state", "known"}}));
    // This row takes the holdings that are known but belong to none of the axis's groups.
    EXPECT_EQ(hg::row_descriptor(axis, "known:other")["label"], "Known other");
    EXPECT_EQ(hg::row_descriptor(composition, "composition:" + PAIR_OF_KINGS)["label"], PAIR_OF_KINGS);
    // State rows collect what has no known label, so they exist on a composition axis as well as
    // on a groups axis.
    EXPECT_EQ(hg::row_descriptor(composition, "state:calculating"),
              json({{"row_id", "state:calculating"}, {"label", "Calculating projection"}, {"holding_state", "calculating"}}));
    EXPECT_EQ(hg::row_descriptor(axis, "state:pending")["label"], "Pending replacements");
    const std::string foreign = "The matrix row does not belong to its pinned holding axis";
    struct Case {
        const char* what;
        json axis;
        json row;
        std::string message;
    };
    // Length comes before membership: 2020 characters pass the bound and fail as foreign, while
    // 2021 fail on length. An id must also be of the kind its axis produces, so a valid group row
    // is foreign to a composition axis and the other way round. known:other makes sense just where
    // there are groups to be outside of.
    const std::vector<Case> rows = {
        {"unclassified composition", composition, "composition:Unclassified \u00b7 unavailable", foreign},
        {"label of another game", composition, "composition:2\u20137 8\u20136 low", foreign},
        {"group row on a composition axis", composition, kings_row, foreign},
        {"composition row on a groups axis", axis, "composition:" + PAIR_OF_KINGS, foreign},
        {"hash of no group", axis, "group:" + std::string(64, '0'), foreign},
        {"unknown state", axis, "state:ready", foreign},
        {"known other on a composition axis", composition, "known:other", foreign},
        {"empty", axis, "", "Choose one bounded exact matrix row ID"},
        {"2021 characters", axis, std::string(2021, 'x'), "Choose one bounded exact matrix row ID"},
        {"2020 characters", axis, std::string(2020, 'x'), foreign},
        {"not text", axis, 7, "Choose one bounded exact matrix row ID"},
        {"class axis", json{{"schema_version", 1}, {"mode", "class"}}, "class:Pair",
         "Class matrix cells use their unchanged legacy intersection contract"},
    };
    for (const Case& c : rows) {
        EXPECT_EQ(value_error([&] { hg::row_descriptor(c.axis, c.row); }), c.message) << c.what;
    }

    // Leaves axis and hash as separate arguments, so a test can pair an axis with a hash that is
    // not its own.
    const auto cell = [&](const json& cell_axis, const json& hash, const json& row, const json& action) {
        return json{{"schema_version", 1}, {"axis", cell_axis}, {"axis_hash", hash}, {"row_id", row}, {"action", action}};
    };
    const std::string hash = hg::axis_hash(axis);
    std::string upper = hash;
    // The letters of the hash are changed and its digits are not. The comparison is exact, so this
    // spelling is refused.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // The labels stay the same and just the name differs, which is enough to change both the
    // group's hash and the axis hash.
    const json renamed = hg::normalize_axis(groups_axis({holding_group({PAIR_OF_KINGS, "Pair \u00b7 A"}, "Top pairs")}));
    json extra = cell(axis, hash, kings_row, "call");
    extra["note"] = 1;
    const std::string changed = "The exact matrix holding axis changed or its hash is invalid";
    const std::string action = "Choose one exact recorded betting or draw action";
    // Case is used again with the whole selection in its axis member; row stays null and is not
    // read. A draw action takes a count up to 5 or the word unknown, so a bare draw and draw 6 are
    // refused. After the rename the old hash and the old row id are both wrong, and the message
    // about the hash comes first. With the hash put right, the stale row id is what remains to be
    // refused.
    const std::vector<Case> cells = {
        {"group row", cell(axis, hash, kings_row, "raise"), json(nullptr), ""},
        {"draw unknown", cell(axis, hash, "known:other", "draw unknown"), json(nullptr), ""},
        {"draw 5", cell(axis, hash, "state:calculating", "draw 5"), json(nullptr), ""},
        {"draw 6", cell(axis, hash, kings_row, "draw 6"), json(nullptr), action},
        {"draw", cell(axis, hash, kings_row, "draw"), json(nullptr), action},
        {"upper-case hash", cell(axis, upper, kings_row, "call"), json(nullptr), changed},
        {"hash before a rename", cell(renamed, hash, kings_row, "call"), json(nullptr), changed},
        {"row of the renamed group", cell(renamed, hg::axis_hash(renamed), kings_row, "call"), json(nullptr), foreign},
        {"extra member", extra, json(nullptr), "Use one closed version-1 exact matrix cell selection"},
        {"class axis", cell(json{{"schema_version", 1}, {"mode", "class"}}, hg::axis_hash(json{{"schema_version", 1}, {"mode", "class"}}), "class:Pair", "call"),
         json(nullptr), "Class matrix cells use their unchanged legacy intersection contract"},
    };
    for (const Case& c : cells) {
        EXPECT_EQ(value_error([&] { hg::normalize_cell_selection(c.axis); }), c.message.empty() ? "(accepted)" : c.message)
            << c.what;
    }
    // The selection is accepted as text too, provided that the flag allows it.
    EXPECT_EQ(value_error([&] { hg::normalize_cell_selection(cell(axis, hash, kings_row, "call").dump(), true); }),
              "(accepted)");
}

// The research rows a matrix reads, as a view over one stored table.
struct MatrixRows {
    // Each fixture has its own database in memory, so rows from one test cannot reach another.
    qm::core::Connection db{":memory:"};
    MatrixRows() {
        // The view below calls this SQL function, and reading the view fails on a connection that
        // does not have it registered.
        hcomp::register_functions(db);
        db.exec("CREATE TABLE rows(id INTEGER PRIMARY KEY,context TEXT,family TEXT,variant TEXT,ruleset_id TEXT,"
                "holding TEXT,context_known INTEGER,projection_state TEXT,action TEXT)");
        // The label is computed from the stored context each time the view is read, so the
        // expressions under test see a column that the table itself does not hold.
        db.exec("CREATE VIEW matrix AS SELECT *,quillmark_holding_composition_v1(context,family,variant,ruleset_id) "
                "AS holding_composition_v1 FROM rows");
    }
    // known and projection are stored as told and not derived from the context. That allows a row
    // with a complete hand whose projection is still calculating. The older holding class is Pair
    // on each row, whatever the cards are.
    void add(const json& context, bool known, const std::string& projection, const std::string& action,
             const std::string& variant = "five_card_draw") {
        auto insert = db.prepare("INSERT INTO rows(context,family,variant,ruleset_id,holding,context_known,"
                                 "projection_state,action) VALUES(?1,'draw',?2,?3,'Pair',?4,?5,?6)");
        insert.bind(1, context.dump())
            .bind(2, variant)
            .bind(3, "legacy." + variant + ".v1")
            .bind(4, static_cast<int64_t>(known))
            .bind(5, projection)
            .bind(6, action)
            .run();
    }
    std::vector<std::string> column(const std::string& expression, const std::vector<qm::core::SqlValue>& args) {
        // The generated expressions name their columns through the alias d, so the view must be
        // read under it. Ids grow with each insert, so ordering by id puts result i beside row i.
        auto query = db.prepare("SELECT " + expression + " FROM matrix d ORDER BY id");
        // SQL parameters count from 1 and the vector from 0.
        for (size_t i = 0; i < args.size(); ++i) query.bind(static_cast<int>(i + 1), args[i]);
        std::vector<std::string> out;
        while (query.step()) out.push_back(query.column_text(0));
        return out;
    }
};

TEST(HoldingGroups, RowExpressionAgreesWithTheClassifierOnEveryRow) {
    MatrixRows matrix;
    struct Row {
        json context;
        bool known;
        const char* projection;
        const char* action;
        // Set for the one row of another game; the others use the default.
        std::string variant = "five_card_draw";
    };
    std::vector<Row> rows;
    const auto& labelled = five_card_labels();
    // Forty complete hands, each with a label of its own, alternating between raise and call so
    // that a cell can be told from its whole row.
    for (size_t i = 0; i < 40; ++i) rows.push_back({labelled.hands[i], true, "ready", i % 2 ? "call" : "raise"});
    // The hand is complete, but the context is not known yet. The row has to follow the projection
    // state and not the label that the cards would give.
    rows.push_back({labelled.hands[0], false, "calculating", "call"});
    rows.push_back({labelled.hands[1], false, "unavailable", "call"});
    // Next come the holdings without a label, in the order partial, unknown, pending (3 cards + 2
    // replacements = 5) and unavailable because of a sixth card.
    rows.push_back({hand_context({"Kh", "Kd"}, 3), true, "ready", "call"});
    rows.push_back({hand_context({}, 5), true, "ready", "call"});
    rows.push_back({hand_context({"Kh", "Kd", "2c"}, 0, 2), true, "ready", "call"});
    rows.push_back({hand_context({"Kh", "Kd", "2c", "3c", "4c", "5c"}), true, "ready", "call"});
    // The cards could be classified, but not under this variant, so this row covers unsupported
    // rules.
    rows.push_back({labelled.hands[2], true, "ready", "call", "holdem"});
    for (const Row& row : rows) matrix.add(row.context, row.known, row.projection, row.action, row.variant);

    // Hand i has label i, so on the second axis the ranges 0 to 4, 5 to 11 and 30 to 32 put 15 of
    // the first forty rows into groups. The other 25 are known but in no group, which exercises
    // the known:other row.
    const std::vector<json> axes = {
        hg::normalize_axis({{"schema_version", 1}, {"mode", "composition"}, {"holding_classifier", draw_pin()}}),
        hg::normalize_axis(groups_axis({holding_group(labels_from(0, 5), "First"), holding_group(labels_from(5, 7), "Second"),
                                        holding_group(labels_from(30, 3), "Third")})),
    };
    for (const json& axis : axes) {
        std::vector<qm::core::SqlValue> args;
        const std::string sql = hg::axis_row_sql(axis, args);
        // The expression uses plain question marks, which bind by position. Their number must
        // equal the arguments added, or later values would shift to the wrong place.
        EXPECT_EQ(static_cast<size_t>(std::count(sql.begin(), sql.end(), '?')), args.size());
        const std::vector<std::string> got = matrix.column(sql, args);
        ASSERT_EQ(got.size(), rows.size());
        std::set<std::string> row_ids;
        for (size_t i = 0; i < rows.size(); ++i) {
            // The expected id is worked out from the row's own values and not from the SQL, so an
            // error in the expression is not repeated in the expectation.
            EXPECT_EQ(got[i], qm::testing::matrix_row_of(axis, rows[i].context, rows[i].known, rows[i].projection, rows[i].variant))
                << axis["mode"] << " row " << i;
            row_ids.insert(got[i]);
        }
        // Every row id the expression yields is a row of the axis, and each
        // cell selects exactly the rows counted in it.
        for (const std::string& row_id : row_ids) {
            EXPECT_NO_THROW(hg::row_descriptor(axis, row_id)) << row_id;
            for (const char* action : {"call", "raise"}) {
                const json selection = {{"schema_version", 1}, {"axis", axis}, {"axis_hash", hg::axis_hash(axis)},
                                        {"row_id", row_id}, {"action", action}};
                std::vector<qm::core::SqlValue> cell_args;
                const std::string condition = hg::cell_sql(selection, cell_args);
                // The cell repeats the axis expression and so needs all its arguments again, plus
                // two more: the row id and the action.
                ASSERT_EQ(cell_args.size(), args.size() + 2);
                // The row id follows right after the axis arguments. This order must match the
                // order of the question marks in the condition.
                EXPECT_EQ(cell_args[args.size()], qm::core::SqlValue(row_id));
                const std::vector<std::string> selected = matrix.column(condition, cell_args);
                for (size_t i = 0; i < rows.size(); ++i) {
                    // A row is selected exactly when both its id and its action agree. Checking
                    // the unselected rows too catches a condition that is too wide.
                    EXPECT_EQ(selected[i] == "1", got[i] == row_id && std::string(rows[i].action) == action)
                        << row_id << " " << action << " row " << i;
                }
            }
        }
    }
    // A class axis reads the older holding class.
    std::vector<qm::core::SqlValue> none;
    // The text comes straight from the stored holding class, which the fixture sets to Pair.
    EXPECT_EQ(matrix.column(hg::axis_row_sql({{"schema_version", 1}, {"mode", "class"}}, none), none).front(), "class:Pair");
    // The axis added no arguments, as it has no labels to bind.
    EXPECT_TRUE(none.empty());
}

TEST(HoldingGroups, MatchAndKnownConditions) {
    MatrixRows matrix;
    const auto& labelled = five_card_labels();
    matrix.add(labelled.hands[0], true, "ready", "call");
    matrix.add(labelled.hands[3], true, "ready", "call");
    matrix.add(hand_context({"Kh"}, 4), true, "ready", "call");
    // Label 3 belongs to the second row. Label 9 is on no row, so a label without rows must do no
    // harm.
    const json group = holding_group({labelled.labels[3], labelled.labels[9]});
    std::vector<qm::core::SqlValue> args;
    const std::string match = hg::match_sql(group, args);
    // Labels are bound as arguments and never written into the SQL, one question mark for each.
    EXPECT_EQ(match, "(d.holding_composition_v1 IN (?,?))");
    EXPECT_EQ(args.size(), 2u);
    // The first row is known but has another label, and the third has one card and four unknown
    // slots, so neither is in the group.
    EXPECT_EQ(matrix.column(match, args), std::vector<std::string>({"0", "1", "0"}));
    std::vector<qm::core::SqlValue> none;
    // Asks whether a row has a known label at all, in the group or not. The first row therefore
    // counts and the partial one does not, which separates a known miss from an open question.
    EXPECT_EQ(matrix.column(hg::known_sql(group), none), std::vector<std::string>({"1", "1", "0"}));
    // known_sql checks the group too, although its answer does not depend on which labels the
    // group lists.
    EXPECT_EQ(value_error([&] { hg::known_sql(holding_group({})); }),
              "Choose 1 to 64 complete known holding buckets for the exact game");
}

}  // namespace

// Reads tied to a Research question or a root-depth statistic over the
// project's own PokerStars hands: which context checks run in which mode, a cited
// hand held to the prepared Research question and its bucket, and the
// three steps of a depth read (context, attachment preview, save) with the
// receipt that ties them to one database state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notes/note_research_fixture.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/notes/note_contexts.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "support/error_text.hpp"
#include "support/opponent_group_captures.hpp"

namespace note_depth_notes_test {

using nlohmann::json;
using qm::note_contexts::Mode;
using qm::testing::error_text;

// Goes through text to turn an ordered_json into a json, which keeps its keys sorted. Comparisons
// with literals then do not depend on the order in which the answer wrote its members.
json plain(const nlohmann::ordered_json& value) { return json::parse(value.dump()); }

// A neutral question over all decisions with no bucket chosen. The extras are applied last, so a
// test can replace any member, even schema_version, as the prior-line and classifier cases do.
json schema1(json extra = json::object()) {
    json out = {{"schema_version", 1}, {"population", "opportunities"}, {"decision", "all"}, {"facing", "any"},
                {"opponent", "any"},   {"opponent_basis", "aggressor"},   {"round", ""},      {"dimension", "action"},
                {"bucket", nullptr},   {"constraints", json::array()}};
    out.update(extra);
    return out;
}

class NoteDepthNotes : public qm::testing::ResearchNoteStore {
protected:
    // Calls the context checks directly, without a save, so a test can choose the mode itself. The
    // room and player are those of the fixture.
    qm::note_contexts::Binding bind(const json& value, Mode mode) {
        const qm::note_contexts::Environment env{*store->db, *store->analytics, "user"};
        return qm::note_contexts::bind(env, value, room, player, mode);
    }
    // The Research action bucket of the account's decisions in `row`.
    std::vector<std::string> actions(int64_t row) {
        qm::stat_research::StatResearch research(*store->db);
        json params = game;
        params["statistic_id"] = "raises";
        params["version"] = 1;
        // The scope limits the prepared view to the one hand, so the actions come from the same
        // Research preparation that a cited hand is held to.
        const auto view = research.prepare(params, {.scope_options = {{"hand_ids", {row}}}});
        std::vector<std::string> out;
        auto args = view.args;
        // view.sql is the leading part of a statement, and the final SELECT is appended to it.
        // DISTINCT and ORDER BY give each action once in a fixed order, which keeps the bucket
        // chosen from the list repeatable.
        for (const auto& found : research.rows(view.sql + " SELECT DISTINCT action FROM research WHERE hand_row_id=" +
                                                   std::to_string(row) + " ORDER BY action",
                                               args)) {
            out.push_back(std::get<std::string>(found.at("action")));
        }
        return out;
    }
    // Takes the store's own save road, as opposed to bind(), so the checks on receipts, size and
    // concurrent writers run as well.
    json save(const json& payload) {
        return plain(store->save_note_library("/api/note-library/entries", payload, "user"));
    }
};

TEST_F(NoteDepthNotes, DepthAndSelectionChecksRunInTheirModes) {
    // A HUD source and a missing unit_scale are two separate reasons to refuse a depth question.
    // Each gets its own copy, so neither refusal can hide the other.
    json hud = statistic("deep_raises");
    hud["source"] = "hud";
    hud["hud"] = {{"profile", "default"}, {"binding_id", "t"}, {"expected_hud_manifest", std::string(64, 'f')}};
    json no_unit = statistic("deep_raises");
    no_unit["filters"].erase("unit_scale");
    EXPECT_EQ(error_text([&] { bind(hud, Mode::Full); }),
              "Root-depth statistic notes require historical Research; HUD notes remain unsupported");
    EXPECT_EQ(error_text([&] { bind(no_unit, Mode::Full); }),
              "Root-depth notes require one exact draw game, ruleset, currency and source unit");
    // A draft keeps the question without consulting the definition.
    EXPECT_TRUE(bind(no_unit, Mode::Unchecked).bound());
    // The untouched question passes the full checks and is marked as a depth question, not as one
    // about an opponent group. The last test shows the reverse flag set.
    const auto depth = bind(statistic("deep_raises"), Mode::Full);
    EXPECT_TRUE(depth.depth);
    EXPECT_FALSE(depth.group);

    // A classifier selection under a statistic that also counts
    // draw-community hands: refused when saved, kept in a draft.
    store->analytics->save_definition(qm::testing::raise_statistic("mixed_raises", false, {"draw", "draw_community"}));
    // The variant and ruleset must be the ones the classifier pin below is made for. Otherwise the
    // question could be refused for its game before the mixed definition is looked at.
    json five = game;
    five["variant"] = "five_card_draw";
    five["ruleset_id"] = "legacy.five_card_draw.v1";
    json mixed = statistic("mixed_raises",
                           schema1({{"schema_version", 4},
                                    {"holding_classifier", qm::holding_composition::pin_for(
                                                               "draw", "five_card_draw", "legacy.five_card_draw.v1")},
                                    {"constraints", {{{"dimension", "holding_composition_v1"}, {"bucket", "Pair \u00b7 K"}}}}}));
    mixed["filters"] = five;
    EXPECT_EQ(error_text([&] { bind(mixed, Mode::Full); }),
              "Holding composition conditions require one pure-draw definition");
    // The unchecked binding returns the selection as it was sent, its schema 4 included, so a
    // draft loses nothing that a full check would refuse.
    EXPECT_EQ(bind(mixed, Mode::Unchecked).context["research"]["schema_version"], 4);

    // A definition that fixes its own prior line keeps it.
    using namespace qm::testing;
    // The opponent raises in round 0 and the player calls that raise. The same normalized line is
    // used twice below, in the definition and in the note.
    const json line = qm::prior_lines::normalize(
        prior_line({betting_step("opponent_1", 0, {"raise"}), betting_step("self", 0, {"call"}, "positive", "opponent_1")},
                   {"later"}, {binding("opponent_1", "prior_opponent")}));
    json fixed = store->analytics->definition("raises", 1);
    fixed["decision_context"] = {{"schema_version", 4}, {"prior_line", line}};
    // The row is rewritten in place under the same id and version, so the question about "raises"
    // version 1 below meets a definition that carries its own line.
    store->db->prepare("UPDATE statistic_definitions SET definition=?1 WHERE id='raises' AND version=1")
        .bind(1, fixed.dump())
        .run();
    // The note asks for the very line the definition already has. It is refused even so: what
    // counts is that a selection is present, not that it differs.
    const json replacing = statistic("raises", schema1({{"schema_version", 3}, {"prior_line", line}}));
    EXPECT_EQ(error_text([&] { bind(replacing, Mode::Full); }),
              "An immutable prior line cannot be replaced by a note selection");
}

TEST_F(NoteDepthNotes, ACitedHandMustLieInTheSelectedBucket) {
    // The actions of the cited hand are the candidate buckets; without any there would be nothing
    // to select.
    const std::vector<std::string> own = actions(hand);
    ASSERT_FALSE(own.empty());
    // Another hand of the account where none of its decisions has this bucket.
    int64_t outside = 0;
    // Same player, room and variant, so the other hand differs from the cited one in its actions
    // and not in its account or game. The ordering makes the search pick the same hand on each
    // run.
    auto others = store->db->prepare(
        "SELECT DISTINCT p.hand_row_id FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id WHERE p.player=?1 "
        "AND h.room=?2 AND p.variant=?3 AND p.hand_row_id<>?4 ORDER BY 1");
    others.bind(1, player).bind(2, room).bind(3, game["variant"].get<std::string>()).bind(4, hand);
    std::string bucket;
    // Stops at the first hand that lacks one of the cited hand's actions. With call and raise here
    // and only call there, the bucket becomes raise: the cited hand lies inside it, the other
    // outside.
    while (outside == 0 && others.step()) {
        const auto theirs = actions(others.column_int64(0));
        // A hand without any decision in the question would be outside for another reason, and the
        // last check, which drops the bucket, would then fail.
        if (theirs.empty()) continue;
        for (const std::string& action : own) {
            if (std::find(theirs.begin(), theirs.end(), action) == theirs.end()) {
                outside = others.column_int64(0);
                bucket = action;
                break;
            }
        }
    }
    // The loop usually leaves the statement in the middle of its rows. The reset ends that open
    // read before the library runs its own queries.
    others.reset();
    // The test depends on the imported hands containing such a pair, so a lack of one is reported
    // here instead of leading to a misleading failure below.
    ASSERT_NE(outside, 0) << "no hand of the account outside one of its buckets";
    auto notes = library();
    // The bucket is an action of the cited hand, so one selection serves both for the accepted and
    // for the refused attachment.
    const json selected = statistic("raises", schema1({{"bucket", bucket}}));
    const json inside = plain(notes.resolve_attachment(room, player, hand, nullptr, selected));
    EXPECT_EQ(inside["attachment"]["hand_row_id"], hand);
    EXPECT_EQ(error_text([&] { notes.resolve_attachment(room, player, outside, nullptr, selected); }),
              "Attached hand is outside the recorded research question; refresh its selected sample");
    // Without a bucket the same hand belongs to the question.
    EXPECT_EQ(plain(notes.resolve_attachment(room, player, outside, nullptr, statistic("raises", schema1())))
                  ["attachment"]["hand_row_id"],
              outside);
}

TEST_F(NoteDepthNotes, ADepthReadCitesOneOriginalActionUnderItsReceipt) {
    auto notes = library();
    // Context, preview and save all use this one question; the receipt returned by the first step
    // is handed to the other two.
    const json question = statistic("deep_raises");
    const json context = plain(notes.root_depth_context(depth_request(question)));
    EXPECT_EQ(context["kind"], "note_root_depth_context");
    EXPECT_EQ(context["definition"], store->analytics->definition("deep_raises", 1));
    const json receipt = context["root_depth"];
    // The receipt records the store's read revision at this moment, which is what lets a later
    // step notice that the source has moved.
    EXPECT_EQ(receipt["source_revision"], store->read_revision());
    EXPECT_TRUE(receipt.contains("root_depth_context"));

    // Without a target: the player's earliest decision of the hand.
    const json preview = plain(notes.resolve_attachment(room, player, hand, nullptr, question, receipt));
    EXPECT_EQ(preview["kind"], "note_root_depth_attachment");
    // The preview returns the receipt unchanged and does not issue a new one.
    EXPECT_EQ(preview["root_depth"], receipt);
    const json& cited = preview["attachment"];
    EXPECT_EQ(cited["root_target"], target(first_event, first_order));
    ASSERT_FALSE(cited["root_depth_witnesses"].empty());
    // Each witness must be about the cited action itself: a match found for some other decision of
    // the same hand would not support the read.
    for (const json& witness : cited["root_depth_witnesses"]) {
        EXPECT_EQ(witness["state"], "match");
        EXPECT_EQ(witness["source"], cited["root_target"]);
    }
    ASSERT_EQ(cited["replay_targets"]["targets"].size(), 1u);
    EXPECT_EQ(cited["replay_targets"]["targets"][0]["event_index"], first_event);
    // With one: exactly that event and source order.
    const json second = plain(
        notes.resolve_attachment(room, player, hand, nullptr, question, receipt, target(second_event, second_order)));
    EXPECT_EQ(second["attachment"]["root_target"], target(second_event, second_order));
    // Both wrong targets keep a valid event and source order. One changes the hand's digest and
    // the other the player, so the position within the hand is not enough to identify an action.
    json foreign = target(second_event, second_order);
    foreign["canonical_digest"] = std::string(64, 'a');
    json other_player = target(second_event, second_order);
    other_player["player"] = player + "x";
    for (const json& wrong : {foreign, other_player}) {
        EXPECT_EQ(error_text([&] { notes.resolve_attachment(room, player, hand, nullptr, question, receipt, wrong); }),
                  "Choose the exact original source action for this note account and hand");
    }
    EXPECT_EQ(error_text([&] { notes.resolve_attachment(room, player, hand, nullptr, question); }),
              "Original-depth attachments require the fresh note execution receipt");

    // Saving: every attachment keeps its target; proofs are not stored.
    json payload = {{"room", room},          {"player", player},     {"body", "Deep raise"}, {"version", 0},
                    {"statistic", question}, {"root_depth", receipt},
                    {"attachments", {{{"hand_row_id", hand}, {"digest", digest}}}}};
    // The preview falls back to the earliest decision when no target is given, but a save does
    // not: it refuses an attachment that does not name its action.
    EXPECT_EQ(error_text([&] { save(payload); }),
              "Preserve the selected original source action when saving this attachment");
    payload["attachments"][0]["root_target"] = target(second_event, second_order);
    // The draft is the same payload without the execution receipt and with an id of its own.
    const json draft = {{"id", std::string(32, 'd')}, {"owner_id", std::string(32, 'e')}, {"revision", 0},
                        {"payload", [&] {
                             json kept = payload;
                             kept.erase("root_depth");
                             kept["id"] = std::string(32, '1');
                             return kept;
                         }()}};
    // A draft save leaves the receipt current.
    ASSERT_EQ(error_text([&] { store->save_note_library("/api/note-library/drafts", draft, "user"); }), "(no error)");
    // This uses the receipt taken before the draft was stored, so its success shows that the draft
    // did not make it stale.
    const json entry = save(payload)["entry"];
    // The entry keeps the target that identifies the action, while the witnesses and replay
    // targets of the preview are left out.
    EXPECT_EQ(entry["root_depth_note"], true);
    EXPECT_EQ(entry["attachments"][0]["root_target"], target(second_event, second_order));
    EXPECT_FALSE(entry["attachments"][0].contains("root_depth_witnesses"));
    EXPECT_FALSE(entry["attachments"][0].contains("replay_targets"));
    // The saved read advanced the write counter: the old receipt is stale.
    EXPECT_EQ(error_text([&] { notes.resolve_attachment(room, player, hand, nullptr, question, receipt); }),
              "The note source or original depth evidence changed; refresh its exact question");
    // With the entry's id and its current version the update is otherwise in order, so the old
    // receipt is what stops it.
    payload["version"] = 1;
    payload["id"] = entry["id"];
    EXPECT_EQ(error_text([&] { save(payload); }),
              "The note source or original depth evidence changed; refresh its exact question");
}

TEST_F(NoteDepthNotes, ADepthSaveThatMeetsAnotherWriterAsksForARefresh) {
    auto notes = library();
    const json question = statistic("deep_raises");
    const json receipt = plain(notes.root_depth_context(depth_request(question)))["root_depth"];
    const json payload = {{"room", room},          {"player", player},      {"body", "Deep raise"}, {"version", 0},
                          {"statistic", question}, {"root_depth", receipt},
                          {"attachments", {{{"hand_row_id", hand}, {"digest", digest}, {"root_target", target(first_event, first_order)}}}}};
    // The timeout is in milliseconds. It is kept short because the other connection holds its lock
    // for the whole attempt, and waiting longer could not help.
    store->db->busy_timeout(50);
    {
        // A second connection to the same file stands for another writer; the block closes it
        // before the final save.
        qm::core::Connection other(store->path);
        // BEGIN IMMEDIATE takes SQLite's write lock at once without changing any data. The save is
        // thus blocked by the lock alone, and the receipt remains current.
        other.exec("BEGIN IMMEDIATE");
        EXPECT_EQ(error_text([&] { save(payload); }),
                  "The original note source changed while saving; preserve the draft and refresh its exact question");
        other.exec("ROLLBACK");
    }
    // The blocked save must leave no partly written entry behind.
    EXPECT_EQ(store->db->query_int64("SELECT COUNT(*) FROM player_note_entries"), 0);
    // Once the other writer is gone the same receipt still saves.
    EXPECT_EQ(save(payload)["entry"]["version"], 1);
}

TEST_F(NoteDepthNotes, DepthControlsBelongToDepthQuestionsOnly) {
    auto notes = library();
    // A genuine receipt, so the refusals below come from pairing it with an ordinary statistic and
    // not from its content.
    const json receipt = plain(notes.root_depth_context(depth_request(statistic("deep_raises"))))["root_depth"];
    EXPECT_EQ(error_text([&] { notes.resolve_attachment(room, player, hand, nullptr, statistic("raises"), receipt); }),
              "Original-depth controls require an immutable context 14 note");
    EXPECT_EQ(error_text([&] { notes.root_depth_context(depth_request(statistic("raises"))); }),
              "Choose one immutable historical context 14 statistic");
    // The request is closed: one unknown member is enough to refuse it, even beside a valid depth
    // question.
    json extra = depth_request(statistic("deep_raises"));
    extra["limit"] = 1;
    EXPECT_EQ(error_text([&] { notes.root_depth_context(extra); }),
              "Root-depth note context requires its closed schema 1 account and question");
    // Checks the rule in both directions. An ordinary statistic with a receipt is refused first;
    // then the same payload gets a depth statistic and loses the receipt, and is refused for the
    // lack of it.
    json plain_save = {{"room", room}, {"player", player}, {"body", "x"}, {"version", 0},
                       {"statistic", statistic("raises")}, {"root_depth", receipt}};
    EXPECT_EQ(error_text([&] { save(plain_save); }),
              "Depth execution receipts require an immutable historical context 14 note");
    plain_save["statistic"] = statistic("deep_raises");
    plain_save.erase("root_depth");
    EXPECT_EQ(error_text([&] { save(plain_save); }), "Root-depth note saves require the fresh exact execution receipt");
}

TEST_F(NoteDepthNotes, TheStoreServesDepthQuestionsThroughItsCheckedReportRoad) {
    const json question = statistic("deep_raises");
    // These are the two read steps of the earlier test, now asked for by path through the store
    // instead of directly from the library.
    const json context =
        plain(store->note_library("/api/note-library/root-depth-context", depth_request(question), "user"));
    EXPECT_EQ(context["kind"], "note_root_depth_context");
    EXPECT_EQ(context["root_depth"]["source_revision"], store->read_revision());
    // The underscored member is for the store's own check before publication and must not reach
    // the caller.
    EXPECT_FALSE(context.contains("_note_root_depth_source_revision"));
    const json preview = plain(store->note_library("/api/note-library/attachment",
                                                   {{"room", room},
                                                    {"player", player},
                                                    {"hand_row_id", hand},
                                                    {"statistic", question},
                                                    {"root_depth", context["root_depth"]}},
                                                   "user"));
    // No target was sent, so the store road falls back to the earliest decision, just as the
    // direct call does.
    EXPECT_EQ(preview["attachment"]["root_target"], target(first_event, first_order));
    EXPECT_FALSE(preview.contains("_note_root_depth_source_revision"));
    // A plain read is dispatched on the connection as it is.
    EXPECT_EQ(plain(store->note_library("/api/note-library/entries", {{"room", room}, {"player", player}}, "user"))
                  ["total"],
              0);
}

// Another process committing to the file while a read runs: the store road
// refuses to publish what it read, each evidence kind with its own message.
TEST_F(NoteDepthNotes, TheStoreRoadRefusesAReadWhoseSourceMovedBeforePublication) {
    qm::core::Connection other(store->path);
    // The table is created before any read starts, so what happens during the read is a single
    // committed insert into a table that has nothing to do with notes.
    other.exec("CREATE TABLE IF NOT EXISTS outside_writes(n INTEGER)");
    const auto read_while_another_process_writes = [&](const std::string& path, const json& request) {
        bool written = false;
        // SQLite calls the handler about every 100 virtual machine steps while the store's
        // connection works, which places the write inside the read. The flag limits it to one
        // insert per call of the helper.
        store->db->set_progress_handler(100, [&] {
            if (!written) {
                written = true;
                other.exec("INSERT INTO outside_writes VALUES (1)");
            }
            // Zero lets the query continue; any other value would interrupt it and the read would
            // fail for the wrong reason.
            return 0;
        });
        std::string outcome = "(no error)";
        // The more specific handler stands first, so a refused publication is reported with its
        // status, as in "409 The original note source changed...", and other errors with their
        // text alone.
        try {
            store->note_library(path, request, "user");
        } catch (const qm::core::ReportReadError& error) {
            outcome = std::to_string(error.status()) + " " + error.what();
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        // The handler refers to `written`, a local variable, so it has to be removed before the
        // helper returns.
        store->db->clear_progress_handler();
        // Without this a read too short to trigger the handler would look as if it had met no
        // other writer.
        EXPECT_TRUE(written);
        return outcome;
    };
    const json depth = depth_request(statistic("deep_raises"));
    EXPECT_EQ(read_while_another_process_writes("/api/note-library/root-depth-context", depth),
              "409 The original note source changed before publication; refresh its exact question.");
    // The attachment road takes its own kind of evidence, a holding, so its refusal must carry a
    // different message from the depth context above.
    json holding = qm::testing::holding_attachment_request(*store);
    ASSERT_TRUE(holding.is_object()) << "no betting decision with a known first card";
    // The HTTP road's pins are checked before a store read.
    holding.erase("expected_dataset");
    holding.erase("expected_database_epoch");
    EXPECT_EQ(read_while_another_process_writes("/api/note-library/attachment", holding),
              "409 The source holding changed before its note attachment was published.");
    // Left alone, both publish without their private members.
    const json context = plain(store->note_library("/api/note-library/root-depth-context", depth, "user"));
    EXPECT_FALSE(context.contains("_note_root_depth_source_revision"));
    const json attached = plain(store->note_library("/api/note-library/attachment", holding, "user"));
    EXPECT_EQ(attached["attachment"]["hand_row_id"], holding["hand_row_id"]);
    EXPECT_FALSE(attached.contains("_note_holding_context"));
}

TEST_F(NoteDepthNotes, ACapturedGroupReadIsBoundedByItsCanonicalSize) {
    // The group has one member, an account that differs from the note's own player, captured as it
    // is at this point.
    const json line = qm::testing::opening_raiser_line(qm::testing::capture("regs", {{room, player + "x"}}));
    const json question = statistic("raises", qm::testing::selection9(line));
    EXPECT_TRUE(bind(question, Mode::Full).group);
    // Exponent numbers take more room written canonically than as sent.
    json attachments = json::array();
    // As 1e9 plus a comma a number takes 4 bytes, 800000 in all. Written out as 1000000000 with a
    // comma it takes at least 11, so 200000 of them reach 2200000 and pass the limit of 2097152.
    for (int i = 0; i < 200000; ++i) attachments.push_back(1e9);
    const json payload = {{"room", room},          {"player", player},         {"body", "x"},
                          {"version", 0},          {"statistic", question},    {"attachments", attachments}};
    EXPECT_EQ(error_text([&] { save(payload); }), "Opponent note request exceeds 2097152 UTF-8 bytes");

    // Saved, the captured groups are admitted for authoring: the read is
    // written while its alias is the captured one, refused once it changed.
    const json alias = qm::testing::group_alias("regs", {{room, player + "x"}});
    // The alias is stored with the same id and member as the capture in the question, which is
    // what the save below needs to be admitted.
    qm::testing::save_alias(*store->db, alias);
    json small = payload;
    // Dropping the attachments brings the payload well under the size limit, so the remaining
    // saves are decided by the alias.
    small.erase("attachments");
    const json entry = save(small)["entry"];
    EXPECT_EQ(entry["statistic"]["research"]["schema_version"], 9);
    // Only the name changes and the member stays the same, yet the alias no longer equals the
    // captured one.
    json renamed = alias;
    renamed["name"] = "Renamed";
    qm::testing::save_alias(*store->db, renamed);
    small["id"] = entry["id"];
    small["version"] = 1;
    bool conflict = false;
    // Only the conflict type is caught. Any other exception leaves the test body and fails the
    // test, so a refusal for a different reason cannot pass for this one.
    try {
        save(small);
    } catch (const qm::opponent_group_consumers::OpponentGroupConflict&) {
        conflict = true;
    }
    EXPECT_TRUE(conflict);
    // The entry is read back to show that the refused update wrote nothing: its version is still
    // the 1 of the first save.
    EXPECT_EQ(plain(library().query_entries({{"room", room},
                                             {"player", player},
                                             {"statistic", nullptr},
                                             {"schema_version", 1},
                                             {"expected_dataset", "user"},
                                             {"expected_database_epoch", store->database_epoch}}))["entries"][0]
                  ["version"],
              1);
}

}  // namespace note_depth_notes_test

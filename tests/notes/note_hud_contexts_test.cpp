// HUD questions of reads checked against the table's current admission: the
// seat's person population comes from the manifest, a changed one is a
// conflict, and a hand of another member of that population may be cited.

#include <gtest/gtest.h>

#include "quill_mark/notes/note_attachments.hpp"
#include "quill_mark/notes/note_contexts.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "notes/note_hud_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::note_contexts::Mode;
using qm::testing::error_text;

namespace {

// Members are built in the order written: the store needs the directory, admitting the table needs
// the store, and context() reads the admitted table. Reordering them would use a member before it
// exists.
struct NoteHudContexts : ::testing::Test {
    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    // A snapshot of the admission at setup. Changes made to the alias later do not alter it, so
    // context() goes on sending the manifest id from that moment.
    json table = qm::testing::admit_club_table(store);
    qm::note_contexts::Environment env{*store.db, *store.analytics, "user"};

    json context() { return qm::testing::club_hud_context(store, table); }
};

}  // namespace

// context() sends no population, so the one found after binding was added by bind. Annie belongs
// to it through the alias, although her hand was played at Beta and the question is about Alpha.
TEST_F(NoteHudContexts, ThePopulationComesFromTheAdmittedManifest) {
    const auto bound = qm::note_contexts::bind(env, context(), "Club", "Ann", Mode::Full);
    // Must stop the test on failure: bound is const, and reading a missing key of a const json
    // with [] is undefined behaviour.
    ASSERT_TRUE(bound.context.contains("population")) << bound.context.dump();
    const json& population = bound.context["population"];
    EXPECT_EQ(population["alias_id"], "ann");
    EXPECT_EQ(population["members"], json::array({{{"room", "Club"}, {"player", "Ann"}}, {{"room", "Club"}, {"player", "Annie"}}}));
    // The same population as sent keeps the key; a different one is a conflict.
    json sent = context();
    // Sending back what bind returned must be harmless, since a client reopens a read with its
    // stored context.
    sent["population"] = population;
    EXPECT_EQ(qm::note_contexts::bind(env, sent, "Club", "Ann", Mode::View).key, bound.key);
    // Only the display name differs and the members are the same, so the comparison covers more
    // than the list of accounts.
    sent["population"]["name"] = "Someone else";
    EXPECT_EQ(error_text([&] { qm::note_contexts::bind(env, sent, "Club", "Ann", Mode::Full); }),
              "HUD note population changed; reopen its current statistic context");
    // A draft checks the population's shape only.
    EXPECT_EQ(qm::note_contexts::bind(env, sent, "Club", "Ann", Mode::Unchecked).context["population"]["name"],
              "Someone else");
    // Ann is the target seat, and leaving her out is an error of form, so even Unchecked refuses
    // it. The altered name is still there but does not matter in this mode.
    sent["population"]["members"] = json::array({{{"room", "Club"}, {"player", "Annie"}}});
    EXPECT_EQ(error_text([&] { qm::note_contexts::bind(env, sent, "Club", "Ann", Mode::Unchecked); }),
              "HUD note population must include its target seat account");

    // A manifest the table no longer has.
    json other = context();
    // Starts from a new context without a population, so the refusal comes from the manifest id
    // and not from the population comparison above.
    other["hud"]["expected_hud_manifest"] = std::string(64, '0');
    EXPECT_EQ(error_text([&] { qm::note_contexts::bind(env, other, "Club", "Ann", Mode::Full); }),
              "The HUD configuration changed. Review and admit the updated profile before continuing.");
}

// Hand 2 is Annie's, played at Beta. It can be cited in a read about Ann only through the
// population that Full binding took from the manifest.
TEST_F(NoteHudContexts, AMembersHandMayBeCitedUnderThePopulation) {
    const auto bound = qm::note_contexts::bind(env, context(), "Club", "Ann", Mode::Full);
    // The query result is dereferenced without a check; this relies on the fixture having imported
    // a hand with that id.
    const int64_t annie_hand = *store.db->query_int64("SELECT id FROM hands WHERE hand_id = '2'");
    const std::string digest = *store.db->query_text("SELECT digest FROM hands WHERE hand_id = '2'");
    // The expectation sits inside error_text so that an exception shows up as a readable message
    // in the comparison below.
    const std::string message = error_text([&] {
        EXPECT_EQ(qm::note_attachments::resolve(env, "Club", "Ann", annie_hand, digest, bound)["hand_row_id"], annie_hand);
    });
    EXPECT_EQ(message, "(no error)");
    // Without the population the hand is not Ann's.
    EXPECT_EQ(error_text([&] { qm::note_attachments::resolve(env, "Club", "Ann", annie_hand, digest, {}); }),
              qm::note_attachments::UNAVAILABLE);
}

TEST_F(NoteHudContexts, AHandThatLeavesThePopulationIsServedUnavailable) {
    const int64_t annie_hand = *store.db->query_int64("SELECT id FROM hands WHERE hand_id = '2'");
    const int64_t ann_hand = *store.db->query_int64("SELECT id FROM hands WHERE hand_id = '1'");
    // Reads the stored digest, so each attachment matches its hand at the time of saving.
    const auto digest_of = [&](int64_t row) {
        return *store.db->query_text("SELECT digest FROM hands WHERE id = " + std::to_string(row));
    };
    qm::note_library::NoteLibrary notes(*store.db);
    // Annie's hand goes first and Ann's second; the index checks below depend on that order.
    // Version 0 creates the read.
    const auto saved = notes.save_entry({{"room", "Club"},
                                         {"player", "Ann"},
                                         {"version", 0},
                                         {"statistic", context()},
                                         {"attachments",
                                          {{{"hand_row_id", annie_hand}, {"digest", digest_of(annie_hand)}},
                                           {{"hand_row_id", ann_hand}, {"digest", digest_of(ann_hand)}}}}});
    // The context was sent without a population, so saving binds the question and stores the
    // result, members included.
    EXPECT_EQ(saved["statistic"]["population"]["alias_id"], "ann");
    EXPECT_EQ(saved["attachments"][0]["available"], true);
    EXPECT_EQ(saved["attachments"][1]["available"], true);

    // Annie leaves the person alias: the stored question no longer admits.
    store.save_alias({{"id", "ann"}, {"name", "Ann"}, {"kind", "person"},
                      {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}})}});
    // Listed without a statistic, so the outdated question is not sent again and the read still
    // appears.
    const auto listed = notes.list_entries("Club", "Ann");
    ASSERT_EQ(listed["entries"].size(), 1u);
    EXPECT_EQ(listed["entries"][0]["attachments"][0]["available"], false);
    // Ann's own hand is lost too, although she is still a member: hands are judged under the
    // stored question, and that question as a whole no longer matches the alias.
    EXPECT_EQ(listed["entries"][0]["attachments"][1]["available"], false);
}

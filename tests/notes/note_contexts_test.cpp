// Statistic questions of reads and the hands they cite: binding in the three
// modes, the grouping key, attachment resolution and availability.

#include <gtest/gtest.h>

#include "quill_mark/notes/note_attachments.hpp"
#include "quill_mark/notes/note_contexts.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "notes/note_library_fixture.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::note_contexts::Mode;
using qm::testing::error_text;
using qm::testing::note_payload;

namespace {

// The library answers in ordered_json, a different type from json. The text round trip gives a
// plain json, whose object comparison does not depend on key order.
json plain(const nlohmann::ordered_json& value) { return json::parse(value.dump()); }

// Each test gets a new object of this fixture, so no stored hand or note carries over. The
// NoteLibraryStore base is constructed before the member env, which is why env can be built from
// store here.
struct NoteContexts : ::testing::Test, qm::testing::NoteLibraryStore {
    qm::note_contexts::Environment env{*store.db, *store.analytics, "user"};

    // Hashes the definition the store holds now, so a bound question matches it unless a test
    // replaces the hash on purpose.
    std::string vpip_hash() { return qm::hud_manifest::canonical_hash(store.analytics->definition("vpip", 1)); }
    // Builds a historical question. Room and player are written after the caller's filters and
    // replace them, so a test that needs another player must change the returned value instead.
    json history(json filters = json::object()) {
        filters["room"] = "PokerStars";
        filters["player"] = "Ann";
        return {{"id", "vpip"}, {"version", 1}, {"definition_hash", vpip_hash()}, {"filters", filters}};
    }
    // Builds a HUD question in which only the table binding varies. Its manifest id is a
    // well-formed filler that no table was admitted under, so the tests here bind it with
    // Mode::Unchecked.
    json hud(const std::string& binding) {
        return {{"id", "vpip"},
                {"version", 1},
                {"definition_hash", vpip_hash()},
                {"source", "hud"},
                {"filters",
                 {{"room", "PokerStars"}, {"player", "Ann"}, {"family", "draw"}, {"variant", "deuce_triple"},
                  {"ruleset_id", "legacy.deuce_triple.v1"}, {"betting", "limit"}, {"game_kind", "cash"},
                  {"currency", "USD"}, {"unit_scale", 100}}},
                {"hud", {{"profile", "default"}, {"binding_id", binding}, {"expected_hud_manifest", std::string(64, 'f')}}}};
    }
    // The player is passed apart from the question because bind compares the two. Full is the
    // default, so a plain call also checks the definition hash against the store.
    qm::note_contexts::Binding bind(const json& value, Mode mode = Mode::Full, const std::string& player = "Ann") {
        return qm::note_contexts::bind(env, value, "PokerStars", player, mode);
    }
};

}  // namespace

// Of the four extra filters sent first, zero, empty text and null fall away and hero_only false
// stays, since false is a choice that differs from saying nothing. Room, player and hero_only
// remain.
TEST_F(NoteContexts, KeptFiltersDropEmptyValuesButKeepAnExplicitHeroChoice) {
    const json bound = bind(history({{"min_hands", 0}, {"table_name", ""}, {"unit_scale", nullptr}, {"hero_only", false}}))
                           .context;
    EXPECT_EQ(bound["filters"], (json{{"room", "PokerStars"}, {"player", "Ann"}, {"hero_only", false}}));
    // min_hands is dropped for being zero and not for its name: 3 is kept.
    EXPECT_EQ(bind(history({{"hero_only", true}, {"min_hands", 3}})).context["filters"],
              (json{{"room", "PokerStars"}, {"player", "Ann"}, {"hero_only", true}, {"min_hands", 3}}));
    // An omitted hero_only must stay absent. Filling in a default would make this question look
    // like the one that chose false.
    EXPECT_FALSE(bind(history()).context["filters"].contains("hero_only"));
    // The client may name the filters `scope`; the bound context names them `filters`.
    json scoped = history();
    // Copy first, then erase: a question carrying both names is refused, even when the two are
    // equal, as the Refusals test shows.
    scoped["scope"] = scoped["filters"];
    scoped.erase("filters");
    const auto binding = bind(scoped);
    EXPECT_EQ(binding.context, bind(history()).context);
    // The question sent no source, so history is what bind fills in. The key can also be computed
    // again from the bound context alone.
    EXPECT_EQ(binding.context["source"], "history");
    EXPECT_EQ(binding.key, qm::note_contexts::statistic_key(binding.context));
}

// These refusals concern the form of the question, so they must hold for drafts as well as for
// full binding. Each case starts from a valid question and breaks one rule, so that its message
// can come from that rule.
TEST_F(NoteContexts, Refusals) {
    struct Case {
        json value;
        std::string message;
    };
    json both = history();
    both["scope"] = both["filters"];
    json zero = history();
    zero["version"] = 0;
    json hash = history();
    // Wrong in form, not just out of date. That is why Unchecked refuses it too, while a
    // well-formed hash that differs from the definition passes there.
    hash["definition_hash"] = "ABC";
    json source = history();
    source["source"] = "live";
    json borrowed = history();
    // The mere presence of the key is refused on a historical question, even with a null value.
    borrowed["population"] = nullptr;
    json research = history();
    research["research"] = {{"schema_version", 9}};
    json other_player = history();
    // Changed after the call, because history() would overwrite a player given in its argument.
    other_player["filters"]["player"] = "Bob";
    json position = hud("table-1");
    position["filters"]["position"] = "BB";
    const std::vector<Case> cases = {
        {json{{"id", "vpip"}, {"extra", 1}}, "Statistic note requires an exact definition and filter context"},
        {both, "Statistic note requires an exact definition and filter context"},
        {zero, "Statistic revision must be a bounded integer"},
        {hash, "Statistic note requires the exact definition hash and revision"},
        {history({{"colour", "red"}}), "Statistic notes require closed report filters"},
        {other_player, "Statistic notes must retain the exact target room and player"},
        {source, "Choose historical or HUD statistic context"},
        {borrowed, "Historical notes do not borrow HUD admission controls"},
        {research, "Note 9 requires the complete closed research selection"},
    };
    for (const auto& c : cases) {
        // Running both modes guards against a form check slipping into the part that Unchecked
        // skips.
        for (const Mode mode : {Mode::Full, Mode::Unchecked}) {
            EXPECT_EQ(error_text([&] { bind(c.value, mode); }), c.message) << c.value.dump();
        }
    }
    // A HUD question is one admitted table scope; a position is not part of it.
    EXPECT_NE(error_text([&] { bind(position, Mode::Unchecked); }).find("HUD scope requires exactly"), std::string::npos);
}

// The key groups reads by their question, while the context records where the question was asked.
// Binding ids table-1 and table-2 therefore give unequal contexts and one key; putting the binding
// id into the key would split a player's reads by table.
TEST_F(NoteContexts, HudReadsOfOneQuestionShareTheirKeyAcrossTables) {
    const auto first = bind(hud("table-1"), Mode::Unchecked);
    const auto second = bind(hud("table-2"), Mode::Unchecked);
    EXPECT_NE(first.context, second.context);
    EXPECT_EQ(first.key, second.key);
    // Another question (here a historical one) is another key.
    EXPECT_NE(bind(history(), Mode::Unchecked).key, first.key);
    json missing = hud("table-1");
    // Dropping one field of the hud object is enough for a refusal even without the admission
    // check, so a stored draft still names its profile.
    missing["hud"].erase("profile");
    EXPECT_EQ(error_text([&] { bind(missing, Mode::Unchecked); }), "HUD notes require the admitted table/profile manifest");
}

// A draft must not lose the editor's work because a definition moved on, so saving it skips the
// comparison that Full, View and listing make.
TEST_F(NoteContexts, ADraftKeepsAChangedDefinitionThatListingRefuses) {
    json changed = history();
    // Sixty-four lowercase hex digits pass the form check, so what fails later is the comparison
    // with the definition in the store.
    changed["definition_hash"] = std::string(64, 'a');
    auto notes = library();
    const json payload = note_payload({{"id", std::string(32, '1')}, {"statistic", changed}});
    // Revision 0 creates the draft. The payload carries a note id because a draft without one is
    // refused.
    EXPECT_EQ(notes.save_draft({{"id", std::string(32, 'd')}, {"owner_id", std::string(32, 'e')}, {"revision", 0},
                                {"payload", payload}})["payload"]["statistic"]["definition_hash"],
              std::string(64, 'a'));
    for (const Mode mode : {Mode::Full, Mode::View}) {
        // Caught by type, since callers must be able to tell a conflict from a bad value. Another
        // exception type escapes the handler and fails the test.
        try {
            bind(changed, mode);
            ADD_FAILURE() << "bound a changed definition";
        } catch (const qm::note_contexts::NoteLibraryConflict& conflict) {
            EXPECT_STREQ(conflict.what(), qm::note_contexts::DEFINITION_CHANGED);
        }
    }
    // Listing with an outdated question is an error and not an empty list, which would read as
    // having no notes.
    EXPECT_EQ(error_text([&] { notes.list_entries("PokerStars", "Ann", changed); }), qm::note_contexts::DEFINITION_CHANGED);
}

// A citation needs a usable hand in which the account, or a member of the bound population, took
// part. It must also match the digest, if one is sent, and fall inside the statistic's filters, if
// a statistic is bound.
TEST_F(NoteContexts, AttachmentsResolveOnlyHandsOfTheAccountAndQuestion) {
    const auto [row, digest] = hand(qm::testing::three_player_hand("2001"));
    // Renaming Ann to Dee gives a hand in which Ann has no seat, while Bob and Cy still do.
    const auto [other_row, other_digest] = hand(qm::testing::renamed(qm::testing::three_player_hand("2002"), "Ann", "Dee"));
    // An empty binding stands for a general read with no statistic, so only the account and the
    // hand itself are checked.
    const auto none = qm::note_contexts::Binding{};
    const json stored = qm::note_attachments::resolve(env, "PokerStars", "Ann", row, digest, none);
    EXPECT_EQ(stored["hand_row_id"], row);
    EXPECT_EQ(stored["hand_id"], "2001");
    EXPECT_EQ(stored["digest"], digest);
    EXPECT_EQ(stored["table_name"], "Alpha");
    EXPECT_EQ(stored["status_at_attach"], "complete");

    struct Case {
        std::string player;
        int64_t row;
        // Null means the caller captured no digest, and the comparison is skipped. The later call
        // with a null digest resolves normally.
        json expected_digest;
        json statistic;
        std::string message;
    };
    // The first three cases share one message: another player's hand, the same mix-up from the
    // other side, and row 999, which does not exist. The fourth has the right account but the
    // digest of hand 2002, and the last is shut out by its variant filter alone.
    const std::vector<Case> cases = {
        {"Ann", other_row, nullptr, nullptr, qm::note_attachments::UNAVAILABLE},
        {"Dee", row, nullptr, nullptr, qm::note_attachments::UNAVAILABLE},
        {"Ann", 999, nullptr, nullptr, qm::note_attachments::UNAVAILABLE},
        {"Ann", row, other_digest, nullptr, "Attached hand changed; reopen its current replay before saving the read"},
        {"Ann", row, nullptr, history({{"variant", "deuce_single"}}),
         "Attached hand is outside this statistic context or its reviewed HUD population"},
    };
    for (const auto& c : cases) {
        // Bound outside the try block, so a refusal of the question itself fails the test and
        // cannot pass for an attachment conflict.
        const auto binding = bind(c.statistic, Mode::Full, c.player);
        try {
            qm::note_attachments::resolve(env, "PokerStars", c.player, c.row, c.expected_digest, binding);
            ADD_FAILURE() << "resolved " << c.player << " " << c.row;
        } catch (const qm::note_contexts::NoteLibraryConflict& conflict) {
            EXPECT_EQ(std::string(conflict.what()), c.message);
        }
    }
    // The counterpart of the deuce_single case: the same hand resolves once the variant filter is
    // gone, so that filter caused the refusal.
    EXPECT_EQ(qm::note_attachments::resolve(env, "PokerStars", "Ann", row, nullptr, bind(history()))["hand_row_id"], row);
    // A pending hand may be cited; an invalid one may not.
    const auto [pending, pending_digest] = hand(qm::testing::three_player_hand("2003"), "pending");
    EXPECT_EQ(qm::note_attachments::resolve(env, "PokerStars", "Ann", pending, pending_digest, none)["status_at_attach"],
              "pending");
    // An invalid hand gets the same answer as a missing one, although its row exists and its
    // digest matches.
    const auto [invalid, invalid_digest] = hand(qm::testing::three_player_hand("2004"), "invalid");
    EXPECT_EQ(error_text([&] { qm::note_attachments::resolve(env, "PokerStars", "Ann", invalid, invalid_digest, none); }),
              qm::note_attachments::UNAVAILABLE);
}

// The hand seats Dee and not Ann. It resolves for Ann because both accounts are members of the
// bound population, and stops resolving when the binding is empty.
TEST_F(NoteContexts, APopulationLetsAMembersHandBeCited) {
    const auto [row, digest] = hand(qm::testing::renamed(qm::testing::three_player_hand("2101"), "Ann", "Dee"));
    // Put together by hand because bind refuses a population on a historical question; resolve
    // works from the context it is given.
    qm::note_contexts::Binding population;
    population.context = {{"source", "history"},
                          {"filters", {{"room", "PokerStars"}}},
                          {"population",
                           {{"members", {{{"room", "PokerStars"}, {"player", "Ann"}}, {{"room", "PokerStars"}, {"player", "Dee"}}}}}}};
    EXPECT_EQ(qm::note_attachments::resolve(env, "PokerStars", "Ann", row, digest, population)["hand_row_id"], row);
    EXPECT_EQ(error_text([&] { qm::note_attachments::resolve(env, "PokerStars", "Ann", row, digest, {}); }),
              qm::note_attachments::UNAVAILABLE);
}

TEST_F(NoteContexts, AttachmentListsAreClosedAndServedWithAvailability) {
    const auto [row, digest] = hand(qm::testing::three_player_hand("2201"), "pending");
    const auto [invalidated, invalidated_digest] = hand(qm::testing::three_player_hand("2202"));
    const auto [kept, kept_digest] = hand(qm::testing::three_player_hand("2203"));
    auto notes = library();
    // The empty body is accepted here because hands are attached; without them the save would be
    // refused.
    const json entry = plain(notes.save_entry(note_payload(
        {{"body", ""},
         {"attachments",
          {{{"hand_row_id", row}, {"digest", digest}}, {{"hand_row_id", invalidated}, {"digest", invalidated_digest}},
           {{"hand_row_id", kept}, {"digest", kept_digest}}}}})));
    // A hard stop, since the checks further down pick attachments by position.
    ASSERT_EQ(entry["attachments"].size(), 3u);
    for (const auto& attachment : entry["attachments"]) EXPECT_EQ(attachment["available"], true);
    // Availability is worked out each time a read is served. A stored flag would go stale as soon
    // as a hand changed.
    EXPECT_FALSE(store.db->query_text("SELECT attachments FROM player_note_entries")->find("available") != std::string::npos);

    // The pending hand upgraded under a new digest; another hand invalidated.
    store.db->exec("UPDATE hands SET status = 'complete', digest = '" + std::string(64, '9') + "' WHERE id = " +
                   std::to_string(row));
    store.db->exec("UPDATE hands SET status = 'invalid' WHERE id = " + std::to_string(invalidated));
    const json listed = plain(notes.list_entries("PokerStars", "Ann"));
    // A reference into listed, which must stay alive as a named value for the checks below.
    const json& served = listed["entries"][0]["attachments"];
    // The hand is now complete, a better status than when it was attached, yet it is unavailable
    // because its digest no longer matches. The read keeps showing the digest it was saved with.
    EXPECT_EQ(served[0]["available"], false);
    EXPECT_EQ(served[0]["digest"], digest);
    // The opposite case: the digest still matches, but the status is invalid. The third hand was
    // left alone and shows that the change is per attachment.
    EXPECT_EQ(served[1]["available"], false);
    EXPECT_EQ(served[2]["available"], true);

    json nine = json::array();
    // One more than the limit of eight. Only three hands are stored, so getting the count message
    // also shows that the size is checked before the rows are looked up.
    for (int i = 1; i <= 9; ++i) nine.push_back({{"hand_row_id", i}, {"digest", kept_digest}});
    const std::vector<std::pair<json, std::string>> refused = {
        {nine, "Attach at most eight source hands per read"},
        {json::array({{{"hand_row_id", kept}, {"digest", kept_digest}}, {{"hand_row_id", kept}, {"digest", kept_digest}}}),
         "An attached hand must appear once per read"},
        {json::array({{{"hand_row_id", kept}, {"digest", kept_digest}, {"room", "PokerStars"}}}),
         "Hand attachments require only the exact row and source digest"},
        {json::array({{{"hand_row_id", kept}, {"digest", "x"}}}), "Attached hand requires its exact source digest"},
        {json::array({{{"hand_row_id", 0}, {"digest", kept_digest}}}), "Attached hand must be a bounded integer"},
        {json::array({{{"hand_row_id", kept},
                       {"digest", kept_digest},
                       {"root_target", {{"player", "Ann"}, {"event_index", 2}, {"source_order", nullptr},
                                        {"canonical_digest", kept_digest}}}}}),
         "Original source actions require their captured historical statistic question"},
    };
    for (const auto& [attachments, message] : refused) {
        EXPECT_EQ(error_text([&] { notes.save_entry(note_payload({{"attachments", attachments}})); }), message);
    }
}

// A read about one side of an expression carries that side's lineage, and bind checks that the
// read names the same statistic as the pinned leaf.
TEST_F(NoteContexts, AnExpressionComponentMustBeTheLeafItsRootPins) {
    // Reference and coverage requirement are copied from the current metadata, so the saved
    // expression pins the definitions exactly as the store has them.
    const auto pin = [&](const char* id) {
        const json metadata = qm::statistic_expressions::metadata(*store.analytics, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", "rate"},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    const json root = store.save_definition(
        {{"kind", "expression"},
         {"name", "VPIP less PFR"},
         {"expression",
          {{"schema_version", 1}, {"operation", "rate_difference"}, {"left", pin("vpip")}, {"right", pin("pfr")}}}});
    const json lineage = qm::statistic_expressions::context(*store.analytics, root, "left").lineage;
    json component = history();
    component["expression_context"] = lineage;
    const auto bound = bind(component);
    EXPECT_EQ(bound.context["expression_context"], lineage);
    // VPIP as a component of this expression is a different question from VPIP alone, so the
    // lineage has to count in the key.
    EXPECT_NE(bound.key, bind(history()).key);

    // The right-hand leaf is PFR, not the VPIP this read names.
    component["expression_context"] = qm::statistic_expressions::context(*store.analytics, root, "right").lineage;
    // Unchecked refuses it as well, so a draft cannot hold a component whose leaf and lineage
    // disagree.
    for (const Mode mode : {Mode::Full, Mode::Unchecked}) {
        EXPECT_EQ(error_text([&] { bind(component, mode); }),
                  "Statistic note leaf differs from its immutable expression component");
    }
}

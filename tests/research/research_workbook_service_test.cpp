// The Saved Research service: appended revisions through the store's
// publication, version pins, the active and revision budgets, archive and
// adoption after a restored epoch, pin states, the library page and runs.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/research_workbook_service.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/workbook_fixture.hpp"
#include "support/opponent_group_captures.hpp"

namespace {

namespace wb = qm::research_workbooks;
using nlohmann::json;
using qm::research_workbook_service::ResearchWorkbooks;
using qm::testing::error_text;

// The helpers here build plain JSON request bodies that each test then amends with with(), so a
// case differs from a valid request in the members it names. Writes go through publish() and the
// store; reads, preflights and runs go straight to service(). The dataset is "user" throughout, in
// context() and as the argument beside the body, so another dataset has to be put in by hand.
class WorkbookService : public qm::testing::WorkbookStore {
protected:
    // Pads the decimal digits with zeros to 32 characters after the prefix: 7 becomes 31 zeros and
    // a 7, and 51 becomes 30 zeros and 51. Decimal digits are also valid hex digits, so the result
    // can pass for a hex identifier. n must not be negative, or a minus sign would end up in the
    // ID.
    static std::string id_of(int n) {
        std::string hex = std::to_string(n);
        return "workbook_" + std::string(32 - hex.size(), '0') + hex;
    }

    // Reads the store's epoch at the moment of the call. A body built before move_epoch()
    // therefore keeps naming the old epoch, while one built afterwards names the new one; several
    // tests depend on which side of the move they build it.
    json context() { return {{"expected_dataset", "user"}, {"expected_database_epoch", store->database_epoch}}; }

    // expected_version 0 with a null hash says that no revision exists yet. Null cards mean a
    // single draft "a". schema is the transport number of the request, which is a different count
    // from the schema number of a stored record, as the wide record further down shows.
    json create(const std::string& id = ID, const json& cards = nullptr, int64_t schema = 1) {
        json body = context();
        body.update({{"id", id},
                     {"schema_version", schema},
                     {"expected_version", 0},
                     {"expected_record_hash", nullptr},
                     {"name", "Opening study"},
                     {"cards", cards.is_null() ? json::array({draft("a")}) : cards}});
        return body;
    }

    // Goes through the store because the service refuses to write outside the store's transaction,
    // which the last test checks. The action picks the kind of write: "save" for names and cards,
    // "state" for archiving and restoring, "adopt" for taking over an earlier epoch.
    json publish(const json& body, const std::string& action = "save") {
        return store->publish_research_workbook(body, "user", action);
    }

    // The PIN members of a saved revision.
    json pin(const json& envelope, int64_t schema = 1) {
        // The epoch comes from the store as it is now, not from the record, so a pin taken after
        // move_epoch() is a valid request about an old record. Both a whole envelope and a bare
        // record are accepted, which lets rows written with insert() be pinned too.
        json body = context();
        const json& record = envelope.contains("workbook") ? envelope["workbook"] : envelope;
        body.update({{"id", record["id"]},
                     {"schema_version", schema},
                     {"expected_version", record["version"]},
                     {"expected_record_hash", record["record_hash"]}});
        return body;
    }

    // Takes the body by value, so a shared const body can serve many cases. The update is shallow:
    // a member named in changes replaces the old one whole, so giving "cards" swaps the entire
    // array and does not merge card by card. Members can be added or replaced but not removed.
    json with(json body, const json& changes) {
        body.update(changes);
        return body;
    }

    // A fresh service for each call, built over the store's connection and analytics. Nothing is
    // carried from one call to the next in the object, so each read sees what the database holds
    // at that time.
    ResearchWorkbooks service() { return ResearchWorkbooks(db(), *store->analytics); }

    // Without the third argument read() answers with the library page; the tests that want one
    // workbook pass true and an id.
    json list(const json& params = json::object()) {
        return service().read(with(context(), params), "user");
    }

    // Counts every revision of every workbook, archived ones included. Comparing it before and
    // after a refused request shows that nothing was appended.
    int64_t rows() { return *db().query_int64("SELECT count(*) FROM research_workbook_revisions"); }



    // The expected question hash is looked up in the record under the card's key and stays null if
    // no card has it. Both generation pins are null, which a report run accepts but a run for
    // hands does not.
    json run_body(const json& pinned, const json& record, const std::string& card = "a") {
        json q = nullptr;
        for (const json& c : record["cards"])
            if (c["key"] == card) q = c["question_hash"];
        return with(pinned, {{"card", card},
                             {"view", {{"dimension", "holding"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}}},
                             {"refinements", json::array()},
                             {"expected_generation", nullptr},
                             {"expected_retrospective_generation", nullptr},
                             {"expected_question_hash", q},
                             {"expected_source_revision", SOURCE}});
    }

    // The database as a restore leaves it: the same file under a new epoch.
    void move_epoch() {
        // The row and the store's own copy have to move together: context() takes the epoch from
        // the store, while the row is what the database file itself says. Saved workbooks are left
        // alone and so still name the earlier epoch.
        const std::string epoch(32, 'e');
        auto update = db().prepare("UPDATE meta SET value=?1 WHERE key='database_epoch'");
        update.bind(1, epoch).run();
        store->database_epoch = epoch;
    }

    // Passed to the service as the current source and also written into run bodies as the expected
    // one, so a test can make the two disagree by changing just one of them.
    static constexpr const char* SOURCE = "revision-1";
};

TEST_F(WorkbookService, SavesAppendRevisionsPinnedByVersionAndHash) {
    const json first = publish(create());
    EXPECT_EQ(first["workbook"]["version"], 1);
    EXPECT_EQ(first["workbook"]["schema_version"], 1);
    EXPECT_EQ(first["workbook"]["cards"][0], hydrated(draft("a")));
    EXPECT_EQ(first["context_state"], "current");
    EXPECT_EQ(first["pins"], json::parse(R"({"a":{"message":null,"state":"current"}})"));
    // The hash is recomputed from a record that already contains its record_hash, so this equality
    // also requires that member to be left out of what is hashed.
    EXPECT_EQ(first["workbook"]["record_hash"], wb::record_hash(first["workbook"]));
    EXPECT_EQ(read(), first["workbook"]);

    // A repeated create is refused, not treated as an update, since it expects version 0 while
    // version 1 exists.
    EXPECT_EQ(error_text([&] { publish(create()); }), "The workbook ID already exists; reconcile its saved revision");

    // latest has to be replaced in every round, because each save must pin the version and hash it
    // follows. The loop saves versions 2, 3 and 4, so the store's revision rises by exactly three.
    json latest = first;
    const int64_t revision = store->revision;
    for (int v = 2; v <= 4; ++v) {
        latest = publish(with(pin(latest), {{"name", "Study " + std::to_string(v)},
                                            {"cards", json::array({draft("a"), draft("b")})}}));
    }
    EXPECT_EQ(store->revision, revision + 3);
    EXPECT_EQ(latest["workbook"]["version"], 4);
    EXPECT_EQ(latest["workbook"]["created_at"], first["workbook"]["created_at"]);
    EXPECT_EQ(latest["workbook"]["cards"].size(), 2u);

    // Pins version 3 beside the hash of version 4. The refusal must leave both the row count and
    // the store's revision as they were, so other readers are not told of a change that did not
    // happen.
    const json stale = with(pin(latest), {{"expected_version", 3}, {"name", "Late"}, {"cards", json::array({draft("a")})}});
    const int64_t before = rows();
    EXPECT_EQ(error_text([&] { publish(stale); }), "Saved Research changed; reopen this revision");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(store->revision, revision + 3);

    // An older version opens as it was saved.
    const json detail = service().read(with(context(), {{"id", ID}, {"version", "1"}}), "user", true);
    // The version travels as the text "1", and the record must come back equal in every member,
    // including its single card, although three later revisions exist.
    EXPECT_EQ(detail["workbook"], first["workbook"]);
}

TEST_F(WorkbookService, SaveRequestsAreRefusedBeforeAnythingIsWritten) {
    const json saved = publish(create());
    // A valid second revision of the saved workbook. It is needed because the refusal for
    // rebinding at the current epoch can only be reached with a workbook that already exists.
    const json update = with(pin(saved), {{"name", "Again"}, {"cards", json::array({draft("a")})}});
    json swapped = json::array({draft("b"), draft("a")});
    json row_axis = draft("a");
    row_axis["presentation"]["row_axis"] = composition_axis();
    // Each body has one fault, so the message shows which check answered. The creates use id_of(2)
    // because ID is already taken and would risk the refusal for an existing workbook instead.
    const struct {
        const char* what;
        json body;
        std::string message;
    } cases[] = {
        {"extra member", with(create(id_of(2)), {{"colour", 1}}),
         "Saved Research save request has unsupported or missing fields"},
        {"rebind not true", with(create(id_of(2)), {{"confirmed_rebind", false}}),
         "Explicitly confirm rebinding the verified replacement recipes"},
        {"rebind a new one", with(create(id_of(2)), {{"confirmed_rebind", true}}),
         "A new workbook does not need restored-recipe rebinding"},
        {"rebind a current one", with(update, {{"confirmed_rebind", true}}), "Current-epoch recipes do not need rebinding"},
        {"cards out of order", with(create(id_of(2)), {{"cards", swapped}}), "Save one or two ordered populated cards"},
        {"named holdings at transport 1", with(create(id_of(2)), {{"cards", json::array({row_axis})}}),
         "Named holding recipes require workbook schema 2"},
        {"name too long", with(create(id_of(2)), {{"name", std::string(101, 'n')}}), "Workbook name must be bounded plain text"},
        {"another dataset", with(create(id_of(2)), {{"expected_dataset", "demo"}}), "The Saved Research database changed"},
        {"transport 13", with(create(id_of(2)), {{"schema_version", 13}}),
         "Workbook request schema requires a bounded whole number"},
    };
    const int64_t before = rows();
    // No case may write, so one count around the whole loop is enough. The save that follows takes
    // id_of(2) as a new workbook, which would also fail if one of the refused creates had left a
    // row behind.
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { publish(c.body); }), c.message) << c.what;
    EXPECT_EQ(rows(), before);
    // Transport 2 carries the named holdings the first refused.
    EXPECT_EQ(publish(create(id_of(2), json::array({row_axis}), 2))["workbook"]["schema_version"], 2);
}

// Follows the active count around its limit of 50: 50 creates fill it, archiving one leaves 49,
// creating number 51 brings it back to 50, and restoring the archived one would make 51 and is
// refused.
TEST_F(WorkbookService, ArchivingFreesAnActiveSlotAndRestoringChecksItAgain) {
    json first;
    for (int n = 1; n <= 50; ++n) {
        const json saved = publish(create(id_of(n)));
        if (n == 1) first = saved;
    }
    EXPECT_EQ(error_text([&] { publish(create(id_of(51))); }), "The 50 active Saved Research workbook limit is reached");

    // Archiving appends a revision instead of removing anything: the cards stay, and later
    // requests must pin this new revision. The refusals below all use pin(archived), so they come
    // from the archive state and not from a stale version.
    const json archived = publish(with(pin(first), {{"archived", true}}), "state");
    EXPECT_EQ(archived["workbook"]["deleted"], true);
    EXPECT_EQ(archived["workbook"]["cards"], first["workbook"]["cards"]);
    EXPECT_EQ(error_text([&] { publish(with(pin(archived), {{"archived", true}}), "state"); }),
              "This archive state is already saved; reload the current revision");
    EXPECT_EQ(error_text([&] { publish(with(pin(archived), {{"name", "x"}, {"cards", json::array({draft("a")})}})); }),
              "Saved Research is archived");
    EXPECT_EQ(error_text([&] { service().preflight(pin(archived), "user", SOURCE); }), "Saved Research is archived");
    publish(create(id_of(51)));
    EXPECT_EQ(error_text([&] { publish(with(pin(archived), {{"archived", false}}), "state"); }),
              "The 50 active Saved Research workbook limit is reached");

    // The library lists active workbooks unless archived ones are asked for.
    EXPECT_EQ(list()["total"], 50);
    // 50 active workbooks and the archived one, which is still stored and can be opened.
    EXPECT_EQ(list({{"include_archived", "1"}})["total"], 51);
}

TEST_F(WorkbookService, TheRevisionBudgetCountsOnlyActiveWorkbooksSoArchivingUnlocksIt) {
    // 990 revisions of one workbook and 10 of another fill the budget.
    const json card = hydrated(draft("a"));
    // Writes rows straight into the table, past the budget checks and without 1000 publications.
    // The hash must be computed after the ID and version are set, or the stored record would not
    // match it. The last revision is returned because that is the one a later request has to pin.
    const auto fill = [&](const std::string& id, int versions) {
        json saved;
        for (int v = 1; v <= versions; ++v) {
            saved = record(json::array({card}));
            saved["id"] = id;
            saved["version"] = v;
            saved["record_hash"] = wb::record_hash(saved);
            insert(saved);
        }
        return saved;
    };
    const json big = fill(id_of(1), 990);
    const json small = fill(id_of(2), 10);
    // 990 and 10 rows make 1000, so this save would be the 1001st. Creating a new workbook meets
    // the same limit just below.
    const json update = with(pin(small), {{"name", "More"}, {"cards", json::array({draft("a")})}});
    EXPECT_EQ(error_text([&] { publish(update); }), "Saved Research immutable revision budget reached");
    EXPECT_EQ(error_text([&] { publish(create(id_of(3))); }), "Saved Research immutable revision budget reached");

    // Archiving is never refused by it, and its rows then stop counting.
    EXPECT_EQ(publish(with(pin(big), {{"archived", true}}), "state")["workbook"]["version"], 991);
    // With the large workbook archived, the count falls from 1000 to the 10 rows of the small one,
    // so the same update that was refused above now goes through as version 11.
    EXPECT_EQ(publish(update)["workbook"]["version"], 11);
    EXPECT_EQ(publish(create(id_of(3)))["workbook"]["version"], 1);
    // 990 and 10 filled rows, then one each for the archiving, the update and the new workbook.
    // The archived revisions leave the budget but stay in the table.
    EXPECT_EQ(rows(), 1003);
}

TEST_F(WorkbookService, ARestoredEpochIsAdoptedOnlyByExplicitConfirmation) {
    const json saved = publish(create());
    // Every pin below is built after this move and so names the new epoch. The refusals therefore
    // come from the epoch stored in the record, not from an outdated request.
    move_epoch();
    const json detail = service().read(with(context(), {{"id", ID}}), "user", true);
    EXPECT_EQ(detail["context_state"], "epoch_changed");
    constexpr const char* EARLIER = "Saved Research belongs to an earlier database epoch; explicitly adopt its recipes";
    EXPECT_EQ(error_text([&] { service().preflight(pin(saved), "user", SOURCE); }), EARLIER);
    EXPECT_EQ(error_text([&] { service().research(run_body(pin(saved), saved["workbook"]), "user", SOURCE); }), EARLIER);
    EXPECT_EQ(error_text([&] { publish(with(pin(saved), {{"name", "x"}, {"cards", json::array({draft("a")})}})); }),
              EARLIER);
    // A confirmation that is present but false is answered with its own message, so adoption
    // cannot happen through a member that was merely filled in.
    EXPECT_EQ(error_text([&] { publish(with(pin(saved), {{"confirmed", false}}), "adopt"); }),
              "Explicitly confirm using these recipes on the restored database");

    // Adoption appends version 2 with the same cards and changes the epoch in the record's
    // context. Version 1 keeps its old epoch, and the preflight at the end works because it pins
    // version 2.
    const json adopted = publish(with(pin(saved), {{"confirmed", true}}), "adopt");
    EXPECT_EQ(adopted["workbook"]["version"], 2);
    EXPECT_EQ(adopted["workbook"]["cards"], saved["workbook"]["cards"]);
    EXPECT_EQ(adopted["workbook"]["context"]["database_epoch"], std::string(32, 'e'));
    EXPECT_EQ(adopted["context_state"], "current");
    EXPECT_EQ(error_text([&] { publish(with(pin(adopted), {{"confirmed", true}}), "adopt"); }),
              "These recipes already use the current database epoch");
    EXPECT_EQ(service().preflight(pin(adopted), "user", SOURCE)["workbook"]["version"], 2);
}

TEST_F(WorkbookService, AdoptionNeedsEveryCardToHydrateAsSaved) {
    // The group draft comes with key "a" and is renamed, since a workbook of two cards must hold
    // "a" and then "b". Card "a" has no group, so the later refusal is owed to "b" alone.
    json grouped = group_draft();
    grouped["key"] = "b";
    const json saved = publish(create(ID, json::array({draft("a"), grouped})));
    move_epoch();
    // The group gained a member while the database was away.
    store->save_alias({{"id", "regs"},
                       {"name", "Regulars"},
                       {"kind", "group"},
                       {"expected_revision", group["revision"]},
                       {"members", json::array({{{"room", "Club"}, {"player", "Ann"}},
                                                {{"room", "Club"}, {"player", "Bob"}},
                                                {{"room", "Club"}, {"player", "Dee"}}})}});
    const int64_t before = rows();
    // Adoption promises the recipes unchanged, so one card that no longer hydrates to its saved
    // form refuses the whole workbook and no revision is appended, even though card "a" is
    // unaffected.
    EXPECT_EQ(error_text([&] { publish(with(pin(saved), {{"confirmed", true}}), "adopt"); }),
              "The captured pins differ; replace the affected card explicitly");
    EXPECT_EQ(rows(), before);
    // The affected card is replaced explicitly instead.
    const json rebound = publish(
        with(pin(saved), {{"name", "Opening study"}, {"cards", json::array({draft("a")})}, {"confirmed_rebind", true}}));
    // The rebind names just card "a", and the cards it names become the whole set: "b" with its
    // changed group is gone from the new revision.
    EXPECT_EQ(rebound["workbook"]["cards"].size(), 1u);
    EXPECT_EQ(rebound["context_state"], "current");
}

// A workbook bound to the other dataset is listed and opened, never pinned.
TEST_F(WorkbookService, AWorkbookOfTheOtherDatasetIsShownButNeverUsed) {
    // Inserted directly, since publish() here writes for "user". The hash is recomputed after the
    // dataset is changed so that the stored row matches its own content.
    json foreign = record(json::array({hydrated(draft("a"))}));
    foreign["context"]["dataset"] = "demo";
    foreign["record_hash"] = wb::record_hash(foreign);
    insert(foreign);
    EXPECT_EQ(list()["entries"][0]["context"]["dataset"], "demo");
    EXPECT_EQ(service().read(with(context(), {{"id", ID}}), "user", true)["context_state"], "foreign_dataset");
    constexpr const char* OTHER = "Saved Research belongs to another database selection";
    EXPECT_EQ(error_text([&] { service().preflight(pin(foreign), "user", SOURCE); }), OTHER);
    EXPECT_EQ(error_text([&] { service().research(run_body(pin(foreign), foreign), "user", SOURCE); }), OTHER);
    EXPECT_EQ(error_text([&] { publish(with(pin(foreign), {{"archived", true}}), "state"); }), OTHER);
    EXPECT_EQ(error_text([&] { publish(with(pin(foreign), {{"confirmed", true}}), "adopt"); }), OTHER);
    EXPECT_EQ(rows(), 1);
}

// Unlike adoption, which keeps the saved cards, a confirmed rebind is an ordinary save with new
// ones. It may change the name and the number of cards, here from one to two, and moves the
// workbook to the current epoch.
TEST_F(WorkbookService, ARebindReplacesTheCardsOfAnEarlierEpoch) {
    const json saved = publish(create());
    move_epoch();
    const json rebound = publish(
        with(pin(saved), {{"name", "Rebound"}, {"cards", json::array({draft("a"), draft("b")})}, {"confirmed_rebind", true}}));
    EXPECT_EQ(rebound["workbook"]["context"]["database_epoch"], std::string(32, 'e'));
    EXPECT_EQ(rebound["workbook"]["cards"].size(), 2u);
}

TEST_F(WorkbookService, PinStatesFollowTheFrozenGroupAndGateThePreflight) {
    const json saved = publish(create(ID, json::array({group_draft()})));
    EXPECT_EQ(saved["pins"]["a"]["state"], "current");
    // The preflight hands back the question hash of each card under its key, the value a run must
    // then send as its expected hash. Comparing it with the saved card shows that it is not a
    // newly worked out question.
    const json preflight = service().preflight(pin(saved), "user", SOURCE);
    EXPECT_EQ(preflight["question_hashes"]["a"], saved["workbook"]["cards"][0]["question_hash"]);
    EXPECT_EQ(preflight["source_revision"], SOURCE);
    EXPECT_FALSE(preflight["workbook"].contains("schema_version"));
    // The source revision must be a single line of text; a line break inside it is refused before
    // the pins matter.
    EXPECT_EQ(error_text([&] { service().preflight(pin(saved), "user", std::string("a\nb")); }),
              "Provide the exact ephemeral source revision");

    // The group shrinks from two members to Ann alone while the saved card keeps its captured
    // membership. Opening the workbook still works and reports the state, whereas a preflight,
    // which leads to a run, is refused.
    store->save_alias({{"id", "regs"},
                       {"name", "Regulars"},
                       {"kind", "group"},
                       {"expected_revision", group["revision"]},
                       {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}})}});
    const json detail = service().read(with(context(), {{"id", ID}}), "user", true);
    EXPECT_EQ(detail["pins"]["a"]["state"], "group_changed");
    EXPECT_EQ(error_text([&] { service().preflight(pin(saved), "user", SOURCE); }),
              "A Saved Research definition or group pin changed; replace that card explicitly");
}

// Saves, preflights and runs admit the line's captured opponent groups; the
// envelope's pins do not, so a changed group shows only when a run is asked.
TEST_F(WorkbookService, CapturedOpponentGroupsGateSavesPreflightsAndRuns) {
    using qm::testing::group_alias;
    // Built in memory but not stored yet. The card captures it anyway, so the first save finds no
    // such group and is refused; the same body is accepted once the group has been saved.
    const json opponents = group_alias("opps", {{"Club", "Bob"}}, "Opponents");
    json card = draft("a");
    card["prior_line"] = qm::testing::opening_raiser_line(qm::testing::capture_of(opponents));
    const json body = create(ID, json::array({card}), 5);
    EXPECT_EQ(error_text([&] { publish(body); }),
              "Opponent group was deleted; explicitly choose a current group revision");
    EXPECT_EQ(rows(), 0);

    qm::testing::save_alias(db(), opponents);
    const json saved = publish(body);
    EXPECT_EQ(saved["workbook"]["schema_version"], 5);
    const json run = run_body(pin(saved, 5), saved["workbook"]);
    EXPECT_EQ(service().preflight(pin(saved, 5), "user", SOURCE)["pins"]["a"]["state"], "current");
    EXPECT_EQ(service().research(run, "user", SOURCE)["workbook_context"]["card"], "a");

    // Same ID and same member, only the name differs. That is enough to make the capture outdated
    // for the preflight and the run, while the detail read still reports "current".
    qm::testing::save_alias(db(), group_alias("opps", {{"Club", "Bob"}}, "Renamed"));
    const json detail = service().read(with(context(), {{"id", ID}}), "user", true);
    EXPECT_EQ(detail["pins"]["a"]["state"], "current");
    EXPECT_EQ(error_text([&] { service().preflight(pin(saved, 5), "user", SOURCE); }),
              "A Saved Research definition or group pin changed; replace that card explicitly");
    EXPECT_EQ(error_text([&] { service().research(run, "user", SOURCE); }),
              "A Saved Research definition or group pin changed; refresh neither card");
}

// A card whose statistic revision has left the database: its stored body
// stays intact, only hydration fails.
TEST_F(WorkbookService, OnlyWideRecordsRunACardBesideAnUnavailableOne) {
    // A definition of the test's own, so that it can be deleted later without touching the one
    // that card "a" uses.
    const json raises = store->analytics->save_definition({{"name", "Raises"},
                                                           {"source", "decision"},
                                                           {"families", {"draw"}},
                                                           {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                                           {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    json b = draft("b");
    b["definition"] = {{"id", raises["id"]},
                       {"version", raises["version"]},
                       {"definition_hash", qm::hud_manifest::canonical_hash(
                                               store->analytics->definition(raises["id"], raises["version"]))}};
    // Has to be hydrated before the definition is deleted, because hydration needs it. The result
    // is the complete stored body of a card whose statistic is about to disappear.
    const json lost = hydrated(b);
    auto remove = db().prepare("DELETE FROM statistic_definitions WHERE id=?1");
    remove.bind(1, raises["id"].get<std::string>()).run();
    const json cards = json::array({hydrated(draft("a")), lost});

    // Record schema 3. Running the healthy card "a" is refused here because its neighbour "b"
    // cannot be hydrated: in such a record both cards have to be current.
    json narrow = record(cards, 3);
    insert(narrow);
    const json detail = service().read(with(context(), {{"id", ID}}), "user", true);
    EXPECT_EQ(detail["pins"]["b"]["state"], "definition_unavailable");
    EXPECT_EQ(error_text([&] { service().research(run_body(pin(narrow, 3), narrow), "user", SOURCE); }),
              "A Saved Research definition or group pin changed; refresh neither card");

    // The same two cards under record schema 6, with an ID of its own so that it can stand beside
    // the narrow one. The ID is part of the record, hence the new hash.
    json wide = record(cards, 6);
    wide["id"] = id_of(9);
    wide["record_hash"] = wb::record_hash(wide);
    insert(wide);
    // The transport of the request has to be high enough for the record: 8 is refused for record
    // schema 6, and 10 is accepted below.
    EXPECT_EQ(error_text([&] { service().research(run_body(pin(wide, 8), wide), "user", SOURCE); }),
              "This recipe requires its explicit saved workbook transport");
    const auto result = service().research(run_body(pin(wide, 10), wide), "user", SOURCE);
    const auto& context = result["workbook_context"];
    EXPECT_EQ(context["id"], id_of(9));
    EXPECT_EQ(context["card"], "a");
    EXPECT_EQ(context["question_hash"], cards[0]["question_hash"]);
    // Wide records report their schema in the run's context. The plain record in the next test
    // must not have this member at all.
    EXPECT_EQ(context["record_schema_version"], 6);
    EXPECT_EQ(context["source_revision"], SOURCE);
    EXPECT_EQ(result["source_revision"], SOURCE);
    EXPECT_EQ(result["dimension_only"], true);
}

TEST_F(WorkbookService, RunsAreFencedByTheirPins) {
    const json saved = publish(create(ID, json::array({draft("a"), draft("b")})));
    const json body = run_body(pin(saved), saved["workbook"]);
    // A complete selection for hands. With it the request has every member it needs, so the next
    // refusal is about the null generation pins and not about a missing field.
    const json sample = {{"mode", "opportunities"}, {"bucket", nullptr}, {"limit", 5}, {"offset", 0}};
    const struct {
        const char* what;
        json body;
        // Asks for the hands behind a result instead of the result itself. The same body that is
        // valid for a report lacks "selection" for hands and is refused there.
        bool hands;
        std::string message;
    } cases[] = {
        {"other source", with(body, {{"expected_source_revision", "revision-2"}}), false, "Source changed \u2014 Refresh both"},
        {"card c", with(body, {{"card", "c"}}), false, "Choose workbook card a or b"},
        {"question moved", with(body, {{"expected_question_hash", std::string(64, 'f')}}), false,
         "The Saved Research question changed"},
        {"unknown member", with(body, {{"colour", 1}}), false,
         "Saved Research Research request has unsupported or missing fields"},
        {"hands without selection", body, true, "Saved Research hands request has unsupported or missing fields"},
        {"hands without generation", with(body, {{"selection", sample}}), true,
         "Exact Research hands require current projection generation pins"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { service().research(c.body, "user", SOURCE, c.hands); }), c.message) << c.what;
    }
    // Only the card is changed, so the expected question hash is still the one run_body() found
    // for card "a". The run goes through because the two drafts ask the same question and differ
    // in their key.
    const auto result = service().research(with(body, {{"card", "b"}}), "user", SOURCE);
    EXPECT_EQ(result["workbook_context"]["card"], "b");
    EXPECT_FALSE(result["workbook_context"].contains("record_schema_version"));
    EXPECT_EQ(result["workbook_context"]["refinements"], json::array());
}

TEST_F(WorkbookService, TheLibraryPageIsBoundedAndRevisioned) {
    const json a = publish(create(id_of(1)));
    json grouped = create(id_of(2), json::array({group_draft()}));
    grouped["name"] = "Another";
    publish(grouped);
    const json page = list();
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["limit"], 20);
    ASSERT_EQ(page["entries"].size(), 2u);
    // Ordered by the folded name: "another" before "opening study".
    EXPECT_EQ(page["entries"][0]["id"], id_of(2));
    // A card in the library is a summary: the population is given by kind, name and number of
    // members, without listing who they are. A single account counts as one member.
    EXPECT_EQ(page["entries"][0]["cards"][0]["population"],
              json::parse(R"({"kind":"group","member_count":2,"name":"Regulars"})"));
    EXPECT_EQ(page["entries"][1]["cards"][0]["population"],
              json::parse(R"({"kind":"account","member_count":1,"name":"Ann"})"));
    EXPECT_EQ(page["entries"][1]["cards"][0]["definition"]["id"], "vpip");
    // The revision is the canonical hash of one [ID, version, archived flag] triple per workbook,
    // in page order. For example, archiving the first workbook makes its version 2, so its triple
    // [id, 1, 0] no longer fits and the hash changes.
    EXPECT_EQ(page["library_revision"],
              qm::hud_manifest::canonical_hash(json::array({json::array({id_of(2), 1, 0}), json::array({id_of(1), 1, 0})})));

    EXPECT_EQ(list({{"limit", "20"}, {"offset", "1"}})["entries"].size(), 1u);
    // The limit arrives as text and must be a plain number from 1 to 20: "020" fails for its
    // leading zero though it would read as 20, "21" is one too many and "0" would give an empty
    // page.
    for (const char* limit : {"020", "-1", "21", "0"}) {
        EXPECT_EQ(error_text([&] { list({{"limit", limit}}); }), "Workbook page size requires a bounded whole number") << limit;
    }
    EXPECT_EQ(error_text([&] { list({{"colour", "red"}}); }), "Unknown Saved Research library fields");
    // A reader that sends back the revision of its first page can go on paging. After the
    // archiving below the same value is refused, so pages from two states of the library are never
    // put together.
    EXPECT_EQ(list({{"expected_library_revision", page["library_revision"]}})["total"], 2);
    publish(with(pin(a), {{"archived", true}}), "state");
    EXPECT_EQ(error_text([&] { list({{"expected_library_revision", page["library_revision"]}}); }),
              "Saved Research library changed; reload its pages");
    EXPECT_EQ(error_text([&] { service().read(with(context(), {{"id", id_of(7)}}), "user", true); }),
              "Saved Research no longer exists");
}

TEST_F(WorkbookService, PublicationRefusesABusyDatabaseAndNesting) {
    const json body = create();
    // A second connection that holds SQLite's write lock on the same file, so the store cannot
    // start its own write until the rollback.
    qm::core::Connection other(store->path);
    other.exec("BEGIN IMMEDIATE");
    const int64_t revision = store->revision;
    EXPECT_EQ(error_text([&] { publish(body); }),
              "Saved Research changed during publication; reload the saved revision");
    other.exec("ROLLBACK");
    // The failed attempt must leave no trace: no new store revision and no transaction left open
    // on the connection, which would make each later publication look nested.
    EXPECT_EQ(store->revision, revision);
    EXPECT_FALSE(db().in_transaction());
    // The store's own timeout is back for every other writer.
    EXPECT_GT(*db().query_int64("PRAGMA busy_timeout"), 50);

    EXPECT_EQ(error_text([&] { publish(body, "delete"); }), "Unknown Saved Research authoring action");
    EXPECT_EQ(error_text([&] { publish(with(body, {{"expected_database_epoch", std::string(32, '0')}})); }),
              "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
    // This transaction is on the store's own connection, so here the refusal is about nesting and
    // not about another writer.
    db().exec("BEGIN");
    EXPECT_EQ(error_text([&] { publish(body); }), "Saved Research publication cannot nest a writer transaction");
    db().exec("ROLLBACK");
    // The very body that was refused above is accepted once nothing is in the way. A rise of
    // exactly one since the start shows that none of the refusals counted as a change.
    EXPECT_EQ(publish(body)["workbook"]["version"], 1);
    EXPECT_EQ(store->revision, revision + 1);
}

// A write is worked out on a read snapshot and published under the store
// lock. Whatever it read that moves in between is refused as a save made
// after the move is; moves elsewhere in the database do not disturb it.
class WorkbookMove : public WorkbookService, public ::testing::WithParamInterface<int> {
public:
    struct Case {
        const char* what;
        std::function<json(WorkbookMove&)> body;  // after any saves the case needs
        std::function<void(WorkbookMove&)> move;  // between preparation and publication
        std::string message;  // empty: published
        // When this is set, message stays empty but does not mean that the write was published.
        // The test gets the expected text by publishing the same body once more after the move.
        bool as_afterwards = false;  // refused with what a save after the move gets
    };

protected:
    // Card "b" depends on a saved group, so preparing this write reads something that another
    // writer can move. The cases that end in a publication use it, and the final card comparison
    // expects exactly these two.
    json two_cards() {
        json b = group_draft();
        b["key"] = "b";
        return json::array({draft("a"), b});
    }

    json opponents(const std::string& name = "Opponents") {
        return qm::testing::group_alias("opps", {{"Club", "Bob"}}, name);
    }

    // The next revision of the latest one of the workbook.
    json revise(const json& id) {
        // Reads the newest revision at the time of the call and pins that, so this competing save
        // is accepted whenever it runs.
        return with(pin(service().read(with(context(), {{"id", id}}), "user", true)),
                    {{"name", "Theirs"}, {"cards", json::array({draft("a")})}});
    }

public:
    // Static because the suite asks for the number of cases before any fixture object exists. Each
    // step therefore gets the running fixture as its argument, and the type must be WorkbookMove
    // so that the protected helpers inherited from the base can be called on it.
    static std::vector<Case> cases() {
        return {
            {"workbook revised",
             [](WorkbookMove& t) { return t.with(t.pin(t.publish(t.create())), {{"name", "Mine"}, {"cards", json::array({t.draft("a")})}}); },
             [](WorkbookMove& t) { t.publish(t.revise(ID)); }, "Saved Research changed; reopen this revision"},
            {"workbook created", [](WorkbookMove& t) { return t.create(); },
             [](WorkbookMove& t) { t.publish(t.create()); }, "The workbook ID already exists; reconcile its saved revision"},
            {"workbook revised before archiving",
             [](WorkbookMove& t) { return t.with(t.pin(t.publish(t.create())), {{"archived", true}}); },
             [](WorkbookMove& t) { t.publish(t.revise(ID)); }, "Saved Research changed; reopen this revision"},
            {"frozen group's members", [](WorkbookMove& t) { return t.create(ID, t.two_cards()); },
             [](WorkbookMove& t) {
                 t.store->save_alias({{"id", "regs"}, {"name", "Regulars"}, {"kind", "group"},
                                      {"expected_revision", t.group["revision"]},
                                      {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}})}});
             },
             "The frozen research group changed or is unavailable"},
            {"frozen group deleted", [](WorkbookMove& t) { return t.create(ID, t.two_cards()); },
             [](WorkbookMove& t) {
                 qm::testing::save_alias(t.db(), qm::testing::group_alias("regs", {{"Club", "Ann"}, {"Club", "Dee"}}), 1);
             },
             "The frozen research group changed or is unavailable"},
            {"captured opponents renamed",
             [](WorkbookMove& t) {
                 // Stored first so that the capture in the card is current and the preparation
                 // succeeds. The rename in the move then makes it outdated without touching any
                 // member.
                 qm::testing::save_alias(t.db(), t.opponents());
                 json card = t.draft("a");
                 card["prior_line"] = qm::testing::opening_raiser_line(qm::testing::capture_of(t.opponents()));
                 return t.create(ID, json::array({card}), 5);
             },
             [](WorkbookMove& t) { qm::testing::save_alias(t.db(), t.opponents("Renamed")); }, "", true},
            {"database restored", [](WorkbookMove& t) { return t.create(); }, [](WorkbookMove& t) { t.move_epoch(); },
             "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
             "device."},
            {"another alias saved", [](WorkbookMove& t) { return t.create(ID, t.two_cards()); },
             [](WorkbookMove& t) { qm::testing::save_alias(t.db(), qm::testing::group_alias("others", {{"Club", "Bob"}})); },
             ""},
            {"another workbook saved", [](WorkbookMove& t) { return t.create(ID, t.two_cards()); },
             [](WorkbookMove& t) { t.publish(t.create(id_of(2))); }, ""},
            {"nothing moved", [](WorkbookMove& t) { return t.create(ID, t.two_cards()); }, [](WorkbookMove&) {}, ""},
        };
    }
};

TEST_P(WorkbookMove, IsRefusedAsASaveAfterItWouldBe) {
    const Case c = cases().at(std::size_t(GetParam()));
    SCOPED_TRACE(c.what);
    // Built before the hook is set, since several bodies publish a first revision of their own and
    // would otherwise trigger the move too early.
    const json body = c.body(*this);
    int moves = 0;
    store->after_workbook_prepared = [&] {
        store->after_workbook_prepared = nullptr;  // the move's own saves publish plainly
        ++moves;
        c.move(*this);
    };
    const int64_t before = rows();
    std::string message;
    json envelope;
    try {
        // The archive case is recognised by its "archived" member and needs the "state" action;
        // every other body is a save.
        envelope = publish(body, body.contains("archived") ? "state" : "save");
    } catch (const std::exception& error) {
        message = error.what();
    }
    // Without this check a hook that was never called would let the cases with an empty message
    // pass without having tested anything.
    EXPECT_EQ(moves, 1);
    // The second publication runs wholly after the move, so its refusal is by definition the right
    // one. The move in this case saves no workbook, which is why the row count can be compared as
    // well.
    if (c.as_afterwards) {
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message, error_text([&] { publish(body); }));
        EXPECT_EQ(rows(), before);
        return;
    }
    EXPECT_EQ(message, c.message);
    // Refused cases end here without comparing the row count, because some moves publish revisions
    // of their own.
    if (!c.message.empty()) return;
    // Published as it was prepared, and stored intact.
    EXPECT_EQ(envelope["workbook"], read());
    // Fits the published cases because each of them sends two_cards(). A new case that is
    // published with other cards would need its own expectation here.
    EXPECT_EQ(envelope["workbook"]["cards"], json::array({hydrated(draft("a")), hydrated(two_cards()[1])}));
    EXPECT_EQ(envelope["pins"]["b"]["state"], "current");
}

// The pins alone: what moved is seen, and a move elsewhere leaves the
// prepared revision publishable as it is.
TEST_P(WorkbookMove, LeavesThePreparedRevisionCurrentOnlyWhenItReadNothingThatMoved) {
    const Case c = cases().at(std::size_t(GetParam()));
    SCOPED_TRACE(c.what);
    const json body = c.body(*this);
    // Calls the two halves of a write by hand: prepare, then the move, then the question whether
    // the prepared revision still stands. Nothing is published after the move, so the answer is
    // seen without the repeat or refusal that follows it in the store.
    const auto prepared = service().prepare(body.contains("archived") ? "state" : "save", body, "user");
    c.move(*this);
    bool current = false;
    try {
        current = service().still_current(prepared, body, "user");
    } catch (const std::exception&) {
        // A throw is accepted only where a refusal is expected by message. The renamed opponents
        // have an empty message, so for them the service has to answer false and must not throw.
        EXPECT_FALSE(c.message.empty());  // a moved epoch refuses as the action would
    }
    // True is expected for exactly the cases that end in a publication: an empty message alone is
    // not enough, since the renamed opponents have one too and are refused.
    EXPECT_EQ(current, c.message.empty() && !c.as_afterwards);
}

// The parameter is an index into cases(), so a new entry is picked up by both tests without a
// change here. The trace at the start of each test names the case, as the index alone says little.
INSTANTIATE_TEST_SUITE_P(Moves, WorkbookMove, ::testing::Range(0, int(WorkbookMove::cases().size())));

// With no snapshot free the whole write runs under the lock.
TEST_F(WorkbookService, AWriteWithoutAFreeSnapshotRunsUnderTheLock) {
    // Keeps each reader alive so that its snapshot stays taken. The loop ends when the store
    // refuses another one, so it relies on their number being limited.
    std::vector<std::shared_ptr<qm::readers::ReportReader>> leases;
    while (true) {
        try {
            leases.push_back(store->open_report_reader());
        } catch (const qm::readers::ReportReadError&) {
            break;
        }
    }
    // If not even one reader could be opened, the loop would have ended for some other reason than
    // running out, and the rest would prove nothing.
    ASSERT_FALSE(leases.empty());
    bool prepared = false;
    // The hook is called on this path as well, so code that waits for it works whether or not a
    // snapshot was free.
    store->after_workbook_prepared = [&] { prepared = true; };
    const json saved = publish(create(ID, json::array({group_draft()})));
    EXPECT_TRUE(prepared);
    EXPECT_EQ(saved["workbook"], read());
    EXPECT_EQ(saved["workbook"]["cards"][0], hydrated(group_draft()));
    for (const auto& lease : leases) lease->close();
}

TEST_F(WorkbookService, WritesOutsideTheStoreTransactionAreRefused) {
    // Calls save() on the service directly with a body that publish() would accept, so the missing
    // store transaction is the one thing wrong with it.
    EXPECT_EQ(error_text([&] { service().save(create(), "user"); }),
              "Saved Research writes require the short Store transaction");
    EXPECT_EQ(rows(), 0);
}

}  // namespace

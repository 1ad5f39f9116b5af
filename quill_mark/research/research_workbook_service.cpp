/*
 * Turns Saved Research requests into new workbook revisions, pages of the library, and runs of one
 * stored card. A write has two halves: a prepare method checks the request and builds a sealed
 * record without touching the table, then `write` appends it inside the caller's transaction;
 * `still_current` tells whether a prepared write still matches the database in between. Reads and
 * runs go through `pinned`, which matches the request against the latest revision, and then
 * through `pins`, which hydrates the stored cards again to see whether they still mean the same.
 * Revisions are only inserted here, so archiving, restoring and adopting each add a version.
 */
#include "quill_mark/research/research_workbook_service.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_questions.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/research/saved_exact_studies.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::research_workbook_service {

using core::AnalyticsError;
using core::member;
using ordered_json = nlohmann::ordered_json;
using research_workbooks::ResearchWorkbookConflict;
namespace wb = research_workbooks;

namespace {

// The fields that tie a request to one exact revision: the database it was read from, the
// workbook, and the version and hash the client last saw. `exactly` demands all six unless its
// `pin` argument is false.
constexpr std::array<std::string_view, 6> PIN = {"expected_dataset", "expected_database_epoch", "id",
                                                 "schema_version",   "expected_version",        "expected_record_hash"};
// Added to the pin fields when a card is run. The generation, question hash and source revision
// let a run be refused when anything moved since the client prepared it.
constexpr std::array<std::string_view, 7> RUN_EXTRA = {"card",
                                                       "view",
                                                       "refinements",
                                                       "expected_generation",
                                                       "expected_question_hash",
                                                       "expected_source_revision",
                                                       "expected_retrospective_generation"};

// Exactly the members of `groups`, plus any of `optional`.
bool exactly(const json& value, std::initializer_list<std::string_view> required,
             std::initializer_list<std::string_view> optional = {}, bool pin = true, bool run = false) {
    // Each expected key that is present is counted, and the count must equal the object's size, so
    // an unknown key is refused without being searched for. A bare pinned request has 6 fields;
    // with one stray field the count stays 6 while the size is 7, and the answer is false. The
    // groups passed must not overlap, or a shared key would be counted twice.
    if (!value.is_object()) return false;
    std::size_t found = 0;
    // `found` is captured by reference because `std::all_of` takes its predicate by value; the
    // copies must all add to the same counter.
    const auto need = [&](std::string_view key) {
        if (!value.contains(key)) return false;
        ++found;
        return true;
    };
    if (pin && !std::all_of(PIN.begin(), PIN.end(), need)) return false;
    if (run && !std::all_of(RUN_EXTRA.begin(), RUN_EXTRA.end(), need)) return false;
    if (!std::all_of(required.begin(), required.end(), need)) return false;
    // An absent optional key adds nothing and is no failure; a present one has to be counted or
    // the size test below would reject it.
    for (std::string_view key : optional) found += value.contains(key) ? 1 : 0;
    return found == value.size();
}

// The presence of `study_recipe` alone separates exact study cards from ordinary question cards.
// The two kinds have different fields and run through different methods, so test this before
// reading `definition` or `population`.
bool study(const json& card) { return card.is_object() && card.contains("study_recipe"); }

// Cuts a stored card down to the fields listed in `QUESTION`, so the executor is not handed the
// card's label, key or hashes unless that list names them.
json question_of(const json& card) {
    json question = json::object();
    for (const auto key : research_questions::QUESTION) question[std::string(key)] = member(card, key);
    return question;
}

// The `workbook_context` of a run; `schema` adds the record's own schema.
ordered_json run_context(const json& record, const json& card, const json& source_revision, const json& refinements,
                         bool schema) {
    // The `schema_version` of 1 is the format of this context block, not of the workbook; the
    // workbook's own schema goes into `record_schema_version` when asked for.
    ordered_json context = {{"schema_version", 1},
                            {"id", record["id"]},
                            {"version", record["version"]},
                            {"record_hash", record["record_hash"]},
                            {"card", card["key"]},
                            {"question_hash", card["question_hash"]},
                            {"source_revision", source_revision},
                            {"refinements", refinements}};
    if (schema) context["record_schema_version"] = record["schema_version"];
    return context;
}

// Short form of a card for library pages. An account population shows its player and a count of 1;
// any other kind shows its own name and the size of its member list, so a group of 3 gives
// `member_count` 3. Study cards lack this layout and are summarised elsewhere, which is why they
// leave first.
json summary(const json& card) {
    if (study(card)) return saved_exact_studies::summary(card);
    const json& definition = card["definition"];
    const json& population = card["population"];
    const bool account = population["kind"] == "account";
    return {{"key", card["key"]},
            {"label", card["label"]},
            {"definition",
             {{"id", definition["id"]},
              {"version", definition["version"]},
              {"definition_hash", definition["definition_hash"]},
              {"opportunity_context", definition["opportunity_context"]}}},
            {"population",
             {{"kind", population["kind"]},
              {"name", account ? population["player"] : population["name"]},
              {"member_count", account ? json(1) : json(population["members"].size())}}},
            {"question_hash", card["question_hash"]}};
}

// The pins of cards just hydrated from their drafts: hydrating a stored card's
// draft again gives the card back, so each is current.
json current_pins(const json& record) {
    json out = json::object();
    for (const json& card : record["cards"]) {
        // Same shape as an entry from `pins`, so clients read the answer to a save and the answer
        // to a detail read alike.
        out[card["key"].get<std::string>()] = {{"state", "current"}, {"message", nullptr}};
    }
    return out;
}

}  // namespace

ResearchWorkbooks::ResearchWorkbooks(core::Connection& db, analytics::Analytics& analytics,
                                     std::function<void()> check)
    : db_(db), analytics_(analytics), check_(std::move(check)) {}

// An empty callback is allowed and means there is nothing to check; calling an empty
// `std::function` would throw.
void ResearchWorkbooks::check() {
    if (check_) check_();
}

// Both the stamp put on new records and the value compared with stored ones come from here, so a
// plain JSON comparison is enough to detect another database or epoch.
json ResearchWorkbooks::context(const json& body, const std::string& dataset) {
    return wb::database_context(db_, body, dataset);
}

// Resolves a request to the latest revision or throws. The tests run from identity to state:
// version and hash first, then transport schema, archive flag, dataset and epoch, so a stale
// client hears that the workbook changed before anything else. The two `allow` flags lift only the
// archive and epoch tests; no caller can lift the dataset test.
ResearchWorkbooks::Pinned ResearchWorkbooks::pinned(const json& body, const std::string& dataset, bool allow_archived,
                                                    bool allow_old_epoch, wb::Cards& cards,
                                                    const json* transport_override, json* already_read) {
    Pinned out;
    out.context = context(body, dataset);
    // The override replaces the schema number in the request for the transport rules below.
    // `prepare_save` uses it when a save raises an older workbook to schema 11 or above.
    out.transport = wb::whole(transport_override ? *transport_override : member(body, "schema_version"),
                              "Workbook request schema", 1, wb::MAX_SCHEMA);
    const std::string id = wb::workbook_id(member(body, "id"));
    // The minimum is 1 because a pinned request needs an existing revision; version 0 stands for a
    // new workbook and is handled in `prepare_save` before this method is reached.
    const int64_t expected = wb::whole(member(body, "expected_version"), "Expected workbook version", 1);
    const std::string expected_hash = wb::hash(member(body, "expected_record_hash"));
    // A caller that read and validated the latest revision in this same
    // transaction hands it over; reading it again would only repeat the work.
    if (already_read != nullptr) {
        // The caller's value is emptied by this move, so it must take the record back from the
        // returned `Pinned`.
        out.record = std::move(*already_read);
    } else {
        out.record = cards.read(id);
    }
    // The null test has to come first, since a workbook that was never saved has no version or
    // hash to compare. It gives the same conflict as a stale pin.
    if (out.record.is_null() || out.record["version"] != expected || out.record["record_hash"] != expected_hash) {
        throw ResearchWorkbookConflict("Saved Research changed; reopen this revision");
    }
    const int64_t schema = out.record["schema_version"].get<int64_t>();
    // From schema 11 on, transport and record must match exactly: a record of 11 refuses transport
    // 12, and a record of 3 refuses transport 11. Records of 4 to 10 accept their own number or
    // 10, so schema 6 opens with 6 or 10 but not 7. Records of 1 to 3 accept any transport up to
    // 10.
    if (schema >= 11 || out.transport >= 11) {
        if (schema != out.transport) {
            throw ResearchWorkbookConflict("This Line tendencies recipe requires its explicit workbook transport 11 or 12");
        }
    } else if (schema >= 4 && out.transport != schema && out.transport != 10) {
        throw ResearchWorkbookConflict("This recipe requires its explicit saved workbook transport");
    }
    if (out.record["deleted"] == true && !allow_archived) throw ResearchWorkbookConflict("Saved Research is archived");
    if (out.record["context"]["dataset"] != dataset) {
        throw ResearchWorkbookConflict("Saved Research belongs to another database selection");
    }
    // The dataset was matched above, so a difference left here comes from the epoch. The message
    // points to adoption because that is the action that moves the recipes over.
    if (!allow_old_epoch && out.record["context"] != out.context) {
        throw ResearchWorkbookConflict(
            "Saved Research belongs to an earlier database epoch; explicitly adopt its recipes");
    }
    return out;
}

// Tests each card by reducing it to a draft, hydrating that against the present database and
// comparing the result with what was stored. A failing card is reported in the answer and does not
// throw, so one stale card does not hide the state of the other; callers that need current cards
// must look at the states.
json ResearchWorkbooks::pins(const json& record, bool opponent_current, const json& only, wb::Cards& cards) {
    json out = json::object();
    for (const json& card : record["cards"]) {
        // A null `only` checks every card; otherwise cards with another key are left out of the
        // answer altogether, not marked as unchecked.
        if (!only.is_null() && card["key"] != only) continue;
        json message = nullptr;
        try {
            if (cards.hydrate(wb::draft_card(card), opponent_current) != card) {
                message = "Captured definition or frozen group differs from the current archive";
            }
        } catch (const core::ValueError& error) {
            message = error.what();
        } catch (const core::ConflictError& error) {
            message = error.what();
        }
        std::string state = "current";
        if (!message.is_null()) {
            const std::string& text = message.get_ref<const std::string&>();
            // The state is chosen from the words of the message, and the order matters. The
            // mismatch text above holds both "differs" and "group"; as "differs" is tested first
            // it becomes `group_changed`, not `group_unavailable`. Rewording an error thrown
            // during hydration can therefore change the state clients receive.
            if (text.find("statistic") != std::string::npos) {
                state = "definition_unavailable";
            } else if (text.find("changed") != std::string::npos || text.find("differs") != std::string::npos) {
                state = "group_changed";
            } else if (text.find("group") != std::string::npos) {
                state = "group_unavailable";
            } else {
                state = "invalid";
            }
        }
        out[card["key"].get<std::string>()] = {{"state", state}, {"message", message}};
    }
    return out;
}

// Wraps a record with its card pins and says how its saved context relates to the open database.
// Records from elsewhere are still returned, only labelled.
json ResearchWorkbooks::envelope(json record, const std::string& dataset, json card_pins) {
    const auto epoch = migrations::meta_value(db_, "database_epoch");
    const json current = {{"dataset", dataset}, {"database_epoch", epoch ? json(*epoch) : json(nullptr)}};
    const json& saved = record["context"];
    // Dataset is compared first because a foreign record usually differs in epoch too, and would
    // otherwise be reported as merely `epoch_changed`.
    const char* state = saved["dataset"] != dataset ? "foreign_dataset"
                        : saved != current          ? "epoch_changed"
                                                    : "current";
    // The record is the bulk of the answer: moved in, not copied.
    json out = {{"schema_version", 1},
                {"dataset", dataset},
                {"database_epoch", current["database_epoch"]},
                {"pins", std::move(card_pins)},
                {"context_state", state}};
    // Must stay after `state` is worked out: `saved` refers into `record` and is not usable once
    // the record has been moved.
    out["workbook"] = std::move(record);
    return out;
}

// Counts workbooks whose newest revision is not deleted. Matching on the highest version keeps an
// archived workbook out of the count even though its older, live revisions are still in the table.
void ResearchWorkbooks::active_budget() {
    auto count = db_.prepare(
        "SELECT count(*) FROM research_workbook_revisions r WHERE r.deleted=0 AND "
        "r.version=(SELECT max(version) FROM research_workbook_revisions WHERE id=r.id)");
    count.step();
    // Called before the insert, so reaching the limit already refuses: the new or restored
    // workbook would be one too many.
    if (count.column_int64(0) >= wb::MAX_ACTIVE) {
        throw AnalyticsError("The 50 active Saved Research workbook limit is reached");
    }
}

// The one place that inserts a revision. It requires an open transaction, so that the budget tests
// and the insert see the same table and the row can be rolled back with the rest of the caller's
// work.
void ResearchWorkbooks::append(const json& record, const std::string& body) {
    if (!db_.in_transaction()) throw std::runtime_error("Saved Research writes require the short Store transaction");
    // Measures the sealed text in bytes, which is what gets stored, not the number of characters.
    if (body.size() > wb::MAX_BYTES) throw AnalyticsError("Saved Research record exceeds 4 MiB; no recipe was saved");
    const std::string id = record["id"].get<std::string>();
    const bool removal = record["deleted"].get<bool>();
    // Only revisions of workbooks that stay active count, so archiving frees
    // budget and a full table never locks the library for good.
    if (!revision_budget::admits(db_, wb::LIBRARY, id, removal, wb::MAX_REVISIONS)) {
        throw AnalyticsError("Saved Research immutable revision budget reached");
    }
    const std::string name = record["name"].get<std::string>();
    // Name, dates and the deleted flag are also kept as columns beside the body, so listing heads
    // and counting active workbooks need not parse any JSON.
    auto insert = db_.prepare(
        "INSERT INTO research_workbook_revisions(id, version, name, name_key, body, deleted, created_at, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    insert.bind(1, id)
        .bind(2, record["version"].get<int64_t>())
        .bind(3, name)
        .bind(4, wb::name_key(name))
        .bind(5, body)
        .bind(6, int64_t(removal ? 1 : 0))
        .bind(7, record["created_at"].get<std::string>())
        .bind(8, record["updated_at"].get<std::string>())
        .run();
}

// Serves both one workbook in detail and a page of the library. Neither form carries a version and
// hash pin, so the field check is made with `pin` off and the database fields are named by hand.
json ResearchWorkbooks::read(const json& params, const std::string& dataset, bool detail) {
    wb::assert_storage(db_);
    check();
    const json current = context(params, dataset);
    const auto& epoch = current["database_epoch"];
    if (detail) {
        if (!exactly(params, {"expected_dataset", "expected_database_epoch", "id"}, {"version"}, false)) {
            throw AnalyticsError("Unknown Saved Research detail fields");
        }
        const json version = params.contains("version")
                                 ? json(wb::query_whole(params["version"], "Workbook version", 1))
                                 : json(nullptr);
        wb::Cards cards(db_, analytics_, check_);
        json record = cards.read(params["id"], version);
        // An id or version that is not found is a conflict and not a bad request, since the client
        // may be holding a list entry that was valid earlier.
        if (record.is_null()) throw ResearchWorkbookConflict("Saved Research no longer exists");
        // Worked out before the return line because the record is moved away there.
        json card_pins = pins(record, false, nullptr, cards);
        return wb::wire(envelope(std::move(record), dataset, std::move(card_pins)));
    }
    if (!exactly(params, {"expected_dataset", "expected_database_epoch"},
                 {"limit", "offset", "include_archived", "expected_library_revision"}, false)) {
        throw AnalyticsError("Unknown Saved Research library fields");
    }
    // Defaults to the largest page, 20 entries, starting at offset 0. Values outside the given
    // bounds are meant for `query_whole` to refuse, not for this method to clamp.
    const int64_t limit =
        params.contains("limit") ? wb::query_whole(params["limit"], "Workbook page size", 1, 20) : 20;
    const int64_t offset =
        params.contains("offset") ? wb::query_whole(params["offset"], "Workbook page offset", 0, 1000) : 0;
    const bool archived =
        params.contains("include_archived") && wb::query_whole(params["include_archived"], "Archived choice", 0, 1) == 1;
    // Takes the newest revision of each workbook. The id settles the order of equal name keys, so
    // pages and the library hash stay the same between identical reads.
    auto heads = db_.prepare(
        "SELECT r.id, r.version, r.deleted FROM research_workbook_revisions r WHERE "
        "r.version=(SELECT max(version) FROM research_workbook_revisions WHERE id=r.id) ORDER BY r.name_key, r.id");
    json revision_list = json::array();
    std::vector<std::string> listed;
    while (heads.step()) {
        const int64_t deleted = heads.column_int64(2);
        // Every head enters the hashed list, archived ones included, while `listed` holds only
        // what this request may show. Archiving or editing a hidden workbook therefore changes the
        // library revision too.
        revision_list.push_back(json::array({heads.column_text(0), heads.column_int64(1), deleted}));
        if (archived || deleted == 0) listed.push_back(heads.column_text(0));
    }
    const std::string library_revision = hud_manifest::canonical_hash(revision_list);
    // A client sends back the hash from its first page with the following ones. Without this test,
    // a save between two pages could shift the order, and an entry would be skipped or shown
    // twice.
    if (params.contains("expected_library_revision") && params["expected_library_revision"] != library_revision) {
        throw ResearchWorkbookConflict("Saved Research library changed; reload its pages");
    }
    json entries = json::array();
    wb::Cards cards(db_, analytics_, check_);
    // With 45 listed workbooks, limit 20 and offset 40, this runs from 40 to 44 and yields five
    // entries. An offset past the end yields an empty page, while `total` still says 45.
    for (std::size_t i = std::size_t(offset); i < listed.size() && i < std::size_t(offset + limit); ++i) {
        // Each entry costs a full record read, so the callback gets a chance to stop the request
        // between them.
        check();
        const json record = cards.read(listed[i]);
        json summaries = json::array();
        for (const json& card : record["cards"]) summaries.push_back(summary(card));
        json entry = json::object();
        for (const char* key : {"id", "version", "name", "context", "created_at", "updated_at", "deleted", "record_hash"}) {
            entry[key] = record[key];
        }
        entry["cards"] = std::move(summaries);
        entries.push_back(std::move(entry));
    }
    return wb::wire(json{{"schema_version", 1},
                         {"dataset", dataset},
                         {"database_epoch", epoch},
                         {"entries", std::move(entries)},
                         {"total", listed.size()},
                         {"limit", limit},
                         {"offset", offset},
                         {"library_revision", library_revision}});
}

// Builds the next revision from the client's drafts, for a new workbook when `expected_version` is
// 0 and for an existing one otherwise. Nothing is written. The cards are hydrated here, so the
// stored record holds captured definitions and groups and not the bare drafts.
PreparedWrite ResearchWorkbooks::prepare_save(const json& body, const std::string& dataset) {
    if (!exactly(body, {"expected_dataset", "expected_database_epoch", "id", "schema_version", "expected_version",
                        "expected_record_hash", "name", "cards"},
                 {"confirmed_rebind"}, false)) {
        throw AnalyticsError("Saved Research save request has unsupported or missing fields");
    }
    const bool rebind = body.contains("confirmed_rebind");
    // Leaving the field out means no rebind. If it is present it must be true; an explicit false
    // is refused and not taken as absent.
    if (rebind && body["confirmed_rebind"] != true) {
        throw AnalyticsError("Explicitly confirm rebinding the verified replacement recipes");
    }
    wb::assert_storage(db_);
    const json current = context(body, dataset);
    int64_t transport = wb::whole(body["schema_version"], "Workbook request schema", 1, wb::MAX_SCHEMA);
    const std::string id = wb::workbook_id(body["id"]);
    const int64_t expected = wb::whole(body["expected_version"], "Expected workbook version");
    const std::string name = wb::text(body["name"], "Workbook name", 100);
    wb::Cards cards(db_, analytics_, check_);
    json stored = cards.read(id);
    PreparedWrite out;
    out.context = current;
    // Remembers the newest version seen, or null for none, so `still_current` can notice a
    // revision added afterwards.
    out.latest = stored.is_null() ? json(nullptr) : stored["version"];
    if (expected == 0) {
        // Creating needs an unused id and a null hash. An archived workbook still occupies its id,
        // so it cannot be created over.
        if (!stored.is_null() || !body["expected_record_hash"].is_null()) {
            throw ResearchWorkbookConflict("The workbook ID already exists; reconcile its saved revision");
        }
        if (rebind) throw AnalyticsError("A new workbook does not need restored-recipe rebinding");
        // Refuses early, before any card is hydrated. `counts_active` makes `write` test again,
        // because another workbook may have become active in between.
        active_budget();
        out.counts_active = true;
    } else {
        // A move up to a line-tendencies record pins with the stored schema.
        const json stored_schema = member(stored, "schema_version");
        // Stored schema 6 saved with transport 11 would fail the exact-match rule in `pinned`;
        // passing 6 as the transport lets the version, hash and epoch tests run as for an ordinary
        // request. Only a rise is treated this way, so a record of 12 sent with transport 11 is
        // still refused.
        const bool upward = transport >= 11 && stored_schema.is_number_integer() && stored_schema < transport;
        // An old epoch is let through only with a confirmed rebind, and an archived workbook has
        // to be restored before it can be saved.
        Pinned pin = pinned(body, dataset, false, rebind, cards, upward ? &stored_schema : nullptr, &stored);
        stored = std::move(pin.record);
        if (rebind && stored["context"] == current) throw AnalyticsError("Current-epoch recipes do not need rebinding");
    }
    const json& drafts = body["cards"];
    // Accepts `a` alone or `a` then `b`. A single `b`, a swapped pair or a missing key fails. The
    // size and object tests come first so that indexing and `value` are valid on what follows.
    const bool ordered = drafts.is_array() && !drafts.empty() && drafts.size() <= 2 &&
                         std::all_of(drafts.begin(), drafts.end(), [](const json& c) { return c.is_object(); }) &&
                         drafts[0].value("key", json()) == "a" &&
                         (drafts.size() == 1 || drafts[1].value("key", json()) == "b");
    if (!ordered) throw AnalyticsError("Save one or two ordered populated cards");
    if (transport >= 11 && !std::all_of(drafts.begin(), drafts.end(), study)) {
        throw AnalyticsError("Workbook 11 and 12 require exact study recipes for every card");
    }
    json hydrated = json::array();
    // Hydrates every draft before the schema tests, which need the full cards to tell which
    // features they use.
    for (const json& draft : drafts) hydrated.push_back(cards.hydrate(draft, true));
    for (const json& card : hydrated) {
        // A card may not use a feature newer than the transport the client declared: a named
        // holding sent with transport 1 is refused here, even if the stored workbook already has a
        // higher schema.
        if (transport < 2 && wb::named_holding(card)) throw AnalyticsError("Named holding recipes require workbook schema 2");
        if (transport < wb::card_level(card)) throw AnalyticsError("Recorded raiser recipes require workbook schema 3");
    }
    const std::string now = core::now();
    const int64_t stored_schema = stored.is_null() ? 1 : stored["schema_version"].get<int64_t>();
    // The schema never drops: stored 3 saved with transport 2 stays 3, while stored 6 saved with
    // transport 10 becomes 10. The version is one above the expected one, so a new workbook starts
    // at 1. Using the current context is what completes a rebind.
    out.record = {{"schema_version", std::max(transport, stored_schema)},
                  {"id", id},
                  {"version", expected + 1},
                  {"name", name},
                  {"context", current},
                  {"cards", std::move(hydrated)},
                  {"created_at", stored.is_null() ? json(now) : stored["created_at"]},
                  {"updated_at", now},
                  {"deleted", false}};
    out.pins = current_pins(out.record);
    return sealed(std::move(out), cards);
}

// Archives or restores by adding a revision that differs in version, deleted flag and update time.
// The cards are carried over as stored, so a workbook with stale pins or an old epoch can still be
// archived.
PreparedWrite ResearchWorkbooks::prepare_state(const json& body, const std::string& dataset) {
    if (!exactly(body, {"archived"})) throw AnalyticsError("Saved Research state request has unsupported or missing fields");
    if (!body["archived"].is_boolean()) throw AnalyticsError("Choose explicit archived state");
    wb::assert_storage(db_);
    wb::Cards cards(db_, analytics_, check_);
    Pinned pin = pinned(body, dataset, true, true, cards);
    const bool archived = body["archived"].get<bool>();
    // A repeated request is refused, so it does not use up a revision for no change.
    if (pin.record["deleted"] == archived) {
        throw ResearchWorkbookConflict("This archive state is already saved; reload the current revision");
    }
    PreparedWrite out;
    out.context = pin.context;
    out.latest = pin.record["version"];
    // Only a restore raises the number of active workbooks, so archiving stays possible when the
    // limit is reached.
    if (!archived) {
        active_budget();
        out.counts_active = true;
    }
    out.record = std::move(pin.record);
    out.record["version"] = out.latest.get<int64_t>() + 1;
    out.record["deleted"] = archived;
    out.record["updated_at"] = core::now();
    out.pins = pins(out.record, false, nullptr, cards);
    return sealed(std::move(out), cards);
}

// Moves a workbook saved under an earlier epoch onto the current one, keeping its cards exactly.
// Unlike a rebinding save, it takes no new drafts, so every card must still hydrate to the same
// value.
PreparedWrite ResearchWorkbooks::prepare_adopt(const json& body, const std::string& dataset) {
    if (!exactly(body, {"confirmed"})) throw AnalyticsError("Saved Research adoption request has unsupported or missing fields");
    if (body["confirmed"] != true) throw AnalyticsError("Explicitly confirm using these recipes on the restored database");
    wb::assert_storage(db_);
    wb::Cards cards(db_, analytics_, check_);
    Pinned pin = pinned(body, dataset, false, true, cards);
    if (pin.record["context"] == pin.context) {
        throw ResearchWorkbookConflict("These recipes already use the current database epoch");
    }
    for (const json& card : pin.record["cards"]) {
        bool same = false;
        try {
            // Mismatch and failed hydration are treated alike: the two catch blocks leave `same`
            // false and the adoption is refused as a whole, even if the other card matches.
            same = cards.hydrate(wb::draft_card(card), true) == card;
        } catch (const core::ValueError&) {
        } catch (const core::ConflictError&) {
        }
        if (!same) throw ResearchWorkbookConflict("The captured pins differ; replace the affected card explicitly");
    }
    PreparedWrite out;
    out.context = pin.context;
    out.latest = pin.record["version"];
    out.record = std::move(pin.record);
    out.record["version"] = out.latest.get<int64_t>() + 1;
    out.record["context"] = pin.context;
    out.record["updated_at"] = core::now();
    out.pins = current_pins(out.record);
    return sealed(std::move(out), cards);
}

// Last step of each prepare method. The body is made from the finished record, so no field may
// change after this, and the reads are taken once all hydration is done, so `still_current` can
// test the complete set.
PreparedWrite ResearchWorkbooks::sealed(PreparedWrite prepared, const wb::Cards& cards) {
    prepared.body = wb::seal(prepared.record);
    prepared.reads = cards.reads();
    return prepared;
}

PreparedWrite ResearchWorkbooks::prepare(const std::string& action, const json& body, const std::string& dataset) {
    if (action == "save") return prepare_save(body, dataset);
    if (action == "state") return prepare_state(body, dataset);
    if (action == "adopt") return prepare_adopt(body, dataset);
    throw core::ValueError("Unknown Saved Research authoring action");
}

// Answers whether a write prepared earlier can still be stored as it is. A false result means it
// has to be prepared again, not that the request is wrong.
bool ResearchWorkbooks::still_current(const PreparedWrite& prepared, const json& body, const std::string& dataset) {
    // The storage guard and the database context come first in every action,
    // so their refusals here are the ones the action would give.
    wb::assert_storage(db_);
    if (context(body, dataset) != prepared.context) return false;
    auto latest = db_.prepare("SELECT max(version) FROM research_workbook_revisions WHERE id=?1");
    latest.bind(1, prepared.record["id"].get<std::string>());
    latest.step();
    // `max` gives one row even when no revision exists, with a null in it. That null equals the
    // `latest` of a new workbook; if the write was prepared on version 4 and another save has
    // added 5, the two differ and the answer is false.
    const json now = latest.column_is_null(0) ? json(nullptr) : json(latest.column_int64(0));
    return now == prepared.latest && prepared.reads.hold(db_, analytics_);
}

// The budget is counted before the insert, since afterwards the new row would count against
// itself. Record and pins are moved out only once `append` has finished with the record.
json ResearchWorkbooks::write(PreparedWrite prepared, const std::string& dataset) {
    if (prepared.counts_active) active_budget();
    append(prepared.record, prepared.body);
    return envelope(std::move(prepared.record), dataset, std::move(prepared.pins));
}

// Prepares and writes in one go, as `state` and `adopt` also do. The caller must already have a
// transaction open, or `append` throws after the preparation is done.
json ResearchWorkbooks::save(const json& body, const std::string& dataset) {
    return write(prepare_save(body, dataset), dataset);
}

json ResearchWorkbooks::state(const json& body, const std::string& dataset) {
    return write(prepare_state(body, dataset), dataset);
}

json ResearchWorkbooks::adopt(const json& body, const std::string& dataset) {
    return write(prepare_adopt(body, dataset), dataset);
}

// Confirms that a workbook can be run and returns the hashes and source revision that a run
// request must send back. It runs no question, and one stale card is enough to refuse the whole
// workbook.
json ResearchWorkbooks::preflight(const json& body, const std::string& dataset, const json& source_revision) {
    if (!exactly(body, {})) throw AnalyticsError("Saved Research preflight request has unsupported or missing fields");
    wb::assert_storage(db_);
    wb::Cards cards(db_, analytics_, check_);
    const Pinned pin = pinned(body, dataset, false, false, cards);
    const json states = pins(pin.record, true, nullptr, cards);
    for (const auto& [key, value] : states.items()) {
        if (value["state"] != "current") {
            throw ResearchWorkbookConflict("A Saved Research definition or group pin changed; replace that card explicitly");
        }
    }
    wb::source_revision_text(source_revision);
    json workbook = {{"id", pin.record["id"]}, {"version", pin.record["version"]}, {"record_hash", pin.record["record_hash"]}};
    // Told only to clients on transport 10 or above. With transport 10 the record may have a lower
    // schema, such as 6, which the client could not tell from its own request.
    if (pin.transport >= 10) workbook["schema_version"] = pin.record["schema_version"];
    json hashes = json::object();
    for (const json& card : pin.record["cards"]) hashes[card["key"].get<std::string>()] = card["question_hash"];
    return wb::wire(json{{"schema_version", 1},
                         {"kind", "research_workbook_preflight"},
                         {"dataset", dataset},
                         {"database_epoch", pin.context["database_epoch"]},
                         {"workbook", std::move(workbook)},
                         {"question_hashes", std::move(hashes)},
                         {"pins", states},
                         {"source_revision", source_revision}});
}

// Runs one ordinary card, or lists its hands when `hands` is set. Everything the client pinned is
// compared before the question is executed, so a stale request ends in a conflict and not in an
// answer to a different question.
ordered_json ResearchWorkbooks::research(const json& body, const std::string& dataset, const json& source_revision,
                                         bool hands) {
    const bool closed = hands ? exactly(body, {"selection"}, {"expected_causal_wager_generation"}, true, true)
                              : exactly(body, {}, {"expected_causal_wager_generation"}, true, true);
    if (!closed) {
        throw AnalyticsError(hands ? "Saved Research hands request has unsupported or missing fields"
                                   : "Saved Research Research request has unsupported or missing fields");
    }
    wb::Cards readings(db_, analytics_, check_);
    const Pinned pin = pinned(body, dataset, false, false, readings);
    wb::source_revision_text(source_revision);
    // Compared before the card is looked up, so two cards shown side by side are not filled from
    // different states of the source.
    if (body["expected_source_revision"] != source_revision) throw ResearchWorkbookConflict("Source changed \u2014 Refresh both");
    const json& key = body["card"];
    if (key != "a" && key != "b") throw AnalyticsError("Choose workbook card a or b");
    const json& cards = pin.record["cards"];
    const auto found = std::find_if(cards.begin(), cards.end(), [&](const json& c) { return c["key"] == key; });
    if (found == cards.end()) throw AnalyticsError("The selected Saved Research question is not present");
    const json& card = *found;
    // Study cards have no `definition` for the code below to read; `study_research` runs them.
    if (study(card)) throw AnalyticsError("Use the exact saved-study endpoint for this card");
    if (wb::hash(body["expected_question_hash"]) != card["question_hash"]) {
        throw ResearchWorkbookConflict("The Saved Research question changed");
    }
    // Records of schema 5 to 10 may carry a card whose pins cost a dry
    // admission, so only the card being run is checked there.
    const int64_t schema = pin.record["schema_version"].get<int64_t>();
    // For a schema 6 record only the requested card is tested, so a stale `b` does not block `a`.
    // For a schema 3 record the key is null, both cards are tested, and a stale `b` stops `a` as
    // well.
    const json states = pins(pin.record, true, schema >= 5 && schema <= 10 ? key : json(nullptr), readings);
    for (const auto& [name, value] : states.items()) {
        if (value["state"] != "current") {
            throw ResearchWorkbookConflict("A Saved Research definition or group pin changed; refresh neither card");
        }
    }
    const wb::RunOptions options =
        wb::read_options(db_, body, card["holding_basis"], hands, member(card, "analysis_recipe"));
    // Worked out after the options because it depends on the view they resolved. It is null when
    // it does not apply, and is then left out of the result.
    const json generation = wb::execution_generation(db_, body, card, hands, options.view);
    research_questions::Execution run{
        .population = card["population"],
        .view = options.view,
        .refinements = options.refinements,
        .expected_generation = body["expected_generation"],
        .expected_retrospective_generation = body["expected_retrospective_generation"],
        .source_revision = source_revision,
        .dataset = dataset,
        .epoch = pin.context["database_epoch"].get<std::string>(),
        .check = check_,
        .hands = hands,
        .sample = options.sample,
        .row_axis = member(card["presentation"], "row_axis"),
        .expected_causal_wager_generation = generation,
    };
    ordered_json result =
        research_questions::execute_question(db_, card["definition"]["body"], question_of(card), run);
    if (!generation.is_null()) result["causal_wager_generation"] = generation;
    result["workbook_context"] =
        run_context(pin.record, card, source_revision, options.refinements, pin.transport == 10);
    // The return value is dropped: the call is there to hold the finished answer, context
    // included, to the byte budget.
    wb::wire(result);
    return result;
}

// Runs an exact study card, the counterpart of `research` for cards with a `study_recipe`. It
// needs a `selection` in both modes and takes no view or refinements, so its context reports an
// empty list of refinements.
ordered_json ResearchWorkbooks::study_research(const json& body, const report_service::ReportService& service,
                                               const std::string& dataset, const json& source_revision, bool hands) {
    if (!exactly(body, {"card", "selection", "expected_generation", "expected_question_hash", "expected_source_revision"})) {
        throw AnalyticsError("Saved Research exact study request has unsupported or missing fields");
    }
    wb::Cards readings(db_, analytics_, check_);
    const Pinned pin = pinned(body, dataset, false, false, readings);
    // Tested after `pinned`, so a changed workbook is reported before an unsuitable transport. A
    // schema 3 workbook may be opened with transport 6, for instance, but not for a study run.
    if (pin.transport < 8 || pin.transport > 12) {
        throw AnalyticsError("Exact saved studies require workbook transport 8 through 12");
    }
    wb::source_revision_text(source_revision);
    if (body["expected_source_revision"] != source_revision) {
        throw ResearchWorkbookConflict("Source changed \u2014 Run this study again");
    }
    const json& key = body["card"];
    if (key != "a" && key != "b") throw AnalyticsError("Choose workbook card a or b");
    const json& cards = pin.record["cards"];
    const auto found = std::find_if(cards.begin(), cards.end(), [&](const json& c) { return c["key"] == key; });
    if (found == cards.end() || !study(*found)) throw AnalyticsError("Choose an exact saved-study card");
    const json& card = *found;
    if (wb::hash(body["expected_question_hash"]) != card["question_hash"]) {
        throw ResearchWorkbookConflict("The exact saved study changed");
    }
    const json states = pins(pin.record, true, key, readings);
    // The lookup by key is valid because `found` proved that the card is in this record, and
    // `pins` adds an entry for each card it tests.
    if (states[key.get<std::string>()]["state"] != "current") {
        throw ResearchWorkbookConflict("A saved-study definition or population changed; replace that card explicitly");
    }
    ordered_json result = saved_exact_studies::execute(service, card, body, hands);
    result["workbook_context"] = run_context(pin.record, card, source_revision, json::array(), pin.transport >= 10);
    // The proof stays for the publication check; only the answer the client
    // receives counts against the byte budget.
    ordered_json sent = result;
    sent.erase(std::string(saved_exact_studies::PROOF));
    wb::wire(sent);
    return result;
}

// Maps a read action to its method, building the service anew for each call from the facade's
// database, analytics and callback. A facade without a source revision passes null on, and an
// unknown action throws.
ordered_json read_action(report_service::ReportService& reports, const json& params, const std::string& action) {
    ResearchWorkbooks service(reports.db(), reports.analytics(), reports.check_callable());
    const json source = reports.source_revision() ? json(*reports.source_revision()) : json(nullptr);
    if (action == "list" || action == "detail") return service.read(params, reports.dataset(), action == "detail");
    if (action == "preflight") return service.preflight(params, reports.dataset(), source);
    if (action == "research" || action == "hands") {
        return service.research(params, reports.dataset(), source, action == "hands");
    }
    if (action == "study-research" || action == "study-hands") {
        return service.study_research(params, reports, reports.dataset(), source, action == "study-hands");
    }
    throw core::ValueError("Unknown Saved Research read action");
}

}  // namespace qm::research_workbook_service

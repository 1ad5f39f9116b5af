/*
 * Sets up a research store for tests that work with workbook cards and builds their inputs step by
 * step. SetUp imports hands and saves a group; the draft builders describe a card against that
 * data, hydrated turns a draft into a card, record wraps cards with an identity and a hash, and
 * insert and read carry the record into and out of the database. The steps depend on SetUp having
 * run, since the definition hash, the database epoch and the group revision are taken from the
 * open store.
 */
#pragma once
// A research store with hands at one club table, a frozen group of two of
// its players, and builders of Saved Research draft cards, records and rows.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"
#include "support/workbook_question.hpp"

namespace qm::testing {

class WorkbookStore : public ResearchStore {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        ResearchStore::SetUp();
        json hands = json::array();
        // The hands are numbered 7000 to 7002 so that the import counts three, and the room is
        // overwritten with Club because the group and the card population name a player together
        // with the room.
        for (int i = 0; i < 3; ++i) {
            json hand = four_player_hand(std::to_string(7000 + i));
            hand["room"] = "Club";
            hands.push_back(hand);
        }
        ASSERT_EQ(import_hands(*store, hands).imported, 3);
        // The fixture hands declare no game type; the recipes name cash games.
        exec("UPDATE hand_game_context SET game_kind='cash'");
        // The reply is kept because group_draft needs the revision the store gave the group.
        group = store->save_alias({{"id", "regs"},
                                   {"name", "Regulars"},
                                   {"kind", "group"},
                                   {"members", json::array({{{"room", "Club"}, {"player", "Dee"}},
                                                            {{"room", "Club"}, {"player", "Ann"}}})}});
    }

    static json filters(const std::string& player = "Ann") { return workbook_filters(player); }

    static json question(const std::string& player = "Ann") { return workbook_question(player); }

    json vpip() { return store->analytics->definition("vpip", 1); }

    json draft(const std::string& key = "a") {
        json card = question();
        card["key"] = key;
        card["label"] = "Opening " + key;
        // The hash is computed from the definition the store holds, so the draft stays in step
        // when that definition changes.
        card["definition"] = {{"id", "vpip"}, {"version", 1}, {"definition_hash", hud_manifest::canonical_hash(vpip())}};
        card["population"] = {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}};
        card["presentation"] = {{"metric", "observations"}, {"dimension", "holding"}, {"group_limit", 10},
                                {"samples_mode", "opportunities"}};
        return card;
    }

    json group_draft() {
        json card = draft();
        card["filters"] = filters("");
        // The hash is taken over Ann before Dee, the reverse of the order in which SetUp saves
        // them. The revision ties the card to the group as it was saved there.
        card["population"] = {{"kind", "group"},
                              {"alias_id", "regs"},
                              {"alias_revision", group["revision"]},
                              {"membership_hash",
                               hud_manifest::canonical_hash({{"members",
                                                              json::array({{{"room", "Club"}, {"player", "Ann"}},
                                                                           {{"room", "Club"}, {"player", "Dee"}}})}})}};
        return card;
    }

    static json composition_axis() {
        return {{"schema_version", 1},
                {"mode", "composition"},
                {"holding_classifier", holding_composition::pin_for("draw", "deuce_triple", "legacy.deuce_triple.v1")}};
    }

    json hydrated(const json& card) {
        research_workbooks::Cards cards(db(), *store->analytics);
        return cards.hydrate(card);
    }

    json record(const json& cards, int64_t schema = 1, const std::string& name = "Opening study") {
        json out = {{"schema_version", schema},
                    {"id", ID},
                    {"version", 1},
                    {"name", name},
                    {"context", {{"dataset", "user"}, {"database_epoch", store->database_epoch}}},
                    {"cards", cards},
                    {"created_at", "2026-01-02T03:04:05.123456+00:00"},
                    {"updated_at", "2026-01-02T03:04:05.123456+00:00"},
                    {"deleted", false}};
        // The hash is computed last, over the other members, so a test that changes a record
        // afterwards has to compute it again. The timestamps are constants, which keeps them out
        // of any difference between two records.
        out["record_hash"] = research_workbooks::record_hash(out);
        return out;
    }

    // The row of a record as the service writes it; `columns` overrides
    // single columns.
    void insert(const json& record, const json& columns = json::object()) {
        json row = {{"id", record["id"]},
                    {"version", record["version"]},
                    {"name", record["name"]},
                    {"name_key", research_workbooks::name_key(record["name"].get<std::string>())},
                    {"body", research_workbooks::body_text(record)},
                    {"deleted", record["deleted"].get<bool>() ? 1 : 0},
                    {"created_at", record["created_at"]},
                    {"updated_at", record["updated_at"]}};
        // Overrides are applied after the columns are derived from the record, so a test can store
        // a row whose columns disagree with its body.
        row.update(columns);
        auto statement = db().prepare(
            "INSERT INTO research_workbook_revisions(id, version, name, name_key, body, deleted, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        // Each value is read with a fixed type, so an override must keep the column's type; a
        // string for version, for instance, would throw before the row is written.
        statement.bind(1, row["id"].get<std::string>())
            .bind(2, row["version"].get<int64_t>())
            .bind(3, row["name"].get<std::string>())
            .bind(4, row["name_key"].get<std::string>())
            .bind(5, row["body"].get<std::string>())
            .bind(6, row["deleted"].get<int64_t>())
            .bind(7, row["created_at"].get<std::string>())
            .bind(8, row["updated_at"].get<std::string>())
            .run();
    }

    json read(const json& version = nullptr) {
        research_workbooks::Cards cards(db(), *store->analytics);
        return cards.read(ID, version);
    }

    // The record builder and read share this id, so a record written by insert is found again
    // without passing the id along.
    static constexpr const char* ID = "workbook_0123456789abcdef0123456789abcdef";
    json group;
};

}  // namespace qm::testing

/*
 * Prepares a store of imported hands and picks from it an account that note tests can cite. The
 * fixture's SetUp opens the store, has prepare_research_store install the modules, import hands
 * and save two statistics, and then lets cited_account search the result. The account found is
 * copied into the fixture's own base, so tests read its fields as members and build request bodies
 * from them. The statistics must be saved before a request is built, since each request carries
 * the hash of the stored definition.
 */
#pragma once
// A store of the shared PokerStars draw histories with the research family
// and the condition modules installed, a root-depth raise statistic over
// it, and one cited account: a player with two betting decisions in one hand
// whose depth proofs all match.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "projections/projection_fixture.hpp"
#include "support/raise_statistics.hpp"

namespace qm::testing {

// The cited account: its hand, the digest, its exact game, currency and
// unit, and its first two betting decisions of the hand in event order.
struct CitedAccount {
    std::string room;
    std::string player;
    // Zero means no account was found. It is the field to test, because the event fields may hold
    // leftovers of the last player scanned.
    int64_t hand = 0;
    std::string digest;
    nlohmann::json game;
    int64_t first_event = 0;
    int64_t second_event = 0;
    // JSON null when the decision has no source order, so it can go into a target as it is.
    nlohmann::json first_order;
    nlohmann::json second_order;

    // The event and its order must come from the same decision: first_event with first_order, or
    // second_event with second_order.
    nlohmann::json target(int64_t event, const nlohmann::json& order) const {
        return {{"player", player}, {"event_index", event}, {"source_order", order}, {"canonical_digest", digest}};
    }
    nlohmann::json statistic(store::Store& store, const std::string& id, nlohmann::json research = nullptr) const {
        // The hash is taken from the definition as stored, so the id must already be saved at
        // version 1. The filters are the account's exact game, which also names its room and
        // player.
        nlohmann::json out = {{"id", id},
                              {"version", 1},
                              {"definition_hash", hud_manifest::canonical_hash(store.analytics->definition(id, 1))},
                              {"filters", game}};
        // Without research the key is left out entirely instead of being sent as null.
        if (!research.is_null()) out["research"] = std::move(research);
        return out;
    }
    // The epoch is a parameter, so a test can also ask with one that is not the store's own.
    nlohmann::json depth_request(const std::string& epoch, const nlohmann::json& statistic_value) const {
        return {{"room", room},
                {"player", player},
                {"statistic", statistic_value},
                {"schema_version", 1},
                {"expected_dataset", "user"},
                {"expected_database_epoch", epoch}};
    }
};

// Installs the condition modules, imports the project's own PokerStars
// hands and saves "deep_raises" (root depth) and "raises".
inline bool prepare_research_store(store::Store& store) {
    (void)sidecars_registered;
    condition_pins::install();
    prior_lines::install_prior_lines();
    // With no hands imported the function stops before saving statistics, and SetUp turns the
    // false into a fatal failure.
    if (import_own_stars(store) == 0) return false;
    // The two differ in name and in the root-depth flag. The plain "raises" is the one
    // holding_attachment_request refers to.
    store.analytics->save_definition(raise_statistic("deep_raises", true));
    store.analytics->save_definition(raise_statistic("raises", false));
    return true;
}

// A player with at least two betting decisions of one draw hand, each with
// known research evidence and a depth proof that matches.
inline CitedAccount cited_account(store::Store& store) {
    CitedAccount out;
    // The inner joins drop any decision without a research row, and any hand whose research was
    // made from a different digest than the hand now has. context_sql then extends the candidates
    // with the depth envelope. The final ordering is needed by the loop below, which expects one
    // player's decisions of one hand to be adjacent.
    auto select = store.db->prepare(
        "WITH candidate AS (SELECT ctx.hand_row_id,ctx.player,ctx.event_index,ctx.source_order,ctx.phase,"
        "ctx.betting_round,1 AS _range_target_available,1 AS _range_choice_known FROM decision_facts ctx JOIN "
        "hands h ON h.id=ctx.hand_row_id JOIN stat_research_hands m ON m.hand_row_id=h.id AND "
        "m.source_digest=h.digest AND m.state='known' JOIN stat_research_decisions r ON "
        "r.hand_row_id=ctx.hand_row_id AND r.player=ctx.player AND r.event_index=ctx.event_index WHERE "
        "h.family='draw' AND ctx.kind<>'draw')" +
        depth_witness::context_sql("candidate", "candidate_depth", analysis_depth_conditions::readiness(*store.db)) +
        " SELECT hand_row_id,player,event_index,source_order,_depth_envelope FROM candidate_depth "
        "ORDER BY hand_row_id,player,event_index");
    const nlohmann::json conditions = event_depth_conditions::normalize(ANY_DEPTH, true);
    int64_t seen_hand = 0;
    std::string seen_player;
    int count = 0;
    bool all_match = true;
    while (select.step()) {
        const int64_t row = select.column_int64(0);
        const std::string who = select.column_text(1);
        // A new hand or player starts a new group, so neither the count nor a failed match carries
        // over.
        if (row != seen_hand || who != seen_player) {
            seen_hand = row;
            seen_player = who;
            count = 0;
            all_match = true;
        }
        const auto envelope = select.column_optional_text(4);
        // A missing envelope counts as a mismatch, and the short circuit keeps evaluate from
        // dereferencing it. The envelope is passed as a JSON string, not parsed here.
        all_match = all_match && envelope &&
                    root_depth_context::evaluate(conditions, nlohmann::json(*envelope))["state"] == "match";
        const auto order = select.column_optional_int64(3);
        const nlohmann::json order_json = order ? nlohmann::json(*order) : nlohmann::json(nullptr);
        // Written before the group is known to qualify; a later group simply overwrites these
        // fields.
        if (count == 0) {
            out.first_event = select.column_int64(2);
            out.first_order = order_json;
        } else if (count == 1) {
            out.second_event = select.column_int64(2);
            out.second_order = order_json;
        }
        // Only the first two decisions decide. If the second fails, count goes on to 3 and beyond,
        // so the group is not accepted even when later decisions match.
        if (++count == 2 && all_match) {
            out.hand = row;
            out.player = who;
            break;
        }
    }
    // The loop may have left on break with rows still pending, so the read is ended before the
    // next query.
    select.reset();
    if (out.hand == 0) return out;
    auto identity = store.db->prepare(
        "SELECT h.room,h.digest,p.family,p.variant,p.ruleset_id,p.currency,p.unit_scale FROM hands h JOIN "
        "participant_facts p ON p.hand_row_id=h.id AND p.player=?2 WHERE h.id=?1");
    // Parameters are bound by number; ?2 appears first in the SQL text but is still the player.
    identity.bind(1, out.hand).bind(2, out.player);
    if (!identity.step()) return out;
    out.room = identity.column_text(0);
    out.digest = identity.column_text(1);
    out.game = {{"room", out.room},
                {"player", out.player},
                {"family", identity.column_text(2)},
                {"variant", identity.column_text(3)},
                {"ruleset_id", identity.column_text(4)},
                {"currency", identity.column_text(5)},
                {"unit_scale", identity.column_int64(6)}};
    return out;
}

// An attachment read of a precise holding question: a betting decision
// whose holder's first card is known, asked with a pattern on that card, so
// its hand is in the question's sample.
inline nlohmann::json holding_attachment_request(store::Store& store) {
    using nlohmann::json;
    auto select = store.db->prepare(
        "SELECT r.hand_row_id,r.player,json_extract(r.context,'$.cards[0]'),p.variant,p.ruleset_id,p.currency,"
        "p.unit_scale,h.room FROM stat_research_decisions r JOIN decision_facts d ON d.hand_row_id=r.hand_row_id AND "
        "d.player=r.player AND d.event_index=r.event_index JOIN participant_facts p ON p.hand_row_id=r.hand_row_id AND "
        "p.player=r.player JOIN hands h ON h.id=r.hand_row_id WHERE p.family='draw' AND d.kind<>'draw' AND "
        "json_extract(r.context,'$.cards[0]') IS NOT NULL ORDER BY r.hand_row_id,r.event_index LIMIT 1");
    // Returns JSON null when no decision has a known first card, so callers should check before
    // using the request.
    if (!select.step()) return nullptr;
    const int64_t hand = select.column_int64(0);
    const std::string player = select.column_text(1);
    const json game = {{"family", "draw"}, {"variant", select.column_text(3)}, {"ruleset_id", select.column_text(4)}};
    // The predicate keeps the three-field game, while the filters are a copy widened with room,
    // player, currency and unit.
    json filters = game;
    filters.update({{"room", select.column_text(7)},
                    {"player", player},
                    {"currency", select.column_text(5)},
                    {"unit_scale", select.column_int64(6)}});
    // The pattern asks for the very card read from the decision, in literal suits, which is what
    // places this hand in the sample.
    const json predicate = {
        {"schema_version", 1},
        {"contract", holding_predicates::contract_pin()},
        {"game", game},
        {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {select.column_text(2)}}}}};
    // This must stay below the predicate, which is the last reader of the row's columns.
    select.reset();
    const json research = {{"schema_version", 12},  {"base_schema_version", 1}, {"population", "opportunities"},
                           {"decision", "all"},     {"facing", "any"},          {"opponent", "any"},
                           {"opponent_basis", "aggressor"}, {"round", ""},       {"dimension", "holding"},
                           {"bucket", nullptr},     {"constraints", json::array()}, {"holding_predicate", predicate}};
    // Built by hand and not through CitedAccount::statistic, because this player is found by a
    // separate search and need not be the cited one.
    json statistic = {{"id", "raises"},
                      {"version", 1},
                      {"definition_hash", hud_manifest::canonical_hash(store.analytics->definition("raises", 1))},
                      {"filters", filters},
                      {"research", research}};
    // Unlike a depth request, this body names the hand row and has no schema_version of its own.
    return {{"room", filters["room"]},
            {"player", player},
            {"statistic", statistic},
            {"hand_row_id", hand},
            {"expected_dataset", "user"},
            {"expected_database_epoch", store.database_epoch}};
}

// The store with the cited account's members at hand.
class ResearchNoteStore : public ::testing::Test, protected CitedAccount {
protected:
    void SetUp() override {
        store = std::make_unique<store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        ASSERT_TRUE(prepare_research_store(*store)) << "the own PokerStars fixtures are missing";
        // Assigning through the base reference replaces only the CitedAccount part and leaves the
        // directory and the open store alone.
        static_cast<CitedAccount&>(*this) = cited_account(*store);
        ASSERT_NE(hand, 0) << "no hand with two matching decisions of one player";
    }

    note_library::NoteLibrary library() {
        // The revision callback captures this and reads the store when called, so the library must
        // not outlive the fixture.
        return note_library::NoteLibrary(*store->db, {.dataset = "user",
                                                      .source_revision = [this] { return store->read_revision(); }});
    }
    // Hides the base method of the same name and supplies the fixture's store; depth_request does
    // the same with the current epoch.
    nlohmann::json statistic(const std::string& id, nlohmann::json research = nullptr) {
        return CitedAccount::statistic(*store, id, std::move(research));
    }
    nlohmann::json depth_request(const nlohmann::json& statistic_value) {
        return CitedAccount::depth_request(store->database_epoch, statistic_value);
    }

    // Declared before the store so that it is destroyed after it, and the database is released
    // before its directory goes.
    TempDir dir;
    std::unique_ptr<store::Store> store;
};

}  // namespace qm::testing

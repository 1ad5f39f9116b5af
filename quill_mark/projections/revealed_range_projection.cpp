/*
 * Decides, for each non-draw decision of a pure-draw hand, whether the cards a player reveals
 * later are the ones held at that decision, and stores the answer in SQLite beside the research
 * tables. project works from the parsed hand alone: it takes the reveal cached by research,
 * recomputes it from the event list and classifies the decision. write_rows replaces a hand's
 * stored rows with that result. Triggers built by expected_objects drop the rows and queue the
 * hand again when source data changes, so write_rows has to come after the research rows it
 * depends on. A generation counter in the metadata moves with removals and writes.
 */
#include "quill_mark/projections/revealed_range_projection.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/research_labels.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::revealed_range_projection {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using sidecar::int_member;
using sidecar::int_of;
using sidecar::text_member;
using sidecar::true_member;

const char* const EXHAUSTED = "Retrospective generation is exhausted; preserve the database";
const char* const INVALID_GENERATION = "Retrospective generation is unavailable; preserve the database";

// The argument is spliced in as SQL text, a list of trigger expressions such as "OLD.id,NEW.id",
// so it must come from constants and not from data. Hands whose status is not 'complete' are not
// queued.
std::string enqueue_ids(std::string_view ids) {
    return sidecar::enqueue_sql(" WHERE id IN (" + std::string(ids) + ") AND status='complete'");
}

// Deleting the projection row is enough to clear the rest, because that delete fires
// revealed_range_removed, which removes the decisions and raises the generation.
std::string watch_trigger(const std::string& name, std::string_view action, std::string_view table,
                          std::string_view ids) {
    return "CREATE TRIGGER " + name + " AFTER " + std::string(action) + " ON " + std::string(table) + " BEGIN " +
           enqueue_ids(ids) + " DELETE FROM revealed_range_hands WHERE hand_row_id IN (" + std::string(ids) +
           "); END";
}

}  // namespace

// One list serves both install_schema, which creates from it, and schema_ready, which holds a
// stored database against it. Changing a statement here therefore affects databases already
// installed, not just new ones. Tables come before the triggers that name them, and the parent
// table before its child.
std::vector<sidecar::Object> expected_objects() {
    std::vector<sidecar::Object> out = {
        {"table", "revealed_range_hands",
         "CREATE TABLE revealed_range_hands(hand_row_id INTEGER PRIMARY KEY REFERENCES "
         "stat_research_hands(hand_row_id) ON DELETE CASCADE,source_digest TEXT NOT NULL,format_version INTEGER NOT "
         "NULL,research_format INTEGER NOT NULL,state TEXT NOT NULL,reason TEXT)"},
        {"table", "revealed_range_decisions",
         "CREATE TABLE revealed_range_decisions(hand_row_id INTEGER NOT NULL REFERENCES "
         "revealed_range_hands(hand_row_id) ON DELETE CASCADE,player TEXT NOT NULL,event_index INTEGER NOT NULL,"
         "classification TEXT NOT NULL,holding TEXT,rank_pattern TEXT,observation TEXT NOT NULL,"
         "PRIMARY KEY(hand_row_id,player,event_index))"},
    };
    // Names are prefix plus action suffix and must keep the "revealed_range_" start, since
    // schema_ready finds stored objects by that prefix.
    const struct {
        const char* prefix;
        const char* table;
    } watched[] = {{"revealed_range_parent", "stat_research_hands"},
                   {"revealed_range_decision", "stat_research_decisions"},
                   {"revealed_range_knowledge", "hand_history_knowledge"}};
    for (const auto& w : watched) {
        for (const auto& a : sidecar::TRIGGER_ACTIONS) {
            const std::string name = std::string(w.prefix) + a.suffix;
            out.push_back({"trigger", name, watch_trigger(name, a.action, w.table, a.ids)});
        }
    }
    // IS NOT compares nulls as ordinary values, so a change from or to NULL fires too, while
    // rewriting the same text does not. Both ids are listed in case the update also moves the row
    // to another id.
    out.push_back({"trigger", "revealed_range_raw_update",
                   "CREATE TRIGGER revealed_range_raw_update AFTER UPDATE OF raw_text ON hands WHEN OLD.raw_text IS NOT "
                   "NEW.raw_text BEGIN " +
                       enqueue_ids("OLD.id,NEW.id") +
                       " DELETE FROM revealed_range_hands WHERE hand_row_id IN (OLD.id,NEW.id); END"});
    // The decisions are deleted explicitly although the table declares ON DELETE CASCADE, because
    // SQLite applies cascades only when foreign key enforcement is switched on for the connection.
    // This trigger also fires for the delete inside write_rows, which is why that function
    // acknowledges the hand at its end.
    out.push_back({"trigger", "revealed_range_removed",
                   "CREATE TRIGGER revealed_range_removed AFTER DELETE ON revealed_range_hands BEGIN DELETE FROM "
                   "revealed_range_decisions WHERE hand_row_id=OLD.hand_row_id; " +
                       sidecar::enqueue_sql(" WHERE id=OLD.hand_row_id AND status='complete'") + " " +
                       sidecar::trigger_generation_raise(GENERATION_KEY,
                                                         "Retrospective generation unavailable or exhausted") +
                       " END"});
    return out;
}

std::string generation(core::Connection& db) { return sidecar::read_generation(db, GENERATION_KEY, INVALID_GENERATION); }

// There are three outcomes: false when nothing is installed, true when the whole layout is
// present, and an exception for anything between. Callers can thus treat false as permission to
// create or to skip.
bool schema_ready(core::Connection& db) {
    const auto expected = expected_objects();
    const auto stored = sidecar::stored_with_prefix(db, "revealed_range_");
    // Stored objects are checked one by one first, so an unknown or altered object is reported as
    // unsupported before the count is looked at.
    for (const auto& object : stored) {
        const auto* want = sidecar::find_object(expected, object.name);
        if (want == nullptr || !sidecar::matches(object, *want)) {
            throw std::runtime_error("Unsupported retrospective projection layout; preserve the database");
        }
    }
    const auto format = sidecar::meta_raw(db, FORMAT_KEY);
    const auto stored_generation = sidecar::meta_raw(db, GENERATION_KEY);
    if (stored.empty() && !format && !stored_generation) return false;
    // Each stored object has already been matched to an expected one by name, so equal counts mean
    // that none is absent.
    if (stored.size() != expected.size() || !format || !stored_generation) {
        throw std::runtime_error("Partial retrospective projection layout; preserve the database");
    }
    // The version has to be stored as the text "1"; an integer 1 is refused as well.
    const auto* text = std::get_if<std::string>(&*format);
    if (text == nullptr || *text != "1") throw std::runtime_error("Unsupported retrospective projection version");
    // The value is dropped; the call is made for the check that reading it performs.
    generation(db);
    return true;
}

// Objects and both metadata keys have to appear together, because schema_ready rejects a partial
// layout. Calling this again on a complete layout does nothing.
void install_schema(core::Connection& db) {
    sidecar::require_transaction(db, "Retrospective installation requires a transaction");
    if (schema_ready(db)) return;
    sidecar::create_objects(db, expected_objects(), {{GENERATION_KEY, "1"}, {FORMAT_KEY, "1"}});
}

namespace {

// A verification step that failed, with its reason.
struct Refusal {
    std::string reason;
    // Most refusals keep this default. The exceptions are "no_complete_reveal", when research
    // knows of no reveal, and "exchanged_before_reveal", when the player drew cards in between.
    std::string classification = "chronology_unavailable";
};

// An absent key becomes a Refusal whose reason is the quoted key, for example 'cards'; a key
// present with a null value is returned as null. The result refers into the object, which must
// outlive it.
const json& member(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) throw Refusal{"'" + std::string(key) + "'"};
    return object.at(key);
}

struct Observation {
    ojson document;
    std::string classification = "chronology_unavailable";
    std::optional<std::string> reason;

    void set(const char* key, ojson value) { document[key] = std::move(value); }
};

// Every key is created here, in its final order. ordered_json keeps insertion order and a later
// set overwrites in place, so stored documents share one key sequence however far verification
// got, and fields not reached stay null or empty.
ojson fresh(int64_t event_index, const std::optional<int64_t>& round) {
    ojson out = ojson::object();
    out["basis"] = "later_reveal_unchanged";
    out["version"] = 1;
    out["classification"] = "chronology_unavailable";
    for (const char* key : {"holding", "rank_pattern"}) out[key] = nullptr;
    out["cards"] = ojson::array();
    for (const char* key : {"source_kind", "source_event", "source_line"}) out[key] = nullptr;
    out["selected_event"] = event_index;
    for (const char* key : {"reveal_end_event", "interval_end_event"}) out[key] = nullptr;
    out["selected_round"] = sidecar::optional_json(round);
    for (const char* key : {"reveal_round", "interval_end_round", "own_draws", "positive_draws"}) out[key] = nullptr;
    out["pat_rounds"] = ojson::array();
    out["reason"] = nullptr;
    return out;
}

}  // namespace

// Failures come at two levels. An unsuitable hand returns a reason and no rows; after that, a
// failed check affects one decision, which still gets a row carrying its refusal, while the hand's
// state stays "known".
Value project(const json& hand, const std::vector<facts::DecisionFact>& decisions, std::string_view research_state,
              const std::vector<sidecar::ResearchRow>& research_rows, const json* validation, const Check& check,
              const std::optional<std::string>& unavailable_reason) {
    Value value;
    const variants::VariantRecord* variant = nullptr;
    if (int_member(hand, "schema_version") == 1 && hand.contains("variant") && hand["variant"].is_string()) {
        variant = variants::VARIANTS.find(hand["variant"].get<std::string>());
    }
    if (variant == nullptr || validation == nullptr || !true_member(*validation, "valid") ||
        !true_member(*validation, "complete") || research_state != "known") {
        value.reason = "Complete pure-draw source and current causal projection required";
        return value;
    }
    const research_labels::Game game = research_labels::game_of(hand);
    const json& events = hand.at("events");
    const int64_t event_count = static_cast<int64_t>(events.size());
    const std::vector<int64_t> rounds = sidecar::event_rounds(events, "phase");
    std::map<std::pair<std::string, int64_t>, const sidecar::ResearchRow*> by_decision;
    // Should two rows share a player and event, the later one wins. The map holds pointers into
    // research_rows.
    for (const auto& row : research_rows) by_decision[{row.player, row.event_index}] = &row;
    const json* knowledge = validation->contains("history_knowledge") ? &(*validation)["history_knowledge"] : nullptr;

    value.state = "known";
    for (const auto& d : decisions) {
        if (d.kind == "draw") continue;
        if (check) check();
        Observation o;
        o.document = fresh(d.event_index, d.phase);
        const int64_t i = d.event_index;
        try {
            // The range test on i comes first because the later operands index rounds and events
            // with it. The decision must then agree with its event on round, actor and kind.
            if (i < 0 || i >= event_count || !d.phase || *d.phase < 0 || *d.phase > variant->draws ||
                *d.phase != rounds[static_cast<size_t>(i)] ||
                text_member(events[static_cast<size_t>(i)], "actor") != d.player ||
                text_member(events[static_cast<size_t>(i)], "kind") != d.kind) {
                throw Refusal{"Selected decision does not match source chronology"};
            }
            const int64_t selected_round = *d.phase;
            const auto found = by_decision.find({d.player, i});
            if (found == by_decision.end()) throw Refusal{"Exact causal context row is unavailable"};
            // Declared outside the branch because candidate may refer into it for the rest of the
            // block. The context text is parsed only when the row carries no ready later_reveal.
            json context;
            if (!found->second->later_reveal) context = json::parse(found->second->context);
            const json& candidate =
                found->second->later_reveal ? *found->second->later_reveal : member(context, "later_reveal");
            if (sidecar::text_member(candidate, "state") != "known") {
                // With an unavailable_reason the absence of a reveal proves nothing, so the row
                // stays "chronology_unavailable" rather than claiming that no complete reveal
                // exists.
                if (unavailable_reason) throw Refusal{*unavailable_reason};
                throw Refusal{"No later complete source reveal", "no_complete_reveal"};
            }
            std::vector<std::string> cards;
            try {
                cards = engine::normalize_cards(member(candidate, "cards"));
            } catch (const core::ValueError& error) {
                throw Refusal{error.what()};
            }
            const std::string kind = member(candidate, "source_kind").is_string()
                                         ? member(candidate, "source_kind").get<std::string>()
                                         : std::string();
            // The bound is exclusive: the show's own index, or one past the last event for other
            // sources. In a hand of 12 events, a terminal summary gives 12 and a show at event 9
            // gives 9. A source_kind that is not text becomes empty and is refused further down as
            // unsupported.
            const auto end = kind == "show" ? int_of(member(candidate, "source_event"))
                                            : std::optional<int64_t>(event_count);
            if (cards.size() != static_cast<size_t>(variant->cards) || !end || *end <= i || *end > event_count) {
                throw Refusal{"Invalid reveal boundary"};
            }
            // Finds the player's first show after the decision with a full set of cards; partial
            // shows are passed over.
            std::optional<int64_t> earliest;
            for (int64_t n = i + 1; n < event_count && !earliest; ++n) {
                const json& event = events[static_cast<size_t>(n)];
                if (text_member(event, "kind") == "show" && text_member(event, "actor") == d.player &&
                    event.contains("cards") && event["cards"].is_array() &&
                    event["cards"].size() == static_cast<size_t>(variant->cards)) {
                    earliest = n;
                }
            }
            // A show must be that first one, and a terminal summary is accepted only if no such
            // show exists. This also rules out a source_event equal to event_count, which the
            // boundary test lets through, so indexing events with *end below stays in range.
            if ((kind == "show" && earliest != end) || (kind == "terminal_summary" && earliest)) {
                throw Refusal{"Reveal is not the earliest later complete source observation"};
            }
            int64_t reveal_round = 0;
            if (kind == "show") {
                const json& event = events[static_cast<size_t>(*end)];
                bool same = text_member(event, "kind") == "show" && text_member(event, "actor") == d.player;
                if (same) {
                    try {
                        same = engine::normalize_cards(event.at("cards")) == cards;
                    } catch (const core::ValueError&) {
                        // Cards that cannot be normalized count as a mismatch, giving a refusal
                        // instead of an error for the whole hand.
                        same = false;
                    }
                }
                if (!same) throw Refusal{"Reveal does not match its source event"};
                reveal_round = rounds[static_cast<size_t>(*end)];
            } else if (kind == "terminal_summary") {
                // A summary has no event to compare with, so it must match a validated observation
                // on player, cards and source line together. Unreadable observations are skipped.
                bool bound = false;
                if (knowledge != nullptr && text_member(*knowledge, "status") == "valid" &&
                    knowledge->contains("observations") && (*knowledge)["observations"].is_array()) {
                    for (const json& seen : (*knowledge)["observations"]) {
                        if (text_member(seen, "actor") != d.player || !seen.contains("cards")) continue;
                        try {
                            if (engine::normalize_cards(seen["cards"]) == cards &&
                                seen.value("source_line", json()) == member(candidate, "source_line")) {
                                bound = true;
                            }
                        } catch (const core::ValueError&) {
                        }
                    }
                }
                if (!bound) throw Refusal{"Terminal observation is not source-bound"};
                reveal_round = event_count == 0 ? 0 : rounds.back();
            } else {
                throw Refusal{"Unsupported reveal source"};
            }
            if (reveal_round < selected_round || reveal_round > variant->draws) {
                throw Refusal{"Reveal round is unavailable"};
            }
            // Scans from the start of the hand, unlike the draw counts below, because the cached
            // draw_round is the round of the player's last draw before the reveal, wherever the
            // decision lies. It is 0 when the player has not drawn.
            std::optional<int64_t> last_draw_round;
            for (int64_t n = 0; n < *end; ++n) {
                const json& event = events[static_cast<size_t>(n)];
                if (text_member(event, "kind") == "draw" && text_member(event, "actor") == d.player) {
                    last_draw_round = rounds[static_cast<size_t>(n)];
                }
            }
            if (int_of(member(candidate, "betting_round")) != reveal_round ||
                int_of(member(candidate, "draw_round")) != last_draw_round.value_or(0)) {
                throw Refusal{"Cached reveal bounds disagree with source chronology"};
            }
            // The labels are computed afresh, so a cached holding that no longer agrees with the
            // current evaluation is refused rather than copied.
            const research_labels::Holding held = research_labels::known_holding(cards, game);
            if (member(candidate, "holding") != held.holding || member(candidate, "rank_pattern") != held.rank_pattern) {
                throw Refusal{"Reveal evaluation changed"};
            }
            int64_t own = 0, positive = 0;
            std::optional<int64_t> fold;
            // Starts at the decision itself so that a decision which is a fold is found as the
            // fold. A draw without a draw_count adds to own but not to positive; the pat check
            // below then refuses it if it lies within the live interval.
            for (int64_t n = i; n < *end; ++n) {
                const json& event = events[static_cast<size_t>(n)];
                if (text_member(event, "actor") != d.player) continue;
                const std::string event_kind = text_member(event, "kind");
                if (event_kind == "draw") {
                    ++own;
                    if (int_member(event, "draw_count").value_or(0) > 0) ++positive;
                } else if (event_kind == "fold" && !fold) {
                    fold = n;
                }
            }
            if (int_of(member(candidate, "own_draws")) != own ||
                int_of(member(candidate, "positive_draws")) != positive) {
                throw Refusal{"Cached draw counts disagree with source"};
            }
            // The cards need to be followed only while the player is live, so the interval stops
            // at the first fold if there is one. With a decision in round 1, a fold in round 2 and
            // a reveal in round 3, only round 2 has to be accounted for.
            const int64_t interval_end = fold.value_or(*end);
            const int64_t interval_round = fold ? rounds[static_cast<size_t>(*fold)] : reveal_round;
            if (interval_round < selected_round || interval_round > reveal_round) {
                throw Refusal{"Live interval is unavailable"};
            }
            // The evidence is recorded before the remaining tests, so a row refused for an
            // exchange or a missing pat still shows the holding, bounds and counts behind it.
            o.set("holding", held.holding);
            o.set("rank_pattern", held.rank_pattern);
            o.set("cards", cards);
            o.set("source_kind", kind);
            o.set("source_event", candidate["source_event"]);
            o.set("source_line", candidate["source_line"]);
            o.set("reveal_end_event", *end);
            o.set("interval_end_event", interval_end);
            o.set("reveal_round", reveal_round);
            o.set("interval_end_round", interval_round);
            o.set("own_draws", own);
            o.set("positive_draws", positive);
            if (positive > 0) throw Refusal{"Recorded positive own exchange before reveal", "exchanged_before_reveal"};
            std::vector<int64_t> pat_rounds;
            bool explicit_pats = true;
            for (int64_t n = i; n < interval_end; ++n) {
                const json& event = events[static_cast<size_t>(n)];
                if (text_member(event, "kind") != "draw" || text_member(event, "actor") != d.player) continue;
                pat_rounds.push_back(rounds[static_cast<size_t>(n)]);
                explicit_pats = explicit_pats && int_member(event, "draw_count") == 0;
            }
            // Both lists are compared whole. From round 1 to round 3 the crossed rounds are 2 and
            // 3, so the player needs exactly one zero-card draw in each; 2 alone or 2, 2, 3 is
            // refused. Within a single round both lists are empty and the check passes.
            std::sort(pat_rounds.begin(), pat_rounds.end());
            std::vector<int64_t> crossed;
            for (int64_t r = selected_round + 1; r <= interval_round; ++r) crossed.push_back(r);
            if (!explicit_pats || pat_rounds != crossed) {
                throw Refusal{"Every crossed live draw round requires one explicit own pat witness"};
            }
            o.set("pat_rounds", pat_rounds);
            o.classification = "unchanged_complete";
        } catch (const Refusal& refusal) {
            o.classification = refusal.classification;
            o.reason = refusal.reason;
        }
        // Written after the catch so that accepted and refused decisions take the same path, and
        // the document agrees with the row's own column.
        o.set("classification", o.classification);
        o.set("reason", o.reason ? ojson(*o.reason) : ojson(nullptr));
        Row row;
        row.player = d.player;
        row.event_index = i;
        row.classification = o.classification;
        // Rows refused before the labels were verified leave holding and rank_pattern unset here.
        if (o.document["holding"].is_string()) row.holding = o.document["holding"].get<std::string>();
        if (o.document["rank_pattern"].is_string()) row.rank_pattern = o.document["rank_pattern"].get<std::string>();
        row.observation = sidecar::compact_literal(o.document);
        value.rows.push_back(std::move(row));
    }
    return value;
}

// For a single write; a caller storing many hands can pass its own Statements to the other
// overload and share it between them.
void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value) {
    sidecar::Statements sql(db);
    write_rows(sql, row_id, digest, value);
}

void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value) {
    core::Connection& db = sql.db();
    // Without the installed layout the write is skipped silently; an unsupported or partial layout
    // still throws from schema_ready.
    if (!sidecar::cached_ready(sql, "revealed_range", [&] { return schema_ready(db); })) return;
    // Removing the old parent row fires revealed_range_removed, which clears the old decisions.
    // The new parent then goes in before its decisions, which reference it.
    sql.use("DELETE FROM revealed_range_hands WHERE hand_row_id = ?1")->bind(1, row_id).run();
    sql.use(
          "INSERT INTO revealed_range_hands(hand_row_id, source_digest, format_version, research_format, state,"
          " reason) VALUES (?1, ?2, 1, 3, ?3, ?4)")
        ->bind(1, row_id)
        .bind(2, digest)
        .bind(3, value.state)
        .bind(4, value.reason)
        .run();
    // Built once and shared by later calls. The 7 must agree with the column list and with the
    // seven binds below, where at counts the parameters used by earlier rows: with at = 7, a row
    // fills parameters 8 to 14.
    static const std::vector<std::string> inserts = facts::multi_row_inserts(
        "INSERT INTO revealed_range_decisions(hand_row_id, player, event_index, classification, holding,"
        " rank_pattern, observation)",
        7, sidecar::INSERT_BATCH);
    sidecar::insert_batched(sql, inserts, 7, value.rows, [&](core::Statement& insert, int at, const Row& row) {
        insert.bind(at + 1, row_id)
            .bind(at + 2, row.player)
            .bind(at + 3, row.event_index)
            .bind(at + 4, row.classification)
            .bind(at + 5, row.holding)
            .bind(at + 6, row.rank_pattern)
            .bind(at + 7, row.observation);
    });
    // Raised here as well as in the trigger, because a first write deletes nothing and so fires no
    // trigger.
    sidecar::raise_generation(sql, GENERATION_KEY, EXHAUSTED);
    // Has to stay last: the delete above may have queued this same hand again, and acknowledging
    // earlier would leave that entry behind.
    sidecar::acknowledge(sql, row_id);
}

}  // namespace qm::revealed_range_projection

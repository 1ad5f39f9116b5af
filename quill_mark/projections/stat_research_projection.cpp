/*
 * Labels each decision of a validated hand for research, such as holding, draws, responses and bet
 * sizes, and stores the labels with a header bound to the hand's digest. project() computes the
 * rows and then the side values that build on them; write_rows() stores both, the header first and
 * pair depth last. Triggers discard and queue a hand when its inputs change, and a generation
 * number in meta marks changes for readers. install_schema() must come first: publish_prepared(),
 * which the other publishing calls lead to, writes nothing until installed() holds.
 */
#include "quill_mark/projections/stat_research_projection.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/projections/research_labels.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::stat_research_projection {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using facts::DecisionFact;

// These table texts are run at installation and are also the layout inspect() expects to find, so
// editing one affects existing databases as well as new ones.
const char* const HANDS_TABLE =
    "CREATE TABLE stat_research_hands(hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,"
    "source_digest TEXT NOT NULL,format_version INTEGER NOT NULL,"
    "state TEXT NOT NULL CHECK(state IN ('known','unavailable')),reason TEXT,"
    "decision_count INTEGER NOT NULL CHECK(decision_count>=0))";
const char* const DECISIONS_TABLE =
    "CREATE TABLE stat_research_decisions(hand_row_id INTEGER NOT NULL REFERENCES "
    "stat_research_hands(hand_row_id) ON DELETE CASCADE,player TEXT NOT NULL,event_index INTEGER NOT NULL,"
    "holding_state TEXT NOT NULL,holding TEXT NOT NULL,rank_pattern TEXT NOT NULL,draw_pattern TEXT NOT NULL,"
    "opponent_draw TEXT NOT NULL,response TEXT NOT NULL,actor_response TEXT NOT NULL,"
    "next_round_action TEXT NOT NULL,action_size TEXT NOT NULL,facing_size TEXT NOT NULL,"
    "board_pattern TEXT NOT NULL,context TEXT NOT NULL,PRIMARY KEY(hand_row_id,player,event_index))";
// The row id has no reference to hands, so a queue entry may outlive the hand's own row. The
// revision's upper bound is 2^53-1.
const char* const PENDING_TABLE =
    "CREATE TABLE stat_research_pending(hand_row_id INTEGER PRIMARY KEY,"
    "revision INTEGER NOT NULL CHECK(revision>=1 AND revision<=9007199254740991))";

struct TriggerSpec {
    const char* name;
    const char* timing;
    const char* selection;  // the affected set after "id" / "hand_row_id"
};

// The nine input triggers: enqueue, then delete the headers.
const TriggerSpec INPUT_TRIGGERS[] = {
    {"stat_research_participant_insert", "BEFORE INSERT ON participant_facts", "=NEW.hand_row_id"},
    {"stat_research_participant_delete", "BEFORE DELETE ON participant_facts", "=OLD.hand_row_id"},
    {"stat_research_participant_update", "BEFORE UPDATE ON participant_facts", " IN (OLD.hand_row_id,NEW.hand_row_id)"},
    {"stat_research_decision_insert", "BEFORE INSERT ON decision_facts", "=NEW.hand_row_id"},
    {"stat_research_decision_delete", "BEFORE DELETE ON decision_facts", "=OLD.hand_row_id"},
    {"stat_research_decision_update", "BEFORE UPDATE ON decision_facts", " IN (OLD.hand_row_id,NEW.hand_row_id)"},
    {"stat_research_hand_delete", "BEFORE DELETE ON hands", "=OLD.id"},
    {"stat_research_hand_update",
     "BEFORE UPDATE OF id,room,hand_id,canonical,digest,status,family,variant,ruleset_id ON hands",
     " IN (OLD.id,NEW.id)"},
    {"stat_research_hand_insert", "BEFORE INSERT ON hands",
     " IN (SELECT id FROM hands WHERE id=NEW.id OR (room=NEW.room AND hand_id=NEW.hand_id))"},
};

const std::string REMOVED_REASON = "Research generation unavailable or exhausted";

// Pastes the selection after both id and hand_row_id. For =NEW.hand_row_id the trigger queues the
// hand with that id and then deletes its research header. The legacy form has only the delete,
// since that layout has no queue table.
std::string input_trigger(const TriggerSpec& spec, bool legacy) {
    std::string body;
    if (!legacy) {
        // This trigger runs before the update, when a changed id is not yet in hands and selecting
        // from there would miss it. Both ids are therefore listed outright; when they are equal,
        // the second meets the conflict clause.
        if (std::string_view(spec.name) == "stat_research_hand_update") {
            body = "INSERT INTO stat_research_pending(hand_row_id,revision) VALUES (OLD.id,1),(NEW.id,1)" +
                   std::string(sidecar::CONFLICT_BUMP) + " ";
        } else {
            body = sidecar::enqueue_sql(std::string(" WHERE id") + spec.selection) + " ";
        }
    }
    return std::string("CREATE TRIGGER ") + spec.name + " " + spec.timing + " BEGIN " + body +
           "DELETE FROM stat_research_hands WHERE hand_row_id" + spec.selection + "; END";
}

// Fires for each header that goes, whatever statement deleted it. It removes the decisions itself
// as well as by the tables' cascade, queues the hand again and raises the generation.
std::string removed_trigger(bool legacy) {
    std::string body;
    if (!legacy) {
        body = "INSERT INTO stat_research_pending(hand_row_id,revision) VALUES (OLD.hand_row_id,1)" +
               std::string(sidecar::CONFLICT_BUMP) + " ";
    }
    return "CREATE TRIGGER stat_research_removed AFTER DELETE ON stat_research_hands BEGIN " + body +
           "DELETE FROM stat_research_decisions WHERE hand_row_id=OLD.hand_row_id; " +
           sidecar::trigger_generation_raise(GENERATION_KEY, REMOVED_REASON) + " END";
}

// Tables come before triggers because a trigger can only be created on a table that exists.
std::vector<sidecar::Object> objects(bool legacy) {
    std::vector<sidecar::Object> out = {{"table", "stat_research_hands", HANDS_TABLE},
                                        {"table", "stat_research_decisions", DECISIONS_TABLE}};
    if (!legacy) out.push_back({"table", "stat_research_pending", PENDING_TABLE});
    for (const auto& spec : INPUT_TRIGGERS) out.push_back({"trigger", spec.name, input_trigger(spec, legacy)});
    out.push_back({"trigger", "stat_research_removed", removed_trigger(legacy)});
    if (!legacy) {
        // A new hand is queued after its insert because SQLite does not define NEW.id before the
        // insert when the id is assigned automatically. The BEFORE INSERT trigger above deals with
        // rows already present under the same id or the same room and hand_id.
        out.push_back({"trigger", "stat_research_hand_insert_queue",
                       "CREATE TRIGGER stat_research_hand_insert_queue AFTER INSERT ON hands WHEN "
                       "NEW.status='complete' BEGIN INSERT INTO stat_research_pending(hand_row_id,revision) VALUES "
                       "(NEW.id,1)" +
                           std::string(sidecar::CONFLICT_BUMP) + " END"});
    }
    return out;
}

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// The layout as found: the format value, and whether every current object
// is there. Raises for anything foreign or altered.
struct Found {
    // Empty when the key is absent. The raw value is kept so that ready_now() can tell a value of
    // the wrong type from a missing one.
    std::optional<core::SqlValue> format;
    bool legacy = false;
    // Set only for the current layout; a legacy layout leaves it false even though its own objects
    // were all found.
    bool complete = false;
};

Found inspect(core::Connection& db) {
    Found found;
    const auto stored = sidecar::stored_with_prefix(db, "stat_research_");
    found.format = sidecar::meta_raw(db, FORMAT_KEY);
    const auto* format_text = found.format ? std::get_if<std::string>(&*found.format) : nullptr;
    if (format_text != nullptr && *format_text == "1") {
        const auto expected = legacy_objects();
        // Object names are unique in the catalogue, so an equal count together with a match for
        // each stored object proves that the two sets are the same. A legacy layout gets no
        // allowance for a missing object.
        if (stored.size() != expected.size()) refuse("Unsupported legacy research projection layout; preserve the database");
        for (const auto& object : stored) {
            const auto* want = sidecar::find_object(expected, object.name);
            if (want == nullptr || !sidecar::matches(object, *want)) {
                refuse("Unsupported legacy research projection layout; preserve the database");
            }
        }
        if (!sidecar::meta_raw(db, GENERATION_KEY)) refuse("Legacy research generation is missing; preserve the database");
        found.legacy = true;
        return found;
    }
    // Any other format value, or none, comes here. Each stored object must match, but objects may
    // be missing: that is a partial layout, which install_schema() can complete. The version
    // itself is judged in ready_now().
    const auto expected = expected_objects();
    for (const auto& object : stored) {
        const auto* want = sidecar::find_object(expected, object.name);
        if (want == nullptr || !sidecar::matches(object, *want)) {
            refuse("Unsupported research projection layout; preserve the database");
        }
    }
    found.complete = stored.size() == expected.size();
    return found;
}

bool ready_now(core::Connection& db) {
    // Without a meta table the layout cannot be ready, yet inspect() still runs, so that foreign
    // objects under the prefix raise instead of passing as a plain no.
    if (!layout::table_exists(db, "meta")) {
        inspect(db);
        return false;
    }
    const Found found = inspect(db);
    // Not an error: the false answer sends install_schema() on to its upgrade path.
    if (found.legacy) return false;
    if (found.format) {
        const auto* text = std::get_if<std::string>(&*found.format);
        if (text == nullptr || *text != STORAGE_VERSION) {
            refuse("Unsupported research projection version; preserve the database");
        }
    }
    // Read ahead of the return expression, so a generation value that cannot be read raises even
    // when the layout is incomplete.
    const std::string current = generation(db);
    return found.complete && found.format && current != "missing";
}

// ---- Projection ---------------------------------------------------------------

using sidecar::int_member;
using sidecar::text_member;
using sidecar::true_member;

// Refuses a whole hand: no rows and no side values. write_rows() still stores a header with the
// reason and turns the absent side values into refusals of their own.
Value unavailable(std::string reason) {
    Value value;
    value.state = "unavailable";
    value.reason = std::move(reason);
    return value;
}

// Looks at the latest draw alone: 3 then 1 gives "drew 1", and 3 then 0 gives "pat".
std::string draw_label(const std::vector<int64_t>& pattern) {
    if (pattern.empty()) return "no prior draw";
    if (pattern.back() == 0) return "pat";
    return "drew " + std::to_string(pattern.back());
}

// Shows the whole sequence, so 3, 1, 0 becomes "3→1→pat".
std::string draw_pattern(const std::vector<int64_t>& pattern) {
    if (pattern.empty()) return "no prior draw";
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (i > 0) out += "\u2192";
        out += pattern[i] == 0 ? std::string("pat") : std::to_string(pattern[i]);
    }
    return out;
}

// These three sentences are written into each stored context document, so rewording one makes new
// rows differ from those already stored.
const char* const PRESENCE_BASIS =
    "initially active or prior accepted deal/decision/draw; future enrollment excluded";
const char* const KNOWLEDGE_BASIS = "last validated frame before source event; later reveals excluded";
const char* const ACTION_SIZE_BASIS =
    "amount paid at this event / pre-action pot; raise is paid delta, not raise-to";

}  // namespace

std::vector<sidecar::Object> expected_objects() { return objects(false); }
std::vector<sidecar::Object> legacy_objects() { return objects(true); }

std::string generation(core::Connection& db) {
    return sidecar::read_generation(db, GENERATION_KEY, "Invalid research generation; preserve the database");
}

bool schema_ready(core::Connection& db) { return ready_now(db); }

// Handles an empty, a partial and a legacy layout; a ready one returns at once and a foreign one
// raises from the readiness check. The caller's transaction keeps a failure midway from leaving a
// mixture behind.
void install_schema(core::Connection& db) {
    sidecar::require_transaction(db, "Research installation requires a transaction");
    if (schema_ready(db)) return;
    const Found found = inspect(db);
    // The legacy triggers bear the same names as the current ones but do not queue. The loop below
    // creates only what is absent, so they have to go first or they would stay in force. The
    // legacy tables and their rows remain.
    if (found.legacy) {
        for (const auto& object : legacy_objects()) {
            if (object.type == "trigger") db.exec("DROP TRIGGER " + object.name);
        }
    }
    const auto expected = expected_objects();
    for (const auto& object : expected) {
        if (object.type == "table" && !layout::catalogue_entry(db, object.name)) db.exec(object.ddl);
    }
    // A generation already present is kept, so the number continues from where it was instead of
    // starting again at 1.
    db.exec("INSERT OR IGNORE INTO meta(key, value) VALUES ('stat_research_generation', '1')");
    // A partial layout may have lacked the triggers that discard outdated headers, so its rows
    // cannot be relied on and are dropped. A legacy layout was found whole, and its rows stay.
    if (!found.legacy) {
        // The removal trigger may not exist yet; the rows go without it.
        db.exec("DELETE FROM stat_research_decisions; DELETE FROM stat_research_hands");
    }
    for (const auto& object : expected) {
        if (object.type == "trigger" && !layout::catalogue_entry(db, object.name)) db.exec(object.ddl);
    }
    // An upsert, because an upgraded database already holds this key with the value 1.
    db.exec(
        "INSERT INTO meta(key, value) VALUES ('stat_research_format', '2')"
        " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    sidecar::raise_generation(db, GENERATION_KEY, EXHAUSTED);
}

// Returns an unavailable value for a hand that is too large or does not replay completely, but
// throws when a decision has no frame or its actor is missing from the frame. On success there is
// one row per decision, in event order.
Value project(const json& hand, const std::vector<DecisionFact>& decisions, const json* validation,
              const Check& check, const std::optional<std::string>& terminal_unavailable_reason,
              const PairSource& pair_source) {
    const json& events = hand.at("events");
    const json& players = hand.at("players");
    // Tested before any validation or replay, so an oversized hand costs nothing further.
    if (static_cast<int64_t>(events.size()) > MAX_EVENTS || static_cast<int64_t>(players.size()) > MAX_PLAYERS) {
        return unavailable(LIMITS_REASON);
    }
    json own_validation;
    // Declared outside the branch because validation points to it for the rest of the function.
    if (validation == nullptr) {
        const auto checked = history_knowledge::validate_source_hand(hand, std::nullopt, check);
        own_validation = json(engine::to_json(checked.validation));
        validation = &own_validation;
    }
    if (!true_member(*validation, "valid") || !true_member(*validation, "complete")) return unavailable(REPLAY_REASON);
    const research_labels::Game game = research_labels::game_of(hand);
    const auto reveals = research_labels::reveal_index(hand, game, validation, terminal_unavailable_reason, check);

    std::vector<const DecisionFact*> ordered;
    ordered.reserve(decisions.size());
    for (const auto& d : decisions) ordered.push_back(&d);
    // The cursors below move forward only, and the searches for later decisions rely on ascending
    // events. Decisions with equal indexes keep the order they came in.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DecisionFact* a, const DecisionFact* b) { return a->event_index < b->event_index; });
    const auto round_of = [&](const DecisionFact& d) { return game.hybrid ? d.betting_round : d.phase; };

    static const json no_frames = json::array();
    const json& frames = validation->contains("frames") && (*validation)["frames"].is_array()
                             ? (*validation)["frames"]
                             : no_frames;
    // Observed, patterns and the two cursors carry over from one decision to the next. They hold
    // only what happened earlier, which keeps later events out of a row's opponents and draws.
    std::set<std::string> observed;
    std::map<std::string, std::vector<int64_t>> patterns;
    size_t event_cursor = 0;
    size_t frame_cursor = 0;
    bool frame_found = false;

    Value value;
    value.state = "known";
    value.rows.reserve(ordered.size());
    for (size_t k = 0; k < ordered.size(); ++k) {
        if (check) check();
        const DecisionFact& d = *ordered[k];
        const int64_t i = d.event_index;
        // Stops before the decision's own event. A sitting-out player thus becomes observed
        // through an earlier accepted action, not through one still to come.
        while (event_cursor < events.size() && static_cast<int64_t>(event_cursor) < i) {
            const json& event = events[event_cursor++];
            if (sidecar::enrols(text_member(event, "kind")) && !true_member(event, "automatic")) {
                observed.insert(text_member(event, "actor"));
            }
        }
        // The cursor ends one past the last frame whose index is not beyond i, hence the minus one
        // below. With frames at 0, 2 and 5 and i = 4 it stops at 2 and the frame with index 2 is
        // used; an exact match is not needed here.
        while (frame_cursor < frames.size() && int_member(frames[frame_cursor], "index").value_or(INT64_MAX) <= i) {
            frame_found = true;
            ++frame_cursor;
        }
        // Covers both an empty frame list and a first frame that lies after the decision. It also
        // protects the subtraction that follows from running below zero.
        if (!frame_found) throw core::ValueError(ACTOR_MISSING);
        const json& frame = frames[frame_cursor - 1];
        static const json no_players = json::array();
        const json& frame_players = frame.contains("players") ? frame["players"] : no_players;
        const json* snapshot = nullptr;
        for (const json& player : frame_players) {
            if (text_member(player, "name") == d.player) snapshot = &player;
        }
        if (snapshot == nullptr) throw core::ValueError(ACTOR_MISSING);
        const research_labels::Holding holding = research_labels::holding(*snapshot, game);

        // Active opponents and their last draws.
        std::map<std::string, int64_t> label_counts;
        // The map is ordered by name, which fixes the order of opponents both in the context text
        // and in row.opponents.
        std::map<std::string, std::vector<int64_t>> opponent_draws;
        for (const json& player : frame_players) {
            const std::string name = text_member(player, "name");
            if (name == d.player || true_member(player, "folded")) continue;
            // Players who sit out are left out until they have been observed to act, so the
            // opponent count does not foresee a later entry.
            if (true_member(player, "sitting_out") && !observed.contains(name)) continue;
            const auto found = patterns.find(name);
            static const std::vector<int64_t> none;
            const auto& pattern = found == patterns.end() ? none : found->second;
            label_counts[draw_label(pattern)] += 1;
            opponent_draws[name] = pattern;
        }
        std::string opponent_draw;
        // Two opponents who last drew 1 and one who stood pat give "2 drew 1 · 1 pat". The map
        // sorts by label, so the same set of draws yields the same text whatever the seating.
        for (const auto& [label, count] : label_counts) {
            if (!opponent_draw.empty()) opponent_draw += " \u00b7 ";
            opponent_draw += std::to_string(count) + " " + label;
        }
        if (opponent_draw.empty()) opponent_draw = "no active opponent";

        const auto round = round_of(d);
        std::string response = "not applicable";
        std::string actor_response = "not applicable";
        if (d.kind == "bet" || d.kind == "raise") {
            // Collects the answers up to and including the first raise. After a bet followed by
            // call, raise and fold, the response is "call+raise": the fold answered the raise, not
            // the bet. If the bettor then calls, actor_response is "call".
            std::vector<std::string> responses;
            bool raised = false;
            for (size_t n = k + 1; n < ordered.size(); ++n) {
                const DecisionFact& later = *ordered[n];
                // Decisions are in event order, so the first one from another round ends the
                // search.
                if (round_of(later) != round) break;
                if (later.kind == "draw") continue;
                // The actor's next action closes the search in either case, but counts as an
                // answer only when somebody raised him first.
                if (later.player == d.player) {
                    if (raised) actor_response = later.kind;
                    break;
                }
                // Others who act after the raise are passed over, yet the loop runs on because the
                // actor's own reply may still follow.
                if (raised) continue;
                if ((later.kind == "fold" || later.kind == "call" || later.kind == "raise") && later.facing_bet > 0) {
                    responses.push_back(later.kind);
                }
                if (later.kind == "raise") {
                    raised = true;
                    // Stands unless the actor's reply is found later in the same round.
                    actor_response = "no recorded response to raise";
                }
            }
            // Sorted so that the label depends on which answers were given and not on their order:
            // fold then call also reads "call+fold".
            std::sort(responses.begin(), responses.end());
            response.clear();
            for (const auto& kind : responses) {
                if (!response.empty()) response += "+";
                response += kind;
            }
            if (response.empty()) response = "no recorded direct response";
        }
        std::string next_round_action = "no later recorded betting decision";
        for (size_t n = k + 1; n < ordered.size(); ++n) {
            const DecisionFact& later = *ordered[n];
            const auto later_round = round_of(later);
            // Accepts the actor's first betting decision of a higher round, as in "round 2 bet".
            // Draws are skipped, and when either round is unknown the two cannot be compared, so
            // that decision is passed over too.
            if (later.player != d.player || later.kind == "draw" || !later_round || !round || *later_round <= *round) {
                continue;
            }
            next_round_action = "round " + std::to_string(*later_round) + " " + later.kind;
            break;
        }
        // Holds the draws before this decision. The reference stays valid while the map grows, and
        // it must be read before the push at the end of the loop.
        const auto& own_pattern = patterns[d.player];
        const bool pays = d.kind == "bet" || d.kind == "raise" || d.kind == "call";
        const json board = frame.contains("board") && frame["board"].is_array() ? frame["board"] : json::array();

        // The context document in compact_ascii's exact bytes, written
        // directly rather than through a tree per decision.
        ojson reveal = reveals.lookup(d.player, i);
        // Key order and commas are fixed by these lines. Strings go through append_compact_ascii()
        // so that they are escaped, while numbers are appended as they are; a new string field has
        // to follow the same path to keep the document valid JSON.
        std::string context = "{\"cards\":[";
        for (size_t c = 0; c < holding.cards.size(); ++c) {
            if (c) context += ',';
            sidecar::append_compact_ascii(context, holding.cards[c]);
        }
        context += "],\"unknown_count\":" + std::to_string(holding.unknown_count) +
                   ",\"pending_replacements\":" + std::to_string(holding.pending_replacements) + ",\"board\":";
        // An indent of -1 gives one line without spaces, and the last argument escapes all
        // characters outside ASCII.
        context += board.dump(-1, ' ', true);
        context += ",\"opponent_prior_draws\":[";
        bool first_prior = true;
        for (const auto& [name, draws] : opponent_draws) {
            context += first_prior ? "{\"player\":" : ",{\"player\":";
            first_prior = false;
            sidecar::append_compact_ascii(context, name);
            context += ",\"draws\":[";
            for (size_t n = 0; n < draws.size(); ++n) {
                if (n) context += ',';
                context += std::to_string(draws[n]);
            }
            context += "]}";
        }
        context += "],\"opponent_presence_basis\":";
        sidecar::append_compact_ascii(context, PRESENCE_BASIS);
        context += ",\"later_reveal\":" + reveal.dump(-1, ' ', true) + ",\"knowledge_basis\":";
        sidecar::append_compact_ascii(context, KNOWLEDGE_BASIS);
        context += ",\"action_size_basis\":";
        sidecar::append_compact_ascii(context, ACTION_SIZE_BASIS);
        // A decision without a source order is written as JSON null, so the key is present in each
        // document.
        context += ",\"source_event\":" + std::to_string(i) + ",\"source_order\":" +
                   (d.source_order ? std::to_string(*d.source_order) : std::string("null")) + "}";

        sidecar::ResearchRow row;
        row.player = d.player;
        row.event_index = i;
        row.holding_state = holding.state;
        row.holding = holding.holding;
        row.rank_pattern = holding.rank_pattern;
        row.draw_pattern = draw_pattern(own_pattern);
        row.opponent_draw = std::move(opponent_draw);
        row.response = std::move(response);
        row.actor_response = std::move(actor_response);
        row.next_round_action = std::move(next_round_action);
        // Only a bet, raise or call pays, and the flag tells size_bucket() so. For the facing size
        // the flag is false only for draws.
        row.action_size = research_labels::size_bucket(d.amount, d.pot_before, pays);
        row.facing_size = research_labels::size_bucket(d.facing_bet, d.pot_before, d.kind != "draw");
        row.board_pattern = research_labels::board(board);
        row.context = std::move(context);
        row.later_reveal = json(reveal);
        // Creates the list even when it stays empty, so no opponents differs from not recorded.
        // This list and later_reveal are not stored with the row; they travel in value.rows to the
        // side projections.
        row.opponents.emplace();
        for (const auto& [name, draws] : opponent_draws) row.opponents->push_back(name);
        value.rows.push_back(std::move(row));
        // Added after the row is built, so a draw's own row shows only the draws before it. A
        // missing count is entered as 0, which the labels show as pat.
        if (d.kind == "draw") patterns[d.player].push_back(d.draw_count.value_or(0));
    }
    // Revealed range and line prefix take the finished state and rows, so they must follow the
    // loop. Stack depth and pair depth work from the hand, decisions and validation.
    value.revealed_range = revealed_range_projection::project(hand, decisions, value.state, value.rows, validation,
                                                              check, terminal_unavailable_reason);
    value.stack_depth = stack_depth_projection::project(hand, decisions, validation, check);
    value.line_prefix = line_prefix_projection::project(hand, decisions, value.state, value.rows, validation, check);
    value.pair_depth = pair_depth_projection::project(hand, decisions, *validation, check, pair_source.digest,
                                                      pair_source.literal, pair_source.projected);
    return value;
}

namespace {

// Pair depth last: its rows when the value has them, else a refusal built
// from stored data. While the stored positions are not yet at the version
// pair rows certify (a migration relabels before it records that version),
// nothing can be bound: the hand stays queued for the maintenance lane.
void write_pair_depth(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value) {
    if (!pair_depth_projection::installed(sql)) return;
    if (!pair_depth_projection::positions_current(sql)) {
        // The status condition queues complete hands only. No pair rows are written on this path.
        sql.use(sidecar::enqueue_sql(" WHERE id=?1 AND status='complete'"))->bind(1, row_id).run();
        return;
    }
    if (value.pair_depth) {
        pair_depth_projection::write_rows(sql, row_id, digest, *value.pair_depth);
    } else {
        // Prefers the reason for which the whole hand was refused; the fallback text serves a hand
        // that has research rows but no pair depth value.
        pair_depth_projection::write_unavailable(
            sql, row_id, digest, value.reason.value_or("Complete source-bound depth evidence unavailable"));
    }
}

}  // namespace

void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value) {
    sidecar::Statements sql(db);
    write_rows(sql, row_id, digest, value);
}

// Does not check the schema itself, unlike the stack-depth writer, so the caller must have asked
// installed() first. It does not raise the generation for the new rows either; publish_prepared()
// does that after it returns.
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value) {
    // If a header existed, its removal trigger also deletes the old decisions, queues the hand and
    // raises the generation.
    sql.use("DELETE FROM stat_research_hands WHERE hand_row_id = ?1")->bind(1, row_id).run();
    auto header = sql.use(
        "INSERT INTO stat_research_hands(hand_row_id, source_digest, format_version, state, reason, decision_count)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // The header precedes the decisions because they refer to it. A refused hand gets one too,
    // with its reason and a count of 0, and so can be told from a hand not yet processed.
    header->bind(1, row_id)
        .bind(2, digest)
        .bind(3, FORMAT_VERSION)
        .bind(4, value.state)
        .bind(5, value.reason)
        .bind(6, static_cast<int64_t>(value.rows.size()))
        .run();
    static const std::vector<std::string> inserts = facts::multi_row_inserts(
        "INSERT INTO stat_research_decisions(hand_row_id, player, event_index, holding_state, holding,"
        " rank_pattern, draw_pattern, opponent_draw, response, actor_response, next_round_action, action_size,"
        " facing_size, board_pattern, context)",
        15, sidecar::INSERT_BATCH);
    // Each row takes 15 parameters from its offset: with at = 15 it fills 16 to 30. The count, the
    // column list and the binds must change together.
    sidecar::insert_batched(sql, inserts, 15, value.rows,
                            [&](core::Statement& insert, int at, const sidecar::ResearchRow& row) {
                                insert.bind(at + 1, row_id)
                                    .bind(at + 2, row.player)
                                    .bind(at + 3, row.event_index)
                                    .bind(at + 4, row.holding_state)
                                    .bind(at + 5, row.holding)
                                    .bind(at + 6, row.rank_pattern)
                                    .bind(at + 7, row.draw_pattern)
                                    .bind(at + 8, row.opponent_draw)
                                    .bind(at + 9, row.response)
                                    .bind(at + 10, row.actor_response)
                                    .bind(at + 11, row.next_round_action)
                                    .bind(at + 12, row.action_size)
                                    .bind(at + 13, row.facing_size)
                                    .bind(at + 14, row.board_pattern)
                                    .bind(at + 15, row.context);
                            });
    // Has to come after the DELETE above, whose trigger may just have put this same hand in the
    // queue.
    sidecar::acknowledge(sql, row_id);
    // The side tables in their order, each a refusal when the hand has no
    // value for it.
    const auto write_side = [&](const auto& side, const char* reason, auto write) {
        // Calls the writer in both cases, so a side table gets either the computed value or a
        // refusal with the given reason, and rows of an earlier source are not left standing.
        if (side) {
            write(sql, row_id, digest, *side);
            return;
        }
        // The lambda sees the optional as a const reference; decay_t strips that so value_type can
        // name the type inside. The refusal is that type's default with only the reason filled in.
        typename std::decay_t<decltype(side)>::value_type refused;
        refused.reason = reason;
        write(sql, row_id, digest, refused);
    };
    write_side(value.revealed_range, "Retrospective witness unavailable",
               [](auto& statements, int64_t id, std::string_view bound, const auto& side) {
                   revealed_range_projection::write_rows(statements, id, bound, side);
               });
    write_side(value.stack_depth, "Stack-depth witness unavailable",
               [](auto& statements, int64_t id, std::string_view bound, const auto& side) {
                   stack_depth_projection::write_rows(statements, id, bound, side);
               });
    write_side(value.line_prefix, "Certified prior-line source unavailable",
               [](auto& statements, int64_t id, std::string_view bound, const auto& side) {
                   line_prefix_projection::write_rows(statements, id, bound, side);
               });
    // Takes its own route because pair rows depend on the stored positions being current, which
    // the generic helper does not test.
    write_pair_depth(sql, row_id, digest, value);
}

namespace {

struct StoredHand {
    std::string digest;
    int64_t bytes = 0;
    // Empty when the text is longer than the limit, although the row itself was found.
    std::optional<std::string> canonical;
};

// The cast to BLOB makes length() count bytes instead of characters: a text with one two-byte
// letter is one longer than its character count. The CASE withholds an oversized text, so it is
// never copied out of SQLite.
std::optional<StoredHand> complete_row(sidecar::Statements& sql, int64_t row_id) {
    auto select = sql.use(
        "SELECT digest, length(CAST(canonical AS BLOB)), CASE WHEN length(CAST(canonical AS BLOB)) <= ?2 THEN "
        "canonical END FROM hands WHERE id = ?1 AND status = 'complete'");
    select->bind(1, row_id).bind(2, MAX_HAND_BYTES);
    // A missing hand and one that is not complete look the same to the caller.
    if (!select->step()) return std::nullopt;
    return StoredHand{select->column_text(0), select->column_int64(1), select->column_optional_text(2)};
}

}  // namespace

bool installed(sidecar::Statements& sql) {
    return sidecar::cached_ready(sql, "stat_research", [&] { return ready_now(sql.db()); });
}

// When projected is given its decisions are used and the decisions argument is ignored. Otherwise
// the facts are projected here and their decisions are replaced by those the caller passed.
bool publish_hand(core::Connection& db, int64_t row_id, const json& hand, const std::vector<DecisionFact>& decisions,
                  const json* validation, const facts::Projection* projected) {
    sidecar::Statements sql(db);
    if (projected != nullptr) return publish_prepared(sql, row_id, hand, *projected, validation, nullptr);
    facts::Projection own = facts::project_hand(hand, row_id);
    own.decisions = decisions;
    return publish_prepared(sql, row_id, hand, own, validation, nullptr);
}

// Does the costly part without a database, so it can run before the write. The digest is kept with
// the value because publish_prepared() stores it in the header without reading the hand back.
std::shared_ptr<const Prepared> prepare(const json& hand, const facts::Projection& projected, const json& validation,
                                        std::string_view digest, std::string_view canonical) {
    auto out = std::make_shared<Prepared>();
    out->digest = std::string(digest);
    // The same byte limit that complete_row() applies to stored text, so both routes refuse the
    // same hands with the same reason.
    if (static_cast<int64_t>(canonical.size()) > MAX_HAND_BYTES) {
        out->value = unavailable(LIMITS_REASON);
    } else {
        out->value = project(hand, projected.decisions, &validation, {}, std::nullopt,
                             PairSource{digest, canonical, &projected});
        // Published only where the facts and roster are written from this
        // record and projection (publish_prepared).
        if (out->value.pair_depth) pair_depth_projection::expect_written(*out->value.pair_depth, hand, projected);
        if (out->value.line_prefix) out->value.line_prefix->facts_written = true;
    }
    return out;
}

// Returns false, with nothing written, when the schema is not installed or, without a prepared
// value, when no complete hand has this id. With a prepared value the hand, projected and
// validation arguments are not used.
bool publish_prepared(sidecar::Statements& sql, int64_t row_id, const json& hand, const facts::Projection& projected,
                      const json* validation, const Prepared* prepared) {
    if (!installed(sql)) return false;
    if (prepared != nullptr) {
        // Computed ahead for the complete hand the import has just written
        // from exactly this record, canonical text and digest in this
        // savepoint: the wide row is not read back.
        write_rows(sql, row_id, prepared->digest, prepared->value);
        // Raised after the rows are written, because inserting rows fires none of this family's
        // own removal triggers and a first publication would otherwise leave the number unchanged.
        sidecar::raise_generation(sql, GENERATION_KEY, EXHAUSTED);
        return true;
    }
    // The digest comes from the stored row, so the header is bound to what the database holds at
    // this moment.
    const auto stored = complete_row(sql, row_id);
    if (!stored) return false;
    if (!stored->canonical) {
        // An oversized hand gets a stored refusal instead of a bare false, so it counts as
        // handled.
        write_rows(sql, row_id, stored->digest, unavailable(LIMITS_REASON));
    } else {
        // The validation may be null here, in which case project() validates the hand itself.
        write_rows(sql, row_id, stored->digest,
                   project(hand, projected.decisions, validation, {}, std::nullopt,
                           PairSource{stored->digest, *stored->canonical, &projected}));
    }
    sidecar::raise_generation(sql, GENERATION_KEY, EXHAUSTED);
    return true;
}

}  // namespace qm::stat_research_projection

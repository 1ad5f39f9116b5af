/*
 * Computes how deep the actor and his deepest live opponent are at each decision, stores the
 * figures, and gives readers the SQL and decoding to use them. project() touches no database: it
 * walks decisions, events and frames forward together, cross-checks them and gives each decision a
 * row. write_rows() replaces a hand's header and rows, turning the header's state to its final
 * value last. joins() and columns() bring rows into a query under _depth_ names, which terms() and
 * readout() read back, so names and version numbers must agree across these functions.
 */
#include "quill_mark/projections/stack_depth_projection.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"

namespace qm::stack_depth_projection {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using sidecar::int_member;
using sidecar::int_of;
using sidecar::text_member;
using sidecar::true_member;

const char* const UNSUPPORTED = "Unsupported or partial stack-depth projection; preserve the database";

// An absent, negative or too large amount fails. The upper bound is 2^53-1, below which a double
// holds each integer exactly, so readout() can divide without rounding its inputs. Zero passes, so
// a denominator needs its own test.
bool safe(const std::optional<int64_t>& amount) { return amount && *amount >= 0 && *amount <= MAX_SAFE; }

}  // namespace

// schema_ready() compares the database with this list and install_schema() creates from it, so
// both work from the same text. The decision table refers to the header table and the header to
// stat_research_hands, which ties a depth row to a research header.
std::vector<sidecar::Object> expected_objects() {
    std::vector<sidecar::Object> out = {
        {"table", "stack_depth_hands",
         "CREATE TABLE stack_depth_hands(hand_row_id INTEGER PRIMARY KEY REFERENCES stat_research_hands(hand_row_id) "
         "ON DELETE CASCADE,source_digest TEXT NOT NULL,format_version INTEGER NOT NULL,research_format INTEGER NOT "
         "NULL,state TEXT NOT NULL CHECK(state IN ('known','unavailable')),reason TEXT,decision_count INTEGER NOT "
         "NULL CHECK(decision_count>=0))"},
        {"table", "stack_depth_decisions",
         "CREATE TABLE stack_depth_decisions(hand_row_id INTEGER NOT NULL REFERENCES stack_depth_hands(hand_row_id) "
         "ON DELETE CASCADE,player TEXT NOT NULL,event_index INTEGER NOT NULL,actor_state TEXT NOT NULL "
         "CHECK(actor_state IN ('known','unavailable')),effective_state TEXT NOT NULL CHECK(effective_state IN "
         "('known','unavailable','not_applicable')),actor_stack INTEGER,effective_stack INTEGER,big_blind INTEGER,"
         "pot_before INTEGER,live_opponents INTEGER,reason TEXT,PRIMARY KEY(hand_row_id,player,event_index))"},
    };
    for (auto& trigger : sidecar::sealed_triggers("stack_depth", "stack_depth_hands", "stack_depth_decisions",
                                                  {{"parent", "stat_research_hands"},
                                                   {"decision", "stat_research_decisions"}})) {
        out.push_back(std::move(trigger));
    }
    return out;
}

bool schema_ready(core::Connection& db) {
    return sidecar::exact_layout(db, "stack_depth_", FORMAT_KEY, "1", expected_objects(), UNSUPPORTED);
}

// Needs an open transaction, so that tables, triggers and the format value appear or vanish
// together. A layout that is already ready is left as it is, which makes a second call harmless.
void install_schema(core::Connection& db) {
    sidecar::require_transaction(db, "Stack-depth installation requires a transaction");
    if (schema_ready(db)) return;
    sidecar::create_objects(db, expected_objects(), {{FORMAT_KEY, "1"}});
}

// Fails on two levels. Without a usable validation the whole value stays unavailable and has no
// rows; once the walk starts the hand is known, and a decision that fails a check gets a row with
// its reason while the others go on. A hand without events or players throws from at().
Value project(const json& hand, const std::vector<facts::DecisionFact>& decisions, const json* validation,
              const Check& check) {
    Value value;
    if (validation == nullptr || !true_member(*validation, "valid") || !true_member(*validation, "complete")) {
        value.reason = "Complete validated chronological source required";
        return value;
    }
    const json* frames = validation->contains("frames") ? &(*validation)["frames"] : nullptr;
    if (frames == nullptr || !frames->is_array() || frames->empty()) {
        value.reason = "Validated pre-decision frames unavailable";
        return value;
    }
    // Schema 2 hands count their rounds by betting_round, others by phase. Events, decisions and
    // frames must all be read by the same clock, or the round comparisons below would mix two
    // counts.
    const bool hybrid = int_member(hand, "schema_version") == 2;
    const char* clock = hybrid ? "betting_round" : "phase";
    const json& events = hand.at("events");
    const std::vector<int64_t> rounds = sidecar::event_rounds(events, clock);
    // Used only to require that a player's starting stack is stated and in range; its value never
    // enters the depth arithmetic.
    std::map<std::string, std::optional<int64_t>> declared;
    for (const json& player : hand.at("players")) declared[text_member(player, "name")] = int_member(player, "stack");
    const auto stated_big_blind = int_member(hand, "big_blind");
    // A missing, zero or out-of-range big blind becomes null. The rows are still computed, but the
    // two fields measured in big blinds then have no denominator.
    const std::optional<int64_t> big_blind =
        safe(stated_big_blind) && *stated_big_blind > 0 ? stated_big_blind : std::nullopt;

    // Sorting pointers leaves the caller's vector alone. Ascending event order is required because
    // both cursors below only move forward; the stable sort keeps the given order among equal
    // indexes.
    std::vector<const facts::DecisionFact*> ordered;
    for (const auto& d : decisions) ordered.push_back(&d);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return a->event_index < b->event_index;
    });
    std::set<std::string> enrolled;
    size_t event_cursor = 0;
    size_t frame_cursor = 0;
    value.state = "known";
    for (const facts::DecisionFact* decision : ordered) {
        // Runs once per decision, so a callback that throws ends the projection between two rows.
        if (check) check();
        const facts::DecisionFact& d = *decision;
        Row row;
        row.player = d.player;
        row.event_index = d.event_index;
        row.big_blind = big_blind;
        // Stores the row as filled so far. Before actor_state is set both states stay unavailable;
        // after that the actor's known figures survive a failure on the opponents' side. The
        // caller must continue afterwards, or the decision would get a second row.
        const auto fail = [&](const char* reason) {
            row.reason = reason;
            value.rows.push_back(row);
        };
        const int64_t i = d.event_index;
        const auto decision_round = hybrid ? d.betting_round : d.phase;
        // The range test comes first because events and rounds are indexed with i. A missing event
        // amount counts as 0, so it matches a decision that paid nothing. Hybrid hands must also
        // agree on source_order and, for a draw, on draw_round.
        bool matches_event = i >= 0 && i < static_cast<int64_t>(events.size());
        if (matches_event) {
            const json& event = events[static_cast<size_t>(i)];
            matches_event = text_member(event, "actor") == d.player && text_member(event, "kind") == d.kind &&
                            decision_round == rounds[static_cast<size_t>(i)] &&
                            int_member(event, "amount").value_or(0) == d.amount;
            if (matches_event && hybrid) {
                matches_event = int_member(event, "source_order") == d.source_order &&
                                (d.kind != "draw" || int_member(event, "draw_round") == d.draw_round);
            }
        }
        if (!matches_event) {
            fail("Decision does not match source event/round/payment");
            continue;
        }
        // Takes in only events strictly before this decision, so the current action enrols nobody
        // yet. A decision rejected above leaves the cursor behind, and the next accepted one
        // catches up.
        while (event_cursor < events.size() && static_cast<int64_t>(event_cursor) < i) {
            const json& event = events[event_cursor++];
            if (sidecar::enrols(text_member(event, "kind")) && !true_member(event, "automatic")) {
                enrolled.insert(text_member(event, "actor"));
            }
        }
        // Looks one frame ahead and stops on the last frame whose index is not past i. With frames
        // at 0, 2 and 5 and i = 4 it rests on 2, which the equality test below then rejects. A
        // frame without an index blocks the advance.
        while (frame_cursor + 1 < frames->size() &&
               int_member((*frames)[frame_cursor + 1], "index").value_or(INT64_MAX) <= i) {
            ++frame_cursor;
        }
        const json& frame = (*frames)[frame_cursor];
        static const json no_players = json::array();
        const json& players =
            frame.contains("players") && frame["players"].is_array() ? frame["players"] : no_players;
        const auto frame_round = int_member(frame, clock) ? int_member(frame, clock) : int_member(frame, "phase");
        // When the frame still shows another round than the event, its street contributions belong
        // to that other round, so live() counts each of them as 0.
        const bool new_round = frame_round != rounds[static_cast<size_t>(i)];
        const auto live = [&](const json& player) -> std::optional<int64_t> {
            if (new_round) return 0;
            return int_member(player, "street_contributed");
        };
        const json* actor = nullptr;
        for (const json& player : players) {
            if (text_member(player, "name") == d.player) actor = &player;
        }
        const auto declared_of = [&](const std::string& name) {
            const auto found = declared.find(name);
            return found == declared.end() ? std::optional<int64_t>() : found->second;
        };
        // An absent index never equals i, so a frame without one fails here. The stack and pot
        // must equal what the decision recorded; the range tests matter as well, since equality
        // alone says nothing about a usable amount.
        if (int_member(frame, "index") != i || actor == nullptr || int_member(*actor, "stack") != d.stack_before ||
            int_member(frame, "pot") != d.pot_before || !safe(int_member(*actor, "stack")) ||
            !safe(declared_of(d.player)) || !safe(live(*actor))) {
            fail("Actor stack/pot/source snapshot is unavailable or mismatched");
            continue;
        }
        // The price to match is the largest contribution of the round, folded players included,
        // since their chips still set it. One unusable contribution spoils the price for the whole
        // decision. Funded counts unfolded players with chips left.
        bool contributions = true;
        int64_t price = 0;
        int funded = 0;
        for (const json& player : players) {
            const auto committed = live(player);
            contributions = contributions && safe(committed);
            if (committed) price = std::max(price, *committed);
            if (!true_member(player, "folded") && int_member(player, "stack").value_or(0) > 0) ++funded;
        }
        if (!contributions) {
            fail("Live round contribution is unavailable");
            continue;
        }
        // In round 0 a short blind does not lower the price. If the largest contribution is 60 and
        // the big blind is 100, the price is 100 while at least two funded players remain, and 60
        // otherwise.
        if (rounds[static_cast<size_t>(i)] == 0 && funded > 1 && big_blind) price = std::max(price, *big_blind);
        const int64_t actor_live = *live(*actor);
        // Checks the price against the decision's own record: with 30 already in and a price of
        // 100 the actor must face 70. A player who is ahead of the price faces 0, not a negative
        // amount.
        if (d.facing_bet != std::max<int64_t>(0, price - actor_live)) {
            fail("Decision call price does not match source chronology");
            continue;
        }
        const int64_t actor_stack = *int_member(*actor, "stack");
        row.actor_state = "known";
        row.actor_stack = actor_stack;
        const auto pot = int_member(frame, "pot");
        // An empty pot stays null, which leaves the two pot ratios without a denominator but does
        // not disturb the big blind fields.
        if (safe(pot) && *pot > 0) row.pot_before = pot;
        std::vector<const json*> opponents;
        for (const json& player : players) {
            const std::string name = text_member(player, "name");
            if (name == d.player || true_member(player, "folded")) continue;
            // A player marked as sitting out counts as an opponent only after an earlier
            // non-automatic event has enrolled him.
            if (true_member(player, "sitting_out") && !enrolled.contains(name)) continue;
            opponents.push_back(&player);
        }
        row.live_opponents = static_cast<int64_t>(opponents.size());
        if (opponents.empty()) {
            // Having nobody left to play against is a settled answer, not a lack of data, so it
            // gets its own state. fail() is used here just to attach the reason and store the row.
            row.effective_state = "not_applicable";
            fail("No live enrolled opponent before decision");
            continue;
        }
        bool opponents_safe = true;
        int64_t deepest = 0;
        for (const json* opponent : opponents) {
            const auto stack = int_member(*opponent, "stack");
            const auto committed = live(*opponent);
            // One unusable opponent ends the search, because he might have been the deepest and
            // the maximum of the rest could be too small.
            if (!safe(stack) || !safe(declared_of(text_member(*opponent, "name"))) || !safe(committed)) {
                opponents_safe = false;
                break;
            }
            // The most the actor can put in against this opponent, call included. With 30 in from
            // the actor and an opponent who has 100 in and 400 behind, it is 400 + 100 - 30 = 470;
            // an actor with 970 behind then has an effective stack of 470.
            deepest = std::max<int64_t>(deepest, std::max<int64_t>(0, *stack + *committed - actor_live));
        }
        if (!opponents_safe) {
            fail("A live opponent stack/contribution is unavailable");
            continue;
        }
        row.effective_state = "known";
        row.effective_stack = std::min(actor_stack, deepest);
        value.rows.push_back(row);
    }
    return value;
}

void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value) {
    sidecar::Statements sql(db);
    write_rows(sql, row_id, digest, value);
}

// Expects to run inside the caller's write, after the research header exists, since the depth
// header refers to it. Without an installed schema it returns before touching anything.
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value) {
    core::Connection& db = sql.db();
    if (!sidecar::cached_ready(sql, "stack_depth", [&] { return schema_ready(db); })) return;
    sql.use("DELETE FROM stack_depth_hands WHERE hand_row_id = ?1")->bind(1, row_id).run();
    // The header goes in first because the decision rows refer to it, and as unavailable because
    // joins() admits rows only under a known header. The literals 1 and 3 are the versions that
    // joins() asks for. The count includes rows that carry a failure reason.
    sql.use(
          "INSERT INTO stack_depth_hands(hand_row_id, source_digest, format_version, research_format, state, reason,"
          " decision_count) VALUES (?1, ?2, 1, 3, 'unavailable', ?3, ?4)")
        ->bind(1, row_id)
        .bind(2, digest)
        .bind(3, value.reason)
        .bind(4, static_cast<int64_t>(value.rows.size()))
        .run();
    static const std::vector<std::string> inserts = facts::multi_row_inserts(
        "INSERT INTO stack_depth_decisions(hand_row_id, player, event_index, actor_state, effective_state,"
        " actor_stack, effective_stack, big_blind, pot_before, live_opponents, reason)",
        11, sidecar::INSERT_BATCH);
    // The offset at is where a row's parameters begin: with at = 11 a row fills parameters 12 to
    // 22. The count 11 must match the column list and the binds here.
    sidecar::insert_batched(sql, inserts, 11, value.rows, [&](core::Statement& insert, int at, const Row& row) {
        insert.bind(at + 1, row_id)
            .bind(at + 2, row.player)
            .bind(at + 3, row.event_index)
            .bind(at + 4, row.actor_state)
            .bind(at + 5, row.effective_state)
            .bind(at + 6, row.actor_stack)
            .bind(at + 7, row.effective_stack)
            .bind(at + 8, row.big_blind)
            .bind(at + 9, row.pot_before)
            .bind(at + 10, row.live_opponents)
            .bind(at + 11, row.reason);
    });
    // With all rows in place the header takes its real state; a value refused as a whole stays
    // unavailable.
    sql.use("UPDATE stack_depth_hands SET state = ?2 WHERE hand_row_id = ?1")->bind(1, row_id).bind(2, value.state).run();
    sidecar::acknowledge(sql, row_id);
}

// ---- Reader fragments -------------------------------------------------------

bool uses(const json& literals) {
    if (!literals.is_array()) return false;
    for (const json& literal : literals) {
        const std::string field = text_member(literal, "field");
        if (std::find(FIELDS.begin(), FIELDS.end(), field) != FIELDS.end()) return true;
    }
    return false;
}

std::string joins(std::string_view hand, std::string_view decision) {
    // The aliases are pasted into the SQL text, so just these two pairs pass. A mixed pair such as
    // h with ctx throws.
    const bool exact = (hand == "context_hand" && decision == "ctx") || (hand == "h" && decision == "d");
    if (!exact) throw core::ValueError("Use exact internal depth aliases");
    const std::string h(hand), d(decision);
    // The digest and versions sit in the join condition, so a header from an older source counts
    // as absent instead of dropping the decision from the result. Rows join only under a known
    // header.
    return "LEFT JOIN stack_depth_hands AS depth_hand ON depth_hand.hand_row_id=" + d +
           ".hand_row_id AND depth_hand.source_digest=" + h +
           ".digest AND depth_hand.format_version=1 AND depth_hand.research_format=3 LEFT JOIN stack_depth_decisions "
           "AS depth ON depth.hand_row_id=" +
           d + ".hand_row_id AND depth.player=" + d + ".player AND depth.event_index=" + d +
           ".event_index AND depth_hand.state='known'";
}

std::string columns() {
    std::string out;
    for (const auto column : COLUMNS) {
        out += "depth." + std::string(column) + " AS _depth_" + std::string(column) + ", ";
    }
    // A header that did not join reads as pending, which keeps not yet computed apart from
    // computed but unavailable.
    return out + "COALESCE(depth_hand.state,'pending') AS _depth_state";
}

namespace {

struct FieldParts {
    std::string_view state, numerator, denominator;
};

// The field name carries both choices: its start picks the stack, its end the divisor. For example
// effective_spr gives effective_state, effective_stack and pot_before.
std::optional<FieldParts> parts_of(std::string_view field) {
    if (std::find(FIELDS.begin(), FIELDS.end(), field) == FIELDS.end()) return std::nullopt;
    const bool actor = field.starts_with("actor");
    return FieldParts{actor ? "actor_state" : "effective_state", actor ? "actor_stack" : "effective_stack",
                      field.ends_with("_bb") ? "big_blind" : "pot_before"};
}

}  // namespace

// With depth_alias the columns are read straight from the joined table, as in depth.actor_stack;
// without it from a query that already selected columns(), as in d._depth_actor_stack.
std::array<std::string, 4> terms(std::string_view field, std::string_view alias,
                                 std::optional<std::string_view> depth_alias) {
    const auto parts = parts_of(field);
    if (!parts || (alias != "d" && alias != "ctx")) throw core::ValueError("Choose a recorded stack-depth field");
    const auto reference = [&](std::string_view column) {
        if (depth_alias) return std::string(*depth_alias) + "." + std::string(column);
        return std::string(alias) + "._depth_" + std::string(column);
    };
    const std::string state = reference(parts->state), numerator = reference(parts->numerator),
                      denominator = reference(parts->denominator);
    const std::string max = std::to_string(MAX_SAFE);
    // The fourth term is 1 when the field is settled: not applicable, or known with two usable
    // integers. A null state from a missing row falls to ELSE 0. The typeof tests keep text and
    // real values from passing the range comparison.
    return {state, numerator, denominator,
            "(CASE WHEN " + state + "='not_applicable' THEN 1 WHEN " + state + "='known' AND typeof(" + numerator +
                ")='integer' AND " + numerator + " BETWEEN 0 AND " + max + " AND typeof(" + denominator +
                ")='integer' AND " + denominator + " BETWEEN 1 AND " + max + " THEN 1 ELSE 0 END)"};
}

ojson readout(const json& row) {
    const std::string header =
        row.contains("_depth_state") && row["_depth_state"].is_string() ? row["_depth_state"].get<std::string>()
                                                                        : std::string("pending");
    ojson values = ojson::object();
    for (const auto field : FIELDS) {
        const auto parts = *parts_of(field);
        const auto column = [&](std::string_view name) {
            const std::string key = "_depth_" + std::string(name);
            return row.contains(key) ? row[key] : json();
        };
        const json state = column(parts.state);
        const auto numerator = int_of(column(parts.numerator));
        const auto denominator = int_of(column(parts.denominator));
        ojson entry = {{"state", "unavailable"}, {"value", nullptr}};
        // The header is asked first, so a pending hand reports pending whatever its other columns
        // hold. Anything that fits no branch keeps the unavailable entry with a null value.
        if (header == "pending") {
            entry["state"] = "pending";
        } else if (state == "not_applicable") {
            entry["state"] = "not_applicable";
        } else if (state == "known" && safe(numerator) && safe(denominator) && *denominator > 0) {
            entry["state"] = "known";
            // A stack of 4700 with a big blind of 100 reads as 47.0. A zero stack is a valid 0.0,
            // while the test above excludes a zero divisor.
            entry["value"] = static_cast<double>(*numerator) / static_cast<double>(*denominator);
        }
        values[std::string(field)] = std::move(entry);
    }
    const auto live = row.contains("_depth_live_opponents") ? int_of(row["_depth_live_opponents"]) : std::nullopt;
    ojson out = ojson::object();
    out["schema_version"] = 1;
    out["basis"] = "predecision_call_inclusive";
    out["live_opponents"] = sidecar::optional_json(live);
    out["values"] = std::move(values);
    return out;
}

}  // namespace qm::stack_depth_projection

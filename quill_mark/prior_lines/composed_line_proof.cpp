/*
 * Re-proves one selected witness of a composed line and returns the evidence as a packet. detail()
 * unpacks the request and prove() reruns the pinned question, takes the first matching candidate
 * and compares it with the selection and with the opponent groups captured in the line. If the
 * line depends on money, load_ledger() then checks the stored hash chain of the hand once, and the
 * price and stack steps test the witness's references against that one Ledger. A mismatch throws
 * AnalyticsError, so the caller gets a complete packet or none.
 */
#include "quill_mark/prior_lines/composed_line_proof.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_group_proof.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"

namespace qm::composed_line_proof {

using core::AnalyticsError;

namespace {

namespace causal = causal_wager_projection;

// This is 2^53 - 1, the top of the range in which a double holds each integer exactly, so amounts
// survive JSON readers that store numbers as doubles.
constexpr int64_t MAX_AMOUNT = 9007199254740991;
// Bounds both row counts and indices: a hand may have 4096 events, so the highest event index
// accepted is 4095.
constexpr int64_t MAX_EVENTS = 4096;
// Key in the question that pins the money generation. prove() refuses it on a line that needs no
// money and reads it on one that does.
constexpr std::string_view CAUSAL_PIN = "expected_causal_wager_generation";

// The limit itself is MAX_BYTES, which bounded() passes along with this text, so a change to one
// needs a change to the other.
constexpr const char* OVER_BUDGET = "Composed evidence exceeds 8 MiB; no partial proof was published";
constexpr const char* UNWRITABLE = "Composed evidence requires bounded closed JSON";
constexpr const char* QUESTION_CHANGED = "The selected composed question changed";
constexpr const char* BORROWED = "A recorded composed line cannot borrow money authority";
constexpr const char* PINS = "Selected composed evidence requires complete current source and generation pins";
constexpr const char* WITNESS_GONE = "The selected composed witness is no longer in this exact sample";
constexpr const char* SOURCE_CHANGED = "The selected composed witness source authority changed";
constexpr const char* GROUPS_CHANGED = "The selected composed opponent group authority changed";
constexpr const char* OUTSIDE_GROUP = "The selected bound account is outside its captured opponent group";
constexpr const char* MATCHES_DIFFER = "The selected composed group matches differ from its exact bound identities";
constexpr const char* UNREQUESTED = "A recorded composed witness cannot publish unrequested money proofs";
constexpr const char* MONEY_WITNESS = "The selected composed money witness changed";
constexpr const char* MONEY_AUTHORITY = "The selected composed money authority changed";
constexpr const char* NOT_CERTIFIED = "The selected composed money source is no longer certified";
constexpr const char* UNBOUNDED = "The selected money source exceeds its bounded event contract";
constexpr const char* FACTS_CHANGED = "The selected composed fact bag changed";
constexpr const char* FACTS_UNAVAILABLE = "The selected composed fact bag is unavailable";
constexpr const char* LEDGER_CHANGED = "The selected typed ledger is incomplete or changed";
constexpr const char* CHAIN_CHANGED = "The selected money transition chain is incomplete or changed";
constexpr const char* DECISION_CHANGED = "The selected money decision proof changed";
constexpr const char* PRICE_MALFORMED = "A selected composed price reference is malformed";
constexpr const char* PRICE_INDEX = "A selected composed price event index is inexact";
constexpr const char* PRICE_OUTSIDE = "A selected price reference is outside its exact line frame";
constexpr const char* PRICE_CHANGED = "The selected composed retained-price proof changed";
constexpr const char* PRICE_INVENTORY = "The selected retained-price inventory does not cover its exact line conditions";
constexpr const char* BOUND_LIST = "The bound stack proof inventory must be a closed list";
constexpr const char* BOUND_INVENTORY =
    "The bound stack proof inventory does not match the selected steps and identities";
constexpr const char* NO_FIRST_CHECK = "The checked-through round has no exact first check";
constexpr const char* ROUND_LIST = "The round stack proof inventory must be a closed list";
constexpr const char* ROUND_INVENTORY = "The round stack proof inventory does not cover every exact live account";
constexpr const char* STACK_FIELDS = "A composed stack reference has unsupported fields";
constexpr const char* STACK_BOUNDS = "A composed stack reference has inexact amounts, indices or authority hashes";
constexpr const char* STACK_STEP = "A bound stack reference requires an exact selected step";
constexpr const char* STACK_ROUND = "A round stack reference requires an exact post-draw round";
constexpr const char* FRAME_OUTSIDE = "A composed proof frame is outside its selected causal line";
constexpr const char* ACCOUNT_CHANGED = "The selected stack account changed";
constexpr const char* NO_STARTING = "The selected stack has no exact typed starting amount";
constexpr const char* STACK_DIFFERS = "The selected stack reference differs from its complete typed money prefix";

using prior_wager_proof::hex64;

// Callers go on to call get<int64_t>() on the value once this passes, so they rely on it for the
// type as well as the range.
bool whole(const json& value, int64_t low, int64_t high) { return prior_wager_proof::whole_in(value, low, high); }

// Equal size plus the presence of each name rules out extra keys: with three names, an object
// holding those three and a fourth fails on size. The names passed in must be distinct for this to
// hold.
bool exact_keys(const json& value, const std::vector<std::string_view>& names) {
    return value.is_object() && value.size() == names.size() &&
           std::all_of(names.begin(), names.end(), [&](std::string_view name) { return value.contains(name); });
}

// Measured as the service writes it: keys sorted, ", " and ": ".
void bounded(const json& value) { prior_opponent_group_proof::bounded(value, MAX_BYTES, OVER_BUDGET, UNWRITABLE); }

// A list member that may be absent (an empty list); anything else as is.
json listed(const json& object, const char* name) {
    // A member of the wrong type is not replaced by an empty list, so the is_array() checks in the
    // callers still get to refuse it.
    const auto found = object.find(name);
    return found == object.end() ? json::array() : *found;
}

// A line without actor_basis reads as null here and counts as not retained.
bool retained(const json& line) { return line.value("actor_basis", json()) == prior_opponent_groups::RETAINED; }

// Checked-through rounds count for schema 7 alone. A schema 6 line gives an empty list even if it
// carries a sequence, and so does a sequence that is not an object.
json checked_rounds(const json& line) {
    if (line.value("schema_version", json()) != 7) return json::array();
    const json sequence = line.value("sequence", json::object());
    return sequence.is_object() ? sequence.value("checked_through_rounds", json::array()) : json::array();
}

// Looks a step up by its step_index, not by its position in the list, and returns null when there
// is none. The pointer leads into the witness, so it is valid only while that object lives
// unchanged. The JSON library compares integers by value, so an index made from a size_t matches a
// signed one.
const json* witness_step(const json& witness, const json& index) {
    const auto steps = witness.find("steps");
    if (steps == witness.end() || !steps->is_array()) return nullptr;
    for (const json& step : *steps) {
        if (step.is_object() && step.value("step_index", json()) == index) return &step;
    }
    return nullptr;
}

// The (player, event index) a clause's frame names: the anchor, or the
// chosen event of step `at` in the witness.
std::pair<json, json> frame_of(const json& witness, const json& selected, const json& at) {
    if (at == "anchor") return {selected["player"], selected["event_index"]};
    const json* step = witness_step(witness, at);
    // An unknown step gives a pair of nulls instead of an error. It flows into the expected stack
    // inventory, and a reference that copies the nulls still fails in prove_stack(), which wants a
    // string for frame_player.
    if (step == nullptr) return {nullptr, nullptr};
    return {step->value("player", json()), step->value("event_index", json())};
}

// The first binding with the role wins. A role without a binding gives null, which ends up in the
// expected inventory like the nulls of frame_of().
json bound_player(const json& witness, const json& role) {
    for (const json& binding : listed(witness, "bindings")) {
        if (binding.is_object() && binding.value("role", json()) == role) return binding.value("player", json());
    }
    return nullptr;
}

// ---- The certified ledger of the selected hand -----------------------------

struct Ledger {
    // The hand's causal_wager_hands row, keyed by column name. Its three hashes are what the stack
    // references have to repeat.
    json header;
    // Taken from the hands table; prove_stack() requires the account's own row to name the same
    // room.
    std::string room;
    // Hash of the hand's source, facts and roster. It stands as the previous hash of the first
    // transition.
    std::string seed;
    // Both lists are in event_index order, which the chain walk and the early break in
    // prove_stack() depend on.
    std::vector<json> decisions;
    std::vector<json> transitions;
    // The prefix hash after each transition, by its index (-1: the seed).
    std::map<int64_t, std::string> prefix;
};

// Loads the money rows of the selected hand and accepts them in stages: generation, hand, header,
// facts, row hash, transition chain, decisions. Later stages use values that earlier ones have
// checked, so the order matters. Expects hand_row_id to be an integer and source_digest a string
// in the selection.
Ledger load_ledger(prior_wager_proof::ProofService& service, const json& selected, const std::string& generation) {
    core::Connection& db = service.db();
    if (!causal::capability(db) || causal::generation(db) != generation) throw AnalyticsError(MONEY_AUTHORITY);
    const int64_t hand = selected["hand_row_id"].get<int64_t>();
    const std::string& digest = selected["source_digest"].get_ref<const std::string&>();
    Ledger ledger;
    {
        // The digest ties the row to the selected source: a row id whose content has since changed
        // is refused here, before its money rows are read.
        auto select = db.prepare("SELECT digest, status, family, room FROM hands WHERE id = ?1");
        select.bind(1, hand);
        if (!select.step() || select.column_text(0) != digest || select.column_text(1) != "complete" ||
            select.column_text(2) != "draw") {
            throw AnalyticsError(NOT_CERTIFIED);
        }
        ledger.room = select.column_text(3);
    }
    {
        const char* columns =
            "source_digest, format_version, source_schema_version, source_family, validation_version, fact_version,"
            " fact_binding_sha256, roster_sha256, source_event_count, decision_count, state, proof_rows_sha256";
        auto select =
            db.prepare(std::string("SELECT ") + columns + " FROM causal_wager_hands WHERE hand_row_id = ?1");
        select.bind(1, hand);
        if (!select.step()) throw AnalyticsError(NOT_CERTIFIED);
        ledger.header = causal::row_json(select, columns);
    }
    const json& h = ledger.header;
    // A NULL column fails these comparisons as well, since a JSON null equals neither a string nor
    // a number. The two hashes are tested for type because they go into the seed below.
    if (h["state"] != "known" || h["source_digest"] != digest || h["format_version"] != 1 ||
        h["source_schema_version"] != 1 || h["source_family"] != "draw" ||
        h["validation_version"] != causal::VALIDATION_VERSION || h["fact_version"] != causal::FACT_VERSION ||
        !h["fact_binding_sha256"].is_string() || !h["roster_sha256"].is_string()) {
        throw AnalyticsError(NOT_CERTIFIED);
    }
    {
        // A hand still queued is refused even when its header row says "known", because the stored
        // rows may be about to be replaced.
        auto queued = db.prepare("SELECT 1 FROM causal_wager_pending WHERE hand_row_id = ?1");
        queued.bind(1, hand);
        if (queued.step()) throw AnalyticsError(NOT_CERTIFIED);
    }
    // Needed before the count is read as an integer below, where it sets the highest event index
    // the chain may use.
    if (!whole(h["source_event_count"], 0, MAX_EVENTS)) throw AnalyticsError(UNBOUNDED);
    // The facts are gathered again and hashed, so the ledger has to match the facts as they are
    // now. The AnalyticsError handler comes first to let FACTS_CHANGED through as it is, while a
    // ValueError from the gathering becomes FACTS_UNAVAILABLE.
    try {
        if (causal::canonical_hash(causal::fact_inputs(db, hand)) != h["fact_binding_sha256"]) {
            throw AnalyticsError(FACTS_CHANGED);
        }
    } catch (const AnalyticsError&) {
        throw;
    } catch (const core::ValueError&) {
        throw AnalyticsError(FACTS_UNAVAILABLE);
    }

    // Reads one row more than allowed, so an oversized table shows up as 4097 rows and is refused
    // instead of being cut to 4096 unnoticed. The sort order is part of the result, since the hash
    // below covers the rows as lists.
    const auto rows = [&](const char* table, const char* columns) {
        auto select = db.prepare(std::string("SELECT ") + columns + " FROM " + table +
                                 " WHERE hand_row_id = ?1 ORDER BY event_index LIMIT " +
                                 std::to_string(MAX_EVENTS + 1));
        select.bind(1, hand);
        std::vector<json> out;
        while (select.step()) out.push_back(causal::row_json(select, columns));
        return out;
    };
    ledger.decisions = rows("causal_wager_decisions", causal::DECISION_COLUMNS);
    ledger.transitions = rows("causal_wager_transitions", causal::TRANSITION_COLUMNS);
    // The header gives a count for decisions but none for transitions. A missing, added or altered
    // transition is caught by the joint hash of both lists.
    if (ledger.decisions.size() > MAX_EVENTS || ledger.transitions.size() > MAX_EVENTS ||
        h["decision_count"] != static_cast<int64_t>(ledger.decisions.size()) ||
        causal::canonical_hash({{"decisions", ledger.decisions}, {"transitions", ledger.transitions}}) !=
            h["proof_rows_sha256"]) {
        throw AnalyticsError(LEDGER_CHANGED);
    }

    // These four members are hashed as the seed and again inside each decision proof, so adding or
    // renaming one would invalidate all the stored proofs.
    const json bindings = {{"format_version", 1},
                           {"source_digest", digest},
                           {"fact_binding_sha256", h["fact_binding_sha256"]},
                           {"roster_sha256", h["roster_sha256"]}};
    ledger.seed = causal::canonical_hash(bindings);
    // Index -1 stands for "before any transition", so a decision or frame with no money moved yet
    // finds its prefix by the same lookup as the others.
    ledger.prefix[-1] = ledger.seed;
    static const std::set<std::string> kinds = {"post", "bet", "raise", "call", "return"};
    const int64_t events = h["source_event_count"].get<int64_t>();
    int64_t last = -1;
    std::string previous = ledger.seed;
    for (const json& transition : ledger.transitions) {
        service.check();
        const json& index = transition["event_index"];
        const json& kind = transition["kind"];
        // The lower bound last + 1 makes the indices strictly increasing. With 10 events and a
        // last index of 4, the next must lie in 5 to 9, so a second 4 fails. With 0 events the
        // upper bound is -1 and a single transition is enough to fail.
        if (!whole(index, last + 1, events - 1) || !kind.is_string() ||
            !kinds.contains(kind.get_ref<const std::string&>()) || !whole(transition["amount"], 0, MAX_AMOUNT) ||
            transition["previous_sha256"] != previous) {
            throw AnalyticsError(CHAIN_CHANGED);
        }
        // The hash covers the row without its own hash but with previous_sha256 still in it, so
        // each hash commits to the whole chain before it.
        json fields = transition;
        fields.erase("transition_sha256");
        previous = causal::canonical_hash(fields);
        if (transition["transition_sha256"] != previous) throw AnalyticsError(CHAIN_CHANGED);
        last = index.get<int64_t>();
        ledger.prefix[last] = previous;
    }
    // A decision's transition_end must be -1 or the index of a real transition, and must come
    // before the decision. With transitions at 0, 1 and 4, a decision at 6 may end at 4 but not at
    // 3, and a decision at 4 may not end at 4.
    for (const json& decision : ledger.decisions) {
        service.check();
        const json& end = decision["transition_end"];
        const json& event = decision["event_index"];
        if (!whole(event, 0, MAX_EVENTS - 1) || !whole(end, -1, MAX_EVENTS - 1) ||
            !ledger.prefix.contains(end.get<int64_t>()) || end.get<int64_t>() >= event.get<int64_t>()) {
            throw AnalyticsError(DECISION_CHANGED);
        }
        // The proof hash joins the row, without its own hash, to the hand's bindings and the chain
        // prefix, so a valid row cannot be moved to another hand or placed on a different money
        // history.
        json row = decision;
        row.erase("proof_sha256");
        json proved = bindings;
        proved["prefix_sha256"] = ledger.prefix[end.get<int64_t>()];
        proved["decision"] = std::move(row);
        if (causal::canonical_hash(proved) != decision["proof_sha256"]) throw AnalyticsError(DECISION_CHANGED);
    }
    return ledger;
}

// ---- Prices ----------------------------------------------------------------

using Frame = std::pair<json, json>;  // (player, event index)

// Checks the witness's price references in both directions. Each one must name a frame of this
// witness and agree with a known decision in the ledger, and together they must be exactly the
// frames that the line's conditions call for. Returns one proof per reference, in the witness's
// order.
json price_proofs(prior_wager_proof::ProofService& service, const json& line, const json& witness,
                  const json& selected, const Ledger& ledger) {
    // The frames a reference may name: the witness's steps and the anchor. This is wider than the
    // expected set, which holds just the frames whose price a condition uses.
    std::vector<Frame> frames;
    for (const json& step : listed(witness, "steps")) {
        if (step.is_object()) frames.emplace_back(step.value("player", json()), step.value("event_index", json()));
    }
    const Frame anchor{selected["player"], selected["event_index"]};
    frames.push_back(anchor);

    std::set<Frame> expected;
    // For a line that is not retained the expected set stays empty, so even a reference to a valid
    // frame fails the inventory check at the end.
    if (retained(line)) {
        const json bindings = line.value("bindings", json::array());
        // The anchor's price is needed once if some binding is defined by the current aggressor,
        // however many of them are.
        if (std::any_of(bindings.begin(), bindings.end(), [](const json& b) {
                return b.value("basis", json()) == "current_aggressor" ||
                       b.value("anchor_relation", json()) == "current_aggressor";
            })) {
            expected.insert(anchor);
        }
        const json steps = line.value("steps", json::array());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // A betting step needs a price only when it restricts who is being faced. A missing
            // facing_actor means "any", which needs none.
            if (steps[i].value("mode", json()) != "betting" || steps[i].value("facing_actor", json("any")) == "any") {
                continue;
            }
            // The position in the line's steps is matched with step_index in the witness. A step
            // the witness lacks adds a frame of nulls, which no accepted reference can equal
            // because event_index must be an integer, so the inventory check fails.
            const json* chosen = witness_step(witness, i);
            expected.insert(chosen == nullptr ? Frame{nullptr, nullptr}
                                              : Frame{chosen->value("player", json()),
                                                      chosen->value("event_index", json())});
        }
    }

    const json references = listed(witness, "wager_proof_refs");
    if (!references.is_array()) throw AnalyticsError(PRICE_MALFORMED);
    std::set<Frame> seen;
    json proofs = json::array();
    for (const json& reference : references) {
        service.check();
        if (!exact_keys(reference, {"player", "event_index", "proof_sha256"})) throw AnalyticsError(PRICE_MALFORMED);
        if (!whole(reference["event_index"], 0, MAX_EVENTS - 1)) throw AnalyticsError(PRICE_INDEX);
        const Frame frame{reference["player"], reference["event_index"]};
        // The failed insert catches a frame that is referenced twice; without it, duplicates would
        // vanish in the set comparison at the end and be published as two proofs.
        if (std::find(frames.begin(), frames.end(), frame) == frames.end() || !seen.insert(frame).second) {
            throw AnalyticsError(PRICE_OUTSIDE);
        }
        // The decision is found by player and event together, and its hash must equal the one in
        // the reference. load_ledger() has already recomputed that hash from the row.
        const auto decision = std::find_if(ledger.decisions.begin(), ledger.decisions.end(), [&](const json& row) {
            return row["player"] == frame.first && row["event_index"] == frame.second;
        });
        if (decision == ledger.decisions.end() || (*decision)["state"] != "known" ||
            (*decision)["proof_sha256"] != reference["proof_sha256"]) {
            throw AnalyticsError(PRICE_CHANGED);
        }
        const int64_t end = (*decision)["transition_end"].get<int64_t>();
        json transitions = json::array();
        // Keeps the transitions up to and including transition_end. With transitions at 0, 1, 4
        // and 7 and an end of 4, the first three are kept; with an end of -1 the list is empty and
        // the prefix is the seed.
        for (const json& transition : ledger.transitions) {
            if (transition["event_index"].get<int64_t>() <= end) transitions.push_back(transition);
        }
        proofs.push_back({{"player", frame.first},
                          {"event_index", frame.second},
                          {"proof",
                           {{"schema_version", 1},
                            {"basis", prior_opponent_groups::RETAINED},
                            {"source_digest", selected["source_digest"]},
                            {"fact_binding_sha256", ledger.header["fact_binding_sha256"]},
                            {"roster_sha256", ledger.header["roster_sha256"]},
                            {"decision", *decision},
                            {"transitions", std::move(transitions)},
                            {"prefix_sha256", ledger.prefix.at(end)}}}});
    }
    // Catches what the loop cannot: a required price that has no reference, and a reference to a
    // permitted frame that no condition uses.
    if (seen != expected) throw AnalyticsError(PRICE_INVENTORY);
    return proofs;
}

// ---- Stacks ----------------------------------------------------------------

struct StackReference {
    // Either "bound_opponent" or "checked_through". prove_stack() chooses the allowed fields by
    // this text and copies it to the proof.
    const char* kind;
    json reference;
};

// Works out from the line which stack references the witness owes and compares them position by
// position, so order counts as well as content. Bound clauses come first, then checked-through
// rounds. Amounts and hashes are not looked at here but in prove_stack().
std::vector<StackReference> stack_references(core::Connection& db, const json& line, const json& witness,
                                             const json& selected) {
    std::vector<StackReference> out;
    std::vector<json> expected;
    for (const json& clause : line.value("bound_context", json::array())) {
        const json presence = clause.value("presence", json());
        // The same two presence values make needs_money() return true. The two places have to
        // agree, or a stack would be owed with no ledger loaded to prove it.
        if (presence != "all_in" && presence != "actionable") continue;
        const json at = clause.value("at", json());
        const json role = clause.value("role", json());
        const auto [player, event] = frame_of(witness, selected, at);
        expected.push_back({role, at, player, event, bound_player(witness, role)});
    }
    const json bound = listed(witness, "stack_proof_refs");
    if (!bound.is_array()) throw AnalyticsError(BOUND_LIST);
    // The sizes must match before the loop, which indexes the expected list by the position of the
    // reference.
    if (bound.size() != expected.size()) throw AnalyticsError(BOUND_INVENTORY);
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const json& reference = bound[i];
        // A member the reference lacks reads as null, so it differs from the expected value
        // instead of raising a JSON error.
        if (!reference.is_object() ||
            json::array({reference.value("role", json()), reference.value("at", json()),
                         reference.value("frame_player", json()), reference.value("frame_event_index", json()),
                         reference.value("player", json())}) != expected[i]) {
            throw AnalyticsError(BOUND_INVENTORY);
        }
        out.push_back({"bound_opponent", reference});
    }

    expected.clear();
    // Each checked-through round owes one reference per live account, framed at the round's first
    // check. That event is the earliest one in the round that is not a draw and lies before the
    // selected event.
    for (const json& round : checked_rounds(line)) {
        auto select = db.prepare(
            "SELECT player, event_index, kind, live_players FROM line_prefix_events WHERE hand_row_id = ?1 AND "
            "kind <> 'draw' AND COALESCE(phase, betting_round) = ?2 AND event_index < ?3 ORDER BY event_index "
            "LIMIT 1");
        select.bind(1, selected["hand_row_id"].get<int64_t>())
            .bind(2, round.get<int64_t>())
            .bind(3, selected["event_index"].get<int64_t>());
        // A round that has no such event, or that opens with something other than a check, cannot
        // support the claim and is refused.
        if (!select.step() || select.column_text(2) != "check") throw AnalyticsError(NO_FIRST_CHECK);
        const std::string first = select.column_text(0);
        // The first checker is added even if the stored list omits them. The set removes
        // duplicates and sorts, which fixes the order the witness must use: if P2 checks first
        // with P1 and P2 live, the references are P1 then P2, both framed at P2's check.
        std::set<std::string> roster = {first};
        // One handler covers both text that is not valid JSON and entries that are not strings.
        try {
            for (const json& live : core::parse_strict_json(select.column_text(3))) {
                roster.insert(live.get<std::string>());
            }
        } catch (const std::exception&) {
            throw AnalyticsError(NO_FIRST_CHECK);
        }
        for (const std::string& player : roster) {
            expected.push_back({round, first, select.column_int64(1), player});
        }
    }
    const json rounds = listed(witness, "round_stack_proof_refs");
    if (!rounds.is_array()) throw AnalyticsError(ROUND_LIST);
    if (rounds.size() != expected.size()) throw AnalyticsError(ROUND_INVENTORY);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const json& reference = rounds[i];
        if (!reference.is_object() ||
            json::array({reference.value("round", json()), reference.value("frame_player", json()),
                         reference.value("frame_event_index", json()), reference.value("player", json())}) !=
                expected[i]) {
            throw AnalyticsError(ROUND_INVENTORY);
        }
        out.push_back({"checked_through", reference});
    }
    return out;
}

// Recomputes one account's stack at one frame from its starting amount and the ledger, then
// requires the reference to agree on the amount, the chain position and the hashes. The amounts in
// the proof come from this calculation, with the reference copied beside them.
json prove_stack(core::Connection& db, const StackReference& item, const json& selected, const Ledger& ledger) {
    const json& reference = item.reference;
    const bool bound = std::string_view(item.kind) == "bound_opponent";
    std::vector<std::string_view> names(STACK_COMMON.begin(), STACK_COMMON.end());
    if (bound) {
        names.insert(names.end(), {"role", "at"});
    } else {
        names.push_back("round");
    }
    // Must run before the reads below, because operator[] on a const JSON object requires the key
    // to exist. STACK_COMMON therefore has to list the shared members read here.
    if (!exact_keys(reference, names)) throw AnalyticsError(STACK_FIELDS);
    if (!whole(reference["stack"], 0, MAX_AMOUNT) || !whole(reference["starting_stack"], 0, MAX_AMOUNT) ||
        !whole(reference["frame_event_index"], 0, MAX_EVENTS - 1) ||
        !whole(reference["transition_end"], -1, MAX_EVENTS - 1) || !reference["player"].is_string() ||
        !reference["frame_player"].is_string() || !hex64(reference["prefix_sha256"]) ||
        !hex64(reference["roster_sha256"]) || !hex64(reference["proof_rows_sha256"]) ||
        !hex64(reference["fact_binding_sha256"])) {
        throw AnalyticsError(STACK_BOUNDS);
    }
    // A bound reference sits at the anchor or at a step index from 0 to 5, while a round reference
    // names a round from 1 to 3.
    if (bound && reference["at"] != "anchor" && !whole(reference["at"], 0, 5)) throw AnalyticsError(STACK_STEP);
    if (!bound && !whole(reference["round"], 1, 3)) throw AnalyticsError(STACK_ROUND);

    const int64_t hand = selected["hand_row_id"].get<int64_t>();
    const int64_t at = reference["frame_event_index"].get<int64_t>();
    json frame;
    {
        // The frame must be an event of the named player in a known hand with the selected digest,
        // so a row left from another source does not match.
        auto select = db.prepare(
            "SELECT e.kind, COALESCE(e.phase, e.betting_round), e.draw_round, e.source_order FROM line_prefix_events e"
            " JOIN line_prefix_hands p ON p.hand_row_id = e.hand_row_id WHERE e.hand_row_id = ?1 AND e.player = ?2"
            " AND e.event_index = ?3 AND p.source_digest = ?4 AND p.state = 'known' AND p.format_version = 1"
            " AND p.research_format = 3");
        select.bind(1, hand)
            .bind(2, reference["frame_player"].get_ref<const std::string&>())
            .bind(3, at)
            .bind(4, selected["source_digest"].get_ref<const std::string&>());
        // The frame may be the selected event itself but not a later one.
        if (!select.step() || at > selected["event_index"].get<int64_t>()) throw AnalyticsError(FRAME_OUTSIDE);
        const bool draw = select.column_text(0) == "draw";
        // A column that does not hold an integer becomes null in the frame.
        const auto value = [&](int column) {
            const core::SqlValue read = select.column_value(column);
            if (const auto* number = std::get_if<int64_t>(&read)) return json(*number);
            return json();
        };
        // For a draw event the round comes from draw_round; for other kinds it comes from the
        // phase or betting round, and draw_round is null.
        frame = {{"player", reference["frame_player"]},
                 {"event_index", at},
                 {"kind", select.column_text(0)},
                 {"round", draw ? value(2) : value(1)},
                 {"draw_round", draw ? value(2) : json()},
                 {"source_order", value(3)}};
    }
    json account;
    json starting;
    {
        auto select =
            db.prepare("SELECT room, seat, data FROM participant_facts WHERE hand_row_id = ?1 AND player = ?2");
        select.bind(1, hand).bind(2, reference["player"].get_ref<const std::string&>());
        if (!select.step() || select.column_text(0) != ledger.room) throw AnalyticsError(ACCOUNT_CHANGED);
        try {
            // The starting amount is read from the stored facts, not from the reference. A missing
            // member is refused here; one that is present but not a whole amount is kept and
            // refused in the final comparison.
            starting = core::parse_strict_json(select.column_text(2)).at("starting_stack");
        } catch (const std::exception&) {
            throw AnalyticsError(NO_STARTING);
        }
        account = {{"room", select.column_text(0)},
                   {"player", reference["player"]},
                   {"seat", select.column_int64(1)},
                   {"starting_stack", starting}};
    }

    json transitions = json::array();
    // Stays -1 when no transition precedes the frame, which selects the seed as the prefix.
    int64_t end = -1;
    int64_t paid = 0;
    for (const json& transition : ledger.transitions) {
        // Transitions at the frame's own event are left out, so the result is the stack before
        // that action. Stopping early is correct because the indices strictly increase.
        if (transition["event_index"].get<int64_t>() >= at) break;
        end = transition["event_index"].get<int64_t>();
        if (transition["player"] == reference["player"]) {
            const int64_t amount = transition["amount"].get<int64_t>();
            // A return gives money back, so it lowers the amount paid. Starting at 1000 with a
            // post of 10, a raise of 60 and a return of 20, paid is 50 and the stack is 950.
            paid += transition["kind"] == "return" ? -amount : amount;
        }
        // Other players' transitions are kept too, although they do not change this stack, because
        // the prefix hash can be recomputed only from the full chain.
        transitions.push_back(transition);
    }
    const json& h = ledger.header;
    const bool typed = whole(starting, 0, MAX_AMOUNT);
    // The -1 avoids reading a starting amount that is not an integer; the test below refuses it by
    // way of the typed flag.
    const int64_t stack = typed ? starting.get<int64_t>() - paid : -1;
    if (!typed || stack < 0 || stack > MAX_AMOUNT || reference["fact_binding_sha256"] != h["fact_binding_sha256"] ||
        reference["roster_sha256"] != h["roster_sha256"] || reference["proof_rows_sha256"] != h["proof_rows_sha256"] ||
        reference["starting_stack"] != starting || reference["stack"] != stack || reference["transition_end"] != end ||
        reference["prefix_sha256"] != ledger.prefix.at(end)) {
        throw AnalyticsError(STACK_DIFFERS);
    }
    return {{"kind", item.kind},
            {"reference", reference},
            {"proof",
             {{"schema_version", 1},
              {"basis", STACK_BASIS},
              {"source_digest", selected["source_digest"]},
              {"fact_binding_sha256", h["fact_binding_sha256"]},
              {"roster_sha256", h["roster_sha256"]},
              {"proof_rows_sha256", h["proof_rows_sha256"]},
              {"frame", std::move(frame)},
              {"account", std::move(account)},
              {"stack", stack},
              {"transition_end", end},
              {"prefix_sha256", ledger.prefix.at(end)},
              {"transitions", std::move(transitions)}}}};
}

// ---- Groups ----------------------------------------------------------------

json expected_receipt(const json& line) {
    std::vector<json> groups;
    for (const json& inclusion : line.value("opponent_groups", json::array())) groups.push_back(inclusion["group"]);
    // Sorting by alias_id puts repeated captures side by side, which std::unique needs. Roles that
    // use aliases 3, 1 and 3 with the same capture leave 1 and 3.
    std::sort(groups.begin(), groups.end(), [](const json& a, const json& b) { return a["alias_id"] < b["alias_id"]; });
    // One capture included under two roles is one authority.
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return prior_opponent_groups::receipt(groups);
}

// Compares the page's receipt with the one derived from the line, then rebuilds the role matches
// from the witness's bindings and the frozen members. A page without a receipt is treated as
// having the receipt of no groups.
void check_groups(const json& line, const json& witness, const json& page, const json& receipt) {
    const json sent = page.is_object() && page.contains("opponent_group_receipt")
                          ? page["opponent_group_receipt"]
                          : prior_opponent_groups::receipt({});
    if (sent != receipt) throw AnalyticsError(GROUPS_CHANGED);
    json matches = json::array();
    for (const json& inclusion : line.value("opponent_groups", json::array())) {
        const json& group = inclusion["group"];
        json binding;
        for (const json& candidate : listed(witness, "bindings")) {
            if (candidate.is_object() && candidate.value("role", json()) == inclusion["role"]) binding = candidate;
        }
        // Membership compares whole objects, so a member must consist of exactly room and player.
        // A role without a binding gives two nulls.
        const json member = {{"room", binding.is_object() ? binding.value("room", json()) : json()},
                             {"player", binding.is_object() ? binding.value("player", json()) : json()}};
        const json& members = group["snapshot"]["members"];
        if (std::find(members.begin(), members.end(), member) == members.end()) throw AnalyticsError(OUTSIDE_GROUP);
        matches.push_back({{"role", inclusion["role"]},
                           {"alias_id", group["alias_id"]},
                           {"alias_revision", group["alias_revision"]},
                           {"membership_hash", group["membership_hash"]},
                           {"room", member["room"]},
                           {"player", member["player"]}});
    }
    // The matches must follow the order of the line's groups. A witness that lacks the member is
    // refused even when the line has no groups, because null is not equal to an empty list.
    if (witness.value("opponent_group_matches", json()) != matches) throw AnalyticsError(MATCHES_DIFFER);
}

}  // namespace

// Splits the closed wrapper into the question and the normalised selection. The integer test is
// separate because the JSON library treats 1.0 as equal to 1. The size limit applies to the whole
// input, not just to the question.
std::pair<json, json> request(const json& value) {
    if (!exact_keys(value, {"request", "schema_version", "selected_anchor"}) ||
        !value["schema_version"].is_number_integer() || value["schema_version"] != 1 || !value["request"].is_object()) {
        throw AnalyticsError(WRAPPER);
    }
    bounded(value);
    return {value["request"], prior_wager_proof::normalize_selected(value["selected_anchor"])};
}

// Decides whether the ledger is loaded at all. The three reasons match the three inventories:
// retained lines for prices, bound clauses and checked-through rounds for stacks. A new condition
// that owes a reference has to be added here as well.
bool needs_money(const json& line) {
    if (retained(line)) return true;
    for (const json& clause : line.value("bound_context", json::array())) {
        if (clause.value("presence", json()) == "all_in" || clause.value("presence", json()) == "actionable") {
            return true;
        }
    }
    return !checked_rounds(line).empty();
}

json detail(prior_wager_proof::ProofService& service, const json& value) {
    const auto [question, selected] = request(value);
    return prove(service, question, selected, prior_lines::request_line(service.analytics(), question));
}

// Runs the checks from cheap to costly: the line's hash and the pins come before the rerun, and
// the ledger is loaded last. The line passed in must be the one that the question resolves to,
// since its hash is compared with the selection and not with the question.
json prove(prior_wager_proof::ProofService& service, const json& question, const json& selected, const json& line) {
    if (!line.is_object() || (line.value("schema_version", json()) != 6 && line.value("schema_version", json()) != 7) ||
        causal::canonical_hash(line) != selected["line_hash"]) {
        throw AnalyticsError(QUESTION_CHANGED);
    }
    const bool money = needs_money(line);
    // A line that needs no money may not carry the money pin, so its packet cannot appear to rest
    // on a generation that was not checked.
    if (!money && question.contains(CAUSAL_PIN)) throw AnalyticsError(BORROWED);
    prior_wager_proof::require_pins(question, money, PINS);

    const json rerun = prior_wager_proof::sample_rerun(question);
    const json page = service.stat_research(rerun, selected);
    const int schema = line["schema_version"].get<int>();
    const std::vector<json> found = prior_wager_proof::candidates(page, selected, schema);
    if (found.empty()) throw AnalyticsError(WITNESS_GONE);
    // Refers into the list of candidates, which must stay alive until the packet is built. If
    // several match, the first is used.
    const json& witness = found.front();
    // The selection's hash, digest and anchor event are compared again on the witness itself, and
    // its actor basis must agree with the line's.
    if (witness.value("line_hash", json()) != selected["line_hash"] ||
        witness.value("source_digest", json()) != selected["source_digest"] ||
        witness.value("anchor_event_index", json()) != selected["event_index"] ||
        witness.value("actor_basis", json()) != line.value("actor_basis", json())) {
        throw AnalyticsError(SOURCE_CHANGED);
    }
    const json receipt = expected_receipt(line);
    check_groups(line, witness, page, receipt);

    json prices = json::array();
    json stacks = json::array();
    std::string generation;
    // Without money, the witness must not offer references either, since nothing here would prove
    // them. An absent list counts as empty.
    if (!money) {
        for (const char* name : {"wager_proof_refs", "stack_proof_refs", "round_stack_proof_refs"}) {
            const json refs = listed(witness, name);
            if (!refs.is_array() || !refs.empty()) throw AnalyticsError(UNREQUESTED);
        }
    } else {
        // The pin is read in this branch alone, after require_pins() has been called with the
        // money flag set.
        generation = prior_wager::request_generation(service.db(), question[CAUSAL_PIN], true);
        // The witness must come from the same generation whose ledger is loaded next; otherwise
        // its references would be compared with rows from another state.
        if (witness.value("causal_wager_generation", json()) != generation ||
            witness.value("stack_basis", json()) != STACK_BASIS) {
            throw AnalyticsError(MONEY_WITNESS);
        }
        const Ledger ledger = load_ledger(service, selected, generation);
        prices = price_proofs(service, line, witness, selected, ledger);
        for (const StackReference& item : stack_references(service.db(), line, witness, selected)) {
            service.check();
            stacks.push_back(prove_stack(service.db(), item, selected, ledger));
        }
    }

    // The head is built from the page and the selection, while the proofs are the values
    // recomputed above. The generation is added for money lines only.
    json packet = prior_wager_proof::packet_head("composed_line_proof", service.dataset(), page, selected);
    packet["witness"] = witness;
    packet["price_proofs"] = std::move(prices);
    packet["stack_proofs"] = std::move(stacks);
    packet["opponent_group_receipt"] = receipt;
    packet["group_matches"] = witness.value("opponent_group_matches", json());
    if (money) packet["causal_wager_generation"] = generation;
    prior_wager_proof::add_hud_publication(packet, page, rerun);
    // Measured last so that the limit covers the proofs and the publication data; a packet that is
    // too large throws and is not shortened.
    bounded(packet);
    return packet;
}

}  // namespace qm::composed_line_proof

/*
 * Assigns each decision to the position of its only live opponent, or to a bucket saying why there
 * is none. prepare checks the request against the current evidence generation, allocate extends a
 * query so that SQLite calls witness for each decision envelope, and attach_hands puts the
 * resulting witnesses on the selected histories. Snapshot holds one read transaction, so a
 * generation checked and rows read during its lifetime come from the same database state.
 */
#include "quill_mark/hud/only_live_opponent.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_breakdown.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::only_live_opponent {

namespace {

using core::AnalyticsError;
using core::member;

// This is 2^53 - 1, the top of the range in which a double holds every integer exactly.
constexpr int64_t MAX_SAFE = 9007199254740991;
constexpr const char* ID = "hud_only_live_opponent_position";

// Unsigned values are compared in their own type, so none is narrowed to a signed one first.
// Floating-point numbers fail even when whole: 2 passes, 2.0 does not.
bool safe(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t(MAX_SAFE);
    return value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= MAX_SAFE;
}

bool label(const json& value) {
    return value.is_string() && std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(),
                                          value.get_ref<const std::string&>()) != facts::POSITION_LABELS.end();
}

// Every outcome has the same six keys, with null where a value is not known, so readers can rely
// on the shape and branch on state alone.
json row(const char* state, const json& position, const json& live, const json& opponent, const json& source) {
    return {{"schema_version", 1},
            {"state", state},
            {"position", position},
            {"live_opponents", live},
            {"opponent", opponent},
            {"source", source}};
}

}  // namespace

// The hash covers the whole body, including the pair contract's pin and the bucket names, while
// only id, version and hash are returned. A change in the pinned pair contract therefore changes
// this hash even if the version here stays 1.
json contract() {
    const json body = {{"id", ID},
                       {"version", 1},
                       {"clock", "original_certified_decision"},
                       {"pair_contract", pair_depth_projection::pin()},
                       {"position_version", 3},
                       {"buckets", {"known_position", "multiple_live_opponents", "no_live_opponent", "unknown"}}};
    return {{"id", ID}, {"version", 1}, {"contract_hash", hud_manifest::canonical_hash(body)}};
}

bool requested(const json& params) { return member(params, "opponent_basis") == BASIS; }

std::string generation(core::Connection& db) { return opponent_group_consumers::decision_depth().depth_generation(db); }

Snapshot::Snapshot(core::Connection& db, bool enabled) : db_(db) {
    if (!enabled) return;
    // SQLite does not nest BEGIN, so an already open transaction is used as it is and left for its
    // owner to end.
    owned_ = !db_.in_transaction();
    if (owned_) db_.exec("BEGIN");
    try {
        // The first read pins the snapshot; an unavailable generation fails here.
        generation(db_);
    } catch (...) {
        // A constructor that throws never gets its destructor run, so the transaction has to be
        // ended here.
        if (owned_) db_.exec("ROLLBACK");
        owned_ = false;
        throw;
    }
}

// Ends only a transaction this object began. The catch is needed because an exception leaving a
// destructor terminates the program.
Snapshot::~Snapshot() {
    if (!owned_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // Nothing was written: an end that fails leaves no change behind.
    }
}

// Without the only-live basis a pin is an error and the result is an empty object. With it, a
// position request may omit the pin and learns the current generation from the result, but a hands
// request must name one, so that histories cannot be drawn from evidence other than the one
// intended.
json prepare(core::Connection& db, const json& params, const json& definition, bool hands) {
    const json& pin = member(params, "expected_opponent_generation");
    if (!requested(params)) {
        if (!pin.is_null()) throw AnalyticsError("Opponent generation requires explicit only-live allocation");
        return json::object();
    }
    const std::string current = generation(db);
    if (hands && pin.is_null()) throw AnalyticsError("Only-live opponent histories require their exact dependency generation");
    if (!pin.is_null()) {
        // The form is checked before the comparison, so malformed text is reported as a bad
        // request and only a well-formed but different generation becomes a manifest conflict.
        if (!hud_breakdown::generation_text(pin)) throw AnalyticsError("Choose the exact opponent dependency generation");
        if (pin != current) {
            throw hud_pins::HudManifestConflict("The original live-opponent evidence changed; reopen its positions");
        }
    }
    // The definition enters by the hash of its full content as well as id and version, so an
    // edited definition yields a different context even under the same version.
    const json semantic = {{"schema_version", 1},
                           {"opponent_basis", BASIS},
                           {"definition",
                            {{"id", member(definition, "id")},
                             {"version", member(definition, "version")},
                             {"definition_hash", hud_manifest::canonical_hash(definition)}}},
                           {"dimension", member(params, "dimension")}};
    return {{"opponent_basis", BASIS},
            {"opponent_generation", current},
            {"opponent_context",
             {{"schema_version", 1},
              {"contract", contract()},
              {"depth_generation", current},
              {"analysis_depth_context", opponent_group_consumers::decision_depth().depth_context(db, semantic)}}}};
}

// Reduces one decision envelope to a row. Input that does not parse, or is not an object, becomes
// an unavailable row with a null source instead of an exception, so one bad envelope does not
// abort the query that calls this. The checks run from general to specific, and the first that
// fails decides the state.
json witness(const json& input) {
    json envelope;
    try {
        envelope = input.is_string() ? core::parse_strict_json(input.get_ref<const std::string&>()) : input;
    } catch (const std::exception&) {
        envelope = nullptr;
    }
    if (!envelope.is_object()) return row("unavailable", "unknown", nullptr, nullptr, nullptr);
    const json resolved = opponent_group_consumers::decision_depth().only_live_counterparty(envelope);
    // This refers into resolved, and the lambda below captures it by reference, so resolved must
    // stay alive until the function returns.
    const json& source = resolved["source"];
    const auto unavailable = [&] { return row("unavailable", "unknown", nullptr, nullptr, source); };
    if (member(envelope, "target_available") != true || member(envelope, "choice_known") != true || source.is_null()) {
        return unavailable();
    }
    const json& pair_state = member(envelope, "pair_state");
    if (pair_state != "known") {
        // Pairs still being calculated keep a state of their own; any other value than known
        // counts as unavailable. Both carry the position "unknown".
        return pair_state == "calculating" ? row("calculating", "unknown", nullptr, nullptr, source) : unavailable();
    }
    const json& pairs = member(envelope, "pairs");
    const json& expected = member(envelope, "expected_pairs");
    // An incomplete pair list could hide a live opponent: with 3 expected pairs and 2 present, the
    // decision is unavailable even if those 2 would give an answer. safe() must come before the
    // conversion to unsigned.
    if (!pairs.is_array() || !safe(expected) || pairs.size() != expected.get<uint64_t>() ||
        !member(envelope, "actor").is_object()) {
        return unavailable();
    }
    // The counterparty rule: malformed rows or any unavailable pair leave the
    // live count unknown.
    const std::string& state = resolved["state"].get_ref<const std::string&>();
    const json& reason = resolved["reason"];
    if (state == "not_applicable" && reason == "no_live_opponent") {
        return row("no_live_opponent", "no_live_opponent", 0, nullptr, source);
    }
    if (state == "not_applicable" && reason == "multiple_live_opponents") {
        return row("multiple_live_opponents", "multiple_live_opponents", resolved["live_opponents"], nullptr, source);
    }
    if (state != "known") return unavailable();
    const json& counterparty = resolved["counterparty"];
    const json& seat = member(counterparty, "seat");
    // Seats run from 1 to 64, so 0 and 65 both make the row unavailable.
    if (!safe(seat) || seat.get<int64_t>() < 1 || seat.get<int64_t>() > 64) return unavailable();
    const json& position = member(counterparty, "position");
    if (member(counterparty, "position_version") == 3 && label(position)) {
        const json opponent = {{"player", counterparty["player"]},
                               {"seat", seat},
                               {"position", position},
                               {"position_version", 3},
                               {"opponent_state", "live"}};
        return row("known", position, 1, opponent, source);
    }
    // Here the single live opponent is certain and only its position is not, so the count stays 1
    // and player and seat are kept. The bucket is "unknown" as for unavailable rows; the state
    // tells them apart.
    const json opponent = {{"player", counterparty["player"]},
                           {"seat", seat},
                           {"position", nullptr},
                           {"position_version", nullptr},
                           {"opponent_state", "live"}};
    return row("unknown_position", "unknown", 1, opponent, source);
}

// Expects sql to be an open WITH chain that already defines profile_context, since the new steps
// are appended after a comma. Returns the extended chain and the name of the relation to select
// from. The function is registered on this connection, so the query must run on the same one.
std::pair<std::string, std::string> allocate(core::Connection& db, const std::string& sql) {
    db.create_function(FUNCTION, 1, [](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        // An argument that is not text, SQL NULL included, is passed on as JSON null and yields an
        // unavailable row.
        const auto* text = std::get_if<std::string>(&args[0]);
        // Sorted keys (json objects are ordered), compact, non-ASCII escaped.
        return witness(text ? json(*text) : json()).dump(-1, ' ', true);
    });
    // One envelope per distinct decision key, however many rows name it.
    std::string out = sql +
                      ",hud_opponent_keys AS (SELECT DISTINCT hand_row_id,player,event_index FROM profile_context)" +
                      opponent_group_consumers::decision_depth().depth_inputs(db, "hud_opponent_keys",
                                                                             "hud_opponent_inputs");
    // The final join reads each witness twice, once for its position and once whole, so
    // materializing this step lets both reads share one evaluation.
    out += ",hud_opponent_witnesses AS " + std::string(core::materialized_hint()) +
           "(SELECT hand_row_id,player,_root_event_index AS event_index," + FUNCTION +
           "(_depth_envelope) AS witness FROM hud_opponent_inputs)";
    // event_index can be null, and "=" is never true between nulls, so IS is what keeps those
    // decisions in the join.
    out += "," + std::string(RELATION) +
           " AS (SELECT c.hand_row_id AS hand_row_id,c.player AS player,c.room AS room,c.timestamp AS timestamp,"
           "c.hit AS hit,c.event_index AS event_index,c.kind AS kind,c.replay_round AS replay_round,c.replay_amount AS "
           "replay_amount,c.replay_draw_count AS replay_draw_count,c.replay_source_order AS replay_source_order,"
           "c.profile_position AS profile_position,json_extract(w.witness,'$.position') AS profile_opponent,"
           "c.anchor_state AS anchor_state,w.witness AS opponent_witness FROM profile_context c JOIN "
           "hud_opponent_witnesses w ON w.hand_row_id=c.hand_row_id AND w.player=c.player AND w.event_index IS "
           "c.event_index)";
    return {out, RELATION};
}

// Works in two passes: first it decodes and checks all details into a map keyed by hand, event and
// player, then it gives each history its share. Details that repeat a key collapse into one entry,
// the last one winning.
json attach_hands(json result, const json& details) {
    std::map<hud_breakdown::PageKey, json> witnesses;
    for (const json& detail : details) {
        json decoded;
        try {
            decoded = core::parse_strict_json(member(detail, "opponent_witness").get<std::string>());
        } catch (const std::exception&) {
            decoded = nullptr;
        }
        // The bucket selected by the query must still agree with the witness beside it. A witness
        // saying "no_live_opponent" next to a profile_opponent of "unknown" is refused, as is a
        // witness that is missing or unreadable.
        if (!decoded.is_object() || member(decoded, "position") != member(detail, "profile_opponent")) {
            throw AnalyticsError("The selected live-opponent allocation changed");
        }
        const json& event = member(detail, "event_index");
        const hud_breakdown::PageKey key{detail["hand_row_id"].get<int64_t>(),
                                         event.is_null() ? std::nullopt : std::optional(event.get<int64_t>()),
                                         detail["player"].get<std::string>()};
        witnesses[key] = std::move(decoded);
    }
    std::vector<hud_breakdown::PageKey> keys;
    // Walking the map gives unique keys in sorted order, so the choice of which to keep does not
    // depend on the order of the details.
    for (const auto& [key, value] : witnesses) keys.push_back(key);
    const hud_breakdown::KeptKeys kept = hud_breakdown::keep_first(std::move(keys));

    for (json& history : result["hands"]) {
        const int64_t id = history["id"].get<int64_t>();
        const auto found = kept.kept.find(id);
        // A history without any kept decision stops the whole call, so no result goes out with
        // evidence on only some of its hands.
        if (found == kept.kept.end()) throw AnalyticsError("A selected history lost its live-opponent source evidence");
        json decisions = json::array();
        for (const hud_breakdown::PageKey& key : found->second) {
            decisions.push_back({{"player", key.player},
                                 {"event_index", key.event ? json(*key.event) : json()},
                                 {"witness", witnesses.at(key)}});
        }
        const bool truncated = kept.truncated.contains(id);
        history["opponent_basis_decisions"] = std::move(decisions);
        history["opponent_details_truncated"] = truncated;
        // The targets are limited with the same kept keys and truncation flag as the decisions
        // stored above, which keeps the two in step.
        hud_breakdown::limit_targets(history, found->second, truncated);
    }
    return result;
}

}  // namespace qm::only_live_opponent

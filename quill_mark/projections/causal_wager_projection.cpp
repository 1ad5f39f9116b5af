/*
 * Derives the wager ledger of a stored hand, seals it with a chain of hashes, and keeps it in its
 * own tables from which single decisions can be read back. Deriving compares the stored hand row,
 * facts and roster with ones worked out afresh, runs the ledger and seals the result; writing
 * replaces the old rows under a savepoint. Triggers drop a ledger when its source or its own rows
 * change, queue the hand again and raise a generation counter that readers must quote. Writing
 * needs the installed schema and a transaction opened by the caller.
 */
#include "quill_mark/projections/causal_wager_projection.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::causal_wager_projection {

namespace {

using json = nlohmann::json;
namespace ledger = causal_wager_ledger;
using ledger::DecisionRow;
using ledger::TransitionRow;

// These bounds are applied wherever a fact bag is measured, whether it comes from memory, from SQL
// or from rows a caller has already read. The decision bound equals the upper limit in the CHECK
// on `decision_count`.
constexpr int64_t MAX_DECISION_ROWS = 4096;
constexpr int64_t MAX_PARTICIPANT_ROWS = 64;
constexpr int64_t MAX_CURSOR = INT64_MAX;

// The first three texts go out as `StorageDamaged`, the exhausted counter as a runtime error, and
// the bad request as a value error.
const char* const NAMESPACE_REFUSAL = "Unsupported or partial causal wager namespace; preserve the database";
const char* const GENERATION_REFUSAL = "Causal wager generation unavailable; preserve the database";
const char* const CURSOR_REFUSAL = "Causal wager cursor unavailable; preserve the database";
const char* const EXHAUSTED = "Causal wager generation exhausted; preserve database";
const char* const BAD_REQUEST = "Exact wager source/account/event required";

// ---- Layout -------------------------------------------------------------------

const char* const HANDS_TABLE =
    "CREATE TABLE causal_wager_hands(hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,"
    "source_digest TEXT NOT NULL,format_version INTEGER NOT NULL CHECK(format_version=1),"
    "source_schema_version INTEGER,source_family TEXT,validation_version INTEGER NOT NULL,"
    "fact_version INTEGER NOT NULL,fact_binding_sha256 TEXT,roster_sha256 TEXT,source_event_count INTEGER,"
    "decision_count INTEGER NOT NULL CHECK(decision_count BETWEEN 0 AND 4096),"
    "state TEXT NOT NULL CHECK(state IN ('building','known','unavailable')),reason TEXT,"
    "proof_rows_sha256 TEXT NOT NULL)";
// The key of hand and event index allows one decision row per event. These texts are also what
// `ready_now` holds the stored objects against, so an edit here affects databases that already
// exist.
const char* const DECISIONS_TABLE =
    "CREATE TABLE causal_wager_decisions(hand_row_id INTEGER NOT NULL REFERENCES causal_wager_hands(hand_row_id) "
    "ON DELETE CASCADE,player TEXT NOT NULL,event_index INTEGER NOT NULL,round INTEGER NOT NULL,"
    "source_order INTEGER,state TEXT NOT NULL CHECK(state IN ('known','no_voluntary_wager','unavailable')),"
    "reason TEXT,actor_contribution INTEGER,actor_stack INTEGER,effective_price INTEGER,facing_amount INTEGER,"
    "required_payment INTEGER,price_floor INTEGER,wager_actor TEXT,wager_event_index INTEGER,wager_kind TEXT,"
    "wager_original_low INTEGER,wager_original_high INTEGER,wager_retained_low INTEGER,"
    "wager_retained_high INTEGER,wager_actor_folded INTEGER,wager_actor_funded INTEGER,"
    "transition_end INTEGER NOT NULL,proof_sha256 TEXT NOT NULL,PRIMARY KEY(hand_row_id,event_index))";
// Each row carries the hash of the link before it and its own, so the chain can be followed in
// event order from the rows alone.
const char* const TRANSITIONS_TABLE =
    "CREATE TABLE causal_wager_transitions(hand_row_id INTEGER NOT NULL REFERENCES "
    "causal_wager_hands(hand_row_id) ON DELETE CASCADE,event_index INTEGER NOT NULL,player TEXT NOT NULL,"
    "round INTEGER NOT NULL,kind TEXT NOT NULL,amount INTEGER NOT NULL,contribution_before INTEGER NOT NULL,"
    "contribution_after INTEGER NOT NULL,dead_before INTEGER NOT NULL,dead_after INTEGER NOT NULL,"
    "price_before INTEGER NOT NULL,price_after INTEGER NOT NULL,live_return INTEGER NOT NULL,"
    "dead_return INTEGER NOT NULL,new_increase_low INTEGER,new_increase_high INTEGER,"
    "previous_sha256 TEXT NOT NULL,transition_sha256 TEXT NOT NULL,PRIMARY KEY(hand_row_id,event_index))";
// The queue has no reference to `hands`, unlike the header table, so deleting a hand does not by
// itself remove its entry here.
const char* const PENDING_TABLE =
    "CREATE TABLE causal_wager_pending(hand_row_id INTEGER PRIMARY KEY,"
    "revision INTEGER NOT NULL CHECK(revision BETWEEN 1 AND 9007199254740991))";
const char* const ACTOR_INDEX =
    "CREATE INDEX causal_wager_actor ON causal_wager_decisions(hand_row_id,player,event_index)";

// `ids` is SQL text such as "OLD.id,NEW.id", placed inside an IN list, so two equal ids select the
// hand once. Hands that are gone or not complete select nothing and are not queued. The first
// entry starts at revision 1 and later ones raise it. One source change can raise it twice,
// because removing a header queues the hand as well.
std::string queue_sql(const std::string& ids) {
    return "INSERT INTO causal_wager_pending(hand_row_id,revision) SELECT id,1 FROM hands WHERE id IN (" + ids +
           ") AND status='complete' ON CONFLICT(hand_row_id) DO UPDATE SET revision=revision+1;";
}

// The round trip through INTEGER accepts canonical decimal text only: "7" comes back as "7" and
// becomes "8", while "07" comes back as "7" and aborts. The upper bound is one below the largest
// revision, so the raised value still fits. The abort fails the statement that fired the trigger,
// so no change goes through uncounted.
const char* const GENERATION_SQL =
    "SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM meta WHERE key='causal_wager_generation' AND typeof(value)='text' "
    "AND CAST(CAST(value AS INTEGER) AS TEXT)=value AND CAST(value AS INTEGER) BETWEEN 1 AND 9007199254740990) "
    "THEN RAISE(ABORT,'Causal wager generation unavailable or exhausted') END;"
    "UPDATE meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='causal_wager_generation';";

// Deleting the header is enough to invalidate a hand: the "causal_wager_removed" trigger then
// clears its rows, queues it and raises the generation.
std::string remove_sql(const std::string& ids) {
    return "DELETE FROM causal_wager_hands WHERE hand_row_id IN (" + ids + ");";
}

// Builds the full list of objects, tables first, then the index and the triggers that refer to
// them. The same list serves to install the schema and to verify it.
std::vector<sidecar::Object> build_objects() {
    std::vector<sidecar::Object> out = {{"table", "causal_wager_hands", HANDS_TABLE},
                                        {"table", "causal_wager_decisions", DECISIONS_TABLE},
                                        {"table", "causal_wager_transitions", TRANSITIONS_TABLE},
                                        {"table", "causal_wager_pending", PENDING_TABLE},
                                        {"index", "causal_wager_actor", ACTOR_INDEX}};
    // The name is used twice, once for the object entry and once inside its SQL, so building both
    // here keeps them equal.
    const auto trigger = [&](const std::string& name, const std::string& rest) {
        out.push_back({"trigger", name, "CREATE TRIGGER " + name + " " + rest});
    };
    // The hand row and its facts: the header goes and the hand is queued.
    struct Watched {
        const char* name;
        const char* table;
        const char* key;
        const char* update;  // the UPDATE event, with its column list
    };
    // For `hands` the update trigger is limited to the listed columns, and a write to another
    // column leaves the ledger in place. For the fact, summary and roster tables an update of any
    // column counts.
    const Watched watched[] = {
        {"source", "hands", "id",
         "UPDATE OF id,room,hand_id,canonical,digest,status,family,variant,ruleset_id,currency,unit_scale,timestamp,"
         "table_name,hero"},
        {"decision", "decision_facts", "hand_row_id", "UPDATE"},
        {"participant", "participant_facts", "hand_row_id", "UPDATE"},
        {"summary", "hand_summaries", "hand_row_id", "UPDATE"},
        {"roster", "hand_rosters", "hand_row_id", "UPDATE"},
    };
    for (const auto& w : watched) {
        const std::string key = w.key;
        // Each entry is the event, a bar, and the ids it touches: "INSERT|NEW.id" gives event
        // INSERT and id NEW.id. The update entry has nothing before the bar because its event text
        // comes from the watched table. It names both OLD and NEW, so moving a row from one hand
        // to another invalidates both.
        const std::pair<const char*, std::string> actions[] = {
            {"_insert", "INSERT|NEW." + key}, {"_update", "|OLD." + key + ",NEW." + key}, {"_delete", "DELETE|OLD." + key}};
        for (const auto& [suffix, spec] : actions) {
            const auto bar = spec.find('|');
            const std::string event = std::string(suffix) == "_update" ? w.update : spec.substr(0, bar);
            const std::string ids = spec.substr(bar + 1);
            // The header is removed before the hand is queued. For a hand without a header the
            // removal does nothing, and the explicit queueing is what gets it calculated.
            trigger(std::string("causal_wager_") + w.name + suffix, "AFTER " + event + " ON " + w.table + " BEGIN " +
                                                                   remove_sql(ids) + queue_sql(ids) + " END");
        }
    }
    // The rows under a final header.
    for (const auto& [name, table] : {std::pair{"child", "causal_wager_decisions"},
                                      std::pair{"transition", "causal_wager_transitions"}}) {
        // While the header says 'building' these triggers stay silent, which is what lets
        // `write_value` insert rows. Once the state is final, any insert, update or delete among
        // the rows removes the header and with it the whole ledger.
        for (const auto& a : sidecar::TRIGGER_ACTIONS) {
            trigger(std::string("causal_wager_") + name + a.suffix,
                    std::string("AFTER ") + a.action + " ON " + table +
                        " WHEN EXISTS(SELECT 1 FROM causal_wager_hands WHERE hand_row_id IN (" + a.ids +
                        ") AND state!='building') BEGIN " + remove_sql(a.ids) + " END");
        }
    }
    // The condition looks at the old state, so the one step from 'building' to the final state
    // passes. A later update of the header deletes it.
    trigger("causal_wager_header_update",
            "AFTER UPDATE ON causal_wager_hands WHEN OLD.state!='building' BEGIN DELETE FROM causal_wager_hands "
            "WHERE hand_row_id IN (OLD.hand_row_id,NEW.hand_row_id); END");
    // Forces a header to start as 'building', so a finished ledger cannot appear in a single
    // insert before its rows exist.
    trigger("causal_wager_header_insert",
            "BEFORE INSERT ON causal_wager_hands WHEN NEW.state!='building' BEGIN SELECT "
            "RAISE(ABORT,'Causal wager publication must be atomic'); END");
    // The explicit deletes clear the rows even on a connection with foreign keys switched off,
    // where the cascade does nothing. The header is already gone when they run, so the triggers on
    // the row tables find no final header and do not fire in turn.
    trigger("causal_wager_removed",
            "AFTER DELETE ON causal_wager_hands BEGIN DELETE FROM causal_wager_decisions WHERE "
            "hand_row_id=OLD.hand_row_id;DELETE FROM causal_wager_transitions WHERE hand_row_id=OLD.hand_row_id;" +
                queue_sql("OLD.hand_row_id") + GENERATION_SQL + " END");
    return out;
}

// A stored counter: canonical decimal text in [low, high].
std::optional<int64_t> counter(const std::optional<core::SqlValue>& value, int64_t low, int64_t high) {
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    // With at most 19 digits the value stays below 10^19, which fits an unsigned 64-bit number, so
    // the loop below cannot wrap. A counter stored as a number and not as text is refused too.
    if (text == nullptr || text->empty() || text->size() > 19) return std::nullopt;
    // "0" is allowed but "00" and "07" are not, so one number has exactly one stored form.
    if (text->size() > 1 && (*text)[0] == '0') return std::nullopt;
    uint64_t number = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    // Tested before the cast, because 19 digits can still exceed the signed maximum.
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const auto signed_number = static_cast<int64_t>(number);
    if (signed_number < low || signed_number > high) return std::nullopt;
    return signed_number;
}

// There are three outcomes: no trace of the namespace gives false, a complete and matching one
// gives true, and anything in between throws. A half-installed schema is thus never taken for an
// absent one and installed over.
bool ready_now(core::Connection& db) {
    static const auto expected = build_objects();
    const auto stored = sidecar::stored_with_prefix(db, "causal_wager_");
    std::optional<core::SqlValue> format, generation_value, cursor;
    // A database without a `meta` table is treated as having none of the three settings, so an
    // empty database reads as not installed.
    if (layout::table_exists(db, "meta")) {
        format = sidecar::meta_raw(db, FORMAT_KEY);
        generation_value = sidecar::meta_raw(db, GENERATION_KEY);
        cursor = sidecar::meta_raw(db, CURSOR_KEY);
    }
    if (stored.empty() && !format && !generation_value && !cursor) return false;
    // Equal counts, together with each stored object being found in the expected list, show that
    // none is missing and none is extra.
    if (stored.size() != expected.size() || !format || !generation_value || !cursor) {
        throw StorageDamaged(NAMESPACE_REFUSAL);
    }
    for (const auto& object : stored) {
        const auto* want = sidecar::find_object(expected, object.name);
        if (want == nullptr || !sidecar::matches(object, *want)) throw StorageDamaged(NAMESPACE_REFUSAL);
    }
    const auto* format_text = std::get_if<std::string>(&*format);
    if (format_text == nullptr || *format_text != "1") throw StorageDamaged(NAMESPACE_REFUSAL);
    // The counters are checked last, after the objects match, so a bad counter gets its own
    // message and is not reported as a partial namespace.
    if (!counter(generation_value, 1, MAX_REVISION)) throw StorageDamaged(GENERATION_REFUSAL);
    if (!counter(cursor, 0, MAX_CURSOR)) throw StorageDamaged(CURSOR_REFUSAL);
    return true;
}

bool ready(sidecar::Statements& sql) {
    return sidecar::cached_ready(sql, "causal_wager", [&] { return ready_now(sql.db()); });
}

// ---- Canonical texts ------------------------------------------------------------

const core::JsonTextOptions CANONICAL{};

void quote(std::string& out, std::string_view text) { core::append_json_string(out, text, CANONICAL); }

// The canonical text of an object cut around the named text members, so
// that the values only known later (hashes of the chain) are filled in by
// concatenation. `object` holds every hole with any value.
struct Pieces {
    // Cutting at n holes leaves n + 1 parts, and `fill` puts one value between each pair.
    std::vector<std::string> parts;
};

// The quotes stay with the parts: {"a":1,"previous_sha256":""} cut at `previous_sha256` gives
// {"a":1,"previous_sha256":" and "}. The JSON object iterates in key order, so the holes come in
// key order too, whatever the order of the `holes` list.
Pieces pieces(const json& object, std::initializer_list<std::string_view> holes) {
    Pieces out;
    std::string current = "{";
    bool first = true;
    for (const auto& [key, value] : object.items()) {
        if (!first) current += ',';
        first = false;
        quote(current, key);
        current += ':';
        if (std::find(holes.begin(), holes.end(), key) != holes.end()) {
            current += '"';
            out.parts.push_back(std::move(current));
            current = "\"";
        } else {
            core::append_canonical_json(current, value);
        }
    }
    current += '}';
    out.parts.push_back(std::move(current));
    return out;
}

// There must be one value for each hole, given in key order. Values are inserted without escaping,
// so they have to be plain text such as hex digests.
void fill(std::string& out, const Pieces& p, std::initializer_list<std::string_view> values) {
    auto value = values.begin();
    for (size_t i = 0; i < p.parts.size(); ++i) {
        out += p.parts[i];
        if (i + 1 < p.parts.size()) out += *value++;
    }
}

// An absent value becomes an explicit null, so the key is present in each hashed text and reads
// the same as a NULL column.
json optional(const std::optional<int64_t>& value) { return value ? json(*value) : json(nullptr); }
json optional(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The keys equal the names in `DECISION_COLUMNS` apart from `proof_sha256`, so an object rebuilt
// from the stored row by `row_json` has the same members. Renaming, adding or dropping a key
// changes the proof hashes.
json decision_json(const DecisionRow& r) {
    json d = json::object();
    d["player"] = r.player;
    d["event_index"] = r.event_index;
    d["round"] = r.round;
    // `bind_row` stores NULL for the same column, so text and table agree.
    d["source_order"] = nullptr;
    d["state"] = r.state;
    d["reason"] = optional(r.reason);
    d["actor_contribution"] = r.actor_contribution;
    d["actor_stack"] = r.actor_stack;
    d["effective_price"] = r.effective_price;
    d["facing_amount"] = r.facing_amount;
    d["required_payment"] = r.required_payment;
    d["price_floor"] = r.price_floor;
    d["wager_actor"] = optional(r.wager_actor);
    d["wager_event_index"] = optional(r.wager_event_index);
    d["wager_kind"] = optional(r.wager_kind);
    d["wager_original_low"] = optional(r.wager_original_low);
    d["wager_original_high"] = optional(r.wager_original_high);
    d["wager_retained_low"] = optional(r.wager_retained_low);
    d["wager_retained_high"] = optional(r.wager_retained_high);
    d["wager_actor_folded"] = optional(r.wager_actor_folded);
    d["wager_actor_funded"] = optional(r.wager_actor_funded);
    d["transition_end"] = r.transition_end;
    return d;
}

// The keys are those of `TRANSITION_COLUMNS` without the two hashes, which `seal` adds when it
// builds the chain.
json transition_json(const TransitionRow& t) {
    json out = json::object();
    out["event_index"] = t.event_index;
    out["player"] = t.player;
    out["round"] = t.round;
    out["kind"] = t.kind;
    out["amount"] = t.amount;
    out["contribution_before"] = t.contribution_before;
    out["contribution_after"] = t.contribution_after;
    out["dead_before"] = t.dead_before;
    out["dead_after"] = t.dead_after;
    out["price_before"] = t.price_before;
    out["price_after"] = t.price_after;
    out["live_return"] = t.live_return;
    out["dead_return"] = t.dead_return;
    out["new_increase_low"] = optional(t.new_increase_low);
    out["new_increase_high"] = optional(t.new_increase_high);
    return out;
}

// This is the text `seal` would build for a ledger without rows, so refused and empty ledgers are
// hashed in the same form.
const std::string EMPTY_ROWS_SHA256 = core::sha256_hex("{\"decisions\":[],\"transitions\":[]}");

// ---- Fact bag ---------------------------------------------------------------------

template <size_t N>
json column_list(const std::array<std::string_view, N>& columns) {
    json out = json::array();
    for (auto c : columns) out.push_back(std::string(c));
    return out;
}

// The bag's rows without their leading hand row id, as value arrays.
struct Bag {
    // Equality compares rows position by position, so both ways of building a bag must use the
    // same row order and the same column order.
    std::vector<json> decision, participant, summary;
    bool operator==(const Bag&) const = default;
};

// Sorts decisions by event and player and participants by player, which are the orders
// `stored_bag` asks of the database. Without this, equal facts in another order would count as a
// mismatch.
Bag bag_of(const facts::Projection& p) {
    Bag bag;
    std::vector<const facts::DecisionFact*> decisions;
    for (const auto& d : p.decisions) decisions.push_back(&d);
    std::stable_sort(decisions.begin(), decisions.end(), [](const auto* a, const auto* b) {
        return std::tie(a->event_index, a->player) < std::tie(b->event_index, b->player);
    });
    for (const auto* d : decisions) {
        // The place in the array is the only link to a column: value i stands for column i + 1 of
        // the schema's list, since the row id is left out. A new fact column has to be added at
        // the same place here.
        bag.decision.push_back(json::array({d->event_index, d->player, optional(d->phase), optional(d->betting_round),
                                            optional(d->draw_round), optional(d->source_order), d->kind, d->amount,
                                            d->pot_before, d->stack_before, d->facing_bet, d->prior_aggressor,
                                            optional(d->draw_count), optional(d->pat), d->position}));
    }
    std::vector<const facts::ParticipantFact*> participants;
    for (const auto& f : p.participants) participants.push_back(&f);
    std::stable_sort(participants.begin(), participants.end(),
                     [](const auto* a, const auto* b) { return a->player < b->player; });
    for (const auto* f : participants) {
        bag.participant.push_back(json::array(
            {f->player, f->room, f->family, f->variant, f->ruleset_id, f->currency, f->unit_scale, f->timestamp,
             f->table_name, f->seat, f->position, f->hero, f->net, f->invested, f->won, f->big_blind, f->betting,
             f->vpip_opportunity, f->vpip, f->pfr_opportunity, f->pfr, f->showdown_opportunity, f->showdown,
             f->pat_opportunity, f->pat, f->aggressive, f->calls, f->draws, f->drawn_cards, f->data}));
    }
    const auto& s = p.summary;
    bag.summary.push_back(
        json::array({s.player_count, s.event_count, s.big_blind, s.betting, s.total_pot, s.rake, optional(s.hero_net)}));
    return bag;
}

// Counts a text by its raw bytes without quotes or escapes and null as 0, as the SQL in `byte_sum`
// does. The number 120 counts 3, the text "ab" counts 2.
int64_t value_bytes(const json& value) {
    if (value.is_null()) return 0;
    if (value.is_string()) return static_cast<int64_t>(value.get_ref<const std::string&>().size());
    return static_cast<int64_t>(core::canonical_json(value).size());
}

// Rows and value bytes per table (decisions, participants, summary),
// without the row id's digits, which are added once the row id is known.
struct BagSize {
    int64_t rows[3] = {0, 0, 0};
    int64_t bytes[3] = {0, 0, 0};
};

BagSize bag_size(const Bag& bag) {
    BagSize out;
    const std::vector<json>* tables[3] = {&bag.decision, &bag.participant, &bag.summary};
    for (int k = 0; k < 3; ++k) {
        out.rows[k] = static_cast<int64_t>(tables[k]->size());
        for (const auto& row : *tables[k]) {
            for (const auto& value : row) out.bytes[k] += value_bytes(value);
        }
    }
    return out;
}

// Which bound a bag passes: nothing, or the value error's message.
std::optional<std::string> bag_bounds(const BagSize& size, int64_t row_id) {
    // The row id's digits are counted once per row: five rows under id 1234 add 20 bytes. Each
    // table is held to the byte limit separately, and a bag may have at most one summary row.
    const int64_t bounds[3] = {MAX_DECISION_ROWS, MAX_PARTICIPANT_ROWS, 1};
    const int64_t id_bytes = static_cast<int64_t>(std::to_string(row_id).size());
    for (int k = 0; k < 3; ++k) {
        if (size.rows[k] > bounds[k]) return "Fact bag exceeds causal wager bound";
        if (size.bytes[k] + size.rows[k] * id_bytes > MAX_BATCH_BYTES) {
            return "Fact bag exceeds causal wager byte bound";
        }
    }
    return std::nullopt;
}

// The bag's canonical text in pieces around the row ids: every row is
// "[" id "," tail.
struct BagText {
    // A row [3,"A"] is kept as 3,"A"] without its opening bracket. The id can then be put in front
    // once it is known, without rendering the row again.
    std::vector<std::string> tails[3];
    size_t separators = 0;  // commas and colons, for the spaced length
};

// The three column lists are rendered on first use and shared afterwards. Unlike the rows in a
// bag, they include the row id column.
const std::string& bag_columns(int kind) {
    static const std::string texts[3] = {core::canonical_json(column_list(schema::DECISION_COLUMNS)),
                                         core::canonical_json(column_list(schema::PARTICIPANT_COLUMNS)),
                                         core::canonical_json(column_list(schema::SUMMARY_COLUMNS))};
    return texts[kind];
}

// Besides the tails it counts the commas and colons of the structure, because the size limit
// applies to a text with a space after each of them. That length is the compact size plus this
// count, so the spaced text need not be built.
BagText bag_text(const Bag& bag) {
    BagText out;
    const std::vector<json>* tables[3] = {&bag.decision, &bag.participant, &bag.summary};
    const size_t widths[3] = {schema::DECISION_COLUMNS.size(), schema::PARTICIPANT_COLUMNS.size(),
                              schema::SUMMARY_COLUMNS.size()};
    // The object has seven members: columns and rows for each of the three tables, and the fact
    // version.
    out.separators = 7 + 6;  // the members' colons and commas
    for (int k = 0; k < 3; ++k) {
        out.separators += widths[k] - 1;  // the column list
        for (const auto& row : *tables[k]) {
            std::string tail = core::canonical_json(row);
            tail.erase(0, 1);
            out.tails[k].push_back(std::move(tail));
            // A list of w values has w - 1 commas, with the row id counted among the w. A table of
            // 16 columns and 3 rows adds 15 for the column list, 45 for the rows and 2 between the
            // rows.
            out.separators += widths[k] - 1;
        }
        if (!tables[k]->empty()) out.separators += tables[k]->size() - 1;
    }
    return out;
}

// Writes the members in sorted key order, as canonical JSON has them, so the result equals the
// canonical text of `bag_json` for the same bag and id.
std::string assemble(const BagText& text, int64_t row_id) {
    static const char* const names[3] = {"decision", "participant", "summary"};
    const std::string id = std::to_string(row_id);
    std::string out = "{";
    for (int k = 0; k < 3; ++k) {
        // The key sorts after the decision members and before the participant ones, hence its
        // place at k = 1. The number is written out here and in `fact_binding` while `bag_json`
        // takes it from `FACT_VERSION`; the texts agree only while all three hold the same number.
        if (k == 1) out += ",\"fact_version\":10";
        if (k > 0) out += ',';
        out += "\"" + std::string(names[k]) + "_columns\":" + bag_columns(k) + ",\"" + names[k] + "_rows\":[";
        for (size_t i = 0; i < text.tails[k].size(); ++i) {
            if (i > 0) out += ',';
            out += '[';
            out += id;
            out += ',';
            out += text.tails[k][i];
        }
        out += ']';
    }
    out += '}';
    return out;
}

// Builds the same content as `assemble`, but as a JSON value for callers who want the rows
// themselves.
json bag_json(const Bag& bag, int64_t row_id) {
    json out = json::object();
    out["fact_version"] = FACT_VERSION;
    const std::pair<const char*, const std::vector<json>*> tables[] = {
        {"decision", &bag.decision}, {"participant", &bag.participant}, {"summary", &bag.summary}};
    for (int k = 0; k < 3; ++k) {
        out[std::string(tables[k].first) + "_columns"] = json::parse(bag_columns(k));
        json rows = json::array();
        for (const auto& row : *tables[k].second) {
            json full = json::array({row_id});
            for (const auto& value : row) full.push_back(value);
            rows.push_back(std::move(full));
        }
        out[std::string(tables[k].first) + "_rows"] = std::move(rows);
    }
    return out;
}

json value_of(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    // A blob is no fact value: it never equals one.
    if (std::holds_alternative<core::Blob>(value)) return json::object({{"blob", true}});
    return nullptr;
}

template <size_t N>
std::string byte_sum(const std::array<std::string_view, N>& columns) {
    // The cast to BLOB makes `length` count bytes, where on text it would count characters.
    // COALESCE is needed because a single NULL column would otherwise turn the whole sum into
    // NULL.
    std::string out;
    for (auto c : columns) {
        if (!out.empty()) out += '+';
        out += "COALESCE(length(CAST(" + std::string(c) + " AS BLOB)),0)";
    }
    return out;
}

template <size_t N>
std::vector<json> stored_rows(sidecar::Statements& sql, const char* table, const std::array<std::string_view, N>& columns,
                              const char* order, int64_t row_id, int64_t bound) {
    {
        // Measures in SQL before a row is loaded, so an oversized bag costs little memory. The
        // inner LIMIT of bound + 1 is enough to notice an excess: with a bound of 4096 the count
        // stops at 4097. The sum covers all columns, so the row id's digits are included as in
        // `bag_bounds`.
        auto measure = sql.use("SELECT COUNT(*), COALESCE(SUM(b),0) FROM (SELECT " + byte_sum(columns) +
                               " AS b FROM " + table + " WHERE hand_row_id = ?1 LIMIT ?2)");
        measure->bind(1, row_id).bind(2, bound + 1);
        measure->step();
        if (measure->column_int64(0) > bound) throw core::ValueError("Fact bag exceeds causal wager bound");
        if (measure->column_int64(1) > MAX_BATCH_BYTES) throw core::ValueError("Fact bag exceeds causal wager byte bound");
    }
    std::string list;
    // Starts at 1 to leave out the row id, which a bag does not hold.
    for (size_t i = 1; i < N; ++i) {
        if (i > 1) list += ',';
        list.append(columns[i]);
    }
    auto select = sql.use("SELECT " + list + " FROM " + table + " WHERE hand_row_id = ?1 ORDER BY " + order);
    select->bind(1, row_id);
    std::vector<json> out;
    while (select->step()) {
        json row = json::array();
        for (int i = 0; i < static_cast<int>(N) - 1; ++i) row.push_back(value_of(select->column_value(i)));
        out.push_back(std::move(row));
    }
    return out;
}

// The sort orders given here must stay the same as those in `bag_of`. Throws a value error when a
// table goes over its bound.
Bag stored_bag(sidecar::Statements& sql, int64_t row_id) {
    Bag bag;
    bag.decision = stored_rows(sql, "decision_facts", schema::DECISION_COLUMNS, "event_index, player", row_id,
                               MAX_DECISION_ROWS);
    bag.participant = stored_rows(sql, "participant_facts", schema::PARTICIPANT_COLUMNS, "player", row_id,
                                  MAX_PARTICIPANT_ROWS);
    bag.summary = stored_rows(sql, "hand_summaries", schema::SUMMARY_COLUMNS, "hand_row_id", row_id, 1);
    return bag;
}

// ---- Roster -----------------------------------------------------------------------

struct Roster {
    std::vector<std::pair<std::string, int64_t>> seats;  // (player, seat) by seat, then player
    std::string sha256;
};

// Gives nothing if the hand has no player list or if a player lacks a text name, a seat or a
// stack, and the callers turn that into "fact_bag_mismatch". The seats serve the comparison with
// the stored roster, while the hash also covers room, starting stack and sitting out.
std::optional<Roster> roster_of(const json& hand) {
    const auto players = hand.find("players");
    if (players == hand.end() || !players->is_array()) return std::nullopt;
    struct Entry {
        int64_t seat;
        std::string player;
        int64_t stack;
        bool sitting_out;
    };
    std::vector<Entry> entries;
    for (const auto& p : *players) {
        const auto seat = sidecar::int_member(p, "seat");
        const auto stack = sidecar::int_member(p, "stack");
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !seat || !stack) return std::nullopt;
        entries.push_back({*seat, p["name"].get<std::string>(), *stack, sidecar::true_member(p, "sitting_out")});
    }
    // The same order as the query in `stored_roster`, since the two lists are compared element by
    // element. It also makes the hash independent of the order of players in the hand.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.seat, a.player) < std::tie(b.seat, b.player); });
    const json room = hand.contains("room") ? hand["room"] : json(nullptr);
    json accounts = json::array();
    Roster out;
    for (const auto& e : entries) {
        accounts.push_back(json{{"room", room},
                                {"player", e.player},
                                {"seat", e.seat},
                                {"starting_stack", e.stack},
                                {"sitting_out", e.sitting_out}});
        out.seats.emplace_back(e.player, e.seat);
    }
    out.sha256 = canonical_hash(json{{"accounts", std::move(accounts)}});
    return out;
}

// ---- Sealing ----------------------------------------------------------------------

}  // namespace

// Everything of a known value but the hashes that depend on the row id.
struct Sealable {
    // `decision_texts` and `decision_rows` run parallel to `decisions`, and `links` runs parallel
    // to `transitions`; `seal` uses one index for each group.
    std::string digest;
    std::string roster_sha256;
    int64_t event_count = 0;
    BagSize size;
    BagText text;
    std::vector<DecisionRow> decisions;
    std::vector<std::string> decision_texts;  // without proof_sha256
    std::vector<Pieces> decision_rows;        // a hole at proof_sha256
    std::vector<TransitionRow> transitions;
    std::vector<Pieces> links;  // a hole at previous_sha256
};

// Holds one of two results: either `refused` is set and `sealable` stays empty, or `sealable` is
// complete and waits for a row id.
struct Prepared {
    std::string digest;
    std::optional<Value> refused;
    Sealable sealable;
};

namespace {

// Does the rendering that does not depend on the row id, so it can happen before the hand has one.
// The rows are moved out of `result`, which must not be used afterwards.
Sealable sealable(std::string_view digest, std::string roster_sha256, int64_t event_count, const Bag& bag,
                  ledger::Ledger&& result) {
    Sealable s;
    s.digest = std::string(digest);
    s.roster_sha256 = std::move(roster_sha256);
    s.event_count = event_count;
    s.text = bag_text(bag);
    s.size = bag_size(bag);
    for (auto& t : result.transitions) {
        json object = transition_json(t);
        // The empty text only puts the key in its sorted place; `pieces` drops the value and
        // leaves a hole.
        object["previous_sha256"] = "";
        s.links.push_back(pieces(object, {"previous_sha256"}));
        s.transitions.push_back(std::move(t));
    }
    for (auto& d : result.rows) {
        json object = decision_json(d);
        // The text is taken before `proof_sha256` joins the object, because a proof hashes the
        // decision without the proof itself.
        s.decision_texts.push_back(core::canonical_json(object));
        object["proof_sha256"] = "";
        s.decision_rows.push_back(pieces(object, {"proof_sha256"}));
        s.decisions.push_back(std::move(d));
    }
    return s;
}

Header known_header(std::string_view digest) {
    Header h;
    h.source_digest = std::string(digest);
    h.source_schema_version = 1;
    h.source_family = "draw";
    h.state = "known";
    return h;
}

// Builds the hashes in a fixed order: the fact binding, a seed from it, the chain of transitions
// starting at the seed, one proof per decision, and last a hash over all rows. A change in the
// facts, the roster or the digest therefore changes each link and each proof.
Value seal(const Sealable& s, int64_t row_id) {
    if (bag_bounds(s.size, row_id)) return refusal(s.digest, "source_limit", nullptr);
    const std::string bag = assemble(s.text, row_id);
    // The first test counts the values of each table, and this one counts the whole text with its
    // column lists, keys and spacing, so a bag may pass the first and fail here.
    if (static_cast<int64_t>(bag.size() + s.text.separators) > MAX_BATCH_BYTES) {
        return refusal(s.digest, "source_limit", nullptr);
    }
    Value value;
    value.header = known_header(s.digest);
    value.header.source_event_count = s.event_count;
    const std::string fact_binding = core::sha256_hex(bag);
    value.header.fact_binding_sha256 = fact_binding;
    value.header.roster_sha256 = s.roster_sha256;
    // The text is put together by hand in sorted key order. The order has to be kept, as the hash
    // depends on it.
    std::string text = "{\"fact_binding_sha256\":";
    quote(text, fact_binding);
    text += ",\"format_version\":1,\"roster_sha256\":";
    quote(text, s.roster_sha256);
    text += ",\"source_digest\":";
    quote(text, s.digest);
    text += '}';
    const std::string seed = core::sha256_hex(text);

    // Maps the event index of a money event to its link, so that a decision can find the link it
    // rests on through `transition_end`.
    std::map<int64_t, std::string> link_of;
    std::string rows_text = "{\"decisions\":[";
    std::string transitions_text;
    std::string previous = seed;
    value.transitions.reserve(s.transitions.size());
    for (size_t i = 0; i < s.transitions.size(); ++i) {
        std::string chain;
        // The link's hash covers the transition together with the hash before it, so altering one
        // transition changes all links after it.
        fill(chain, s.links[i], {previous});
        Transition t{s.transitions[i], previous, core::sha256_hex(chain)};
        // Drops the closing brace so that the row's own hash can follow as another member. It
        // belongs at the end because "transition_sha256" sorts after the other keys. The hash was
        // taken above from the text with its brace.
        chain.pop_back();
        if (i > 0) transitions_text += ',';
        transitions_text += chain + ",\"transition_sha256\":\"" + t.transition_sha256 + "\"}";
        link_of[t.row.event_index] = t.transition_sha256;
        previous = t.transition_sha256;
        value.transitions.push_back(std::move(t));
    }
    // The parts around the link are the same for all decisions of the hand and are built once.
    // Together they form an object with its keys in sorted order, from "decision" to
    // "source_digest".
    std::string after_decision = ",\"fact_binding_sha256\":";
    quote(after_decision, fact_binding);
    after_decision += ",\"format_version\":1,\"prefix_sha256\":\"";
    std::string tail = "\",\"roster_sha256\":";
    quote(tail, s.roster_sha256);
    tail += ",\"source_digest\":";
    quote(tail, s.digest);
    tail += '}';
    value.rows.reserve(s.decisions.size());
    for (size_t i = 0; i < s.decisions.size(); ++i) {
        const auto& row = s.decisions[i];
        const auto found = link_of.find(row.transition_end);
        // A decision before any money event rests on the seed. With money events 0, 1 and 2 and a
        // choice at event 3, the proof uses the link of event 2, even if the choice is itself a
        // call that adds link 3.
        const std::string& link = row.transition_end == -1 || found == link_of.end() ? seed : found->second;
        const std::string proof =
            core::sha256_hex("{\"decision\":" + s.decision_texts[i] + after_decision + link + tail);
        if (i > 0) rows_text += ',';
        fill(rows_text, s.decision_rows[i], {proof});
        value.rows.push_back({row, proof});
    }
    rows_text += "],\"transitions\":[" + transitions_text + "]}";
    value.header.decision_count = static_cast<int64_t>(value.rows.size());
    // Covers the full text of both row lists, proofs and links included, so one hash in the header
    // stands for all rows of the hand.
    value.header.proof_rows_sha256 = core::sha256_hex(rows_text);
    return value;
}

// The source contract and its limits, then the replay's version and
// completeness: the refusal reason, or nothing.
std::optional<std::string_view> contract_refusal(const json& hand) {
    // Repeats the first checks of the ledger walk so that an unsupported or oversized hand is
    // refused before `derive_with` spends a replay on it.
    const auto version = hand.is_object() ? hand.find("schema_version") : hand.end();
    if (!hand.is_object() || version == hand.end() || !version->is_number_integer() ||
        sidecar::int_of(*version) != 1) {
        return "unsupported_source_contract";
    }
    const auto size = [&](const char* key) -> size_t {
        const auto found = hand.find(key);
        return found != hand.end() && found->is_array() ? found->size() : 0;
    };
    if (size("events") > static_cast<size_t>(ledger::MAX_EVENTS) ||
        size("players") > static_cast<size_t>(ledger::MAX_PLAYERS)) {
        return "source_limit";
    }
    return std::nullopt;
}

// Also compares the engine's and the facts' current versions with the ones this projection was
// written for. If either moves on, all hands are refused as unsupported until the constants here
// follow.
std::optional<std::string_view> replay_refusal(const json& validation) {
    if (engine::VALIDATION_VERSION != VALIDATION_VERSION || facts::FACT_VERSION != FACT_VERSION ||
        sidecar::int_member(validation, "reconstruction_version") != VALIDATION_VERSION) {
        return "unsupported_source_contract";
    }
    if (!sidecar::true_member(validation, "valid") || !sidecar::true_member(validation, "complete")) {
        return "source_invalid_or_incomplete";
    }
    return std::nullopt;
}

int64_t event_count(const json& hand) {
    const auto events = hand.find("events");
    return events != hand.end() && events->is_array() ? static_cast<int64_t>(events->size()) : 0;
}

json own_validation(const json& hand, const Check& check) {
    const auto checked = history_knowledge::validate_source_hand(hand, std::nullopt, check);
    return json(engine::to_json(checked.validation));
}

// The stored row of a complete hand agrees with the hand it was derived from.
bool row_matches(sidecar::Statements& sql, int64_t row_id, const json& hand, const facts::GameIdentity& identity) {
    auto select = sql.use(
        "SELECT room, hand_id, family, variant, ruleset_id, currency, unit_scale, status, timestamp, table_name, hero"
        " FROM hands WHERE id = ?1");
    select->bind(1, row_id);
    if (!select->step()) return false;
    // A key the hand does not have is compared as null, so it matches a NULL column only.
    const auto text = [&](const char* key) -> json {
        const auto found = hand.find(key);
        return found == hand.end() ? json(nullptr) : *found;
    };
    json hero = text("hero");
    // A hand without a timestamp makes `at` throw, which `derive_with` reports as
    // "source_digest_mismatch".
    const json expected = json::array({text("room"), text("hand_id"), identity.family, text("variant"),
                                       identity.ruleset_id, text("currency"), text("unit_scale"), "complete",
                                       facts::indexed_timestamp(hand.at("timestamp")), text("table_name"), hero});
    json stored = json::array();
    for (int i = 0; i < 11; ++i) stored.push_back(value_of(select->column_value(i)));
    return stored == expected;
}

std::vector<std::pair<std::string, int64_t>> stored_roster(sidecar::Statements& sql, int64_t row_id) {
    // The order must match the sort in `roster_of`, or equal rosters would compare as different.
    auto select = sql.use("SELECT player, seat FROM hand_rosters WHERE hand_row_id = ?1 ORDER BY seat, player");
    select->bind(1, row_id);
    std::vector<std::pair<std::string, int64_t>> out;
    while (select->step()) out.emplace_back(select->column_text(0), select->column_int64(1));
    return out;
}

// Goes from cheap checks to costly ones and returns at the first failure, so the order also
// decides which reason is stored. A refusal is a normal result here and gets written like a known
// ledger.
Value derive_with(sidecar::Statements& sql, int64_t row_id, std::string_view source, std::string_view digest,
                  const json* given_hand, const json* validation, const Check& check) {
    if (check) check();
    if (static_cast<int64_t>(source.size()) > MAX_HAND_BYTES) return refusal(digest, "source_limit");
    json parsed;
    // The caller may hand in the parsed hand to save a parse, but it is still bound to the digest
    // and the stored text below. If parsing fails the pointer stays null, and the refusal carries
    // no details of the source.
    const json* hand = given_hand;
    try {
        if (hand == nullptr) {
            parsed = canonical_identity::parse_canonical(source);
            hand = &parsed;
        }
        canonical_identity::bind_canonical(*hand, digest, source);
    } catch (const core::ValueError&) {
        return refusal(digest, "source_digest_mismatch", hand);
    }
    const auto refuse = [&](std::string_view reason) { return refusal(digest, reason, hand); };
    if (const auto reason = contract_refusal(*hand)) return refuse(*reason);
    // Declared outside the branch because `validation` may point to it until the end of the
    // function.
    json validated;
    if (validation == nullptr) {
        validated = own_validation(*hand, check);
        validation = &validated;
    }
    if (const auto reason = replay_refusal(*validation)) return refuse(*reason);

    facts::Projection projection;
    try {
        // The facts are worked out again from the hand, not taken from the tables, so the
        // comparison below can show that the stored ones are up to date.
        projection = facts::project_hand(*hand, row_id);
        if (!row_matches(sql, row_id, *hand, facts::game_identity(*hand))) return refuse("source_digest_mismatch");
    } catch (const core::ValueError&) {
        return refuse("source_digest_mismatch");
    } catch (const json::exception&) {
        return refuse("source_digest_mismatch");
    }
    Bag bag = bag_of(projection);
    try {
        // A difference in any value or row refuses the hand. An exception here means that the
        // stored rows went over a bound, hence the separate reason.
        if (stored_bag(sql, row_id) != bag) return refuse("fact_bag_mismatch");
    } catch (const core::ValueError&) {
        return refuse("source_limit");
    }
    const auto roster = roster_of(*hand);
    if (!roster || stored_roster(sql, row_id) != roster->seats) return refuse("fact_bag_mismatch");
    auto result = ledger::project(*hand, projection.decisions, *validation, check);
    // The reason is set whenever the state is not "known", because such ledgers come from
    // `ledger::unavailable`.
    if (result.state != "known") return refuse(*result.reason);
    if (check) {
        // Runs the callback once for each row to be sealed, since `seal` does not call it.
        for (size_t i = 0; i < result.rows.size() + result.transitions.size(); ++i) check();
    }
    return seal(sealable(digest, roster->sha256, event_count(*hand), std::move(bag),
                         std::move(result)),
                row_id);
}

// `at` is the number of parameters already used by earlier rows of the same insert. The 24
// parameters are the row id followed by `DECISION_COLUMNS` in order, so the two must be changed
// together.
void bind_row(core::Statement& insert, int at, int64_t row_id, const Decision& d) {
    const auto& r = d.row;
    insert.bind(at + 1, row_id)
        .bind(at + 2, r.player)
        .bind(at + 3, r.event_index)
        .bind(at + 4, r.round)
        .bind(at + 5, nullptr)
        .bind(at + 6, r.state)
        .bind(at + 7, r.reason)
        .bind(at + 8, r.actor_contribution)
        .bind(at + 9, r.actor_stack)
        .bind(at + 10, r.effective_price)
        .bind(at + 11, r.facing_amount)
        .bind(at + 12, r.required_payment)
        .bind(at + 13, r.price_floor)
        .bind(at + 14, r.wager_actor)
        .bind(at + 15, r.wager_event_index)
        .bind(at + 16, r.wager_kind)
        .bind(at + 17, r.wager_original_low)
        .bind(at + 18, r.wager_original_high)
        .bind(at + 19, r.wager_retained_low)
        .bind(at + 20, r.wager_retained_high)
        .bind(at + 21, r.wager_actor_folded)
        .bind(at + 22, r.wager_actor_funded)
        .bind(at + 23, r.transition_end)
        .bind(at + 24, d.proof_sha256);
}

// Binds the row id and then `TRANSITION_COLUMNS` in order, 18 parameters per row.
void bind_transition(core::Statement& insert, int at, int64_t row_id, const Transition& t) {
    const auto& r = t.row;
    insert.bind(at + 1, row_id)
        .bind(at + 2, r.event_index)
        .bind(at + 3, r.player)
        .bind(at + 4, r.round)
        .bind(at + 5, r.kind)
        .bind(at + 6, r.amount)
        .bind(at + 7, r.contribution_before)
        .bind(at + 8, r.contribution_after)
        .bind(at + 9, r.dead_before)
        .bind(at + 10, r.dead_after)
        .bind(at + 11, r.price_before)
        .bind(at + 12, r.price_after)
        .bind(at + 13, r.live_return)
        .bind(at + 14, r.dead_return)
        .bind(at + 15, r.new_increase_low)
        .bind(at + 16, r.new_increase_high)
        .bind(at + 17, t.previous_sha256)
        .bind(at + 18, t.transition_sha256);
}

}  // namespace

// This one list names the columns for the insert, for the select in `read_proof` and for the keys
// of the JSON packet. It has 23 names, which with the row id make the 24 parameters per row.
const char* const DECISION_COLUMNS =
    "player, event_index, round, source_order, state, reason, actor_contribution, actor_stack, effective_price,"
    " facing_amount, required_payment, price_floor, wager_actor, wager_event_index, wager_kind,"
    " wager_original_low, wager_original_high, wager_retained_low, wager_retained_high, wager_actor_folded,"
    " wager_actor_funded, transition_end, proof_sha256";
// Seventeen names, plus the row id in front when inserting. As with the decisions, the order ties
// together the insert, the select and the JSON keys.
const char* const TRANSITION_COLUMNS =
    "event_index, player, round, kind, amount, contribution_before, contribution_after, dead_before, dead_after,"
    " price_before, price_after, live_return, dead_return, new_increase_low, new_increase_high, previous_sha256,"
    " transition_sha256";

namespace {

// The removal trigger raises the generation only when an old header was deleted. A first
// publication deletes nothing, so the write has to raise it itself for readers to notice.
void raise_own_generation(sidecar::Statements& sql) {
    std::optional<core::SqlValue> stored;
    {
        auto select = sql.use("SELECT value FROM meta WHERE key = ?1");
        select->bind(1, GENERATION_KEY);
        if (select->step()) stored = select->column_value(0);
    }
    const auto current = counter(stored, 1, MAX_REVISION);
    if (!current) throw StorageDamaged(GENERATION_REFUSAL);
    // The largest value is still valid to read but cannot be raised, so publication stops here and
    // the counter does not start over.
    if (*current >= MAX_REVISION) throw std::runtime_error(EXHAUSTED);
    auto update = sql.use("UPDATE meta SET value = ?2 WHERE key = ?1");
    update->bind(1, GENERATION_KEY).bind(2, std::to_string(*current + 1)).run();
}

void acknowledge(sidecar::Statements& sql, int64_t row_id) {
    sql.use("DELETE FROM causal_wager_pending WHERE hand_row_id = ?1")->bind(1, row_id).run();
}

std::optional<int64_t> id_of(const json& value, int64_t low, int64_t high) {
    const auto number = sidecar::int_of(value);
    if (!number || *number < low || *number > high) return std::nullopt;
    return number;
}

// Capital letters are refused, since the digest is later compared with the stored text byte by
// byte.
bool lower_hex64(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

json column_json(const core::Statement& row, int index) { return value_of(row.column_value(index)); }

}  // namespace

// Pairs names and result columns by position: with "state, reason", column 0 is stored under
// "state" and column 1 under "reason". The list must name the columns in the order of the SELECT,
// and only leading spaces are trimmed from a name.
json row_json(const core::Statement& row, std::string_view columns) {
    json out = json::object();
    int index = 0;
    size_t start = 0;
    while (start < columns.size()) {
        size_t end = columns.find(',', start);
        if (end == std::string_view::npos) end = columns.size();
        std::string_view name = columns.substr(start, end - start);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        out[std::string(name)] = column_json(row, index++);
        start = end + 1;
    }
    return out;
}

std::string canonical_hash(const json& value) { return core::sha256_hex(core::canonical_json(value)); }

std::vector<sidecar::Object> expected_objects() { return build_objects(); }

bool schema_ready(core::Connection& db) { return ready_now(db); }

// From version 45 on the tables must be there, and before it they must not. A damaged or partial
// namespace already throws inside `schema_ready`, whatever the version.
void preflight_schema(core::Connection& db, int64_t version) {
    const bool ready_here = schema_ready(db);
    if (version >= 45 && !ready_here) throw std::runtime_error("Schema 45 causal wager storage unavailable; preserve the database");
    if (version < 45 && ready_here) {
        throw std::runtime_error("Unexpected causal wager namespace in older schema; preserve the database");
    }
}

void install_schema(core::Connection& db) {
    sidecar::require_transaction(db, "Causal wager install requires caller transaction");
    // A second install does nothing and keeps the counters as they are. A partial schema throws
    // here and is not completed.
    if (schema_ready(db)) return;
    // The generation starts at 1, the lowest value `counter` accepts for it, and the cursor at 0,
    // which is below any row id `read_proof` accepts.
    sidecar::create_objects(db, build_objects(), {{FORMAT_KEY, "1"}, {GENERATION_KEY, "1"}, {CURSOR_KEY, "0"}});
}

// Needs both the installed objects and one of the listed schema versions. For another version
// `read_proof` answers "unsupported_source_contract" and does not throw.
bool capability(core::Connection& db) {
    if (!schema_ready(db)) return false;
    const auto version = sidecar::meta_raw(db, "schema_version");
    const auto* text = version ? std::get_if<std::string>(&*version) : nullptr;
    return text != nullptr && (*text == "45" || *text == "46" || *text == "47");
}

std::string generation(core::Connection& db) {
    const auto value = sidecar::meta_raw(db, GENERATION_KEY);
    if (!counter(value, 1, MAX_REVISION)) throw StorageDamaged(GENERATION_REFUSAL);
    // Returns the stored text itself, which is already known to be canonical, so callers can
    // compare generations as plain strings.
    return std::get<std::string>(*value);
}

// `read_proof` uses the cursor to tell a hand that has not been reached yet from one whose ledger
// is missing.
int64_t scan_cursor(core::Connection& db) {
    const auto value = counter(sidecar::meta_raw(db, CURSOR_KEY), 0, MAX_CURSOR);
    if (!value) throw StorageDamaged(CURSOR_REFUSAL);
    return *value;
}

json fact_inputs(core::Connection& db, int64_t row_id) {
    sidecar::Statements sql(db);
    return fact_inputs(sql, row_id);
}

json fact_inputs(statement_cache::StatementCache& sql, int64_t row_id) {
    Bag bag = stored_bag(sql, row_id);
    if (const auto bound = bag_bounds(bag_size(bag), row_id)) throw core::ValueError(*bound);
    json out = bag_json(bag, row_id);
    // The limit is applied to the spaced form with sorted keys, the length that `bag_text` works
    // out by counting separators.
    if (static_cast<int64_t>(core::json_text(out, {.sort_keys = true, .spaced = true}).size()) > MAX_BATCH_BYTES) {
        throw core::ValueError("Fact bag exceeds causal wager byte bound");
    }
    return out;
}

namespace {

// The binding as `seal` writes it: the bag's canonical text around the row
// id, bounded by its spaced length.
std::string binding_of(const Bag& bag, int64_t row_id) {
    // Applies the same bounds as `seal`, but throws where `seal` returns a refusal.
    if (const auto bound = bag_bounds(bag_size(bag), row_id)) throw core::ValueError(*bound);
    const BagText text = bag_text(bag);
    const std::string canonical = assemble(text, row_id);
    if (static_cast<int64_t>(canonical.size() + text.separators) > MAX_BATCH_BYTES) {
        throw core::ValueError("Fact bag exceeds causal wager byte bound");
    }
    return core::sha256_hex(canonical);
}

// A fact value as `value_of` renders it, and its counted bytes.
int64_t append_fact(std::string& out, const core::SqlValue& value) {
    // Appends the canonical text but returns the counted bytes, which differ for texts: "ab" adds
    // four characters with its quotes and counts as 2. Numbers count as written, so -12 counts as
    // 3.
    if (const auto* number = std::get_if<int64_t>(&value)) {
        // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run
        // out of room.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
        out.append(digits, end);
        return end - digits;
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        quote(out, *text);
        return static_cast<int64_t>(text->size());
    }
    if (std::holds_alternative<std::nullptr_t>(value)) {
        out += "null";
        return 0;
    }
    // Fractions and blobs take the way through a JSON value, so they come out just as `value_of`
    // and the canonical writer render them.
    const std::size_t before = out.size();
    core::append_canonical_json(out, value_of(value));
    return static_cast<int64_t>(out.size() - before);
}

}  // namespace

std::string fact_binding(statement_cache::StatementCache& sql, int64_t row_id) {
    return binding_of(stored_bag(sql, row_id), row_id);
}

// `binding_of` over rows already read, in one pass without a JSON value: the
// same checks in the same order, the same text.
std::string fact_binding(const std::array<FactTable, 3>& tables, int64_t row_id) {
    static const char* const names[3] = {"decision", "participant", "summary"};
    const int64_t bounds[3] = {MAX_DECISION_ROWS, MAX_PARTICIPANT_ROWS, 1};
    // Row counts and the byte totals given by the caller are checked for all tables first, before
    // memory is reserved or text is built.
    for (int k = 0; k < 3; ++k) {
        if (static_cast<int64_t>(tables[k].rows.size()) > bounds[k]) {
            throw core::ValueError("Fact bag exceeds causal wager bound");
        }
        if (tables[k].bytes > MAX_BATCH_BYTES) throw core::ValueError("Fact bag exceeds causal wager byte bound");
    }
    char id[24];
    // The view points into `id`, which is filled while the view's length is being worked out.
    const std::string_view id_text(id, static_cast<std::size_t>(std::to_chars(id, id + sizeof id, row_id).ptr - id));
    std::string out;
    // The reserve is an estimate to avoid repeated growth; quotes, commas and column lists may
    // take more, and the string then grows by itself.
    out.reserve(static_cast<std::size_t>(tables[0].bytes + tables[1].bytes + tables[2].bytes) + 4096);
    out += '{';
    std::size_t separators = 7 + 6;  // the members' colons and commas
    bool over = false;
    for (int k = 0; k < 3; ++k) {
        const FactTable& table = tables[k];
        const std::size_t width = table.places.size();
        if (k == 1) out += ",\"fact_version\":10";
        if (k > 0) out += ',';
        out += '"';
        out += names[k];
        out += "_columns\":";
        out += bag_columns(k);
        out += ",\"";
        out += names[k];
        out += "_rows\":[";
        int64_t bytes = 0;
        for (std::size_t r = 0; r < table.rows.size(); ++r) {
            const std::vector<core::SqlValue>& row = *table.rows[r];
            if (r > 0) out += ',';
            out += '[';
            out += id_text;
            // Starts at 1 because the row id has already been written from `id_text`. `places`
            // maps a schema column to its position in the row that was read, so the rows may hold
            // their columns in another order.
            for (std::size_t c = 1; c < width; ++c) {
                out += ',';
                bytes += append_fact(out, row[static_cast<std::size_t>(table.places[c])]);
            }
            out += ']';
        }
        out += ']';
        const std::size_t count = table.rows.size();
        // The same count as in `bag_text`: one list of width - 1 commas for the columns, one for
        // each row, and the commas between the rows. The case of no rows is split off because
        // count - 1 would wrap around on an unsigned zero.
        separators += (width - 1) * (1 + count) + (count > 0 ? count - 1 : 0);
        // Counts the values actually written, not the caller's figure, and adds the row id's
        // digits once per row. The error waits until after the loop, where it is the same one as
        // for the whole text.
        if (bytes + static_cast<int64_t>(count * id_text.size()) > MAX_BATCH_BYTES) over = true;
    }
    out += '}';
    if (over || static_cast<int64_t>(out.size() + separators) > MAX_BATCH_BYTES) {
        throw core::ValueError("Fact bag exceeds causal wager byte bound");
    }
    return core::sha256_hex(out);
}

// Fills the header with what can still be said about the source. Without a hand, or with a schema
// version other than 1, the version, family and event count stay unset.
Value refusal(std::string_view digest, std::string_view reason, const json* hand) {
    // Called for its check alone; the ledger it returns is dropped.
    ledger::unavailable(reason);  // refuses a reason outside the list
    Value value;
    value.header.source_digest = std::string(digest);
    value.header.reason = std::string(reason);
    value.header.proof_rows_sha256 = EMPTY_ROWS_SHA256;
    if (hand != nullptr && hand->is_object()) {
        const auto version = hand->find("schema_version");
        if (version != hand->end() && version->is_number_integer() && sidecar::int_of(*version) == 1) {
            value.header.source_schema_version = 1;
            value.header.source_family = "draw";
            const auto events = hand->find("events");
            // The event count is recorded only up to the ledger's limit, so a hand refused for
            // having too many events is stored without one.
            if (events != hand->end() && events->is_array() &&
                static_cast<int64_t>(events->size()) <= ledger::MAX_EVENTS) {
                value.header.source_event_count = static_cast<int64_t>(events->size());
            }
        }
    }
    return value;
}

Value derive(core::Connection& db, int64_t row_id, std::string_view source, std::string_view digest,
             const json* hand, const json* validation, const Check& check) {
    sidecar::Statements sql(db);
    return derive_with(sql, row_id, source, digest, hand, validation, check);
}

void write_value(core::Connection& db, int64_t row_id, const Value& value, const Check& check) {
    sidecar::Statements sql(db);
    write_value(sql, row_id, value, check);
}

// Replaces the ledger of one hand as a unit. The order is forced by the triggers: the old header
// goes first, the new one enters as 'building', the rows follow, and only then is the state made
// final.
void write_value(sidecar::Statements& sql, int64_t row_id, const Value& value, const Check& check) {
    sidecar::require_transaction(sql.db(), "Causal wager publish requires caller transaction");
    if (!ready(sql)) throw core::ValueError("Causal wager schema required");
    // The savepoint confines a failure to this hand, so the caller's transaction and its earlier
    // work can go on.
    sql.use("SAVEPOINT publish_causal_wager")->run();
    try {
        if (check) check();
        // When an old header exists, this fires the removal trigger, which clears the old rows,
        // queues the hand and raises the generation.
        sql.use("DELETE FROM causal_wager_hands WHERE hand_row_id = ?1")->bind(1, row_id).run();
        const Header& h = value.header;
        {
            // Any state other than 'building' would be aborted by the insert trigger, and rows
            // added under a final header would delete it again.
            auto insert = sql.use(
                "INSERT INTO causal_wager_hands(hand_row_id, source_digest, format_version, source_schema_version,"
                " source_family, validation_version, fact_version, fact_binding_sha256, roster_sha256,"
                " source_event_count, decision_count, state, reason, proof_rows_sha256)"
                " VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'building', ?11, ?12)");
            insert->bind(1, row_id)
                .bind(2, h.source_digest)
                .bind(3, h.source_schema_version)
                .bind(4, h.source_family)
                .bind(5, VALIDATION_VERSION)
                .bind(6, FACT_VERSION)
                .bind(7, h.fact_binding_sha256)
                .bind(8, h.roster_sha256)
                .bind(9, h.source_event_count)
                .bind(10, h.decision_count)
                .bind(11, h.reason)
                .bind(12, h.proof_rows_sha256)
                .run();
        }
        // The insert texts are built once per process. The numbers 24 and 18 are parameters per
        // row and must match `bind_row` and `bind_transition`.
        static const std::vector<std::string> decision_inserts = facts::multi_row_inserts(
            std::string("INSERT INTO causal_wager_decisions(hand_row_id, ") + DECISION_COLUMNS + ")", 24,
            sidecar::INSERT_BATCH);
        static const std::vector<std::string> transition_inserts = facts::multi_row_inserts(
            std::string("INSERT INTO causal_wager_transitions(hand_row_id, ") + TRANSITION_COLUMNS + ")", 18,
            sidecar::INSERT_BATCH);
        sidecar::insert_batched(sql, decision_inserts, 24, value.rows,
                                [&](core::Statement& insert, int at, const Decision& row) {
                                    if (check) check();
                                    bind_row(insert, at, row_id, row);
                                });
        sidecar::insert_batched(sql, transition_inserts, 18, value.transitions,
                                [&](core::Statement& insert, int at, const Transition& transition) {
                                    if (check) check();
                                    bind_transition(insert, at, row_id, transition);
                                });
        if (check) check();
        // From here on the triggers on the rows and on the header are armed, so this has to come
        // after the last insert.
        sql.use("UPDATE causal_wager_hands SET state = ?2 WHERE hand_row_id = ?1")->bind(1, row_id).bind(2, h.state).run();
        // Runs inside the savepoint, so a rollback takes the raised generation back together with
        // the rows.
        raise_own_generation(sql);
        sql.use("RELEASE publish_causal_wager")->run();
    } catch (...) {
        // SQLite can end the whole transaction by itself on some errors. The savepoint is then
        // gone, and rolling back to it would fail and hide the first error.
        if (sql.db().in_transaction()) {
            sql.use("ROLLBACK TO publish_causal_wager")->run();
            // Rolling back to a savepoint leaves it open, so it has to be released as well.
            sql.use("RELEASE publish_causal_wager")->run();
        }
        throw;
    }
}

void publish_hand(core::Connection& db, int64_t row_id, const json& hand, const json* validation,
                  const Check& check) {
    sidecar::Statements sql(db);
    publish_hand(sql, row_id, hand, validation, check);
}

void publish_hand(sidecar::Statements& sql, int64_t row_id, const json& hand, const json* validation,
                  const Check& check) {
    // Without the schema this returns quietly, so callers need not ask first whether the ledger is
    // installed.
    if (!ready(sql)) return;
    std::string digest;
    std::optional<std::string> canonical;
    {
        // A canonical text above the limit comes back as NULL, so it is never loaded. The status
        // and digest are read in the same row, and the hand is then refused with "source_limit".
        auto select = sql.use(
            "SELECT digest, status, CASE WHEN length(CAST(canonical AS BLOB)) <= ?2 THEN canonical END"
            " FROM hands WHERE id = ?1");
        select->bind(1, row_id).bind(2, MAX_HAND_BYTES);
        // A hand that is missing or not complete is left alone: nothing is written and its queue
        // entry, if there is one, stays.
        if (!select->step() || select->column_text(1) != "complete") return;
        digest = select->column_text(0);
        canonical = select->column_optional_text(2);
    }
    const Value value = canonical ? derive_with(sql, row_id, *canonical, digest, &hand, validation, check)
                                  : refusal(digest, "source_limit");
    write_value(sql, row_id, value, check);
    // Must follow the write, because deleting an old header there queues the hand again.
    // Acknowledging first would leave that entry behind and the hand would be calculated once
    // more.
    acknowledge(sql, row_id);
}

// Does the work that needs neither the database nor a row id. The hand, projection, validation,
// digest and canonical text must belong to the same hand, since they are not compared with one
// another or with stored rows as in `derive_with`.
std::shared_ptr<const Prepared> prepare(const json& hand, const facts::Projection& projection,
                                        const json& validation, std::string_view digest, std::string_view canonical) {
    auto out = std::make_shared<Prepared>();
    out->digest = std::string(digest);
    if (static_cast<int64_t>(canonical.size()) > MAX_HAND_BYTES) {
        out->refused = refusal(digest, "source_limit");
        return out;
    }
    // The source contract is judged before the replay, in the same order as in `derive_with`, so
    // both ways report the same one of these reasons.
    auto reason = contract_refusal(hand);
    if (!reason) reason = replay_refusal(validation);
    if (reason) {
        out->refused = refusal(digest, *reason, &hand);
        return out;
    }
    const auto roster = roster_of(hand);
    if (!roster) {
        out->refused = refusal(digest, "fact_bag_mismatch", &hand);
        return out;
    }
    auto result = ledger::project(hand, projection.decisions, validation);
    if (result.state != "known") {
        out->refused = refusal(digest, *result.reason, &hand);
        return out;
    }
    out->sealable = sealable(digest, roster->sha256, event_count(hand),
                             bag_of(projection), std::move(result));
    return out;
}

void publish_prepared(sidecar::Statements& sql, int64_t row_id, const Prepared& prepared) {
    if (!ready(sql)) return;
    // Sealing waits until now because the fact binding contains the row id. It can still end in a
    // "source_limit" refusal, as the id's digits count towards the size.
    write_value(sql, row_id, prepared.refused ? *prepared.refused : seal(prepared.sealable, row_id));
    acknowledge(sql, row_id);
}

// Answers for one decision in three ways: a malformed request or a changed generation throws, a
// ledger still to be worked out gives "calculating", and the rest gives a state with a reason or a
// packet. The hand is checked first, then the header, then the decision.
Proof read_proof(core::Connection& db, const json& hand_row_id, const json& player, const json& event_index,
                 const json& source_digest, std::string_view expected_generation, const json& evidence) {
    const auto id = id_of(hand_row_id, 1, INT64_MAX);
    // The largest event index is one below the ledger's event limit, so 4095 is the last one
    // accepted.
    const auto event = id_of(event_index, 0, ledger::MAX_EVENTS - 1);
    if (!id || !event || !player.is_string() || player.get_ref<const std::string&>().empty() ||
        !lower_hex64(source_digest) || !evidence.is_boolean()) {
        throw core::ValueError(BAD_REQUEST);
    }
    const auto unavailable = [](std::string reason) { return Proof{"unavailable", std::move(reason), std::nullopt}; };
    if (!capability(db)) return unavailable("unsupported_source_contract");
    // A changed generation throws instead of answering, so one question cannot mix evidence from
    // before and after a publication.
    if (generation(db) != expected_generation) {
        throw core::ValueError("Causal wager generation changed; reopen the question");
    }
    const std::string& digest = source_digest.get_ref<const std::string&>();
    {
        auto select = db.prepare("SELECT digest, status, family FROM hands WHERE id = ?1");
        select.bind(1, *id);
        // A row that is missing and a row with another digest give the same answer, since in both
        // cases the source asked about is not there.
        if (!select.step() || select.column_text(0) != digest) return unavailable("source_digest_mismatch");
        if (select.column_text(1) != "complete") return unavailable("source_invalid_or_incomplete");
        if (select.column_text(2) != "draw") return unavailable("unsupported_source_contract");
    }
    json header;
    {
        // The join requires the header's digest to equal both the hand's current digest and the
        // requested one, so a header for an earlier source is not used.
        auto select = db.prepare(
            "SELECT c.state, c.reason, c.source_schema_version, c.source_family, c.validation_version,"
            " c.fact_version, c.fact_binding_sha256, c.roster_sha256 FROM causal_wager_hands c"
            " JOIN hands h ON h.id = c.hand_row_id WHERE c.hand_row_id = ?1 AND c.source_digest = h.digest"
            " AND h.status = 'complete' AND h.family = 'draw' AND c.source_digest = ?2 AND c.format_version = 1");
        select.bind(1, *id).bind(2, digest);
        if (!select.step()) {
            auto queued = db.prepare("SELECT 1 FROM causal_wager_pending WHERE hand_row_id = ?1");
            queued.bind(1, *id);
            // No header yet is normal for a hand that is queued or that lies beyond the scan
            // cursor. For a hand that is neither, the missing header is reported as a mismatch.
            if (queued.step() || *id > scan_cursor(db)) return Proof{"calculating", std::nullopt, std::nullopt};
            return unavailable("frame_mismatch");
        }
        header = row_json(select, "state, reason, source_schema_version, source_family, validation_version,"
                                  " fact_version, fact_binding_sha256, roster_sha256");
    }
    // A header that is refused, or that was written under other validation or fact versions, gives
    // no packet. Its stored reason is used if it has one.
    if (header["state"] != "known" || header["source_schema_version"] != 1 || header["source_family"] != "draw" ||
        header["validation_version"] != VALIDATION_VERSION || header["fact_version"] != FACT_VERSION) {
        return unavailable(header["reason"].is_string() ? header["reason"].get<std::string>()
                                                        : std::string("unsupported_source_contract"));
    }
    json decision;
    {
        // Each name gets the prefix of its table because the joined facts have columns of the same
        // name, such as `event_index` and `player`, which would be ambiguous.
        std::string columns;
        for (const auto name : core::split_list(DECISION_COLUMNS))
            columns += (columns.empty() ? "d." : ", d.") + std::string(core::trim(name));
        // The join also asks for a matching betting fact in the same round, so a decision row
        // without its fact is not returned.
        auto select = db.prepare("SELECT " + columns +
                                 " FROM causal_wager_decisions d JOIN decision_facts f ON f.hand_row_id = d.hand_row_id"
                                 " AND f.event_index = d.event_index AND f.player = d.player"
                                 " WHERE d.hand_row_id = ?1 AND d.player = ?2 AND d.event_index = ?3"
                                 " AND f.kind IN ('bet','raise','call','check','fold') AND f.phase = d.round");
        select.bind(1, *id).bind(2, player.get_ref<const std::string&>()).bind(3, *event);
        if (!select.step()) return unavailable("frame_mismatch");
        // The packet keys come from the plain list without the table prefix, so the object has the
        // same members that were hashed, plus the proof.
        decision = row_json(select, DECISION_COLUMNS);
    }
    const std::string state = decision["state"].get<std::string>();
    std::optional<std::string> reason;
    if (decision["reason"].is_string()) reason = decision["reason"].get<std::string>();
    // A single row can be unavailable under a known header, for instance when the origin of the
    // price is ambiguous. It is passed on with its reason and without a packet.
    if (state == "unavailable") return Proof{state, reason, std::nullopt};
    json packet = json::object();
    packet["schema_version"] = 1;
    packet["basis"] = "causal_retained_price_v1";
    packet["source_digest"] = digest;
    packet["fact_binding_sha256"] = header["fact_binding_sha256"];
    packet["roster_sha256"] = header["roster_sha256"];
    packet["decision"] = decision;
    if (evidence.get<bool>()) {
        // Returns the transitions up to the one the decision rests on, which is the part of the
        // chain its proof covers. For a decision before any money event the bound is -1 and the
        // list is empty.
        auto select = db.prepare(std::string("SELECT ") + TRANSITION_COLUMNS +
                                 " FROM causal_wager_transitions WHERE hand_row_id = ?1 AND event_index <= ?2"
                                 " ORDER BY event_index");
        select.bind(1, *id).bind(2, decision["transition_end"].get<int64_t>());
        json transitions = json::array();
        while (select.step()) transitions.push_back(row_json(select, TRANSITION_COLUMNS));
        packet["transitions"] = std::move(transitions);
    }
    // A decision without a voluntary wager also comes with a packet, and its reason says whether
    // there was nothing to call or only a forced price.
    return Proof{state, reason, std::move(packet)};
}

}  // namespace qm::causal_wager_projection

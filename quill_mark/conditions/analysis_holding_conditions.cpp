/*
 * Decides whether the holding recorded for a decision satisfies compiled predicates, and sorts
 * lineages by the outcome. The evidence is an envelope of six values, and counts as known only if
 * the stored context names the same event and source order. admit_context turns it into JSON for
 * witnesses, while FlatReading takes the same decision straight to a typed snapshot; the two must
 * stay in step. filter_lineages reads one row per lineage and distinct target, keeps the lineages
 * in the wanted state and counts them all in a receipt. register_tree and TreeReader give the
 * combined state for one envelope at a time.
 */
#include "quill_mark/conditions/analysis_holding_conditions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>

#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/flat_json.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_snapshot.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::analysis_holding_conditions {

namespace {

using closed_members::exact_members;
using closed_members::integer_in;
using core::AnalyticsError;

constexpr const char* TOO_MANY = "Choose at most twelve exact causal holding conditions per stage";
constexpr const char* NOT_EXACT = "Holding conditions require an exact target and expression";
constexpr const char* NO_TARGET = "Choose the subject or an exact action in the last selected faced episode";
constexpr const char* REPEATED = "Duplicate target holding expressions are not a new condition";
constexpr const char* OTHER_GAME = "Holding expressions require the exact selected pure-draw game";
constexpr const char* BAD_INSPECTION = "Choose one exact holding-condition partition";
constexpr const char* TWO_INSPECTIONS = "Inspect one exact condition partition at a time";
constexpr const char* LOST = "Holding conditions lost an original lineage";
constexpr const char* UNREGISTERED = "Line holding expressions must be registered before they are evaluated";
constexpr const char* BAD_SOURCE = "Holding conditions require a named row source";

using core::member;

bool holding_schema(const json& selection) {
    const json& schema = member(selection, "schema_version");
    return integer_in(schema, 4, 5);
}

// Uppercase digits are refused. The JSON admission and the column reading share this test;
// FlatReading::digest repeats it for nodes and has to follow any change.
bool lowercase_text_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool lowercase_digest(const json& value) {
    return value.is_string() && lowercase_text_digest(value.get_ref<const std::string&>());
}

// A value given as JSON text is read strictly; unreadable text is null.
json read_text(const json& value) {
    // A value that is not text passes through unchanged. Null for unreadable text needs no
    // separate error path, because the checks that follow refuse it like an absent value.
    if (!value.is_string()) return value;
    try {
        return core::parse_strict_json(value.get_ref<const std::string&>());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// source is null when the envelope itself was malformed and filled when only the stored context
// did not fit, so a witness can still name its decision.
json unavailable(json source) {
    return {{"source", std::move(source)}, {"snapshot", nullptr}, {"source_state", "unavailable"}};
}

// An admitted envelope's state with its snapshot read once, as a compiled
// program reads a snapshot given as JSON.
struct Reading {
    std::string source_state;
    holding_snapshot::Snapshot snapshot;
};

// The reading of admit_envelope(text) taken straight from the text, for the
// tree function: the envelope and its raw context are read as flat
// documents, and only the state and snapshot are kept.
class FlatReading {
public:
    // The nodes found here belong to envelope_ and record_ and last until the next parse; the
    // Reading returned holds none of them. One reader therefore serves one call at a time.
    Reading read(std::string_view text) {
        Reading out{"unavailable", {}};
        if (!envelope_.parse(text)) return out;
        const Node* root = envelope_.root();
        const Node* player = envelope_.find(root, "player");
        const Node* event = envelope_.find(root, "event_index");
        const Node* order = envelope_.find(root, "source_order");
        const Node* state = envelope_.find(root, "source_state");
        // Same conditions as in admit_context: a non-empty player, an event index of at least 0, a
        // source order that is absent or at least 0, and a digest. A change to one needs the same
        // change in the other.
        const bool valid = player != nullptr && player->kind == Kind::String && !player->text.empty() &&
                           counted(event) && (absent(order) || counted(order)) &&
                           digest(envelope_.find(root, "canonical_digest"));
        if (!valid) return out;
        const std::string_view source_state =
            state != nullptr && state->kind == Kind::String ? state->text : std::string_view("unavailable");
        if (source_state != "known") {
            out.source_state = source_state == "calculating" ? "calculating" : "unavailable";
            return out;
        }
        // A raw context given as text is read as its own document.
        const flat_json::Document* doc = &envelope_;
        // raw may be an object inside the envelope or a text holding one. The text goes into the
        // second document because event and order, used below, still point into the first.
        const Node* record = envelope_.find(root, "raw");
        if (record != nullptr && record->kind == Kind::String) {
            doc = &record_;
            record = record_.parse(record->text) ? record_.root() : nullptr;
        }
        return recorded(out, doc, record, event->integer,
                        absent(order) ? std::nullopt : std::optional<int64_t>(order->integer));
    }

    // The same reading of an envelope given as the filter statement's six
    // columns (player, event_index, source_order, canonical_digest,
    // source_state, raw), as admit_envelope(envelope_of(columns)) reads it.
    Reading read(const std::vector<core::SqlValue>& columns) {
        Reading out{"unavailable", {}};
        // A value no JSON envelope could carry leaves the whole envelope
        // unreadable.
        for (const auto& value : columns) {
            // Runs over all columns before any is interpreted: a blob in raw makes the answer
            // unavailable even when the state column says calculating, just as envelope_of gives
            // up on the whole envelope.
            const auto* text = std::get_if<std::string>(&value);
            const auto* real = std::get_if<double>(&value);
            if ((text != nullptr && !core::is_utf8(*text)) || (real != nullptr && !std::isfinite(*real)) ||
                std::holds_alternative<core::Blob>(value)) {
                return out;
            }
        }
        // get_if matches the stored type exactly, so an event index of 3.0 or a number as player
        // gives a null pointer and is refused, not converted. The vector must hold six values.
        const auto* player = std::get_if<std::string>(&columns[0]);
        const auto* event = std::get_if<int64_t>(&columns[1]);
        const auto* order = std::get_if<int64_t>(&columns[2]);
        const auto* digest_text = std::get_if<std::string>(&columns[3]);
        const bool valid = player != nullptr && !player->empty() && event != nullptr && *event >= 0 &&
                           (std::holds_alternative<std::nullptr_t>(columns[2]) || (order != nullptr && *order >= 0)) &&
                           digest_text != nullptr && lowercase_text_digest(*digest_text);
        if (!valid) return out;
        const auto* state = std::get_if<std::string>(&columns[4]);
        if (state == nullptr || *state != "known") {
            out.source_state = state != nullptr && *state == "calculating" ? "calculating" : "unavailable";
            return out;
        }
        const auto* raw = std::get_if<std::string>(&columns[5]);
        const Node* record = raw != nullptr && record_.parse(*raw) ? record_.root() : nullptr;
        return recorded(out, &record_, record, *event, order != nullptr ? std::optional<int64_t>(*order) : std::nullopt);
    }

private:
    using Kind = flat_json::Kind;
    using Node = flat_json::Node;

    // The known reading of a stored context recorded for this exact event
    // and source order; a snapshot recorded for another is never used.
    static Reading recorded(Reading out, const flat_json::Document* doc, const Node* record, int64_t event,
                            std::optional<int64_t> order) {
        // out comes in as unavailable and is returned so unless the stored context passes. Both
        // read overloads end here, so the matching rule has one home.
        if (record == nullptr || record->kind != Kind::Object) return out;
        const Node* recorded_event = doc->find(record, "source_event");
        const Node* recorded_order = doc->find(record, "source_order");
        // source_order must be present even when it is null: a missing member is a refusal, an
        // explicit null is a value to compare.
        if (recorded_event == nullptr || recorded_event->kind != Kind::Integer || recorded_event->wide ||
            recorded_event->integer != event || recorded_order == nullptr) {
            return out;
        }
        // A null order matches a recorded null only. With source order 4, a recorded 4 passes,
        // while a recorded null or 5 leaves the state unavailable.
        const bool same_order = !order ? recorded_order->kind == Kind::Null
                                       : recorded_order->kind == Kind::Integer && !recorded_order->wide &&
                                             recorded_order->integer == *order;
        if (!same_order) return out;
        // Set before the snapshot is checked: a matching context with bad cards is still known,
        // and its snapshot comes back without valid being set.
        out.source_state = "known";
        out.snapshot = snapshot(*doc, record);
        return out;
    }

    static bool absent(const Node* node) { return node == nullptr || node->kind == Kind::Null; }
    static bool counted(const Node* node) {
        return node != nullptr && node->kind == Kind::Integer && !node->wide && node->integer >= 0;
    }
    static bool digest(const Node* node) {
        return node != nullptr && node->kind == Kind::String && node->text.size() == 64 &&
               std::all_of(node->text.begin(), node->text.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
    // A count as the snapshot keeps it: at least 0, capped.
    static bool count(const Node* node, int64_t& out) {
        // A negative count fails, a wide one is taken as COUNT_CAP without reading integer, and
        // others are cut to the cap. Failure leaves out untouched.
        if (node == nullptr || node->kind != Kind::Integer || (!node->wide && node->integer < 0)) return false;
        out = node->wide ? holding_snapshot::Snapshot::COUNT_CAP
                         : std::min(node->integer, holding_snapshot::Snapshot::COUNT_CAP);
        return true;
    }
    // The three members are always present in an admitted snapshot, null
    // when the record lacks them, and each must have its type.
    static holding_snapshot::Snapshot snapshot(const flat_json::Document& doc, const Node* record) {
        holding_snapshot::Snapshot out;
        const Node* cards = doc.find(record, "cards");
        if (cards == nullptr || cards->kind != Kind::Array) return out;
        // Set early, but the later returns of an empty snapshot drop these flags and the cards
        // read so far, so a partly valid record yields a blank snapshot.
        out.has_cards = out.has_unknown = out.has_pending = true;
        uint64_t seen = 0;
        const Node* card = doc.first(cards);
        for (uint32_t i = 0; i < cards->count; ++i, card = doc.next(card)) {
            const auto parsed = card->kind == Kind::String ? engine::parse_card(card->text) : std::nullopt;
            // The size test stands before the write below, so more cards than the fixed array
            // holds void the snapshot instead of running past its end.
            if (!parsed || out.card_count >= static_cast<int>(out.cards.size())) return {};
            const uint64_t bit = uint64_t{1} << *parsed;
            // seen has one bit for each card number. A card listed twice finds its bit already
            // set, and the whole snapshot is dropped, since one card cannot be held twice.
            if (seen & bit) return {};
            seen |= bit;
            out.cards[static_cast<size_t>(out.card_count++)] = *parsed;
        }
        if (!count(doc.find(record, "unknown_count"), out.unknown_count) ||
            !count(doc.find(record, "pending_replacements"), out.pending_replacements)) {
            return {};
        }
        out.valid = true;
        return out;
    }

    flat_json::Document envelope_;
    flat_json::Document record_;
};

// The combined state of programs over their readings, from the typed
// evaluations alone: the witnesses' states without building them.
class States {
public:
    // Flags are only switched on, so the order in which programs are added has no effect on the
    // result.
    void add(const holding_predicates::CompiledPredicate& program, const Reading& reading) {
        const auto evaluation = program.evaluate(reading.snapshot, reading.source_state);
        // Pending evidence is unavailable, as in the witness.
        if (evaluation.knowledge == "unavailable" || evaluation.knowledge == "calculating") {
            unavailable_ = true;
        } else if (evaluation.truth == holding_predicates::Truth::Nonmatch) {
            nonmatch_ = true;
        } else if (evaluation.truth == holding_predicates::Truth::Indeterminate) {
            indeterminate_ = true;
        }
    }
    // One certain nonmatch settles a conjunction whatever else is missing: nonmatch with
    // unavailable gives nonmatch, unavailable with indeterminate gives unavailable. With nothing
    // added the answer is match. The free function combined uses the same ranking over witnesses.
    const char* combined() const {
        return nonmatch_ ? "nonmatch" : unavailable_ ? "unavailable" : indeterminate_ ? "indeterminate" : "match";
    }

private:
    bool nonmatch_ = false, unavailable_ = false, indeterminate_ = false;
};

// The combined state of every listed condition over one reading.
std::string listed_state(const std::vector<const holding_predicates::CompiledPredicate*>& listed, const Reading& reading) {
    States decided;
    for (const auto* program : listed) decided.add(*program, reading);
    return decided.combined();
}

}  // namespace

// Conditions come out ordered by canonical target and expression hash, so two requests listing the
// same conditions in different order produce the same list and the same hash later.
json normalize(const json& value, bool subject_only) {
    if (!value.is_array() || value.size() > MAX_CONDITIONS) throw AnalyticsError(TOO_MANY);
    std::map<std::string, json> sorted;
    for (const json& item : value) {
        if (!exact_members(item, {"target", "expression"})) throw AnalyticsError(NOT_EXACT);
        if (!event_depth_conditions::valid_target(item["target"], subject_only)) throw AnalyticsError(NO_TARGET);
        json expression;
        std::string hash;
        try {
            expression = holding_predicates::normalize(item["expression"]);
            hash = holding_predicates::expression_hash(expression);
        } catch (const core::ValueError& error) {
            throw AnalyticsError(error.what());
        }
        json condition = {{"target", item["target"]}, {"expression", std::move(expression)}};
        // The hash is taken from the normalised expression, so two spellings that normalise alike
        // collide here and are refused. One expression on two targets is allowed, because the
        // target is part of the key.
        if (!sorted.emplace(core::canonical_json(item["target"]) + "|" + hash, std::move(condition)).second) {
            throw AnalyticsError(REPEATED);
        }
    }
    json out = json::array();
    for (auto& [key, condition] : sorted) out.push_back(std::move(condition));
    return out;
}

// True when current keeps each saved condition and perhaps adds more: saved [A] with current [A,
// B] passes, saved [A, B] with current [A] does not. An empty saved list passes.
bool extends(const json& current, const json& saved) {
    std::set<std::string> kept;
    for (const json& item : current) kept.insert(core::canonical_json(item));
    return std::all_of(saved.begin(), saved.end(),
                       [&](const json& item) { return kept.count(core::canonical_json(item)) > 0; });
}

bool active(const json& selection) {
    if (!holding_schema(selection) || !member(selection, "stages").is_array()) return false;
    return std::any_of(selection["stages"].begin(), selection["stages"].end(), [](const json& stage) {
        const json& conditions = member(stage, "holding_conditions");
        return conditions.is_array() && !conditions.empty();
    });
}

void validate_game(const json& conditions, const json& filters) {
    const json game = {{"family", member(filters, "family")},
                       {"variant", member(filters, "variant")},
                       {"ruleset_id", member(filters, "ruleset_id")}};
    if (!conditions.is_array()) throw AnalyticsError(OTHER_GAME);
    for (const json& item : conditions) {
        if (member(member(item, "expression"), "game") != game) throw AnalyticsError(OTHER_GAME);
    }
}

// match cannot be inspected: it is the partition filter_lineages keeps when no inspection is
// given.
json normalize_inspection(const json& value, const json& selection) {
    if (!holding_schema(selection)) throw AnalyticsError(BAD_INSPECTION);
    return closed_members::stage_partition(value, member(selection, "stages"), "holding_conditions", BAD_INSPECTION,
                                           {"nonmatch", "indeterminate", "unavailable"});
}

// The snapshot is null unless the state is known. FlatReading reaches the same decision without
// building JSON, so a change to one alone would let a combined state and its witnesses disagree.
json admit_context(const json& raw, const json& player, const json& event_index, const json& source_order,
                   const json& canonical_digest, std::string_view source_state) {
    const bool valid = player.is_string() && !player.get_ref<const std::string&>().empty() &&
                       integer_in(event_index, 0, INT64_MAX) &&
                       (source_order.is_null() || integer_in(source_order, 0, INT64_MAX)) &&
                       lowercase_digest(canonical_digest);
    if (!valid) return unavailable(nullptr);
    json source = {{"player", player},
                   {"event_index", event_index},
                   {"source_order", source_order},
                   {"canonical_digest", canonical_digest}};
    if (source_state != "known") {
        return {{"source", std::move(source)},
                {"snapshot", nullptr},
                {"source_state", source_state == "calculating" ? "calculating" : "unavailable"}};
    }
    const json record = read_text(raw);
    // A snapshot recorded for another event or source order is never used.
    const json& event = member(record, "source_event");
    // The integer test stands beside the comparison because 3.0 equals 3 in nlohmann. source_order
    // must exist for the const [] read below, and a context that omits it is refused.
    if (!record.is_object() || !event.is_number_integer() || event != event_index || !record.contains("source_order")) {
        return unavailable(std::move(source));
    }
    const json& order = record["source_order"];
    const bool same_order = source_order.is_null() ? order.is_null() : order.is_number_integer() && order == source_order;
    if (!same_order) return unavailable(std::move(source));
    json snapshot = json::object();
    // Absent members are written as null, so the predicate sees three members whatever the record
    // held; other members of the record are left out.
    for (const char* key : {"cards", "unknown_count", "pending_replacements"}) snapshot[key] = member(record, key);
    return {{"source", std::move(source)}, {"snapshot", std::move(snapshot)}, {"source_state", "known"}};
}

// Must run before context, which reads the generation stored here. An inspection is validated even
// if no stage has active conditions.
void prepare_request(core::Connection& db, json& view) {
    const json& params = member(view, "params");
    const json& selection = member(view, "analysis_selection");
    const json& inspection = member(params, "holding_condition_inspection");
    if (!inspection.is_null()) {
        for (const char* other : {"size_range_inspection", "depth_condition_inspection"}) {
            if (!member(params, other).is_null()) throw AnalyticsError(TWO_INSPECTIONS);
        }
        view["holding_condition_inspection"] = normalize_inspection(inspection, selection);
    }
    if (!active(selection)) return;
    // The game is checked before anything is read.
    for (const json& stage : selection["stages"]) {
        const json& conditions = member(stage, "holding_conditions");
        if (conditions.is_array() && !conditions.empty()) validate_game(conditions, member(view, "filters"));
    }
    // The word missing is recorded as the generation when the projection is not ready, so the
    // receipt still says what the answer was based on.
    const std::string generation =
        stat_research_projection::schema_ready(db) ? stat_research_projection::generation(db) : "missing";
    view["_holding_active"] = true;
    view["_holding_generation"] = generation;
}

// Falls back to missing when prepare_request stored no generation. The hash covers the whole
// selection, so a change in one stage's conditions shows in the receipt.
json context(const json& view) {
    const json& generation = member(view, "_holding_generation");
    return {{"schema_version", 1},
            {"contract", holding_predicates::contract_pin()},
            {"projection_generation", generation.is_string() ? generation : json("missing")},
            {"selection_hash", hud_manifest::canonical_hash(member(view, "analysis_selection"))}};
}

json admit_envelope(const json& envelope) {
    const json read = read_text(envelope);
    const json& state = member(read, "source_state");
    // The state goes in as a view into read, which lives until the call returns. A state that is
    // not text counts as unavailable.
    return admit_context(member(read, "raw"), member(read, "player"), member(read, "event_index"),
                         member(read, "source_order"), member(read, "canonical_digest"),
                         state.is_string() ? state.get_ref<const std::string&>() : std::string_view("unavailable"));
}

namespace {

// The joins reading one row's decision, hand and research row, and the SQL
// of its source state and raw context.
struct ContextReads {
    // Written against a row source aliased q that has hand_row_id, player and event_index. They
    // are left joins, so a row without evidence is kept and gets a state instead of vanishing.
    std::string joins;
    std::string state;
    std::string raw;
};

ContextReads context_reads(std::string_view source, std::string_view name, bool ready) {
    // Table names cannot be bound as parameters and are pasted into the SQL, so anything but
    // lowercase letters, digits and underscores is refused, and so is an empty name.
    const auto identifier = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    };
    if (!identifier(source) || !identifier(name)) throw AnalyticsError(BAD_SOURCE);
    ContextReads out{
        // The digest from a narrow read index, not behind the wide row's texts.
        " LEFT JOIN hands h INDEXED BY hands_row_identity ON h.id=q.hand_row_id LEFT JOIN decision_facts d ON "
        "d.hand_row_id=q.hand_row_id AND d.player=q.player AND d.event_index=q.event_index",
        "'calculating'", "NULL"};
    // Before the projection is ready its tables are not mentioned at all, since preparing a
    // statement on a missing table fails. The state then stays the constant calculating.
    if (ready) {
        // Only a research row bound to this exact hand version and format
        // is read; any other is still being recalculated.
        out.joins += " LEFT JOIN stat_research_hands rh ON rh.hand_row_id=q.hand_row_id AND rh.source_digest=h.digest "
                     "AND rh.format_version=" + std::to_string(stat_research_projection::FORMAT_VERSION) +
                     " LEFT JOIN stat_research_decisions rd ON rh.state='known' AND rd.hand_row_id=rh.hand_row_id AND "
                     "rd.player=q.player AND rd.event_index=q.event_index";
        // No research row for this hand version means calculating. A research row with a decision
        // row means known. A research row alone, because its state is not known or it lacks this
        // decision, means unavailable.
        out.state = "CASE WHEN rh.hand_row_id IS NULL THEN 'calculating' WHEN rd.hand_row_id IS NOT NULL THEN 'known' "
                    "ELSE 'unavailable' END";
        out.raw = "rd.context";
    }
    return out;
}

// One envelope's members as the statement returns them, in the order
// player, event_index, source_order, canonical_digest, source_state, raw.
// Text that a JSON envelope could not carry (malformed UTF-8, a blob, a
// non-finite number) leaves the whole envelope unreadable, as its text
// would be.
json envelope_of(std::vector<core::SqlValue>& columns) {
    json out = json::object();
    // This order must match the select list in filter_lineages and the indexes in
    // FlatReading::read.
    constexpr std::array<const char*, 6> NAMES = {"player", "event_index", "source_order",
                                                  "canonical_digest", "source_state", "raw"};
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        auto& value = columns[i];
        json& slot = out[NAMES[i]];
        if (const auto* n = std::get_if<int64_t>(&value)) {
            slot = *n;
        } else if (const auto* x = std::get_if<double>(&value)) {
            if (!std::isfinite(*x)) return nullptr;
            slot = *x;
        } else if (auto* t = std::get_if<std::string>(&value)) {
            if (!core::is_utf8(*t)) return nullptr;
            // Text is moved out of columns, so the caller must not rely on them afterwards.
            slot = std::move(*t);
        } else if (std::holds_alternative<core::Blob>(value)) {
            return nullptr;
        }
    }
    return out;
}

}  // namespace

std::string tree_context_sql(std::string_view source, std::string_view name, bool ready) {
    const ContextReads reads = context_reads(source, name, ready);
    // The text starts with a comma because it is appended to a WITH list that already has an
    // entry. In SQLite LIMIT -1 sets no limit. The result is the source's columns plus
    // _holding_envelope.
    return "," + std::string(name) + " AS " + std::string(core::materialized_hint()) +
           "(SELECT q.*,json_object('player',d.player,'event_index',d.event_index,'source_order',d.source_order,"
           "'canonical_digest',h.digest,'source_state'," + reads.state + ",'raw'," + reads.raw +
           ") AS _holding_envelope FROM " + std::string(source) + " q" + reads.joins + " LIMIT -1)";
}

Programs compile_conditions(const json& conditions) {
    Programs out;
    for (const json& item : conditions) {
        const json& expression = item.at("expression");
        const std::string hash = hud_manifest::canonical_hash(expression);
        // One program per distinct expression: the same expression on two targets is compiled once
        // and found again by its hash.
        if (!out.count(hash)) out.emplace(hash, holding_predicates::compile_expression(expression));
    }
    return out;
}

json evaluate_conditions(const json& conditions, const json& envelope, const Programs* programs) {
    Programs compiled;
    const json& state = member(envelope, "source_state");
    const std::string source_state = state.is_string() ? state.get<std::string>() : "unavailable";
    const json& snapshot = member(envelope, "snapshot");
    json out = json::array();
    for (const json& item : conditions) {
        const json& expression = item.at("expression");
        const std::string hash = hud_manifest::canonical_hash(expression);
        const holding_predicates::CompiledPredicate* program = nullptr;
        if (programs != nullptr) {
            const auto found = programs->find(hash);
            if (found != programs->end()) program = &found->second;
        }
        if (program == nullptr) {
            program = &compiled.try_emplace(hash, holding_predicates::compile_expression(expression)).first->second;
        }
        const auto evaluation = program->evaluate(snapshot, source_state);
        // Pending evidence is unavailable here; the evaluation keeps why.
        const bool missing = evaluation.knowledge == "unavailable" || evaluation.knowledge == "calculating";
        const std::string witness_state =
            missing ? "unavailable" : std::string(holding_predicates::truth_text(evaluation.truth));
        // The snapshot is withheld when the evidence is missing, so a witness does not show cards
        // that took no part in the verdict.
        out.push_back({{"condition", item},
                       {"state", witness_state},
                       {"source", member(envelope, "source")},
                       {"snapshot", missing ? json(nullptr) : snapshot},
                       {"evaluation", json::parse(program->to_json(evaluation).dump())}});
    }
    return out;
}

json tree_witnesses(const json& conditions, const json& envelope, const Programs* programs) {
    return evaluate_conditions(normalize(read_text(conditions), true), admit_envelope(envelope), programs);
}

struct TreeReader::Parts {
    Programs programs;
    // Pointers into programs, one per condition in normalised order. programs must be complete
    // before these are taken and stay unchanged after.
    std::vector<const holding_predicates::CompiledPredicate*> listed;
    FlatReading flat;
};

TreeReader::TreeReader(const json& conditions) : parts_(std::make_unique<Parts>()) {
    const json items = normalize(read_text(conditions), true);
    parts_->programs = compile_conditions(items);
    for (const json& item : items) {
        parts_->listed.push_back(&parts_->programs.at(hud_manifest::canonical_hash(item["expression"])));
    }
}

// Defined here, where Parts is complete; unique_ptr cannot delete a type that is only declared.
TreeReader::~TreeReader() = default;

// A null envelope is evaluated as unavailable evidence; with an empty condition list the answer is
// still match.
std::string TreeReader::state(const std::string* envelope) {
    return listed_state(parts_->listed, envelope == nullptr ? Reading{"unavailable", {}} : parts_->flat.read(*envelope));
}

std::string TreeReader::state(const std::vector<core::SqlValue>& columns) {
    return listed_state(parts_->listed, parts_->flat.read(columns));
}

void register_tree(core::Connection& db, const json& conditions) {
    auto programs = std::make_shared<const Programs>(compile_conditions(normalize(read_text(conditions), true)));
    // The answer depends on the two texts alone, so a pair seen before needs no second evaluation.
    // Entries stay as long as the function does.
    auto cache = std::make_shared<std::map<std::pair<std::string, std::string>, std::string>>();
    // Each condition list text is read, normalised and checked once.
    using Listed = std::vector<const holding_predicates::CompiledPredicate*>;
    auto lists = std::make_shared<std::unordered_map<std::string, Listed>>();
    auto flat = std::make_shared<FlatReading>();
    db.create_function(TREE_FUNCTION, 2,
                       [programs, cache, lists, flat](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        const auto* list = std::get_if<std::string>(&args[0]);
        const auto* envelope = std::get_if<std::string>(&args[1]);
        if (list == nullptr || envelope == nullptr) throw AnalyticsError(NOT_EXACT);
        auto key = std::pair{*list, *envelope};
        if (const auto found = cache->find(key); found != cache->end()) return found->second;
        auto listed = lists->find(*list);
        if (listed == lists->end()) {
            Listed given;
            for (const json& item : normalize(read_text(*list), true)) {
                const auto program = programs->find(hud_manifest::canonical_hash(item["expression"]));
                // The list in the SQL may be a subset of the registered conditions but cannot
                // introduce an expression, as nothing is compiled inside the function.
                if (program == programs->end()) throw AnalyticsError(UNREGISTERED);
                given.push_back(&program->second);
            }
            listed = lists->emplace(*list, std::move(given)).first;
        }
        return cache->emplace(std::move(key), listed_state(listed->second, flat->read(*envelope))).first->second;
    });
}

std::string combined(const json& witnesses) {
    const auto any = [&](std::string_view state) {
        return std::any_of(witnesses.begin(), witnesses.end(),
                           [&](const json& witness) { return member(witness, "state") == state; });
    };
    // Checked in the same ranking as States::combined. If the two diverged, a lineage could be
    // filtered by one state and shown with another. No witnesses gives match.
    for (const char* state : {"nonmatch", "unavailable", "indeterminate"}) {
        if (any(state)) return state;
    }
    return "match";
}

json coverage(int64_t stage, const json& conditions, const std::vector<std::string>& states) {
    const auto count = [&](std::string_view state) { return std::count(states.begin(), states.end(), state); };
    // States match, nonmatch, match give 3 inputs, 2 matching and 1 nonmatching. States::combined
    // yields one of the four words counted here, so for its results the four counts add up to the
    // input.
    return {{"stage_index", stage},
            {"conditions_hash", hud_manifest::canonical_hash(conditions)},
            {"unit", "root_anchors"},
            {"input_root_anchors", states.size()},
            {"matching_root_anchors", count("match")},
            {"nonmatching_root_anchors", count("nonmatch")},
            {"indeterminate_root_anchors", count("indeterminate")},
            {"unavailable_root_anchors", count("unavailable")}};
}

Filtered filter_lineages(core::Connection& db, const std::function<void()>& check, const json& view,
                         const json& lineages, const json& conditions, int64_t stage, bool witnesses,
                         const json& inspection) {
    Filtered out;
    if (!conditions.is_array() || conditions.empty()) {
        out.lineages = lineages;
        return out;
    }
    const Programs programs = compile_conditions(conditions);
    std::vector<const holding_predicates::CompiledPredicate*> program_of;
    // Conditions on one target read one envelope: one row per lineage and
    // distinct target.
    std::vector<json> targets;
    std::vector<std::size_t> target_of;
    for (const json& item : conditions) {
        program_of.push_back(&programs.at(hud_manifest::canonical_hash(item.at("expression"))));
        // Conditions on targets A, B, A give targets [A, B] and target_of [0, 1, 0]. The index is
        // taken before push_back, which may invalidate found; for a new target it equals the old
        // size, the place it is about to fill.
        const auto found = std::find(targets.begin(), targets.end(), item.at("target"));
        target_of.push_back(static_cast<std::size_t>(found - targets.begin()));
        if (found == targets.end()) targets.push_back(item.at("target"));
    }
    std::string keys;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const auto t = analysis_size_ranges::target_event({{"target", targets[k]}}, "a");
        keys += std::string(k ? " UNION ALL " : "") +
                "SELECT a.hand_row_id,a._holding_input_index AS _holding_index," + std::to_string(k) +
                " AS _holding_target," + t.event + " AS event_index," + t.player + " AS player," + t.available +
                " AS _holding_target_available,a._holding_choice_known FROM holding_proved a";
    }
    const std::string materialized(core::materialized_hint());
    const bool ready = member(view, "ready") == true;
    // The fragments begin with a comma, as tree_context_sql's does; substr(1) drops the first one
    // because nothing precedes it in the WITH list.
    std::string sql =
        "WITH " +
        navigation_lineages::target_inputs_sql("holding_seed", "?1", "holding_inputs", "_holding_input_index").substr(1) +
        navigation_lineages::proved_sql(view, "holding_inputs", "holding_proved", "_holding_input_index",
                                        "_holding_choice_known", navigation_lineages::verdicts(db)) +
        ",holding_keys AS " + materialized + "(" + keys + " LIMIT -1)";
    // The envelope's members come as columns: no JSON text is written for
    // them and read back. An unlocated target or an unproven stream has no
    // decision to read.
    const ContextReads reads = context_reads("holding_keys", "holding_contexts", ready);
    // Columns 0 and 1 place the row, and 2 to 7 are the envelope values in envelope_of's order.
    // The CASE gives unavailable when the target is not located or the choice is not proven, even
    // if a research row exists.
    sql += " SELECT q._holding_index,q._holding_target,d.player,d.event_index,d.source_order,h.digest,CASE WHEN "
           "q._holding_target_available IS 1 AND q.event_index IS NOT NULL AND q._holding_choice_known IS 1 THEN " +
           reads.state + " ELSE 'unavailable' END," + reads.raw + " FROM holding_keys q" + reads.joins;

    auto statement = navigation_lineages::stage_statement(db, check, sql, navigation_lineages::target_fields(lineages),
                                                          navigation_lineages::walk_proofs(view));
    // Without an ORDER BY rows may arrive in any order, so results are stored by slot: lineage
    // times the number of targets plus target. With 2 targets, counting from 0, lineage 3 and
    // target 1 share slot 7.
    navigation_lineages::Places places(lineages.size(), targets.size(), LOST);
    // Each row is read straight from its columns, without a JSON tree of its
    // stored context; the admitted envelope is built only for survivors that
    // carry witnesses, so only then are the columns kept.
    FlatReading flat;
    std::vector<Reading> readings(places.size());
    // Empty when no witnesses are asked for, so admitted below may be called only when they are.
    std::vector<std::vector<core::SqlValue>> kept(witnesses ? places.size() : 0);
    std::vector<core::SqlValue> columns(6);
    while (statement.step()) {
        if (check) check();
        const std::size_t at = places.place(statement.column_value(0), statement.column_value(1));
        for (int c = 0; c < 6; ++c) columns[static_cast<std::size_t>(c)] = statement.column_value(c + 2);
        readings[at] = flat.read(columns);
        if (witnesses) kept[at] = columns;
    }
    places.complete();
    const auto admitted = [&](std::size_t lineage, std::size_t n) {
        // Copied because envelope_of moves the text out, and two conditions on one target read the
        // same kept row.
        std::vector<core::SqlValue> copy = kept[lineage * targets.size() + target_of[n]];
        return admit_envelope(envelope_of(copy));
    };
    const std::string wanted = inspection.is_object() ? inspection.value("state", std::string("match")) : "match";
    const auto reading = [&](std::size_t lineage, std::size_t n) -> const Reading& {
        return readings[lineage * targets.size() + target_of[n]];
    };
    std::vector<std::string> states;
    states.reserve(lineages.size());
    for (std::size_t i = 0; i < lineages.size(); ++i) {
        States decided;
        for (std::size_t n = 0; n < conditions.size(); ++n) decided.add(*program_of[n], reading(i, n));
        // Recorded for each lineage before the filter, so the coverage counts those that are
        // dropped too.
        states.push_back(decided.combined());
        if (states.back() != wanted) continue;
        if (!witnesses) {
            out.lineages.push_back(lineages[i]);
            continue;
        }
        json measurements = json::array();
        for (std::size_t n = 0; n < conditions.size(); ++n) {
            // Conditions are evaluated one at a time since each may read a different envelope; [0]
            // takes the single witness back out.
            measurements.push_back(evaluate_conditions(json::array({conditions[n]}), admitted(i, n), &programs)[0]);
        }
        out.lineages.push_back(
            navigation_lineages::with_witnesses(lineages[i], "holding_witnesses", stage, std::move(measurements)));
    }
    out.receipt = coverage(stage, conditions, states);
    return out;
}

}  // namespace qm::analysis_holding_conditions

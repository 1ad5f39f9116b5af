/*
 * Recognises definitions that rest on a core opening statistic, and supplies the SQL that finds
 * and verifies the decision behind them. base_id() settles whether a definition names such a
 * statistic, through its pinned anchor or its own built-in identity; metadata() and attach() build
 * on that answer and pass other definitions to the legacy opening anchors. index_sql() picks the
 * actor's first choice from the choice stream. joins() and state_sql() belong in one statement,
 * since the second reads the aliases opening_proof and opening_choice that the first introduces.
 */
#include "quill_mark/statistics/core_opening_anchors.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/sizing_storage.hpp"

namespace qm::core_opening_anchors {

namespace {

using nlohmann::json;

bool is_core(std::string_view ident) { return std::find(CORE.begin(), CORE.end(), ident) != CORE.end(); }

// The value must be stored as an integer, so 1.0, true and "1" do not pass as 1.
bool exactly(const json& value, int64_t number) {
    return value.is_number_integer() && value.get<int64_t>() == number;
}

// The aliases are accepted only as pairs: "h" with "ctx" is refused, although each is valid with
// its own partner.
bool context_pair(std::string_view hand, std::string_view event) {
    return (hand == "h" && event == "d") || (hand == "context_hand" && event == "ctx");
}

// The columns a choice-stream row and its decision fact must share.
constexpr const char* SHARED_COLUMNS[] = {"player",       "kind",       "phase",      "betting_round",
                                          "draw_round",   "source_order", "amount",   "pot_before",
                                          "stack_before", "facing_bet", "draw_count", "position"};

// The storage check of prior lines, which the anchor modules share: literal
// numeric sizing first (its own message), then the database format and the
// certified choice stream. It only reads.
void prior_line_storage_check(core::Connection& db) {
    sizing_storage::assert_numeric_storage(db);
    const auto schema = migrations::meta_value(db, "schema_version");
    const auto stream = migrations::meta_value(db, line_prefix_projection::FORMAT_KEY);
    // All three conditions must hold, and a failure of any gives the same message, so the caller
    // cannot tell which one failed.
    if (schema != std::to_string(migrations::SCHEMA_VERSION) || stream != "1" ||
        !line_prefix_projection::schema_ready(db)) {
        throw core::AnalyticsError(STORAGE_REFUSED);
    }
}

}  // namespace

// Core ids are tested before legacy ones, so an id in both would get the core contract. Anything
// else, including a version other than integer 1, gets 1.
int64_t contract_version(const json& ident, const json& version) {
    if (!ident.is_string() || !exactly(version, 1)) return 1;
    const std::string id = ident.get<std::string>();
    if (is_core(id)) return CONTRACT_VERSION;
    if (!legacy_opening_anchors::label(id).empty()) return legacy_opening_anchors::CONTRACT_VERSION;
    return 1;
}

namespace detail {

// The contract number and the membership test are parameters, so another family of anchors can use
// the same rules. The object checks come before value(), which throws on a non-object.
std::optional<std::string> base_id_of(const json& definition, int64_t contract, bool (*member)(std::string_view)) {
    if (!definition.is_object() || definition.value("source", json()) != "participant") return std::nullopt;
    const json context = definition.value("decision_context", json());
    const json anchor = context.is_object() ? context.value("anchor", json()) : json();
    // A pinned anchor decides alone; only an unpinned body falls back to its
    // own built-in identity.
    const bool pinned = anchor.is_object() && !anchor.empty();
    const json& source = pinned ? anchor : definition;
    const json id = source.value(pinned ? "base_id" : "id", json());
    // A pinned anchor must match both the contract and base version 1; an unpinned body must be a
    // built-in at version 1. An empty anchor object counts as unpinned.
    const bool current = pinned ? exactly(anchor.value("contract_version", json()), contract) &&
                                      exactly(anchor.value("base_version", json()), 1)
                                : definition.value("builtin", json()) == true &&
                                      exactly(definition.value("version", json()), 1);
    if (current && id.is_string() && member(id.get<std::string>())) return id.get<std::string>();
    return std::nullopt;
}

}  // namespace detail

std::optional<std::string> base_id(const json& definition) {
    return detail::base_id_of(definition, CONTRACT_VERSION, is_core);
}

json metadata(const json& definition) {
    const auto id = base_id(definition);
    if (!id) return legacy_opening_anchors::metadata(definition);
    return {{"schema_version", 1},
            {"kind", "first_opening_decision"},
            {"clock", id->starts_with("hybrid_") ? "betting_round" : "phase"},
            {"round", 0},
            {"hit_basis", "whole_opening_round"},
            {"label", LABEL}};
}

// An explicit definition takes precedence over the packet's own. When no context applies, the
// packet is returned unchanged, without a null entry.
json& attach(json& packet, const json* definition) {
    json context = definition != nullptr ? metadata(*definition)
                   : packet.is_object()  ? metadata(packet.value("definition", json()))
                                         : json();
    if (!context.is_null()) packet["opportunity_context"] = std::move(context);
    return packet;
}

void assert_storage(core::Connection& db) { prior_line_storage_check(db); }

// A scalar subquery giving the lowest event index among the actor's round-zero choices, or NULL
// when there is none. The prefix of the id selects the clock column.
std::string index_sql(std::string_view ident, std::string_view actor) {
    if (!is_core(ident) || (actor != "s" && actor != "e")) {
        throw core::ValueError("Choose an internal core opening anchor");
    }
    const std::string a(actor), clock = ident.starts_with("hybrid_") ? "betting_round" : "phase";
    return "(SELECT opening_first.event_index FROM line_prefix_events opening_first WHERE opening_first.hand_row_id=" +
           a + ".hand_row_id AND opening_first.player=" + a + ".player AND opening_first." + clock +
           "=0 AND opening_first.kind IN ('fold','check','call','bet','raise') ORDER BY opening_first.event_index "
           "LIMIT 1)";
}

// Left joins keep the decision's row when the proof or the choice is missing, so that state_sql()
// can report it. Moving the digest or format tests into a WHERE clause would drop those rows.
std::string joins(std::string_view hand, std::string_view event) {
    if (!context_pair(hand, event)) throw core::ValueError("Use exact opening-context aliases");
    const std::string h(hand), e(event);
    return " LEFT JOIN line_prefix_hands opening_proof ON opening_proof.hand_row_id=" + h +
           ".id AND opening_proof.source_digest=" + h +
           ".digest AND opening_proof.format_version=1 AND opening_proof.research_format=3"
           " LEFT JOIN line_prefix_events opening_choice ON opening_choice.hand_row_id=" + h +
           ".id AND opening_choice.event_index=" + e + ".event_index AND opening_choice.player=" + e + ".player";
}

std::string state_sql(std::string_view event) {
    if (event != "d" && event != "ctx") throw core::ValueError("Use an internal opening decision alias");
    const std::string e(event);
    std::string differs;
    for (const char* column : SHARED_COLUMNS) {
        // IS NOT treats two NULLs as equal and NULL against 5 as different. With <> the latter
        // would yield NULL, and the mismatch could pass as known.
        differs += std::string(" OR opening_choice.") + column + " IS NOT " + e + "." + column;
    }
    // The proof's digest and format are part of its join: a stale proof is
    // no proof, so pending.
    return "CASE WHEN opening_proof.hand_row_id IS NULL THEN 'pending' WHEN opening_proof.state<>'known' OR " + e +
           ".event_index IS NULL OR opening_choice.hand_row_id IS NULL" + differs +
           " THEN 'unavailable' ELSE 'known' END";
}

}  // namespace qm::core_opening_anchors

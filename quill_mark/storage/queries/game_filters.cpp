/*
 * Turns a caller's filter map into a SQL condition that picks hands by their recorded game
 * context. Parsing validates the map first, and compiling then builds a correlated EXISTS or NOT
 * EXISTS text with its bound values in placeholder order. The admission check parses the same map
 * to decide whether the context schema must be verified before a query refers to it.
 */
#include "quill_mark/storage/queries/game_filters.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/hands/metadata_text.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::game_filters {

namespace {

using core::ValueError;

// Returns a reference, so a missing key has to refer to an object that outlives the call; the
// static null serves that and makes missing and null look alike to the parser.
const nlohmann::json& entry(const nlohmann::json& values, const char* key) {
    static const nlohmann::json null_value;
    const auto found = values.find(key);
    return found == values.end() ? null_value : *found;
}

}  // namespace

GameFilter parse_game_filters(const nlohmann::json& values) {
    if (!values.is_null() && !values.is_object()) throw ValueError("Game filters must be a filter object");
    if (values.is_null()) return {};
    const auto& kind = entry(values, "game_kind");
    const auto& id = entry(values, "tournament_id");
    GameFilter filter;
    if (!kind.is_null()) {
        // A number or other non-string compares unequal to these texts and is refused here, so the
        // string conversion below cannot fail on type.
        if (!(kind == "" || kind == "cash" || kind == "tournament" || kind == "unknown")) {
            throw ValueError("game_kind must be cash, tournament, unknown or empty");
        }
        filter.game_kind = kind.get<std::string>();
    }
    if (!id.is_null()) {
        // The limit counts code points, not bytes. An empty id passes as no filter, while one made
        // only of blanks is refused.
        const auto length = id.is_string() ? metadata_text::code_points(id.get_ref<const std::string&>()) : std::nullopt;
        const std::string_view text = id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : "";
        // Malformed UTF-8 falls through to the surrogate refusal below.
        if (!id.is_string() || (length && *length > game_context::TOURNAMENT_ID_LIMIT) ||
            (!text.empty() && core::trim(text).empty())) {
            throw ValueError("tournament_id must be a nonblank string up to 160 characters or empty");
        }
        if (metadata_text::has_control_or_surrogate(text)) {
            throw ValueError("tournament_id cannot contain control or surrogate characters");
        }
        filter.tournament_id = id.get<std::string>();
    }
    // The room is only required here; it is not kept in the filter, so the compiled predicate does
    // not narrow by room.
    if (!filter.tournament_id.empty()) {
        if (filter.game_kind != "tournament") throw ValueError("tournament_id requires game_kind=tournament");
        const auto& room = entry(values, "room");
        const auto room_length =
            room.is_string() ? metadata_text::code_points(room.get_ref<const std::string&>()) : std::nullopt;
        if (!room_length || *room_length < 1 || *room_length > 160) {
            throw ValueError("tournament_id requires an explicit exact room");
        }
    }
    return filter;
}

// Testing the kind alone is enough for parsed filters, because parsing refuses a tournament id
// without the kind "tournament".
bool game_filter_active(const GameFilter& filters) { return !filters.game_kind.empty(); }

stakes_filters::SqlPredicate compile_game_filter(const GameFilter& filters, std::string_view hand_alias) {
    if (!game_filter_active(filters)) return {};
    if (!stakes_sql::valid_alias(hand_alias)) throw ValueError("Invalid internal hand alias");
    const std::string h(hand_alias);
    // If the outer hand alias were also "gc", the inner table would shadow it and the correlation
    // would compare the context row with itself.
    const std::string gc = stakes_sql::same_alias(hand_alias, "gc") ? "context_row" : "gc";
    // The read rule every reader applies: a current, unrefused row.
    const std::string base = "SELECT 1 FROM hand_game_context " + gc + " WHERE " + gc + ".hand_row_id=" + h +
                             ".id AND " + gc + ".context_version=? AND " + gc + ".canonical_digest=" + h +
                             ".digest AND " + gc + ".issue IS NULL";
    stakes_filters::SqlPredicate predicate;
    predicate.values.emplace_back(int64_t{game_context::CONTEXT_VERSION});
    // Unknown is defined by absence: a hand with no context row, an outdated version, a different
    // digest or a recorded issue matches, as does a kind other than cash or tournament.
    if (filters.game_kind == "unknown") {
        predicate.sql = "NOT EXISTS (" + base + " AND " + gc + ".game_kind IN ('cash','tournament'))";
        return predicate;
    }
    predicate.sql = "EXISTS (" + base + " AND " + gc + ".game_kind=?";
    predicate.values.emplace_back(filters.game_kind);
    if (!filters.tournament_id.empty()) {
        // The explicit collation makes the id match exactly, including case, whatever collation
        // the column has. Its value is appended third, after version and kind, to follow the
        // placeholders.
        predicate.sql += " AND " + gc + ".tournament_id=? COLLATE BINARY";
        predicate.values.emplace_back(filters.tournament_id);
    }
    predicate.sql += ")";
    return predicate;
}

stakes_filters::SqlPredicate compile_game_filter(const nlohmann::json& values, std::string_view hand_alias) {
    return compile_game_filter(parse_game_filters(values), hand_alias);
}

void assert_game_filter_storage(core::Connection& db, const nlohmann::json& filters,
                                const std::function<void()>& check) {
    if (check) check();
    stakes_filters::assert_stakes_filter_storage(db, stakes_filters::selector(filters), check);
    if (game_filter_active(parse_game_filters(filters))) game_context::assert_schema(db);
    if (check) check();
}

}  // namespace qm::game_filters

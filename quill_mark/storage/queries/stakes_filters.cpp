/*
 * Turns the stakes entry of a filter map into a checked selector, and the selector into an SQL
 * condition with bound values. parse_stakes_selector takes text or ready JSON and throws
 * ValueError on any other shape; compile_stakes_filter then writes an EXISTS test whose
 * placeholders follow the order of its value list. An absent selector travels as nullopt and ends
 * in an empty predicate and no storage check. Selector values are bound, never spliced into the
 * SQL, while aliases become part of the text and are checked first.
 */
#include "quill_mark/storage/queries/stakes_filters.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/metadata_text.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::stakes_filters {

namespace {

using core::ValueError;


// The type test has to come first, since get_ref throws on a JSON value that is not a string. The
// message spells the limit out, so it must change along with IDENTITY_TEXT_LIMIT.
std::string exact_text(const nlohmann::json& value, const char* what) {
    if (!value.is_string() ||
        !metadata_text::exact_text(value.get_ref<const std::string&>(), recorded_stakes::IDENTITY_TEXT_LIMIT)) {
        throw ValueError(std::string(what) + " must be exact nonempty text up to 160 characters without controls");
    }
    return value.get<std::string>();
}

// The byte limit is tested before the text is scanned or parsed, which bounds the work: 8192 bytes
// go on, 8193 are refused.
nlohmann::json read_selector_text(const std::string& text) {
    if (text.size() > SELECTOR_LIMIT_BYTES) throw ValueError("Recorded stakes selector is too large");
    const char* unbounded = "Recorded stakes selector must be bounded valid Unicode JSON";
    if (!metadata_text::code_points(text)) throw ValueError(unbounded);
    try {
        // These parser failures are reworded for the selector; an exception of another kind passes
        // through as it is.
        return core::parse_strict_json(text);
    } catch (const core::JsonDuplicateField&) {
        throw ValueError("Recorded stakes selector has duplicate fields");
    } catch (const core::JsonNonFinite&) {
        throw ValueError("Invalid recorded stakes number");
    } catch (const core::JsonTooDeep&) {
        throw ValueError(unbounded);
    }
}

}  // namespace

// Writes the same eleven keys that SELECTOR_KEYS lists. The parser demands exactly that set, so a
// new field has to be added in both places.
nlohmann::json StakesSelector::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["schema_version"] = recorded_stakes::STAKES_VERSION;
    out["room"] = room;
    out["betting"] = betting;
    out["currency"] = currency;
    out["unit_scale"] = unit_scale;
    out["small_blind"] = metadata_text::optional_json(small_blind);
    out["big_blind"] = metadata_text::optional_json(big_blind);
    out["small_bet"] = metadata_text::optional_json(small_bet);
    out["big_bet"] = metadata_text::optional_json(big_bet);
    out["ante_amount"] = metadata_text::optional_json(ante_amount);
    out["ante_mode"] = ante_mode;
    return out;
}

std::optional<StakesSelector> parse_stakes_selector(const nlohmann::json& input) {
    if (input.is_null() || (input.is_string() && input.get_ref<const std::string&>().empty())) return std::nullopt;
    // Text is decoded once only. A JSON text that itself holds a string stays a string here and
    // fails the key test below.
    const nlohmann::json value = input.is_string() ? read_selector_text(input.get<std::string>()) : input;
    // Catches the text null, which shows itself as null only after parsing.
    if (value.is_null()) return std::nullopt;
    // An equal size plus the presence of each listed key leaves no room for an extra one. It also
    // guards the lookups below: operator[] on a const JSON object requires the key to exist.
    bool exact_keys = value.is_object() && value.size() == SELECTOR_KEYS.size();
    for (std::string_view key : SELECTOR_KEYS) exact_keys = exact_keys && value.contains(key);
    if (!exact_keys) throw ValueError("Recorded stakes selector requires exactly its versioned identity and value fields");
    // The integer test matters because 1.0 compares equal to 1 in this JSON library; without it a
    // float version would pass.
    if (!(value["schema_version"].is_number_integer() && value["schema_version"] == 1)) {
        throw ValueError("Recorded stakes selector schema_version must be 1");
    }
    StakesSelector selector;
    selector.room = exact_text(value["room"], "Stakes room");
    selector.currency = exact_text(value["currency"], "Stakes currency");
    const auto& betting = value["betting"];
    // A value that is not a string equals none of these words, so the get below cannot meet a
    // wrong type.
    if (!(betting == "limit" || betting == "pot_limit" || betting == "no_limit")) {
        throw ValueError("Recorded stakes betting must be limit, pot_limit or no_limit");
    }
    selector.betting = betting.get<std::string>();
    const auto unit_scale = metadata_text::safe_integer(value["unit_scale"], 1);
    if (!unit_scale) throw ValueError("Recorded stakes unit_scale must be a positive safe integer");
    selector.unit_scale = *unit_scale;
    for (auto [name, target] : {std::pair{"small_blind", &selector.small_blind}, {"big_blind", &selector.big_blind},
                                {"small_bet", &selector.small_bet}, {"big_bet", &selector.big_bet},
                                {"ante_amount", &selector.ante_amount}}) {
        const auto& amount = value[name];
        // Null leaves the optional empty, while 0 is stored as a value, so the two stay distinct
        // down to the SQL.
        if (amount.is_null()) continue;
        *target = metadata_text::safe_integer(amount, 0);
        if (!*target) {
            throw ValueError(std::string("Recorded stakes ") + name + " must be null or a nonnegative safe integer");
        }
    }
    const auto& mode = value["ante_mode"];
    const auto& ante = selector.ante_amount;
    // An empty optional does not equal 0, so "none" needs an explicit 0 and "unknown" needs null.
    // For example, "button" with 25 passes, while "button" with 0, "none" with null and "unknown"
    // with 0 all fail. A mode that is not a string matches no branch.
    const bool consistent = (mode == "unknown" && !ante) || (mode == "none" && ante == 0) ||
                            ((mode == "per_player" || mode == "big_blind" || mode == "button") && ante && *ante > 0);
    if (!consistent) throw ValueError("Recorded stakes ante_mode and ante_amount are inconsistent");
    selector.ante_mode = mode.get<std::string>();
    return selector;
}

// Filters that are not an object count as having no stakes entry; an entry that is present but
// malformed still throws.
std::optional<StakesSelector> selector(const nlohmann::json& filters) {
    if (!filters.is_object()) return std::nullopt;
    const auto found = filters.find("stakes");
    return found == filters.end() ? std::nullopt : parse_stakes_selector(*found);
}

SqlPredicate compile_stakes_filter(const std::optional<StakesSelector>& selector, std::string_view hand_alias,
                                   std::optional<std::string_view> participant_alias) {
    if (!selector) return {};
    // SQL cannot bind an alias as a parameter, so only plain identifiers may be joined into the
    // text.
    if (!stakes_sql::valid_alias(hand_alias) || (participant_alias && !stakes_sql::valid_alias(*participant_alias))) {
        throw ValueError("Invalid internal stakes alias");
    }
    // Holds the caller's aliases and then each one chosen below. If an inner alias equalled the
    // caller's hand alias, it would hide the outer row and the id comparison would test a row
    // against itself.
    std::vector<std::string> taken{std::string(hand_alias)};
    if (participant_alias) taken.emplace_back(*participant_alias);
    const auto is_taken = [&](const std::string& alias) {
        for (const auto& other : taken) {
            if (stakes_sql::same_alias(alias, other)) return true;
        }
        return false;
    };
    // The stakes alias also names its native join (alias + "_native"), which
    // must not hide a caller's alias either.
    const auto choose = [&](std::string alias, bool with_native) {
        while (is_taken(alias) || (with_native && is_taken(alias + "_native"))) alias.insert(alias.begin(), '_');
        taken.push_back(alias);
        return alias;
    };
    // A clash is solved by adding leading underscores: a caller's "stakes_hand", in whatever case,
    // makes this "_stakes_hand". For the next alias, a caller's "stakes_meta_native" is enough to
    // force "_stakes_meta".
    const std::string inner_hand = choose("stakes_hand", false);
    const std::string meta = choose("stakes_meta", true);
    const std::string summary = choose("stakes_summary", false);
    const auto projection = recorded_stakes::projection_sql(inner_hand, meta);
    // Without a participant, the hand summary's betting wins, and the stakes record's is used when
    // the summary row is missing or its betting is NULL.
    const std::string betting =
        participant_alias ? std::string(*participant_alias) + ".betting"
                          : "COALESCE((SELECT " + summary + ".betting FROM hand_summaries " + summary + " WHERE " +
                                summary + ".hand_row_id=" + inner_hand + ".id)," + meta + ".betting)";
    // IS is used instead of = because NULL = NULL is not true in SQL, and a null selector value
    // has to match a stored NULL.
    std::string sql = "EXISTS (SELECT 1 FROM hands " + inner_hand + projection.join + " WHERE " + inner_hand +
                      ".id=" + std::string(hand_alias) + ".id AND " + inner_hand + ".room IS ? AND " + betting +
                      " IS ? AND " + inner_hand + ".currency IS ? AND " + inner_hand + ".unit_scale IS ?";
    for (const auto& value : projection.values) sql += " AND " + value + " IS ?";
    sql += ")";
    const auto value_of = [](const std::optional<int64_t>& amount) -> core::SqlValue {
        if (amount) return *amount;
        return nullptr;
    };
    // The order must mirror the placeholders: room, betting, currency and unit scale from the
    // fixed text, then the projection's expressions, which have to come as the four blinds and
    // bets, the ante amount and the ante mode.
    return SqlPredicate{std::move(sql),
                        {selector->room, selector->betting, selector->currency, selector->unit_scale,
                         value_of(selector->small_blind), value_of(selector->big_blind),
                         value_of(selector->small_bet), value_of(selector->big_bet),
                         value_of(selector->ante_amount), selector->ante_mode}};
}

// The optional check runs on both sides of the schema test, so an exception from it can stop the
// read at either point.
void assert_stakes_filter_storage(core::Connection& db, const std::optional<StakesSelector>& selector,
                                  const std::function<void()>& check) {
    if (!selector) return;
    if (check) check();
    recorded_stakes::assert_schema(db, true);
    if (check) check();
}

}  // namespace qm::stakes_filters

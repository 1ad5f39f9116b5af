// The line tendency question, catalog, cutoff, holding classification,
// definition and publication check. Every function here is pure except the
// publication check, which reads the three live generations.

#include "quill_mark/lines/line_tendencies.hpp"

#include <algorithm>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/hud/saved_items.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::line_tendencies {

using core::AnalyticsError;

void incomplete(std::string_view label) { throw AnalyticsError("Choose the complete " + std::string(label)); }
void invalid(std::string_view label) { throw AnalyticsError("Invalid " + std::string(label)); }

// Equal sizes plus every name present leave no room for an extra key, provided `names` has no
// repeats. An account population with a fourth key fails on size; one with three keys but a
// misspelt "room" fails on the lookup.
void complete(const json& value, std::initializer_list<std::string_view> names, std::string_view label) {
    const bool exact = value.is_object() && value.size() == names.size() &&
                       std::all_of(names.begin(), names.end(),
                                   [&](std::string_view name) { return value.contains(std::string(name)); });
    if (!exact) incomplete(label);
}

// The range test also proves the type, so the read after it cannot meet a text or a null.
int64_t whole(const json& value, int64_t low, int64_t high, std::string_view label) {
    if (!closed_members::integer_in(value, low, high)) invalid(label);
    return value.get<int64_t>();
}

// Only lowercase digits pass, so a hash written in capitals is refused even though it denotes the
// same number.
bool hex64(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int position_rank(std::string_view label) {
    const auto found = std::find(facts::POSITION_LABELS.begin(), facts::POSITION_LABELS.end(), label);
    return found == facts::POSITION_LABELS.end() ? -1 : static_cast<int>(found - facts::POSITION_LABELS.begin());
}

bool position_label(const json& value) {
    return value.is_string() && position_rank(value.get_ref<const std::string&>()) >= 0;
}

namespace {

// nlohmann's == treats 1.0 and 1 as equal, so the schema version goes through the integer check
// with both bounds set to the expected value.
bool integer_one(const json& value, int64_t expected) { return closed_members::integer_in(value, expected, expected); }

// The words a hands selection may filter on, one list per mode. Apart from "all", the bluff words
// are exactly the classifications classify_holding returns, so the two must change together.
constexpr std::array<std::string_view, 4> FOLD_CLASSES = {"all", "fold", "call", "raise"};
constexpr std::array<std::string_view, 4> BLUFF_CLASSES = {"all", "bluff_candidate", "value_candidate", "unknown"};

constexpr PopulationWords POPULATION_WORDS = {
    "Choose an exact historical player or alias", "Choose an exact room and player", "Choose an existing saved alias",
    "An alias cannot substitute a single account filter", "Choose an exact historical account or alias"};

}  // namespace

// The limit counts decoded code points, not bytes: 160 two-byte letters fill 320 bytes and still
// pass a limit of 160. Text that does not decode, or is empty, fails.
bool plain_text(const json& value, std::size_t high) {
    if (!value.is_string()) return false;
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded || decoded->empty() || decoded->size() > high) return false;
    return std::none_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 32; });
}

bool empty_text(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// The two kinds take different routes: an account is written over a copy of the raw filters and
// parsed again, while an alias leaves the existing parse untouched. `parsed` must come from the
// same `filters`, or the disagreement check compares the wrong values.
json population_filters(const json& population, const json& filters, const json& parsed,
                        const PopulationWords& words) {
    if (!population.is_object()) throw AnalyticsError(std::string(words.not_object));
    // A missing kind reads as null, matches neither branch and ends in the other_kind refusal.
    const json kind = population.value("kind", json());
    if (kind == "account") {
        complete(population, {"kind", "room", "player"}, "account population");
        if (!plain_text(population["room"], 160) || !plain_text(population["player"], 160)) {
            throw AnalyticsError(std::string(words.account));
        }
        json pinned = filters;
        for (const char* field : {"room", "player"}) {
            // A filter may repeat the account's room or player but not name another. The emptiness
            // test comes first because it also proves the key exists, which the const lookup after
            // it needs.
            if (!empty_text(parsed.value(field, json())) && parsed[field] != population[field]) {
                throw AnalyticsError("The account and filters disagree");
            }
            pinned[field] = population[field];
        }
        // Parsing again gives the pinned map the same form as every other parsed filter map, now
        // with room and player set.
        return query_filters::QueryFilters::parse(pinned).to_json();
    }
    if (kind == "alias") {
        complete(population, {"kind", "id", "revision"}, "saved alias population");
        if (!saved_items::is_item_id(population["id"])) throw AnalyticsError(std::string(words.alias_id));
        alias_scope::validate_revision(population["revision"]);
        // Only a player filter is refused with an alias; a room filter stays in the parse.
        if (!empty_text(parsed.value("player", json()))) throw AnalyticsError(std::string(words.alias_player));
        return parsed;
    }
    throw AnalyticsError(std::string(words.other_kind));
}

// The checks run in a fixed order, and the first to fail decides the error the caller sees.
// Nothing is returned but the filter map, so callers go on reading paging, mode and selection from
// the body itself.
json request(const json& body, bool hands) {
    // 1-2
    if (!body.is_object()) incomplete("historical line question");
    {
        // Every field must be present, even when its value is null. The lookups below use
        // operator[] on a const object, which is undefined for a missing key, so this check must
        // stay ahead of them.
        bool exact = body.size() == FIELDS.size();
        for (const auto name : FIELDS) exact = exact && body.contains(std::string(name));
        if (!exact) incomplete("historical line question");
    }
    if (!integer_one(body["schema_version"], 1)) throw AnalyticsError("Unsupported line-tendency schema");
    // 3-5
    const json& filters_value = body["filters"];
    // Unknown keys are refused here, before the parser sees the map.
    if (!filters_value.is_object() ||
        !std::all_of(filters_value.items().begin(), filters_value.items().end(),
                     [](const auto& item) { return query_filters::is_filter_key(item.key()); })) {
        throw AnalyticsError("Unknown line filters");
    }
    const json parsed = query_filters::QueryFilters::parse(filters_value).to_json();
    const std::string variant = parsed.value("variant", json()).is_string() ? parsed["variant"].get<std::string>() : "";
    // The ruleset must be the one derived from the variant: "badugi" goes only with
    // "legacy.badugi.v1". Currency and unit scale must both be set, so that one question never
    // mixes amounts of different units.
    if (parsed.value("family", json()) != "draw" || variants::VARIANTS.find(variant) == nullptr ||
        parsed.value("ruleset_id", json()) != "legacy." + variant + ".v1" || empty_text(parsed.value("currency", json())) ||
        parsed.value("unit_scale", json()).is_null()) {
        throw AnalyticsError("Choose one exact pure draw game, ruleset, currency and unit scale");
    }
    if (!empty_text(parsed.value("situation", json()))) {
        throw AnalyticsError("Line tendencies require ordinary historical profile filters");
    }
    // 6-8
    const json& mode = body["mode"];
    if (mode != "folds" && mode != "bluffs") throw AnalyticsError("Choose folds or final-round bluffs");
    const bool bluffs = mode == "bluffs";
    if (!body["opponent_position"].is_null() && !position_label(body["opponent_position"])) {
        throw AnalyticsError("Choose a canonical opponent position");
    }
    // In fold mode the cutoff field must still be present, but as null.
    if (!bluffs && !body["cutoff"].is_null()) throw AnalyticsError("Fold frequencies do not accept holding cutoffs");
    // Called for its refusals alone. The ordered result is dropped here, and classify_holding
    // normalises the cutoff again when it needs it.
    if (bluffs) cutoff(body["cutoff"], variant);
    // 9
    const json filters = population_filters(body["population"], filters_value, parsed, POPULATION_WORDS);
    // 10-14
    whole(body["min_samples"], 1, 100000000, "minimum sample count");
    whole(body["limit"], 1, 25, "line page limit");
    whole(body["offset"], 0, 100000000, "line page offset");
    if (!one_of(body["sort"], SORTS)) throw AnalyticsError("Choose a supported line ordering");
    const json& epoch = body["expected_database_epoch"];
    // The type test short-circuits the rest, because get_ref throws on a value that is not a text.
    // The epoch is exactly 32 lowercase hex digits.
    const bool epoch_text = epoch.is_string() && epoch.get_ref<const std::string&>().size() == 32 &&
                            std::all_of(epoch.get_ref<const std::string&>().begin(),
                                        epoch.get_ref<const std::string&>().end(),
                                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if ((body["expected_dataset"] != "user" && body["expected_dataset"] != "demo") || !epoch_text) {
        throw AnalyticsError("Choose the current player database");
    }
    // Null is accepted for the revision and the summary hash here; the hands route below requires
    // both.
    if (!body["expected_source_revision"].is_null() && !plain_text(body["expected_source_revision"], 2000)) {
        throw AnalyticsError("Choose the captured line source");
    }
    if (!body["expected_summary_hash"].is_null() && !hex64(body["expected_summary_hash"])) {
        throw AnalyticsError("Choose the captured line summary");
    }
    // 15
    const json& selection = body["selection"];
    if (hands) {
        // A history page selects from a summary already returned, so it must name the source and
        // summary it was opened from.
        if (body["expected_source_revision"].is_null() || body["expected_summary_hash"].is_null()) {
            throw AnalyticsError("Line histories require their exact source and summary");
        }
        complete(selection, {"line_id", "classification", "limit", "offset"}, "line source selection");
        // The allowed words follow the mode: "bluff_candidate" is refused in a fold question, and
        // "raise" in a bluff question.
        const bool classified = bluffs ? one_of(selection["classification"], BLUFF_CLASSES)
                                       : one_of(selection["classification"], FOLD_CLASSES);
        if (!hex64(selection["line_id"]) || !classified) {
            throw AnalyticsError("Choose a returned line and recorded classification");
        }
        whole(selection["limit"], 1, 25, "line source page limit");
        // These bounds page the source samples and are separate from the body's own limit and
        // offset, which page the lines.
        whole(selection["offset"], 0, 100000000, "line source page offset");
    } else if (!selection.is_null()) {
        throw AnalyticsError("Open line histories to select a source sample");
    }
    return filters;
}

// The body must have passed request(), since its fields are read without a presence check. A null
// source revision adds no key, rather than a key holding null.
json admitted(json filters, const json& body) {
    filters["expected_dataset"] = body["expected_dataset"];
    filters["expected_database_epoch"] = body["expected_database_epoch"];
    if (!body["expected_source_revision"].is_null()) filters["expected_source_revision"] = body["expected_source_revision"];
    return filters;
}

json admission(const json& body, bool hands) { return admitted(request(body, hands), body); }

// ---- Catalog, cutoff and holding classification ----

namespace {

// One half of a game's holding, the kind of threshold it takes, and the inclusive range in which
// that threshold's rank must lie.
struct Component {
    const char* half;
    const char* kind;
    int min_rank;
    int max_rank;
};

// Games with two halves return two entries, and their order here is the order in which catalog()
// lists them and cutoff() returns them. The same kind can carry different bounds: low_max_high
// runs from 7 to 14 for Deuce but from 5 to 13 for AceFive.
std::vector<Component> components(variants::Ranking ranking) {
    using variants::Ranking;
    constexpr Component HIGH = {"high", "high_min_pair", 2, 14};
    switch (ranking) {
        case Ranking::High: return {HIGH};
        case Ranking::Deuce: return {{"low", "low_max_high", 7, 14}};
        case Ranking::AceFive: return {{"low", "low_max_high", 5, 13}};
        case Ranking::Badugi: return {{"badugi", "badugi_max_high", 4, 13}};
        case Ranking::Badeucey: return {{"low", "low_max_high", 7, 14}, {"badugi", "badugi_max_high", 5, 14}};
        case Ranking::Badacey: return {{"low", "low_max_high", 5, 13}, {"badugi", "badugi_max_high", 4, 13}};
        case Ranking::Archie: return {HIGH, {"low", "low_max_high", 5, 13}};
    }
    // Any ranking a game uses needs a case above, since an empty list would leave cutoff() no
    // threshold to require and classify_holding nothing to match.
    return {};
}

// Returns a reference into the variant table, not a copy. catalog() and cutoff() can be called
// without request(), so the variant is checked here too.
const variants::VariantRecord& game(std::string_view variant) {
    const variants::VariantRecord* record = variants::VARIANTS.find(variant);
    if (record == nullptr) throw AnalyticsError("Choose a supported pure draw game");
    return *record;
}

}  // namespace

json catalog(std::string_view variant) {
    const auto& record = game(variant);
    json listed = json::array();
    for (const Component& c : components(record.ranking)) {
        listed.push_back({{"half", c.half}, {"kind", c.kind}, {"min_rank", c.min_rank}, {"max_rank", c.max_rank}});
    }
    // The final round equals the number of draws because round 0 comes before the first draw: a
    // game with three draws ends in round 3.
    return {{"variant", std::string(variant)},
            {"ruleset_id", "legacy." + std::string(variant) + ".v1"},
            {"final_round", record.draws},
            {"components", std::move(listed)}};
}

// Each threshold is placed in the slot of its catalog component, so the caller may list them in
// any order and equal cutoffs come out in the same form.
json cutoff(const json& value, std::string_view variant) {
    const auto& record = game(variant);
    const std::vector<Component> catalog_components = components(record.ranking);
    complete(value, {"value_if", "components"}, "component value cutoff");
    const json& listed = value["components"];
    if (value["value_if"] != "any_component" || !listed.is_array() || listed.size() != catalog_components.size()) {
        throw AnalyticsError("Choose one explicit cutoff for every game component");
    }
    // The slots point into `value`, which stays unchanged while they are in use; null marks a
    // component that has no threshold yet.
    std::vector<const json*> by_component(catalog_components.size(), nullptr);
    for (const json& threshold : listed) {
        complete(threshold, {"half", "kind", "rank"}, "component threshold");
        if (!threshold["half"].is_string() || !threshold["kind"].is_string()) {
            throw AnalyticsError("Choose a named component and cutoff kind");
        }
        // One past the last slot stands for a half the game does not have.
        std::size_t at = catalog_components.size();
        for (std::size_t i = 0; i < catalog_components.size(); ++i) {
            if (threshold["half"] == catalog_components[i].half) at = i;
        }
        // The bounds test must come first, because the two tests after it index by `at`. With two
        // "low" thresholds for Badeucey, the second finds slot 0 taken and is refused.
        if (at == catalog_components.size() || by_component[at] != nullptr ||
            threshold["kind"] != catalog_components[at].kind) {
            throw AnalyticsError("Choose one matching cutoff for each component");
        }
        // The bounds belong to the matched component: a rank of 6 is refused for Deuce's low but
        // accepted for AceFive's.
        whole(threshold["rank"], catalog_components[at].min_rank, catalog_components[at].max_rank,
              "component cutoff rank");
        by_component[at] = &threshold;
    }
    json ordered = json::array();
    // No pointer is null here: there are as many thresholds as slots, and none shared a slot.
    for (const json* threshold : by_component) ordered.push_back(*threshold);
    return {{"value_if", "any_component"}, {"components", std::move(ordered)}};
}

namespace {

// A short list, a value that is not a list or an entry that is not an integer gives nullopt, which
// matches() treats as no match rather than an error.
std::optional<int64_t> integer_at(const json& list, std::size_t index) {
    if (!list.is_array() || list.size() <= index || !list[index].is_number_integer()) return std::nullopt;
    return list[index].get<int64_t>();
}

// Tells whether one component of a holding reaches its threshold. The low and badugi kinds want a
// high card at or below the rank, while the remaining kind wants a pair at or above it.
bool matches(const json& component, const json& threshold) {
    if (component.value("qualifies", json()) != true) return false;
    const int64_t rank = threshold["rank"].get<int64_t>();
    const json& kind = threshold["kind"];
    // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the function.
    const json& ranks = component.value("ranks", json());
    if (kind == "low_max_high") {
        const auto high = integer_at(ranks, 0);
        // With a cutoff rank of 8, a low whose first rank is 7 or 8 matches and one with 9 does
        // not.
        return component.value("category", json()) == "low" && high && *high <= rank;
    }
    if (kind == "badugi_max_high") {
        const auto high = integer_at(ranks, 0);
        // All four cards must count; a three-card badugi never matches, however low its ranks.
        return component.value("card_count", json()) == 4 && high && *high <= rank;
    }
    const json& score = component.value("score", json());
    const auto category = integer_at(score, 0);
    if (!category) return false;
    // Score entries are stored negated, so the sign is turned back before comparing. A category
    // above 1 matches whatever the rank. For category 1 the second entry decides: a score starting
    // -1, -10 gives 10, which meets a cutoff of 9 but not one of 11. Category 0 never matches.
    const int64_t c = -*category;
    if (c > 1) return true;
    const auto principal = integer_at(score, 1);
    return c == 1 && principal && -*principal >= rank;
}

}  // namespace

json classify_holding(const json& context, std::string_view variant, const json& cutoff_value) {
    // Normalising first means a bad cutoff throws before the holding is classified.
    const json normal = cutoff(cutoff_value, variant);
    const std::string ruleset = "legacy." + std::string(variant) + ".v1";
    json detail = holding_composition::classify(context, "draw", std::string(variant), ruleset);
    // Moves `detail` out, so it may run only once; each use below returns at once.
    auto result = [&](const char* classification) {
        return json{{"classification", classification}, {"detail", std::move(detail)}};
    };
    if (detail.value("state", json()) != "known") return result("unknown");
    // A copy of the components, kept alive by the reference, so it does not depend on `detail`
    // staying in place.
    const json& found = detail.value("components", json::array());
    bool value = false;
    // The loop goes on after a match because a later component may be absent. If a Badeucey low
    // meets its cutoff but the badugi half is missing, the result is "unknown", not
    // "value_candidate".
    for (const json& threshold : normal["components"]) {
        const json* component = nullptr;
        for (const json& candidate : found) {
            if (candidate.value("half", json()) == threshold["half"]) component = &candidate;
        }
        if (component == nullptr) return result("unknown");
        value = value || matches(*component, threshold);
    }
    return result(value ? "value_candidate" : "bluff_candidate");
}

json unknown_holding(json detail, const char* basis, json reason) {
    return json{{"classification", "unknown"}, {"detail", std::move(detail)}, {"basis", basis}, {"reason", std::move(reason)}};
}

// Takes the result of classify_holding and adds to it. Cards that were revealed but could not be
// classified keep "unknown" as their basis and gain a reason; otherwise the reason is an explicit
// null. The observation is attached in both cases.
json revealed_holding(json classified, json observation) {
    const bool known = classified["classification"] != "unknown";
    classified["basis"] = known ? "later_reveal_unchanged" : "unknown";
    classified["reason"] = known ? json(nullptr) : json("reveal_cards_unavailable");
    classified["observation"] = std::move(observation);
    return classified;
}

// ---- Definition and publication ----

const json& contract() {
    // The hash covers this whole record, wording included, so any edit changes definition_hash()
    // and makes assert_publication refuse results that carry the old one. The classifier's own
    // contract hash is an entry, so a change there has the same effect.
    static const json record = {
        {"version", 1},
        {"family", "pure legacy draw"},
        {"variants",
         {"ace_single", "ace_triple", "archie", "archie_66", "archie_99", "badacey", "badeucey", "badugi",
          "badugi_single", "deuce_single", "deuce_triple", "five_card_draw"}},
        {"final_round", "exact catalog draws"},
        {"folds",
         "Recorded profile fold/call/raise facing positive certified final-round bet or raise. Full earlier "
         "table-choice prefix stops BEFORE measured choice; measured action never enters fold grouping."},
        {"bluffs",
         "Recorded profile final-round bet/raise; separate anchor kind, complete at-action or certified unchanged "
         "later reveal; all explicit component cutoffs required; qualifying ANY component is value, below ALL is "
         "candidate, missing never value."},
        {"classifier", holding_composition::semantic_contract_sha256()},
        {"line",
         "Every prior voluntary choice, canonical position/round/draw count/causal facing; cohort relative to exact "
         "measured actor. No event index, name or amount in semantic key. Forced/deal/show/payout omitted."},
        {"table",
         "Digest-bound actual betting structure, participant roster count plus exact current live opponent original "
         "positions and zero remaining stack status; aliases never merge co-present actors."},
        {"opponent_position",
         "Fold filter means exact original causal price actor position; bluff filter means sole live opponent and "
         "explicitly excludes multiway. Unknown requested position is unallocated before mismatch."},
        {"unknown",
         "Unknown prefix/price/draw clock/position is unallocated. Unknown holding remains in allocated bluff "
         "denominator. Fold mode reads no holding or reveal contexts."},
        {"counts",
         "Fold F+C+R=N. Bluff known=B+V, known+unknown=N; basis counts sum known. Fold ranking F/N; bluff ranking "
         "B/known with all-population missing-card interval separate."},
        {"pagination", "All lines/totals counted, explicit sample floor and full rank pagination; no silent topK."},
        {"explore",
         "Legacy raw-facing Explorer admission differs; path retained but Explore explicitly unavailable/nonexact."},
        {"claim",
         "Recorded historical frequencies and explicit holding-threshold candidates, not bluff intent, legal-action "
         "tree, optimal strategy, EV, MDF or live HUD permission."}};
    return record;
}

const std::string& definition_hash() {
    // Computed on first use and kept for the life of the process, which suits a record that is
    // itself built only once.
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

json live_generations(core::Connection& db, bool bluffs) {
    json out = {{"research", stat_research_projection::generation(db)},
                {"causal_wager", causal_wager_projection::generation(db)}};
    // The reveal generation is added for bluffs only, so new reveal evidence does not make a fold
    // result stale.
    if (bluffs) out["revealed"] = revealed_range_projection::generation(db);
    return out;
}

// Rebuilds the generations for the result's own mode and compares them as a whole, so a missing,
// extra or changed entry counts as a conflict. `result` must be an object, since value() throws on
// other types.
void assert_publication(core::Connection& db, const json& result) {
    static const char* CHANGED = "Line decision, wager or holding evidence changed; refresh the exact question";
    const json mode = result.value("mode", json());
    const json expected = live_generations(db, mode == "bluffs");
    const json definition = result.value("definition", json());
    // The object test guards the hash lookup after it, because value() would throw a type error on
    // a null definition instead of reporting the conflict.
    if (result.value("generations", json()) != expected || !definition.is_object() ||
        definition.value("hash", json()) != definition_hash()) {
        throw alias_scope::AliasScopeConflict(CHANGED);
    }
}

}  // namespace qm::line_tendencies

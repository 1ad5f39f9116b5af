/*
 * Turns counter reads into the seat fields, draw-round summary and statistic records of a HUD
 * answer. The ids built here are the keys under which the seat and draw-round code later finds its
 * records, so the same prefix has to be used for both steps or the lookups miss. A missing record
 * reads as a null value with zero counts, so a partial read still fills a seat's core fields.
 */
#include "quill_mark/hud/hud_answer.hpp"

#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::hud_answer {

using nlohmann::json;

namespace {

// The static null lets a missing record be returned by reference. Other references point into
// values and last only as long as it does.
const json& record_of(const json& values, const std::string& id) {
    static const json none;
    const auto found = values.find(id);
    return found == values.end() ? none : *found;
}

// Missing records, missing keys and non-integer counts all read as 0, so callers need no checks of
// their own.
int64_t count_of(const json& record, const char* key) {
    if (!record.is_object()) return 0;
    const auto found = record.find(key);
    return found != record.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

json value_of(const json& record) { return record.is_object() ? record.value("value", json()) : json(); }

}  // namespace

std::string id_prefix(std::string_view family) { return family == "draw_community" ? "hybrid_" : ""; }

// Three rounds and 0 to 5 cards give 1 + 4 + 3 + 3 * 6 = 26 ids, such as hybrid_draw_2_cards_0 for
// the prefix hybrid_. draw_rounds and fill_seat spell these names again, so a renamed id has to
// change there too.
std::vector<std::string> implicit_ids(std::string_view prefix) {
    const std::string p(prefix);
    std::vector<std::string> ids{p + "observed_hands"};
    for (const auto id : CORE_IDS) ids.push_back(p + std::string(id));
    for (int round = 1; round <= DRAW_ROUNDS; ++round) ids.push_back(p + "pat_draw_" + std::to_string(round));
    for (int round = 1; round <= DRAW_ROUNDS; ++round)
        for (int cards = 0; cards <= MAX_DRAWN; ++cards)
            ids.push_back(p + "draw_" + std::to_string(round) + "_cards_" + std::to_string(cards));
    return ids;
}

json draw_rounds(const json& values, std::string_view prefix) {
    const std::string p(prefix);
    json rounds = json::object();
    for (int round = 1; round <= DRAW_ROUNDS; ++round) {
        const std::string r = std::to_string(round);
        const json& pat = record_of(values, p + "pat_draw_" + r);
        const int64_t opportunities = count_of(pat, "opportunities");
        // Skipping the round also keeps the division for average_cards away from zero.
        if (opportunities <= 0) continue;
        json distribution = json::object();
        int64_t cards = 0;
        for (int drawn = 0; drawn <= MAX_DRAWN; ++drawn) {
            const int64_t hits = count_of(record_of(values, p + "draw_" + r + "_cards_" + std::to_string(drawn)), "hits");
            if (hits == 0) continue;
            distribution[std::to_string(drawn)] = hits;
            // With 4 opportunities and hits of 1, 2 and 1 for 0, 1 and 3 cards, cards is 0 + 2 + 3
            // = 5 and the average is 5 / 4 = 1.25.
            cards += drawn * hits;
        }
        rounds[r] = {{"opportunities", opportunities},
                     {"pat_hits", count_of(pat, "hits")},
                     {"cards", cards},
                     {"distribution", std::move(distribution)},
                     {"pat", value_of(pat)},
                     {"average_cards", statistic_predicates::round2(static_cast<double>(cards) /
                                                                    static_cast<double>(opportunities))}};
    }
    return rounds;
}

void fill_seat(json& seat, const json& values, std::string_view prefix) {
    const std::string p(prefix);
    json counts = json::object();
    for (const auto core : CORE_IDS) {
        const std::string name(core);
        const json& record = record_of(values, p + name);
        // Seat keys carry no prefix, so vpip has the same name for every family.
        seat[name] = value_of(record);
        seat[name + "_opportunity"] = count_of(record, "opportunities");
        counts[name] = {{"hits", count_of(record, "hits")}, {"opportunities", count_of(record, "opportunities")}};
    }
    seat["counts"] = std::move(counts);
    // The hand count is the opportunities of observed_hands, not its hits.
    seat["hands"] = count_of(record_of(values, p + "observed_hands"), "opportunities");
    seat["draw_rounds"] = draw_rounds(values, prefix);
}

json statistic_record(const json& reference, const json& value) {
    if (reference.value("kind", std::string()) == "expression") return value;
    const json definition = value.is_object() ? value.value("definition", json::object()) : json::object();
    // Identity comes from the pinned reference, numbers and description from the value read. at()
    // throws when id, version or definition_hash is missing, while name and source fall back to
    // null.
    json record = {{"id", reference.at("id")},
                   {"name", reference.value("name", json())},
                   {"version", reference.at("version")},
                   {"source", reference.value("source", json())},
                   {"definition_hash", reference.at("definition_hash")},
                   {"description", definition.is_object() ? definition.value("description", json()) : json()},
                   {"value", value_of(value)},
                   {"hits", count_of(value, "hits")},
                   {"opportunities", count_of(value, "opportunities")}};
    if (!value.is_object()) return record;
    for (const char* key : {"coverage", "opponent_group_receipt", "causal_wager_generation"})
        if (value.contains(key)) record[key] = value[key];
    // Keys the value lacks stay absent from the record instead of becoming null.
    if (value.value("unit", std::string()) == "ratio") {
        for (const char* key : {"unit", "numerator", "denominator", "numerator_label", "denominator_label",
                                "population_label", "denominator_unit"})
            if (value.contains(key)) record[key] = value[key];
    }
    return record;
}

}  // namespace qm::hud_answer

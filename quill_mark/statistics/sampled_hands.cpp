/*
 * Assembles the hands behind a sample of decisions into one page. Picks are grouped by hand, the
 * list rows are read in one call, and each row then receives its targets and nets before the
 * caller's decorate adds its own part. The preview step runs last, over the finished rows. A
 * missing row or conflicting targets end the whole page with an exception.
 */
#include "quill_mark/statistics/sampled_hands.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::sampled_hands {

using nlohmann::json;

namespace {

constexpr int64_t MAX_SAFE = 9007199254740991;

std::optional<int64_t> optional_integer(const json& target, const char* name) {
    const auto found = target.find(name);
    if (found == target.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int64_t>();
}

// The player, event index and kind are required: at() throws when one is missing, while the other
// fields fall back.
replay_targets::Target target_of(const json& t) {
    return {t.at("player").get<std::string>(), t.at("event_index").get<int64_t>(), t.at("kind").get<std::string>(),
            optional_integer(t, "round").value_or(0),  optional_integer(t, "amount").value_or(0),
            optional_integer(t, "draw_count"),           optional_integer(t, "source_order")};
}

}  // namespace

Page page(core::Connection& db, const std::function<void()>& check, const std::vector<Pick>& picks,
          const char* missing, const Decorate& decorate) {
    std::vector<int64_t> ids;
    std::map<int64_t, std::vector<const Pick*>> by_hand;
    for (const Pick& pick : picks) {
        // ids keeps the order of first appearance, which the map, sorted by id, would lose.
        if (!by_hand.contains(pick.hand)) ids.push_back(pick.hand);
        by_hand[pick.hand].push_back(&pick);
    }
    if (!ids.empty() && check) check();
    std::map<int64_t, json> rows = queries::rows_by_id(db, ids);
    auto net = db.prepare("SELECT net FROM participant_facts WHERE hand_row_id=?1 AND player=?2");
    Page out;
    json subjects = json::object();
    for (const int64_t id : ids) {
        const auto found = rows.find(id);
        if (found == rows.end()) throw core::AnalyticsError(missing);
        json hand = std::move(found->second);
        json decisions = json::array();
        std::vector<replay_targets::Target> targets;
        json members = json::array();
        std::vector<std::string> seen;
        std::optional<int64_t> total = 0;
        for (const Pick* pick : by_hand[id]) {
            decisions.push_back(pick->decision);
            targets.push_back(target_of(pick->target));
            // Decisions and targets are taken for every pick, but a player's net counts once: a
            // player picked three times in a hand adds it a single time.
            if (std::find(seen.begin(), seen.end(), pick->player) != seen.end()) continue;
            seen.push_back(pick->player);
            net.reset();
            net.bind(1, id).bind(2, pick->player);
            json value = nullptr;
            if (net.step()) value = queries::detail::column_json(net, 0);
            net.reset();
            members.push_back({{"room", hand["room"]}, {"player", pick->player}, {"net", value}});
            // The sum only while every net and every partial sum is exact.
            const bool exact = value.is_number_integer() && value.get<int64_t>() <= MAX_SAFE &&
                               value.get<int64_t>() >= -MAX_SAFE;
            // Once empty, the total stays empty: nets 500, null, -200 give null, not 300. Both
            // operands are within 2^53-1 in size, so the 64-bit addition cannot overflow.
            if (total && exact) {
                const int64_t sum = *total + value.get<int64_t>();
                total = sum <= MAX_SAFE && sum >= -MAX_SAFE ? std::optional<int64_t>(sum) : std::nullopt;
            } else {
                total.reset();
            }
        }
        // Each id came from a pick, so the target list is never empty here and complete stays
        // true.
        hand["replay_targets"] = replay_targets::packet(id, std::move(targets), true);
        hand["net"] = total ? json(*total) : json(nullptr);
        decorate(hand, std::move(decisions), *by_hand[id].front(), std::move(members));
        // Only a hand with a single sampled player names a subject for the preview.
        if (seen.size() == 1) subjects[std::to_string(id)] = seen[0];
        out.hands.push_back(std::move(hand));
    }
    out.ids = json(ids);
    hand_review::enrich_initial_page(db, out.hands, check, subjects);
    return out;
}

}  // namespace qm::sampled_hands

/*
 * Establishes from a hand's recorded events whether antes were paid, and how much, and checks this
 * against what the hand and its stakes declare. derive tests hand, stakes and roster, then walks
 * the events once to collect forced posts and antes. Without antes, no_ante has to prove their
 * absence from the blinds; otherwise there must be one equal ante per participant. Partial or
 * conflicting evidence gives an unknown record with the reason in its issue. decorate_detail runs
 * this on a detail record and attaches the result.
 */
#include "quill_mark/storage/import/ante_evidence.hpp"
#include "quill_mark/core/json.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::ante_evidence {

namespace {

using nlohmann::json;

// An exact integer (never a boolean) from `low` to the safe bound.
std::optional<int64_t> amount(const json& value, int64_t low = 0) {
    if (!value.is_number_integer() || value.is_boolean()) return std::nullopt;
    // Unsigned values are compared before the conversion to int64_t, in which 2^64-1 would turn
    // into -1.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(MAX_SAFE_INTEGER)) {
        return std::nullopt;
    }
    const int64_t number = value.get<int64_t>();
    if (number < low || number > MAX_SAFE_INTEGER) return std::nullopt;
    return number;
}

using core::member;

std::string declared_mode(const json& map) {
    const json& mode = member(map, "ante_mode");
    // A null mode counts as "unknown". One that is not a string becomes a text equal to none of
    // the modes, so the callers treat it as a conflict.
    return mode.is_null() ? "unknown" : (mode.is_string() ? mode.get<std::string>() : std::string("\x01"));
}

// Has the same keys as the known results, with null for amounts that are not established, so
// readers need no separate shape.
json unknown(const char* issue) {
    return {{"schema_version", SCHEMA_VERSION}, {"state", "unknown"},        {"ante_amount", nullptr},
            {"ante_mode", "unknown"},           {"basis", nullptr},           {"contributor_count", nullptr},
            {"ante_total", nullptr},            {"forced_post_total", nullptr}, {"nominal_blind_total", nullptr},
            {"ante_event_indices", json::array()}, {"issue", issue}};
}

struct Post {
    std::string actor;
    int64_t amount = 0;
    bool dead = false;
    // True when the event's post_type is not null; no_ante accepts only posts without one.
    bool has_type = false;
};

// Both the stakes and the hand (when it declares anything) must allow the
// absence of an ante.
json no_ante(const json& hand, const json& stakes, const std::vector<Post>& posts) {
    const auto small = amount(member(hand, "small_blind"), 1);
    const auto big = amount(member(hand, "big_blind"), 1);
    // Exactly two live, untyped posts by different actors must equal the blinds, in either order:
    // with blinds of 50 and 100, posts of 100 and 50 pass, and a third post of any size fails.
    const bool ledger = member(stakes, "basis") == "native_header" && member(stakes, "schema_version") == 2 &&
                        small && big && *small + *big <= MAX_SAFE_INTEGER && posts.size() == 2 &&
                        posts[0].actor != posts[1].actor && !posts[0].dead && !posts[1].dead &&
                        !posts[0].has_type && !posts[1].has_type &&
                        ((posts[0].amount == *small && posts[1].amount == *big) ||
                         (posts[0].amount == *big && posts[1].amount == *small));
    if (!ledger) return unknown("The complete forced-post ledger does not establish no ante.");
    bool agrees;
    if (member(hand, "betting") == "limit") {
        const auto small_bet = amount(member(stakes, "small_bet"));
        // In limit games the stakes are checked by their small bet, which must equal the big blind
        // and twice the small one: blinds of 100 and 200 need a small_bet of 200.
        agrees = small_bet && 2 * *small == *small_bet && *small_bet == *big;
    } else {
        // small and big hold values by now, so a blind missing from the stakes compares unequal.
        agrees = amount(member(stakes, "small_blind")) == small && amount(member(stakes, "big_blind")) == big;
    }
    if (!agrees) return unknown("Nominal blinds do not agree with the native source metadata.");
    for (const json* declared : {&stakes, &hand}) {
        const std::string mode = declared_mode(*declared);
        const json& ante = member(*declared, "ante_amount");
        // "none" needs an explicit amount of 0 and "unknown" needs null; "none" with a null amount
        // is a conflict.
        const bool fits = (mode == "unknown" && ante.is_null()) || (mode == "none" && amount(ante) == 0);
        if (!fits) return unknown("Forced posts conflict with declared ante metadata.");
    }
    // The two blinds are the only posts here, so one sum serves as both forced and nominal total.
    const int64_t blinds = *small + *big;
    return {{"schema_version", SCHEMA_VERSION}, {"state", "known"},          {"ante_amount", 0},
            {"ante_mode", "none"},              {"basis", "recorded_no_ante_posts"}, {"contributor_count", 0},
            {"ante_total", 0},                  {"forced_post_total", blinds}, {"nominal_blind_total", blinds},
            {"ante_event_indices", json::array()}, {"issue", nullptr}};
}

}  // namespace

nlohmann::json derive(const nlohmann::json& hand, const nlohmann::json& stakes, bool complete) {
    if (!complete || !hand.is_object() || !(amount(member(hand, "schema_version")) == 1)) {
        return unknown("A complete validated hand is required.");
    }
    // Amounts can only be compared when both records share currency, scale and betting.
    if (!stakes.is_object() || !member(stakes, "issue").is_null() ||
        member(stakes, "currency") != member(hand, "currency") ||
        member(stakes, "unit_scale") != member(hand, "unit_scale") ||
        member(stakes, "betting") != member(hand, "betting")) {
        return unknown("Recorded stakes identity is unavailable.");
    }
    const json& players = member(hand, "players");
    const json& events = member(hand, "events");
    if (!players.is_array() || players.size() < 2 || !events.is_array()) {
        return unknown("The participant roster or events are unavailable.");
    }
    std::set<std::string> participants;
    for (const auto& player : players) {
        const json& name = member(player, "name");
        if (!player.is_object() || !name.is_string() || name.get_ref<const std::string&>().empty() ||
            member(player, "sitting_out") == true) {
            return unknown("Every participant must have an explicit ante payment.");
        }
        // Payments are matched to players by name, so a repeated name would leave their owner
        // unclear.
        if (!participants.insert(name.get<std::string>()).second) return unknown("The participant roster is ambiguous.");
    }

    std::vector<Post> posts;
    std::map<std::string, int64_t> antes;
    json indices = json::array();
    // An event without a phase inherits the last one seen, and events before the first phase count
    // as phase 0.
    json phase = 0;
    bool initial = true;
    for (size_t index = 0; index < events.size(); ++index) {
        const json& event = events[index];
        if (!event.is_object()) return unknown("The recorded events are invalid.");
        if (event.contains("phase")) phase = event["phase"];
        const json& kind = member(event, "kind");
        if (kind != "post") {
            // Deals may be mixed in with the posts, but any other kind of event closes the posting
            // sequence, and a later post makes the result unknown.
            if (kind != "deal") initial = false;
            continue;
        }
        if (!(amount(phase) == 0) || !initial) return unknown("Forced posts occur outside the initial posting sequence.");
        const json& actor = member(event, "actor");
        const auto paid = amount(member(event, "amount"));
        if (!actor.is_string() || !participants.contains(actor.get<std::string>()) || !paid) {
            return unknown("A forced payment is invalid.");
        }
        const json& type = member(event, "post_type");
        posts.push_back({actor.get<std::string>(), *paid, member(event, "dead") == true, !type.is_null()});
        if (type != "ante") continue;
        // An ante must be marked dead, be at least 1 and be its actor's only one.
        if (member(event, "dead") != true || *paid < 1 || antes.contains(actor.get<std::string>())) {
            return unknown("Ante payments are short, repeated or ambiguous.");
        }
        antes[actor.get<std::string>()] = *paid;
        // The index counts all events, not just posts, so it points into the hand's events array.
        indices.push_back(index);
    }

    if (antes.empty()) return no_ante(hand, stakes, posts);

    const int64_t ante = antes.begin()->second;
    // The map holds one entry per paying participant, so equal sizes mean that everyone paid:
    // three players with only two antes are refused. The loop then compares each amount with the
    // first.
    bool equal = antes.size() == participants.size();
    for (const auto& [name, paid] : antes) equal = equal && participants.contains(name) && paid == ante;
    if (!equal) return unknown("One equal positive recorded ante per participant is required.");

    for (const json* declared : {&stakes, &hand}) {
        if (declared == &hand && !hand.contains("ante_amount") && !hand.contains("ante_mode")) continue;
        const std::string mode = declared_mode(*declared);
        const json& declared_amount = member(*declared, "ante_amount");
        if (mode == "unknown" && declared_amount.is_null()) continue;
        // A declaration that says something must name the amount actually paid: antes of 25
        // against a declared 20 give unknown.
        if (mode != "per_player" || amount(declared_amount, 1) != ante) {
            return unknown("Recorded ante posts conflict with declared ante metadata.");
        }
    }

    const auto count = static_cast<int64_t>(participants.size());
    int64_t forced = 0;
    // Dividing the bound avoids an overflow that multiplying first could cause. count is at least
    // 2 after the roster check, so it cannot be zero.
    bool within = ante <= MAX_SAFE_INTEGER / count;
    for (const auto& post : posts) {
        // Compares with the room left before adding, and adds nothing more once the bound would be
        // passed.
        within = within && post.amount <= MAX_SAFE_INTEGER - forced;
        if (within) forced += post.amount;
    }
    if (!within || forced < 1) return unknown("Forced payment totals exceed the exact integer range.");
    const int64_t ante_total = ante * count;

    json nominal = nullptr;
    const auto small = amount(member(stakes, "small_blind"), 1);
    const auto big = amount(member(stakes, "big_blind"), 1);
    std::vector<const Post*> live;
    for (const auto& post : posts) {
        if (!post.dead) live.push_back(&post);
    }
    // The nominal total needs two live posts equal to the blinds and no other money. Six antes of
    // 10 with blinds of 50 and 100 make 210, so it is 150; an extra dead 50 makes 260 and leaves
    // it null, though the ante stays known.
    if (small && big && *small + *big <= MAX_SAFE_INTEGER && live.size() == 2 && live[0]->actor != live[1]->actor &&
        ((live[0]->amount == *small && live[1]->amount == *big) ||
         (live[0]->amount == *big && live[1]->amount == *small)) &&
        forced == ante_total + *small + *big) {
        nominal = *small + *big;
    }
    return {{"schema_version", SCHEMA_VERSION},
            {"state", "known"},
            {"ante_amount", ante},
            {"ante_mode", "per_player"},
            {"basis", "uniform_recorded_ante_posts"},
            {"contributor_count", count},
            {"ante_total", ante_total},
            {"forced_post_total", forced},
            {"nominal_blind_total", nominal},
            {"ante_event_indices", indices},
            {"issue", nullptr}};
}

nlohmann::json decorate_detail(nlohmann::json detail) {
    const json& validation = member(detail, "validation");
    // Only JSON true counts for the two flags; a number 1 does not, and derive then answers
    // unknown.
    const bool complete = member(detail, "status") == "complete" && member(validation, "valid") == true &&
                          member(validation, "complete") == true;
    detail["ante_evidence"] = derive(member(detail, "hand"), member(detail, "recorded_stakes"), complete);
    return detail;
}

}  // namespace qm::ante_evidence

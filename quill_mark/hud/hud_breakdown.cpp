/*
 * Checks requests for a HUD statistic split by position, pins the summary they refer to, and
 * attaches root-depth proofs to the histories behind it. Admission validates the fields and
 * reduces them to the part that identifies the table, player and statistic. A hash over the
 * summary's content serves as its generation; a request for histories must bring one, and a
 * differing value is a conflict. For root-depth statistics the selected opportunities are cut to
 * one limit for the page, proved in a single batch and written into their histories. A missing
 * proof throws instead of giving a partly proved page.
 */
#include "quill_mark/hud/hud_breakdown.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::hud_breakdown {

namespace {

using core::AnalyticsError;
using nlohmann::json;

// The largest value up to which a double holds every integer exactly; it bounds versions and
// textual generations here.
constexpr int64_t MAX_SAFE = 9007199254740991;

// These keys must exist, and admission copies them into the object it returns. Each is also in
// hud_admission::REPORT_FIELDS; a key added only here would make report_manifest refuse a request
// that carries it.
const std::set<std::string, std::less<>> REQUIRED = {
    "room",   "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale", "scope",
    "binding_id", "expected_hud_manifest", "expected_dataset", "expected_database_epoch", "player", "profile", "id",
    "version"};
const std::set<std::string, std::less<>> OPTIONAL = {
    "replay_hand_id", "expected_replay_hand_digest", "dimension", "expected_generation", "expected_source_revision",
    "expected_depth_generation", "opponent_basis", "expected_opponent_generation"};
// Accepted only when admission runs with hands set; on a summary request they are refused as
// unknown fields.
const std::set<std::string, std::less<>> HAND_CONTROLS = {"bucket", "mode", "limit", "offset"};
constexpr const char* CONTEXT_TEXTS[] = {"binding_id", "expected_hud_manifest", "expected_dataset",
                                         "expected_database_epoch", "player"};

// Tests presence only, so an explicit null counts as given: a null expected_generation is refused
// as malformed, not skipped. admission tests bucket for null separately.
bool has(const json& params, const char* key) { return params.contains(key); }

bool nonempty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// An integer, or a decimal text without a leading zero, within [low, high].
std::optional<int64_t> bounded_integer(const json& value, int64_t low, int64_t high) {
    int64_t number = -1;
    if (value.is_number_integer()) {
        // A large unsigned value is refused before conversion, since it could come out as a
        // negative number.
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(MAX_SAFE)) return std::nullopt;
        number = value.get<int64_t>();
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // "7" and "0" pass while "07" does not, which leaves one spelling per number. The 16-digit
        // cap keeps std::stoll from overflowing, and the range check below settles the rest.
        const bool digits = !text.empty() && text.size() <= 16 && (text == "0" || text[0] != '0') &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return std::nullopt;
        number = std::stoll(text);
    } else {
        return std::nullopt;
    }
    if (number < low || number > high) return std::nullopt;
    return number;
}

// Judges the form alone, 64 lowercase hex digits; require_generation later compares the value.
bool lower_hex64(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

size_t code_points(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool source_revision(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    const size_t length = code_points(text);
    // The cast matters where char is signed: bytes of non-ASCII characters would be negative
    // there, compare below 32 and be refused as control characters.
    return length >= 1 && length <= 2000 &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

}  // namespace

// Accepts text only: the string "12" passes, the number 12 does not. With leading zeros refused as
// well, equal generations have equal text.
bool generation_text(const json& value) { return value.is_string() && bounded_integer(value, 1, MAX_SAFE).has_value(); }

// The first rule that fails decides the message. The returned object holds the required fields
// plus the replay pair if sent; dimension, generation pins, opponent basis and paging are
// validated but left out of it. Room and the other game fields are checked for presence only.
json admission(const json& params, bool hands) {
    if (!params.is_object()) throw AnalyticsError("Choose a complete HUD breakdown request");
    for (const auto& item : params.items()) {
        const std::string& key = item.key();
        if (!REQUIRED.contains(key) && !OPTIONAL.contains(key) && !(hands && HAND_CONTROLS.contains(key))) {
            throw AnalyticsError(FIELDS_REFUSED);
        }
    }
    for (const auto& key : REQUIRED) {
        if (!params.contains(key)) throw AnalyticsError(FIELDS_REFUSED);
    }
    if (params["scope"] != "hud") throw AnalyticsError("Position inspection requires scope=hud");
    // dimension is listed as optional, yet a missing one becomes null here and is refused. The
    // effect is a message about the dimension instead of the general one about fields.
    const json& dimension = has(params, "dimension") ? params["dimension"] : json(nullptr);
    if (dimension != "position" && dimension != "opponent_position" && dimension != "position_vs_opponent") {
        throw AnalyticsError("Choose a HUD position breakdown dimension");
    }
    const json& id = params["id"];
    if (!id.is_string() || !statistic_predicates::valid_identifier(id.get<std::string>())) {
        throw AnalyticsError("Choose an admitted HUD statistic");
    }
    const auto version = bounded_integer(params["version"], 1, MAX_SAFE);
    if (!version) throw AnalyticsError("Invalid HUD breakdown statistic version");
    for (const char* key : CONTEXT_TEXTS) {
        if (!nonempty_text(params[key])) throw AnalyticsError("Choose an explicit admitted HUD context");
    }
    if (!params["profile"].is_string()) throw AnalyticsError("Choose the explicit admitted HUD profile");
    if (has(params, "expected_generation") && !lower_hex64(params["expected_generation"])) {
        throw AnalyticsError("Choose the exact HUD breakdown generation");
    }
    if (has(params, "expected_source_revision") && !source_revision(params["expected_source_revision"])) {
        throw AnalyticsError("Choose the exact HUD breakdown source revision");
    }
    if (has(params, "expected_depth_generation") && !generation_text(params["expected_depth_generation"])) {
        throw AnalyticsError("Choose the exact canonical HUD root-depth generation");
    }
    if (has(params, "opponent_basis")) {
        if (params["opponent_basis"] != "only_live") {
            throw AnalyticsError(
                "Choose the explicit only-live opponent basis; omit it for the unchanged faced-bettor basis");
        }
        if (dimension == "position") throw AnalyticsError("A by-position split does not select an opponent basis");
    }
    // This pin depends on opponent_basis, so sending it alone is refused even when it is well
    // formed.
    if (has(params, "expected_opponent_generation") &&
        (!has(params, "opponent_basis") || !generation_text(params["expected_opponent_generation"]))) {
        throw AnalyticsError("Choose the exact only-live opponent dependency generation");
    }
    if (hands) {
        // A page of histories refers to a summary already returned, so the two pins that are
        // optional for a summary become mandatory here.
        for (const char* key : {"mode", "limit", "offset", "expected_generation", "expected_source_revision"}) {
            if (!has(params, key)) throw AnalyticsError("HUD position hands require their exact summary and source revision");
        }
        // A missing or null bucket is accepted. A given one is only bounded to 1 to 200
        // characters, not matched against the summary's groups.
        if (has(params, "bucket") && !params["bucket"].is_null()) {
            const json& bucket = params["bucket"];
            if (!bucket.is_string() || code_points(bucket.get<std::string>()) < 1 ||
                code_points(bucket.get<std::string>()) > 200) {
                throw AnalyticsError("Choose a returned HUD positional bucket");
            }
        }
        const json& mode = params["mode"];
        if (mode != "hits" && mode != "opportunities" && mode != "misses" && mode != "denominator") {
            throw AnalyticsError("Choose a HUD positional sample mode");
        }
        if (!bounded_integer(params["limit"], 1, 100)) throw AnalyticsError("Invalid HUD breakdown page limit");
        if (!bounded_integer(params["offset"], 0, 100000000)) throw AnalyticsError("Invalid HUD breakdown page offset");
    }
    json authority = json::object();
    for (const auto& key : REQUIRED) authority[key] = params[key];
    // Replaces the copied value with the parsed integer, so a version sent as "3" goes on as 3.
    authority["version"] = *version;
    for (const char* key : {"replay_hand_id", "expected_replay_hand_digest"}) {
        if (has(params, key)) authority[key] = params[key];
    }
    return authority;
}

// The hash covers the counts and groups together with the manifest, source revision and evidence,
// so a summary with equal numbers from another source still gets another generation. A new Summary
// field is covered only once it is listed here.
std::string generation(const Summary& summary) {
    return hud_manifest::canonical_hash({{"manifest", summary.manifest},
                                         {"source_revision", summary.source_revision},
                                         {"subject", summary.subject},
                                         {"statistic", summary.statistic},
                                         {"dimension", summary.dimension},
                                         {"counts", summary.counts},
                                         {"groups", summary.groups},
                                         {"population", summary.population},
                                         {"evidence", summary.evidence}});
}

void require_generation(const json& params, const std::string& generation) {
    // A request without the pin passes; admission is what makes it mandatory for histories.
    const json& expected = core::member(params, "expected_generation");
    if (!expected.is_null() && expected != generation) {
        throw hud_pins::HudManifestConflict("The HUD position summary changed. Refresh before opening its histories.");
    }
}

namespace {

// Reduces members to room and player, so a change in their other fields causes no conflict. Arrays
// compare in order, so the same members in another order count as changed.
json room_players(const json& members) {
    json out = json::array();
    if (!members.is_array()) return out;
    for (const json& member : members) {
        out.push_back({{"room", core::member(member, "room")}, {"player", core::member(member, "player")}});
    }
    return out;
}

}  // namespace

// Resolves the alias again at the admitted id and revision, then compares its members with the
// admitted ones. Without that comparison a report could cover other players than the admitted
// manifest names.
json alias_guard(core::Connection& db, const json& population, const json& room, const json& player) {
    const auto resolved =
        alias_scope::resolve_alias(db, core::member(population, "id"), "hud", room, player,
                                   core::member(population, "revision"));
    if (room_players(resolved.members) != room_players(core::member(population, "members"))) {
        throw hud_pins::HudManifestConflict("The admitted HUD alias population changed");
    }
    return resolved.alias;
}

// Shares MAX_PAGE_PROOFS fairly: every history gets its first key before one gets a second.
// Suppose hand 1 has keys a, b, c and hand 2 has d. They are numbered 0, 1, 2 and 0 and ordered a,
// d, b, c; a limit of three would drop c and mark hand 1 as truncated.
KeptKeys keep_first(std::vector<PageKey> keys) {
    // Sorting brings equal keys together for std::unique, and the keys of one hand together for
    // the numbering below.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Number each history's keys, then order by (number, hand, event, player).
    std::vector<std::pair<std::size_t, const PageKey*>> numbered;
    std::size_t number = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        number = i > 0 && keys[i - 1].hand == keys[i].hand ? number + 1 : 0;
        // The pointers stay valid because keys is not changed after this loop starts.
        numbered.emplace_back(number, &keys[i]);
    }
    // Stability is needed because only the number is compared; ties keep the order of the sorted
    // keys.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    KeptKeys out;
    for (std::size_t i = 0; i < numbered.size(); ++i) {
        const PageKey& key = *numbered[i].second;
        if (i < MAX_PAGE_PROOFS) {
            out.kept[key.hand].push_back(key);
        } else {
            // A hand can be in both kept and truncated. With more hands than the limit, some are
            // only in truncated, and depth_hands treats that as an error.
            out.truncated.insert(key.hand);
        }
    }
    for (auto& [hand, kept] : out.kept) std::sort(kept.begin(), kept.end());
    return out;
}

// Cuts a history's replay targets to those whose event and player were kept, so no target is
// offered without a proof beside it.
void limit_targets(json& history, const std::vector<PageKey>& kept, bool truncated) {
    json& replay = history["replay_targets"];
    if (!replay.is_object()) return;
    json targets = json::array();
    for (const json& target : core::member(replay, "targets")) {
        const bool found = std::any_of(kept.begin(), kept.end(), [&](const PageKey& key) {
            // A key without an event matches no target; the test also has to come before the
            // dereference.
            return key.event && target["event_index"] == *key.event && target["player"] == key.player;
        });
        if (found) targets.push_back(target);
    }
    // Assigned only after the loop, which reads the old array.
    replay["targets"] = std::move(targets);
    // complete is only lowered here, never set to true, so an earlier incomplete mark stays.
    if (truncated || replay["targets"].empty()) replay["complete"] = false;
}

// rows are the selected opportunities and result["hands"] the histories they belong to, joined by
// hand_row_id and id. Each history must keep at least one opportunity, and each kept one needs its
// proof, or the call throws.
json depth_hands(core::Connection& db, json result, const json& definition, const json& rows) {
    std::vector<PageKey> keys;
    for (const json& row : rows) {
        const json& event = core::member(row, "event_index");
        // Event index and player are part of the key a proof is found by, so a row without a
        // known, non-negative event could not be proved.
        if (core::member(row, "anchor_state") != "known" || !event.is_number_integer() || event.get<int64_t>() < 0) {
            throw AnalyticsError("A root-depth HUD opportunity lost its original selected action");
        }
        keys.push_back({row["hand_row_id"].get<int64_t>(), event.get<int64_t>(), row["player"].get<std::string>()});
    }
    const KeptKeys kept = keep_first(std::move(keys));
    std::vector<opponent_group_consumers::DecisionDepth::Anchor> anchors;
    for (const auto& [hand, list] : kept.kept) {
        // An anchor is ordered hand, player, event, and the witness lookup below uses the same
        // order. Sending all anchors in one call avoids a query per history.
        for (const PageKey& key : list) anchors.emplace_back(key.hand, key.player, *key.event);
    }
    const auto witnesses = opponent_group_consumers::decision_depth().root_depth_witnesses(db, definition, anchors);
    for (json& history : result["hands"]) {
        const int64_t id = history["id"].get<int64_t>();
        const auto found = kept.kept.find(id);
        if (found == kept.kept.end()) throw AnalyticsError("A root-depth HUD history lost every selected opportunity");
        json decisions = json::array();
        for (const PageKey& key : found->second) {
            const auto proof = witnesses.find({key.hand, key.player, *key.event});
            // The test for an empty array is needed because std::all_of is true for an empty
            // range, which would pass an opportunity with no witness at all.
            const bool matched = proof != witnesses.end() && proof->second.is_array() && !proof->second.empty() &&
                                 std::all_of(proof->second.begin(), proof->second.end(), [](const json& witness) {
                                     return core::member(witness, "state") == "match";
                                 });
            if (!matched) throw AnalyticsError("A selected HUD history lost its exact root-depth membership proof");
            decisions.push_back(
                {{"player", key.player}, {"event_index", *key.event}, {"root_depth_witnesses", proof->second}});
        }
        const json& targets = core::member(core::member(history, "replay_targets"), "targets");
        // This has to run before limit_targets, which would quietly filter out a first target that
        // has no kept opportunity.
        if (targets.is_array() && !targets.empty()) {
            const json& first = targets.front();
            const bool kept_first = std::any_of(found->second.begin(), found->second.end(), [&](const PageKey& key) {
                return first["event_index"] == *key.event && first["player"] == key.player;
            });
            if (!kept_first) throw AnalyticsError("A root-depth HUD replay target lost its selected opportunity proof");
        }
        const bool truncated = kept.truncated.contains(id);
        history["root_depth_decisions"] = std::move(decisions);
        // Set for every history, so a reader can tell a full list of decisions from one cut by the
        // page limit.
        history["root_depth_details_truncated"] = truncated;
        limit_targets(history, found->second, truncated);
    }
    return result;
}

}  // namespace qm::hud_breakdown

#include "quill_mark/hud/hud_breakdown.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::hud_breakdown {

namespace {

using core::AnalyticsError;
using nlohmann::json;

constexpr int64_t MAX_SAFE = 9007199254740991;

const std::set<std::string, std::less<>> REQUIRED = {
    "room",   "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale", "scope",
    "binding_id", "expected_hud_manifest", "expected_dataset", "expected_database_epoch", "player", "profile", "id",
    "version"};
const std::set<std::string, std::less<>> OPTIONAL = {
    "replay_hand_id", "expected_replay_hand_digest", "dimension", "expected_generation", "expected_source_revision",
    "expected_depth_generation", "opponent_basis", "expected_opponent_generation"};
const std::set<std::string, std::less<>> HAND_CONTROLS = {"bucket", "mode", "limit", "offset"};
constexpr const char* CONTEXT_TEXTS[] = {"binding_id", "expected_hud_manifest", "expected_dataset",
                                         "expected_database_epoch", "player"};

bool has(const json& params, const char* key) { return params.contains(key); }

bool nonempty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// An integer, or a decimal text without a leading zero, within [low, high].
std::optional<int64_t> bounded_integer(const json& value, int64_t low, int64_t high) {
    int64_t number = -1;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(MAX_SAFE)) return std::nullopt;
        number = value.get<int64_t>();
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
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
    return length >= 1 && length <= 2000 &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

}  // namespace

bool generation_text(const json& value) { return value.is_string() && bounded_integer(value, 1, MAX_SAFE).has_value(); }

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
    if (has(params, "expected_opponent_generation") &&
        (!has(params, "opponent_basis") || !generation_text(params["expected_opponent_generation"]))) {
        throw AnalyticsError("Choose the exact only-live opponent dependency generation");
    }
    if (hands) {
        for (const char* key : {"mode", "limit", "offset", "expected_generation", "expected_source_revision"}) {
            if (!has(params, key)) throw AnalyticsError("HUD position hands require their exact summary and source revision");
        }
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
    authority["version"] = *version;
    for (const char* key : {"replay_hand_id", "expected_replay_hand_digest"}) {
        if (has(params, key)) authority[key] = params[key];
    }
    return authority;
}

}  // namespace qm::hud_breakdown

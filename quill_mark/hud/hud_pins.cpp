#include "quill_mark/hud/hud_pins.hpp"

#include <algorithm>

#include "quill_mark/hud/hud_manifest.hpp"

namespace qm::hud_pins {

namespace {

const nlohmann::json& member(const nlohmann::json& params, const char* key) {
    static const nlohmann::json absent;
    if (!params.is_object()) return absent;
    const auto found = params.find(key);
    return found == params.end() ? absent : *found;
}

bool epoch_text(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void require_context(const nlohmann::json& params, const std::string& dataset, const std::string& epoch) {
    const nlohmann::json& expected_dataset = member(params, "expected_dataset");
    if (expected_dataset != "user" && expected_dataset != "demo") {
        throw core::ValueError("HUD requests require the selected user or demo database");
    }
    const nlohmann::json& expected_epoch = member(params, "expected_database_epoch");
    if (!epoch_text(expected_epoch)) throw core::ValueError("HUD requests require the current database epoch");
    if (expected_dataset != dataset || expected_epoch != epoch) throw HudManifestConflict(DATABASE_CHANGED);
}

nlohmann::json replay_anchor(const nlohmann::json& params) {
    const nlohmann::json& id = member(params, "replay_hand_id");
    const nlohmann::json& digest = member(params, "expected_replay_hand_digest");
    const bool has_id = params.is_object() && params.contains("replay_hand_id");
    const bool has_digest = params.is_object() && params.contains("expected_replay_hand_digest");
    if (!has_id && !has_digest) return nullptr;
    if (!has_id || !has_digest) throw core::ValueError("Replay HUD requests require both hand ID and exact source digest");
    int64_t row_id = 0;
    if (id.is_number_integer()) {
        // An unsigned value above the signed range is out of range anyway.
        row_id = id.is_number_unsigned() && id.get<uint64_t>() > uint64_t(MAX_HAND_ROW_ID) ? 0 : id.get<int64_t>();
    } else if (id.is_string()) {
        const auto& text = id.get_ref<const std::string&>();
        const bool digits = !text.empty() && text.size() <= 16 && text[0] != '0' &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) row_id = std::stoll(text);
    }
    if (row_id < 1 || row_id > MAX_HAND_ROW_ID) throw core::ValueError("replay_hand_id must be a positive safe integer");
    return {{"hand_row_id", row_id}, {"hand_digest", hud_manifest::digest(digest, "expected_replay_hand_digest")}};
}

}  // namespace qm::hud_pins

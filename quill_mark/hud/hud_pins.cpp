/*
 * Compares the dataset and epoch a request names with the current ones, and throws when either is
 * malformed or differs.
 */
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/core/json.hpp"

#include <algorithm>

namespace qm::hud_pins {

namespace {

using core::member;

// The type is tested first because get_ref throws on a value that is not a string.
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
    // Reached only when both pins are well formed, so a malformed epoch gives ValueError even if
    // the dataset differs too.
    if (expected_dataset != dataset || expected_epoch != epoch) throw HudManifestConflict(DATABASE_CHANGED);
}

}  // namespace qm::hud_pins

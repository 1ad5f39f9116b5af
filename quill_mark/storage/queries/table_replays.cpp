/*
 * Checks the two replay parameters of a request by shape alone and joins them into one anchor
 * object; whether such a hand exists is not asked here.
 */
#include "quill_mark/storage/queries/table_replays.hpp"

#include <algorithm>
#include <string>

namespace qm::table_replays {

nlohmann::json replay_anchor(const nlohmann::json& params) {
    // Params that are not an object count as naming neither key and give null. A key present with
    // a null value does count as named and fails its check below.
    const bool has_id = params.is_object() && params.contains("replay_hand_id");
    const bool has_digest = params.is_object() && params.contains("expected_replay_hand_digest");
    if (!has_id && !has_digest) return nullptr;
    if (!has_id || !has_digest) throw core::ValueError("Replay HUD requests require both hand ID and exact source digest");
    const nlohmann::json& id = params["replay_hand_id"];
    const nlohmann::json& digest = params["expected_replay_hand_digest"];
    // Stays 0 for every unusable id, so the range test below refuses them all with one message.
    int64_t row_id = 0;
    if (id.is_number_integer()) {
        // An unsigned value above the signed range is out of range anyway.
        row_id = id.is_number_unsigned() && id.get<uint64_t>() > uint64_t(MAX_HAND_ROW_ID) ? 0 : id.get<int64_t>();
    } else if (id.is_string()) {
        const auto& text = id.get_ref<const std::string&>();
        // Sixteen digits hold the maximum and keep std::stoll from overflowing: "9007199254740992"
        // converts and then fails the range test, while "007" is never converted.
        const bool digits = !text.empty() && text.size() <= 16 && text[0] != '0' &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) row_id = std::stoll(text);
    }
    if (row_id < 1 || row_id > MAX_HAND_ROW_ID) throw core::ValueError("replay_hand_id must be a positive safe integer");
    const bool exact = digest.is_string() && digest.get_ref<const std::string&>().size() == 64 &&
                       std::all_of(digest.get_ref<const std::string&>().begin(),
                                   digest.get_ref<const std::string&>().end(),
                                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!exact) throw core::ValueError("expected_replay_hand_digest must be an exact HUD configuration digest");
    return {{"hand_row_id", row_id}, {"hand_digest", digest}};
}

}  // namespace qm::table_replays

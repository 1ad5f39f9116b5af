#pragma once
// The anchor pin of a built-in participant revision, as a decision-context
// record names it.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::testing {

inline nlohmann::json anchor_of(const char* id, int64_t version, int64_t contract_version = 1) {
    const nlohmann::json body = *statistic_catalogue::builtin_revision(id, version);
    return {{"base_id", id},
            {"base_version", version},
            {"definition_hash", hud_manifest::canonical_hash(body)},
            {"contract_version", contract_version}};
}

}  // namespace qm::testing

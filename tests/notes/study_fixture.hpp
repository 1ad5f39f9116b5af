/*
 * Builds a complete study record in memory from a preview and a saved group, then writes records
 * to the database. The builder leaves out the record hash; the writer adds it just before
 * appending, so a record can be edited between the two calls and still be stored with a hash of
 * its final content.
 */
#pragma once
// A first capture of a version-1 cohort preview as a study record, with its
// group as saved, and the writer that stores it.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/notes/statistical_studies.hpp"

namespace qm::testing::studies {

using nlohmann::json;

// Both inputs are read through const operator[], so every key used here must already be present;
// nothing is inserted or defaulted.
inline json first_capture(const json& preview, const json& alias, const std::string& id,
                          const std::string& capture_revision) {
    // Read once so that created_at and updated_at are equal.
    const std::string stamp = core::now();
    const json source = {{"dataset", preview["dataset"]},
                         {"database_epoch", preview["database_epoch"]},
                         {"preview_hash", preview["preview_hash"]}};
    // Copied, so the fields added next don't reach the origin, which keeps just these three.
    json capture = source;
    capture.update({{"membership_hash", preview["membership_hash"]},
                    {"population_revision", preview["population_revision"]},
                    {"capture_revision", capture_revision},
                    {"population", preview["population"]},
                    {"pooled", preview["pooled"]},
                    {"preview_schema_version", 1}});
    // The condition key joins definition id and version: id "abc" at version 2 gives "abc@2".
    return {{"schema_version", 1},
            {"id", id},
            {"version", 1},
            {"name", alias["name"]},
            {"filters", preview["filters"]},
            {"conditions", json::array({{{"key", preview["definition"]["id"].get<std::string>() + "@" +
                                                     std::to_string(preview["definition"]["version"].get<int64_t>())},
                                         {"definition", preview["definition"]},
                                         {"definition_hash", preview["definition_hash"]},
                                         {"condition", preview["condition"]}}})},
            {"group",
             {{"alias_id", alias["id"]},
              {"alias_revision", alias["revision"]},
              {"name", alias["name"]},
              {"kind", "group"},
              {"members", alias["members"]}}},
            {"origin", source},
            {"capture", capture},
            {"created_at", stamp},
            {"updated_at", stamp},
            {"deleted", false}};
}

// Hashes and appends one revision in its own savepoint.
inline void store_revision(core::Connection& db, json record) {
    // The record is a by-value copy, so the caller's json never gains the hash; erasing an absent
    // key does nothing.
    record.erase("record_hash");
    record["record_hash"] = statistical_studies::record_hash(record);
    core::Savepoint guard(db, "study_test");
    statistical_studies::append(db, record);
    // Reached only if the append did not throw.
    guard.release();
}

}  // namespace qm::testing::studies

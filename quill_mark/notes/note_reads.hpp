#pragma once
// One note-library read on a report source (a read-only snapshot, or the
// store's connection inside a configuration snapshot), with the private
// members its publisher checks before the answer leaves the system: the
// source revision of a depth receipt, the card evidence and source an
// attachment to a holding question was checked at, and a HUD question's
// re-admitted manifest.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/reports/report_service.hpp"

namespace qm::note_reads {

inline constexpr const char* ROOT_DEPTH_CONTEXT = "/api/note-library/root-depth-context";
inline constexpr const char* ENTRIES_QUERY = "/api/note-library/entries/query";
inline constexpr const char* DRAFTS_QUERY = "/api/note-library/drafts/query";
inline constexpr const char* ATTACHMENT = "/api/note-library/attachment";

// `request` as the route received it minus the database context, except on
// the two queries and the root-depth context, whose operations check it.
nlohmann::ordered_json read(report_service::ReportService& service, const std::string& path,
                            const nlohmann::json& request);

}  // namespace qm::note_reads

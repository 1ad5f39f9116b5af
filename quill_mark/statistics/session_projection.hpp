#pragma once
// The statistics side of the stored Sessions partitions: the seal over the
// exact Sessions query of both roles, the build of one partition on the
// engine's snapshot, and the readers' test of which stored partitions are
// clean.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/analytics.hpp"

namespace qm::session_projection {

// 64 lowercase hex characters for the engine's connection.
std::string projection_seal(analytics::Analytics& engine);

// {ticket, groups, members} for one pending ticket, computed inside the
// engine's read transaction; SessionProjectionStale when the ticket no
// longer names this snapshot.
nlohmann::json build_partition(analytics::Analytics& engine, const nlohmann::json& ticket,
                               const std::function<void()>& check = {});

// Whether the stored partitions may be read on this connection: every table
// and trigger exists and at least one group is stored.
bool readable(core::Connection& db);

}  // namespace qm::session_projection

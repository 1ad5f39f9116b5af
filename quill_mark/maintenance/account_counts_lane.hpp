#pragma once
// The recount of the per-account statistic counts and money sums: when every
// lane was idle, the stale money sums or one stale statistic per turn are
// counted on a background snapshot and published in a short transaction,
// unless the fact rows moved meanwhile.

#include <string>

namespace qm::session_maintenance {
class Worker;
}

namespace qm::account_counts_lane {

std::string maintenance_cycle(session_maintenance::Worker& worker);

}  // namespace qm::account_counts_lane

#pragma once
// Lanes 0 and 1 of the maintenance worker: the continuation-bet and
// raise-opportunity side tables, filled for hands the import did not
// project, with an idle certificate that spares an unchanged database its
// rescan.

#include <string>

namespace qm::session_maintenance {
class Worker;
}

namespace qm::statistic_lanes {

std::string draw_continuation_cycle(session_maintenance::Worker& worker);
std::string raise_opportunities_cycle(session_maintenance::Worker& worker);

}  // namespace qm::statistic_lanes

#pragma once
// The Sessions turn of the maintenance worker: rebuilds one pending stored
// Sessions partition on a read snapshot and publishes it with a
// compare-and-set under the store lock.

#include <string>

namespace qm::session_maintenance {
class Worker;
}

namespace qm::session_lane {

std::string maintenance_cycle(session_maintenance::Worker& worker);

}  // namespace qm::session_lane

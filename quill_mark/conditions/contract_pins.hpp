#pragma once
// Installs the event-depth and holding-predicate contract pins into the
// statistics registry's decision-depth call site. The root-depth snapshot
// and validation stay with the implementation that was installed before.
// Also installs the decision-context conditions behind the statistics
// engine's call site.

namespace qm::condition_pins {

// Idempotent; called once at start-up.
void install();

}  // namespace qm::condition_pins

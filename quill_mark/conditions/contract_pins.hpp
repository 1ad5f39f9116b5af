#pragma once
// Installs the event-depth and holding-predicate contract pins, the
// root-depth read snapshot and the schema-14 record check into the
// statistics registry's decision-depth call site, and the decision-context
// conditions behind the statistics engine's call site.

namespace qm::condition_pins {

// Idempotent; called once at start-up.
void install();

}  // namespace qm::condition_pins

#pragma once
// Puts the research family's side tables on the storage layer's two roads:
// their entries in the migration's ordered subsystem list (install and
// start-up readiness) and their publisher after each hand's facts (import,
// content rebuild, position repair, with the pure part computed ahead by the
// import's preparation workers). Every program calls register_sidecars()
// once before it opens its first store.

namespace qm::sidecars {

void register_sidecars();

}  // namespace qm::sidecars

#include "quill_mark/projections/sidecars.hpp"

namespace {

// The service registers the side tables before its first store opens; so do
// these tests, whichever of them runs first.
const bool sidecars_registered = (qm::sidecars::register_sidecars(), true);

}  // namespace
